// End-to-end tests of `csr create` (flags and the terminal wizard) and `csr validate`.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.hpp"
#include "support/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::brenk;
using testsupport::read_file;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::sh;
using testsupport::sh_out;
using testsupport::TempDir;
using json = nlohmann::ordered_json;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

RunResult brenk_in(const TempDir& dir, const std::vector<std::string>& args,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions o;
    o.cwd = dir.path();
    o.stdin_from_null = true;
    o.env = std::move(env);
    return brenk(args, o);
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string request_text(const fs::path& csr) { return sh_out("openssl req -in " + q(csr) + " -noout -verify -text 2>&1"); }

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

TEST(CsrCreateE2E, DefaultNamesAndSanFromTheCommonName) {
    TempDir dir;
    RunResult r = brenk_in(dir, {"csr", "create", "--cn", "node-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "CSR created successfully\n"
              "  CSR file          : node-1.csr\n"
              "  Key file          : node-1.key\n"
              "  Key algorithm     : RSA 4096\n"
              "  Key size          : 4096 bits\n"
              "  Signature algo    : SHA-256 with RSA\n"
              "  Subject           : CN=node-1\n"
              "  SANs              : DNS:node-1\n"
              "  Key encrypted     : no\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"node-1.csr", "node-1.key"}));
    std::string text = request_text(dir.path() / "node-1.csr");
    EXPECT_TRUE(contains(text, "verify OK")) << text;
    EXPECT_TRUE(contains(text, "Public-Key: (4096 bit)")) << text;
    EXPECT_TRUE(contains(text, "X509v3 Subject Alternative Name: \n                    DNS:node-1\n")) << text;
    EXPECT_EQ(sh("openssl pkey -in " + q(dir.path() / "node-1.key") + " -noout"), 0);
}

TEST(CsrCreateE2E, NamesSansAndAlgorithmsFromFlags) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;
        std::string key_algorithm;
        std::vector<std::string> sans;
        std::string san_text;  // as `openssl req -text` shows it
    } cases[] = {
        {{"--cn", "*.svc", "--key-algo", "ecdsa-p256"}, {"wildcard-svc.csr", "wildcard-svc.key"}, "ECDSA P-256",
         {"DNS:*.svc"}, "DNS:*.svc\n"},
        {{"--cn", "a.test", "--san", "IP:10.0.0.1", "--key-algo", "rsa-2048"}, {"a-test.csr", "a-test.key"}, "RSA 2048",
         {"IP:10.0.0.1"}, "IP Address:10.0.0.1\n"},
        {{"--cn", "b.test", "--san", "b.test", "www.b.test", "--san", "Email:x@b.test", "--key-algo", "ed25519",
          "--csr-out", "out.csr", "--key-out", "out.key"},
         {"out.csr", "out.key"}, "Ed25519", {"b.test", "www.b.test", "Email:x@b.test"},
         "DNS:b.test, DNS:www.b.test, email:x@b.test\n"},
        {{"--cn", "c.test", "--key-algo", "ecdsa-p384", "--san"}, {"c-test.csr", "c-test.key"}, "ECDSA P-384",
         {"DNS:c.test"}, "DNS:c.test\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> args{"csr", "create", "-f", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = brenk_in(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        json j = json::parse(r.out);
        EXPECT_EQ(j["key_algorithm"], c.key_algorithm);
        EXPECT_EQ(j["sans"].get<std::vector<std::string>>(), c.sans);
        EXPECT_EQ(j["csr_file"], c.files[0]);
        EXPECT_EQ(files_in(dir.path()), c.files);
        std::string text = request_text(dir.path() / c.files[0]);
        EXPECT_TRUE(contains(text, "verify OK")) << text;
        EXPECT_TRUE(contains(text, "X509v3 Subject Alternative Name: \n                    " + c.san_text)) << text;
    }
}

TEST(CsrCreateE2E, OuNoteAndYamlResult) {
    TempDir dir;
    RunResult r = brenk_in(dir, {"csr", "create", "--cn", "o.test", "--ou", "AppId:x", "Team", "--key-algo",
                                 "ecdsa-p256", "--org", "Example Inc", "--country", "GB", "-f", "yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "NOTE: OU fields are deprecated for publicly-trusted certificates (CA/B Forum, Sep 2022). For "
              "internal/private PKI, OU with metadata identifiers (e.g., AppId:xxx) is valid.\n");
    testsupport::YamlNode y = testsupport::load_yaml(r.out);
    EXPECT_EQ(y["subject"].as<std::string>(), "C=GB, O=Example Inc, OU=AppId:x, OU=Team, CN=o.test");
    EXPECT_EQ(y["key_size_bits"].as<int>(), 256);
    EXPECT_FALSE(y["key_encrypted"].as<bool>());
    EXPECT_TRUE(contains(sh_out("openssl req -in " + q(dir.path() / "o-test.csr") + " -noout -subject"),
                         "OU = AppId:x, OU = Team, CN = o.test"));
}

TEST(CsrCreateE2E, PassphraseRules) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        int status;
        std::string err_part;
        std::string passphrase;  // the key opens with it; empty: nothing is written
    } cases[] = {
        {{"--encrypt-key"}, {}, 2, "Error: --key-password is required when --encrypt-key is set\n", ""},
        {{"--encrypt-key", "--key-password", ""}, {}, 2, "Error: Private key encryption requires a non-empty passphrase\n", ""},
        {{"--encrypt-key", "--key-password", "typed-secret"}, {}, 0,
         "WARNING: Secret passed via --key-password is visible in process listings. Set BRENK_KEY_PASSWORD instead.\n",
         "typed-secret"},
        {{"--encrypt-key"}, {{"BRENK_KEY_PASSWORD", "env-secret"}}, 0, "", "env-secret"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> args{"csr", "create", "--cn", "k.test", "--key-algo", "ecdsa-p256"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = brenk_in(dir, args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err_part.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
        if (c.passphrase.empty()) {
            EXPECT_TRUE(files_in(dir.path()).empty());
            continue;
        }
        EXPECT_FALSE(contains(r.out + r.err, c.passphrase));
        EXPECT_TRUE(contains(r.out, "  Key encrypted     : yes\n"));
        fs::path key = dir.path() / "k-test.key";
        EXPECT_EQ(sh("openssl pkey -in " + q(key) + " -passin pass:" + c.passphrase + " -noout"), 0);
        EXPECT_NE(sh("openssl pkey -in " + q(key) + " -passin pass:other -noout 2>/dev/null"), 0);
    }
}

TEST(CsrCreateE2E, ExistingLinkAtTheOutputIsReplaced) {
    TempDir dir;
    fs::path victim = dir.path() / "victim.txt";
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, dir.path() / "l-test.key");
    RunResult r = brenk_in(dir, {"csr", "create", "--cn", "l.test", "--key-algo", "ecdsa-p256"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "l-test.key"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "l-test.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The key written over the request would leave a key where the request should be: refused
// before a key is generated, so nothing at all is written.
TEST(CsrCreateE2E, RequestAndKeyInOneFileAreRefused) {
    struct Case {
        std::vector<std::string> outputs;
        std::string csr_shown, key_shown;
    };
    const Case cases[] = {
        {{"--csr-out", "same.pem", "--key-out", "same.pem"}, "same.pem", "same.pem"},
        {{"--csr-out", "same.pem", "--key-out", "./sub/../same.pem"}, "same.pem", "./sub/../same.pem"},
        {{"--csr-out", "one.key"}, "one.key", "one.key"},  // the key's default name
        {{"--csr-out", "link.pem", "--key-out", "target.pem"}, "link.pem", "target.pem"},
        {{"--csr-out", "kept.pem", "--key-out", "hard.pem"}, "kept.pem", "hard.pem"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directory(dir.path() / "sub");
        fs::create_symlink("target.pem", dir.path() / "link.pem");
        dir.write("kept.pem", "kept");
        fs::create_hard_link(dir.path() / "kept.pem", dir.path() / "hard.pem");
        const auto before = files_in(dir.path());

        std::vector<std::string> args = {"csr", "create", "--cn", "one", "--key-algo", "ecdsa-p256"};
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        RunResult r = brenk_in(dir, args);
        EXPECT_EQ(r.status, 2) << c.csr_shown;
        EXPECT_EQ(r.err, "Error: --csr-out '" + c.csr_shown + "' and --key-out '" + c.key_shown +
                             "' are the same file: give the request and the key different paths\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files_in(dir.path()), before);
        EXPECT_EQ(read_file(dir.path() / "kept.pem"), "kept");
    }
}

// Requests for the validation statuses: one without warnings, one with an OU warning, one
// non-compliant (RSA 1024, SHA-1, no SAN).
class CsrValidateE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        RunOptions o;
        o.cwd = dir_->path();
        ASSERT_EQ(brenk({"csr", "create", "--cn", "clean.test", "--key-algo", "ecdsa-p256"}, o).status, 0);
        ASSERT_EQ(brenk({"csr", "create", "--cn", "ou.test", "--ou", "Team", "--key-algo", "ecdsa-p256"}, o).status, 0);
        ASSERT_EQ(sh("cd " + q(dir_->path()) +
                     " && openssl req -new -newkey rsa:1024 -sha1 -nodes -keyout /dev/null -subj /CN=old.test "
                     "-out old.csr 2>/dev/null"),
                  0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* CsrValidateE2E::dir_ = nullptr;

TEST_F(CsrValidateE2E, Statuses) {
    const std::string strict_line = "WARNING: Strict mode: warnings treated as errors\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string result_line;
    } cases[] = {
        {{"clean-test.csr"}, 0, "", "Result: COMPLIANT\n"},
        {{"clean-test.csr", "--strict"}, 0, "", "Result: COMPLIANT\n"},
        {{"ou-test.csr"}, 0, "", "Result: COMPLIANT\n"},
        {{"ou-test.csr", "--strict"}, 1, strict_line, "Result: COMPLIANT\n"},
        {{"ou-test.csr", "--warnings-as-errors"}, 1, strict_line, "Result: COMPLIANT\n"},
        {{"old.csr"}, 2, "", "Result: NON-COMPLIANT\n"},
        {{"old.csr", "--warnings-as-errors"}, 2, "", "Result: NON-COMPLIANT\n"},
        {{"missing.csr"}, 2, "Error: Failed to read CSR file: missing.csr\n", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"csr", "validate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions o;
        o.cwd = dir_->path();
        RunResult r = brenk(args, o);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        if (!c.result_line.empty()) {
            EXPECT_TRUE(r.out.starts_with("=== CSR Validation Report ===\n\nSubject:\n")) << r.out;
            EXPECT_TRUE(r.out.ends_with(c.result_line)) << r.out;
        }
    }
}

TEST_F(CsrValidateE2E, StructuredForms) {
    RunOptions o;
    o.cwd = dir_->path();
    RunResult j = brenk({"csr", "validate", "old.csr", "-f", "json"}, o);
    EXPECT_EQ(j.status, 2);
    json v = json::parse(j.out);
    EXPECT_FALSE(v["compliant"].get<bool>());
    EXPECT_FALSE(v.contains("subject_alternative_names"));
    EXPECT_EQ(v["signature_algorithm"], "sha1WithRSAEncryption");

    RunResult y = brenk({"csr", "validate", "ou-test.csr", "-f", "yaml"}, o);
    EXPECT_EQ(y.status, 0);
    EXPECT_TRUE(y.out.ends_with("\n\n"));
    testsupport::YamlNode n = testsupport::load_yaml(y.out);
    EXPECT_EQ(n["subject"]["organizational_units"][0].as<std::string>(), "Team");
    EXPECT_EQ(n["subject_alternative_names"][0].as<std::string>(), "DNS:ou.test");
    EXPECT_TRUE(n["compliant"].as<bool>());
}

// ---- The wizard on a pseudo-terminal --------------------------------------------------------

struct Dialogue {
    int status = -1;
    std::string output;  // everything the terminal showed
    bool echo_on = false;
};

using Steps = std::vector<std::pair<std::string, std::string>>;

Dialogue on_terminal(const TempDir& dir, const std::vector<std::string>& args, const Steps& steps) {
    json session;
    std::vector<std::string> argv{testsupport::brenk_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    session["argv"] = argv;
    session["cwd"] = dir.path().string();
    session["env"] = {{"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"TERM", "dumb"}};
    session["timeout"] = 120;
    json list = json::array();
    for (const auto& [kind, text] : steps) list.push_back({kind, text});
    session["steps"] = list;
    fs::path file = dir.path() / ".session.json";
    std::ofstream(file) << session.dump();
    RunOptions o;
    o.timeout = std::chrono::minutes(10);
    RunResult r = testsupport::run(
        {"/usr/bin/python3", (fs::path(BRENK_TEST_DATA_DIR) / "pty_session.py").string(), file.string()}, o);
    fs::remove(file);
    EXPECT_EQ(r.status, 0) << r.err;
    json out = json::parse(r.out);
    EXPECT_TRUE(out["failed"].is_null()) << out["failed"].dump() << "\n" << out["output"].get<std::string>();
    return {out["status"].get<int>(), out["output"].get<std::string>(), out["echo"].get<bool>()};
}

// Answers each question after it appears.
Steps answer(const std::vector<std::pair<std::string, std::string>>& qa) {
    Steps s;
    for (const auto& [question, reply] : qa) {
        s.push_back({"expect", question});
        s.push_back({"send", reply + "\r"});
    }
    return s;
}

TEST(CsrWizardE2E, FullDialogueWithEncryptedKey) {
    TempDir dir;
    Steps steps = answer({
        {"=== CSR Creation Wizard ===\n\nEnter certificate subject fields. Press Enter to skip optional fields.\n\n"
         "Common Name (CN) [e.g., www.example.com]: ",
         ""},
        {"  This field is required.\nCommon Name (CN) [e.g., www.example.com]: ", "wiz.example.com"},
        {"Organization (O) [e.g., Example Inc]: ", "Example Inc"},
        {"Country (C) [2-letter code, e.g., GB]: ", "gb"},
        {"State/Province (ST): ", "   "},
        {"Locality/City (L): ", "London"},
        {"Email Address: ", ""},
        {"For internal/private PKI, OU with metadata identifiers is widely supported.\n\n"
         "Organizational Unit (OU) [press Enter to skip]: ",
         "Platform"},
        {"Additional OU [press Enter to finish]: ", "AppId:my-app-123"},
        {"Additional OU [press Enter to finish]: ", ""},
        {"Use prefixes: DNS:, IP:, Email: (DNS: is default)\n\n  Auto-added: DNS:wiz.example.com\n"
         "Additional SAN [press Enter to finish]: ",
         "alt.example.com"},
        {"Additional SAN [press Enter to finish]: ", "IP:192.0.2.7"},
        {"Additional SAN [press Enter to finish]: ", "wiz.example.com"},
        {"Additional SAN [press Enter to finish]: ", ""},
        {"Key algorithm [1-4, default: 1]: ", " 3 "},
        {"  Selected: ECDSA P-384\n\n--- Private Key Protection ---\nEncrypt private key with passphrase? [y/N]: ",
         "y"},
    });
    steps.push_back({"expect", "Enter passphrase for private key: "});
    steps.push_back({"echo_off", ""});
    steps.push_back({"send", "wizard pass\r"});
    for (auto& s : answer({{"--- Output Files ---\nCSR output file [wiz-example-com.csr]: ", ""},
                           {"Key output file [wiz-example-com.key]: ", "custom.key"}}))
        steps.push_back(s);
    steps.push_back({"expect", "\nWARNING: Country code 'gb' should be a 2-letter ISO 3166 code (e.g., GB, US)\n"});
    steps.push_back({"expect", "NOTE: OU fields are deprecated"});
    steps.push_back({"expect", "CSR created successfully\n"});

    Dialogue d = on_terminal(dir, {"csr", "create"}, steps);
    EXPECT_EQ(d.status, 0) << d.output;
    EXPECT_TRUE(d.echo_on);
    EXPECT_FALSE(contains(d.output, "wizard pass")) << d.output;
    EXPECT_FALSE(contains(d.output, "visible in process listings")) << d.output;
    EXPECT_TRUE(contains(d.output, "  Key encrypted     : yes\n")) << d.output;
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"custom.key", "wiz-example-com.csr"}));

    std::string text = request_text(dir.path() / "wiz-example-com.csr");
    EXPECT_TRUE(contains(text, "verify OK")) << text;
    EXPECT_TRUE(contains(text, "Subject: C = gb, L = London, O = Example Inc, OU = Platform, OU = AppId:my-app-123, "
                               "CN = wiz.example.com\n"))
        << text;
    EXPECT_TRUE(contains(text, "DNS:wiz.example.com, DNS:alt.example.com, IP Address:192.0.2.7, DNS:wiz.example.com\n"))
        << text;
    EXPECT_TRUE(contains(text, "ASN1 OID: secp384r1")) << text;
    fs::path key = dir.path() / "custom.key";
    EXPECT_EQ(sh("openssl pkey -in " + q(key) + " -passin 'pass:wizard pass' -noout"), 0);
}

// Unclear answers fall back to the defaults; flags other than --format are ignored.
TEST(CsrWizardE2E, DefaultsAndIgnoredFlags) {
    struct Case {
        std::string algo_answer, algorithm;
    } cases[] = {{"", "RSA 4096"}, {"22", "RSA 4096"}, {"2", "ECDSA P-256"}, {"4", "RSA 2048"}};
    for (const auto& c : cases) {
        TempDir dir;
        Steps steps = answer({
            {"Common Name (CN) [e.g., www.example.com]: ", "plain.test"},
            {"Organization (O) [e.g., Example Inc]: ", ""},
            {"Country (C) [2-letter code, e.g., GB]: ", "GB"},
            {"State/Province (ST): ", ""},
            {"Locality/City (L): ", ""},
            {"Email Address: ", ""},
            {"Organizational Unit (OU) [press Enter to skip]: ", ""},
            {"Additional SAN [press Enter to finish]: ", "no-colon.test"},
            {"Additional SAN [press Enter to finish]: ", ""},
            {"Key algorithm [1-4, default: 1]: ", c.algo_answer},
            {"Encrypt private key with passphrase? [y/N]: ", "YES"},
            {"CSR output file [plain-test.csr]: ", ""},
            {"Key output file [plain-test.key]: ", ""},
        });
        steps.push_back({"expect", "\"key_encrypted\": false\n}\n"});
        Dialogue d = on_terminal(dir, {"csr", "create", "-f", "json", "--ou", "Ignored", "--key-algo", "ed25519",
                                       "--csr-out", "ignored.csr"},
                                 steps);
        EXPECT_EQ(d.status, 0) << d.output;
        EXPECT_FALSE(contains(d.output, "WARNING")) << d.output;
        EXPECT_FALSE(contains(d.output, "NOTE:")) << d.output;
        EXPECT_TRUE(contains(d.output, "  Selected: " + c.algorithm + "\n")) << d.output;
        auto start = d.output.find("{\n");
        ASSERT_NE(start, std::string::npos) << d.output;
        json j = json::parse(d.output.substr(start));
        EXPECT_EQ(j["key_algorithm"], c.algorithm);
        EXPECT_EQ(j["subject"], "C=GB, CN=plain.test");
        EXPECT_EQ(j["sans"].get<std::vector<std::string>>(),
                  (std::vector<std::string>{"DNS:plain.test", "DNS:no-colon.test"}));
        EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"plain-test.csr", "plain-test.key"}));
    }
}

TEST(CsrWizardE2E, InterruptAtThePassphraseRestoresEcho) {
    TempDir dir;
    Steps steps = answer({
        {"Common Name (CN) [e.g., www.example.com]: ", "int.test"},
        {"Organization (O) [e.g., Example Inc]: ", ""},
        {"Country (C) [2-letter code, e.g., GB]: ", ""},
        {"State/Province (ST): ", ""},
        {"Locality/City (L): ", ""},
        {"Email Address: ", ""},
        {"Organizational Unit (OU) [press Enter to skip]: ", ""},
        {"Additional SAN [press Enter to finish]: ", ""},
        {"Key algorithm [1-4, default: 1]: ", "2"},
        {"Encrypt private key with passphrase? [y/N]: ", "Yes"},
    });
    steps.push_back({"expect", "Enter passphrase for private key: "});
    steps.push_back({"echo_off", ""});
    steps.push_back({"send", "half typed\x03"});
    steps.push_back({"expect", "Interrupted (Ctrl+C)"});
    Dialogue d = on_terminal(dir, {"csr", "create"}, steps);
    EXPECT_EQ(d.status, 130) << d.output;
    EXPECT_TRUE(d.echo_on);
    EXPECT_FALSE(contains(d.output, "half typed"));
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(CsrWizardE2E, OneFileForRequestAndKeyIsRefused) {
    TempDir dir;
    Steps steps = answer({
        {"Common Name (CN) [e.g., www.example.com]: ", "one.test"},
        {"Organization (O) [e.g., Example Inc]: ", ""},
        {"Country (C) [2-letter code, e.g., GB]: ", ""},
        {"State/Province (ST): ", ""},
        {"Locality/City (L): ", ""},
        {"Email Address: ", ""},
        {"Organizational Unit (OU) [press Enter to skip]: ", ""},
        {"Additional SAN [press Enter to finish]: ", ""},
        {"Key algorithm [1-4, default: 1]: ", "2"},
        {"Encrypt private key with passphrase? [y/N]: ", ""},
        {"CSR output file [one-test.csr]: ", "both.pem"},
        {"Key output file [one-test.key]: ", "./both.pem"},
    });
    steps.push_back({"expect", "Error: The CSR output file 'both.pem' and the key output file './both.pem' are the same "
                               "file: give the request and the key different paths\n"});
    Dialogue d = on_terminal(dir, {"csr", "create"}, steps);
    EXPECT_EQ(d.status, 2) << d.output;
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(CsrWizardE2E, EndOfInputStopsTheWizard) {
    TempDir dir;
    Steps steps{{"expect", "Common Name (CN) [e.g., www.example.com]: "}, {"send", "\x04"}};
    steps.push_back({"expect", "Error: Input ended before 'Common Name (CN) [e.g., www.example.com]' was answered\n"});
    Dialogue d = on_terminal(dir, {"csr", "create"}, steps);
    EXPECT_EQ(d.status, 2) << d.output;
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(CsrWizardE2E, RefusesInputThatIsNotATerminal) {
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    o.stdin_data = "wiz.example.com\n\n\n\n\n\n\n\n\n\n\n\n";
    RunResult r = brenk({"csr", "create"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: Interactive mode requires a terminal. Use --cn and other flags for non-interactive mode.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(files_in(dir.path()).empty());
}

}  // namespace
