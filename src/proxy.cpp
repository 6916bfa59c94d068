#include "proxy.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "debug.hpp"
#include "text.hpp"

namespace {

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<std::string> first_non_empty(const ProxyConfig::EnvLookup& lookup,
                                           std::initializer_list<const char*> names) {
    for (const char* n : names) {
        auto v = lookup(n);
        if (v && !v->empty()) return v;
    }
    return std::nullopt;
}

bool is_scheme_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
    return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute URL text (lower case), or nothing for a relative text.
std::optional<std::string> url_scheme(std::string_view s) {
    if (s.empty() || !is_scheme_start(s[0])) return std::nullopt;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == ':') return text::ascii_lower(s.substr(0, i));
        if (!is_scheme_char(s[i])) return std::nullopt;
    }
    return std::nullopt;
}

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

constexpr const char* kProxyExample = "http://proxy.example.com:3128";

brenk::Result<void> check_proxy_option(const std::string& trimmed) {
    const std::string shown = debug::sanitize_url(trimmed);
    auto scheme = url_scheme(trimmed);
    if (!scheme) {
        return brenk::failf("Invalid --proxy URL '{}': {} (expected e.g. {})", shown,
                            "relative URL without a base", kProxyExample);
    }
    std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
    if (!u) return brenk::fail("out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (*scheme != "http" && *scheme != "https") {
        return brenk::failf(
            "Unsupported --proxy scheme '{}': brenk tunnels over HTTP CONNECT, so the proxy URL must be "
            "http:// or https://",
            *scheme);
    }
    if (rc != CURLUE_OK) {
        return brenk::failf("Invalid --proxy URL '{}': {} (expected e.g. {})", shown, curl_url_strerror(rc),
                            kProxyExample);
    }
    char* host = nullptr;
    CURLUcode hrc = curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    bool has_host = hrc == CURLUE_OK && host != nullptr && host[0] != '\0';
    curl_free(host);
    if (!has_host) return brenk::failf("--proxy URL '{}' must include a host", shown);
    return {};
}

}  // namespace

ProxyConfig ProxyConfig::from_env() { return from_env_with(process_env); }

ProxyConfig ProxyConfig::from_env_with(const EnvLookup& lookup) {
    ProxyConfig c;
    c.https_proxy = first_non_empty(lookup, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    c.http_proxy = first_non_empty(lookup, {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"});
    if (auto np = lookup("no_proxy")) {
        c.no_proxy = *np;
    } else if (auto NP = lookup("NO_PROXY")) {
        c.no_proxy = *NP;
    }
    return c;
}

brenk::Result<ProxyConfig> ProxyConfig::resolve(std::optional<std::string_view> proxy_option,
                                                std::optional<std::string_view> noproxy_option) {
    return resolve_with(proxy_option, noproxy_option, process_env);
}

brenk::Result<ProxyConfig> ProxyConfig::resolve_with(std::optional<std::string_view> proxy_option,
                                                     std::optional<std::string_view> noproxy_option,
                                                     const EnvLookup& lookup) {
    ProxyConfig c = from_env_with(lookup);
    if (proxy_option) {
        std::string trimmed(text::trim(*proxy_option));
        if (trimmed.empty()) {
            c.https_proxy.reset();
            c.http_proxy.reset();
        } else {
            if (auto ok = check_proxy_option(trimmed); !ok) return tl::unexpected(ok.error());
            c.https_proxy = trimmed;
            c.http_proxy = trimmed;
        }
    }
    if (noproxy_option) c.no_proxy = std::string(text::trim(*noproxy_option));
    return c;
}

bool ProxyConfig::should_bypass(std::string_view host_in) const {
    if (no_proxy.empty()) return false;
    const std::string host = text::ascii_lower(host_in);
    for (const std::string& raw : text::split(no_proxy, ',')) {
        const std::string entry = text::ascii_lower(text::trim(raw));
        if (entry.empty()) continue;
        if (entry == "*" || entry == host) return true;
        if (entry.front() == '.') {
            if (text::ends_with(host, entry)) return true;
        } else if (text::ends_with(host, "." + entry)) {
            return true;
        }
        if (entry == "localhost" && (host == "127.0.0.1" || host == "::1")) return true;
    }
    return false;
}

std::string ProxyConnectFailed::display() const {
    std::string out = fmt::format("Proxy CONNECT failed: {}", status_line);
    for (const char* name : {"proxy-authenticate", "via", "server", "x-squid-error", "proxy-agent"}) {
        for (const auto& h : headers) {
            if (text::iequals_ascii(h.name, name)) {
                out += fmt::format("; {}: {}", name, h.value);
                break;
            }
        }
    }
    return out;
}

std::string ProxyConnectFailed::debug_form() const {
    std::string hs;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) hs += ", ";
        hs += headers[i].debug_form();
    }
    return fmt::format("ProxyConnectFailed {{ status: {}, status_line: {:?}, headers: [{}] }}", status,
                       status_line, hs);
}

brenk::Error ProxyConnectFailed::to_error() const { return brenk::Error::with_cause(display(), *this); }
