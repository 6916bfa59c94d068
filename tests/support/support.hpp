// Helpers for tests that run the built binary or need scratch files.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// How many times slower than a release build this build runs its processes (sanitizers).
inline constexpr int kTimeScale = BRENK_TEST_TIME_SCALE;

struct RunResult {
    int status = -1;      // exit status, or 128 + signal
    std::string out;
    std::string err;
    long max_rss_kb = 0;  // the child's peak resident set size
};

struct RunOptions {
    std::string stdin_data;
    bool stdin_from_null = false;       // no input at all (like < /dev/null)
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
    std::filesystem::path cwd;
    // The child is killed after this long, times kTimeScale: a guard against a hang, which a
    // busy machine must never reach. Tests that check a deadline time the run themselves.
    std::chrono::milliseconds timeout{120000};
    // When set, SIGINT is sent to the child as soon as its standard output holds this text
    // (robust against a slow machine, unlike a fixed delay).
    std::string interrupt_on_output;
    // When set, SIGINT is sent as soon as the brenk binary runs in the child with its SIGINT
    // handler installed (no race with a slow start under a sanitizer).
    bool interrupt_when_handled = false;
};

// Runs a program with a clean, predictable environment: NO_COLOR=1, proxy and SSL_CERT_*
// variables unset, HOME and XDG_CACHE_HOME pointing to a per-test scratch directory.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs the built brenk binary with the given arguments.
RunResult brenk(const std::vector<std::string>& args, const RunOptions& opts = {});

// A private scratch directory removed at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
// Runs a shell command line; returns its exit status. Output goes to the test log.
int sh(const std::string& command);
// Runs a shell command line and returns what it printed on standard output.
std::string sh_out(const std::string& command);

std::filesystem::path source_dir();
std::filesystem::path brenk_binary();

}  // namespace testsupport
