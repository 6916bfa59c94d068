#include "support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

fs::path source_dir() { return BRENK_SOURCE_DIR; }
fs::path brenk_binary() { return BRENK_BINARY; }

namespace {

fs::path scratch_home() {
    static fs::path home = [] {
        char tmpl[] = "/tmp/brenk-test-home-XXXXXX";
        char* p = ::mkdtemp(tmpl);
        if (!p) throw std::runtime_error("mkdtemp failed");
        return fs::path(p);
    }();
    return home;
}

std::vector<std::string> build_env(const RunOptions& opts) {
    static const char* drop[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                 "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
                                 "CLICOLOR", "CLICOLOR_FORCE", "VAULT_ADDR", "VAULT_TOKEN"};
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq);
        if (k.rfind("BRENK_", 0) == 0) continue;
        env[k] = kv.substr(eq + 1);
    }
    for (const char* d : drop) env.erase(d);
    env["NO_COLOR"] = "1";
    env["HOME"] = scratch_home().string();
    env["XDG_CACHE_HOME"] = (scratch_home() / "cache").string();
    for (const auto& [k, v] : opts.env) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

namespace {
// Whether the process runs the brenk binary and catches SIGINT (its handler is installed).
bool brenk_handles_sigint(pid_t pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || !std::filesystem::equivalent(exe, BRENK_BINARY, ec)) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        return (caught & (1ull << (SIGINT - 1))) != 0;
    }
    return false;
}
}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.stdin_from_null)
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

    // The child starts with SIGINT at its default disposition and unblocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    auto envs = build_env(opts);
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));

    ::signal(SIGPIPE, SIG_IGN);
    RunResult res;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (opts.stdin_data.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int fds[2] = {out_pipe[0], err_pipe[0]};
    bool open_[2] = {true, true};
    auto start = std::chrono::steady_clock::now();
    bool interrupted = false, killed = false;
    while (open_[0] || open_[1] || in_fd >= 0) {
        std::array<pollfd, 3> p{};
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (open_[0]) { p[n] = {fds[0], POLLIN, 0}; idx_out = n++; }
        if (open_[1]) { p[n] = {fds[1], POLLIN, 0}; idx_err = n++; }
        if (in_fd >= 0) { p[n] = {in_fd, POLLOUT, 0}; idx_in = n++; }
        ::poll(p.data(), static_cast<nfds_t>(n), 50);
        char buf[65536];
        auto drain = [&](int idx, int which, std::string& dst) {
            if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fds[which], buf, sizeof buf);
            if (r > 0)
                dst.append(buf, static_cast<size_t>(r));
            else {
                ::close(fds[which]);
                open_[which] = false;
            }
        };
        drain(idx_out, 0, res.out);
        drain(idx_err, 1, res.err);
        if (idx_in >= 0 && (p[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN) written = opts.stdin_data.size();
            if (written >= opts.stdin_data.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!opts.interrupt_on_output.empty() && !interrupted &&
            res.out.find(opts.interrupt_on_output) != std::string::npos) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
        if (opts.interrupt_when_handled && !interrupted && brenk_handles_sigint(pid)) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
        if (!killed && elapsed >= opts.timeout * kTimeScale) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    int st = 0;
    rusage usage{};
    ::wait4(pid, &st, 0, &usage);
    res.max_rss_kb = usage.ru_maxrss;
    if (WIFEXITED(st))
        res.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        res.status = 128 + WTERMSIG(st);
    return res;
}

RunResult brenk(const std::vector<std::string>& args, const RunOptions& opts) {
    std::vector<std::string> argv{brenk_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/brenk-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int sh(const std::string& command) {
    int st = std::system(command.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string sh_out(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace testsupport
