// The forward-proxy tunnel of the HTTPS probe end to end: tinyproxy (with and without Basic
// authentication), stunnel in front of it for an https:// proxy, and scripted proxies.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using peers::Child;
using peers::ScriptServer;
using testsupport::RunOptions;
using testsupport::RunResult;

class ProxyTunnel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = new peers::Pki();
        web_port_ = peers::free_port();
        web_ = new Child({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(web_port_), "-cert",
                          pki_->path("leaf.pem"), "-cert_chain", pki_->path("int.pem"), "-key",
                          pki_->path("leaf.key"), "-www", "-quiet"},
                         pki_->dir.path() / "web.log");
        ASSERT_TRUE(web_->wait_for_port(web_port_)) << web_->log();
    }
    static void TearDownTestSuite() {
        delete web_;
        delete pki_;
    }

    // tinyproxy on a free port, optionally with Basic authentication.
    std::uint16_t tinyproxy(const std::string& basic_auth = {}) {
        const auto port = peers::free_port();
        std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n";
        if (!basic_auth.empty()) conf += "BasicAuth " + basic_auth + "\n";
        const auto path = dir_.write("tinyproxy" + std::to_string(port) + ".conf", conf);
        children_.push_back(std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", path.string()},
                                                    dir_.path() / ("tinyproxy" + std::to_string(port) + ".log")));
        EXPECT_TRUE(children_.back()->wait_for_port(port)) << children_.back()->log();
        return port;
    }

    static std::string target() { return "https://localhost:" + std::to_string(web_port_) + "/"; }
    static std::string proxy_url(std::uint16_t port, const std::string& userinfo = {}) {
        return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port);
    }
    static RunResult probe(std::vector<std::string> extra, RunOptions opts = {}) {
        std::vector<std::string> args = {target(), "--ca-cert", pki_->path("ca.pem"), "--no-trust-check",
                                         "--no-diagnose", "--format", "json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testsupport::brenk(args, opts);
    }

    static peers::Pki* pki_;
    static Child* web_;
    static std::uint16_t web_port_;
    testsupport::TempDir dir_;
    std::vector<std::unique_ptr<Child>> children_;
};

peers::Pki* ProxyTunnel::pki_ = nullptr;
Child* ProxyTunnel::web_ = nullptr;
std::uint16_t ProxyTunnel::web_port_ = 0;

TEST_F(ProxyTunnel, ThroughTinyproxy) {
    const auto port = tinyproxy();
    auto r = probe({"--proxy", proxy_url(port)});
    ASSERT_EQ(r.status, 0) << r.err;
    const json c = json::parse(r.out).at("connection");
    EXPECT_EQ(c.at("http_response_code"), 200);
    EXPECT_FALSE(c.contains("peer_address")) << c.dump();
    EXPECT_EQ(c.at("dns_latency"), 0);

    // The same proxy from the environment.
    RunOptions env;
    env.env["HTTPS_PROXY"] = proxy_url(port);
    auto from_env = probe({}, env);
    ASSERT_EQ(from_env.status, 0) << from_env.err;
    EXPECT_FALSE(json::parse(from_env.out).at("connection").contains("peer_address"));
}

TEST_F(ProxyTunnel, BasicAuthentication) {
    const auto port = tinyproxy("alice s3cret");
    auto refused = probe({"--proxy", proxy_url(port)});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(": Proxy CONNECT failed: HTTP/1.0 407 Proxy Authentication Required; "
                               "proxy-authenticate: Basic realm=\"Tinyproxy\"; server: tinyproxy/"),
              std::string::npos)
        << refused.err;

    // The password is percent-decoded before it is sent, and never shown.
    auto accepted = probe({"--proxy", proxy_url(port, "alice:s3c%72et"), "--debug"});
    ASSERT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_NE(accepted.err.find("* Using proxy: http://alice:****@127.0.0.1:" + std::to_string(port) + "/\n"),
              std::string::npos)
        << accepted.err;
    EXPECT_NE(accepted.err.find("* Proxy CONNECT tunnel established\n"), std::string::npos);
    EXPECT_EQ(accepted.err.find("s3c"), std::string::npos);

    auto wrong = probe({"--proxy", proxy_url(port, "alice:nope")});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find(": Proxy CONNECT failed: HTTP/1.0 401 Unauthorized"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("nope"), std::string::npos);
}

TEST_F(ProxyTunnel, BypassAndProxyChoice) {
    const auto closed = peers::free_port();
    struct Case {
        std::map<std::string, std::optional<std::string>> env;
        std::vector<std::string> args;
        bool direct;  // otherwise the dead proxy is tried
    };
    const std::vector<Case> cases = {
        {{{"HTTPS_PROXY", proxy_url(closed)}, {"NO_PROXY", "example.test, LOCALHOST"}}, {}, true},
        {{{"https_proxy", proxy_url(closed)}, {"no_proxy", ".localhost"}}, {}, false},
        {{{"HTTPS_PROXY", proxy_url(closed)}}, {"--noproxy", "localhost"}, true},
        {{{"http_proxy", proxy_url(closed)}}, {}, true},  // the plain-HTTP proxy never carries a probe
        {{{"ALL_PROXY", proxy_url(closed)}}, {}, false},
        {{{"HTTPS_PROXY", proxy_url(closed)}}, {"--proxy", ""}, true},
        {{}, {"--proxy", proxy_url(closed), "--resolve", "localhost:" + std::to_string(web_port_) + ":127.0.0.1"},
         true},  // an override bypasses the proxy
    };
    for (const auto& c : cases) {
        RunOptions opts;
        opts.env = c.env;
        auto r = probe(c.args, opts);
        if (c.direct) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(": Failed to connect to proxy: Connection refused (os error 111)\n"),
                      std::string::npos)
                << r.err;
        }
    }
}

TEST_F(ProxyTunnel, HttpsProxyThroughStunnel) {
    const auto plain = tinyproxy();
    const auto tls_port = peers::free_port();
    const auto conf = dir_.write("stunnel.conf", "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" +
                                                     std::to_string(tls_port) + "\nconnect = 127.0.0.1:" +
                                                     std::to_string(plain) + "\ncert = " + pki_->path("leaf-chain.pem") +
                                                     "\nkey = " + pki_->path("leaf.key") + "\n");
    Child stunnel({"stunnel4", conf.string()}, dir_.path() / "stunnel.log");
    ASSERT_TRUE(stunnel.wait_for_port(tls_port)) << stunnel.log();

    // The proxy's certificate is checked against the default trust.
    RunOptions trusted;
    trusted.env["SSL_CERT_FILE"] = pki_->path("ca.pem");
    auto r = probe({"--proxy", "https://localhost:" + std::to_string(tls_port)}, trusted);
    ASSERT_EQ(r.status, 0) << r.err << stunnel.log();
    EXPECT_EQ(json::parse(r.out).at("connection").at("http_response_code"), 200);

    auto untrusted = probe({"--proxy", "https://localhost:" + std::to_string(tls_port)});
    EXPECT_EQ(untrusted.status, 2);
    EXPECT_NE(untrusted.err.find("TLS handshake with proxy localhost failed: the handshake failed: "),
              std::string::npos)
        << untrusted.err;

    // TLS spoken to a plain proxy port, which answers with an HTTP error.
    ScriptServer plain_proxy([](ScriptServer::Io& io) {
        io.read_some(4096);
        io.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    auto plain_port = probe({"--proxy", "https://127.0.0.1:" + std::to_string(plain_proxy.port())}, trusted);
    EXPECT_EQ(plain_port.status, 2);
    EXPECT_NE(plain_port.err.find("TLS handshake with proxy 127.0.0.1 failed: the handshake failed: error:"),
              std::string::npos)
        << plain_port.err;
    EXPECT_NE(plain_port.err.find("wrong version number"), std::string::npos) << plain_port.err;
}

TEST_F(ProxyTunnel, ScriptedProxies) {
    struct Case {
        std::string userinfo;
        std::string reply;  // "silent": no answer
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"u:p%3Aq", "HTTP/1.1 403 Forbidden\r\nVia: 1.1 squid\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\nServer: squid\r\n"
                    "Content-Length: 0\r\n\r\n",
         "Proxy CONNECT failed: HTTP/1.1 403 Forbidden; via: 1.1 squid; server: squid; x-squid-error: "
         "ERR_ACCESS_DENIED 0\n"},
        {"u", "", "Empty proxy response\n"},
        {"", std::string(70000, 'x'), "Proxy response headers too large (>64 KB)\n"},
        {"", "garbage\r\n\r\n", "Proxy CONNECT failed: garbage\n"},
        // The 5-second limit ends the read the way a timed-out read ends.
        {"", "silent", "Failed to read proxy response: Resource temporarily unavailable (os error 11)\n"},
    };
    for (const auto& c : cases) {
        ScriptServer proxy([&c](ScriptServer::Io& io) {
            io.read_head();
            if (c.reply == "silent") {  // for 5 minutes, or until the probe leaves
                io.idle(std::chrono::minutes(5));
                return;
            }
            io.write(c.reply);
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = probe({"--proxy", proxy_url(proxy.port(), c.userinfo)});
        // The silent proxy: the 5 s reply deadline, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(": " + c.expected), std::string::npos) << r.err;
        const auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), 1u);
        const std::string hostport = "localhost:" + std::to_string(web_port_);
        std::string want = "CONNECT " + hostport + " HTTP/1.1\r\nHost: " + hostport + "\r\n";
        if (c.userinfo == "u:p%3Aq") want += "Proxy-Authorization: Basic dTpwOnE=\r\n";  // base64("u:p:q")
        want += "Proxy-Connection: keep-alive\r\n\r\n";
        EXPECT_EQ(seen[0], want);
    }
}

// A proxy may accept the CONNECT with any 2xx status: the scripted proxy answers with the row's
// status line and then plays the server itself, TLS and HTTP, on the same connection.
TEST_F(ProxyTunnel, AnySuccessStatusOpensTheTunnel) {
    for (const std::string status : {"HTTP/1.1 200 Connection established", "HTTP/1.1 201 Created",
                                     "HTTP/1.1 204 No Content", "HTTP/1.0 299 Tunnel"}) {
        SCOPED_TRACE(status);
        ScriptServer proxy(
            [](ScriptServer::Io& io) {
                io.read_head();
                io.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            },
            pki_->path("leaf-chain.pem"), pki_->path("leaf.key"),
            [&status](ScriptServer::Io& io) {
                io.read_head();
                io.write(status + "\r\nVia: 1.1 scripted\r\n\r\n");
            });
        auto r = probe({"--proxy", proxy_url(proxy.port())});
        ASSERT_EQ(r.status, 0) << r.err;
        const json conn = json::parse(r.out).at("connection");
        EXPECT_EQ(conn.at("http_response_code"), 200);
        const auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].rfind("CONNECT localhost:" + std::to_string(web_port_) + " HTTP/1.1\r\n", 0), 0u) << seen[0];
        EXPECT_EQ(seen[1].rfind("GET / HTTP/1.1\r\n", 0), 0u) << seen[1];
    }
}

// Any other status refuses the tunnel, and the probe never speaks TLS to the proxy.
TEST_F(ProxyTunnel, StatusesOutsideTheSuccessRangeRefuseTheTunnel) {
    for (const std::string status : {"HTTP/1.1 199 Early", "HTTP/1.1 300 Multiple Choices"}) {
        SCOPED_TRACE(status);
        ScriptServer proxy([&status](ScriptServer::Io& io) {
            io.read_head();
            io.write(status + "\r\n\r\n");
        });
        auto r = probe({"--proxy", proxy_url(proxy.port())});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(": Proxy CONNECT failed: " + status + "\n"), std::string::npos) << r.err;
    }
}

}  // namespace
