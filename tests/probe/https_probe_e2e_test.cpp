// The HTTPS probe end to end: the built binary against openssl s_server and scripted TLS peers.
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
using testsupport::RunOptions;
using testsupport::RunResult;

class HttpsProbe : public testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new peers::Pki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // openssl s_server on a free port of 127.0.0.1 (or ::1) serving `cert` (a chain file) with
    // the extra arguments.
    std::uint16_t s_server(const std::string& cert, std::vector<std::string> extra = {}, bool ipv6 = false) {
        const std::uint16_t port = peers::free_port();
        // "X-chain.pem" serves X.pem with the intermediate after it.
        const bool chain = cert.size() > 10 && cert.substr(cert.size() - 10) == "-chain.pem";
        const std::string leaf = chain ? cert.substr(0, cert.size() - 10) + ".pem" : cert;
        const std::string address = ipv6 ? "[::1]:" : "127.0.0.1:";
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", address + std::to_string(port),
                                         "-cert", pki_->path(leaf), "-key", pki_->path(key_for(cert)), "-quiet"};
        if (chain) argv.insert(argv.end(), {"-cert_chain", pki_->path("int.pem")});
        if (std::find(extra.begin(), extra.end(), "-WWW") == extra.end()) argv.push_back("-www");
        argv.insert(argv.end(), extra.begin(), extra.end());
        servers_.push_back(std::make_unique<Child>(argv, logs_.path() / ("s_server" + std::to_string(port) + ".log")));
        EXPECT_TRUE(servers_.back()->wait_for_port(port, ipv6)) << servers_.back()->log();
        return port;
    }
    static std::string key_for(const std::string& cert) { return cert.rfind("self", 0) == 0 ? "self.key" : "leaf.key"; }

    static std::string url(std::uint16_t port, const std::string& host = "localhost", const std::string& path = "/") {
        return "https://" + host + ":" + std::to_string(port) + path;
    }
    static RunResult brenk(std::vector<std::string> args, RunOptions opts = {}) {
        return testsupport::brenk(args, opts);
    }
    static std::string ca() { return pki_->path("ca.pem"); }
    static json connection_of(const RunResult& r) {
        EXPECT_FALSE(r.out.empty()) << r.err;
        return json::parse(r.out).at("connection");
    }

    static std::vector<std::string> diagnosis_ids(const json& diagnoses) {
        std::vector<std::string> ids;
        for (const auto& d : diagnoses) ids.push_back(d.at("id"));
        return ids;
    }
    static bool has(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

    static peers::Pki* pki_;
    testsupport::TempDir logs_;
    std::vector<std::unique_ptr<Child>> servers_;
};

peers::Pki* HttpsProbe::pki_ = nullptr;

TEST_F(HttpsProbe, GoodTargetInEveryFormat) {
    const auto port = s_server("leaf-chain.pem");
    const std::string u = url(port);

    auto pretty = brenk({u, "--ca-cert", ca(), "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_NE(pretty.out.find("HTTP response code: 200"), std::string::npos) << pretty.out;
    EXPECT_NE(pretty.out.find("Connected to: 127.0.0.1:" + std::to_string(port)), std::string::npos) << pretty.out;
    EXPECT_NE(pretty.out.find("Chain verification: ok"), std::string::npos) << pretty.out;
    EXPECT_NE(pretty.out.find("Common Name  : Test Leaf"), std::string::npos) << pretty.out;
    EXPECT_NE(pretty.out.find("Common Name  : Probe Test Intermediate"), std::string::npos) << pretty.out;

    auto js = brenk({u, "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const auto doc = nlohmann::ordered_json::parse(js.out);
    ASSERT_EQ(doc.at("certificates").size(), 2u);
    const auto& c = doc.at("connection");
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    // Declared order; the body and its flag are dropped by the driver without --show-body.
    const std::vector<std::string> want = {"dns_latency", "l4_latency", "l7_latency", "tls_version",
                                           "tls_cipher", "tls_cipher_iana", "negotiated_protocol",
                                           "http_response_code", "http_reason", "http_headers", "verify_result",
                                           "chain_validation_errors", "peer_address"};
    EXPECT_EQ(keys, want) << c.dump();
    EXPECT_EQ(c.at("http_response_code"), 200);
    EXPECT_EQ(c.at("peer_address"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(c.at("negotiated_protocol"), nullptr);  // s_server without -alpn selects nothing
    EXPECT_TRUE(c.at("verify_result").is_null());
    EXPECT_TRUE(c.at("l7_latency").is_number_unsigned());
    EXPECT_EQ(c.at("tls_version"), "TLSv1.3");

    auto yaml = brenk({u, "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "yaml"});
    ASSERT_EQ(yaml.status, 0) << yaml.err;
    EXPECT_NE(yaml.out.find("\nconnection:\n"), std::string::npos) << yaml.out;
    EXPECT_NE(yaml.out.find("  http_response_code: 200\n"), std::string::npos) << yaml.out;
    EXPECT_EQ(yaml.out.find("pem_chain"), std::string::npos);
}

TEST_F(HttpsProbe, AlpnOfferFollowsTheHttpProtocol) {
    const auto port = s_server("leaf-chain.pem", {"-alpn", "h2,http/1.1"});
    auto h2 = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json",
                     "--http-protocol", "http2"});
    EXPECT_EQ(connection_of(h2).at("negotiated_protocol"), "h2");
    EXPECT_NE(h2.err.find("Warning: Server negotiated HTTP/2 but brenk only implements HTTP/1.1 framing."),
              std::string::npos)
        << h2.err;
    auto h1 = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    EXPECT_EQ(connection_of(h1).at("negotiated_protocol"), "http/1.1");
    EXPECT_EQ(h1.err.find("HTTP/2"), std::string::npos) << h1.err;
}

TEST_F(HttpsProbe, HandshakeFailuresExplainThemselves) {
    struct Case {
        std::string cert;
        bool with_ca;
        std::vector<std::string> expected;  // parts of the error line, in order
    };
    const std::vector<Case> cases = {
        {"self.pem", false,
         {"TLS handshake failed: the handshake failed: error:", "certificate verify failed",
          "\nHint: OpenSSL could not find the CA certificates needed to verify this chain.",
          "Chain validation details: depth 0: self-signed certificate (localhost)"}},
        {"other-chain.pem", true,
         {"TLS certificate does not match the hostname being validated.",
          "Chain validation details: depth 0: hostname mismatch (Test Org, other.test)",
          "Underlying error: the handshake failed: error:", ": hostname mismatch"}},
        {"leaf.pem", true,
         {"TLS chain incomplete: could not build a trusted path to a root CA. The server did not send the "
          "intermediate CA certificate for 'Test Org, Test Leaf', and brenk",
          "Chain validation details: depth 0: unable to get local issuer certificate (Test Org, Test Leaf)"}},
        {"expired-chain.pem", true,
         {"TLS handshake failed: ",
          "\n  The provided --ca-cert bundle did not verify the server chain. Ensure it contains the issuing "
          "intermediate(s) and root.",
          "Chain validation details: depth 0: certificate has expired (Test Leaf, Test Org)"}},
    };
    for (const auto& c : cases) {
        const auto port = s_server(c.cert);
        std::vector<std::string> args = {url(port), "--no-trust-check", "--no-diagnose"};
        if (c.with_ca) args.insert(args.end(), {"--ca-cert", ca()});
        auto r = brenk(args);
        EXPECT_EQ(r.status, 2) << c.cert;
        EXPECT_TRUE(r.out.empty()) << r.out;
        std::size_t at = r.err.find("Error: " + url(port) + ": ");
        ASSERT_NE(at, std::string::npos) << r.err;
        for (const auto& part : c.expected) {
            const auto found = r.err.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.cert << ": missing \"" << part << "\" in\n" << r.err;
            if (found != std::string::npos) at = found;
        }
    }
}

TEST_F(HttpsProbe, NoVerifyRecordsEveryFailureAndExitsThree) {
    const auto port = s_server("self.pem");
    auto r = brenk({url(port, "127.0.0.1"), "--no-verify", "--no-trust-check", "--no-diagnose", "--format", "json",
                    "--sni", "wrong.test"});
    EXPECT_EQ(r.status, 3) << r.err;
    const json c = connection_of(r);
    EXPECT_EQ(c.at("verify_result"), "hostname mismatch");
    EXPECT_EQ(c.at("verification_disabled"), true);
    const std::vector<std::string> lines = c.at("chain_validation_errors");
    EXPECT_EQ(lines, (std::vector<std::string>{"depth 0: self-signed certificate (localhost)",
                                               "depth 0: hostname mismatch (localhost)"}));
    EXPECT_EQ(c.at("http_response_code"), 200);
    EXPECT_NE(r.err.find("Warning: TLS certificate verification is disabled (--no-verify)."), std::string::npos);
}

TEST_F(HttpsProbe, ClientCertificateDemand) {
    // TLS 1.3: the server refuses after the client's handshake has finished.
    const auto port = s_server("leaf-chain.pem", {"-tls1_3", "-Verify", "1", "-CAfile", ca()});
    auto refused = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    EXPECT_EQ(refused.status, 6) << refused.err;
    const json c = connection_of(refused);
    EXPECT_EQ(c.at("client_auth_required"), true);
    EXPECT_EQ(c.at("tls_version"), "unknown (handshake aborted)");
    EXPECT_EQ(c.at("verify_result"), "client certificate required (mTLS)");
    EXPECT_EQ(c.at("http_response_code"), 0);
    EXPECT_FALSE(json::parse(refused.out).at("certificates").empty());

    auto pretty = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(pretty.status, 6);
    EXPECT_NE(pretty.out.find("[mTLS REQUIRED]"), std::string::npos) << pretty.out;

    // With the client identity, as a PEM pair and as PKCS#12.
    auto accepted = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json",
                           "--client-cert", pki_->path("client.pem"), "--client-key", pki_->path("client.key")});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(connection_of(accepted).at("http_response_code"), 200);
    // A client certificate issued by the intermediate: the file's intermediate goes with it.
    auto chained = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--client-cert",
                          pki_->path("leaf-chain.pem"), "--client-key", pki_->path("leaf.key")});
    EXPECT_EQ(chained.status, 0) << chained.err;

    const std::string p12 = (logs_.path() / "client.p12").string();
    ASSERT_EQ(testsupport::sh("openssl pkcs12 -export -in " + pki_->path("client.pem") + " -inkey " +
                              pki_->path("client.key") + " -passout pass:s3cret -out " + p12),
              0);
    auto with_p12 = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json",
                           "--pkcs12", p12, "--cert-password", "s3cret"});
    EXPECT_EQ(with_p12.status, 0) << with_p12.err;
    // OpenSSL has no reason text for a system error: its number stands in.
    const std::string missing = (logs_.path() / "missing.pem").string();
    auto no_file = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--client-cert",
                          missing, "--client-key", pki_->path("client.key")});
    EXPECT_EQ(no_file.status, 2);
    EXPECT_NE(no_file.err.find(": Failed to load client certificate '" + missing + "': error:80000002:system library:"),
              std::string::npos)
        << no_file.err;
    EXPECT_NE(no_file.err.find(":reason(2):"), std::string::npos) << no_file.err;
    EXPECT_EQ(no_file.err.find("::"), std::string::npos) << no_file.err;

    auto wrong_pw = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--pkcs12", p12,
                           "--cert-password", "nope"});
    EXPECT_EQ(wrong_pw.status, 2);
    EXPECT_NE(wrong_pw.err.find("Failed to decrypt PKCS12 '" + p12 + "' (wrong password?): "), std::string::npos)
        << wrong_pw.err;
    EXPECT_EQ(wrong_pw.err.find("nope"), std::string::npos);
}

// A client identity exported without a MAC opens with its password and one warning; a wrong
// password still fails with the decryption message.
TEST_F(HttpsProbe, ClientPkcs12WithoutAMac) {
    const auto port = s_server("leaf-chain.pem", {"-tls1_3", "-Verify", "1", "-CAfile", ca()});
    const std::string in = " -in " + pki_->path("client.pem") + " -inkey " + pki_->path("client.key");
    const std::string p12 = (logs_.path() / "nomac.p12").string();
    const std::string empty = (logs_.path() / "nomac-empty.p12").string();
    ASSERT_EQ(testsupport::sh("openssl pkcs12 -export -nomac" + in + " -passout pass:s3cret -out " + p12), 0);
    ASSERT_EQ(testsupport::sh("openssl pkcs12 -export -nomac" + in + " -passout pass: -out " + empty), 0);
    const std::string warning = " carries no MAC, so its integrity is not checked\n";

    struct Case {
        std::string file, password;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {p12, "s3cret", 0, "Warning: PKCS12 file '" + p12 + "'" + warning},
        {empty, "", 0, "Warning: PKCS12 file '" + empty + "'" + warning},
        {p12, "nope", 2, "Failed to decrypt PKCS12 '" + p12 + "' (wrong password?): "},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.env = {{"BRENK_CERT_PASSWORD", c.password}};
        auto r = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json",
                        "--pkcs12", c.file},
                       o);
        EXPECT_EQ(r.status, c.status) << c.file << " / " << c.password << "\n" << r.err;
        const auto at = r.err.find(c.err);
        EXPECT_NE(at, std::string::npos) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err.find("carries no MAC", at + c.err.size()), std::string::npos) << "one warning: " << r.err;
            EXPECT_EQ(connection_of(r).at("http_response_code"), 200);
        }
    }
}

// The demand record holds the chain as the server presented it, its own certificate first,
// whichever way the demand came: after a TLS 1.3 handshake, or as the handshake-failure alert
// of a TLS 1.2 server that had sent a CertificateRequest.
TEST_F(HttpsProbe, ClientCertificateDemandKeepsThePresentedChain) {
    for (const std::string version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        const auto port = s_server("leaf-chain.pem", {version, "-Verify", "1", "-CAfile", ca()});
        auto r = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--format", "json"});
        EXPECT_EQ(r.status, 6) << r.err;
        ASSERT_FALSE(r.out.empty()) << r.err;
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc.at("connection").value("client_auth_required", false), true);
        const json& certs = doc.at("certificates");
        ASSERT_EQ(certs.size(), 2u) << certs.dump();  // the root came from the local trust, not the server
        EXPECT_EQ(certs[0].at("common_name"), "Test Leaf");
        EXPECT_EQ(certs[1].at("common_name"), "Probe Test Intermediate");
        const auto ids = diagnosis_ids(doc.at("diagnosis"));
        EXPECT_TRUE(has(ids, "mtls.viewer.certificate-required")) << r.out;
        EXPECT_FALSE(has(ids, "tls.handshake.no-shared-cipher")) << r.out;

        // The key is compared with the server's own certificate.
        RunOptions trusted;
        trusted.env["SSL_CERT_FILE"] = ca();
        auto match = brenk({"verify-key", url(port), "--key", pki_->path("leaf.key")}, trusted);
        EXPECT_EQ(match.status, 0) << match.out << match.err;
        auto other = brenk({"verify-key", url(port), "--key", pki_->path("client.key")}, trusted);
        EXPECT_EQ(other.status, 7) << other.out << other.err;
    }
}

// A TLS 1.3 server that sends its certificate_required alert and closes at once: the request
// write then races the close. Whichever wins, the run is the demand.
TEST_F(HttpsProbe, DemandFromAServerThatClosesRightAfterItsAlert) {
    const auto port = peers::free_port();
    const auto script = logs_.write("tls13_require_cert.py",
                                    "import socket, ssl, sys\n"
                                    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                                    "ctx.minimum_version = ssl.TLSVersion.TLSv1_3\n"
                                    "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
                                    "ctx.load_verify_locations(sys.argv[4])\n"
                                    "ctx.verify_mode = ssl.CERT_REQUIRED\n"
                                    "srv = socket.socket()\n"
                                    "srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                    "srv.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                    "srv.listen(16)\n"
                                    "while True:\n"
                                    "    conn, _ = srv.accept()\n"
                                    "    try:\n"
                                    "        ctx.wrap_socket(conn, server_side=True).close()\n"
                                    "    except (ssl.SSLError, OSError):\n"
                                    "        pass\n"
                                    "    conn.close()\n");
    Child server({"/usr/bin/python3", script.string(), std::to_string(port), pki_->path("leaf-chain.pem"),
                  pki_->path("leaf.key"), ca()},
                 logs_.path() / "python-tls.log");
    ASSERT_TRUE(server.wait_for_port(port)) << server.log();
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto r = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--format", "json"});
        ASSERT_EQ(r.status, 6) << r.err;
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc.at("certificates").at(0).at("common_name"), "Test Leaf");
        EXPECT_TRUE(has(diagnosis_ids(doc.at("diagnosis")), "mtls.viewer.certificate-required")) << r.out;
        EXPECT_EQ(r.err.find("Failed to send"), std::string::npos) << r.err;
    }
}

// A client certificate the server rejects after a TLS 1.3 handshake fails the target with the
// server's reason, so the diagnoses name it as they do for TLS 1.2.
TEST_F(HttpsProbe, RefusedClientCertificateFailsTheTarget) {
    const std::string d = logs_.path().string();
    // A certificate of the trusted CA that is not meant for clients.
    ASSERT_EQ(testsupport::sh("cd " + d + " && openssl req -new -key " + pki_->path("client.key") +
                              " -subj /CN=Server-Only -out so.csr 2>/dev/null && printf "
                              "'extendedKeyUsage=serverAuth\n' > so.ext && openssl x509 -req -in so.csr -CA " +
                              ca() + " -CAkey " + pki_->path("ca.key") +
                              " -set_serial 77 -days 7300 -extfile so.ext -out server-only.pem 2>/dev/null"),
              0);
    const auto port = s_server("leaf-chain.pem", {"-tls1_3", "-Verify", "1", "-verify_return_error", "-CAfile", ca()});
    struct Case {
        std::string cert, key;
        std::string alert;  // OpenSSL's text of the server's alert
        std::string id;
    };
    const std::vector<Case> cases = {
        {pki_->path("self.pem"), pki_->path("self.key"), "tlsv1 alert unknown ca", "mtls.viewer.unknown-ca"},
        {pki_->path("expired-chain.pem"), pki_->path("leaf.key"), "sslv3 alert certificate expired",
         "mtls.viewer.certificate-expired"},
        {d + "/server-only.pem", pki_->path("client.key"), "sslv3 alert unsupported certificate",
         "mtls.viewer.bad-certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert);
        auto r = brenk({"diagnose", url(port), "--ca-cert", ca(), "--no-trust-check", "--format", "json",
                        "--client-cert", c.cert, "--client-key", c.key});
        EXPECT_EQ(r.status, 2) << r.err;
        const std::string line = "Error: " + url(port) + ": The server refused the client certificate: error:";
        const auto at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << r.err;
        if (at != std::string::npos) {
            EXPECT_NE(r.err.find(c.alert, at), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("Warning: Error reading HTTP response"), std::string::npos) << r.err;
        ASSERT_FALSE(r.out.empty()) << r.err;
        const json record = json::parse(r.out).at(0);
        EXPECT_TRUE(has(diagnosis_ids(record.at("diagnosis")), c.id)) << r.out;
    }
}

// A TLS 1.3 server that asked for a client certificate, took what it got and then reset the
// connection without a reply: a read error like any other, with or without a certificate sent.
TEST_F(HttpsProbe, OtherReadErrorsAfterACertificateRequestStayWarnings) {
    const auto port = peers::free_port();
    const auto script = logs_.write("tls13_optional_cert.py",
                                    "import socket, ssl, struct, sys\n"
                                    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                                    "ctx.minimum_version = ssl.TLSVersion.TLSv1_3\n"
                                    "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
                                    "ctx.load_verify_locations(sys.argv[4])\n"
                                    "ctx.verify_mode = ssl.CERT_OPTIONAL\n"
                                    "srv = socket.socket()\n"
                                    "srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                    "srv.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                    "srv.listen(16)\n"
                                    "while True:\n"
                                    "    conn, _ = srv.accept()\n"
                                    "    try:\n"
                                    "        tls = ctx.wrap_socket(conn, server_side=True)\n"
                                    "        tls.recv(4096)\n"
                                    "        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                                    "        tls.close()\n"
                                    "    except (ssl.SSLError, OSError):\n"
                                    "        pass\n"
                                    "    conn.close()\n");
    Child server({"/usr/bin/python3", script.string(), std::to_string(port), pki_->path("leaf-chain.pem"),
                  pki_->path("leaf.key"), ca()},
                 logs_.path() / "python-tls-optional.log");
    ASSERT_TRUE(server.wait_for_port(port)) << server.log();
    for (const bool with_cert : {true, false}) {
        SCOPED_TRACE(with_cert ? "client certificate sent" : "no client certificate");
        std::vector<std::string> args = {url(port), "--ca-cert", ca(), "--no-trust-check", "--format", "json"};
        if (with_cert) args.insert(args.end(), {"--client-cert", pki_->path("client.pem"), "--client-key",
                                                pki_->path("client.key")});
        auto r = brenk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Warning: Error reading HTTP response: Connection reset by peer (os error 104)\n"),
                  std::string::npos)
            << r.err;
        ASSERT_FALSE(r.out.empty()) << r.err;
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc.at("certificates").at(0).at("common_name"), "Test Leaf");
        EXPECT_EQ(doc.at("connection").at("http_response_code"), 0);
        EXPECT_FALSE(doc.at("connection").contains("client_auth_required")) << r.out;
        EXPECT_FALSE(has(diagnosis_ids(doc.value("diagnosis", json::array())), "mtls.viewer.certificate-required"))
            << r.out;
    }
}

// A TLS 1.2 server that refuses with the certificate-required alert during the handshake: a
// relay in front of `openssl s_server -tls1_2 -Verify 1` rewrites its handshake-failure alert.
TEST_F(HttpsProbe, CertificateRequiredAlertDuringTls12Handshake) {
    const auto upstream = s_server("leaf-chain.pem", {"-tls1_2", "-Verify", "1", "-CAfile", ca()});
    ScriptServer relay([upstream](ScriptServer::Io& io) {
        const int up = peers::connect_loopback(upstream);
        if (up < 0) return;
        // Server to client: whole records; a plain alert record 15 03 03 00 02 02 28 becomes 02 74.
        std::thread downstream([up, &io] {
            std::string from_server;
            char buf[16384];
            ssize_t n;
            while ((n = ::recv(up, buf, sizeof buf, 0)) > 0) {
                from_server.append(buf, static_cast<std::size_t>(n));
                while (from_server.size() >= 5) {
                    std::size_t len = (static_cast<unsigned char>(from_server[3]) << 8) |
                                      static_cast<unsigned char>(from_server[4]);
                    if (from_server.size() < 5 + len) break;
                    std::string record = from_server.substr(0, 5 + len);
                    from_server.erase(0, 5 + len);
                    if (record[0] == 0x15 && len == 2 && record[6] == 0x28) record[6] = 0x74;
                    io.write(record);
                }
            }
        });
        // Client to server, until the client leaves.
        for (std::string more; !(more = io.read_some(16384)).empty();)
            ::send(up, more.data(), more.size(), MSG_NOSIGNAL);
        ::shutdown(up, SHUT_RDWR);
        downstream.join();
        ::close(up);
    });
    auto r = brenk({url(relay.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    EXPECT_EQ(r.status, 6) << r.err;
    if (!r.out.empty()) {
        EXPECT_EQ(connection_of(r).at("client_auth_required"), true);
        EXPECT_EQ(json::parse(r.out).at("certificates").at(0).at("common_name"), "Test Leaf");
    }
}

TEST_F(HttpsProbe, ConnectionFailures) {
    const auto closed = peers::free_port();
    auto refused = brenk({url(closed, "127.0.0.1"), "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("TCP connection refused by 127.0.0.1:" + std::to_string(closed) +
                               " (port may not be open)"),
              std::string::npos)
        << refused.err;

    // A peer that accepts and never answers (for 5 minutes): the handshake's deadline ends the
    // probe. The bound is many times the 1 s deadline and far below the peer's patience.
    ScriptServer silent([](ScriptServer::Io& io) {
        io.read_some(4096);
        io.idle(std::chrono::minutes(5));
    });
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = brenk({url(silent.port(), "127.0.0.1"), "--no-trust-check", "--no-diagnose", "--timeout", "1",
                            "--read-timeout", "1"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(timed_out.status, 2);
    EXPECT_NE(timed_out.err.find("TLS handshake failed: the handshake was interrupted: a nonblocking read call "
                                 "would have blocked"),
              std::string::npos)
        << timed_out.err;

    // A peer that stops reading (until the probe leaves, at most 5 minutes): the write of the
    // body times out like a read, long before the peer would give up.
    ScriptServer deaf([](ScriptServer::Io& io) { io.idle(std::chrono::minutes(5)); },
                      pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    const auto body = logs_.write("body.bin", std::string(16 << 20, 'b'));
    const auto t0 = std::chrono::steady_clock::now();
    auto stuck = brenk({url(deaf.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--read-timeout",
                        "1", "--data-file", body.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(stuck.status, 2);
    EXPECT_NE(stuck.err.find(": Failed to send request body: a nonblocking write call would have blocked\n"),
              std::string::npos)
        << stuck.err;
}

// Timeouts longer than any system call takes mean no limit: against peers that answer, every
// value succeeds instead of failing at once, on HTTPS and on STARTTLS.
TEST_F(HttpsProbe, HugeTimeoutsNeverFireEarly) {
    ScriptServer web(
        [](ScriptServer::Io& io) {
            io.read_head();
            io.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        },
        pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    ScriptServer mail([](ScriptServer::Io&) {}, pki_->path("leaf-chain.pem"), pki_->path("leaf.key"),
                      [](ScriptServer::Io& io) {
                          io.write("220 ready\r\n");
                          io.read_line();
                          io.write("250 STARTTLS\r\n");
                          io.read_line();
                          io.write("220 go ahead\r\n");
                      });
    const std::vector<std::string> values = {"1", "2147483648", "10000000000", "9223372036854775808",
                                             "18446744073709551615"};
    for (const std::string option : {"--timeout", "--read-timeout"}) {
        for (const auto& value : values) {
            SCOPED_TRACE(option + " " + value);
            auto https = brenk({url(web.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format",
                                "json", option, value});
            ASSERT_EQ(https.status, 0) << https.err;
            EXPECT_EQ(connection_of(https).at("http_response_code"), 200);
            auto smtp = brenk({"--starttls", "smtp", "localhost:" + std::to_string(mail.port()), "--ca-cert", ca(),
                               "--no-trust-check", "--no-diagnose", "--format", "json", option, value});
            ASSERT_EQ(smtp.status, 0) << smtp.err;
            EXPECT_EQ(json::parse(smtp.out).at("certificates").at(0).at("common_name"), "Test Leaf");
        }
    }
    // A zero read timeout cannot be set.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {url(web.port())}, {"--starttls", "smtp", "localhost:" + std::to_string(mail.port())}}) {
        std::vector<std::string> full = args;
        full.insert(full.end(), {"--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--read-timeout", "0"});
        auto r = brenk(full);
        EXPECT_EQ(r.status, 2) << args.front();
        EXPECT_NE(r.err.find(": Failed to set read timeout: Invalid argument (os error 22)\n"), std::string::npos)
            << r.err;
    }
}

// Port 0 is refused as a port; a port beyond 65535 makes the URL itself invalid.
TEST_F(HttpsProbe, UrlPorts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://localhost:99999/", "Invalid URL: invalid port number"},
        {"https://localhost:65536/", "Invalid URL: invalid port number"},
        {"https://localhost:0/", "Invalid port number: 0"},
    };
    for (const auto& [target, message] : cases) {
        auto r = brenk({target, "--no-trust-check", "--no-diagnose"});
        EXPECT_EQ(r.status, 2) << target;
        EXPECT_NE(r.err.find("Error: " + target + ": " + message + "\n"), std::string::npos) << r.err;
    }
}

TEST_F(HttpsProbe, RequestBytesAsTheServerSeesThem) {
    ScriptServer server(
        [](ScriptServer::Io& io) {
            io.read_head();
            io.write("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Seen: yes\r\n\r\nok");
        },
        pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    const std::string port = std::to_string(server.port());
    auto get = brenk({url(server.port(), "localhost", "/a/b?q=1#frag"), "--ca-cert", ca(), "--no-trust-check",
                      "--no-diagnose", "--format", "json", "--show-body"});
    ASSERT_EQ(get.status, 0) << get.err;
    const json c = connection_of(get);
    EXPECT_EQ(c.at("http_response_code"), 201);
    EXPECT_EQ(c.at("http_reason"), "Created");
    EXPECT_EQ(c.at("http_body_excerpt"), "ok");
    EXPECT_EQ(c.at("http_headers")[1], (json{{"name", "x-seen"}, {"value", "yes"}}));

    auto post = brenk({url(server.port(), "localhost", "/submit"), "--ca-cert", ca(), "--no-trust-check",
                       "--no-diagnose", "--data", "a=1&b=2", "--header", "X-One: 1", "--header",
                       "Authorization: Bearer t0ken"});
    ASSERT_EQ(post.status, 0) << post.err;
    auto typed = brenk({url(server.port(), "localhost", "/t"), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose",
                        "--method", "options", "--data", "{}", "--header", "content-TYPE: application/json"});
    ASSERT_EQ(typed.status, 0) << typed.err;

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "GET /a/b HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(seen[1], "POST /submit HTTP/1.1\r\nHost: localhost:" + port +
                           "\r\nX-One: 1\r\nAuthorization: Bearer t0ken\r\nContent-Length: 7\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nConnection: close\r\n\r\na=1&b=2");
    EXPECT_EQ(seen[2], "OPTIONS /t HTTP/1.1\r\nHost: localhost:" + port +
                           "\r\ncontent-TYPE: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");

    // The verbose echo masks the credential.
    auto dbg = brenk({url(server.port(), "localhost", "/x"), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose",
                      "--debug", "--header", "Authorization: Bearer t0ken"});
    EXPECT_NE(dbg.err.find("* > Authorization: Bearer ****\n"), std::string::npos) << dbg.err;
    EXPECT_NE(dbg.err.find("* > Host: localhost:" + port + "\n"), std::string::npos) << dbg.err;
    EXPECT_EQ(dbg.err.find("t0ken"), std::string::npos);

    auto crlf = brenk({url(server.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--header",
                       "X-Bad: a\rb"});
    EXPECT_EQ(crlf.status, 2);
    EXPECT_NE(crlf.err.find("HTTP header contains invalid characters (CR/LF): X-Bad:a"), std::string::npos)
        << crlf.err;
    EXPECT_EQ(server.requests().size(), 4u);  // the handshake happened, no request was sent
}

TEST_F(HttpsProbe, ReplyLimits) {
    struct Case {
        std::string reply;
        std::vector<std::string> args;
        int code;
        std::string excerpt;  // empty: no excerpt
        bool truncated;
        std::string warning;
    };
    const std::string big(5000, 'b');
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\n\r\n" + big, {"--body-limit", "100"}, 200, std::string(100, 'b'), true, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {}, 200, "hello", false, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {"--body-limit", "0"}, 200, "", true, ""},
        {std::string(70000, 'x'), {}, 0, "", false,
         "Warning: Could not parse HTTP status line: " + std::string(100, 'x') + "\n"},
        {"", {}, 0, "", false, "Warning: No response data received\n"},
        {"SSH-2.0-\x1b[31mfake\r\n\r\n", {}, 0, "", false, "Warning: Could not parse HTTP status line: SSH-2.0-\\x1b[31mfake"},
    };
    for (const auto& c : cases) {
        ScriptServer server(
            [&c](ScriptServer::Io& io) {
                io.read_head();
                if (!c.reply.empty()) io.write(c.reply);
            },
            pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
        std::vector<std::string> args = {url(server.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose",
                                         "--format", "json", "--show-body"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = brenk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json conn = connection_of(r);
        EXPECT_EQ(conn.at("http_response_code"), c.code) << c.reply.substr(0, 40);
        if (c.excerpt.empty())
            EXPECT_FALSE(conn.contains("http_body_excerpt")) << conn.dump();
        else
            EXPECT_EQ(conn.at("http_body_excerpt"), c.excerpt);
        EXPECT_EQ(conn.value("http_body_truncated", false), c.truncated);
        if (!c.warning.empty()) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
    }
}

TEST_F(HttpsProbe, TricklingReplyEndsAtTheDeadline) {
    ScriptServer server(
        [](ScriptServer::Io& io) {
            io.read_head();
            io.write("HTTP/1.1 200 OK\r\n\r\n");
            for (int i = 0; i < 600; ++i) {  // 2 minutes of trickle, until the probe leaves
                if (!io.write("x") || !io.idle(std::chrono::milliseconds(200))) return;
            }
        },
        pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    const auto start = std::chrono::steady_clock::now();
    auto r = brenk({url(server.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json",
                    "--show-body", "--read-timeout", "1"});
    // The 1 s read deadline ends it long before the trickle does, even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << r.err;
    const json c = connection_of(r);
    EXPECT_EQ(c.at("http_response_code"), 200);
    const std::string body = c.at("http_body_excerpt");
    EXPECT_GE(body.size(), 1u);
    EXPECT_LT(body.size(), 30u);
}

TEST_F(HttpsProbe, OverridesKeepTheTargetName) {
    const auto port = s_server("leaf-chain.pem");
    const std::string p = std::to_string(port);
    auto resolved = brenk({url(port, "API.test"), "--resolve", "api.test:" + p + ":10.255.255.1,127.0.0.1",
                           "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json", "--timeout",
                           "2"});
    ASSERT_EQ(resolved.status, 0) << resolved.err;
    EXPECT_EQ(connection_of(resolved).at("connect_override"),
              "--resolve api.test:" + p + " -> 10.255.255.1,127.0.0.1:" + p);

    auto moved = brenk({url(443, "api.test"), "--connect-to", "api.test:443:127.0.0.1:" + p, "--ca-cert", ca(),
                        "--no-trust-check", "--no-diagnose", "--format", "json"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    const json c = connection_of(moved);
    EXPECT_EQ(c.at("connect_override"), "--connect-to api.test:443 -> 127.0.0.1:" + p);
    EXPECT_EQ(c.at("peer_address"), "127.0.0.1:" + p);

    // The name is still checked: other.test is not in the certificate.
    auto mismatch = brenk({url(port, "other.test"), "--resolve", "other.test:" + p + ":127.0.0.1", "--ca-cert", ca(),
                           "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(mismatch.status, 2);
    EXPECT_NE(mismatch.err.find("TLS certificate does not match the hostname"), std::string::npos) << mismatch.err;

    const auto closed = peers::free_port();
    auto unreachable = brenk({url(443, "api.test"), "--connect-to", "api.test:443:127.0.0.1:" + std::to_string(closed),
                              "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(unreachable.status, 2);
    EXPECT_NE(unreachable.err.find("--connect-to could not reach any target (127.0.0.1:" + std::to_string(closed) +
                                   ": Connection refused (os error 111))"),
              std::string::npos)
        << unreachable.err;
}

// An address target matches the IP entries of its certificate, IPv4 and IPv6 in any spelling.
TEST_F(HttpsProbe, AddressTargetsMatchTheirIpEntries) {
    const std::string line = "Hostname matches certificate SANs/CN: ";
    const auto v4 = s_server("addr-chain.pem");
    const auto v6 = s_server("addr-chain.pem", {}, true);
    const auto unlisted = s_server("other-chain.pem");
    struct Case {
        std::string host;
        std::uint16_t port;
        bool no_verify;
        int status;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", v4, false, 0, "true"},
        {"[::1]", v6, false, 0, "true"},
        {"[0:0:0:0:0:0:0:1]", v6, false, 0, "true"},
        // The address is not in the certificate: verification refuses it, and with --no-verify
        // the report says it does not match.
        {"127.0.0.1", unlisted, true, 3, "false"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {url(c.port, c.host), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose"};
        if (c.no_verify) args.push_back("--no-verify");
        auto r = brenk(args);
        EXPECT_EQ(r.status, c.status) << c.host << "\n" << r.err;
        EXPECT_NE(r.out.find(line + c.shown + "\n"), std::string::npos) << c.host << "\n" << r.out;
    }
    auto refused = brenk({url(unlisted, "127.0.0.1"), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(refused.status, 2) << refused.err;
}

// OpenSSL's default trust named by SSL_CERT_FILE and SSL_CERT_DIR: a hashed directory that
// holds exactly the file's certificates stands in for the file, any other keeps both.
TEST_F(HttpsProbe, TrustFromTheEnvironment) {
    const auto port = s_server("leaf-chain.pem");
    const auto d = logs_.path();
    ASSERT_EQ(testsupport::sh("cd " + d.string() + " && mkdir same other && cat " + ca() + " " +
                              pki_->path("self.pem") + " > bundle.pem && cp " + ca() + " " + pki_->path("self.pem") +
                              " same/ && cp " + pki_->path("self.pem") + " " + pki_->path("client.pem") +
                              " other/ && openssl rehash same other"),
              0);
    struct Case {
        std::string file, dir;
    };
    const std::vector<Case> cases = {
        {"bundle.pem", "same"},   // the directory stands in for the file
        {"bundle.pem", "other"},  // as many certificates, not the same ones: the file counts
        {"other/none.pem", "same"},
    };
    for (const auto& c : cases) {
        RunOptions env;
        env.env["SSL_CERT_FILE"] = (d / c.file).string();
        env.env["SSL_CERT_DIR"] = (d / c.dir).string();
        auto r = brenk({url(port), "--no-trust-check", "--no-diagnose"}, env);
        EXPECT_EQ(r.status, 0) << c.file << " " << c.dir << "\n" << r.err;
    }
    RunOptions without;
    without.env["SSL_CERT_FILE"] = pki_->path("self.pem");
    without.env["SSL_CERT_DIR"] = (d / "other").string();
    EXPECT_EQ(brenk({url(port), "--no-trust-check", "--no-diagnose"}, without).status, 2);
}

// diagnose over the network: a good target has no diagnosis, an incomplete chain is named.
TEST_F(HttpsProbe, DiagnoseOfLiveTargets) {
    const auto good = s_server("leaf-chain.pem");
    auto ok = brenk({"diagnose", url(good), "--ca-cert", ca(), "--no-trust-check", "--format", "json"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    const json records = json::parse(ok.out);
    ASSERT_EQ(records.size(), 1u) << ok.out;
    EXPECT_EQ(records[0].at("target"), url(good));
    EXPECT_EQ(records[0].at("diagnosis"), json::array());

    const auto incomplete = s_server("leaf.pem");
    auto bad = brenk({"diagnose", url(incomplete), "--ca-cert", ca(), "--no-trust-check", "--format", "json"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    const json failed = json::parse(bad.out);
    ASSERT_EQ(failed.size(), 1u) << bad.out;
    std::vector<std::string> ids;
    for (const auto& d : failed[0].at("diagnosis")) ids.push_back(d.at("id"));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "tls.handshake.chain-incomplete"), ids.end()) << bad.out;
}

}  // namespace

namespace {

// A live reply that looks like a CloudFront error page gets context notes and its diagnoses.
TEST_F(HttpsProbe, EdgeReplyGetsContextNotesAndDiagnoses) {
    ScriptServer edge(
        [](ScriptServer::Io& io) {
            io.read_head();
            const std::string body =
                "<HTML><HEAD><TITLE>ERROR: The request could not be satisfied</TITLE></HEAD><BODY>"
                "<H1>403 ERROR</H1><H2>The request could not be satisfied.</H2>Request blocked.</BODY></HTML>";
            io.write("HTTP/1.1 403 Forbidden\r\nServer: CloudFront\r\nX-Cache: Error from cloudfront\r\n"
                     "Via: 1.1 0123456789abcdef.cloudfront.net (CloudFront)\r\nX-Amz-Cf-Pop: FRA56-P1\r\n"
                     "Content-Type: text/html\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        },
        pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    auto r = brenk({url(edge.port()), "--ca-cert", ca(), "--no-trust-check", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json report = json::parse(r.out);
    EXPECT_EQ(report.at("connection").at("http_response_code"), 403);
    bool status_note = false;
    for (const auto& note : report.at("context")) {
        EXPECT_EQ(note.at("service"), "cloudfront") << note;
        if (note.at("kind") == "status") status_note = true;
    }
    EXPECT_TRUE(status_note) << report.at("context");
    std::vector<std::string> ids;
    for (const auto& d : report.at("diagnosis")) ids.push_back(d.at("id"));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "cloudfront.edge.waf-blocked"), ids.end()) << r.out;

    auto quiet = brenk({url(edge.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    const json plain = json::parse(quiet.out);
    EXPECT_TRUE(!plain.contains("context") || plain.at("context").empty()) << quiet.out;
}

}  // namespace
