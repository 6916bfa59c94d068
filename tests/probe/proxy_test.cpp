#include "probe/proxy.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using Env = std::map<std::string, std::string>;

ProxyConfig::EnvLookup lookup_in(const Env& env) {
    return [env](const char* name) -> std::optional<std::string_view> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return std::string_view(it->second);
    };
}

// The text of a proxy URL held as a secret, for comparison.
std::optional<std::string> text_of(const std::optional<Secret>& s) {
    if (!s) return std::nullopt;
    return std::string(s->view());
}

struct FromEnvCase {
    const char* what;
    Env env;
    std::optional<std::string> https;
    std::optional<std::string> http;
    std::string no_proxy;
};

TEST(ProxyConfigFromEnv, PrecedenceOfVariables) {
    const std::vector<FromEnvCase> cases = {
        {"nothing set", {}, std::nullopt, std::nullopt, ""},
        {"upper-case HTTPS_PROXY wins over lower case",
         {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
         "http://upper:1", std::nullopt, ""},
        {"empty HTTPS_PROXY falls through to https_proxy",
         {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}},
         "http://lower:1", std::nullopt, ""},
        {"lower-case http_proxy wins over upper case",
         {{"http_proxy", "http://lower:2"}, {"HTTP_PROXY", "http://upper:2"}},
         std::nullopt, "http://lower:2", ""},
        {"ALL_PROXY feeds both, before all_proxy",
         {{"ALL_PROXY", "http://all:3"}, {"all_proxy", "http://all-lower:3"}},
         "http://all:3", "http://all:3", ""},
        {"all_proxy as last resort", {{"all_proxy", "http://all-lower:3"}},
         "http://all-lower:3", "http://all-lower:3", ""},
        {"specific variables win over ALL_PROXY",
         {{"ALL_PROXY", "http://all:3"}, {"https_proxy", "http://s:4"}, {"HTTP_PROXY", "http://p:5"}},
         "http://s:4", "http://p:5", ""},
        {"no_proxy set but empty hides NO_PROXY", {{"no_proxy", ""}, {"NO_PROXY", "a.test"}}, std::nullopt,
         std::nullopt, ""},
        {"no_proxy before NO_PROXY", {{"no_proxy", "b.test"}, {"NO_PROXY", "a.test"}}, std::nullopt, std::nullopt,
         "b.test"},
        {"NO_PROXY alone", {{"NO_PROXY", "a.test, .c.test"}}, std::nullopt, std::nullopt, "a.test, .c.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProxyConfig pc = ProxyConfig::from_env_with(lookup_in(c.env));
        EXPECT_EQ(text_of(pc.https_proxy), c.https);
        EXPECT_EQ(text_of(pc.http_proxy), c.http);
        EXPECT_EQ(pc.no_proxy, c.no_proxy);
    }
}

TEST(ProxyConfigFromEnv, ReadsTheProcessEnvironmentAndSkipsInvalidText) {
    const char* names[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "http_proxy",
                           "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
        unsetenv(n);
    }
    setenv("HTTPS_PROXY", "http://bad\xff:1", 1);  // not valid UTF-8: counts as unset
    setenv("https_proxy", "http://proxy.test:3128", 1);
    setenv("NO_PROXY", "internal.test", 1);
    const ProxyConfig pc = ProxyConfig::from_env();
    for (const auto& [n, v] : saved) {
        if (v) setenv(n.c_str(), v->c_str(), 1);
        else unsetenv(n.c_str());
    }
    EXPECT_EQ(text_of(pc.https_proxy), std::optional<std::string>("http://proxy.test:3128"));
    EXPECT_EQ(text_of(pc.http_proxy), std::nullopt);
    EXPECT_EQ(pc.no_proxy, "internal.test");
}

struct ResolveCase {
    const char* what;
    Env env;
    std::optional<std::string> proxy_opt;
    std::optional<std::string> noproxy_opt;
    // Expected success...
    std::optional<std::string> https;
    std::optional<std::string> http;
    std::string no_proxy;
    // ...or this error message.
    std::string error;
};

TEST(ProxyConfigResolve, OptionsOverTheEnvironment) {
    const Env env = {{"HTTPS_PROXY", "http://env:1"}, {"http_proxy", "http://env:2"}, {"NO_PROXY", "env.test"}};
    const std::vector<ResolveCase> cases = {
        {"no options keep the environment", env, std::nullopt, std::nullopt, "http://env:1", "http://env:2",
         "env.test", ""},
        {"--proxy is trimmed and used for both", env, "  http://proxy.example.com:3128 \t", std::nullopt,
         "http://proxy.example.com:3128", "http://proxy.example.com:3128", "env.test", ""},
        {"https scheme accepted", {}, "https://p.test", std::nullopt, "https://p.test", "https://p.test", "", ""},
        {"upper-case scheme accepted as typed", {}, "HTTP://p.test:8080", std::nullopt, "HTTP://p.test:8080",
         "HTTP://p.test:8080", "", ""},
        {"empty --proxy forces direct, keeps no_proxy", env, "", std::nullopt, std::nullopt, std::nullopt,
         "env.test", ""},
        {"blank --proxy forces direct", env, " \t ", std::nullopt, std::nullopt, std::nullopt, "env.test", ""},
        {"--noproxy replaces the list, trimmed", env, std::nullopt, "  a.test,b.test ", "http://env:1",
         "http://env:2", "a.test,b.test", ""},
        {"empty --noproxy clears the inherited list", env, std::nullopt, "", "http://env:1", "http://env:2", "", ""},
        {"socks scheme refused", env, "socks5://p.test:1080", std::nullopt, {}, {}, "",
         "Unsupported --proxy scheme 'socks5': brenk tunnels over HTTP CONNECT, so the proxy URL must be "
         "http:// or https://"},
        {"host:port reads as an unsupported scheme", env, "p.test:3128", std::nullopt, {}, {}, "",
         "Unsupported --proxy scheme 'p.test': brenk tunnels over HTTP CONNECT, so the proxy URL must be "
         "http:// or https://"},
        {"relative text refused", env, "/just/a/path", std::nullopt, {}, {}, "",
         "Invalid --proxy URL '/just/a/path': relative URL without a base (expected e.g. "
         "http://proxy.example.com:3128)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<std::string_view> p, n;
        if (c.proxy_opt) p = *c.proxy_opt;
        if (c.noproxy_opt) n = *c.noproxy_opt;
        auto r = ProxyConfig::resolve_with(p, n, lookup_in(c.env));
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(text_of(r->https_proxy), c.https);
        EXPECT_EQ(text_of(r->http_proxy), c.http);
        EXPECT_EQ(r->no_proxy, c.no_proxy);
    }
}

TEST(ProxyConfigResolve, UnparsableUrlNamesTheParserErrorAndHidesThePassword) {
    auto r = ProxyConfig::resolve_with(std::string_view("http://user:s3cret@bad host:3128"), std::nullopt,
                                       lookup_in({}));
    ASSERT_FALSE(r);
    const std::string msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("Invalid --proxy URL '")) << msg;
    EXPECT_TRUE(msg.ends_with(" (expected e.g. http://proxy.example.com:3128)")) << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_NE(msg.find("user:****@"), std::string::npos) << msg;
}

TEST(ProxyConfigResolve, UrlWithoutHostIsRefused) {
    auto r = ProxyConfig::resolve_with(std::string_view("http://"), std::nullopt, lookup_in({}));
    ASSERT_FALSE(r);
    // The parser refuses a URL without host before the host check is reached.
    EXPECT_TRUE(r.error().message().starts_with("Invalid --proxy URL 'http://': ")) << r.error().message();
}

TEST(ProxyConfigShouldBypass, ExemptionRules) {
    struct Case {
        const char* no_proxy;
        const char* host;
        bool bypass;
    };
    const std::vector<Case> cases = {
        {"", "anything.test", false},
        {"*", "anything.test", true},
        {"example.com", "example.com", true},
        {"example.com", "EXAMPLE.com", true},
        {"example.com", "api.example.com", true},
        {"example.com", "badexample.com", false},
        {".example.com", "api.example.com", true},
        {".example.com", "example.com", false},
        {" .Corp.Example.COM , localhost ", "a.b.corp.example.com", true},
        {" .Corp.Example.COM , localhost ", "corp.example.com", false},
        {" .Corp.Example.COM , localhost ", "localhost", true},
        {" .Corp.Example.COM , localhost ", "127.0.0.1", true},
        {" .Corp.Example.COM , localhost ", "::1", true},
        {" .Corp.Example.COM , localhost ", "127.0.0.2", false},
        {"example.com:443", "example.com", false},
        {"10.0.0.0/8", "10.1.2.3", false},
        {",,  ,", "example.com", false},
        {"other.test,,example.com", "www.example.com", true},
    };
    for (const auto& c : cases) {
        ProxyConfig pc;
        pc.no_proxy = c.no_proxy;
        EXPECT_EQ(pc.should_bypass(c.host), c.bypass) << "no_proxy='" << c.no_proxy << "' host=" << c.host;
    }
}

TEST(ProxyConnectFailedRecord, DisplayShowsStatusLineAndSelectedHeaders) {
    ProxyConnectFailed f;
    f.status = 407;
    f.status_line = "HTTP/1.1 407 Proxy Authentication Required";
    f.headers = {{"server", "squid/6"},
                 {"x-other", "hidden"},
                 {"proxy-authenticate", "Basic realm=\"p\""},
                 {"via", "1.1 first"},
                 {"via", "1.1 second"},
                 {"x-squid-error", "ERR_CACHE_ACCESS_DENIED 0"}};
    EXPECT_EQ(f.display(),
              "Proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required; proxy-authenticate: Basic "
              "realm=\"p\"; via: 1.1 first; server: squid/6; x-squid-error: ERR_CACHE_ACCESS_DENIED 0");

    ProxyConnectFailed bare;
    bare.status_line = "garbage";
    EXPECT_EQ(bare.display(), "Proxy CONNECT failed: garbage");
}

TEST(ProxyConnectFailedRecord, SurvivesContextLayersInsideTheError) {
    ProxyConnectFailed f;
    f.status = 403;
    f.status_line = "HTTP/1.1 403 Forbidden";
    f.headers = {{"proxy-agent", "tinyproxy/1.11"}};
    brenk::Error e = f.to_error().context("probe failed").context("target failed");
    EXPECT_EQ(e.message(), "target failed");
    EXPECT_EQ(e.full(), "target failed: probe failed: Proxy CONNECT failed: HTTP/1.1 403 Forbidden; proxy-agent: "
                        "tinyproxy/1.11");
    const ProxyConnectFailed* back = e.cause<ProxyConnectFailed>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, f);
    EXPECT_EQ(back->debug_form(),
              "ProxyConnectFailed { status: 403, status_line: \"HTTP/1.1 403 Forbidden\", headers: [HttpHeader { "
              "name: \"proxy-agent\", value: \"tinyproxy/1.11\" }] }");
}

}  // namespace
