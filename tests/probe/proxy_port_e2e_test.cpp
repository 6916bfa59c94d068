// The port a proxy URL is dialled on, end to end: the one written in the URL, else 8080.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/probe_peers.hpp"
#include "support/support.hpp"

namespace {

using peers::ScriptServer;
using testsupport::RunOptions;

// How each proxy setting reaches the probe of https://proxied.example.test/.
struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
};

testsupport::RunResult probe(const Case& c, bool debug, const std::string& host = "proxied.example.test") {
    std::vector<std::string> args = {"https://" + host + "/", "--no-trust-check", "--no-diagnose", "--timeout", "5"};
    if (debug) args.push_back("--debug");
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.stdin_from_null = true;
    o.env = c.env;
    return testsupport::brenk(args, o);
}

std::string shown(const Case& c) {
    std::string s;
    for (const auto& a : c.args) s += a + " ";
    for (const auto& [k, v] : c.env) s += k + "=" + v.value_or("") + " ";
    return s;
}

// The address the proxy host resolved to, with its port, as the verbose lines tell it.
TEST(ProxyPort, TheVerboseLinesNameTheDialledPort) {
    const std::string closed = std::to_string(peers::free_port());
    const std::vector<std::pair<Case, std::string>> cases = {
        {{{"--proxy", "http://127.0.0.1"}, {}}, "127.0.0.1:8080"},
        {{{"--proxy", "http://127.0.0.1/"}, {}}, "127.0.0.1:8080"},
        {{{}, {{"HTTPS_PROXY", "http://127.0.0.1"}}}, "127.0.0.1:8080"},
        {{{"--proxy", "http://127.0.0.1:" + closed}, {}}, "127.0.0.1:" + closed},
    };
    for (const auto& [c, address] : cases) {
        SCOPED_TRACE(shown(c));
        const auto r = probe(c, true);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.err.find("* Proxy resolved: 127.0.0.1 -> " + address + "\n"), std::string::npos) << r.err;
    }
}

// A proxy of the test's own on 127.0.0.1:8080 receives the CONNECT of a port-less proxy URL.
// Other runs may dial 8080 meanwhile (the test above, run in parallel, or another checkout's
// suite), so only the CONNECTs naming this process's own target count.
TEST(ProxyPort, APortlessProxyUrlReachesAListenerOn8080) {
    ScriptServer::Options on_8080;
    on_8080.port = 8080;
    ScriptServer proxy(
        [](ScriptServer::Io& io) {
            io.read_head();
            io.write("HTTP/1.1 403 Forbidden\r\nServer: test-proxy-8080\r\nContent-Length: 0\r\n\r\n");
        },
        on_8080);
    if (!proxy.ok()) GTEST_SKIP() << "127.0.0.1:8080 is taken by another program, so a test proxy cannot listen there";

    const std::string host = "port-8080-" + std::to_string(::getpid()) + ".example.test";
    const std::string connect = "CONNECT " + host + ":443 HTTP/1.1\r\n";
    const auto ours = [&] {
        std::size_t n = 0;
        for (const auto& head : proxy.requests()) n += head.rfind(connect, 0) == 0;
        return n;
    };
    const std::vector<Case> cases = {
        {{"--proxy", "http://127.0.0.1"}, {}},
        {{}, {{"HTTPS_PROXY", "http://127.0.0.1"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(shown(cases[i]));
        const auto r = probe(cases[i], false, host);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.err.find("Proxy CONNECT failed: HTTP/1.1 403 Forbidden; server: test-proxy-8080\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(ours(), i + 1) << testing::PrintToString(proxy.requests());
    }
}

}  // namespace
