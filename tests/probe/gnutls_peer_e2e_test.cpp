// Client-certificate requests from a GnuTLS server (gnutls-serv): the built binary against it.
// gnutls-serv listens on every interface: each test gives it a free high port, reaches it
// through 127.0.0.1 only and stops it when the test ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using peers::Child;
using peers::ScriptServer;

class GnutlsPeer : public testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new peers::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // gnutls-serv serving the leaf and its intermediate over HTTP, with the extra arguments.
    // Another program may take the free port first: then the next one is tried.
    std::uint16_t gnutls_serv(const std::vector<std::string>& extra) {
        EXPECT_TRUE(peers::have_program("gnutls-serv")) << "gnutls-serv (Debian gnutls-bin) is a test peer";
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::uint16_t port = peers::free_port();
            std::vector<std::string> argv = {"gnutls-serv",
                                             "--port=" + std::to_string(port),
                                             "--http",
                                             "--x509certfile=" + pki_->path("leaf-chain.pem"),
                                             "--x509keyfile=" + pki_->path("leaf.key"),
                                             "--x509cafile=" + pki_->path("ca.pem")};
            argv.insert(argv.end(), extra.begin(), extra.end());
            server_ = std::make_unique<Child>(argv, logs_.path() / ("gnutls-serv" + std::to_string(port) + ".log"));
            if (server_->wait_for_port(port)) return port;
            ADD_FAILURE() << server_->log();
        }
        return 0;
    }

    static std::string url(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
    static std::string ca() { return pki_->path("ca.pem"); }
    static std::vector<std::string> diagnosis_ids(const json& doc) {
        std::vector<std::string> ids;
        for (const auto& d : doc.value("diagnosis", json::array())) ids.push_back(d.at("id"));
        return ids;
    }
    static bool has(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

    static peers::Pki* pki_;
    testsupport::TempDir logs_;
    std::unique_ptr<Child> server_;
};

peers::Pki* GnutlsPeer::pki_ = nullptr;

// The server requires a client certificate. Without one, TLS 1.2 ends in its decode_error alert
// and TLS 1.3 in a refusal after the handshake; either way the run is the demand, with the
// chain as presented. With the client's certificate the same server answers.
TEST_F(GnutlsPeer, ServerDemandingAClientCertificate) {
    const auto port = gnutls_serv({"--require-client-cert", "--verify-client-cert"});
    ASSERT_NE(port, 0);
    struct Case {
        std::vector<std::string> versions;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{"--max-tls", "1.2"}, "TLS 1.2"},
        {{"--min-tls", "1.3"}, "TLS 1.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {url(port), "--ca-cert", ca(), "--no-trust-check", "--format", "json"};
        args.insert(args.end(), c.versions.begin(), c.versions.end());
        auto r = testsupport::brenk(args);
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_EQ(r.err.find("TLS handshake failed"), std::string::npos) << r.err;
        ASSERT_FALSE(r.out.empty()) << r.err;
        const json doc = json::parse(r.out);
        const json& conn = doc.at("connection");
        EXPECT_EQ(conn.value("client_auth_required", false), true) << r.out;
        EXPECT_EQ(conn.at("verify_result"), "client certificate required (mTLS)");
        const json& certs = doc.at("certificates");
        ASSERT_EQ(certs.size(), 2u) << certs.dump();
        EXPECT_EQ(certs[0].at("common_name"), "Test Leaf");
        EXPECT_EQ(certs[1].at("common_name"), "Probe Test Intermediate");
        EXPECT_TRUE(has(diagnosis_ids(doc), "mtls.viewer.certificate-required")) << r.out;

        auto pretty = testsupport::brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose",
                                          c.versions[0], c.versions[1]});
        EXPECT_EQ(pretty.status, 6) << pretty.err;
        EXPECT_NE(pretty.out.find("[mTLS REQUIRED]"), std::string::npos) << pretty.out;

        args.insert(args.end(), {"--client-cert", pki_->path("client.pem"), "--client-key", pki_->path("client.key")});
        auto served = testsupport::brenk(args);
        EXPECT_EQ(served.status, 0) << served.err;
        ASSERT_FALSE(served.out.empty()) << served.err;
        EXPECT_EQ(json::parse(served.out).at("connection").at("http_response_code"), 200) << served.out;
    }
}

// A relay that passes both directions unchanged but flips one bit of the client's first
// record after its ChangeCipherSpec (its encrypted Finished).
void corrupting_relay(ScriptServer::Io& io, std::uint16_t upstream) {
    const int up = peers::connect_loopback(upstream);
    if (up < 0) return;
    std::thread downstream([up, &io] {
        char buf[16384];
        ssize_t n;
        while ((n = ::recv(up, buf, sizeof buf, 0)) > 0) io.write(std::string(buf, static_cast<std::size_t>(n)));
    });
    std::string pending;
    bool after_ccs = false, flipped = false;
    for (std::string more; !(more = io.read_some(16384)).empty();) {
        pending += more;
        while (pending.size() >= 5) {
            const std::size_t len =
                (static_cast<unsigned char>(pending[3]) << 8) | static_cast<unsigned char>(pending[4]);
            if (pending.size() < 5 + len) break;
            std::string record = pending.substr(0, 5 + len);
            pending.erase(0, 5 + len);
            if (after_ccs && !flipped && len > 0) {
                record.back() = static_cast<char>(record.back() ^ 0x01);
                flipped = true;
            }
            if (record[0] == 0x14) after_ccs = true;
            ::send(up, record.data(), record.size(), MSG_NOSIGNAL);
        }
    }
    ::shutdown(up, SHUT_RDWR);
    downstream.join();
    ::close(up);
}

// A server that only asks for a client certificate and then fails the handshake for another
// reason (a damaged Finished): a handshake failure, not a demand.
TEST_F(GnutlsPeer, OptionalRequestThenAnotherFailureIsNoDemand) {
    const auto port = gnutls_serv({});  // asks for a client certificate, goes on without one
    ASSERT_NE(port, 0);
    const std::vector<std::string> args = {"--ca-cert", ca(), "--no-trust-check", "--format", "json",
                                           "--max-tls", "1.2"};

    auto direct_args = args;
    direct_args.insert(direct_args.begin(), url(port));
    auto direct = testsupport::brenk(direct_args);
    EXPECT_EQ(direct.status, 0) << direct.err;
    ASSERT_FALSE(direct.out.empty()) << direct.err;
    EXPECT_EQ(json::parse(direct.out).at("connection").at("http_response_code"), 200) << direct.out;

    ScriptServer relay([port](ScriptServer::Io& io) { corrupting_relay(io, port); });
    auto damaged_args = args;
    damaged_args.insert(damaged_args.begin(), url(relay.port()));
    auto damaged = testsupport::brenk(damaged_args);
    EXPECT_EQ(damaged.status, 2) << damaged.err;
    EXPECT_NE(damaged.err.find(": TLS handshake failed: the handshake failed: error:"), std::string::npos)
        << damaged.err;
    EXPECT_EQ(damaged.out.find("client_auth_required"), std::string::npos) << damaged.out;
    // The server's own word for the damage, after the request it made.
    EXPECT_NE(damaged.err.find("alert bad record mac"), std::string::npos) << damaged.err;
}

}  // namespace
