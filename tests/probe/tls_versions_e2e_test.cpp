// --min-tls and --max-tls end to end: the version openssl s_server negotiates with the probe.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using peers::Child;

class TlsVersions : public testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new peers::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // openssl s_server on a free port; `only` limits it to one version ("-tls1_2", "-tls1_3").
    std::uint16_t s_server(const std::string& only) {
        const std::uint16_t port = peers::free_port();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", pki_->path("leaf.pem"), "-cert_chain", pki_->path("int.pem"),
                                         "-key", pki_->path("leaf.key"), "-www", "-quiet"};
        if (!only.empty()) argv.push_back(only);
        servers_.push_back(std::make_unique<Child>(argv, dir_.path() / ("s_server" + std::to_string(port) + ".log")));
        EXPECT_TRUE(servers_.back()->wait_for_port(port)) << servers_.back()->log();
        return port;
    }

    static peers::Pki* pki_;
    testsupport::TempDir dir_;
    std::vector<std::unique_ptr<Child>> servers_;
};

peers::Pki* TlsVersions::pki_ = nullptr;

TEST_F(TlsVersions, BoundsDecideTheNegotiatedVersion) {
    struct Case {
        std::string server;             // "": TLS 1.2 and 1.3; otherwise the one s_server option
        std::vector<std::string> args;  // the version options of the probe
        std::string version;            // negotiated; "": the handshake fails
    };
    const std::vector<Case> cases = {
        {"", {}, "TLSv1.3"},
        {"", {"--max-tls", "1.2"}, "TLSv1.2"},
        {"", {"--max-tls", "1.3"}, "TLSv1.3"},
        {"", {"--min-tls", "1.3"}, "TLSv1.3"},
        {"", {"--min-tls", "1.2"}, "TLSv1.3"},
        {"", {"--min-tls", "1.2", "--max-tls", "1.2"}, "TLSv1.2"},
        {"-tls1_2", {}, "TLSv1.2"},
        {"-tls1_2", {"--min-tls", "1.3"}, ""},
        {"-tls1_3", {"--max-tls", "1.2"}, ""},
    };
    for (const auto& c : cases) {
        std::string shown = c.server.empty() ? "both" : c.server;
        for (const auto& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        const auto port = s_server(c.server);
        std::vector<std::string> args = {"https://localhost:" + std::to_string(port) + "/", "--ca-cert",
                                         pki_->path("ca.pem"), "--no-trust-check", "--no-diagnose", "--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = testsupport::brenk(args);
        if (c.version.empty()) {
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_NE(r.err.find("TLS handshake failed: "), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json::parse(r.out).at("connection").at("tls_version"), c.version);
    }
}

}  // namespace
