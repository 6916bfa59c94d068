// The HTTPS probe end to end: the built binary against openssl s_server and scripted TLS peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/https_fixture.hpp"
#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using peers::ScriptServer;
using testsupport::RunOptions;

// An empty subclass of peers::HttpsTest, so every TEST_F below runs under the suite name
// HttpsProbe. The helpers used throughout (s_server, url, ca, brenk, connection_of, pki_, logs_)
// all come from the base.
class HttpsProbe : public peers::HttpsTest {};

// One s_server with the full chain is probed three times, as pretty text, JSON and YAML. Each run
// must exit 0, and each checks fields that the other formats also carry.
TEST_F(HttpsProbe, GoodTargetInEveryFormat) {
    const auto port = s_server("leaf-chain.pem");
    const std::string u = url(port);

    // The pretty report names both the leaf and the intermediate by common name, so both
    // certificates that leaf-chain.pem holds reached the probe.
    auto pretty = brenk({u, "--ca-cert", ca(), "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_NE(pretty.out.find("HTTP response code: 200"), std::string::npos) << pretty.out;
    EXPECT_NE(pretty.out.find("Connected to: 127.0.0.1:" + std::to_string(port)), std::string::npos) << pretty.out;
    EXPECT_NE(pretty.out.find("Chain verification: ok"), std::string::npos) << pretty.out;
    EXPECT_NE(pretty.out.find("Common Name  : Test Leaf"), std::string::npos) << pretty.out;
    EXPECT_NE(pretty.out.find("Common Name  : Probe Test Intermediate"), std::string::npos) << pretty.out;

    auto js = brenk({u, "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    ASSERT_EQ(js.status, 0) << js.err;
    // ordered_json keeps the keys in the order they were printed. Plain json would sort them and
    // hide a change of order from the comparison below.
    const auto doc = nlohmann::ordered_json::parse(js.out);
    // Two entries means the leaf plus the intermediate, exactly as the server sent them.
    ASSERT_EQ(doc.at("certificates").size(), 2u);
    const auto& c = doc.at("connection");
    std::vector<std::string> keys;
    for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
    // Declared order; the body and its flag are dropped by the driver without --show-body.
    const std::vector<std::string> want = {"dns_latency", "l4_latency", "l7_latency", "tls_version",
                                           "tls_cipher", "tls_cipher_iana", "negotiated_protocol",
                                           "http_response_code", "http_reason", "http_headers", "verify_result",
                                           "chain_validation_errors", "peer_address"};
    // The whole key list is compared, so adding, removing or reordering a connection field breaks
    // this test.
    EXPECT_EQ(keys, want) << c.dump();
    EXPECT_EQ(c.at("http_response_code"), 200);
    EXPECT_EQ(c.at("peer_address"), "127.0.0.1:" + std::to_string(port));
    // at() throws on a missing key, so the key must be present and hold null, not be left out.
    EXPECT_EQ(c.at("negotiated_protocol"), nullptr);  // s_server without -alpn selects nothing
    // A chain that verified leaves verify_result null. The --no-verify test below shows it holding
    // the failure text instead.
    EXPECT_TRUE(c.at("verify_result").is_null());
    EXPECT_TRUE(c.at("l7_latency").is_number_unsigned());
    EXPECT_EQ(c.at("tls_version"), "TLSv1.3");

    auto yaml = brenk({u, "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "yaml"});
    ASSERT_EQ(yaml.status, 0) << yaml.err;
    EXPECT_NE(yaml.out.find("\nconnection:\n"), std::string::npos) << yaml.out;
    EXPECT_NE(yaml.out.find("  http_response_code: 200\n"), std::string::npos) << yaml.out;
    // The PEM chain is not part of the default YAML output.
    EXPECT_EQ(yaml.out.find("pem_chain"), std::string::npos);
}

// The server accepts h2 and http/1.1. The test checks which one the probe's offer leads it to
// pick.
TEST_F(HttpsProbe, AlpnOfferFollowsTheHttpProtocol) {
    const auto port = s_server("leaf-chain.pem", {"-alpn", "h2,http/1.1"});
    // Asking for http2 makes the server choose h2, and the probe still finishes but warns on
    // stderr that it only frames HTTP/1.1.
    auto h2 = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json",
                     "--http-protocol", "http2"});
    EXPECT_EQ(connection_of(h2).at("negotiated_protocol"), "h2");
    EXPECT_NE(h2.err.find("Warning: Server negotiated HTTP/2 but brenk only implements HTTP/1.1 framing."),
              std::string::npos)
        << h2.err;
    // With the default offer the server settles on http/1.1, and stderr must not mention HTTP/2 at
    // all.
    auto h1 = brenk({url(port), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    EXPECT_EQ(connection_of(h1).at("negotiated_protocol"), "http/1.1");
    EXPECT_EQ(h1.err.find("HTTP/2"), std::string::npos) << h1.err;
}

// Each case starts its own s_server and expects exit status 2, with the listed parts appearing in
// order after the "Error: <url>: " anchor on stderr.
TEST_F(HttpsProbe, HandshakeFailuresExplainThemselves) {
    pki_->add_leaf("partial", "Partial Wildcard", "DNS:w*.example.test");
    struct Case {
        std::string cert;
        // When false no --ca-cert is passed. The self.pem case relies on this to get the "could
        // not find the CA certificates" hint.
        bool with_ca;
        std::vector<std::string> expected;  // parts of the error line, in order
        std::string host = "localhost";     // any other name is resolved to 127.0.0.1
    };
    // Cases in order: self-signed leaf without a CA, a name mismatch by host, the same mismatch by
    // address, a partial wildcard, a leaf sent without its intermediate, and an expired leaf under
    // a supplied bundle.
    const std::vector<Case> cases = {
        {"self.pem", false,
         {"TLS handshake failed: the handshake failed: error:", "certificate verify failed",
          "\nHint: OpenSSL could not find the CA certificates needed to verify this chain.",
          "Chain validation details: depth 0: self-signed certificate (localhost)"}},
        {"other-chain.pem", true,
         {"TLS certificate does not match the hostname being validated.",
          "Chain validation details: depth 0: hostname mismatch (Test Org, other.test)",
          "Underlying error: the handshake failed: error:", ": hostname mismatch"}},
        // An address target fails on the address, not on the trust of the chain.
        {"other-chain.pem", true,
         {"TLS certificate does not match the hostname being validated.",
          "Chain validation details: depth 0: IP address mismatch (Test Org, other.test)",
          "Underlying error: the handshake failed: error:", ": IP address mismatch"},
         "127.0.0.1"},
        // A wildcard covers a whole label only.
        {"partial-chain.pem", true,
         {"TLS certificate does not match the hostname being validated.",
          "Chain validation details: depth 0: hostname mismatch (Test Org, Partial Wildcard)"},
         "www.example.test"},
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
        std::vector<std::string> args = {url(port, c.host), "--no-trust-check", "--no-diagnose"};
        // Only cases that set with_ca add the bundle, so trust otherwise comes from whatever
        // default the probe uses.
        if (c.with_ca) args.insert(args.end(), {"--ca-cert", ca()});
        if (c.host != "localhost")
            args.insert(args.end(), {"--resolve", c.host + ":" + std::to_string(port) + ":127.0.0.1"});
        auto r = brenk(args);
        // Status 2 is a probe that could not finish, as opposed to 3 below, which finished with
        // verification failures.
        EXPECT_EQ(r.status, 2) << c.cert;
        // A failed handshake prints nothing on stdout; the whole explanation goes to stderr.
        EXPECT_TRUE(r.out.empty()) << r.out;
        std::size_t at = r.err.find("Error: " + url(port, c.host) + ": ");
        ASSERT_NE(at, std::string::npos) << r.err;
        // Each part is searched from where the previous one started, so order is enforced. A
        // missing part leaves `at` unchanged, and the later parts are still checked from the last
        // match.
        for (const auto& part : c.expected) {
            const auto found = r.err.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.cert << ": missing \"" << part << "\" in\n" << r.err;
            if (found != std::string::npos) at = found;
        }
    }
}

// With --no-verify the handshake goes on past every failure, the failures are listed, and the run
// ends with status 3 instead of 2.
TEST_F(HttpsProbe, NoVerifyRecordsEveryFailureAndExitsThree) {
    const auto port = s_server("self.pem");
    // The address target, the SNI wrong.test and a self-signed leaf issued for localhost together
    // produce two failures at depth 0: self-signed and hostname mismatch.
    auto r = brenk({url(port, "127.0.0.1"), "--no-verify", "--no-trust-check", "--no-diagnose", "--format", "json",
                    "--sni", "wrong.test"});
    EXPECT_EQ(r.status, 3) << r.err;
    const json c = connection_of(r);
    EXPECT_EQ(c.at("verify_result"), "hostname mismatch");
    EXPECT_EQ(c.at("verification_disabled"), true);
    // The list keeps the order in which the failures were recorded: trust first, name second.
    const std::vector<std::string> lines = c.at("chain_validation_errors");
    EXPECT_EQ(lines, (std::vector<std::string>{"depth 0: self-signed certificate (localhost)",
                                               "depth 0: hostname mismatch (localhost)"}));
    // Skipping verification still lets the HTTP exchange complete.
    EXPECT_EQ(c.at("http_response_code"), 200);
    EXPECT_NE(r.err.find("Warning: TLS certificate verification is disabled (--no-verify)."), std::string::npos);
}

TEST_F(HttpsProbe, ConnectionFailures) {
    // A port that nothing listens on, so the connect is refused at once.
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
        // The peer takes the client's first bytes, the ClientHello, and then says nothing. The
        // handshake is left waiting for a reply.
        io.read_some(4096);
        io.idle(std::chrono::minutes(5));
    });
    // Wall time is measured to prove that the 1 s deadline, not the peer's five-minute idle, ends
    // the run.
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = brenk({url(silent.port(), "127.0.0.1"), "--no-trust-check", "--no-diagnose", "--timeout", "1",
                            "--read-timeout", "1"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(timed_out.status, 2);
    // The deadline shows up as a would-block read inside the handshake, reported as an interrupted
    // handshake.
    EXPECT_NE(timed_out.err.find("TLS handshake failed: the handshake was interrupted: a nonblocking read call "
                                 "would have blocked"),
              std::string::npos)
        << timed_out.err;

    // A peer that stops reading (until the probe leaves, at most 5 minutes): the write of the
    // body times out like a read, long before the peer would give up.
    ScriptServer deaf([](ScriptServer::Io& io) { io.idle(std::chrono::minutes(5)); },
                      pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    // A 16 MiB (16 << 20 bytes) body is written to the log directory. It is large enough that the
    // write cannot complete while the peer does not read.
    const auto body = logs_.write("body.bin", std::string(16 << 20, 'b'));
    const auto t0 = std::chrono::steady_clock::now();
    // Only --read-timeout is given, and it also bounds the stalled body write.
    auto stuck = brenk({url(deaf.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--read-timeout",
                        "1", "--data-file", body.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(stuck.status, 2);
    // The failure names the body send and shows it as a would-block write.
    EXPECT_NE(stuck.err.find(": Failed to send request body: a nonblocking write call would have blocked\n"),
              std::string::npos)
        << stuck.err;
}

// Timeouts longer than any system call takes mean no limit: against peers that answer, every
// value succeeds instead of failing at once, on HTTPS and on STARTTLS.
TEST_F(HttpsProbe, HugeTimeoutsNeverFireEarly) {
    // This peer answers any request head with a 200 and a two-byte body, so every successful run
    // reports 200.
    ScriptServer web(
        [](ScriptServer::Io& io) {
            io.read_head();
            io.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        },
        pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    // The post-TLS script is empty, because only the certificates matter. The pre-TLS script plays
    // the SMTP greeting, answers the client's first line with 250 STARTTLS, and answers the
    // STARTTLS line with 220 before TLS starts.
    ScriptServer mail([](ScriptServer::Io&) {}, pki_->path("leaf-chain.pem"), pki_->path("leaf.key"),
                      [](ScriptServer::Io& io) {
                          io.write("220 ready\r\n");
                          io.read_line();
                          io.write("250 STARTTLS\r\n");
                          io.read_line();
                          io.write("220 go ahead\r\n");
                      });
    // The values run from one second up to very large numbers. Each must be accepted and must not
    // fire before these quick peers answer.
    const std::vector<std::string> values = {"1", "2147483648", "10000000000", "9223372036854775808",
                                             "18446744073709551615"};
    // Each option is set alone, 2 options × 5 values × 2 protocols giving 20 runs. SCOPED_TRACE
    // labels any failure with the option and value.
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
            // Seeing the leaf's common name shows the STARTTLS upgrade reached a TLS handshake
            // under the huge timeout.
            EXPECT_EQ(json::parse(smtp.out).at("certificates").at(0).at("common_name"), "Test Leaf");
        }
    }
    // A zero read timeout cannot be set.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {url(web.port())}, {"--starttls", "smtp", "localhost:" + std::to_string(mail.port())}}) {
        // The target part differs between HTTPS and STARTTLS; the remaining flags, ending in
        // --read-timeout 0, are shared.
        std::vector<std::string> full = args;
        full.insert(full.end(), {"--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--read-timeout", "0"});
        auto r = brenk(full);
        EXPECT_EQ(r.status, 2) << args.front();
        // Zero is refused when the socket option is set, and the OS error text is passed through.
        EXPECT_NE(r.err.find(": Failed to set read timeout: Invalid argument (os error 22)\n"), std::string::npos)
            << r.err;
    }
}

// Port 0 is refused as a port; a port beyond 65535 makes the URL itself invalid.
TEST_F(HttpsProbe, UrlPorts) {
    // Ports above 65535 fail while the URL is parsed. Port 0 parses but is then refused with its
    // own message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://localhost:99999/", "Invalid URL: invalid port number"},
        {"https://localhost:65536/", "Invalid URL: invalid port number"},
        {"https://localhost:0/", "Invalid port number: 0"},
    };
    for (const auto& [target, message] : cases) {
        auto r = brenk({target, "--no-trust-check", "--no-diagnose"});
        EXPECT_EQ(r.status, 2) << target;
        // The whole line is matched, from "Error: " through the newline, with the target echoed as
        // given.
        EXPECT_NE(r.err.find("Error: " + target + ": " + message + "\n"), std::string::npos) << r.err;
    }
}

TEST_F(HttpsProbe, RequestBytesAsTheServerSeesThem) {
    // The peer answers 201 with an X-Seen header and records each request it reads, so the exact
    // bytes the probe sent can be compared.
    ScriptServer server(
        [](ScriptServer::Io& io) {
            io.read_head();
            io.write("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Seen: yes\r\n\r\nok");
        },
        pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    const std::string port = std::to_string(server.port());
    // The query and fragment are in the URL, but the request line below carries only /a/b.
    auto get = brenk({url(server.port(), "localhost", "/a/b?q=1#frag"), "--ca-cert", ca(), "--no-trust-check",
                      "--no-diagnose", "--format", "json", "--show-body"});
    ASSERT_EQ(get.status, 0) << get.err;
    const json c = connection_of(get);
    EXPECT_EQ(c.at("http_response_code"), 201);
    EXPECT_EQ(c.at("http_reason"), "Created");
    EXPECT_EQ(c.at("http_body_excerpt"), "ok");
    // Index 0 holds Content-Length and index 1 holds X-Seen, with its name lowercased and its
    // value kept as sent.
    EXPECT_EQ(c.at("http_headers")[1], (json{{"name", "x-seen"}, {"value", "yes"}}));

    // --data turns the request into a POST. The user headers come first, then Content-Length 7 for
    // "a=1&b=2", a form Content-Type, and Connection: close.
    auto post = brenk({url(server.port(), "localhost", "/submit"), "--ca-cert", ca(), "--no-trust-check",
                       "--no-diagnose", "--data", "a=1&b=2", "--header", "X-One: 1", "--header",
                       "Authorization: Bearer t0ken"});
    ASSERT_EQ(post.status, 0) << post.err;
    // The method "options" is sent as OPTIONS. The user's content-TYPE keeps its spelling and
    // stops a default Content-Type from being added; "{}" gives Content-Length 2.
    auto typed = brenk({url(server.port(), "localhost", "/t"), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose",
                        "--method", "options", "--data", "{}", "--header", "content-TYPE: application/json"});
    ASSERT_EQ(typed.status, 0) << typed.err;

    // Requests are listed in arrival order: GET, POST, OPTIONS.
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
    // --debug echoes each request header on stderr prefixed with "* > ". The Authorization value
    // after the scheme is replaced by ****.
    EXPECT_NE(dbg.err.find("* > Authorization: Bearer ****\n"), std::string::npos) << dbg.err;
    EXPECT_NE(dbg.err.find("* > Host: localhost:" + port + "\n"), std::string::npos) << dbg.err;
    // The credential must not appear anywhere on stderr, not just on the echoed line.
    EXPECT_EQ(dbg.err.find("t0ken"), std::string::npos);

    // A header value holding a bare CR is rejected before any request bytes are written, with
    // status 2.
    auto crlf = brenk({url(server.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--header",
                       "X-Bad: a\rb"});
    EXPECT_EQ(crlf.status, 2);
    // The message quotes the header as name and value joined without the space, cut at the CR.
    EXPECT_NE(crlf.err.find("HTTP header contains invalid characters (CR/LF): X-Bad:a"), std::string::npos)
        << crlf.err;
    // Four entries are the GET, POST, OPTIONS and debug runs; the CR/LF run added none.
    EXPECT_EQ(server.requests().size(), 4u);  // the handshake happened, no request was sent
}

TEST_F(HttpsProbe, ReplyLimits) {
    struct Case {
        std::string reply;
        std::vector<std::string> args;
        int code;
        std::string excerpt;  // empty: no excerpt
        // The expected value of http_body_truncated; an absent key counts as false.
        bool truncated;
        std::string warning;
    };
    // 5000 bytes against a limit of 100 shows the excerpt cut to its limit.
    const std::string big(5000, 'b');
    // The cases are: a body with no length read to the limit, a body that fits, a zero limit
    // giving no excerpt but truncated, 70000 bytes with no line end, no reply at all, and a
    // non-HTTP banner whose escape byte must appear escaped as \x1b.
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
                // The empty-reply case writes nothing after reading the request head.
                if (!c.reply.empty()) io.write(c.reply);
            },
            pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
        std::vector<std::string> args = {url(server.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose",
                                         "--format", "json", "--show-body"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = brenk(args);
        // Every case exits 0. Unparseable or missing replies produce warnings on stderr, not a
        // failed probe.
        ASSERT_EQ(r.status, 0) << r.err;
        const json conn = connection_of(r);
        // No parsed status line leaves the code at 0.
        EXPECT_EQ(conn.at("http_response_code"), c.code) << c.reply.substr(0, 40);
        if (c.excerpt.empty())
            EXPECT_FALSE(conn.contains("http_body_excerpt")) << conn.dump();
        else
            EXPECT_EQ(conn.at("http_body_excerpt"), c.excerpt);
        // value() supplies false when the key is absent, so untruncated replies may omit it.
        EXPECT_EQ(conn.value("http_body_truncated", false), c.truncated);
        // Only the warning's first part is matched. For the long line it holds the first 100
        // characters of the status line.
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
            // 600 rounds × 200 ms is 120 s of one byte at a time. The loop stops as soon as a
            // write or idle fails, which happens once the probe has gone.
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
    // A read deadline that ends the body is not an error; the report still carries the 200 and
    // what arrived.
    ASSERT_EQ(r.status, 0) << r.err;
    const json c = connection_of(r);
    EXPECT_EQ(c.at("http_response_code"), 200);
    // At five bytes a second, a 1 s deadline leaves a few bytes. Requiring 1 to 29 allows for a
    // slow machine without allowing a read to the end.
    const std::string body = c.at("http_body_excerpt");
    EXPECT_GE(body.size(), 1u);
    EXPECT_LT(body.size(), 30u);
}

TEST_F(HttpsProbe, OverridesKeepTheTargetName) {
    const auto port = s_server("leaf-chain.pem");
    const std::string p = std::to_string(port);
    // The URL host is API.test, while --resolve names api.test with two addresses. Success shows
    // the override matched regardless of case, and --timeout 2 bounds each connect attempt.
    auto resolved = brenk({url(port, "API.test"), "--resolve", "api.test:" + p + ":10.255.255.1,127.0.0.1",
                           "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json", "--timeout",
                           "2"});
    ASSERT_EQ(resolved.status, 0) << resolved.err;
    // The report records the override in its lowercase form, with every address and the port.
    EXPECT_EQ(connection_of(resolved).at("connect_override"),
              "--resolve api.test:" + p + " -> 10.255.255.1,127.0.0.1:" + p);

    // The URL says port 443, but --connect-to sends the connection to the s_server port. The name
    // api.test is still what the certificate is checked against.
    auto moved = brenk({url(443, "api.test"), "--connect-to", "api.test:443:127.0.0.1:" + p, "--ca-cert", ca(),
                        "--no-trust-check", "--no-diagnose", "--format", "json"});
    ASSERT_EQ(moved.status, 0) << moved.err;
    const json c = connection_of(moved);
    EXPECT_EQ(c.at("connect_override"), "--connect-to api.test:443 -> 127.0.0.1:" + p);
    // peer_address is the redirected endpoint, not api.test:443.
    EXPECT_EQ(c.at("peer_address"), "127.0.0.1:" + p);

    // The name is still checked: other.test is not in the certificate.
    auto mismatch = brenk({url(port, "other.test"), "--resolve", "other.test:" + p + ":127.0.0.1", "--ca-cert", ca(),
                           "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(mismatch.status, 2);
    EXPECT_NE(mismatch.err.find("TLS certificate does not match the hostname"), std::string::npos) << mismatch.err;

    // --connect-to to a free port must fail with status 2 and list each target it tried with its
    // OS error.
    const auto closed = peers::free_port();
    auto unreachable = brenk({url(443, "api.test"), "--connect-to", "api.test:443:127.0.0.1:" + std::to_string(closed),
                              "--no-trust-check", "--no-diagnose"});
    EXPECT_EQ(unreachable.status, 2);
    EXPECT_NE(unreachable.err.find("--connect-to could not reach any target (127.0.0.1:" + std::to_string(closed) +
                                   ": Connection refused (os error 111))"),
              std::string::npos)
        << unreachable.err;
}

// An address target matches the IP entries of its certificate, IPv4 and IPv6 in any spelling,
// and nothing else: the report's verdict is the handshake's.
TEST_F(HttpsProbe, AddressTargetsMatchTheirIpEntries) {
    // These are the pretty report's match line and the indented detail line shown when an address
    // fails to match.
    const std::string line = "Hostname matches certificate SANs/CN: ";
    const std::string mismatch = "    depth 0: IP address mismatch (";
    pki_->add_leaf("cn-addr", "127.0.0.1", "");
    pki_->add_leaf("dns-addr", "Address Name", "DNS:127.0.0.1");
    pki_->add_leaf("wild-addr", "Address Wildcard", "DNS:*.0.0.1");
    const auto v4 = s_server("addr-chain.pem");
    // The third argument starts the server for the IPv6 cases reached through [::1] and its long
    // spelling.
    const auto v6 = s_server("addr-chain.pem", {}, true);
    const auto unlisted = s_server("other-chain.pem");
    const auto in_cn = s_server("cn-addr-chain.pem");
    const auto in_dns = s_server("dns-addr-chain.pem");
    const auto wildcard = s_server("wild-addr-chain.pem");
    struct Case {
        std::string host;
        std::uint16_t port;
        bool no_verify;
        int status;
        std::string shown;
    };
    // The first three cases are address spellings listed in IP entries and verify with status 0.
    // The last four use --no-verify, finish with status 3, and report false.
    const std::vector<Case> cases = {
        {"127.0.0.1", v4, false, 0, "true"},
        {"[::1]", v6, false, 0, "true"},
        {"[0:0:0:0:0:0:0:1]", v6, false, 0, "true"},
        // The address is not in an IP entry: verification refuses it, and with --no-verify the
        // report says it does not match, whatever names hold it.
        {"127.0.0.1", unlisted, true, 3, "false"},
        {"127.0.0.1", in_cn, true, 3, "false"},
        {"127.0.0.1", in_dns, true, 3, "false"},
        {"127.0.0.1", wildcard, true, 3, "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
        std::vector<std::string> args = {url(c.port, c.host), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose"};
        if (c.no_verify) args.push_back("--no-verify");
        auto r = brenk(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(line + c.shown + "\n"), std::string::npos) << r.out;
        // The mismatch detail line appears exactly when the run ended with status 3.
        EXPECT_EQ(r.out.find(mismatch) != std::string::npos, c.status == 3) << r.out;
        if (c.no_verify) {
            auto js = brenk({url(c.port, c.host), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose",
                             "--no-verify", "--format", "json"});
            // The JSON verdict for these --no-verify runs is the handshake's own "IP address
            // mismatch".
            EXPECT_EQ(connection_of(js).at("verify_result"), "IP address mismatch") << js.out;
        }
    }
    // Without --no-verify the same four servers make the probe fail with status 2, carrying the
    // same depth-0 detail.
    for (const auto port : {unlisted, in_cn, in_dns, wildcard}) {
        auto refused = brenk({url(port, "127.0.0.1"), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose"});
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find("depth 0: IP address mismatch"), std::string::npos) << refused.err;
    }
}

// OpenSSL's default trust named by SSL_CERT_FILE and SSL_CERT_DIR: a hashed directory that
// holds exactly the file's certificates stands in for the file, any other keeps both.
TEST_F(HttpsProbe, TrustFromTheEnvironment) {
    const auto port = s_server("leaf-chain.pem");
    const auto d = logs_.path();
    // bundle.pem holds the CA and self.pem. same/ holds exactly those two, while other/ holds
    // self.pem and client.pem. openssl rehash adds the hash links OpenSSL uses for directory
    // lookup.
    ASSERT_EQ(testsupport::sh("cd " + d.string() + " && mkdir same other && cat " + ca() + " " +
                              pki_->path("self.pem") + " > bundle.pem && cp " + ca() + " " + pki_->path("self.pem") +
                              " same/ && cp " + pki_->path("self.pem") + " " + pki_->path("client.pem") +
                              " other/ && openssl rehash same other"),
              0);
    struct Case {
        std::string file, dir;
    };
    // The third case names a file that was never created, so only the directory can supply the CA.
    const std::vector<Case> cases = {
        {"bundle.pem", "same"},   // the directory stands in for the file
        {"bundle.pem", "other"},  // as many certificates, not the same ones: the file counts
        {"other/none.pem", "same"},
    };
    for (const auto& c : cases) {
        RunOptions env;
        env.env["SSL_CERT_FILE"] = (d / c.file).string();
        env.env["SSL_CERT_DIR"] = (d / c.dir).string();
        // No --ca-cert is given, so trust comes only from the two environment variables.
        auto r = brenk({url(port), "--no-trust-check", "--no-diagnose"}, env);
        EXPECT_EQ(r.status, 0) << c.file << " " << c.dir << "\n" << r.err;
    }
    // Here neither the file (self.pem only) nor other/ holds the CA, so the chain cannot be
    // verified and the run fails with status 2.
    RunOptions without;
    without.env["SSL_CERT_FILE"] = pki_->path("self.pem");
    without.env["SSL_CERT_DIR"] = (d / "other").string();
    EXPECT_EQ(brenk({url(port), "--no-trust-check", "--no-diagnose"}, without).status, 2);
}

// diagnose over the network: a good target has no diagnosis, an incomplete chain is named.
TEST_F(HttpsProbe, DiagnoseOfLiveTargets) {
    const auto good = s_server("leaf-chain.pem");
    // diagnose prints a JSON array with one record per target, holding the target URL and its
    // diagnosis list.
    auto ok = brenk({"diagnose", url(good), "--ca-cert", ca(), "--no-trust-check", "--format", "json"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    const json records = json::parse(ok.out);
    ASSERT_EQ(records.size(), 1u) << ok.out;
    EXPECT_EQ(records[0].at("target"), url(good));
    // A healthy target gives an empty diagnosis array, not a missing key.
    EXPECT_EQ(records[0].at("diagnosis"), json::array());

    // leaf.pem omits the intermediate, so the chain cannot be built.
    const auto incomplete = s_server("leaf.pem");
    auto bad = brenk({"diagnose", url(incomplete), "--ca-cert", ca(), "--no-trust-check", "--format", "json"});
    // Even with status 2, stdout still holds the parseable record, whose diagnosis ids must
    // include the incomplete-chain id.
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
    // The peer replies 403 with the Server, X-Cache, Via and POP headers plus the HTML error page
    // that make the reply look like an edge error.
    ScriptServer edge(
        [](ScriptServer::Io& io) {
            io.read_head();
            // Content-Length is computed from the body, so the probe reads exactly this page.
            const std::string body =
                "<HTML><HEAD><TITLE>ERROR: The request could not be satisfied</TITLE></HEAD><BODY>"
                "<H1>403 ERROR</H1><H2>The request could not be satisfied.</H2>Request blocked.</BODY></HTML>";
            io.write("HTTP/1.1 403 Forbidden\r\nServer: CloudFront\r\nX-Cache: Error from cloudfront\r\n"
                     "Via: 1.1 0123456789abcdef.cloudfront.net (CloudFront)\r\nX-Amz-Cf-Pop: FRA56-P1\r\n"
                     "Content-Type: text/html\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        },
        pki_->path("leaf-chain.pem"), pki_->path("leaf.key"));
    // Diagnosis is left on, so the report carries context notes and diagnoses.
    auto r = brenk({url(edge.port()), "--ca-cert", ca(), "--no-trust-check", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json report = json::parse(r.out);
    EXPECT_EQ(report.at("connection").at("http_response_code"), 403);
    bool status_note = false;
    // Every context note must be attributed to the same service, and at least one must be of kind
    // status.
    for (const auto& note : report.at("context")) {
        EXPECT_EQ(note.at("service"), "cloudfront") << note;
        if (note.at("kind") == "status") status_note = true;
    }
    EXPECT_TRUE(status_note) << report.at("context");
    std::vector<std::string> ids;
    for (const auto& d : report.at("diagnosis")) ids.push_back(d.at("id"));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "cloudfront.edge.waf-blocked"), ids.end()) << r.out;

    // With --no-diagnose the context key is absent or empty.
    auto quiet = brenk({url(edge.port()), "--ca-cert", ca(), "--no-trust-check", "--no-diagnose", "--format", "json"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    const json plain = json::parse(quiet.out);
    EXPECT_TRUE(!plain.contains("context") || plain.at("context").empty()) << quiet.out;
}

}  // namespace
