// End-to-end tests of the check driver: target expansion, output shapes, statuses, --diff,
// watch mode and chain export, running the built binary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
using testsupport::TempDir;
using ojson = nlohmann::ordered_json;

// Certificates made once for the whole suite with the openssl command.
class CheckDriverE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string d = dir_->path().string();
        auto self_signed = [&](const std::string& name, const std::string& cn, int days) {
            return sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                      name + ".key -out " + name + ".pem -subj /CN=" + cn + " -days " + std::to_string(days) +
                      " -addext subjectAltName=DNS:" + cn + " 2>/dev/null");
        };
        ASSERT_EQ(self_signed("leaf", "leaf.test", 36500), 0);
        ASSERT_EQ(self_signed("other", "other.test", 36500), 0);
        ASSERT_EQ(self_signed("soon", "soon.test", 10), 0);
        // Fixed past validity through a throw-away CA database.
        dir_->write("ca.cnf",
                    "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
                    "default_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n");
        dir_->write("index.txt", "");
        dir_->write("serial", "01\n");
        ASSERT_EQ(sh("cd " + d +
                     " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout old.key"
                     " -subj /CN=old.test -out old.csr 2>/dev/null"
                     " && openssl ca -batch -config ca.cnf -selfsign -keyfile old.key -in old.csr -notext"
                     " -startdate 20200101000000Z -enddate 20210101000000Z -out old.pem 2>/dev/null"),
                  0);
        leaf_ = read_file(dir_->path() / "leaf.pem");
        other_ = read_file(dir_->path() / "other.pem");
        // A target that exists but cannot be read as a file.
        fs::create_directories(dir_->path() / "broken.pem");
        ASSERT_NE(leaf_.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static RunResult run_in_dir(const std::vector<std::string>& args, RunOptions opts = {}) {
        opts.cwd = dir_->path();
        return brenk(args, opts);
    }

    static TempDir* dir_;
    static std::string leaf_;
    static std::string other_;
};

TempDir* CheckDriverE2E::dir_ = nullptr;
std::string CheckDriverE2E::leaf_;
std::string CheckDriverE2E::other_;

std::vector<std::string> keys_of(const ojson& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::vector<std::string> keys_of(const testsupport::YamlNode& map) {
    std::vector<std::string> keys;
    for (const auto& kv : map.pairs()) keys.push_back(kv.first.as<std::string>());
    return keys;
}

// Every object in the tree has its keys in byte order.
bool sorted_everywhere(const ojson& v) {
    if (v.is_object()) {
        auto keys = keys_of(v);
        if (!std::is_sorted(keys.begin(), keys.end())) return false;
        for (const auto& [k, child] : v.items())
            if (!sorted_everywhere(child)) return false;
    } else if (v.is_array()) {
        for (const auto& child : v)
            if (!sorted_everywhere(child)) return false;
    }
    return true;
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// ---- One target in the three formats ------------------------------------------------------

TEST_F(CheckDriverE2E, OnePemFilePretty) {
    auto r = run_in_dir({"check", "leaf.pem"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("leaf.test"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("--- leaf.pem ---"), std::string::npos) << "no header line for a single target";
}

TEST_F(CheckDriverE2E, OnePemFileJsonKeepsDeclaredOrder) {
    auto r = run_in_dir({"check", "-f", "json", "leaf.pem"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = ojson::parse(r.out);
    ASSERT_TRUE(j.is_object());
    // The bare record, not a mapping keyed by the target.
    EXPECT_EQ(keys_of(j).front(), "certificates");
    EXPECT_FALSE(j.contains("leaf.pem"));
    ASSERT_EQ(j["certificates"].size(), 1u);
    const auto cert_keys = keys_of(j["certificates"][0]);
    EXPECT_EQ(cert_keys.front(), "index");
    EXPECT_EQ(cert_keys[1], "subject");
    EXPECT_EQ(j["certificates"][0]["common_name"], "leaf.test");
    EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(CheckDriverE2E, OnePemFileYamlKeepsDeclaredOrder) {
    auto r = run_in_dir({"check", "-f", "yaml", "leaf.pem"});
    ASSERT_EQ(r.status, 0) << r.err;
    testsupport::YamlNode y = testsupport::load_yaml(r.out);
    ASSERT_TRUE(y.IsMap());
    EXPECT_EQ(keys_of(y).front(), "certificates");
    auto cert_keys = keys_of(y["certificates"][0]);
    EXPECT_EQ(cert_keys.front(), "index");
    EXPECT_EQ(y["certificates"][0]["common_name"].as<std::string>(), "leaf.test");
}

// Names that need quoting: ending in a colon or holding ": " they would read as a mapping key
// if written plain, and an apostrophe is doubled inside single quotes. A YAML 1.1 reader (PyYAML)
// must get the report back with the names as they are.
TEST_F(CheckDriverE2E, YamlOfNamesThatNeedQuotingReadsBack) {
    for (const std::string cn : {"probe:", "it's: x"}) {
        SCOPED_TRACE(cn);
        TempDir dir;
        const std::string d = dir.path().string();
        RunOptions o;
        o.cwd = dir.path();
        auto made = testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", "n.key", "-out", "n.pem", "-subj",
                                      "/CN=" + cn, "-days", "36500"},
                                     o);
        ASSERT_EQ(made.status, 0) << made.err;
        auto r = brenk({"check", "-f", "yaml", "--no-diagnose", (dir.path() / "n.pem").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        dir.write("report.yaml", r.out);
        const std::string back = testsupport::sh_out(
            "/usr/bin/python3 -c 'import json, sys, yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' " + d +
            "/report.yaml 2>&1");
        const auto j = ojson::parse(back, nullptr, false);
        ASSERT_TRUE(j.is_object()) << back << "\n" << r.out;
        const auto& cert = j["certificates"][0];
        EXPECT_EQ(cert["common_name"], cn) << r.out;
        EXPECT_EQ(cert["subject"], "CN=" + cn) << r.out;
        EXPECT_EQ(cert["issuer"], "CN=" + cn) << r.out;
    }
}

// ---- Several targets in JSON and YAML ------------------------------------------------------

TEST_F(CheckDriverE2E, TwoFilesJsonMappingSortedAtEveryLevel) {
    TempDir t;
    t.write("a.pem", leaf_);
    t.write("B.pem", other_);
    RunOptions o;
    o.cwd = t.path();
    auto r = brenk({"check", "--format", "json", "a.pem", "B.pem"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = ojson::parse(r.out);
    // Byte order: upper case before lower case, whatever the command-line order.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"B.pem", "a.pem"}));
    EXPECT_TRUE(sorted_everywhere(j)) << r.out;
    EXPECT_EQ(j["a.pem"]["certificates"][0]["common_name"], "leaf.test");
    EXPECT_EQ(j["B.pem"]["certificates"][0]["common_name"], "other.test");
    EXPECT_EQ(r.out.find("--- "), std::string::npos) << "no header lines in the mapping";
}

TEST_F(CheckDriverE2E, TwoFilesYamlMappingSortedOuterDeclaredInner) {
    TempDir t;
    t.write("a.pem", leaf_);
    t.write("B.pem", other_);
    RunOptions o;
    o.cwd = t.path();
    auto r = brenk({"check", "-f", "yaml", "a.pem", "B.pem"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    testsupport::YamlNode y = testsupport::load_yaml(r.out);
    EXPECT_EQ(keys_of(y), (std::vector<std::string>{"B.pem", "a.pem"}));
    EXPECT_EQ(keys_of(y["a.pem"]).front(), "certificates");
    EXPECT_EQ(keys_of(y["a.pem"]["certificates"][0]).front(), "index");
    EXPECT_EQ(y["B.pem"]["certificates"][0]["common_name"].as<std::string>(), "other.test");
}

TEST_F(CheckDriverE2E, TwoFailedTargetsGiveEmptyMapping) {
    auto r = run_in_dir({"check", "-f", "json", "broken.pem", "./broken.pem"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(ojson::parse(r.out), ojson::object());
    EXPECT_NE(r.err.find("Error: broken.pem: Failed to read PEM file: broken.pem\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: ./broken.pem: Failed to read PEM file: ./broken.pem\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No valid certificates"), std::string::npos);
}

// Several targets with one left standing: still the mapping keyed by target, never the bare
// record of the one that succeeded.
TEST_F(CheckDriverE2E, SeveralTargetsWithOneSucceedingGiveMapping) {
    const std::vector<std::string> orders[] = {{"leaf.pem", "broken.pem"}, {"broken.pem", "leaf.pem"}};
    for (const char* format : {"json", "yaml"}) {
        for (const auto& targets : orders) {
            SCOPED_TRACE(std::string(format) + " " + targets[0]);
            std::vector<std::string> args = {"check", "-f", format};
            args.insert(args.end(), targets.begin(), targets.end());
            auto r = run_in_dir(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("Error: broken.pem: Failed to read PEM file: broken.pem\n"), std::string::npos)
                << r.err;
            if (std::string(format) == "json") {
                auto j = ojson::parse(r.out);
                EXPECT_EQ(keys_of(j), std::vector<std::string>{"leaf.pem"}) << r.out;
                EXPECT_EQ(j["leaf.pem"]["certificates"][0]["common_name"], "leaf.test") << r.out;
            } else {
                testsupport::YamlNode y = testsupport::load_yaml(r.out);
                EXPECT_EQ(keys_of(y), std::vector<std::string>{"leaf.pem"}) << r.out;
                if (y["leaf.pem"].IsMap()) {
                    EXPECT_EQ(y["leaf.pem"]["certificates"][0]["common_name"].as<std::string>(), "leaf.test");
                }
            }
        }
    }
}

TEST_F(CheckDriverE2E, PrettyReportsOfSeveralTargetsHaveHeaders) {
    auto r = run_in_dir({"check", "leaf.pem", "broken.pem", "other.pem"});
    EXPECT_EQ(r.status, 2);
    auto a = r.out.find("--- leaf.pem ---");
    auto b = r.out.find("--- other.pem ---");
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(b, std::string::npos) << r.out;
    EXPECT_LT(a, b);
    EXPECT_EQ(r.out.find("broken.pem"), std::string::npos);
    EXPECT_NE(r.err.find("Error: broken.pem: "), std::string::npos);
}

// ---- No certificate, bad blocks ------------------------------------------------------------

TEST_F(CheckDriverE2E, KeyOnlyFileHasNoCertificate) {
    auto r = run_in_dir({"check", "leaf.key"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("No valid certificates found in the input\n"), std::string::npos) << r.err;
    auto j = run_in_dir({"check", "-f", "json", "leaf.key"});
    EXPECT_EQ(j.status, 2);
    EXPECT_EQ(ojson::parse(j.out)["certificates"], ojson::array());
}

TEST_F(CheckDriverE2E, BadBlockAmongGoodOnesIsSkipped) {
    TempDir t;
    t.write("mixed.pem", leaf_ + "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n" + other_);
    RunOptions o;
    o.cwd = t.path();
    auto r = brenk({"check", "-f", "json", "mixed.pem"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning:"), std::string::npos) << r.err;
    auto j = ojson::parse(r.out);
    ASSERT_EQ(j["certificates"].size(), 2u);
    EXPECT_EQ(j["certificates"][0]["index"], 0);
    EXPECT_EQ(j["certificates"][1]["index"], 2);
}

// ---- Statuses ------------------------------------------------------------------------------

TEST_F(CheckDriverE2E, CertificateStatusesHighestWins) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> err_has;
    };
    const Case cases[] = {
        {{"leaf.pem"}, 0, {}},
        {{"leaf.pem", "--expiry-warn", "30"}, 0, {}},
        {{"soon.pem", "--expiry-warn", "30"}, 1, {"WARNING: Certificate 0 (soon.test) expires in "}},
        {{"soon.pem", "--expiry-warn", "5"}, 0, {}},
        {{"old.pem"}, 4, {}},
        {{"old.pem", "--expiry-warn", "0"}, 4, {"WARNING: Certificate 0 (old.test) is EXPIRED (expired 2021-01-01"}},
        {{"leaf.pem", "broken.pem"}, 2, {"Error: broken.pem: "}},
        {{"old.pem", "broken.pem"}, 4, {"Error: broken.pem: "}},
        {{"broken.pem", "soon.pem", "--expiry-warn", "30"}, 2, {"--- Expiry check: soon.pem ---"}},
        {{"soon.pem", "old.pem", "--expiry-warn", "30"},
         4,
         {"--- Expiry check: soon.pem ---\nWARNING: Certificate 0 (soon.test) expires in ",
          "--- Expiry check: old.pem ---\nWARNING: Certificate 0 (old.test) is EXPIRED"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_in_dir(args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
        for (const auto& s : c.err_has) EXPECT_NE(r.err.find(s), std::string::npos) << label << "\n" << r.err;
        if (c.args.size() == 3) {
            EXPECT_EQ(r.err.find("--- Expiry check"), std::string::npos) << "one target has no header: " << label;
        }
    }
}

TEST_F(CheckDriverE2E, MinTlsAboveMaxTlsRefusedFirst) {
    auto r = run_in_dir({"check", "--min-tls", "1.3", "--max-tls", "1.2", "--cert-password", "x", "broken.pem"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: --min-tls (TLS 1.3) must not be greater than --max-tls (TLS 1.2)\n");
    auto ok = run_in_dir({"check", "--min-tls", "1.2", "--max-tls", "1.2", "leaf.pem"});
    EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(CheckDriverE2E, PreparationOrder) {
    // --no-verify warning, then the secret warning, then the request body.
    auto r = run_in_dir({"check", "--no-verify", "--cert-password", "x", "--data-file", "no-such-body", "leaf.pem"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "WARNING: TLS certificate verification is disabled (--no-verify). Connection is NOT secure.\n"
              "WARNING: Secret passed via --cert-password is visible in process listings. Set BRENK_CERT_PASSWORD "
              "instead.\n"
              "Error: Failed to read data file: no-such-body\n");
    EXPECT_EQ(r.out, "");
    // The public roots and the targets come after the body.
    RunOptions o;
    o.env["BRENK_CERT_PASSWORD"] = "";
    auto none = run_in_dir({"check", "--cert-password", "x", "--data", ""}, o);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "Error: No targets specified\n");
}

// ---- --diff --------------------------------------------------------------------------------

TEST_F(CheckDriverE2E, DiffOfTwoTargets) {
    auto r = run_in_dir({"check", "--diff", "-f", "json", "leaf.pem", "other.pem"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Text whatever the format, with fingerprints forced on.
    EXPECT_EQ(r.out.rfind("Certificate Diff\n  A: leaf.pem\n  B: other.pem\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("SHA-256"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CN=leaf.test \u2192 CN=other.test"), std::string::npos) << r.out;
}

TEST_F(CheckDriverE2E, DiffStatusCarriesNoCertificateRules) {
    auto r = run_in_dir({"check", "--diff", "old.pem", "leaf.pem"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Certificate Diff"), std::string::npos);
}

TEST_F(CheckDriverE2E, DiffWithThreeTargetsRefusedBeforeAnyWork) {
    auto r = run_in_dir({"check", "--diff", "broken.pem", "leaf.pem", "other.pem"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: --diff requires exactly 2 targets\n");
    EXPECT_EQ(r.out, "");
    // Also with --watch, which would otherwise take over.
    auto w = run_in_dir({"check", "--diff", "--watch", "1", "leaf.pem"});
    EXPECT_EQ(w.status, 2);
    EXPECT_EQ(w.err, "Error: --diff requires exactly 2 targets\n");
}

TEST_F(CheckDriverE2E, DiffWithFailedTarget) {
    auto r = run_in_dir({"check", "--diff", "broken.pem", "leaf.pem"});
    EXPECT_EQ(r.status, 2);
    auto line = r.err.find("Error: broken.pem: ");
    auto fail = r.err.find("Error: Failed to fetch both targets for diff comparison\n");
    ASSERT_NE(line, std::string::npos) << r.err;
    ASSERT_NE(fail, std::string::npos) << r.err;
    EXPECT_LT(line, fail);
    EXPECT_EQ(r.out, "");
}

// ---- Standard input ------------------------------------------------------------------------

TEST_F(CheckDriverE2E, StdinPemAfterBlankLines) {
    RunOptions o;
    o.stdin_data = "\n  \n" + leaf_;
    auto r = run_in_dir({"check", "-f", "json", "-"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ojson::parse(r.out)["certificates"][0]["common_name"], "leaf.test");
}

TEST_F(CheckDriverE2E, StdinTargetListWithCrLfAndBlankLines) {
    RunOptions o;
    o.stdin_data = "leaf.pem\r\n\r\n   \r\n  other.pem  \r\nmissing.pem";
    auto r = run_in_dir({"check", "-f", "json", "-"}, o);
    EXPECT_EQ(r.status, 2);
    auto j = ojson::parse(r.out);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"leaf.pem", "other.pem"}));
    EXPECT_EQ(r.err, "Error: missing.pem: Failed to read PEM file: missing.pem\n");
}

TEST_F(CheckDriverE2E, StdinTargetLinesAreNotCompleted) {
    // A bare name from standard input is a file path, not a host to probe.
    RunOptions o;
    o.stdin_data = "leaf.test\n";
    auto r = run_in_dir({"check", "-"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Error: leaf.test: Failed to read PEM file: leaf.test"), std::string::npos) << r.err;
}

TEST_F(CheckDriverE2E, StdinEmptyOrBlankHasNoTargets) {
    for (std::string input : {"", "\n\r\n  \n"}) {
        RunOptions o;
        o.stdin_data = input;
        auto r = run_in_dir({"check", "-"}, o);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Error: No targets specified\n");
    }
}

TEST_F(CheckDriverE2E, StdinPemWithFileTargets) {
    // "-" and files mixed: the mapping holds both keys.
    RunOptions o;
    o.stdin_data = other_;
    auto r = run_in_dir({"check", "-f", "json", "leaf.pem", "-"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = ojson::parse(r.out);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"-", "leaf.pem"}));
    EXPECT_EQ(j["-"]["certificates"][0]["common_name"], "other.test");
}

TEST_F(CheckDriverE2E, StdinAboveLimitRefused) {
    RunOptions o;
    o.stdin_data = std::string(10 * 1024 * 1024 + 1, 'a');
    auto r = run_in_dir({"check", "-"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Error: Stdin input exceeds 10 MB limit\n");
}

// ---- Chain export --------------------------------------------------------------------------

TEST_F(CheckDriverE2E, ExportPemOneTarget) {
    TempDir t;
    const auto out = (t.path() / "chain.pem").string();
    auto r = run_in_dir({"check", "leaf.pem", "--export-pem", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), leaf_);
    EXPECT_NE(r.out.find("PEM chain exported to " + out + "\n"), std::string::npos);
}

TEST_F(CheckDriverE2E, ExportPemTwoTargets) {
    TempDir t;
    const auto out = (t.path() / "chain.pem").string();
    auto r = run_in_dir({"check", "leaf.pem", "other.pem", "--export-pem", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: --export-pem only supported for a single target\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));

    // One of the two fails: the survivor's chain is exported.
    auto one = run_in_dir({"check", "broken.pem", "other.pem", "--export-pem", out});
    EXPECT_EQ(one.status, 2);
    EXPECT_EQ(read_file(out), other_);
}

// Beside JSON and YAML the export's note goes to stderr, so that stdout is the document alone.
TEST_F(CheckDriverE2E, ExportNoteLeavesStructuredOutputParseable) {
    TempDir t;
    const auto out = (t.path() / "chain.pem").string();
    const std::string note = "PEM chain exported to " + out + "\n";
    for (const std::string format : {"pretty", "json", "yaml"}) {
        fs::remove(out);
        auto r = run_in_dir({"check", "-f", format, "leaf.pem", "--export-pem", out});
        ASSERT_EQ(r.status, 0) << format << "\n" << r.err;
        EXPECT_EQ(read_file(out), leaf_) << format;
        if (format == "pretty") {
            EXPECT_NE(r.out.find("Common Name  : leaf.test"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.substr(r.out.size() - note.size()), note);
            EXPECT_EQ(r.err, "");
            continue;
        }
        EXPECT_EQ(r.err, note) << format;
        if (format == "json") {
            EXPECT_EQ(ojson::parse(r.out)["certificates"][0]["common_name"], "leaf.test") << r.out;
        } else {
            EXPECT_EQ(testsupport::load_yaml(r.out)["certificates"][0]["common_name"].as<std::string>(), "leaf.test");
            const auto docs = testsupport::pyyaml_documents(r.out);
            ASSERT_EQ(docs.size(), 1u) << r.out;
            EXPECT_EQ(docs[0]["certificates"][0]["common_name"], "leaf.test");
        }
    }
}

TEST_F(CheckDriverE2E, ExportPemExcludeExpired) {
    TempDir t;
    t.write("both.pem", leaf_ + read_file(dir_->path() / "old.pem"));
    const auto out = (t.path() / "chain.pem").string();
    RunOptions o;
    o.cwd = t.path();
    auto r = brenk({"check", "both.pem", "--export-pem", out, "--exclude-expired"}, o);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(read_file(out), leaf_);
}

// ---- Watch mode ----------------------------------------------------------------------------

// Feeds a named pipe: each time the checked program opens it, the next content (the last one
// repeats), until stopped.
class PipeFeeder {
public:
    PipeFeeder(std::string path, std::vector<std::string> contents)
        : path_(std::move(path)), contents_(std::move(contents)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~PipeFeeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void loop() {
        size_t served = 0;
        while (!stop_) {
            int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {  // no reader yet
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            const std::string& c = contents_[std::min(served, contents_.size() - 1)];
            size_t off = 0;
            while (off < c.size()) {
                ssize_t w = ::write(fd, c.data() + off, c.size() - off);
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
            ::close(fd);
            ++served;
            // Let the reader see the end before the next open.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::string path_;
    std::vector<std::string> contents_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(CheckDriverE2E, WatchDetectsChangeAndStopsOnInterrupt) {
    TempDir t;
    const auto fifo = (t.path() / "live.pem").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bad = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
    // Iterations: leaf, a failure, leaf again (compared with the last success: no change), other.
    PipeFeeder feeder(fifo, {leaf_, bad, leaf_, other_});
    RunOptions o;
    o.cwd = t.path();
    o.interrupt_on_output = "CHANGE DETECTED";
    auto r = brenk({"check", "--watch", "1", "live.pem"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    auto it1 = r.out.find("=== Watch iteration 1 at ");
    auto it4 = r.out.find("=== Watch iteration 4 at ");
    ASSERT_NE(it1, std::string::npos) << r.out;
    ASSERT_NE(it4, std::string::npos) << "too few iterations before the interrupt:\n" << r.out;
    EXPECT_EQ(count_of(r.out, "CHANGE DETECTED for live.pem\n"), 1u) << r.out;
    EXPECT_GT(r.out.find("CHANGE DETECTED"), it4);
    EXPECT_EQ(count_of(r.err, "Error: live.pem: "), 1u) << r.err;
    // The banner carries an RFC 3339 UTC time.
    EXPECT_EQ(r.out.substr(it1 + 25, 2), "20");
    EXPECT_EQ(r.out.substr(r.out.size() - 16), "\nWatch stopped.\n");
    EXPECT_EQ(r.err.find("Interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Exiting"), std::string::npos) << r.err;
}

TEST_F(CheckDriverE2E, WatchReportsAChangeMadeDuringAnOutage) {
    TempDir t;
    const auto fifo = (t.path() / "live.pem").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bad = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
    // Iterations: leaf, a failure, then another certificate: compared with the leaf, it changed.
    PipeFeeder feeder(fifo, {leaf_, bad, other_});
    RunOptions o;
    o.cwd = t.path();
    o.interrupt_on_output = "CHANGE DETECTED";
    o.timeout = std::chrono::seconds(30);
    auto r = brenk({"check", "--watch", "1", "live.pem"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto it3 = r.out.find("=== Watch iteration 3 at ");
    const auto it4 = r.out.find("=== Watch iteration 4 at ");
    const auto change = r.out.find("CHANGE DETECTED for live.pem\n");
    ASSERT_NE(it3, std::string::npos) << r.out;
    ASSERT_NE(change, std::string::npos) << r.out;
    EXPECT_GT(change, it3) << r.out;
    EXPECT_TRUE(it4 == std::string::npos || change < it4) << "reported late:\n" << r.out;
}

// JSON texts written one after another; throws at anything else.
std::vector<ojson> json_documents(const std::string& text) {
    std::vector<ojson> docs;
    std::istringstream in(text);
    while ((in >> std::ws).peek() != std::char_traits<char>::eof()) {
        ojson doc;
        in >> doc;
        docs.push_back(std::move(doc));
    }
    return docs;
}

// Beside JSON and YAML, stdout holds one document per target and iteration and nothing else:
// banners, change lines, the targets' headings and the stop notice go to stderr.
TEST_F(CheckDriverE2E, WatchInJsonAndYamlKeepsStdoutForTheDocuments) {
    for (const std::string format : {"json", "yaml"}) {
        TempDir t;
        t.write("leaf.pem", leaf_);
        const auto fifo = (t.path() / "live.pem").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        PipeFeeder feeder(fifo, {leaf_, other_});
        RunOptions o;
        o.cwd = t.path();
        o.interrupt_on_output = "other.test";  // in the second iteration's document
        auto r = brenk({"check", "--watch", "1", "-f", format, "leaf.pem", "live.pem"}, o);
        ASSERT_EQ(r.status, 0) << format << "\n" << r.err;

        std::vector<std::string> names;  // the common name of each document in order
        if (format == "json") {
            for (const auto& doc : json_documents(r.out))
                names.push_back(doc["certificates"][0]["common_name"].get<std::string>());
        } else {
            for (const auto& doc : testsupport::pyyaml_documents(r.out))
                names.push_back(doc["certificates"][0]["common_name"].get<std::string>());
        }
        const std::size_t iterations = count_of(r.err, "=== Watch iteration ");
        ASSERT_GE(iterations, 2u) << r.err;
        ASSERT_EQ(names.size(), 2 * iterations) << r.out;
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
                  (std::vector<std::string>{"leaf.test", "leaf.test", "leaf.test", "other.test"}));

        EXPECT_NE(r.err.find("=== Watch iteration 1 at 20"), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, "--- leaf.pem ---\n"), iterations) << r.err;
        EXPECT_EQ(count_of(r.err, "--- live.pem ---\n"), iterations) << r.err;
        EXPECT_EQ(count_of(r.err, "CHANGE DETECTED for live.pem\n"), 1u) << r.err;
        EXPECT_LT(r.err.find("=== Watch iteration 2 at "), r.err.find("CHANGE DETECTED"));
        EXPECT_EQ(r.err.substr(r.err.size() - 16), "\nWatch stopped.\n");
        for (const char* note : {"===", "--- ", "CHANGE", "Watch stopped"})
            EXPECT_EQ(r.out.find(note), std::string::npos) << note << "\n" << r.out;
    }
}

TEST_F(CheckDriverE2E, WatchRunsNoStatusRulesAndBeatsDiff) {
    RunOptions o;
    o.interrupt_on_output = "--- old.pem ---";
    // Expired certificates and a failed target leave watch mode at 0; --diff has no effect.
    auto r = run_in_dir({"check", "--watch", "1", "--diff", "--expiry-warn", "30", "old.pem", "broken.pem"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("=== Watch iteration 1 at "), std::string::npos);
    EXPECT_NE(r.out.find("--- old.pem ---"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Certificate Diff"), std::string::npos);
    EXPECT_EQ(r.err.find("WARNING: Certificate"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\nWatch stopped.\n"), std::string::npos);
}

}  // namespace

namespace {

// ---- Revocation statuses against OCSP responders in a private network namespace -------------

// Responders must not be on loopback addresses, so they listen on 198.18.0.1 inside a network
// namespace made for the test; brenk runs in the same namespace.
TEST(CheckDriverOcspE2E, RevokedAndOcspErrorStatuses) {
    if (sh("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "needs a network namespace (unshare -n)";
    TempDir t;
    const std::string d = t.path().string();
    // Leaves of one CA name the responder on 8080 (signed by the CA) or on 8081 (signed by an
    // unrelated key, so every answer fails verification).
    t.write("ca.cnf",
            "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
            "default_md = sha256\npolicy = p\nunique_subject = no\n[p]\ncommonName = supplied\n"
            "[good_responder]\nauthorityInfoAccess = OCSP;URI:http://198.18.0.1:8080\n"
            "[bad_responder]\nauthorityInfoAccess = OCSP;URI:http://198.18.0.1:8081\n");
    t.write("index.txt", "");
    t.write("serial", "1000\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    std::string make =
        "set -e; cd " + d + "\n" +
        "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -subj /CN=Test-CA -days 36500\n" +
        "openssl req -x509 " + ec + " -keyout stranger.key -out stranger.pem -subj /CN=Stranger -days 36500\n" +
        "leaf() { openssl req -new " + ec + " -keyout $1.key -subj /CN=$1.test -out $1.csr\n"
        "  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -extensions $2 -in $1.csr -notext $3 "
        "-out $1.pem\n"
        "  cat $1.pem ca.pem > $1-chain.pem; }\n"
        "leaf good good_responder '-days 36500'\n"
        "leaf revoked good_responder '-days 36500'\n"
        "leaf expired good_responder '-startdate 20200101000000Z -enddate 20210101000000Z'\n"
        "leaf errored bad_responder '-days 36500'\n"
        "openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem\n";
    t.write("make.sh", make);
    ASSERT_EQ(sh("bash " + d + "/make.sh >/dev/null 2>&1"), 0);

    const std::string bin = testsupport::brenk_binary().string();
    t.write("run.sh",
            "cd " + d + "\n" +
            "export NO_COLOR=1\n"
            "ip link set lo up && ip addr add 198.18.0.1/32 dev lo || exit 1\n"
            "openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -port 8080 >/dev/null 2>&1 &\n"
            "A=$!\n"
            "openssl ocsp -index index.txt -CA ca.pem -rsigner stranger.pem -rkey stranger.key -port 8081 "
            ">/dev/null 2>&1 &\n"
            "B=$!\n"
            "for i in $(seq 100); do\n"
            "  n=$(grep -c -E ':1F9[01] 0+:0000 0A' /proc/net/tcp /proc/net/tcp6 | awk -F: '{s+=$2} END {print s}')\n"
            "  [ \"$n\" -ge 2 ] && break; sleep 0.05\n"
            "done\n"
            "run() { name=$1; shift; " + bin + " check --check-revocation -f json \"$@\" > $name.json 2>$name.err; "
            "echo \"$name $?\" >> statuses.txt; }\n"
            "run good good-chain.pem\n"
            "run revoked revoked-chain.pem\n"
            "run revoked_expired revoked-chain.pem expired-chain.pem\n"
            "run errored errored-chain.pem\n"
            "run errored_expired expired-chain.pem errored-chain.pem\n"
            "run errored_revoked revoked-chain.pem errored-chain.pem\n"
            "run revoked_after_errored errored-chain.pem revoked-chain.pem\n"
            "run expired_no_ocsp expired.pem\n"
            "kill $A $B\n");
    ASSERT_EQ(sh("unshare -n bash " + d + "/run.sh"), 0);

    std::map<std::string, int> statuses;
    std::istringstream lines(read_file(t.path() / "statuses.txt"));
    std::string name;
    int status = 0;
    while (lines >> name >> status) statuses[name] = status;
    const std::map<std::string, int> expected = {
        {"good", 0},          {"revoked", 5},         {"revoked_expired", 5},  {"errored", 8},
        {"errored_expired", 8}, {"errored_revoked", 8}, {"revoked_after_errored", 8}, {"expired_no_ocsp", 4},
    };
    EXPECT_EQ(statuses, expected);

    auto status_of = [&](const std::string& file) {
        return ojson::parse(read_file(t.path() / file))["certificates"][0]["revocation_status"].get<std::string>();
    };
    EXPECT_EQ(status_of("good.json"), "good");
    EXPECT_EQ(status_of("revoked.json"), "revoked");
    EXPECT_EQ(status_of("errored.json").rfind("error", 0), 0u) << status_of("errored.json");
}

}  // namespace
