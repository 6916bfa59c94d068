// Pure parts of the probes: handshake messages, the client-certificate test, the reply parser,
// the request head, the connector's failures and the proxy credentials' decoding.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "probe/proxy.hpp"
#include "probe/tls/internal.hpp"
#include "probe/tls/tls.hpp"
#include "support/probe_peers.hpp"

namespace {

// A capture holding the given error lines.
tls::VerifyCapture capture_with(const std::vector<std::pair<int, int>>& depth_errors) {
    tls::VerifyCapture c;
    for (const auto& [depth, err] : depth_errors) c.record(nullptr, false, depth, err);
    return c;
}

TEST(HandshakeError, MessageChoice) {
    const std::string verify_failed =
        "the handshake failed: error:0A000086:SSL routines:tls_post_process_server_certificate:certificate verify "
        "failed:../ssl/statem/statem_clnt.c:1889:";
    struct Case {
        std::string failure;
        std::vector<std::pair<int, int>> lines;
        bool ca_given;
        std::string starts_with;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {"the handshake failed: unexpected EOF", {}, false, "TLS handshake failed: the handshake failed: unexpected EOF",
         ""},
        // Host-name mismatch wins even with a missing issuer among the lines.
        {verify_failed + ": hostname mismatch",
         {{0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}, {0, X509_V_ERR_HOSTNAME_MISMATCH}},
         false,
         "TLS certificate does not match the hostname being validated.",
         "\n  Chain validation details: depth 0: unable to get local issuer certificate (unknown); depth 0: hostname "
         "mismatch (unknown)\n  Underlying error: " +
             verify_failed + ": hostname mismatch"},
        // Missing issuer and no recorded line: chain-incomplete without subject or details.
        {verify_failed + ": unable to get local issuer certificate", {}, false,
         "TLS chain incomplete: could not build a trusted path to a root CA. The server did not send the "
         "intermediate CA certificate, and brenk",
         "(diagnostic only)\n  Underlying error: "},
        // A chain failing for another reason gets the trust-store hint, or the --ca-cert one.
        {verify_failed + ": certificate has expired", {{0, X509_V_ERR_CERT_HAS_EXPIRED}}, false,
         "TLS handshake failed: " + verify_failed + ": certificate has expired\nHint: OpenSSL could not find",
         "--no-verify to skip certificate verification\n  Chain validation details: depth 0: certificate has expired "
         "(unknown)"},
        {verify_failed + ": certificate has expired", {{0, X509_V_ERR_CERT_HAS_EXPIRED}}, true,
         "TLS handshake failed: " + verify_failed +
             ": certificate has expired\n  The provided --ca-cert bundle did not verify the server chain.",
         "root.\n  Chain validation details: depth 0: certificate has expired (unknown)"},
        // A self-signed chain never gets the chain-incomplete message.
        {verify_failed + ": unable to get local issuer certificate",
         {{1, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN}, {0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}},
         false,
         "TLS handshake failed: ",
         "\nHint: OpenSSL could not find the CA certificates"},
    };
    for (const auto& c : cases) {
        const auto msg =
            capture_with(c.lines).handshake_error(c.failure, c.ca_given, tls::HandshakeAdvice::CheckOptions).message();
        EXPECT_EQ(msg.rfind(c.starts_with, 0), 0u) << msg;
        EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
    }
}

// verify-key's advice names only its target and the trust variables; the first line, the chain
// details and the underlying error stay those of check so diagnoses still match.
TEST(HandshakeError, VerifyKeyAdviceNamesOnlyTheEnvironment) {
    const std::string verify_failed =
        "the handshake failed: error:0A000086:SSL routines:tls_post_process_server_certificate:certificate verify "
        "failed:../ssl/statem/statem_clnt.c:1889:";
    struct Case {
        std::string failure;
        std::pair<int, int> line;
        std::string first_line;
        std::vector<std::string> check_only;  // named by check's advice, never by verify-key's
        std::vector<std::string> both;        // named by both
    };
    const std::vector<Case> cases = {
        {verify_failed + ": hostname mismatch", {0, X509_V_ERR_HOSTNAME_MISMATCH},
         "TLS certificate does not match the hostname being validated. The server presented a certificate whose "
         "SANs/CN do not cover the host in the target URL.",
         {"--resolve", "--connect-to", "--sni", "--no-verify"}, {}},
        {verify_failed + ": self-signed certificate", {0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
         "TLS handshake failed: " + verify_failed + ": self-signed certificate",
         {"--ca-cert", "--no-verify"}, {"SSL_CERT_FILE", "SSL_CERT_DIR"}},
        {verify_failed + ": unable to get local issuer certificate", {0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
         "TLS chain incomplete: could not build a trusted path to a root CA.", {"--ca-cert", "--no-verify"}, {}},
    };
    using tls::HandshakeAdvice;
    for (const auto& c : cases) {
        const auto capture = capture_with({c.line});
        const std::string check = capture.handshake_error(c.failure, false, HandshakeAdvice::CheckOptions).message();
        const std::string vk = capture.handshake_error(c.failure, false, HandshakeAdvice::EnvironmentOnly).message();
        EXPECT_NE(vk, check);
        EXPECT_EQ(vk.substr(0, vk.find('\n')), check.substr(0, check.find('\n'))) << vk;
        EXPECT_EQ(vk.rfind(c.first_line, 0), 0u) << vk;
        const auto tail = check.find("\n  Chain validation details: ");
        ASSERT_NE(tail, std::string::npos) << check;
        EXPECT_EQ(vk.substr(vk.size() - (check.size() - tail)), check.substr(tail)) << vk;
        for (const auto& option : c.check_only) {
            EXPECT_NE(check.find(option), std::string::npos) << option << " in\n" << check;
            EXPECT_EQ(vk.find(option), std::string::npos) << option << " in\n" << vk;
        }
        for (const auto& name : c.both) {
            EXPECT_NE(check.find(name), std::string::npos) << name << "\n" << check;
            EXPECT_NE(vk.find(name), std::string::npos) << name << "\n" << vk;
        }
    }
}

TEST(HandshakeError, SubjectOfTheLastMissingIssuerLine) {
    peers::Pki pki;
    FILE* f = std::fopen(pki.path("leaf.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* leaf = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(leaf, nullptr);
    tls::VerifyCapture c;
    c.record(leaf, false, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    c.record(leaf, true, 0, 0);  // the same certificate again is not captured twice
    EXPECT_EQ(c.chain().size(), 1u);
    X509_free(leaf);
    const auto msg =
        c.handshake_error("the handshake failed: certificate verify failed: unable to get local issuer certificate",
                          false, tls::HandshakeAdvice::CheckOptions)
            .message();
    EXPECT_NE(msg.find("intermediate CA certificate for 'Test Org, Test Leaf', and brenk"), std::string::npos) << msg;
    EXPECT_NE(msg.find("\n  Chain validation details: depth 0: unable to get local issuer certificate (Test Org, "
                       "Test Leaf)\n  Underlying error: "),
              std::string::npos)
        << msg;
}

// The client-certificate facts read from the handshake messages and alerts.
TEST(ClientAuthFacts, FromTheHandshakeMessages) {
    const std::string request("\x0d\x00\x00\x04\x01\x01\x00\x00", 8);
    const std::string empty12("\x0b\x00\x00\x03\x00\x00\x00", 7);
    const std::string empty13("\x0b\x00\x00\x04\x00\x00\x00\x00", 8);
    const std::string empty13_context("\x0b\x00\x00\x06\x02\x01\x02\x00\x00\x00", 10);
    const std::string one12("\x0b\x00\x00\x08\x00\x00\x05\x00\x00\x02\x30\x00", 12);
    const std::string one13("\x0b\x00\x00\x09\x00\x00\x00\x05\x00\x00\x02\x30\x00", 13);
    struct Message {
        bool sent;
        int type;
        std::string bytes;
    };
    struct Case {
        std::string name;
        std::vector<Message> messages;
        bool tls13;
        tls::ClientAuthFacts want;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false, {false, false, std::nullopt}},
        {"request, empty TLS 1.2 certificate, handshake failure",
         {{false, SSL3_RT_HANDSHAKE, request}, {true, SSL3_RT_HANDSHAKE, empty12}, {false, SSL3_RT_ALERT, "\x02\x28"}},
         false, {true, false, 40}},
        {"request, TLS 1.2 certificate", {{false, SSL3_RT_HANDSHAKE, request}, {true, SSL3_RT_HANDSHAKE, one12}}, false,
         {true, true, std::nullopt}},
        {"empty TLS 1.3 certificate", {{true, SSL3_RT_HANDSHAKE, empty13}}, true, {false, false, std::nullopt}},
        {"empty TLS 1.3 certificate with a request context", {{true, SSL3_RT_HANDSHAKE, empty13_context}}, true,
         {false, false, std::nullopt}},
        {"TLS 1.3 certificate, unknown CA", {{true, SSL3_RT_HANDSHAKE, one13}, {false, SSL3_RT_ALERT, "\x02\x30"}},
         true, {false, true, 48}},
        {"a received certificate and a sent request count for nothing",
         {{false, SSL3_RT_HANDSHAKE, one12}, {true, SSL3_RT_HANDSHAKE, request}}, false, {false, false, std::nullopt}},
        {"warnings and sent alerts are no refusal",
         {{false, SSL3_RT_ALERT, std::string("\x01\x00", 2)}, {true, SSL3_RT_ALERT, "\x02\x2a"}}, false,
         {false, false, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls::VerifyCapture capture;
        for (const auto& m : c.messages) capture.record_message(m.sent, m.type, m.bytes, c.tls13);
        const tls::ClientAuthFacts got = capture.client_auth();
        EXPECT_EQ(got.requested, c.want.requested);
        EXPECT_EQ(got.cert_sent, c.want.cert_sent);
        EXPECT_EQ(got.alert, c.want.alert);
    }
}

TEST(ClientAuthRequired, Texts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"error:0A00045C:SSL routines::tlsv13 alert certificate required:ssl/record/rec_layer_s3.c:1605:SSL alert "
         "number 116",
         true},
        {"SSLV3 ALERT CERTIFICATE REQUIRED", true},
        {"peer did not return a certificate", true},
        {"tlsv1 alert handshake failure ... CLIENT_CERTIFICATE", true},
        {"tlsv1 alert handshake failure", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tls::is_client_auth_required(text), want) << text;
}

TEST(ResponseCapture, Parse) {
    struct Case {
        std::string raw;
        std::size_t limit;
        std::uint16_t status;
        std::optional<std::string> reason;
        std::vector<http::HttpHeader> headers;
        std::string body;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, 200, "OK", {{"content-length", "5"}}, "hello", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 200, "OK", {{"content-length", "5"}}, "", true},
        // a body of exactly the limit is whole; one byte more is cut
        {"HTTP/1.1 200 OK\r\n\r\nhello", 5, 200, "OK", {}, "hello", false},
        {"HTTP/1.1 200 OK\r\n\r\nhello!", 5, 200, "OK", {}, "hello", true},
        {"HTTP/1.1 200", 10, 200, std::nullopt, {}, "", false},
        {"HTTP/1.1 +200 Fine  \r\n\r\n", 10, 200, "Fine", {}, "", false},
        {"HTTP/1.1  200 OK\r\n\r\n", 10, 0, "200 OK", {}, "", false},
        {"HTTP/1.1 70000 Big\r\n\r\n", 10, 0, "Big", {}, "", false},
        {"HTTP/1.1 404 Not Found\r\nX-Thing :  a:b \r\nno colon\r\n : empty name\r\nx-thing: 2\r\n\r\nab", 1, 404,
         "Not Found", {{"x-thing", "a:b"}, {"x-thing", "2"}}, "a", true},
        {"", 10, 0, std::nullopt, {}, "", false},
        {"abc", 10, 0, std::nullopt, {}, "", false},
    };
    for (const auto& c : cases) {
        const auto p = tls::HttpResponseCapture::parse(c.raw, c.limit);
        EXPECT_EQ(p.status_code, c.status) << c.raw;
        EXPECT_EQ(p.reason, c.reason) << c.raw;
        EXPECT_EQ(p.headers, c.headers) << c.raw;
        EXPECT_EQ(p.body, c.body) << c.raw;
        EXPECT_EQ(p.truncated, c.truncated) << c.raw;
    }
    EXPECT_EQ(tls::HttpResponseCapture::parse("HTTP/1.1 200 OK\r\n\r\n\xff", 10).body_text(), "\xEF\xBF\xBD");
    EXPECT_EQ(tls::HttpResponseCapture::parse("HTTP/1.1 200 OK\r\n\r\n", 10).body_text(), std::nullopt);
}

TEST(RequestHead, ContentTypeAndForbiddenBytes) {
    tls::HttpsProbeOptions o;
    o.method = "POST";
    o.body = "x=1";
    o.headers = {{"content-type ", "text/plain"}};  // a trailing blank: not the content type
    auto h = tls::build_request_head(o, "/p", "example.test");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->text,
              "POST /p HTTP/1.1\r\nHost: example.test\r\ncontent-type : text/plain\r\nContent-Length: 3\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(h->form_content_type);

    o.headers = {{"X-Ok", "1"}, {"X-Bad", "a\nb"}};
    auto bad = tls::build_request_head(o, "/", "example.test");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "HTTP header contains invalid characters (CR/LF): X-Bad:a\nb");
}

TEST(Connector, BuildFailures) {
    peers::Pki pki;
    testsupport::TempDir dir;
    const auto garbage = dir.write("garbage.p12", "not a pkcs12 file");
    struct Case {
        tls::TlsClientOptions options;
        std::string prefix;
    };
    std::vector<Case> cases(7);
    cases[0].options.ca_cert = (dir.path() / "missing.pem").string();
    cases[0].prefix = "Failed to load custom CA certificate '" + (dir.path() / "missing.pem").string() + "': error:";
    cases[1].options.client_cert = pki.path("client.pem");
    cases[1].prefix = "Client certificate and private key do not match: error:";
    cases[2].options.client_cert = pki.path("client.pem");
    cases[2].options.client_key = pki.path("leaf.key");
    // OpenSSL refuses a key that does not belong to the certificate already while loading it.
    cases[2].prefix = "Failed to load client private key '" + pki.path("leaf.key") + "': error:";
    cases[3].options.pkcs12 = garbage.string();
    cases[3].prefix = "Failed to parse PKCS12 file '" + garbage.string() + "': error:";
    cases[4].options.pkcs12 = (dir.path() / "none.p12").string();
    cases[4].prefix = "Failed to read PKCS12 file '" + (dir.path() / "none.p12").string() + "': ";
    cases[5].options.cipher_list = "NOT-A-CIPHER";
    cases[5].prefix = "Invalid cipher list 'NOT-A-CIPHER': error:";
    cases[6].options.cipher_suites = "TLS_NOPE";
    cases[6].prefix = "Invalid TLS 1.3 cipher suites 'TLS_NOPE': error:";
    for (const auto& c : cases) {
        auto r = tls::build_connector(c.options);
        ASSERT_FALSE(r) << c.prefix;
        EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    }
    // Both identities given: only the PEM pair is used (the PKCS#12 path is never read).
    tls::TlsClientOptions both;
    both.client_cert = pki.path("client.pem");
    both.client_key = pki.path("client.key");
    both.pkcs12 = (dir.path() / "none.p12").string();
    both.min_tls = cli::TlsVersionArg::Tls1_3;
    both.max_tls = cli::TlsVersionArg::Tls1_2;  // builds; every handshake would fail
    EXPECT_TRUE(tls::build_connector(both));
}

TEST(UrlParser, Parts) {
    struct Case {
        std::string url;
        std::string scheme, host;
        std::optional<std::string> port;
        std::string path;
        std::optional<std::string> user, password;
    };
    const std::vector<Case> cases = {
        {"https://Api.Example.TEST:443/a/b?q=1#f", "https", "api.example.test", "443", "/a/b", {}, {}},
        {"HTTPS://example.test", "https", "example.test", {}, "/", {}, {}},
        {"https://example.test:8443?x", "https", "example.test", "8443", "/", {}, {}},
        {"http://proxy.test:80", "http", "proxy.test", "80", "/", {}, {}},  // a written default port stays
        {"http://u:p%40ss@proxy.test:3128/", "http", "proxy.test", "3128", "/", "u", "p%40ss"},
        {"http://u@proxy.test", "http", "proxy.test", {}, "/", "u", {}},
        {"https://[2001:DB8::1]:8443/x", "https", "[2001:db8::1]", "8443", "/x", {}, {}},
        {"https://h.test:/p", "https", "h.test", {}, "/p", {}, {}},
        {"https://h.test:00443/", "https", "h.test", "443", "/", {}, {}},
        {"https://h.test:65535/", "https", "h.test", "65535", "/", {}, {}},
    };
    for (const auto& c : cases) {
        auto p = tls::parse_url(c.url);
        ASSERT_TRUE(p) << c.url << ": " << p.error();
        EXPECT_EQ(p->scheme, c.scheme) << c.url;
        EXPECT_EQ(p->host, c.host) << c.url;
        EXPECT_EQ(p->port, c.port) << c.url;
        EXPECT_EQ(p->path, c.path) << c.url;
        EXPECT_EQ(p->user, c.user) << c.url;
        const auto password = p->password ? std::optional<std::string>(p->password->view()) : std::nullopt;
        EXPECT_EQ(password, c.password) << c.url;
    }
    for (const char* bad : {"example.test", "https:/example.test", "https://", "https://ex ample.test/",
                            "https://[::1/", "https://[nothex]:1/", "https://h.test:12a/", "https://h<t>/",
                            "https://h.test:1234567/", "https://h.test:65536/", "https://h.test:99999/"}) {
        EXPECT_FALSE(tls::parse_url(bad)) << bad;
    }
}

TEST(ProxyCredentials, PercentDecoding) {
    EXPECT_EQ(proxy::percent_decode("p%3Aq%40%zz%4").view(), "p:q@%zz%4");
    EXPECT_EQ(proxy::percent_decode("%FF").view(), "\xEF\xBF\xBD");
    // Every byte invalid: the text triples in length.
    EXPECT_EQ(proxy::percent_decode("%FF%FE%C3").view(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(proxy::percent_decode("%C3%A9t%E9").view(), "\xC3\xA9t\xEF\xBF\xBD");
}

}  // namespace
