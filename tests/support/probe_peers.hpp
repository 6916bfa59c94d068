// Peers on loopback for the probe tests: child programs (openssl s_server, tinyproxy, Python
// servers), the scripted servers of script_server.hpp, and the certificates they serve.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/script_server.hpp"
#include "support/support.hpp"

extern char** environ;

namespace peers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool have_program(const std::string& name) {
    return testsupport::sh("command -v " + name + " >/dev/null 2>&1") == 0;
}

inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A socket connected to the port on 127.0.0.1, or -1 when the connection fails.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relays one client connection to the connected upstream socket `up`, which it closes: the
// client's bytes pass unchanged, and each whole TLS record from the server passes through
// `rewrite` on its way down.
inline void relay_server_records(ScriptServer::Io& io, int up, const std::function<void(std::string&)>& rewrite) {
    std::thread downstream([&] {
        std::string from_server;
        char buf[16384];
        ssize_t n;
        while ((n = ::recv(up, buf, sizeof buf, 0)) > 0) {
            from_server.append(buf, static_cast<std::size_t>(n));
            while (from_server.size() >= 5) {
                const std::size_t len = (static_cast<unsigned char>(from_server[3]) << 8) |
                                        static_cast<unsigned char>(from_server[4]);
                if (from_server.size() < 5 + len) break;
                std::string record = from_server.substr(0, 5 + len);
                from_server.erase(0, 5 + len);
                rewrite(record);
                io.write(record);
            }
        }
    });
    for (std::string more; !(more = io.read_some(16384)).empty();)
        ::send(up, more.data(), more.size(), MSG_NOSIGNAL);
    ::shutdown(up, SHUT_RDWR);
    downstream.join();
    ::close(up);
}

// Whether the port accepts connections on 127.0.0.1, or on ::1 with `ipv6`.
inline bool port_open(std::uint16_t port, bool ipv6 = false) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    bool ok = false;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ::close(fd);
    return ok;
}

// A program started by a test, its output in a log file; ended by its pid.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& log, const fs::path& cwd = {}) : log_(log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> full = argv;
        if (!cwd.empty()) full = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd.string()};
        if (!cwd.empty()) full.insert(full.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string log() const { return testsupport::read_file(log_); }

    // Waits until the port accepts connections (false when the program ended or 60 s passed:
    // ample for a peer starting on a loaded machine, and no cost when it starts at once).
    bool wait_for_port(std::uint16_t port, bool ipv6 = false) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (port_open(port, ipv6)) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(30ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    fs::path log_;
};

// Certificates made with the openssl command: a CA, an intermediate, and leaves signed by them.
struct Pki {
    testsupport::TempDir dir;

    Pki() {
        const std::string d = dir.path().string();
        const std::string script = R"(set -e
cd ")" + d + R"("
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ec ca.key; ec int.key; ec leaf.key; ec self.key; ec client.key
openssl req -x509 -new -key ca.key -out ca.pem -days 7300 -subj "/CN=Probe Test Root" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -key int.key -out int.csr -subj "/CN=Probe Test Intermediate" 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > int.ext
openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 7300 -extfile int.ext -out int.pem 2>/dev/null
)" + std::string(kLeafFunction) + R"(leaf leaf leaf.key "Test Leaf" "DNS:localhost,DNS:api.test,IP:127.0.0.1" int.pem int.key "-days 7300"
leaf other leaf.key "other.test" "DNS:other.test" int.pem int.key "-days 7300"
leaf addr leaf.key "Address Leaf" "IP:127.0.0.1,IP:0:0:0:0:0:0:0:1" int.pem int.key "-days 7300"
printf '[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\ncopy_extensions = copy\n[p]\ncommonName = supplied\norganizationName = optional\n' > ca.cnf
: > index.txt; echo 10 > serial
openssl req -new -key leaf.key -out expired.csr -subj "/O=Test Org/CN=Test Leaf" -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
openssl ca -batch -config ca.cnf -cert int.pem -keyfile int.key -in expired.csr -notext -startdate 20200101000000Z -enddate 20210101000000Z -out expired.pem 2>/dev/null
leaf client client.key "Test Client" "DNS:client.test" ca.pem ca.key "-days 7300"
openssl req -x509 -new -key self.key -out self.pem -days 7300 -subj "/CN=localhost" -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
cat leaf.pem int.pem > leaf-chain.pem
cat other.pem int.pem > other-chain.pem
cat addr.pem int.pem > addr-chain.pem
cat expired.pem int.pem > expired-chain.pem
)";
        if (testsupport::sh(script) != 0) throw std::runtime_error("could not make the test certificates");
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }

    // One more leaf of the intermediate on leaf.key, made when a test needs it: NAME.pem with the
    // common name and the SAN list (none when empty).
    void add_leaf(const std::string& name, const std::string& cn, const std::string& sans) const {
        const std::string script = "set -e\ncd \"" + dir.path().string() + "\"\n" + std::string(kLeafFunction) +
                                   "leaf '" + name + "' leaf.key '" + cn + "' '" + sans +
                                   "' int.pem int.key '-days 7300'\n";
        if (testsupport::sh(script) != 0) throw std::runtime_error("could not make the test certificate " + name);
    }

private:
    // leaf NAME KEY CN SANS SIGNER SIGNERKEY EXTRA-ARGS
    static constexpr std::string_view kLeafFunction = R"(leaf() {
  openssl req -new -key "$2" -out "$1.csr" -subj "/O=Test Org/CN=$3" 2>/dev/null
  if [ -n "$4" ]; then printf 'subjectAltName=%s\n' "$4" > "$1.ext"; else : > "$1.ext"; fi
  printf 'extendedKeyUsage=serverAuth,clientAuth\n' >> "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$5" -CAkey "$6" -CAcreateserial -extfile "$1.ext" -out "$1.pem" $7 2>/dev/null
}
)";
};

}  // namespace peers
