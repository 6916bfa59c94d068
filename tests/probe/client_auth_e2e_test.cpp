// Client certificates end to end: the built binary against servers that ask for one, demand
// one, or refuse the one they got (openssl s_server, Python's ssl server, and relays in front of
// s_server that change its alerts).
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/https_fixture.hpp"
#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using peers::Child;
using peers::ScriptServer;
using testsupport::RunOptions;
using testsupport::RunResult;

// HKDF-Expand-Label of TLS 1.3 with SHA-256 and an empty context.
std::string expand_label(const std::string& secret, const std::string& label, std::size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr), EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    std::string prefix = "tls13 ", digest = "SHA256", key = secret, name = label;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix.data(), prefix.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, name.data(), name.size()),
        OSSL_PARAM_construct_end()};
    std::string out(length, '\0');
    if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1) return {};
    return out;
}

// AES-128-GCM over one TLS 1.3 record body with the record header as additional data; the tag
// follows the ciphertext. Opening fails (nullopt) when the tag does not match.
std::optional<std::string> gcm(bool seal, const std::string& key, const std::string& nonce, const std::string& header,
                               const std::string& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    const std::size_t body = seal ? in.size() : in.size() - 16;
    if (!seal && in.size() < 16) return std::nullopt;
    std::string out(body, '\0');
    int n = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, u(key), u(nonce), seal ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &n, u(header), static_cast<int>(header.size())) != 1 ||
        EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(in), static_cast<int>(body)) !=
            1)
        return std::nullopt;
    std::string tag = seal ? std::string(16, '\0') : in.substr(body);
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), nullptr, &n) != 1) return std::nullopt;
    if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) return std::nullopt;
    return seal ? out + tag : out;
}

// The server's first application traffic secret of the connection with this client random, from
// the key log openssl s_server writes.
std::optional<std::string> server_traffic_secret(const std::filesystem::path& keylog, const std::string& random) {
    std::istringstream lines(testsupport::read_file(keylog));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string label, client, secret;
        if (!(fields >> label >> client >> secret) || label != "SERVER_TRAFFIC_SECRET_0") continue;
        long n = 0;
        std::unique_ptr<unsigned char, void (*)(unsigned char*)> r(OPENSSL_hexstr2buf(client.c_str(), &n),
                                                                   [](unsigned char* p) { OPENSSL_free(p); });
        if (!r || std::string(reinterpret_cast<char*>(r.get()), static_cast<std::size_t>(n)) != random) continue;
        std::unique_ptr<unsigned char, void (*)(unsigned char*)> s(OPENSSL_hexstr2buf(secret.c_str(), &n),
                                                                   [](unsigned char* p) { OPENSSL_free(p); });
        if (s) return std::string(reinterpret_cast<char*>(s.get()), static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// A relay in front of openssl s_server that gives every fatal alert the server sends the
// description `alert`: in the clear during a TLS 1.2 handshake, and in TLS 1.3 (where the server
// refuses in its first record under the application keys) by opening that record with the secret
// of the server's key log, changing the alert and sealing it again. TLS_AES_128_GCM_SHA256 only.
class AlertRelay {
public:
    AlertRelay(std::uint16_t upstream, std::filesystem::path keylog, unsigned char alert)
        : server_([=](ScriptServer::Io& io) { relay(io, upstream, keylog, alert); }) {}
    std::uint16_t port() const { return server_.port(); }

private:
    static void rewrite(std::string& record, unsigned char alert, const std::optional<std::string>& secret) {
        if (record[0] == 0x15 && record.size() == 7) {
            record[6] = static_cast<char>(alert);
            return;
        }
        if (record[0] != 0x17 || !secret) return;
        const std::string key = expand_label(*secret, "key", 16);
        const std::string nonce = expand_label(*secret, "iv", 12);  // sequence number 0
        const std::string header = record.substr(0, 5);
        auto plain = gcm(false, key, nonce, header, record.substr(5));
        if (!plain || plain->size() != 3 || (*plain)[2] != 0x15) return;  // not the alert
        (*plain)[1] = static_cast<char>(alert);
        if (auto sealed = gcm(true, key, nonce, header, *plain)) record = header + *sealed;
    }

    static void relay(ScriptServer::Io& io, std::uint16_t upstream, const std::filesystem::path& keylog,
                      unsigned char alert) {
        const int up = peers::connect_loopback(upstream);
        if (up < 0) return;
        // The ClientHello's random names the connection in the key log.
        std::string hello;
        for (std::string more; hello.size() < 43 && !(more = io.read_some(16384)).empty();) hello += more;
        const std::string random = hello.size() >= 43 ? hello.substr(11, 32) : std::string();
        ::send(up, hello.data(), hello.size(), MSG_NOSIGNAL);
        // The key log holds the secret once the handshake is under way: read it record by record.
        peers::relay_server_records(
            io, up, [&](std::string& record) { rewrite(record, alert, server_traffic_secret(keylog, random)); });
    }

    ScriptServer server_;
};

class ClientAuth : public peers::HttpsTest {};

TEST_F(ClientAuth, ClientCertificateDemand) {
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
TEST_F(ClientAuth, ClientPkcs12WithoutAMac) {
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
TEST_F(ClientAuth, ClientCertificateDemandKeepsThePresentedChain) {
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
TEST_F(ClientAuth, DemandFromAServerThatClosesRightAfterItsAlert) {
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
TEST_F(ClientAuth, RefusedClientCertificateFailsTheTarget) {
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
TEST_F(ClientAuth, OtherReadErrorsAfterACertificateRequestStayWarnings) {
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
TEST_F(ClientAuth, CertificateRequiredAlertDuringTls12Handshake) {
    const auto upstream = s_server("leaf-chain.pem", {"-tls1_2", "-Verify", "1", "-CAfile", ca()});
    ScriptServer relay([upstream](ScriptServer::Io& io) {
        const int up = peers::connect_loopback(upstream);
        if (up < 0) return;
        // A plain alert record 15 03 03 00 02 02 28 from the server becomes 02 74.
        peers::relay_server_records(io, up, [](std::string& record) {
            if (record[0] == 0x15 && record.size() == 7 && record[6] == 0x28) record[6] = 0x74;
        });
    });
    auto r = brenk({url(relay.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    EXPECT_EQ(r.status, 6) << r.err;
    if (!r.out.empty()) {
        EXPECT_EQ(connection_of(r).at("client_auth_required"), true);
        EXPECT_EQ(json::parse(r.out).at("certificates").at(0).at("common_name"), "Test Leaf");
    }
}

// A client certificate given for a server whose CertificateRequest lists no signature algorithm
// OpenSSL may sign with it goes out empty: the demand is reported as without a certificate, and
// only the banner says that the one given was not sent, naming the reason where it is known.
TEST_F(ClientAuth, GivenCertificateThatWasNotSent) {
    const std::string d = logs_.path().string();
    // Client certificates of the trusted CA with an Ed25519, a P-384 and an RSA key.
    ASSERT_EQ(testsupport::sh("set -e; cd " + d + "; mk() { openssl genpkey -algorithm $2 -out $1.key 2>/dev/null; " +
                              "openssl req -new -key $1.key -subj \"/CN=$1 client\" -out $1.csr 2>/dev/null; " +
                              "openssl x509 -req -in $1.csr -CA " + ca() + " -CAkey " + pki_->path("ca.key") +
                              " -set_serial $3 -days 7300 -out $1.pem 2>/dev/null; }; mk ed25519 ED25519 81; " +
                              "mk p384 'EC -pkeyopt ec_paramgen_curve:P-384' 82; " +
                              "mk rsa 'RSA -pkeyopt rsa_keygen_bits:2048' 83"),
              0);
    const std::string banner = "\n[mTLS REQUIRED] This server requires client certificate authentication.\n";
    const std::string no_fit =
        "  The client certificate given was not sent: none of the signature algorithms the server accepts fits "
        "its key.\n";
    const std::string not_sent = "  The client certificate given was not sent.\n";
    const std::string shown = "  The server's certificate chain is shown below for reference.\n";
    struct Case {
        std::string name, client;
        std::vector<std::string> server;
        int status;
        std::string line;  // the banner's second line; empty when the server answered
    };
    const std::vector<Case> cases = {
        {"Ed25519 key, TLS 1.3", "ed25519", {"-client_sigalgs", "RSA+SHA256:ECDSA+SHA256"}, 6, no_fit},
        {"Ed25519 key, TLS 1.2", "ed25519", {"-tls1_2", "-client_sigalgs", "RSA+SHA256:ECDSA+SHA256"}, 6, no_fit},
        // TLS 1.3 ties each ECDSA algorithm to one curve; TLS 1.2 does not.
        {"P-384 key, TLS 1.3", "p384", {"-client_sigalgs", "ECDSA+SHA256"}, 6, no_fit},
        {"P-384 key, TLS 1.2", "p384", {"-tls1_2", "-client_sigalgs", "ECDSA+SHA256"}, 0, ""},
        // The listed algorithm fits the key, but SHA-1 is below the client's security level.
        {"RSA key, SHA-1 only", "rsa", {"-tls1_2", "-client_sigalgs", "RSA+SHA1", "-cipher", "DEFAULT@SECLEVEL=0"},
         6, not_sent},
    };
    const auto without_latencies = [](json c) {
        for (const char* k : {"dns_latency", "l4_latency", "l7_latency"}) c.erase(k);
        return c;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> server = {"-Verify", "1", "-verify_return_error", "-CAfile", ca()};
        server.insert(server.end(), c.server.begin(), c.server.end());
        const auto port = s_server("leaf-chain.pem", server);
        const std::vector<std::string> base = {url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose"};
        std::vector<std::string> given = base;
        given.insert(given.end(), {"--client-cert", d + "/" + c.client + ".pem", "--client-key",
                                   d + "/" + c.client + ".key"});

        auto pretty = brenk(given);
        EXPECT_EQ(pretty.status, c.status) << pretty.err;
        if (c.line.empty()) {
            EXPECT_EQ(pretty.out.find("[mTLS REQUIRED]"), std::string::npos) << pretty.out;
            continue;
        }
        EXPECT_EQ(pretty.out.find(banner + c.line + shown), 0u) << pretty.out;
        EXPECT_EQ(pretty.out.find("Re-run with"), std::string::npos) << pretty.out;

        // Without a certificate the banner is the old one, and the record is the same either way.
        auto bare = brenk(base);
        EXPECT_EQ(bare.status, 6) << bare.err;
        EXPECT_EQ(bare.out.find(banner + "  Re-run with --client-cert <pem> --client-key <pem> or --pkcs12 <p12> "
                                         "--cert-password ... to authenticate.\n" + shown),
                  0u)
            << bare.out;
        EXPECT_EQ(bare.out.find("not sent"), std::string::npos) << bare.out;

        std::vector<std::string> as_json = given;
        as_json.insert(as_json.end(), {"--format", "json"});
        std::vector<std::string> bare_json = base;
        bare_json.insert(bare_json.end(), {"--format", "json"});
        auto sent = brenk(as_json);
        auto unsent = brenk(bare_json);
        EXPECT_EQ(sent.status, 6) << sent.err;
        const json record = connection_of(sent);
        EXPECT_EQ(record.value("client_auth_required", false), true) << sent.out;
        EXPECT_EQ(without_latencies(record), without_latencies(connection_of(unsent)));
    }
}

// A client certificate that was sent and refused is never the demand, whatever the alert and
// protocol version; without one sent, the same alerts after a CertificateRequest are the demand.
TEST_F(ClientAuth, RefusalOrDemandByAlertAndCertificate) {
    struct Alert {
        unsigned char code;
        std::string text;  // OpenSSL's
    };
    const Alert bad_certificate{42, "sslv3 alert bad certificate"};
    const Alert access_denied{49, "tlsv1 alert access denied"};
    const Alert handshake_failure{40, "sslv3 alert handshake failure"};
    const std::string refused = "The server refused the client certificate: error:";
    const std::string failed = "TLS handshake failed: the handshake failed: error:";
    const std::string read_warning = "Warning: Error reading HTTP response: error:";
    struct Row {
        std::string version;
        Alert alert;
        bool cert_sent;
        int status;
        std::string message;  // on stderr, before the alert's text
    };
    // TLS 1.2 ends the handshake with the alert, silently; TLS 1.3 the first read, with a warning.
    std::vector<Row> rows;
    for (const Alert& alert : {bad_certificate, access_denied, handshake_failure}) {
        rows.push_back({"-tls1_2", alert, false, 6, ""});
        rows.push_back({"-tls1_3", alert, false, 6, read_warning});
    }
    // TLS 1.2 refuses during the handshake; TLS 1.3 after it, on the first read, where an alert
    // that does not speak of the certificate is a read error like any other.
    rows.push_back({"-tls1_2", bad_certificate, true, 2, failed});
    rows.push_back({"-tls1_2", access_denied, true, 2, failed});
    rows.push_back({"-tls1_2", handshake_failure, true, 2, failed});
    rows.push_back({"-tls1_3", bad_certificate, true, 2, refused});
    rows.push_back({"-tls1_3", access_denied, true, 2, refused});
    rows.push_back({"-tls1_3", handshake_failure, true, 0, read_warning});

    // The server demands a certificate and refuses one it cannot verify; the relays change its alert.
    std::map<std::pair<std::string, unsigned char>, std::unique_ptr<AlertRelay>> relays;
    for (const std::string version : {"-tls1_2", "-tls1_3"}) {
        const auto keylog = logs_.path() / ("keylog" + version);
        const auto port = s_server("leaf-chain.pem", {version, "-Verify", "1", "-verify_return_error", "-CAfile", ca(),
                                                      "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-keylogfile",
                                                      keylog.string()});
        for (const Alert& a : {bad_certificate, access_denied, handshake_failure})
            relays[{version, a.code}] = std::make_unique<AlertRelay>(port, keylog, a.code);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version + ", " + row.alert.text + (row.cert_sent ? ", certificate sent" : ", none sent"));
        const std::string target = url(relays.at({row.version, row.alert.code})->port());
        std::vector<std::string> args = {target, "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format",
                                         "json"};
        if (row.cert_sent)
            args.insert(args.end(), {"--client-cert", pki_->path("self.pem"), "--client-key", pki_->path("self.key")});
        auto r = brenk(args);
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.status == 6) {
            EXPECT_EQ(connection_of(r).value("client_auth_required", false), true) << r.out;
        } else if (!r.out.empty()) {
            EXPECT_FALSE(connection_of(r).contains("client_auth_required")) << r.out;
        }
        if (row.message.empty()) continue;
        const std::string lead = row.status == 2 ? "Error: " + target + ": " + row.message : row.message;
        const auto at = r.err.find(lead);
        EXPECT_NE(at, std::string::npos) << r.err;
        if (at == std::string::npos) continue;
        const auto line_end = r.err.find('\n', at);
        EXPECT_NE(r.err.substr(at, line_end - at).find(":" + row.alert.text + ":"), std::string::npos) << r.err;
    }
}

}  // namespace
