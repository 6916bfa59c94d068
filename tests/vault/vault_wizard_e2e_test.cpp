// The issue and sign wizards of `brenk vault` and their prompts, on a pseudo-terminal against
// the Vault API double.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "vault/vault_double.hpp"

namespace {

using namespace vaulttest;
using nlohmann::json;
using testsupport::RunOptions;
using testsupport::RunResult;

// ---- Wizards and prompts through a pseudo-terminal ---------------------------------------

struct PtyRun {
    // Filled once the child has been reaped: its exit code, or 128 plus the signal number if a
    // signal ended it, so SIGKILL (9) gives 137.
    int status = -1;
    // Everything read from the master side, including the terminal's echo of typed answers and its
    // CR LF line endings, which is why the role menu is matched with \r\n below.
    std::string output;
};

// Runs brenk on a pseudo-terminal; each answer is typed once its prompt text has appeared.
PtyRun run_pty(const VaultDouble& v, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& dialogue,
               std::map<std::string, std::optional<std::string>> env = {}) {
    // The double's options supply the working directory and the environment overrides; an override
    // with no value removes that variable instead of setting it.
    RunOptions o = v.options({.env = std::move(env)});
    std::vector<std::string> envs;
    std::map<std::string, std::string> merged;
    // Copies the parent environment into a map, splitting each entry at its first '='; an entry
    // with no '=' is dropped.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Set before the overrides are applied, so a test's env argument can still replace or unset
    // NO_COLOR.
    merged["NO_COLOR"] = "1";
    for (const auto& [k, val] : o.env) {
        if (val)
            merged[k] = *val;
        else
            merged.erase(k);
    }
    // The map yields the entries sorted by name, one KEY=value string per variable.
    for (const auto& [k, val] : merged) envs.push_back(k + "=" + val);
    // execve does not search PATH, so argv[0] must be the binary's full path.
    std::vector<std::string> argv = {testsupport::brenk_binary().string(), "vault"};
    argv.insert(argv.end(), args.begin(), args.end());

    int master = -1;
    // The child gets the new terminal as its stdin, stdout, stderr and controlling terminal; the
    // parent keeps only the master descriptor.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Exit code 127 marks a failed chdir or execve; _exit keeps the forked child from running
        // the parent's exit handlers.
        if (::chdir(o.cwd.c_str()) != 0) _exit(127);
        std::vector<char*> cargv, cenv;
        // The pointers refer into argv and envs, which stay alive until execve replaces the
        // process.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        ::execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    PtyRun result;
    // next indexes the dialogue; searched is the output offset just past the last matched prompt,
    // so an answered prompt's text is never matched again and a repeated prompt only counts once
    // it appears anew.
    std::size_t next = 0, searched = 0;
    // One 60-second limit covers the whole run, after which the master is closed even if prompts
    // remain unanswered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (next < dialogue.size()) {
            auto at = result.output.find(dialogue[next].first, searched);
            // A passphrase is typed once echo is off, as a person would: typed earlier, the
            // terminal itself would echo it.
            termios mode{};
            // If the modes cannot be read, echo is treated as off and the answer goes out as soon
            // as its prompt is seen.
            const bool echoing = ::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
            // Only prompts whose text contains "passphrase" wait for echo to be switched off;
            // every other answer is written as soon as its prompt text is found.
            if (at != std::string::npos && !(echoing && dialogue[next].first.find("passphrase") != std::string::npos)) {
                searched = at + dialogue[next].first.size();
                std::string line = dialogue[next].second + "\n";
                if (::write(master, line.data(), line.size()) < 0) break;
                ++next;
                // Skips the read so that prompts already in the output are answered without
                // waiting for more.
                continue;
            }
        }
        // The 200 ms poll bounds each pass, so the deadline and the echo state are rechecked even
        // when the child prints nothing.
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buf[4096];
            ssize_t n = ::read(master, buf, sizeof buf);
            // A failed or empty read ends the loop; this is how the child's exit shows up on the
            // master side.
            if (n <= 0) break;
            result.output.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(master);
    int st = 0;
    ::waitpid(pid, &st, 0);
    result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result;
}

TEST(VaultE2e, IssueWizardOnATerminal) {
    VaultDouble v;
    // Empty answers take the bracketed defaults; "3" lies outside the [1-2] menu, yet the checks
    // below still find the PEM .crt and .key files.
    auto r = run_pty(v, {"issue"},
                     {{"PKI mount point [vault_intermediate]: ", ""},
                      {"Common Name (CN) [e.g., ", "wiz.example.com"},
                      {"Subject Alternative Names (comma-separated, press Enter to skip): ", "x.example.com, ,y.example.com,"},
                      {"IP SANs (comma-separated, press Enter to skip): ", ""},
                      {"TTL [8760h]: ", "48h"},
                      {"Output format [1-2] [1]: ", "3"},
                      {"Output file base name [wiz-example-com]: ", ""},
                      {"Store certificate and key in Vault KV? Enter path or press Enter to skip: ", "kv/wiz"}});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("=== Vault PKI Certificate Issuance ==="), std::string::npos);
    // No role was given, so the role comes from the token's policies without a role prompt.
    EXPECT_NE(r.output.find("Auto: Inferred role 'web' from token policies"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  1. PEM files (default) \u2014 cert.crt + key file"), std::string::npos);
    EXPECT_TRUE(fs::exists(v.work() / "wiz-example-com.crt"));
    EXPECT_TRUE(fs::exists(v.work() / "wiz-example-com.key"));
    // The mount's underscore is recorded percent-encoded as %5F.
    auto issue = v.requests_to("POST", "/v1/vault%5Fintermediate/issue/web");
    ASSERT_EQ(issue.size(), 1u);
    // The blank entry and the trailing comma are dropped and the spaces trimmed: "x.example.com,
    // ,y.example.com," becomes "x.example.com,y.example.com".
    EXPECT_EQ(issue[0]["body"]["alt_names"], "x.example.com,y.example.com");
    EXPECT_EQ(issue[0]["body"]["ttl"], "48h");
    EXPECT_EQ(v.requests_to("POST", "/v1/kv/wiz").size(), 1u);
}

TEST(VaultE2e, IssueWizardPfxPassphraseIsNotEchoed) {
    VaultDouble v;
    const std::string pass = "wizard-pfx-secret-31";
    auto r = run_pty(v, {"issue"},
                     {{"PKI mount point [vault_intermediate]: ", ""},
                      {"Common Name (CN) [e.g., ", "pfx.example.com"},
                      {"Subject Alternative Names (comma-separated, press Enter to skip): ", ""},
                      {"IP SANs (comma-separated, press Enter to skip): ", ""},
                      {"TTL [8760h]: ", ""},
                      {"Output format [1-2] [1]: ", " 2 "},
                      {"PFX passphrase: ", pass},
                      {"Output file base name [pfx-example-com]: ", "bundle"},
                      {"Store certificate and key in Vault KV? Enter path or press Enter to skip: ", ""}});
    EXPECT_EQ(r.status, 0) << r.output;
    // The passphrase never reaches the output, since run_pty types it only after echo is off.
    EXPECT_EQ(r.output.find(pass), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(v.work() / "bundle.pfx"));
    EXPECT_FALSE(fs::exists(v.work() / "bundle.crt"));
    // openssl exits 0 only if the bundle opens with this exact passphrase.
    EXPECT_EQ(testsupport::sh("openssl pkcs12 -in " + (v.work() / "bundle.pfx").string() + " -passin pass:" + pass +
                              " -noout 2>/dev/null"),
              0);
}

TEST(VaultE2e, SignWizardAndRoleMenu) {
    VaultDouble v;
    // Writes r.key and r.csr with a P-256 key into the double's working directory, so the wizard
    // can be given the relative path "r.csr".
    ASSERT_EQ(testsupport::sh("cd " + v.work().string() +
                              " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout r.key "
                              "-subj /CN=csr.example.com -out r.csr 2>/dev/null"),
              0);
    // This token makes the double report two roles, which brings up the menu; " +2 " with padding
    // and a sign still picks the second role, beta.
    auto r = run_pty(v, {"sign"},
                     {{"PKI mount point [vault_intermediate]: ", ""},
                      {"Select role [1-2]: ", " +2 "},
                      {"CSR file path: ", "r.csr"},
                      {"Common Name override (press Enter to use CN from CSR): ", ""},
                      {"Additional SANs (comma-separated, press Enter to skip): ", ""},
                      {"TTL [8760h]: ", ""},
                      {"Output format [1-2] [1]: ", ""},
                      {"Output file base name [signed-cert]: ", "mine"},
                      {"Store certificate in Vault KV? Enter path or press Enter to skip: ", ""}},
                     {{"VAULT_TOKEN", "hvs.twoRoles"}});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Available roles (from token policies):\r\n  1. alpha\r\n  2. beta\r\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(v.requests_to("POST", "/v1/vault%5Fintermediate/sign/beta").size(), 1u);
    EXPECT_TRUE(fs::exists(v.work() / "mine.crt"));

    // An invalid menu answer falls back to the role prompt in a wizard.
    auto fallback = run_pty(v, {"issue", "--cn", "m.example.com"},
                            {{"Select role [1-2]: ", "abc"}, {"Role name: ", "other"}}, {{"VAULT_TOKEN", "hvs.twoRoles"}});
    EXPECT_EQ(fallback.status, 0) << fallback.output;
    // The same double serves both runs, so this count covers every request it has recorded.
    EXPECT_EQ(v.requests_to("POST", "/v1/vault%5Fintermediate/issue/other").size(), 1u);
}

TEST(VaultE2e, WizardsRefuseWithoutATerminal) {
    VaultDouble v;
    auto issue = v.run({"issue"});
    // Without a terminal the wizards stop with exit status 2 before calling the issue endpoint.
    EXPECT_EQ(issue.status, 2);
    EXPECT_NE(issue.err.find("Error: Interactive mode requires a terminal. Use --cn, --role, and other flags for "
                             "non-interactive mode.\n"),
              std::string::npos)
        << issue.err;
    auto sign = v.run({"sign"});
    EXPECT_EQ(sign.status, 2);
    EXPECT_NE(sign.err.find("Use --csr-file, --role, and other flags"), std::string::npos) << sign.err;
    EXPECT_TRUE(v.requests_to("POST", "/v1/vault%5Fintermediate/issue/web").empty());
}

TEST(VaultE2e, RoleLookupRefusedAsksForTheRole) {
    VaultDouble v;
    // The role prompt, unlike the wizards, reads plain piped stdin, so "web" answers it after the
    // token lookup is refused.
    auto r = v.run({"--debug", "issue", "--cn", "q.example.com"},
                   {.stdin_data = "web\n", .env = {{"VAULT_TOKEN", "hvs.noLookup"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  DEBUG: token lookup-self failed (non-fatal): Permission denied by Vault."), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Role name: "), std::string::npos) << r.err;
    EXPECT_EQ(v.requests_to("POST", "/v1/vault%5Fintermediate/issue/web").size(), 1u);
}

}  // namespace
