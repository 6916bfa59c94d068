// No secret in any output: every secret a user can give, set to a canary text, through every
// command that takes it, with and without --debug, on a success and a failure path. The canary
// must not appear on standard output, standard error or in any file the run writes.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::brenk;
using testsupport::read_file;
using testsupport::RunOptions;
using testsupport::sh;
using testsupport::TempDir;

constexpr const char* kCanary = "Cnry-7f3a9-s3cr3t";
constexpr const char* kPlaceholder = "{secret}";

// Where the secret of a row comes from.
enum class Secret {
    Canary,      // the canary text, put where a row says {secret}
    KeyMaterial  // a line of the private key in leaf.key
};

struct Row {
    std::string name;
    std::vector<std::string> args;           // {secret} stands for the canary
    std::map<std::string, std::string> env;  // values may hold {secret}
    int status;
    Secret secret = Secret::Canary;
};

std::string with_canary(std::string text) {
    for (auto at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder))
        text.replace(at, std::string(kPlaceholder).size(), kCanary);
    return text;
}

// A row per command that takes a secret, each on a path that works and one that fails. Add a
// command's rows here as it lands.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"check --cert-password", {"check", "leaf.pem", "--cert-password", "{secret}"}, {}, 0},
        {"check --cert-password, missing target", {"check", "missing.pem", "--cert-password", "{secret}"}, {}, 2},
        {"check BRENK_CERT_PASSWORD", {"check", "leaf.pem"}, {{"BRENK_CERT_PASSWORD", "{secret}"}}, 0},
        {"check BRENK_CERT_PASSWORD, missing target", {"check", "missing.pem"}, {{"BRENK_CERT_PASSWORD", "{secret}"}}, 2},
        {"check --proxy", {"check", "leaf.pem", "--proxy", "http://user:{secret}@proxy.test:3128"}, {}, 0},
        {"check --proxy, port out of range", {"check", "leaf.pem", "--proxy", "http://user:{secret}@proxy.test:99999"}, {}, 2},
        {"check --proxy without a scheme", {"check", "leaf.pem", "--proxy", "proxy_user:{secret}@proxy.test:3128"}, {}, 2},
        {"check --proxy, refresh through an unreachable proxy",
         {"check", "leaf.pem", "--refresh-public-roots", "--proxy", "http://user:{secret}@127.0.0.1:1"}, {}, 0},
        {"check HTTPS_PROXY, refresh through an unreachable proxy", {"check", "leaf.pem", "--refresh-public-roots"},
         {{"HTTPS_PROXY", "http://user:{secret}@127.0.0.1:1"}}, 0},
        {"check https_proxy", {"check", "leaf.pem"}, {{"https_proxy", "http://user:{secret}@proxy.test:3128"}}, 0},
        {"check BRENK_PROXY", {"check", "leaf.pem"}, {{"BRENK_PROXY", "http://user:{secret}@proxy.test:3128"}}, 0},
        {"check BRENK_PROXY without a scheme", {"check", "leaf.pem"}, {{"BRENK_PROXY", "proxy_user:{secret}@proxy.test:3128"}}, 2},
        {"verify-key, matching key", {"verify-key", "leaf.pem", "--key", "leaf.key"}, {}, 0, Secret::KeyMaterial},
        {"verify-key, foreign key", {"verify-key", "other.pem", "--key", "leaf.key"}, {}, 7, Secret::KeyMaterial},
        {"verify-key, key that does not parse", {"verify-key", "leaf.pem", "--key", "bad.key"}, {}, 2},
        {"verify-key, directory scan", {"verify-key", "--dir", "."}, {}, 0, Secret::KeyMaterial},
    };
    return table;
}

class SecretsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures_ = new TempDir();
        const std::string d = fixtures_->path().string();
        for (const char* name : {"leaf", "other"}) {
            ASSERT_EQ(sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout " +
                         name + ".key -out " + name + ".pem -subj /CN=" + name + ".test -days 36500 2>/dev/null"),
                      0);
        }
        // A "key" whose text carries the canary but does not parse.
        fixtures_->write("bad.key", std::string("-----BEGIN PRIVATE KEY-----\n") + kCanary +
                                        "AAAA\n-----END PRIVATE KEY-----\n");
        std::istringstream key(read_file(fixtures_->path() / "leaf.key"));
        std::string line;
        std::getline(key, line);  // the BEGIN line
        std::getline(key, key_line_);
        ASSERT_EQ(key_line_.size(), 64u);
    }
    static void TearDownTestSuite() {
        delete fixtures_;
        fixtures_ = nullptr;
    }

    static TempDir* fixtures_;
    static std::string key_line_;
};
TempDir* SecretsE2E::fixtures_ = nullptr;
std::string SecretsE2E::key_line_;

TEST_F(SecretsE2E, NoSecretInAnyOutput) {
    for (const auto& row : rows()) {
        for (const bool debug : {false, true}) {
            const std::string label = row.name + (debug ? " --debug" : "");
            const std::string secret = row.secret == Secret::Canary ? kCanary : key_line_;
            TempDir run;
            std::set<fs::path> inputs;
            for (const auto& f : fs::directory_iterator(fixtures_->path())) {
                fs::copy_file(f.path(), run.path() / f.path().filename());
                inputs.insert(run.path() / f.path().filename());
            }
            fs::create_directories(run.path() / "home");

            std::vector<std::string> args;
            for (const auto& a : row.args) args.push_back(with_canary(a));
            if (debug) args.push_back("--debug");
            RunOptions opts;
            opts.cwd = run.path();
            opts.env["HOME"] = (run.path() / "home").string();
            opts.env["XDG_CACHE_HOME"] = (run.path() / "home" / "cache").string();
            for (const auto& [name, value] : row.env) opts.env[name] = with_canary(value);
            auto r = brenk(args, opts);

            EXPECT_EQ(r.status, row.status) << label << "\n" << r.err;
            EXPECT_EQ(r.out.find(secret), std::string::npos) << label << "\n" << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << label << "\n" << r.err;
            for (const auto& f : fs::recursive_directory_iterator(run.path())) {
                if (!f.is_regular_file() || inputs.count(f.path())) continue;
                EXPECT_EQ(read_file(f.path()).find(secret), std::string::npos) << label << ": " << f.path();
            }
        }
    }
}

}  // namespace
