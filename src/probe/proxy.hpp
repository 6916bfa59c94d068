// Forward-proxy settings of a run: where they come from, which hosts are exempt, and the
// error of a proxy that refuses a CONNECT tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "probe/http.hpp"
#include "probe/tls/tls.hpp"

// The proxy settings from the environment and the --proxy/--noproxy options. The proxy URLs
// may carry credentials, so they are held as secrets.
struct ProxyConfig {
    // Comma-separated exemption list as given; empty exempts nothing.
    std::string no_proxy;
    // Proxy URL for HTTPS targets (the only proxy the probes use), as given.
    std::optional<Secret> https_proxy;
    // Proxy URL for plain-HTTP requests of the HTTP client, as given.
    std::optional<Secret> http_proxy;

    // Looks up one environment variable: nullopt when unset or not valid UTF-8. The view needs
    // to last only until it has been copied.
    using EnvLookup = std::function<std::optional<std::string_view>(const char* name)>;

    // From the process environment alone; never fails.
    static ProxyConfig from_env();
    // Same, with the variables read through `lookup` (tests).
    static ProxyConfig from_env_with(const EnvLookup& lookup);

    // from_env, then --proxy (trimmed; empty means no proxy at all) and --noproxy (trimmed,
    // replaces the list even when empty) applied on top.
    static brenk::Result<ProxyConfig> resolve(std::optional<std::string_view> proxy_option,
                                              std::optional<std::string_view> noproxy_option);
    // Same, over the given environment.
    static brenk::Result<ProxyConfig> resolve_with(std::optional<std::string_view> proxy_option,
                                                   std::optional<std::string_view> noproxy_option,
                                                   const EnvLookup& lookup);

    // True when the exemption list exempts `host` (ASCII case-insensitive; suffix rules,
    // "*" and the localhost entry; no ports, no CIDR).
    bool should_bypass(std::string_view host) const;
};

// The error of a proxy that refused the CONNECT tunnel; travels as the typed cause of a
// brenk::Error and is recovered with `err.cause<ProxyConnectFailed>()`.
struct ProxyConnectFailed {
    std::uint16_t status = 0;            // 0 when the reply had no readable status line
    std::string status_line;             // first line of the reply, without its line ending
    std::vector<http::HttpHeader> headers;  // reply headers in reply order

    // "Proxy CONNECT failed: {status_line}" followed by "; name: value" for the first of each
    // of proxy-authenticate, via, server, x-squid-error, proxy-agent present.
    std::string display() const;
    // `ProxyConnectFailed { status: 407, status_line: "...", headers: [...] }`
    std::string debug_form() const;
    // The error value carrying this record as its cause, with display() as its message.
    brenk::Error to_error() const;

    bool operator==(const ProxyConnectFailed&) const = default;
};

namespace proxy {

// Opens an HTTP CONNECT tunnel to host:port through the proxy (TLS to an https:// proxy,
// verified against the default trust) and returns the stream just after the reply head.
// A refused tunnel is an error carrying ProxyConnectFailed.
brenk::Result<tls::ProbeStream> connect_through_proxy(std::string_view proxy_url, std::string_view host,
                                                      std::uint16_t port, bool verbose);

// Reads the proxy's reply to CONNECT (at most 64 KB of head, within 5 seconds) and accepts a
// 2xx status; any other reply is an error carrying ProxyConnectFailed.
brenk::Result<void> read_connect_reply(tls::ProbeStream& stream, bool verbose);

// Percent-decodes a URL component (invalid UTF-8 replaced); it may be a credential, so the
// result is a secret and no copy is left behind.
Secret percent_decode(std::string_view s);

}  // namespace proxy
