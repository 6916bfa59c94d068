// The entry: start-up, the bare standard-input mode, the command-line rewrite and dispatch.
#include "app/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app/app.hpp"
#include "app/check.hpp"
#include "app/interrupt.hpp"
#include "base/secret.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"

namespace {

constexpr std::array<std::string_view, 15> kCommandWords = {
    "c", "check", "convert", "vk", "verify-key", "csr", "vault", "dx", "diagnose", "kb",
    "help", "-h", "--help", "-V", "--version",
};

// Standard input of the bare mode: at most 10 MiB; one byte more means "too large".
constexpr std::size_t kStdinLimit = 10 * 1024 * 1024;

void wipe_all(std::vector<std::string>& v) {
    for (auto& s : v) secret::wipe_string(s);
    v.clear();
}

int finish(const brenk::Status& r) {
    std::fflush(stdout);
    if (!r) {
        term::print_error(term::escape(r.error().message()));
        return 2;
    }
    return *r;
}

// Prints the short help and an empty line; status 0, or 2 when it cannot be written.
[[noreturn]] void help_and_exit() {
    std::string text = cli::top_level_help(false) + "\n";
    errno = 0;
    std::size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
    int err = errno;
    if (std::fflush(stdout) != 0 && err == 0) err = errno;
    if (n != text.size() || std::ferror(stdout)) {
        term::write(term::Stream::Err,
                    fmt::format("{} failed to render help: {}\n", term::err("Error:", term::Bold | term::Red),
                                err ? std::strerror(err) : "write error"));
        std::_Exit(2);
    }
    std::exit(0);
}

// The program started without arguments: check the piped standard input, or show the help.
[[noreturn]] void bare_stdin_mode(const std::string& program) {
    if (term::stdin_is_terminal()) help_and_exit();
    std::string input;
    char buf[65536];
    while (input.size() < kStdinLimit + 1) {
        std::size_t want = std::min(sizeof buf, kStdinLimit + 1 - input.size());
        ssize_t r = ::read(STDIN_FILENO, buf, want);
        if (r < 0) {
            if (errno == EINTR) continue;
            help_and_exit();
        }
        if (r == 0) break;
        input.append(buf, static_cast<std::size_t>(r));
    }
    if (input.empty() || input.size() > kStdinLimit) help_and_exit();

    cli::Cli parsed = cli::Cli::parse_from({program.empty() ? std::string("brenk") : program, "check", "-"});
    auto& check = std::get<cli::Command::Check>(parsed.command.value);
    if (!text::is_valid_utf8(input)) {
        std::string text = text::lossy_utf8(input);
        secret::wipe_string(input);
        input = std::move(text);
    }
    std::exit(finish(run_check_with_stdin(std::move(*check.args), std::move(input))));
}

}  // namespace

void register_sigint_handler() {
    auto r = interrupt::install();
    if (!r)
        term::write(term::Stream::Err,
                    fmt::format("{} Failed to register Ctrl+C handler: {}. Ctrl+C may not exit cleanly.\n",
                                term::err("WARNING:", term::Bold | term::Yellow), r.error().message()));
}

// ---------------------------------------------------------------------------------------------
// Rewrite and dispatch

bool is_command_word(std::string_view word) {
    return std::find(kCommandWords.begin(), kCommandWords.end(), word) != kCommandWords.end();
}

std::vector<std::string> rewrite_args(std::vector<std::string> args) {
    if (args.size() < 2 || is_command_word(args[1])) return args;
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    out.push_back(args[0]);
    out.emplace_back("check");
    for (std::size_t i = 1; i < args.size(); ++i) out.push_back(args[i]);
    wipe_all(args);
    return out;
}

brenk::Status dispatch(cli::Command command) {
    return std::visit(
        [](auto&& c) -> brenk::Status {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cli::Command::Check>) {
                return run_check_with_stdin(std::move(*c.args), std::nullopt);
            } else if constexpr (std::is_same_v<T, cli::Command::Diagnose>) {
                c.args->diagnose_only = true;
                return run_check_with_stdin(std::move(*c.args), std::nullopt);
            } else if constexpr (std::is_same_v<T, cli::Command::Convert>) {
                return run_convert(std::move(c.args));
            } else if constexpr (std::is_same_v<T, cli::Command::VerifyKey>) {
                return driver::run_verify_key(std::move(c.args));
            } else if constexpr (std::is_same_v<T, cli::Command::Csr>) {
                if (auto* create = std::get_if<cli::CsrCreateArgs>(&c.args.mode))
                    return run_csr_create(std::move(*create));
                return run_csr_validate(std::move(std::get<cli::CsrValidateArgs>(c.args.mode)));
            } else if constexpr (std::is_same_v<T, cli::Command::Vault>) {
                return run_vault(std::move(*c.args));
            } else {
                return run_kb(std::move(c.args));
            }
        },
        std::move(command.value));
}

brenk::Status run_with_args(std::vector<std::string> args) {
    cli::Cli parsed = cli::Cli::parse_from(rewrite_args(std::move(args)));
    return dispatch(std::move(parsed.command));
}

brenk::Status run() { return run_with_args(cli::process_args()); }

int brenk_main(int argc, char** argv) {
    register_sigint_handler();
    // The process ends right after its output: OpenSSL's clean-up at exit only costs time.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    cli::set_process_args(argc, argv);
    if (argc <= 1) bare_stdin_mode(argc == 1 && argv[0] ? argv[0] : "");
    return finish(run());
}
