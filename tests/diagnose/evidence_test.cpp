/*
 * Checks how diagnose::Evidence is assembled from a target string, an EvidenceContext, and either
 * a failed probe's error or a finished connection record. Evidence::base supplies the host and
 * proxy facts. from_error digs a proxy refusal or a client-certificate demand out of an error
 * chain, and from_result copies TLS, HTTP and certificate-chain data. Proxy facts read the process
 * environment, so every test first installs a ScopedEnv to start from known variables and restore
 * them afterwards.
 */
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cert/cert.hpp"
#include "cert/trust.hpp"
#include "diagnose/diagnose.hpp"
#include "probe/proxy.hpp"
#include "probe/tls/tls.hpp"

namespace {

using diagnose::Evidence;
using diagnose::EvidenceContext;

// Sets proxy variables for one test and restores the previous values afterwards.
class ScopedEnv {
public:
    // Each name in kNames is saved and then unset before the requested values are set, so none of
    // those variables leaks in from the outer environment. saved_ records absent variables as
    // nullopt, so the destructor unsets them instead of setting them empty.
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(name);
        }
        for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                             "https_proxy", "ALL_PROXY", "all_proxy"};
    std::map<std::string, std::optional<std::string>> saved_;
};

// target_host lowercases the host and drops scheme, user info, port, path and IPv6 brackets. A
// target containing a slash or backslash is a file path and yields an empty host, while a bare
// name like chain.pem is taken as a host.
TEST(TargetHost, Table) {
    const struct {
        const char* target;
        const char* host;
    } cases[] = {
        {"https://API.Host:8443/path", "api.host"},
        {"https://user:pw@Example.COM/x", "example.com"},
        {"https://[2001:DB8::1]:443/", "2001:db8::1"},
        {"mail.host:587", "mail.host"},
        {"Mail.Host", "mail.host"},
        {"certs/chain.pem", ""},
        {"certs\\chain.pem", ""},
        {"chain.pem", "chain.pem"},
        {"ftp://files.example.com/pub", "files.example.com"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnose::target_host(c.target), c.host) << c.target;
}

// Unlike target_host, which returns chain.pem as a host, Evidence::base gives a file name with no
// directory an empty host. With starttls set, a host:port target keeps its host.
TEST(EvidenceBase, FileTargetsHaveNoHostEvenWithoutDirectory) {
    ScopedEnv env({});
    EvidenceContext ctx;
    EXPECT_EQ(Evidence::base("chain.pem", ctx).host, "");
    EXPECT_EQ(Evidence::base("https://Shop.Example.com/", ctx).host, "shop.example.com");
    ctx.starttls = true;
    EXPECT_EQ(Evidence::base("mail.example.com:587", ctx).host, "mail.example.com");
}

// proxy_applies needs an https proxy in the resolved config that no_proxy does not exempt;
// .example.com covers api.example.com. http_proxy_only is set when the environment has an http
// proxy but the config has no https proxy.
TEST(EvidenceBase, ProxyFacts) {
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<std::string> https_proxy;
        std::string no_proxy;
        bool applies;
        bool http_only;
    } cases[] = {
        {"nothing", {}, std::nullopt, "", false, false},
        {"https proxy applies", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128", "", true, false},
        {"exempt host", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128", ".example.com", false, false},
        {"only http_proxy", {{"http_proxy", "http://p:3128"}}, std::nullopt, "", false, true},
        {"http and all proxy", {{"HTTP_PROXY", "http://p:1"}, {"ALL_PROXY", "http://p:2"}}, "http://p:2", "", true,
         false},
        {"empty https_proxy does not count", {{"HTTP_PROXY", "http://p:1"}, {"https_proxy", ""}}, std::nullopt, "",
         false, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.env);
        ProxyConfig proxy;
        if (c.https_proxy) proxy.https_proxy.emplace(*c.https_proxy);
        proxy.no_proxy = c.no_proxy;
        EvidenceContext ctx;
        ctx.proxy = &proxy;
        Evidence e = Evidence::base("https://api.example.com/", ctx);
        EXPECT_EQ(e.proxy_applies, c.applies) << c.what;
        EXPECT_EQ(e.http_proxy_only, c.http_only) << c.what;
    }
}

// The ProxyConnectFailed is found under two context layers. Its status and headers land in
// proxy_status and proxy_headers, the error text joins the chain outermost first with ": ", and
// the context flags are copied. There is no connection, so HTTP status, chain names and root class
// stay empty.
TEST(EvidenceFromError, RefusedConnectInsideContextLayers) {
    ScopedEnv env({});
    ProxyConnectFailed refused;
    refused.status = 407;
    refused.status_line = "HTTP/1.1 407 Proxy Authentication Required";
    refused.headers = {{"proxy-authenticate", "Basic realm=\"corp\""}, {"via", "1.1 squid"}};
    brenk::Error err = refused.to_error().context("Failed to connect through proxy").context("probe failed");
    EvidenceContext ctx;
    ctx.client_cert_supplied = true;
    ctx.sni_overridden = true;
    Evidence e = Evidence::from_error("https://api.example.com", ctx, err);
    ASSERT_TRUE(e.proxy_status);
    EXPECT_EQ(*e.proxy_status, 407);
    EXPECT_EQ(e.proxy_headers, refused.headers);
    EXPECT_EQ(*e.error, "probe failed: Failed to connect through proxy: " + refused.display());
    EXPECT_TRUE(e.client_cert_supplied);
    EXPECT_TRUE(e.sni_overridden);
    EXPECT_FALSE(e.client_auth_required);
    EXPECT_FALSE(e.http_status);
    EXPECT_TRUE(e.chain_names.empty());
    EXPECT_FALSE(e.root_class);
}

// client_auth_required is read from the error text. A certificate-required alert, a peer that
// returned no certificate, or a failure in the CLIENT_CERTIFICATE state sets it; a plain handshake
// failure or a refused TCP connection does not.
TEST(EvidenceFromError, HandshakeFailures) {
    ScopedEnv env({});
    const struct {
        const char* message;
        bool client_auth;
    } cases[] = {
        {"TLS handshake failed: error:0A000410:SSL routines::sslv3 alert handshake failure", false},
        {"TLS handshake failed: error:0A00045C:SSL routines::tlsv13 alert certificate required", true},
        {"the handshake failed: peer did not return a certificate", true},
        {"TLS handshake failed: tlsv1 alert handshake failure (state CLIENT_CERTIFICATE)", true},
        {"TCP connection refused by 127.0.0.1:1 (port may not be open)", false},
    };
    for (const auto& c : cases) {
        Evidence e = Evidence::from_error("https://h.example.com", {}, brenk::Error(c.message).context("outer"));
        EXPECT_EQ(e.client_auth_required, c.client_auth) << c.message;
        EXPECT_FALSE(e.proxy_status) << c.message;
        EXPECT_EQ(*e.error, std::string("outer: ") + c.message);
    }
}

cert::CertInfo cert_named(const char* subject, const char* issuer) {
    cert::CertInfo c;
    c.subject = subject;
    c.issuer = issuer;
    return c;
}

// chain_names lists each certificate's subject then issuer, in chain order, and appends the trust
// anchor subject last, so three certificates give six names plus CN=Anchor. The trust
// classification maps to the matching RootClass, and a successful result carries no error.
TEST(EvidenceFromResult, WholeConnectionRecord) {
    ScopedEnv env({});
    tls::TlsConnectionInfo conn;
    conn.tls_version = "TLSv1.3";
    conn.negotiated_protocol = "http/1.1";
    conn.http_response_code = 403;
    conn.http_headers = {{"server", "CloudFront"}, {"x-cache", "Error from cloudfront"}};
    conn.http_body_excerpt = "<h1>403 ERROR</h1>";
    conn.verify_result = "hostname mismatch";
    conn.chain_validation_errors = {"depth 0: hostname mismatch"};
    conn.client_auth_required = true;
    conn.verification_disabled = true;
    std::vector<cert::CertInfo> certs = {cert_named("CN=leaf", "CN=Inter"), cert_named("CN=Inter", "CN=Root"),
                                         cert_named("CN=Root", "CN=Root")};
    RootTrustInfo trust;
    trust.classification = RootTrustClass::PrivatePki;
    trust.trust_anchor_subject = "CN=Anchor";

    Evidence e = Evidence::from_result("https://d.example.com/", {}, &conn, certs, &trust);
    EXPECT_EQ(e.host, "d.example.com");
    EXPECT_EQ(e.http_status, std::optional<std::uint16_t>(403));
    EXPECT_EQ(e.http_headers, conn.http_headers);
    EXPECT_EQ(e.body, conn.http_body_excerpt);
    EXPECT_EQ(e.tls_version, std::optional<std::string>("TLSv1.3"));
    EXPECT_EQ(e.alpn, std::optional<std::string>("http/1.1"));
    EXPECT_EQ(e.verify_result, conn.verify_result);
    EXPECT_EQ(e.chain_validation_errors, conn.chain_validation_errors);
    EXPECT_TRUE(e.client_auth_required);
    EXPECT_TRUE(e.verification_disabled);
    const std::vector<std::string> names = {"CN=leaf", "CN=Inter", "CN=Inter", "CN=Root",
                                            "CN=Root", "CN=Root",  "CN=Anchor"};
    EXPECT_EQ(e.chain_names, names);
    EXPECT_EQ(e.root_class, std::optional<diagnose::RootClass>(diagnose::RootClass::PrivatePki));
    EXPECT_FALSE(e.error);
}

// With no response code, http_status stays empty, and an empty negotiated protocol leaves alpn
// empty. With no connection and no trust record, as for PEM input, the TLS fields and root class
// stay empty. chain_names then holds only subject and issuer, with no anchor name.
TEST(EvidenceFromResult, StatusZeroAndPemInput) {
    ScopedEnv env({});
    tls::TlsConnectionInfo conn;
    conn.tls_version = "TLSv1.2";
    Evidence probed = Evidence::from_result("https://h.example.com", {}, &conn, {}, nullptr);
    EXPECT_FALSE(probed.http_status);
    EXPECT_EQ(probed.tls_version, std::optional<std::string>("TLSv1.2"));
    EXPECT_FALSE(probed.alpn);

    std::vector<cert::CertInfo> certs = {cert_named("CN=a", "CN=b")};
    Evidence pem = Evidence::from_result("certs/a.pem", {}, nullptr, certs, nullptr);
    EXPECT_EQ(pem.host, "");
    EXPECT_FALSE(pem.tls_version);
    EXPECT_FALSE(pem.root_class);
    EXPECT_EQ(pem.chain_names, (std::vector<std::string>{"CN=a", "CN=b"}));
}

}  // namespace
