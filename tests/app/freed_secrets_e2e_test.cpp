// No secret left in freed memory. brenk runs with a free() that looks into every heap block
// before it is released (support/free_scan_hook.cpp, loaded with LD_PRELOAD) for the forms a
// secret takes on its way through the program: the proxy password as written and decoded,
// "user:password" and its Base64 form sent in Proxy-Authorization, the Vault token (from the
// environment, the token file or a login) and the login credentials, the PKCS#12 password.
// Every run also looks for a text that is no secret and that the run surely frees: a hook that
// saw nothing cannot pass for a clean run.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

#if defined(BRENK_FREE_SCAN_HOOK)
constexpr const char* kHook = BRENK_FREE_SCAN_HOOK;
#else
constexpr const char* kHook = nullptr;  // the sanitizer build: AddressSanitizer owns malloc and free
#endif

// The canaries, each met only where the row puts it.
constexpr const char* kUser = "fsuser";
constexpr const char* kPassword = "Fs-proxy-pw-6d2b9c41";
constexpr const char* kShortUser = "fsu";
constexpr const char* kShortPassword = "Fs9k2Lq7";  // fits inside a std::string: no heap block of its own
constexpr const char* kEncodedUser = "fsenc";
constexpr const char* kEncodedPassword = "Fs-pct.pw_83e1a";     // as the proxy knows it
constexpr const char* kEncodedWritten = "Fs%2Dpct%2Epw%5F83e1a";  // as the URL writes it
constexpr const char* kOtherUser = "fsother";  // a user the proxy refuses
constexpr const char* kCertPassword = "Fs-certpw-a41c07";
constexpr const char* kEnvToken = "hvs.Fs-envtoken-5e93b";
constexpr const char* kFileToken = "hvs.Fs-filetoken-c2d78";
// Vault logins: the credentials sent and the token the reply carries.
constexpr const char* kLdapUser = "fs.ldapuser";
constexpr const char* kLdapPassword = "Fs-ldappw-70b3e9";
constexpr const char* kLdapToken = "hvs.Fs-ldaptoken-91f0a7c3d2e84b6f";
constexpr const char* kRoleId = "fs-role-id-1d2e";
constexpr const char* kSecretId = "Fs-secretid-4c8a1f";
constexpr const char* kRoleToken = "hvs.Fs-roletoken-b7e21d9c04a35f68";

// One text that must not be left in a freed block, and what it is.
struct Form {
    std::string what;
    std::string text;
};

std::string base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The forms of proxy credentials: the password as written in the URL and decoded, the pair
// and the Base64 value of the Proxy-Authorization header.
std::vector<Form> proxy_forms(const std::string& user, const std::string& password, const std::string& written) {
    std::vector<Form> forms = {{"the proxy password", password},
                               {"user:password", user + ":" + password},
                               {"the Proxy-Authorization value", base64(user + ":" + password)}};
    if (written != password) forms.push_back({"the proxy password as written", written});
    return forms;
}

std::vector<Form> proxy_forms(const std::string& user, const std::string& password) {
    return proxy_forms(user, password, password);
}

struct Row {
    std::string name;
    std::vector<std::string> args;           // {placeholders} of Peers::expand
    std::map<std::string, std::string> env;  // values may hold placeholders
    std::vector<Form> forms;
    int status;
    std::string shows;    // text the output holds on this row's path
    std::string control;  // no secret, and surely in a block the run frees
    std::string token_file;  // written to ~/.vault-token when not empty
    // Instead: ~/.vault-token is a link to standard input, a pipe that carries token_file.
    bool token_through_pipe = false;
};

// The row's name in test messages (not its bytes).
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string proxy_url(const std::string& userinfo, const std::string& proxy = "{proxy}") {
    return "http://" + userinfo + "@" + proxy;
}

const std::vector<Row>& rows() {
    const std::string pair = std::string(kUser) + ":" + kPassword;
    const std::vector<std::string> web = {"check", "{web}", "--ca-cert", "{ca}"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::string ok = "HTTP response code: 200";
    const std::map<std::string, std::string> vault = {{"VAULT_ADDR", "{vault}"}, {"VAULT_CACERT", "{vault_ca}"}};
    const auto vault_with = [&vault](const std::string& name, const std::string& value) {
        auto env = vault;
        env[name] = value;
        return env;
    };
    const std::vector<std::string> p12 = {"--ca-cert", "{ca}", "--pkcs12", "{p12}"};
    static const std::vector<Row> table = {
        {"check --proxy", with(web, {"--proxy", proxy_url(pair)}), {}, proxy_forms(kUser, kPassword), 0, ok, "{web}"},
        {"check --proxy --debug", with(web, {"--proxy", proxy_url(pair), "--debug"}), {},
         proxy_forms(kUser, kPassword), 0, ok, "{web}"},
        {"check --proxy=, short password",
         with(web, {"--proxy=" + proxy_url(std::string(kShortUser) + ":" + kShortPassword)}), {},
         proxy_forms(kShortUser, kShortPassword), 0, ok, "{web}"},
        {"check --proxy, percent-encoded password",
         with(web, {"--proxy", proxy_url(std::string(kEncodedUser) + ":" + kEncodedWritten)}), {},
         proxy_forms(kEncodedUser, kEncodedPassword, kEncodedWritten), 0, ok, "{web}"},
        {"check BRENK_PROXY", web, {{"BRENK_PROXY", proxy_url(pair)}}, proxy_forms(kUser, kPassword), 0, ok, "{web}"},
        {"check HTTPS_PROXY", web, {{"HTTPS_PROXY", proxy_url(pair)}}, proxy_forms(kUser, kPassword), 0, ok, "{web}"},
        {"check https_proxy --debug", with(web, {"--debug"}), {{"https_proxy", proxy_url(pair)}},
         proxy_forms(kUser, kPassword), 0, ok, "{web}"},
        {"check ALL_PROXY and HTTP_PROXY", web, {{"ALL_PROXY", proxy_url(pair)}, {"HTTP_PROXY", proxy_url(pair)}},
         proxy_forms(kUser, kPassword), 0, ok, "{web}"},
        {"check all_proxy, short password", web,
         {{"all_proxy", proxy_url(std::string(kShortUser) + ":" + kShortPassword)}},
         proxy_forms(kShortUser, kShortPassword), 0, ok, "{web}"},
        {"check --proxy, port out of range", {"check", "{ca}", "--proxy", "http://" + pair + "@proxy.test:99999"}, {},
         proxy_forms(kUser, kPassword), 2, "Invalid --proxy URL", "{ca}"},
        {"diagnose HTTPS_PROXY, refused by the proxy", {"diagnose", "{web}", "--ca-cert", "{ca}"},
         {{"HTTPS_PROXY", proxy_url(std::string(kOtherUser) + ":" + kPassword)}}, proxy_forms(kOtherUser, kPassword),
         2, "Proxy CONNECT failed", "{web}"},
        // The root download goes through libcurl, which sends the credentials to the proxy.
        {"check --refresh-public-roots --proxy",
         {"check", "{ca}", "--refresh-public-roots", "--proxy", proxy_url(pair, "{script}")}, {},
         proxy_forms(kUser, kPassword), 0, "CONNECT tunnel failed, response 403", "{ca}"},
        {"check --refresh-public-roots HTTPS_PROXY", {"check", "{ca}", "--refresh-public-roots"},
         {{"HTTPS_PROXY", proxy_url(pair, "{script}")}}, proxy_forms(kUser, kPassword), 0,
         "CONNECT tunnel failed, response 403", "{ca}"},

        {"check --pkcs12 --cert-password", with({"check", "{tls}"}, with(p12, {"--cert-password", kCertPassword})), {},
         {{"the PKCS#12 password", kCertPassword}}, 0, ok, "{tls}"},
        {"check --pkcs12 BRENK_CERT_PASSWORD --debug", with({"check", "{tls}", "--debug"}, p12),
         {{"BRENK_CERT_PASSWORD", kCertPassword}}, {{"the PKCS#12 password", kCertPassword}}, 0, ok, "{tls}"},
        {"diagnose --pkcs12 --cert-password, wrong password",
         with({"diagnose", "{tls}"}, {"--ca-cert", "{ca}", "--pkcs12", "{foreign_p12}", "--cert-password",
                                      kCertPassword}),
         {}, {{"the PKCS#12 password", kCertPassword}}, 2, "Failed to decrypt PKCS12", "{tls}"},

        {"vault VAULT_TOKEN", {"vault", "list"}, vault_with("VAULT_TOKEN", kEnvToken),
         {{"the Vault token", kEnvToken}}, 0, "Vault PKI: 0 certificates", "{vault}"},
        {"vault --debug VAULT_TOKEN, permission denied", {"vault", "--debug", "validate", "kv/app"},
         vault_with("VAULT_TOKEN", kEnvToken), {{"the Vault token", kEnvToken}}, 2, "Permission denied by Vault",
         "{vault}"},
        {"vault ~/.vault-token", {"vault", "list"}, vault, {{"the Vault token", kFileToken}}, 0,
         "Vault PKI: 0 certificates", "{vault}", kFileToken},
        // More than the first read buffer of a file of unknown size: the token is in the buffer
        // that the read outgrows.
        {"vault ~/.vault-token through a pipe", {"vault", "list"}, vault, {{"the Vault token", kFileToken}}, 0,
         "Vault PKI: 0 certificates", "{vault}", std::string(kFileToken) + "\n" + std::string(70000, ' '), true},
        {"vault LDAP login", {"vault", "--auth-method", "ldap", "--ldap-username", kLdapUser, "list"},
         vault_with("BRENK_LDAP_PASSWORD", kLdapPassword),
         {{"the Vault token", kLdapToken}, {"the LDAP password", kLdapPassword}}, 0, "Vault PKI: 0 certificates",
         "{vault}"},
        {"vault AppRole login", {"vault", "--auth-method", "approle", "list"},
         [&] {
             auto env = vault_with("BRENK_APPROLE_ROLE_ID", kRoleId);
             env["BRENK_APPROLE_SECRET_ID"] = kSecretId;
             return env;
         }(),
         {{"the Vault token", kRoleToken}, {"the AppRole secret id", kSecretId}}, 0, "Vault PKI: 0 certificates",
         "{vault}"},
    };
    return table;
}

// The peers of every row, all on loopback: a web server, one that demands a client certificate,
// tinyproxy asking for the three proxy users, a scripted proxy that answers a CONNECT with the
// expected credentials with 403, and the Vault API double knowing the tokens and the two logins.
class Peers {
public:
    Peers() {
        const std::string d = pki_.dir.path().string();
        const std::string export_p12 = "openssl pkcs12 -export -in '" + d + "/client.pem' -inkey '" + d +
                                       "/client.key' -out '" + d;
        if (testsupport::sh(export_p12 + "/client.p12' -passout pass:" + kCertPassword) != 0 ||
            testsupport::sh(export_p12 + "/foreign.p12' -passout pass:another-password") != 0)
            return;
        const std::vector<std::string> serve = {"-cert", pki_.path("leaf.pem"), "-cert_chain", pki_.path("int.pem"),
                                                "-key",  pki_.path("leaf.key"), "-quiet",      "-www"};
        web_port_ = start("web", serve);
        auto mutual = serve;
        mutual.insert(mutual.end(), {"-Verify", "1", "-CAfile", pki_.path("ca.pem")});
        tls_port_ = start("mtls", mutual);
        start_tinyproxy();
        start_vault();
    }

    bool ready() const { return web_port_ && tls_port_ && proxy_port_ && script_.ok() && !vault_addr_.empty(); }
    std::string logs() const {
        std::string all;
        for (const auto& c : children_) all += c->log();
        return all;
    }

    std::string expand(std::string text) const {
        const std::map<std::string, std::string> values = {
            {"{web}", "https://localhost:" + std::to_string(web_port_) + "/"},
            {"{tls}", "https://localhost:" + std::to_string(tls_port_) + "/"},
            {"{proxy}", "127.0.0.1:" + std::to_string(proxy_port_)},
            {"{script}", "127.0.0.1:" + std::to_string(script_.port())},
            {"{ca}", pki_.path("ca.pem")},
            {"{p12}", pki_.path("client.p12")},
            {"{foreign_p12}", pki_.path("foreign.p12")},
            {"{vault}", vault_addr_},
            {"{vault_ca}", (vault_dir_.path() / "tls-ca.pem").string()},
        };
        for (const auto& [what, by] : values)
            for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
                text.replace(at, what.size(), by);
        return text;
    }

private:
    std::uint16_t start(const std::string& name, const std::vector<std::string>& options) {
        const std::uint16_t port = peers::free_port();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), options.begin(), options.end());
        return launch(name, argv, port);
    }
    std::uint16_t launch(const std::string& name, const std::vector<std::string>& argv, std::uint16_t port) {
        children_.push_back(std::make_unique<peers::Child>(argv, logs_.path() / (name + ".log")));
        return children_.back()->wait_for_port(port) ? port : 0;
    }
    void start_tinyproxy() {
        const std::uint16_t port = peers::free_port();
        const auto conf = logs_.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                            "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                                            "BasicAuth " + kUser + " " + kPassword + "\n"
                                                            "BasicAuth " + kShortUser + " " + kShortPassword + "\n"
                                                            "BasicAuth " + kEncodedUser + " " + kEncodedPassword + "\n");
        proxy_port_ = launch("tinyproxy", {"tinyproxy", "-d", "-c", conf.string()}, port);
    }
    void start_vault() {
        using nlohmann::json;
        const json token = {{"policies", json::array({"default"})}, {"deny", json::array({"kv/"})}};
        const json config = {{"tokens", {{kEnvToken, token}, {kFileToken, token}, {kLdapToken, token}, {kRoleToken, token}}},
                             {"ldap", {{"mount", "ldap"}, {"users", {{kLdapUser, {{"password", kLdapPassword}, {"token", kLdapToken}}}}}}},
                             {"approle", {{"mount", "approle"}, {"roles", {{kRoleId, {{"secret_id", kSecretId}, {"token", kRoleToken}}}}}}},
                             {"roles", json::array({"web"})},
                             {"pki_mounts", json::array({"vault_intermediate"})}};
        std::ofstream(vault_dir_.path() / "config.json") << config.dump();
        children_.push_back(std::make_unique<peers::Child>(
            std::vector<std::string>{"/usr/bin/python3",
                                     (testsupport::source_dir() / "tests" / "vault" / "vault_double.py").string(),
                                     vault_dir_.path().string()},
            logs_.path() / "vault.log"));
        const auto port_file = vault_dir_.path() / "port";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(port_file) && children_.back()->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (fs::exists(port_file)) vault_addr_ = "https://127.0.0.1:" + testsupport::read_file(port_file);
    }

    peers::Pki pki_;
    TempDir logs_;
    TempDir vault_dir_;
    std::vector<std::unique_ptr<peers::Child>> children_;
    std::uint16_t web_port_ = 0, tls_port_ = 0, proxy_port_ = 0;
    std::string vault_addr_;
    // Refuses with 403 a CONNECT that carries the expected credentials, asks for them with 407
    // otherwise: the row's message tells that libcurl sent them.
    peers::ScriptServer script_{[](peers::ScriptServer::Io& io) {
        const std::string head = io.read_head();
        const std::string expected =
            "\r\nProxy-Authorization: Basic " + base64(std::string(kUser) + ":" + kPassword) + "\r\n";
        io.write(head.find(expected) != std::string::npos
                     ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                     : "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                       "Content-Length: 0\r\n\r\n");
    }};
};

// What the hook looks for to find one form. A moved-from short std::string keeps all of its
// text but the first byte, so that byte is left out; a long form is also looked for by halves,
// for the partial copies a growing buffer leaves behind (a half of 8 characters or more does
// not turn up by chance).
std::vector<std::string> pieces(const std::string& form) {
    if (form.size() < 16) return {form.substr(1)};
    const std::size_t half = form.size() / 2;
    return {form.substr(0, half), form.substr(half)};
}

// How many freed blocks held each needle, from the hook's report; nullopt when the hook did
// not start or did not take every needle. Lines other than "hit N SIZE" (call stacks) are
// passed over.
std::optional<std::vector<int>> read_report(const fs::path& file, std::size_t needles) {
    if (!fs::exists(file)) return std::nullopt;
    std::istringstream in(testsupport::read_file(file));
    std::string line;
    if (!std::getline(in, line) || line != "loaded " + std::to_string(needles)) return std::nullopt;
    std::vector<int> hits(needles, 0);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string word;
        std::size_t index = 0, size = 0;
        if (fields >> word >> index >> size && word == "hit" && index < needles) ++hits[index];
    }
    return hits;
}

std::string test_name(const ::testing::TestParamInfo<Row>& info) {
    std::string out;
    for (const char c : info.param.name) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

class FreedSecretsE2E : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        if (kHook != nullptr) peers_ = new Peers();
    }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }
    static Peers* peers_;
};
Peers* FreedSecretsE2E::peers_ = nullptr;

TEST_P(FreedSecretsE2E, NoSecretInAFreedHeapBlock) {
    if (kHook == nullptr)
        GTEST_SKIP() << "AddressSanitizer owns malloc and free: the LD_PRELOAD free() hook cannot run beside it";
    const Row& row = GetParam();
    ASSERT_TRUE(peers_->ready()) << "a peer did not start\n" << peers_->logs();

    // Needle 0 is the control; then each form's pieces, in order.
    std::string needles = peers_->expand(row.control);
    std::vector<std::size_t> form_of;  // needle index - 1 -> form
    for (std::size_t i = 0; i < row.forms.size(); ++i) {
        for (const auto& piece : pieces(row.forms[i].text)) {
            needles += "\n" + piece;
            form_of.push_back(i);
        }
    }

    TempDir run;
    const fs::path report = run.path() / "free-scan.txt";
    testsupport::RunOptions opts;
    opts.cwd = run.path();
    opts.stdin_from_null = !row.token_through_pipe;
    opts.env["HOME"] = run.path().string();
    opts.env["XDG_CACHE_HOME"] = (run.path() / "cache").string();
    for (const auto& [name, value] : row.env) opts.env[name] = peers_->expand(value);
    opts.env["LD_PRELOAD"] = kHook;
    opts.env["BRENK_FREE_SCAN_NEEDLES"] = needles;
    opts.env["BRENK_FREE_SCAN_REPORT"] = report.string();
    if (row.token_through_pipe) {
        fs::create_symlink("/dev/stdin", run.path() / ".vault-token");
        opts.stdin_data = row.token_file + "\n";
    } else if (!row.token_file.empty()) {
        std::ofstream(run.path() / ".vault-token") << row.token_file << "\n";
    }
    std::vector<std::string> args;
    for (const auto& a : row.args) args.push_back(peers_->expand(a));

    const auto r = testsupport::brenk(args, opts);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.shows), std::string::npos) << r.out << r.err;

    const auto hits = read_report(report, form_of.size() + 1);
    ASSERT_TRUE(hits) << "the free() hook did not start in the run or did not take every needle:\n"
                      << (fs::exists(report) ? testsupport::read_file(report).substr(0, 200) : "no report");
    EXPECT_GT((*hits)[0], 0) << "no freed block held " << peers_->expand(row.control)
                             << ": the hook did not see the run's frees";
    std::vector<int> found(row.forms.size(), 0);
    for (std::size_t n = 0; n < form_of.size(); ++n) found[form_of[n]] += (*hits)[n + 1];
    for (std::size_t i = 0; i < row.forms.size(); ++i)
        EXPECT_EQ(found[i], 0) << row.forms[i].what << " (" << row.forms[i].text << "), whole or in part, was found "
                               << found[i] << " times in freed heap blocks";
}

INSTANTIATE_TEST_SUITE_P(EverySecretPath, FreedSecretsE2E, ::testing::ValuesIn(rows()), test_name);

}  // namespace
