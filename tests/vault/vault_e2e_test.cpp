// End-to-end tests of `brenk vault` against the Vault API double (tests/vault/vault_double.py): a
// TLS server with a real PKI behind it, key/value engines of both versions and the logins.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/yaml.hpp"
#include "vault/vault_double.hpp"

namespace {

using namespace vaulttest;
using nlohmann::json;
using testsupport::RunOptions;
using testsupport::RunResult;
namespace fs = std::filesystem;


// ---- Preparation -------------------------------------------------------------------------

TEST(VaultE2e, PreparationFailures) {
    // Each case is one mistake in flags or environment that must stop the command with status 2. A
    // nullopt value in env removes the variable, as the first case relies on to get the "not set"
    // message.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string want_err;
    };
    // The expected text is searched for as a substring, so the plain-http case gives only the
    // start of its message and leaves out the explanation that follows the semicolon. A
    // whitespace-only VAULT_TOKEN counts as no token at all.
    const Case cases[] = {
        {{"vault", "list"}, {{"VAULT_ADDR", std::nullopt}}, "Error: VAULT_ADDR environment variable is not set.\n"},
        {{"vault", "--auth-method", "LDAP", "list"}, {{"VAULT_ADDR", "https://vault.example.com"}},
         "Error: Invalid auth method 'LDAP': must be \"token\", \"ldap\", or \"approle\"\n"},
        {{"vault", "list"}, {{"VAULT_ADDR", "http://10.1.2.3:8200"}, {"VAULT_TOKEN", "t"}},
         "Error: VAULT_ADDR 'http://10.1.2.3:8200' uses plain http;"},
        {{"vault", "list"}, {{"VAULT_ADDR", "ftp://vault.example.com"}, {"VAULT_TOKEN", "t"}},
         "Error: VAULT_ADDR 'ftp://vault.example.com' has unsupported scheme 'ftp'\n"},
        {{"vault", "list"}, {{"VAULT_ADDR", "https://vault.example.com"}, {"VAULT_TOKEN", "   "}},
         "Error: No Vault token found.\n"},
        {{"vault", "--auth-method", "ldap", "list"}, {{"VAULT_ADDR", "https://vault.example.com"}},
         "Error: --ldap-username is required for LDAP auth\n"},
        {{"vault", "--auth-method", "approle", "--approle-role-id", "r", "list"},
         {{"VAULT_ADDR", "https://vault.example.com"}},
         "Error: --approle-secret-id is required for AppRole auth\n"},
    };
    // Each case runs the binary directly with no Vault double behind it, so every error here must
    // come from checks that run before any connection is tried.
    for (const auto& c : cases) {
        RunOptions o;
        o.env = c.env;
        o.stdin_from_null = true;
        // Every token or secret variable the case does not set is removed, so a value in the test
        // runner's own environment cannot change which error appears.
        for (const char* k : {"VAULT_TOKEN", "BRENK_LDAP_USERNAME", "BRENK_LDAP_PASSWORD", "BRENK_APPROLE_SECRET_ID"})
            if (!o.env.count(k)) o.env[k] = std::nullopt;
        auto r = testsupport::brenk(c.args, o);
        EXPECT_EQ(r.status, 2) << c.want_err;
        // Only containment is checked, because warnings or other lines may come before the error
        // on stderr.
        EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
        // The connectivity report is printed only once preparation has succeeded, so a preparation
        // error must never be followed by it.
        EXPECT_EQ(r.err.find("Vault connectivity:"), std::string::npos) << r.err;
    }
}

// The --ldap-password flag is checked before VAULT_ADDR, so its process-listing warning must
// appear even when the run then fails on the missing address.
TEST(VaultE2e, SecretWarningComesBeforeTheAddressError) {
    RunOptions o;
    // Both the address and the environment password are unset, so the command-line password is the
    // only secret source and the address error is certain to follow.
    o.env = {{"VAULT_ADDR", std::nullopt}, {"BRENK_LDAP_PASSWORD", std::nullopt}};
    o.stdin_from_null = true;
    auto r = testsupport::brenk({"vault", "--ldap-password", kLdapPassword, "list"}, o);
    EXPECT_EQ(r.status, 2);
    auto warn = r.err.find("WARNING: Secret passed via --ldap-password is visible in process listings.");
    auto error = r.err.find("Error: VAULT_ADDR environment variable is not set.");
    ASSERT_NE(warn, std::string::npos) << r.err;
    ASSERT_NE(error, std::string::npos) << r.err;
    // Comparing the two positions proves the order: the warning's index must be lower than the
    // error's.
    EXPECT_LT(warn, error);
    expect_no_secrets(r);
}

// With VAULT_TOKEN blank, the token falls back to ~/.vault-token under the HOME given here, and
// the report names that file as the source.
TEST(VaultE2e, TokenFileAndItsSourceLabel) {
    VaultDouble v;
    testsupport::TempDir home;
    // The file ends in a line feed, as an editor or echo would leave it. The reader must strip it
    // before the token is used or counted.
    home.write(".vault-token", kToken + "\n");
    RunOptions o;
    // Two spaces in VAULT_TOKEN count as no token, so the file is read. Removing the variable
    // entirely, as in the second half, reaches the same fallback.
    o.env = {{"VAULT_TOKEN", "  "}, {"HOME", home.path().string()}};
    auto r = v.run({"list"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The report masks everything after the "hvs." prefix but gives the length. The count of 25 is
    // the length of kToken without the file's line feed.
    EXPECT_NE(r.err.find("  Token      : hvs.**** (25 chars) (from ~/.vault-token)\n"), std::string::npos) << r.err;
    // The token of the file reached the server without its line feed.
    EXPECT_EQ(v.requests().back()["token"], kToken);

    // A token file that cannot be read is an error, not a reason to go on.
    testsupport::TempDir bad_home;
    // A directory where the token file should be makes the path exist but fail to read. That shows
    // a read failure is reported and not treated as "no file".
    fs::create_directory(bad_home.path() / ".vault-token");
    o.env = {{"VAULT_TOKEN", std::nullopt}, {"HOME", bad_home.path().string()}};
    auto bad = v.run({"list"}, o);
    EXPECT_EQ(bad.status, 2);
    // The error names the full path of the unreadable file under the temporary HOME, not the "~/"
    // form used in the report.
    EXPECT_NE(bad.err.find("Error: Failed to read " + (bad_home.path() / ".vault-token").string()), std::string::npos)
        << bad.err;
}

// A token goes raw into the request head: a line break in it would forge a header of its own.
// Refused from every source, naming the source and never the token, before it is sent.
TEST(VaultE2e, TokenWithControlBytesIsNeverSent) {
    // The carriage return and line feed would end the token header and start a header line of its
    // own if the token were written into the request unchanged.
    const std::string forged = "hvs.CANARYTOKEN\r\nX-Injected: yes";
    json config = default_config();
    // The LDAP user "forger" is given a login reply that carries the forged token. This covers a
    // token that comes from Vault itself and not from the environment or a file.
    config["ldap"]["users"]["forger"] = {{"password", kLdapPassword}, {"token", forged}};
    VaultDouble v(config);
    testsupport::TempDir home;
    home.write(".vault-token", forged + "\n");
    testsupport::TempDir nul_home;
    // The explicit length of 20 keeps the NUL byte and "tail": "hvs.CANARYTOKEN" is 15 bytes, plus
    // 1 NUL, plus 4. Built from the literal without a length, the string would stop at the NUL and
    // the case would test nothing.
    nul_home.write(".vault-token", std::string("hvs.CANARYTOKEN\0tail", 20));
    // Every expected error is a source-naming prefix followed by this shared ending. No part of
    // the token appears in it.
    const std::string refused = " holds a control character (such as a line break); it is not sent\n";

    // Each case has its own RunOptions, built with designated initializers so that only the
    // environment differs.
    struct Case {
        std::vector<std::string> args;
        RunOptions options;
        std::string error;
    };
    // There are five sources of a bad token. VAULT_TOKEN with CR/LF, VAULT_TOKEN with a tab (a tab
    // also counts as a control character), the token file with CR/LF, the token file with a NUL,
    // and the LDAP login reply.
    const Case cases[] = {
        {{"list"}, {.env = {{"VAULT_TOKEN", forged}}}, "Error: The Vault token in VAULT_TOKEN" + refused},
        {{"list"}, {.env = {{"VAULT_TOKEN", "hvs.CANARYTOKEN\tx"}}}, "Error: The Vault token in VAULT_TOKEN" + refused},
        {{"list"},
         {.env = {{"VAULT_TOKEN", std::nullopt}, {"HOME", home.path().string()}}},
         "Error: The Vault token in " + (home.path() / ".vault-token").string() + refused},
        {{"list"},
         {.env = {{"VAULT_TOKEN", std::nullopt}, {"HOME", nul_home.path().string()}}},
         "Error: The Vault token in " + (nul_home.path() / ".vault-token").string() + refused},
        {{"--auth-method", "ldap", "--ldap-mount", "ldap-corp", "--ldap-username", "forger", "list"},
         {.env = {{"VAULT_TOKEN", std::nullopt}, {"BRENK_LDAP_PASSWORD", kLdapPassword}}},
         "Error: The Vault token of the LDAP login reply" + refused},
    };
    for (const auto& c : cases) {
        // The request count is snapshotted before each run, so the loop below looks only at this
        // run's requests on the shared double.
        const auto before = v.requests().size();
        auto r = v.run(c.args, c.options);
        EXPECT_EQ(r.status, 2) << c.error;
        // Stderr must equal the error exactly, so not even the connectivity report, which would
        // show the masked token, is printed before the refusal.
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
        expect_no_secrets(r);
        // At most the login went out; no request carried the token.
        const auto after = v.requests();
        // Only the LDAP case sends anything: its login, which carries no token header. In the
        // other four cases after.size() equals before, so the loop body never runs. The mount
        // "ldap-corp" travels with its hyphen encoded as %2D.
        for (std::size_t i = before; i < after.size(); ++i) {
            EXPECT_EQ(after[i]["raw_path"], "/v1/auth/ldap%2Dcorp/login/forger") << c.error;
            EXPECT_TRUE(after[i]["token"].is_null()) << c.error;
        }
    }
}

TEST(VaultE2e, ConnectivityReportWithAndWithoutDebug) {
    // The health reply claims both standby and performance standby. Its licence expiry is text
    // that is not a date, to show the value is printed as received.
    json config = default_config();
    config["health"] = {{"standby", true}, {"performance_standby", true}, {"license", {{"expiry_time", "garbage"}}}};
    VaultDouble v(config);
    auto plain = v.run({"list"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    // Without --debug the report has just three parts: the address, the masked token with its
    // length and source, and a blank line.
    EXPECT_NE(plain.err.find("Vault connectivity:\n  VAULT_ADDR : " + v.addr() + "\n  Token      : hvs.**** (25 chars) "
                             "(from VAULT_TOKEN env)\n\n"),
              std::string::npos)
        << plain.err;
    // The health endpoint is queried only under --debug. A plain run must not have touched it.
    EXPECT_TRUE(v.requests_to("GET", "/v1/sys/health").empty());

    auto debug = v.run({"--debug", "list"});
    EXPECT_EQ(debug.status, 0) << debug.err;
    // Under --debug the report adds the TLS settings, naming VAULT_CACERT as the CA source, along
    // with the server version and cluster name. The status "perf-standby" appears because
    // performance_standby is set. "expires garbage" shows the expiry text is passed through
    // unparsed.
    for (const std::string& line : std::vector<std::string>{
             "  Vault TLS configuration:\n", "    skip_verify   : false\n", "    CA cert       : " + v.ca() + " (from VAULT_CACERT)\n",
          "    Target        : " + v.addr() + "\n", "  Vault ver  : 1.15.0\n", "  Status     : perf-standby\n",
          "  Cluster    : vault-cluster-double\n", "  License    : expires garbage\n"})
        EXPECT_NE(debug.err.find(line), std::string::npos) << line << "\n" << debug.err;
    // Exactly one health request is expected across both runs, because the plain run made none.
    auto health = v.requests_to("GET", "/v1/sys/health");
    ASSERT_EQ(health.size(), 1u);
    // standbyok and sealedok are the Vault health query flags that make standby and sealed nodes
    // answer with a success status, so the report can read their state instead of failing.
    EXPECT_EQ(health[0]["query"], "standbyok=true&sealedok=true");
    // The health endpoint needs no authentication, and the request carries no token.
    EXPECT_TRUE(health[0]["token"].is_null());
    expect_no_secrets(debug);
}

TEST(VaultE2e, TlsVerificationAndSkipVerify) {
    VaultDouble v;
    // The double's CA is unknown without VAULT_CACERT: a failure to connect, with the CA hint.
    auto unknown = v.run({"revoke", "--serial", "01"}, {.env = {{"VAULT_CACERT", std::nullopt}}});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("Error: Failed to connect to Vault at " + v.addr() + ".\n"), std::string::npos)
        << unknown.err;
    // The connection error includes a hint that shows how to point VAULT_CACERT at a CA file.
    EXPECT_NE(unknown.err.find("export VAULT_CACERT=/path/to/ca.pem"), std::string::npos);

    const std::string warning =
        "WARNING: TLS certificate verification is disabled for Vault. Connection is NOT secure.\n";
    // "TRUE" in upper case is accepted as true for VAULT_SKIP_VERIFY. With verification off, the
    // unknown CA no longer matters and the list succeeds.
    auto skipped = v.run({"list"}, {.env = {{"VAULT_CACERT", std::nullopt}, {"VAULT_SKIP_VERIFY", "TRUE"}}});
    EXPECT_EQ(skipped.status, 0) << skipped.err;
    EXPECT_NE(skipped.err.find(warning), std::string::npos) << skipped.err;

    // A login with verification off warns twice: once for the login, once for the client.
    RunOptions o;
    // With VAULT_TOKEN removed and the secret id in the environment, the AppRole login is the only
    // way to get a token.
    o.env = {{"VAULT_CACERT", std::nullopt}, {"VAULT_TOKEN", std::nullopt}, {"BRENK_APPROLE_SECRET_ID", kSecretId}};
    auto login = v.run({"--skip-verify", "--auth-method", "approle", "--approle-role-id", "role-1", "list"}, o);
    EXPECT_EQ(login.status, 0) << login.err;
    // The warning appears twice in a row: once for the HTTP client used by the login, and once for
    // the client that carries the token afterwards.
    EXPECT_NE(login.err.find(warning + warning), std::string::npos) << login.err;
}

TEST(VaultE2e, HealthFailureShowsInsideTheReport) {
    json config = default_config();
    // The "notjson" fault makes sys/health answer with a body that is not JSON.
    config["faults"] = {{"sys/health", "notjson"}};
    VaultDouble v(config);
    auto r = v.run({"--debug", "list"});
    // A health failure does not fail the command. The list still succeeds with status 0, and the
    // failure becomes the Health row of the report.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  Health     : unavailable (Failed to parse Vault health response)\n"), std::string::npos) << r.err;
}

// ---- Logins ------------------------------------------------------------------------------

TEST(VaultE2e, LdapLogin) {
    VaultDouble v;
    RunOptions o;
    o.env = {{"VAULT_TOKEN", std::nullopt}, {"BRENK_LDAP_PASSWORD", kLdapPassword}};
    // The password comes only from BRENK_LDAP_PASSWORD and the token only from the login reply,
    // because VAULT_TOKEN is removed.
    auto r = v.run({"--debug", "--auth-method", "ldap", "--ldap-mount", "ldap-corp", "--ldap-username", "svc.user", "list"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // "hvs.ldaptoken" is 13 characters, and the report counts the whole token even though it masks
    // everything after "hvs.".
    EXPECT_NE(r.err.find("  Token      : hvs.**** (13 chars) (from LDAP login)\n"), std::string::npos) << r.err;
    // Mount and user name travel percent-encoded; the login carries no token header.
    auto logins = v.requests_to("POST", "/v1/auth/ldap%2Dcorp/login/svc%2Euser");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0]["token"].is_null());
    // The login body holds the password alone. The user name is carried only in the path.
    EXPECT_EQ(logins[0]["body"], json({{"password", kLdapPassword}}));
    // The last request, the list itself, carries the token that the login returned.
    EXPECT_EQ(v.requests().back()["token"], "hvs.ldaptoken");
    expect_no_secrets(r);

    // A wrong password makes the double refuse the login with HTTP 400.
    o.env["BRENK_LDAP_PASSWORD"] = "wrong";
    auto refused = v.run({"--auth-method", "ldap", "--ldap-mount", "ldap-corp", "--ldap-username", "svc.user", "list"}, o);
    EXPECT_EQ(refused.status, 2);
    // The error gives the HTTP status line and the server's error body as received.
    EXPECT_NE(refused.err.find("Error: LDAP auth failed (HTTP 400 Bad Request): {\"errors\": [\"invalid username or password\"]}"),
              std::string::npos)
        << refused.err;
}

TEST(VaultE2e, AppRoleLogin) {
    VaultDouble v;
    RunOptions o;
    o.env = {{"VAULT_TOKEN", std::nullopt}, {"BRENK_APPROLE_SECRET_ID", kSecretId}};
    auto r = v.run({"--auth-method", "approle", "--approle-role-id", "role-1", "list"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("(from AppRole login)"), std::string::npos) << r.err;
    // AppRole logs in at a fixed path, and the body carries both the role id and the secret id.
    auto logins = v.requests_to("POST", "/v1/auth/approle/login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["body"], json({{"role_id", "role-1"}, {"secret_id", kSecretId}}));
    expect_no_secrets(r);

    // The role "role-nokey" gets a reply without client_token. The command must stop with status 2
    // and not go on without a token.
    auto no_token = v.run({"--auth-method", "approle", "--approle-role-id", "role-nokey", "list"}, o);
    EXPECT_EQ(no_token.status, 2);
    EXPECT_NE(no_token.err.find("Error: AppRole auth response did not contain a client_token\n"), std::string::npos)
        << no_token.err;

    // The secret id typed on the command line is warned about and still never shown.
    o.env["BRENK_APPROLE_SECRET_ID"] = std::nullopt;
    auto argv = v.run({"--auth-method", "approle", "--approle-role-id", "role-1", "--approle-secret-id", kSecretId, "list"}, o);
    EXPECT_EQ(argv.status, 0) << argv.err;
    EXPECT_NE(argv.err.find("Secret passed via --approle-secret-id is visible in process listings."), std::string::npos);
    expect_no_secrets(argv);
}

// ---- Failure modes of the server ---------------------------------------------------------

TEST(VaultE2e, ServerFailuresBecomeTheirMessages) {
    json config = default_config();
    // Each issue role is mapped to one server fault. "web" gets HTTP 500, "other" gets a non-JSON
    // body, "alpha" gets an error whose text carries terminal escape bytes, and "beta" gets a
    // redirect.
    config["faults"] = {{"vault_intermediate/issue/web", "500"},
                        {"vault_intermediate/issue/other", "notjson"},
                        {"vault_intermediate/issue/alpha", "hostile"},
                        {"vault_intermediate/issue/beta", "redirect"}};
    VaultDouble v(config);
    struct Case {
        std::string role;
        std::string want;
    };
    // For "alpha", the escape byte is shown as the four characters "\x1b". The path is shown as
    // sent, with "_" encoded as %5F. For "beta", only the start of the redirect message is
    // checked, because the port varies between runs.
    const Case cases[] = {
        {"web", "Error: Vault server error (HTTP 500): internal error\n\n  The Vault server may be experiencing issues."},
        {"other", "Error: Failed to parse Vault JSON response\n"},
        {"alpha", "Error: Bad request: vault%5Fintermediate/issue/alpha\n\n  Vault error: bad \\x1b[31mred\\x1b[0m request\n"},
        {"beta", "redirect to another origin (https://localhost:"},
    };
    for (const auto& c : cases) {
        auto r = v.run({"issue", "--cn", "a.example.com", "--role", c.role});
        EXPECT_EQ(r.status, 2) << c.role;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << c.role << "\n" << r.err;
        // No case may write a raw ESC byte to stderr, or the server's text could change the state
        // of the terminal.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "raw escape reached the terminal";
        expect_no_secrets(r);
    }
    // The redirect was not followed: the token went to the Vault address only.
    EXPECT_EQ(v.requests_to("POST", "/v1/vault%5Fintermediate/issue/beta").size(), 1u);
    // None of the failed issues left a certificate or key file in the working directory.
    EXPECT_TRUE(fs::is_empty(v.work()));
}

TEST(VaultE2e, PermissionDeniedNamesTheCapability) {
    VaultDouble v;
    // The token hvs.readonly may issue but not read the key/value path. With --kv-version 2, the
    // store path secret/app becomes secret/data/app on the wire.
    auto r = v.run({"issue", "--cn", "a.example.com", "--role", "web", "--store-path", "secret/app", "--kv-version", "2"},
                   {.env = {{"VAULT_TOKEN", "hvs.readonly"}}});
    EXPECT_EQ(r.status, 2);
    // The denial names the endpoint and the missing capability. The capability is "read", because
    // the store first reads the path to see whether a secret already exists there.
    EXPECT_NE(r.err.find("Error: Permission denied by Vault.\n\n  Endpoint: secret/data/app\n  Required: read capability "
                         "on \"secret/data/app\"\n"),
              std::string::npos)
        << r.err;
    // Vault's own error text follows, with its tab-and-asterisk list layout kept.
    EXPECT_NE(r.err.find("  Vault error: 1 error occurred:\n\t* permission denied"), std::string::npos) << r.err;
    // The files were written before the store failed.
    EXPECT_TRUE(fs::exists(v.work() / "a-example-com.crt"));
}

// Port 1 on the loopback address has no listener, so the connection is refused at once.
TEST(VaultE2e, ConnectionRefusedAndTimeout) {
    // A port nobody listens on: the connect message with the CA hint for https only.
    RunOptions o;
    o.stdin_from_null = true;
    o.env = {{"VAULT_ADDR", "https://127.0.0.1:1"}, {"VAULT_TOKEN", "t"}};
    // The binary is run directly, with no double, and the https address gets the corporate-CA
    // hint.
    auto https = testsupport::brenk({"vault", "revoke", "--serial", "01"}, o);
    EXPECT_EQ(https.status, 2);
    EXPECT_NE(https.err.find("Error: Failed to connect to Vault at https://127.0.0.1:1.\nCheck that VAULT_ADDR is correct and "
                             "the Vault server is running.\n\n  If using a corporate/internal CA, try one of:"),
              std::string::npos)
        << https.err;
    // The same refused port over http must not get the CA hint, because there is no TLS to blame.
    o.env["VAULT_ADDR"] = "http://127.0.0.1:1";
    auto http = testsupport::brenk({"vault", "--debug", "revoke", "--serial", "01"}, o);
    EXPECT_EQ(http.err.find("corporate/internal CA"), std::string::npos) << http.err;
    // With --debug the underlying transport error is added under a "Debug detail" line.
    EXPECT_NE(http.err.find("\n\n  Debug detail: "), std::string::npos) << http.err;

    json config = default_config();
    // The "slow" fault delays the revoke answer past the client's timeout, which gives the timeout
    // message and not a refused connection.
    config["faults"] = {{"vault_intermediate/revoke", "slow"}};
    VaultDouble v(config);
    auto slow = v.run({"revoke", "--serial", "01"});
    EXPECT_EQ(slow.status, 2);
    EXPECT_NE(slow.err.find("Error: Connection to Vault at " + v.addr() + " timed out.\n"), std::string::npos) << slow.err;
}

// ---- PKI ---------------------------------------------------------------------------------

TEST(VaultE2e, IssueWritesTheFullChainAndAPrivateKey) {
    VaultDouble v;
    // No --role is given, so the command has to infer the role. The "*" in the common name is part
    // of what the test checks in the file name.
    auto r = v.run({"issue", "--cn", "*.example.com", "--san", "a.example.com", "--san", "b.example.com"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The role is inferred from the token's policies, and the choice is reported on stderr.
    EXPECT_NE(r.err.find("  Auto: Inferred role 'web' from token policies\n"), std::string::npos) << r.err;
    // The file base comes from the common name, with "*" becoming "wildcard" and each "." becoming
    // "-": "*.example.com" becomes "wildcard-example-com".
    const auto crt = v.work() / "wildcard-example-com.crt";
    const auto key = v.work() / "wildcard-example-com.key";
    ASSERT_TRUE(fs::exists(crt));
    ASSERT_TRUE(fs::exists(key));
    // Masking with perms::all keeps only the permission bits. The key must be readable and
    // writable by its owner alone, that is 0600.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string chain = testsupport::read_file(crt);
    // Leaf, intermediate, root: the root of vault_root is not added a second time.
    EXPECT_EQ(pem_blocks(chain), "3");
    // The crt file is passed both as the untrusted intermediates and as the certificate to check.
    // openssl then verifies the leaf up to the root file of the double, which proves the chain is
    // complete and in order.
    EXPECT_EQ(testsupport::sh("openssl verify -CAfile " + (v.dir() / "root-ca.pem").string() + " -untrusted " +
                              crt.string() + " " + crt.string() + " >/dev/null"),
              0);
    // openssl pkey exits with 0 only if the key file parses as a private key.
    EXPECT_EQ(testsupport::sh("openssl pkey -in " + key.string() + " -noout"), 0);
    EXPECT_NE(r.out.find("Common Name  : *.example.com"), std::string::npos) << r.out;
    auto issue = v.requests_to("POST", "/v1/vault%5Fintermediate/issue/web");
    ASSERT_EQ(issue.size(), 1u);
    // Repeated --san values are joined by commas. The format is pem, and the default ttl is 8760h,
    // which is 365 days × 24 hours.
    EXPECT_EQ(issue[0]["body"], json({{"alt_names", "a.example.com,b.example.com"},
                                      {"common_name", "*.example.com"},
                                      {"format", "pem"},
                                      {"ttl", "8760h"}}));
    // The private key goes only to the key file and is never printed to stdout.
    EXPECT_EQ(r.out.find("BEGIN PRIVATE KEY"), std::string::npos);
    expect_no_secrets(r);
}

// "{base}.crt" is written through a link, "{base}.key" replaces one: with the certificate file a
// link to the key file, both names would end up holding the key. Refused before anything is issued.
TEST(VaultE2e, IssueRefusesCertificateAndKeyInOneFile) {
    VaultDouble v;
    // The symlink out.crt points to out.key. Its relative target resolves in the working
    // directory, and out.key does not exist yet.
    fs::create_symlink("out.key", v.work() / "out.crt");
    auto r = v.run({"issue", "--cn", "a.example.com", "--role", "web", "--output", "out"});
    EXPECT_EQ(r.status, 2);
    // The output is compared from "Error:" onwards, so earlier lines such as the connectivity
    // report do not affect the comparison.
    EXPECT_EQ(r.err.substr(r.err.find("Error:")),
              "Error: Certificate file 'out.crt' and key file 'out.key' are the same file: choose another --output\n");
    // The clash is found before Vault is asked to issue anything, so no certificate is created and
    // wasted.
    EXPECT_TRUE(v.requests_to("POST", "/v1/vault%5Fintermediate/issue/web").empty());
    // The link's target was never created, so nothing was written through the link.
    EXPECT_FALSE(fs::exists(v.work() / "out.key"));

    // PFX output writes neither of the two.
    auto pfx = v.run({"issue", "--cn", "a.example.com", "--role", "web", "--output", "out"},
                     {.env = {{"BRENK_CERT_PASSWORD", "pfx-pass-1"}}});
    EXPECT_EQ(pfx.status, 0) << pfx.err;
    EXPECT_TRUE(fs::exists(v.work() / "out.pfx"));
}

TEST(VaultE2e, IssueWithEmptyCaChainReadsTheMountCa) {
    json config = default_config();
    // The issue reply's ca_chain is empty, and the vault_root mount is disabled, so the chain can
    // only be completed from the issuing mount's own CA.
    config["ca_chain"] = "empty";
    config["root_mount"] = false;
    VaultDouble v(config);
    // The mount "pki/int" contains a slash, which is part of what the test checks.
    auto r = v.run({"issue", "--cn", "a.example.com", "--role", "web", "--mount", "pki/int", "--output", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The count is 2: the leaf and the CA of pki/int. The disabled root mount adds nothing.
    EXPECT_EQ(pem_blocks(testsupport::read_file(v.work() / "out.crt")), "2");  // leaf + mount CA, no root mount
    // The "/" inside the mount name is sent as %2F, so "pki/int" is one encoded path segment.
    EXPECT_EQ(v.requests_to("GET", "/v1/pki%2Fint/cert/ca").size(), 1u);
    // The root mount is still queried once. Its failure leaves the chain at two blocks and does
    // not fail the issue.
    EXPECT_EQ(v.requests_to("GET", "/v1/vault_root/cert/ca").size(), 1u);
}

TEST(VaultE2e, IssuePfxHoldsTheFullChainAndTheKey) {
    VaultDouble v;
    const std::string pass = "pfx-canary-pass-99";
    auto r = v.run({"issue", "--cn", "p.example.com", "--role", "web", "--output", "p"},
                   {.env = {{"BRENK_CERT_PASSWORD", pass}}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("PFX written to p.pfx\n"), std::string::npos) << r.out;
    const auto pfx = v.work() / "p.pfx";
    // The PFX holds the private key, so it gets the same owner-only 0600 permissions as a key
    // file.
    EXPECT_EQ(fs::status(pfx).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(v.work() / "p.crt"));
    EXPECT_FALSE(fs::exists(v.work() / "p.key"));
    // -nodes makes openssl print the key unencrypted, so the dump holds the PEM certificates and
    // the key in one text. The password is passed with -passin to unlock the file.
    const std::string dump = testsupport::sh_out("openssl pkcs12 -in " + pfx.string() + " -passin pass:" + pass +
                                                 " -nodes 2>/dev/null");
    EXPECT_EQ(pem_blocks(dump), "3");  // leaf, intermediate, root
    EXPECT_NE(dump.find("PRIVATE KEY"), std::string::npos);
    // The PFX password must appear on neither stdout nor stderr.
    EXPECT_EQ(r.out.find(pass), std::string::npos);
    EXPECT_EQ(r.err.find(pass), std::string::npos);
}

TEST(VaultE2e, IssuePfxWithoutKeyWritesNothing) {
    json config = default_config();
    // The issue reply comes without a private key, which a PFX cannot be built without.
    config["issue_without_key"] = true;
    VaultDouble v(config);
    auto r = v.run({"issue", "--cn", "a.example.com", "--role", "web"}, {.env = {{"BRENK_CERT_PASSWORD", "pfx-pass-1"}}});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Error: Vault did not return a private key\n"), std::string::npos) << r.err;
    // The failure happens before any write, so not even a certificate-only file is left behind.
    EXPECT_TRUE(fs::is_empty(v.work()));
}

TEST(VaultE2e, SignUsesTheCsrAndWritesNoKey) {
    VaultDouble v;
    const auto csr = v.work() / "req.csr";
    // An EC P-256 key and a CSR for svc.example.com are created in the working directory. req.key
    // stays local, and only the CSR is sent.
    ASSERT_EQ(testsupport::sh("cd " + v.work().string() +
                              " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout req.key "
                              "-subj /CN=svc.example.com -out req.csr 2>/dev/null"),
              0);
    // BRENK_CERT_PASSWORD asks for PFX output, but sign gets no key back. The request is
    // downgraded with a warning instead of failing, and the status is still 0.
    auto r = v.run({"sign", "--csr-file", csr.string(), "--role", "web", "--ip-san", "10.0.0.1"},
                   {.env = {{"BRENK_CERT_PASSWORD", "pfx-pass-1"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARNING: PFX output requires a private key. The sign operation does not return a key.\n"
                         "Use PFX output with 'vault issue' instead, or bundle manually with 'brenk convert pem-to-pfx'.\n"),
              std::string::npos)
        << r.err;
    // With no --output, the signed certificate is written as signed-cert.crt, and neither a key
    // file nor a PFX is made.
    EXPECT_TRUE(fs::exists(v.work() / "signed-cert.crt"));
    EXPECT_FALSE(fs::exists(v.work() / "signed-cert.key"));
    EXPECT_FALSE(fs::exists(v.work() / "signed-cert.pfx"));
    auto sign = v.requests_to("POST", "/v1/vault%5Fintermediate/sign/web");
    ASSERT_EQ(sign.size(), 1u);
    // The CSR goes to Vault as the file's exact text. No common_name is added, because the CSR's
    // subject supplies it.
    EXPECT_EQ(sign[0]["body"]["csr"], testsupport::read_file(csr));
    EXPECT_FALSE(sign[0]["body"].contains("common_name"));
    EXPECT_EQ(sign[0]["body"]["ip_sans"], "10.0.0.1");
    // The certificate holds the CSR's key.
    EXPECT_EQ(testsupport::sh_out("openssl x509 -in " + (v.work() / "signed-cert.crt").string() + " -noout -pubkey"),
              testsupport::sh_out("openssl pkey -in " + (v.work() / "req.key").string() + " -pubout"));

    // A CSR path that does not exist is reported by name, relative as it was given.
    auto missing = v.run({"sign", "--csr-file", "nope.csr", "--role", "web"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("Error: Failed to read CSR file: nope.csr\n"), std::string::npos) << missing.err;
}

TEST(VaultE2e, RevokeBySerialOrCertificate) {
    VaultDouble v;
    ASSERT_EQ(v.run({"issue", "--cn", "a.example.com", "--role", "web"}).status, 0);
    const auto crt = (v.work() / "a-example-com.crt").string();
    auto by_file = v.run({"revoke", "--cert-file", crt});
    ASSERT_EQ(by_file.status, 0) << by_file.err;
    // Only the "20" at the start of the revocation year is checked, because the time is taken when
    // the run happens.
    EXPECT_NE(by_file.out.find("Certificate revoked successfully\n  Revocation time: 20"), std::string::npos) << by_file.out;
    auto sent = v.requests_to("POST", "/v1/vault%5Fintermediate/revoke");
    ASSERT_EQ(sent.size(), 1u);
    // Revoking by file sends the whole PEM text as "certificate" and no serial.
    EXPECT_EQ(sent[0]["body"], json({{"certificate", testsupport::read_file(crt)}}));

    // The double knows no certificate with serial aa-bb, so it answers with a bad request that
    // carries Vault's error text.
    auto unknown = v.run({"revoke", "--serial", "aa-bb"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("Error: Bad request: vault%5Fintermediate/revoke\n\n  Vault error: certificate with serial "
                               "aa-bb not found"),
              std::string::npos)
        << unknown.err;

    // With neither --serial nor --cert-file, the command fails before sending anything.
    auto neither = v.run({"revoke"});
    EXPECT_EQ(neither.status, 2);
    EXPECT_NE(neither.err.find("Error: Either --serial or --cert-file must be provided\n"), std::string::npos);
    // Only two revoke requests were sent, by file and by unknown serial. The run without arguments
    // added none.
    EXPECT_EQ(v.requests_to("POST", "/v1/vault%5Fintermediate/revoke").size(), 2u);
}

TEST(VaultE2e, ListDetailsFiltersAndErrorRows) {
    json config = default_config();
    // There are three certificates already in the mount: one expired, one valid, and one with no
    // common name at all.
    config["preissued"] = {{{"cn", "old.example.com"}, {"expired", true}}, {{"cn", "new.example.com"}}, {{"cn", nullptr}}};
    VaultDouble v(config);
    auto plain = v.run({"list"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("Vault PKI: 3 certificates\n"), std::string::npos) << plain.out;
    // A certificate without a common name is listed as "(unknown)".
    EXPECT_NE(plain.out.find("] (unknown)\n"), std::string::npos) << plain.out;

    auto details = v.run({"list", "--show-details", "-f", "json"});
    ASSERT_EQ(details.status, 0) << details.err;
    auto entries = json::parse(details.out);
    ASSERT_EQ(entries.size(), 3u);
    std::map<std::string, std::string> status_by_cn;
    for (const auto& e : entries)
        status_by_cn[e["common_name"].is_null() ? "(none)" : e["common_name"].get<std::string>()] = e["status"];
    EXPECT_EQ(status_by_cn, (std::map<std::string, std::string>{
                                {"old.example.com", "expired"}, {"new.example.com", "valid"}, {"(none)", "valid"}}));
    // Each JSON entry has exactly five fields: serial number, common name, not_before, not_after
    // and status.
    EXPECT_EQ(entries[0].size(), 5u);

    auto expired = v.run({"list", "--show-details", "--expired-only"});
    // --expired-only keeps just the expired certificate, and the count line reports 1.
    EXPECT_NE(expired.out.find("Vault PKI: 1 certificates\n"), std::string::npos) << expired.out;
    EXPECT_NE(expired.out.find("[EXPIRED] old.example.com\n    Not After: 2021-01-01T00:00:00Z\n"), std::string::npos)
        << expired.out;

}

TEST(VaultE2e, ListErrorReadingRowAndEmptyMount) {
    json config = default_config();
    config["preissued"] = {{{"cn", "ok.example.com"}}};
    // The two phantom serials appear in the mount's listing but cannot be read: ff-01 has no
    // record, and ee-02 meets a 500 fault.
    config["phantom_serials"] = {"ff-01", "ee-02"};
    config["faults"] = {{"vault_intermediate/cert/ee-02", "500"}};
    VaultDouble v(config);
    // Serials whose read fails become "error reading" rows; the filters do not drop them.
    auto rows = v.run({"list", "--show-details", "--expired-only", "-f", "json"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    auto list = json::parse(rows.out);
    ASSERT_EQ(list.size(), 2u) << rows.out;
    // An unreadable row keeps its serial, has a null common name and empty dates, and puts the
    // error into status. The "-" of the serial is sent as %2D.
    EXPECT_EQ(list[0], json({{"serial_number", "ff-01"},
                             {"common_name", nullptr},
                             {"not_before", ""},
                             {"not_after", ""},
                             {"status", "error reading: Not found: vault%5Fintermediate/cert/ff%2D01"}}));
    EXPECT_EQ(list[1]["status"], "error reading: Vault server error (HTTP 500): internal error");

    // No certificates on this mount: 404 with an empty errors list means an empty list.
    auto empty = v.run({"list", "--mount", "empty_mount"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "No certificates found in empty_mount\nVault PKI: 0 certificates\n");
    // Beside JSON and YAML the note goes to stderr: stdout is the empty list alone.
    auto json_empty = v.run({"list", "--mount", "empty_mount", "-f", "json"});
    ASSERT_EQ(json_empty.status, 0) << json_empty.err;
    EXPECT_EQ(json::parse(json_empty.out), json::array()) << json_empty.out;
    EXPECT_NE(json_empty.err.find("\nNo certificates found in empty_mount\n"), std::string::npos) << json_empty.err;
    auto yaml_empty = v.run({"list", "--mount", "empty_mount", "-f", "yaml"});
    ASSERT_EQ(yaml_empty.status, 0) << yaml_empty.err;
    // pyyaml_documents returns one element per YAML document. Here there is exactly one document,
    // and it is an empty list.
    EXPECT_EQ(testsupport::pyyaml_documents(yaml_empty.out), json::array({json::array()})) << yaml_empty.out;
    EXPECT_NE(yaml_empty.err.find("\nNo certificates found in empty_mount\n"), std::string::npos) << yaml_empty.err;
    // A mistyped mount has a non-empty errors list: "Not found".
    auto typo = v.run({"list", "--mount", "pki_typo"});
    EXPECT_EQ(typo.status, 2);
    EXPECT_NE(typo.err.find("Error: Not found: pki%5Ftypo/certs\n"), std::string::npos) << typo.err;
}

// ---- Key/value ---------------------------------------------------------------------------

TEST(VaultE2e, StoreAsksBeforeOverwriting) {
    VaultDouble v;
    ASSERT_EQ(v.run({"issue", "--cn", "a.example.com", "--role", "web", "--output", "a"}).status, 0);
    // The path is given without --kv-version, so the default v1 layout is used: the body is sent
    // as is to /v1/kv/app/tls.
    const std::vector<std::string> store_v1 = {"store", "--cert-file", "a.crt", "--key-file", "a.key", "kv/app/tls"};
    auto first = v.run(store_v1);
    ASSERT_EQ(first.status, 0) << first.err;  // version 1 answers 204 without a body
    EXPECT_NE(first.out.find("Certificate and key stored at 'kv/app/tls' (KV v1)\n  Format: base64 PEM certificate, "
                             "unencrypted private key\n"),
              std::string::npos)
        << first.out;
    // The first store targets a new path, so nothing is asked.
    EXPECT_EQ(first.err.find("Overwrite?"), std::string::npos);

    struct Case {
        std::string answer;
        bool overwrites;
    };
    // Of these answers, only "n" and "No" decline. An empty line, end of input and an unrecognised
    // word all take the default Y and overwrite.
    const Case cases[] = {{"n\n", false}, {"No\n", false}, {"y\n", true}, {"\n", true}, {"", true}, {"maybe\n", true}};
    for (const auto& c : cases) {
        const auto writes_before = v.requests_to("POST", "/v1/kv/app/tls").size();
        RunOptions o;
        o.stdin_data = c.answer;
        // An empty answer means stdin comes from /dev/null, so the prompt meets end of input
        // instead of an empty line.
        o.stdin_from_null = c.answer.empty();
        auto r = v.run(store_v1, o);
        EXPECT_EQ(r.status, 0) << c.answer << r.err;
        EXPECT_NE(r.err.find("WARNING: Secret already exists at path 'kv/app/tls'.\nOverwrite? [Y/n] [Y]: "), std::string::npos)
            << r.err;
        // A run sends one write if it overwrites and none if it declines. The difference from the
        // count taken before the run isolates this run.
        EXPECT_EQ(v.requests_to("POST", "/v1/kv/app/tls").size() - writes_before, c.overwrites ? 1u : 0u) << c.answer;
        EXPECT_EQ(r.out.find("Skipping storage.") != std::string::npos, !c.overwrites) << c.answer;
    }
    // The last write stores the files' exact text, with the certificate under "cert" and the key
    // under "key".
    auto body = v.requests_to("POST", "/v1/kv/app/tls").back()["body"];
    EXPECT_EQ(body["cert"], testsupport::read_file(v.work() / "a.crt"));
    EXPECT_EQ(body["key"], testsupport::read_file(v.work() / "a.key"));

    // Version 2: the data envelope and the data/ path.
    auto v2 = v.run({"store", "--cert-file", "a.crt", "--key-file", "a.key", "secret/app/tls", "--kv-version", "2",
                     "--cert-key", "tls_cert", "--key-key", "tls_key"});
    ASSERT_EQ(v2.status, 0) << v2.err;
    auto sent = v.requests_to("POST", "/v1/secret/data/app/tls");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["data"]["tls_cert"], testsupport::read_file(v.work() / "a.crt"));
}

// A key/value path travels with the bytes a URL path cannot hold raw escaped, so each secret
// lands at exactly the path given and reads back from it; a typed "%" is a character like any
// other, not the start of an escape.
TEST(VaultE2e, KvPathsWithSpacesAndUrlDelimiters) {
    VaultDouble v;
    ASSERT_EQ(v.run({"issue", "--cn", "a.example.com", "--role", "web", "--output", "a"}).status, 0);
    struct Case {
        std::string path, kv_version, raw_path;
    };
    // Each raw_path shows the escaping on the wire. A space becomes %20, "#" becomes %23 and "?"
    // becomes %3F, while "=" stays raw. The é is sent as its UTF-8 bytes, %C3%A9. A typed "%" is
    // itself escaped as %25, so "%20" becomes "%2520" and "100%" becomes "100%25".
    const Case cases[] = {
        {"kv/my cert", "1", "/v1/kv/my%20cert"},
        {"kv/a#frag", "1", "/v1/kv/a%23frag"},
        {"kv/q?list=true", "1", "/v1/kv/q%3Flist=true"},
        {"secret/\xC3\xA9quipe/tls", "2", "/v1/secret/data/%C3%A9quipe/tls"},
        {"kv/sent%20encoded", "1", "/v1/kv/sent%2520encoded"},
        {"secret/a%2Fb", "2", "/v1/secret/data/a%252Fb"},
        {"kv/100%", "1", "/v1/kv/100%25"},
    };
    for (const auto& c : cases) {
        // The store is the first touch of each path: one GET to check whether a secret exists,
        // then one POST.
        auto stored = v.run({"store", "--cert-file", "a.crt", "--key-file", "a.key", c.path, "--kv-version", c.kv_version});
        EXPECT_EQ(stored.status, 0) << c.path << "\n" << stored.err;
        EXPECT_NE(stored.out.find("Certificate and key stored at '" + c.path + "'"), std::string::npos) << stored.out;
        auto writes = v.requests_to("POST", c.raw_path);
        ASSERT_EQ(writes.size(), 1u) << c.path;
        // For v2 the members sit inside the "data" envelope, and for v1 at the top of the body.
        const json& body = c.kv_version == "2" ? writes[0]["body"]["data"] : writes[0]["body"];
        EXPECT_EQ(body["cert"], testsupport::read_file(v.work() / "a.crt"));

        // validate must read back from exactly the same escaped path, or the secret would not be
        // found.
        auto read = v.run({"validate", c.path, "--kv-version", c.kv_version});
        EXPECT_EQ(read.status, 0) << c.path << "\n" << read.err;
        EXPECT_NE(read.out.find("  Key verification: Private key matches certificate\n"), std::string::npos) << read.out;
        // The count is two GETs: the store's check for an existing secret and validate's read.
        EXPECT_EQ(v.requests_to("GET", c.raw_path).size(), 2u) << c.path;  // the store's look, the read

        // Renewal writes the new certificate and key where it read the old ones.
        auto renewed = v.run({"renew", c.path, "--kv-version", c.kv_version, "--role", "web"});
        EXPECT_EQ(renewed.status, 0) << c.path << "\n" << renewed.err;
        EXPECT_NE(renewed.out.find("Certificate and key successfully renewed and stored at '" + c.path + "'\n"),
                  std::string::npos)
            << renewed.out;
        // The renewal adds one GET, its own read, to the same escaped path.
        EXPECT_EQ(v.requests_to("GET", c.raw_path).size(), 3u) << c.path;
        auto rewrites = v.requests_to("POST", c.raw_path);
        ASSERT_EQ(rewrites.size(), 2u) << c.path;
        const json& renewed_body = c.kv_version == "2" ? rewrites[1]["body"]["data"] : rewrites[1]["body"];
        // The rewrite holds a new certificate and key, each different from the files stored at
        // first.
        EXPECT_NE(renewed_body.value("cert", "").find("BEGIN CERTIFICATE"), std::string::npos) << c.path;
        EXPECT_NE(renewed_body["cert"], testsupport::read_file(v.work() / "a.crt")) << c.path;
        EXPECT_NE(renewed_body.value("key", "").find("PRIVATE KEY"), std::string::npos) << c.path;
        EXPECT_NE(renewed_body["key"], testsupport::read_file(v.work() / "a.key")) << c.path;
    }
}

// "a%2Fb" names one path segment with a "%" in it: the secret is not found through "a/b", and
// what was stored through "a/b" is not what "a%2Fb" reads.
TEST(VaultE2e, KvPathWithPercentIsNotAnotherPath) {
    VaultDouble v;
    ASSERT_EQ(v.run({"issue", "--cn", "a.example.com", "--role", "web", "--output", "a"}).status, 0);
    ASSERT_EQ(v.run({"issue", "--cn", "b.example.com", "--role", "web", "--output", "b"}).status, 0);
    // "a%2Fb" is stored as one segment that contains a "%", and is sent as a%252Fb.
    ASSERT_EQ(v.run({"store", "--cert-file", "a.crt", "--key-file", "a.key", "secret/a%2Fb", "--kv-version", "2"}).status,
              0);
    // The nested path a/b finds nothing, because the typed "%2F" was never treated as a slash.
    auto nested = v.run({"validate", "secret/a/b", "--kv-version", "2"});
    EXPECT_EQ(nested.status, 2);
    EXPECT_NE(nested.err.find("Error: Not found: secret/data/a/b\n"), std::string::npos) << nested.err;

    // Storing b's certificate at a/b must not overwrite what a%2Fb holds.
    ASSERT_EQ(v.run({"store", "--cert-file", "b.crt", "--key-file", "b.key", "secret/a/b", "--kv-version", "2"}).status, 0);
    // a%2Fb still gives back a's certificate and nothing of b's, so the two paths stay separate.
    auto typed = v.run({"validate", "secret/a%2Fb", "--kv-version", "2"});
    EXPECT_EQ(typed.status, 0) << typed.err;
    EXPECT_NE(typed.out.find("a.example.com"), std::string::npos) << typed.out;
    EXPECT_EQ(typed.out.find("b.example.com"), std::string::npos) << typed.out;
    auto plain = v.run({"validate", "secret/a/b", "--kv-version", "2"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("b.example.com"), std::string::npos) << plain.out;
}

// One name for both members would store the key alone: refused before anything is asked of Vault.
TEST(VaultE2e, OneMemberNameForCertificateAndKeyIsRefused) {
    VaultDouble v;
    ASSERT_EQ(v.run({"issue", "--cn", "a.example.com", "--role", "web", "--output", "a"}).status, 0);
    // The request count is snapshotted after the setup issue, so the check below counts only the
    // refused runs.
    const auto before = v.requests().size();
    // Two cases name the same member twice explicitly. The other two give one name that equals the
    // other's default: "key" for the certificate, and "cert" for the key.
    const std::vector<std::string> cases[] = {
        {"store", "--cert-file", "a.crt", "--key-file", "a.key", "kv/app", "--cert-key", "same", "--key-key", "same"},
        {"store", "--cert-file", "a.crt", "--key-file", "a.key", "secret/app", "--kv-version", "2", "--cert-key", "key"},
        {"renew", "secret/app", "--kv-version", "2", "--role", "web", "--cert-key", "pem", "--key-key", "pem"},
        {"renew", "kv/app", "--role", "web", "--key-key", "cert"},
    };
    // names[i] is the member that case i should report, kept in the same order as cases.
    const std::string names[] = {"same", "key", "pem", "cert"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(names[i]);
        // Stdin answers "y" to any prompt, so a refusal can come only from the member-name check
        // and not from a declined overwrite.
        auto r = v.run(cases[i], {.stdin_data = "y\n"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: --cert-key and --key-key name the same member '" + names[i] +
                             "': the key would replace the certificate; give them different names\n");
    }
    // No case sent a single request to Vault, so every refusal happens before any contact.
    EXPECT_EQ(v.requests().size(), before);

    // Different names, however alike, are two members.
    auto stored = v.run({"store", "--cert-file", "a.crt", "--key-file", "a.key", "kv/app", "--cert-key", "pem",
                         "--key-key", "PEM"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    auto body = v.requests_to("POST", "/v1/kv/app").back()["body"];
    EXPECT_EQ(body["pem"], testsupport::read_file(v.work() / "a.crt"));
    EXPECT_EQ(body["PEM"], testsupport::read_file(v.work() / "a.key"));
}

TEST(VaultE2e, OverwriteNeedsUpdateCapability) {
    json config = default_config();
    // The default token is denied writes under kv/, and kv/open already holds a secret, so the two
    // store cases need different capabilities.
    config["tokens"][kToken]["deny_write"] = {"kv/"};
    config["kv_seed"] = {{"kv/open", {{"cert", "x"}}}};
    VaultDouble v(config);
    ASSERT_EQ(v.run({"issue", "--cn", "a.example.com", "--role", "web", "--output", "a"}).status, 0);
    // A new secret needs "create"; writing over an existing one needs "update".
    const std::pair<std::string, std::string> cases[] = {{"kv/new", "create"}, {"kv/open", "update"}};
    for (const auto& [path, capability] : cases) {
        // The "y" confirms the overwrite prompt for kv/open, so the store goes ahead and meets the
        // denial.
        auto r = v.run({"store", "--cert-file", "a.crt", "--key-file", "a.key", path}, {.stdin_data = "y\n"});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_NE(r.err.find("  Required: " + capability + " capability on \"" + path + "\"\n"), std::string::npos)
            << r.err;
        // The error also prints a policy snippet granting the missing capability, with the
        // capability named inside it.
        EXPECT_NE(r.err.find("      capabilities = [\"" + capability + "\"]\n"), std::string::npos) << r.err;
    }
}

TEST(VaultE2e, ValidateMatchMismatchAndMissingKey) {
    VaultDouble v;
    ASSERT_EQ(v.run({"issue", "--cn", "a.example.com", "--role", "web", "--output", "a"}).status, 0);
    ASSERT_EQ(v.run({"issue", "--cn", "b.example.com", "--role", "web", "--output", "b"}).status, 0);
    ASSERT_EQ(v.run({"store", "--cert-file", "a.crt", "--key-file", "a.key", "secret/good", "--kv-version", "2"}).status, 0);
    // secret/bad pairs a's certificate with b's key, so the key check must report a mismatch.
    ASSERT_EQ(v.run({"store", "--cert-file", "a.crt", "--key-file", "b.key", "secret/bad", "--kv-version", "2"}).status, 0);
    // The key is stored under the member "other", so validate finds no "key" member.
    ASSERT_EQ(v.run({"store", "--cert-file", "a.crt", "--key-file", "a.key", "kv/nokey", "--key-key", "other"}).status, 0);

    auto good = v.run({"validate", "secret/good", "--kv-version", "2"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.out.find("=== Certificate from Vault KV: secret/good ===\n\n"), std::string::npos);
    EXPECT_NE(good.out.find("  Key verification: Private key matches certificate\n"), std::string::npos) << good.out;
    auto bad = v.run({"validate", "secret/bad", "--kv-version", "2"});
    EXPECT_EQ(bad.status, 0) << bad.err;
    EXPECT_NE(bad.out.find("  Key verification: Private key does NOT match certificate\n"), std::string::npos) << bad.out;
    // A missing key member is only a note that skips the key check. The status stays 0.
    auto nokey = v.run({"validate", "kv/nokey"});
    EXPECT_EQ(nokey.status, 0);
    EXPECT_NE(nokey.out.find("  Note: 'key' key not found \u2014 skipping key verification\n"), std::string::npos)
        << nokey.out;
    // A missing certificate member is an error, and the error lists the members the secret does
    // have.
    auto wrong_member = v.run({"validate", "kv/nokey", "--cert-key", "pem"});
    EXPECT_EQ(wrong_member.status, 2);
    EXPECT_NE(wrong_member.err.find("Error: 'pem' key not found in Vault secret at 'kv/nokey'.\nAvailable keys: cert, other\n"),
              std::string::npos)
        << wrong_member.err;
    // A v2 path with no secret is reported as Not found on its data/ path, with an explanation
    // added.
    auto missing = v.run({"validate", "secret/none", "--kv-version", "2"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("Error: Not found: secret/data/none\n\n  The path does not exist in Vault.\n"),
              std::string::npos)
        << missing.err;
}

TEST(VaultE2e, RenewKeepsNamesAndAsksFirst) {
    VaultDouble v;
    // The certificate is issued with one DNS SAN and one IP SAN and stored at secret/app, so the
    // renewal has names to copy.
    ASSERT_EQ(v.run({"issue", "--cn", "a.example.com", "--role", "web", "--san", "alt.example.com", "--ip-san", "192.0.2.7",
                     "--output", "a", "--store-path", "secret/app", "--kv-version", "2"})
                  .status,
              0);
    // The lambda counts the writes to secret/app, so each check reads the current total.
    const auto writes = [&] { return v.requests_to("POST", "/v1/secret/data/app").size(); };
    const auto before = writes();
    // Answering "n" cancels after the new certificate has been issued but before anything is
    // written back.
    auto cancelled = v.run({"renew", "secret/app", "--kv-version", "2", "--role", "web"}, {.stdin_data = "n\n"});
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    EXPECT_NE(cancelled.out.find("Renewal cancelled.\n"), std::string::npos) << cancelled.out;
    EXPECT_EQ(writes(), before);
    // The last issue request is the renewal's. The first issue sent only alt.example.com, so
    // a.example.com in alt_names shows the renewal copied the current certificate's SAN list, and
    // its IP SANs too.
    auto issued = v.requests_to("POST", "/v1/vault%5Fintermediate/issue/web").back();
    EXPECT_EQ(issued["body"]["common_name"], "a.example.com");
    EXPECT_EQ(issued["body"]["alt_names"], "a.example.com,alt.example.com");
    EXPECT_EQ(issued["body"]["ip_sans"], "192.0.2.7");
    EXPECT_NE(cancelled.out.find("Current certificate:\n  Common Name  : a.example.com\n  SANs         : a.example.com, "
                                 "alt.example.com\n  IP SANs      : 192.0.2.7\n"),
              std::string::npos)
        << cancelled.out;

    // A --san on renew replaces the copied SANs instead of adding to them, so alt_names becomes
    // just new.example.com.
    auto renewed = v.run({"renew", "secret/app", "--kv-version", "2", "--role", "web", "--san", "new.example.com"});
    EXPECT_EQ(renewed.status, 0) << renewed.err;
    EXPECT_NE(renewed.out.find("Certificate and key successfully renewed and stored at 'secret/app'\n"), std::string::npos);
    EXPECT_EQ(writes(), before + 1);
    auto stored = v.requests_to("POST", "/v1/secret/data/app").back()["body"]["data"];
    // The stored certificate is the full chain of 3 PEM blocks, and the key is stored next to it.
    EXPECT_EQ(pem_blocks(stored["cert"]), "3");
    EXPECT_NE(std::string(stored["key"]).find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(v.requests_to("POST", "/v1/vault%5Fintermediate/issue/web").back()["body"]["alt_names"], "new.example.com");
    expect_no_secrets(renewed);
}

// ---- Export ------------------------------------------------------------------------------

TEST(VaultE2e, ExportReadBackByRealReaders) {
    json config = default_config();
    // The first common name starts with "=", as a spreadsheet formula would. The second contains a
    // comma, which CSV has to quote.
    config["preissued"] = {{{"cn", "=cmd|' /C calc'!A0"}, {"expired", true}}, {{"cn", "plain, with comma"}}};
    VaultDouble v(config);
    // Each export's format is chosen from the file ending. The upper-case "list.XLSX" is not taken
    // as a workbook.
    for (const char* name : {"list.xlsx", "list.csv", "list.json", "list.XLSX"}) {
        auto r = v.run({"list", "--show-details", "--export", name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("Certificate list exported to ") + name + "\n");
    }
    // Beside JSON and YAML the note goes to stderr and stdout stays empty.
    for (const char* format : {"json", "yaml"}) {
        auto r = v.run({"list", "--show-details", "--export", "quiet.csv", "-f", format});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "") << format;
        EXPECT_NE(r.err.find("\nCertificate list exported to quiet.csv\n"), std::string::npos) << r.err;
        // The quiet CSV must match the CSV exported earlier byte for byte, so the output format
        // does not change the file.
        EXPECT_EQ(testsupport::read_file(v.work() / "quiet.csv"), testsupport::read_file(v.work() / "list.csv"));
    }
    const std::string dir = v.work().string();
    // openpyxl reads the workbook back and prints its sheet names, whether cell A1 is bold, and
    // every row as JSON. Empty cells become "".
    const std::string xlsx = testsupport::sh_out(
        "/usr/bin/python3 -c \"import openpyxl,json; wb=openpyxl.load_workbook('" + dir +
        "/list.xlsx'); ws=wb['Certificates']; print(json.dumps({'sheets': wb.sheetnames, 'bold': ws['A1'].font.bold, "
        "'rows': [[c if c is not None else '' for c in r] for r in ws.iter_rows(values_only=True)]}))\"");
    auto book = json::parse(xlsx);
    EXPECT_EQ(book["sheets"], json({"Certificates"}));
    EXPECT_EQ(book["bold"], true);
    EXPECT_EQ(book["rows"][0], json({"Serial Number", "Common Name", "Not Before", "Not After", "Status"}));
    // The count is 3 rows: the header and the two certificates.
    ASSERT_EQ(book["rows"].size(), 3u);

    // Python's csv reader parses the file, which checks the quoting as a real reader applies it.
    const std::string csv = testsupport::sh_out("/usr/bin/python3 -c \"import csv,json; print(json.dumps(list(csv.reader(open('" +
                                                dir + "/list.csv', newline='')))))\"");
    auto rows = json::parse(csv);
    EXPECT_EQ(rows[0], json({"serial_number", "common_name", "not_before", "not_after", "status"}));
    std::set<std::string> cns;
    for (std::size_t i = 1; i < rows.size(); ++i) cns.insert(rows[i][1]);
    // The formula-like name is kept as text behind an apostrophe; the comma survives quoting.
    EXPECT_EQ(cns, (std::set<std::string>{"'=cmd|' /C calc'!A0", "plain, with comma"}));
    // The Not Before column holds the same text in the CSV and the workbook, row for row.
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][2], book["rows"][i][2]);

    const std::string json_text = testsupport::read_file(v.work() / "list.json");
    // The JSON export file has no trailing line feed.
    EXPECT_NE(json_text.back(), '\n');
    EXPECT_EQ(testsupport::sh_out("jq -r 'map(.status) | sort | join(\",\")' " + dir + "/list.json"), "expired,valid\n");
    // An upper-case spreadsheet ending gives JSON under that name.
    EXPECT_EQ(testsupport::sh_out("jq -r 'length' " + dir + "/list.XLSX"), "2\n");

    // An export into a directory that does not exist fails with status 2, and the error names the
    // file.
    auto bad = v.run({"list", "--export", "/nonexistent-dir/list.csv"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("Error: Failed to write CSV file: /nonexistent-dir/list.csv\n"), std::string::npos) << bad.err;
}

// The workbook writer is loaded only by a workbook export: with a broken copy first on the
// library path, every other run works and the workbook export fails with the loader's reason.
TEST(VaultE2e, WorkbookWriterLoadedOnlyForAWorkbook) {
    VaultDouble v;
    testsupport::TempDir libs;
    // A file that is not a shared object is put under the name the loader looks for. The ofstream
    // closes at the end of the statement.
    std::ofstream(libs.path() / "libxlsxwriter.so.4") << "not a library";
    // LD_LIBRARY_PATH is searched first, so any attempt to load the library will find the broken
    // copy.
    RunOptions broken{.env = {{"LD_LIBRARY_PATH", libs.path().string()}}};

    // A CSV export never loads the workbook library, so it succeeds despite the broken copy.
    auto csv = v.run({"list", "--export", "list.csv"}, broken);
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_TRUE(fs::exists(v.work() / "list.csv"));

    auto xlsx = v.run({"list", "--export", "list.xlsx"}, broken);
    EXPECT_EQ(xlsx.status, 2);
    EXPECT_EQ(xlsx.out.find("exported"), std::string::npos) << xlsx.out;
    // The workbook export fails with status 2, and the error carries the loader's own reason after
    // the library name.
    EXPECT_NE(xlsx.err.find("Error: Failed to save Excel file: cannot load libxlsxwriter.so.4: "), std::string::npos)
        << xlsx.err;
    // No partial list.xlsx is left behind, and no "exported" line is printed.
    EXPECT_FALSE(fs::exists(v.work() / "list.xlsx"));
}

}  // namespace
