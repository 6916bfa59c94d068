#include "probe/proxy.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <fmt/format.h>

#include "base/secret.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "probe/curl.hpp"
#include "probe/debug.hpp"
#include "probe/tls/internal.hpp"

namespace {

// A view of the environment block itself: no copy of a proxy password is made here.
std::optional<std::string_view> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view s(v);
    // A value that is not valid UTF-8 is treated as unset rather than reported as an error.
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::optional<Secret> first_non_empty(const ProxyConfig::EnvLookup& lookup, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        auto v = lookup(n);
        if (v && !v->empty()) return Secret(*v);
    }
    return std::nullopt;
}

// These follow the URL scheme syntax: a letter, then letters, digits, '+', '-' or '.'.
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

constexpr const char* kProxyExample = "http://proxy.example.com:3128";

// Checks a non-empty trimmed --proxy value in a fixed order: relative text, then scheme, then
// curl's parse result, then host. Every message shows the sanitize_url form of the value, never
// the raw text.
brenk::Result<void> check_proxy_option(const Secret& trimmed) {
    const std::string shown = debug::sanitize_url(trimmed.view());
    auto scheme = url_scheme(trimmed.view());
    if (!scheme) {
        return brenk::failf("Invalid --proxy URL '{}': {} (expected e.g. {})", shown,
                            "relative URL without a base", kProxyExample);
    }
    curl::UrlPtr u(curl_url());
    if (!u) return brenk::fail("out of memory");
    // The parse runs before the scheme check, but its result is read only afterwards, so an
    // unsupported scheme reports the scheme message even when curl also failed.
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
    // An empty host string counts as no host.
    bool has_host = hrc == CURLUE_OK && host != nullptr && host[0] != '\0';
    curl_free(host);
    if (!has_host) return brenk::failf("--proxy URL '{}' must include a host", shown);
    return {};
}

}  // namespace

ProxyConfig ProxyConfig::from_env() { return from_env_with(process_env); }

// HTTPS prefers the upper-case variable and HTTP the lower-case one, and both fall back to
// ALL_PROXY. For no_proxy the lower-case name wins even when its value is empty, which hides
// NO_PROXY.
ProxyConfig ProxyConfig::from_env_with(const EnvLookup& lookup) {
    ProxyConfig c;
    c.https_proxy = first_non_empty(lookup, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    c.http_proxy = first_non_empty(lookup, {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"});
    if (auto np = lookup("no_proxy")) {
        c.no_proxy = std::string(*np);
    } else if (auto NP = lookup("NO_PROXY")) {
        c.no_proxy = std::string(*NP);
    }
    return c;
}

brenk::Result<ProxyConfig> ProxyConfig::resolve(std::optional<std::string_view> proxy_option,
                                                std::optional<std::string_view> noproxy_option) {
    return resolve_with(proxy_option, noproxy_option, process_env);
}

// A --proxy value that is blank after trimming clears both proxies taken from the environment. A
// non-empty value is validated and then used for both schemes. A no-proxy option replaces the
// environment list, even when it is empty.
brenk::Result<ProxyConfig> ProxyConfig::resolve_with(std::optional<std::string_view> proxy_option,
                                                     std::optional<std::string_view> noproxy_option,
                                                     const EnvLookup& lookup) {
    ProxyConfig c = from_env_with(lookup);
    if (proxy_option) {
        Secret trimmed(text::trim(*proxy_option));
        if (trimmed.empty()) {
            c.https_proxy.reset();
            c.http_proxy.reset();
        } else {
            if (auto ok = check_proxy_option(trimmed); !ok) return tl::unexpected(ok.error());
            // The HTTPS copy is taken from the view before trimmed is moved into http_proxy;
            // reversing these two steps would copy a moved-from value.
            c.https_proxy.emplace(trimmed.view());
            c.http_proxy = std::move(trimmed);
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
    // Headers appear in this fixed order, using only the first case-insensitive match for each
    // name.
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

// The message is display(), and the whole struct is attached as the cause so callers can read the
// status and headers.
brenk::Error ProxyConnectFailed::to_error() const { return brenk::Error::with_cause(display(), *this); }

namespace proxy {

namespace {

// Used when the proxy URL has no port, or a port outside 1..65535.
constexpr std::uint16_t kDefaultProxyPort = 8080;
// Upper bound on the CONNECT reply; read_connect_reply fails once its buffer passes this size.
constexpr std::size_t kReplyCap = 65536;
constexpr auto kProxyTimeout = std::chrono::seconds(10);
// Serves both as the per-operation I/O timeout and as the overall deadline for reading the reply.
constexpr auto kProxyReadTimeout = std::chrono::seconds(5);

// Returns -1 for a non-hex character, so percent_decode keeps that '%' as literal text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a NUL. For 5 bytes the
// buffer is 4*((5+2)/3)+1 = 9, and the returned n = 8 excludes the NUL. A negative n becomes an
// empty result.
Secret base64(std::string_view in) {
    // Sized once, so the encoded text is never moved to a larger buffer.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return Secret::take(out);
}

// "Proxy-Authorization: Basic ...\r\n" for a URL with a password and a user name, else empty.
Secret authorization_line(const tls::ParsedUrl& url) {
    // A present but empty password still produces a header, with "user:" encoded; an empty user
    // name produces none.
    if (!url.password || !url.user || url.user->empty()) return Secret();
    // Both parts are percent-decoded before joining, so a password written as p%40ss is sent as
    // p@ss.
    const Secret user = percent_decode(*url.user);
    const Secret password = percent_decode(url.password->view());
    const Secret pair = Secret::joined({user.view(), ":", password.view()});
    const Secret encoded = base64(pair.view());
    return Secret::joined({"Proxy-Authorization: Basic ", encoded.view(), "\r\n"});
}

// TLS towards an https:// proxy, verified against the default trust with the proxy's name.
brenk::Result<void> start_proxy_tls(tls::ProbeStream& stream, const std::string& proxy_host) {
    auto connector = tls::build_connector(tls::TlsClientOptions{});
    if (!connector) return brenk::pass_on(connector);
    // Clears the error queue so that openssl_error_text reports only errors from this setup.
    brenk::openssl_clear_errors();
    tls::SslPtr ssl(SSL_new(connector->ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), stream.tcp().fd()) != 1 || !tls::detail::set_tls_name(ssl.get(), proxy_host))
        return brenk::failf("TLS handshake with proxy {} failed: stream setup failed: {}", proxy_host,
                            brenk::openssl_error_text());
    brenk::openssl_clear_errors();
    // errno is zeroed so that a zero after a failed handshake means no OS error, which is then
    // reported as "unexpected EOF".
    errno = 0;
    const int rc = SSL_connect(ssl.get());
    if (rc != 1) {
        const int saved = errno;
        const std::string why = tls::detail::handshake_failure_text(ssl.get(), rc, [saved] {
            return saved != 0 ? brenk::os_error_text(saved) : std::string("unexpected EOF");
        });
        return brenk::failf("TLS handshake with proxy {} failed: {}", proxy_host, why);
    }
    // After this, the stream owns the context and the SSL object, and the CONNECT exchange runs
    // inside TLS.
    stream.wrap(std::move(connector->ctx), std::move(ssl), connector->callback_context);
    return {};
}

}  // namespace

// Malformed escapes stay literal: "a%41" gives "aA", while "%zz" and a trailing "%4" are copied
// unchanged. Decoded bytes that are not valid UTF-8 are converted lossily, and the raw buffer is
// wiped afterwards.
Secret percent_decode(std::string_view s) {
    // Decoding only shrinks the text: the reserved buffer is never replaced while it fills.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    if (text::is_valid_utf8(out)) return Secret::take(out);
    std::string lossy;
    lossy.reserve(out.size() * 3);  // each replaced byte becomes three
    text::append_lossy_utf8(lossy, out);
    secret::wipe_string(out);
    return Secret::take(lossy);
}

brenk::Result<tls::ProbeStream> connect_through_proxy(std::string_view proxy_url, std::string_view host,
                                                      std::uint16_t port, bool verbose) {
    auto url = tls::parse_url(proxy_url);
    if (!url) return brenk::failf("Invalid proxy URL {}: {}", debug::sanitize_url(proxy_url), url.error());
    if (url->host.empty()) return brenk::fail("Proxy URL must include a host");
    // A zero, non-numeric or out-of-range port such as 99999 silently falls back to 8080.
    std::uint16_t proxy_port = kDefaultProxyPort;
    if (url->port) {
        unsigned long long v = 0;
        if (text::parse_u64(*url->port, v) && v > 0 && v <= 65535) proxy_port = static_cast<std::uint16_t>(v);
    }

    // Only the first resolved address is tried.
    auto resolved = tls::lookup_first_address(url->host, proxy_port);
    if (!resolved) {
        if (resolved.error()) return brenk::failf("Failed to resolve proxy {}: {}", url->host, *resolved.error());
        return brenk::failf("No valid address found for proxy {}", url->host);
    }
    debug::dbgf(verbose, "Proxy resolved: {} -> {}", url->host, resolved->address.to_string());

    auto tcp = tls::connect_address(resolved->address, kProxyTimeout);
    if (!tcp) return brenk::failf("Failed to connect to proxy: {}", brenk::os_error_text(tcp.error()));
    tls::ProbeStream stream(std::move(*tcp));
    // The timeout is set before any TLS handshake, so the handshake is bounded by it as well.
    if (auto t = stream.set_io_timeout(kProxyReadTimeout); !t)
        return brenk::failf("Failed to set proxy read timeout: {}", t.error().message());
    if (url->scheme == "https") {
        if (auto t = start_proxy_tls(stream, std::string(tls::detail::bare_host(url->host))); !t)
            return brenk::pass_on(t);
    }

    const std::string target = fmt::format("{}:{}", host, port);
    // The request is a CONNECT line, a Host line, an optional credentials line, a keep-alive line
    // and a blank line. It is built as a Secret because it may carry credentials.
    const Secret request = Secret::joined({"CONNECT ", target, " HTTP/1.1\r\nHost: ", target, "\r\n",
                                           authorization_line(*url).view(), "Proxy-Connection: keep-alive\r\n\r\n"});
    auto sent = stream.write_all(request.view());
    if (!sent) return brenk::failf("Failed to send CONNECT request: {}", tls::stream_error_text(stream, sent.error()));
    debug::dbgf(verbose, "CONNECT {}:{} HTTP/1.1 sent to proxy", host, port);

    // The stream is returned only after the proxy has accepted the tunnel with a 2xx status.
    if (auto reply = read_connect_reply(stream, verbose); !reply) return brenk::pass_on(reply);
    return stream;
}

brenk::Result<void> read_connect_reply(tls::ProbeStream& stream, bool verbose) {
    // One deadline for the whole reply: a proxy that trickles bytes cannot hold the probe.
    stream.set_deadline(std::chrono::steady_clock::now() + kProxyReadTimeout);
    std::string reply;
    char buf[1024];
    for (;;) {
        auto n = stream.read_some(buf, sizeof buf);
        if (!n) return brenk::failf("Failed to read proxy response: {}", tls::stream_error_text(stream, n.error()));
        // End of stream stops reading, and whatever arrived is still parsed.
        if (*n == 0) break;
        reply.append(buf, *n);
        // The size is checked after each append, so the buffer can exceed kReplyCap by up to one
        // 1024-byte read before this fails.
        if (reply.size() > kReplyCap) return brenk::failf("Proxy response headers too large (>{} KB)", 64);
        if (reply.size() >= 4 && reply.find("\r\n\r\n") != std::string::npos) break;
    }
    // The deadline is cleared so that later traffic through the tunnel is not cut off by it.
    stream.set_deadline(std::nullopt);
    if (reply.empty()) return brenk::fail("Empty proxy response");

    tls::HttpResponseCapture parsed = tls::HttpResponseCapture::parse(reply, 0);
    // Any status outside 200..299 is treated as a refusal.
    if (parsed.status_code >= 200 && parsed.status_code <= 299) {
        debug::dbg_line(verbose, "Proxy CONNECT tunnel established");
        return {};
    }
    ProxyConnectFailed refused;
    refused.status = parsed.status_code;
    // The status line is the text up to the first '\n', or the whole reply if there is none. A
    // trailing '\r' is dropped and invalid UTF-8 is replaced.
    std::string first = text::lossy_utf8(std::string_view(reply).substr(0, reply.find('\n')));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    refused.status_line = std::move(first);
    refused.headers = std::move(parsed.headers);
    return tl::unexpected(refused.to_error());
}

}  // namespace proxy
