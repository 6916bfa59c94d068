// The HTTPS probe: URL checks, the connection (override, direct or proxy tunnel), the TLS
// handshake, one HTTP/1.1 exchange and the connection record.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "base/text.hpp"
#include "probe/connect.hpp"
#include "probe/debug.hpp"
#include "probe/proxy.hpp"
#include "probe/tls/internal.hpp"

namespace tls {

namespace {

// Probes one HTTPS URL from start to finish. parse_url checks the URL and splits it, and
// fetch_tls_chain_openssl takes its scheme, host and port from the result. dial then opens TCP
// through a matching override rule, directly, or through an HTTPS proxy tunnel. The handshake runs
// under one deadline, and exchange sends a single HTTP/1.1 request and reads the reply. The
// Connector's VerifyCapture is consulted after each failure: a server that showed its chain and
// then demanded a client certificate yields a connection record instead of an error. Layer 4 and
// layer 7 latencies are timed from connect_start and tls_start.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits and the characters a host name of a URL may hold (RFC 3986 reg-name).
bool is_host_char(char c) {
    // Bytes of 0x80 and above pass unchecked, so UTF-8 host names are accepted as they are.
    return is_alpha(c) || is_digit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// A small parser of absolute URLs with an authority ("scheme://[user[:password]@]host[:port]
// [/path][?query][#fragment]"); loading libcurl only to split a URL would cost the probe more
// than the whole parse.
tl::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
    using tl::unexpected;
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return unexpected(std::string("invalid character in URL"));
    }
    const auto colon = url.find(':');
    // The scheme must start with a letter and end at the first colon, so "//host:80" counts as
    // relative because its first character is '/'.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
        return unexpected(std::string("relative URL without a base"));
    ParsedUrl p;
    for (char c : url.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return unexpected(std::string("relative URL without a base"));
    }
    p.scheme = text::ascii_lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return unexpected(std::string("URL has no authority"));
    rest.remove_prefix(2);
    const auto auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

    // The last '@' is used, so in "a@b@host" the userinfo is "a@b" and the host is "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // A password is set only when a ':' is present: "user@" leaves it unset, while "user:@"
        // sets it to an empty string.
        const auto sep = userinfo.find(':');
        p.user = std::string(userinfo.substr(0, sep));
        if (sep != std::string_view::npos) p.password.emplace(userinfo.substr(sep + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // A bracketed IPv6 literal keeps its brackets in host, and the port search starts only after
    // ']' so the address's own colons are skipped.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return unexpected(std::string("invalid IPv6 address"));
        host = authority.substr(0, close + 1);
        if (!brenk::connect::is_ip_address(host.substr(1, host.size() - 2)) ||
            host.find(':') == std::string_view::npos)
            return unexpected(std::string("invalid IPv6 address"));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            // Only ":port" may follow ']', so "[::1]x" fails.
            if (after.front() != ':') return unexpected(std::string("invalid IPv6 address"));
            port = after.substr(1);
        }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return unexpected(std::string("empty host"));
    // Bracketed hosts were already checked as IP addresses, so only names go through the character
    // check.
    if (host.front() != '[') {
        for (char c : host) {
            if (!is_host_char(c)) return unexpected(std::string("invalid domain character"));
        }
    }
    p.host = text::ascii_lower(host);
    // An empty port string leaves p.port unset, so url_port falls back to 443.
    if (port && !port->empty()) {
        for (char c : *port) {
            if (!is_digit(c)) return unexpected(std::string("invalid port number"));
        }
        // Leading zeros are stripped but one digit is kept: "00443" becomes "443" and "000"
        // becomes "0".
        std::string_view digits = *port;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        unsigned long long value = 0;
        // More than five digits is rejected before parsing, so a long digit run cannot overflow.
        // "65536" fails on value. Port 0 passes here and is refused by url_port.
        if (digits.size() > 5 || !text::parse_u64(digits, value) || value > 65535)
            return unexpected(std::string("invalid port number"));
        p.port = std::string(digits);
    }
    // The path stops at '?' or '#'. Only path is passed to build_request_head in this code, so the
    // query and fragment never reach the request.
    const std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    p.path = path.empty() ? std::string("/") : std::string(path);
    return p;
}

namespace {

using brenk::fail;
using brenk::failf;

struct WriteFailure {
    std::string text;
    bool timed_out = false;
};

// Writes every byte over the TLS session.
tl::expected<void, WriteFailure> ssl_write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        // The OpenSSL error queue and errno are cleared before each call, so a stale value from an
        // earlier operation is not reported as this write's cause.
        brenk::openssl_clear_errors();
        errno = 0;
        // SSL_write takes an int length, so each call sends at most INT_MAX bytes and the loop
        // sends the rest.
        const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int e = SSL_get_error(ssl, n);
        // A write that would block is reported as a timeout through timed_out rather than retried.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
            return tl::unexpected(WriteFailure{"a nonblocking write call would have blocked", true});
        // The cause is taken from the OpenSSL error queue first, then from errno, and "unexpected
        // EOF" is the last resort when neither holds anything.
        if (ERR_peek_error() != 0) return tl::unexpected(WriteFailure{brenk::openssl_error_text()});
        return tl::unexpected(WriteFailure{errno != 0 ? brenk::os_error_text(errno) : std::string("unexpected EOF")});
    }
    return {};
}

// How the TCP connection was made.
struct Dialled {
    ProbeStream stream;
    // Unset on the proxy path, where the proxy resolves and dials the target.
    std::optional<std::string> peer_address;
    // Set only when an override rule made the connection.
    std::optional<std::string> connect_override;
    // Stays 0 on the proxy path.
    std::uint64_t dns_ms = 0;
};

// The alerts of a server that asked for a client certificate and refuses to go on without one.
// GnuTLS answers an empty TLS 1.2 Certificate with decode_error when it requires one.
bool is_demand_alert(int alert) {
    return alert == SSL_AD_HANDSHAKE_FAILURE || alert == SSL_AD_BAD_CERTIFICATE ||
           alert == SSL_AD_CERTIFICATE_REQUIRED || alert == SSL_AD_ACCESS_DENIED || alert == SSL_AD_DECODE_ERROR;
}

// The alerts that reject a client certificate that was sent.
bool is_refusal_alert(int alert) {
    // BAD_CERTIFICATE and ACCESS_DENIED also appear in is_demand_alert; which meaning applies
    // depends on whether a client certificate was sent.
    switch (alert) {
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_ACCESS_DENIED:
        case SSL_AD_DECRYPT_ERROR: return true;
        default: return false;
    }
}

// Whether a failure (of the handshake, or of the first read or write after it) is the server
// demanding a client certificate, after it had presented its chain: by the failure's text, or
// by the alert that ended a handshake in which it asked for a certificate and got none.
bool demanded_client_certificate(const VerifyCapture& capture, std::string_view failure) {
    // Without a presented chain the failure is left as an ordinary handshake error and never
    // becomes a demand record.
    if (capture.presented().empty()) return false;
    if (is_client_auth_required(failure)) return true;
    const ClientAuthFacts auth = capture.client_auth();
    // All four facts must hold. For example, a request with no certificate sent and a
    // handshake_failure alert counts as a demand, while the same alert after a certificate was
    // sent does not; refusal_on_first_read handles that case.
    return auth.requested && !auth.cert_sent && auth.alert && is_demand_alert(*auth.alert);
}

// The record of a server that refused the handshake (or the first read) for want of a client
// certificate, after it had shown its chain: the chain as presented, its own certificate first.
// With a client identity given, it also tells whether that certificate went out, and why not.
brenk::Result<TlsConnectionInfo> client_auth_record(const Connector& connector, const Dialled& d, std::uint64_t l4,
                                                    std::chrono::steady_clock::time_point tls_start, bool no_verify,
                                                    bool identity_given) {
    // The record is built only when the presented chain converts to PEM; a conversion failure is
    // passed on in its place.
    auto pem = chain_to_pem(connector.capture.presented());
    if (!pem) return brenk::pass_on(pem);
    TlsConnectionInfo info;
    info.dns_latency = d.dns_ms;
    info.l4_latency = l4;
    // The layer 7 latency runs from tls_start to now, so it covers the failed handshake and any
    // read that followed it.
    info.l7_latency = detail::elapsed_ms(tls_start);
    // No session was established, so the version and cipher are fixed placeholders.
    info.tls_version = "unknown (handshake aborted)";
    info.tls_cipher = "unknown";
    info.verify_result = "client certificate required (mTLS)";
    info.chain_validation_errors = connector.capture.errors();
    info.client_auth_required = true;
    info.verification_disabled = no_verify;
    info.peer_address = d.peer_address;
    info.connect_override = d.connect_override;
    info.pem_chain = std::move(*pem);
    const ClientAuthFacts auth = connector.capture.client_auth();
    // unsent_client_cert is set only when an identity was configured but not sent, and it records
    // whether the cause was that no signature algorithm fitted.
    if (identity_given && !auth.cert_sent) info.unsent_client_cert = UnsentClientCert{auth.no_fitting_sigalg};
    return info;
}

brenk::Result<std::uint16_t> url_port(const ParsedUrl& url) {
    // A URL without a port uses the HTTPS default of 443.
    if (!url.port) return std::uint16_t{443};
    unsigned long long v = 0;
    // parse_url accepts port "0", so it is refused here. parse_url has already bounded the value
    // to 65535, so the cast below keeps it whole.
    if (!text::parse_u64(*url.port, v) || v == 0) return failf("Invalid port number: {}", *url.port);
    return static_cast<std::uint16_t>(v);
}

brenk::Result<Dialled> dial(const HttpsProbeOptions& o, const std::string& host, std::uint16_t port) {
    Dialled d;
    // Override rules and proxy bypass are matched on the host without brackets, while connectors
    // and describe receive the host as written.
    const std::string match_host(detail::bare_host(host));
    const Seconds timeout(o.timeout);
    std::optional<ResolvedOverride> rule;
    // An override rule is checked first, and a matching rule skips the proxy entirely.
    if (o.overrides != nullptr) rule = o.overrides->resolve(match_host, port);
    if (rule) {
        auto c = connect_via_override(*rule, timeout);
        if (!c) return brenk::pass_on(c);
        d.connect_override = rule->describe(host, port);
        d.peer_address = c->peer.to_string();
        d.dns_ms = c->dns_ms;
        d.stream = ProbeStream(std::move(c->stream));
        debug::dbg_section(o.debug, "Layer 3 (Network)");
        debug::dbgf(o.debug, "Connection override: {} (dialled {}, proxy bypassed)", *d.connect_override,
                    *d.peer_address);
        return d;
    }
    // The proxy is used only when an HTTPS proxy is configured and the bare host is not on its
    // bypass list.
    const bool use_proxy = o.proxy != nullptr && o.proxy->https_proxy && !o.proxy->should_bypass(match_host);
    if (!use_proxy) {
        auto c = direct_tcp_connect(host, port, timeout);
        if (!c) return brenk::pass_on(c);
        d.peer_address = c->peer.to_string();
        d.dns_ms = c->dns_ms;
        d.stream = ProbeStream(std::move(c->stream));
        debug::dbg_section(o.debug, "Layer 3 (Network)");
        debug::dbgf(o.debug, "Resolved {} -> {} ({} ms)", host, *d.peer_address, d.dns_ms);
        return d;
    }
    // The proxy URL is sanitized before it is logged.
    if (o.debug) debug::dbgf(true, "Using proxy: {}", debug::sanitize_url(o.proxy->https_proxy->view()));
    // The tunnel leaves dns_ms at 0 and peer_address unset, because the proxy does the resolving.
    auto s = proxy::connect_through_proxy(o.proxy->https_proxy->view(), host, port, o.debug);
    if (!s) return brenk::pass_on(s);
    d.stream = std::move(*s);
    debug::dbg_section(o.debug, "Layer 3 (Network)");
    debug::dbg_line(o.debug, "DNS resolution handled by proxy");
    return d;
}

// Copies only the TLS settings. The URL, SNI and timeouts are handled by the probe itself.
TlsClientOptions connector_options(const HttpsProbeOptions& o) {
    TlsClientOptions t;
    t.cipher_list = o.cipher_list;
    t.cipher_suites = o.cipher_suites;
    t.ca_cert = o.ca_cert;
    t.client_cert = o.client_cert;
    t.client_key = o.client_key;
    t.pkcs12 = o.pkcs12;
    t.cert_password = o.cert_password;
    t.min_tls = o.min_tls;
    t.max_tls = o.max_tls;
    t.http_protocol = o.http_protocol;
    t.no_verify = o.no_verify;
    t.debug = o.debug;
    return t;
}

// Mirrors the header order of build_request_head for the debug log. Header values are sanitized,
// and the body is shown only by its length.
void echo_request(const HttpsProbeOptions& o, std::string_view path, std::string_view host_header, bool form_type) {
    if (!o.debug) return;
    debug::dbg_section(true, "Layer 7 (Application - HTTP)");
    debug::dbgf(true, "> {} {} HTTP/1.1", o.method, path);
    debug::dbgf(true, "> Host: {}", host_header);
    for (const auto& [name, value] : o.headers)
        debug::dbgf(true, "> {}: {}", name, debug::sanitize_header_value(name, value));
    if (o.body) debug::dbgf(true, "> Content-Length: {}", o.body->size());
    if (form_type) debug::dbg_line(true, "> Content-Type: application/x-www-form-urlencoded");
    debug::dbg_line(true, "> Connection: close");
}

// Warnings go to standard error, one per line.
void warn(const std::string& text) { term::write(term::Stream::Err, text + "\n"); }

void warn_read_error(const std::string& why) {
    warn(fmt::format("Warning: Error reading HTTP response: {}", term::escape(why)));
}

// How the request and its reply went: the reply's bytes, or an early end of the probe (a
// client-certificate demand, or a failure).
using ProbeEnd = std::optional<brenk::Result<TlsConnectionInfo>>;
// When early is set, the probe ends with it and reply is ignored.
struct Exchange {
    std::string reply;
    ProbeEnd early;
};

// The end of the probe when the first read failed, before any byte, because the server wants a
// client certificate (the demand record; TLS 1.3 refuses only after the client's handshake) or
// rejected the one it got. Nothing for any other read error.
ProbeEnd refusal_on_first_read(const std::string& failure, const VerifyCapture& capture,
                               const std::function<brenk::Result<TlsConnectionInfo>()>& demand_record) {
    // A demand is checked first. Its record is a successful result, so the read error is only
    // printed as a warning.
    if (demanded_client_certificate(capture, failure)) {
        warn_read_error(failure);
        return demand_record();
    }
    const ClientAuthFacts auth = capture.client_auth();
    // Only a certificate that was sent and then met a refusal alert ends the probe with an error.
    // Any other read error gives nullopt and the caller carries on.
    if (auth.cert_sent && auth.alert && is_refusal_alert(*auth.alert))
        return brenk::failf("The server refused the client certificate: {}", failure);
    return std::nullopt;
}

// Sends the request and reads the reply over the established session.
Exchange exchange(TlsSession& session, const HttpsProbeOptions& o, const ParsedUrl& url,
                  const std::string& host_header, const Connector& connector,
                  const std::function<brenk::Result<TlsConnectionInfo>()>& demand_record) {
    SSL* ssl = session.ssl.get();
    // Building the head fails when a header holds CR or LF, and no bytes are written in that case.
    auto head = build_request_head(o, url.path, host_header);
    if (!head) return {{}, brenk::pass_on(head)};
    echo_request(o, url.path, host_header, head->form_content_type);
    auto written = ssl_write_all(ssl, head->text);
    // head_sent decides whether a later failure is reported as a failure of the request or of its
    // body.
    const bool head_sent = written.has_value();
    // The body is sent only after the whole head went out, and an empty body is skipped.
    if (head_sent && o.body && !o.body->empty()) written = ssl_write_all(ssl, *o.body);

    // No single read may outlast the reply's deadline.
    session.stream->set_deadline(deadline_after(Seconds(std::max<std::uint64_t>(o.read_timeout, 1))));
    if (!written) {
        // A TLS 1.3 server that refuses the client's certificate (or its lack) may close before
        // the request goes out; its alert then still waits in the receive buffer.
        if (SSL_version(ssl) == TLS1_3_VERSION && !written.error().timed_out) {
            RawResponse raw = read_http_response(ssl, o.read_timeout, 0);
            if (raw.bytes.empty() && raw.error) {
                ProbeEnd end = refusal_on_first_read(*raw.error, connector.capture, demand_record);
                if (end) return {{}, std::move(end)};
            }
        }
        // When no client-certificate refusal explains the failure, the write error itself ends the
        // probe.
        if (head_sent) return {{}, brenk::failf("Failed to send request body: {}", written.error().text)};
        return {{}, brenk::failf("Failed to send HTTP request: {}", written.error().text)};
    }

    RawResponse raw = read_http_response(ssl, o.read_timeout, o.body_limit);
    // Only a read with no bytes at all can carry an error. When it is not a certificate refusal,
    // it is shown as a warning and the empty reply goes on to parsing.
    if (raw.bytes.empty() && raw.error) {
        ProbeEnd end = refusal_on_first_read(*raw.error, connector.capture, demand_record);
        if (end) return {{}, std::move(end)};
        warn_read_error(*raw.error);
    }
    return {std::move(raw.bytes), std::nullopt};
}

}  // namespace

brenk::Result<TcpConnection> connect_via_override(const ResolvedOverride& rule, Seconds timeout) {
    std::vector<std::string> failures;
    // With no targets the loop is skipped, and the error carries an empty failure list.
    if (rule.targets != nullptr) {
        for (const std::string& target : *rule.targets) {
            // A literal IP is dialled directly with a DNS time of 0, while a name goes through
            // direct_tcp_connect and is resolved there.
            if (auto ip = SocketAddress::from_ip(target, rule.port)) {
                auto s = connect_address(*ip, timeout);
                if (s) return TcpConnection{std::move(*s), *ip, 0};
                // Each failed target is recorded, and the first target that connects wins in list
                // order.
                failures.push_back(fmt::format("{}:{}: {}", target, rule.port, brenk::os_error_text(s.error())));
                continue;
            }
            auto c = direct_tcp_connect(target, rule.port, timeout);
            if (c) return std::move(*c);
            failures.push_back(fmt::format("{}:{}: {}", target, rule.port, c.error().message()));
        }
    }
    return failf("{} could not reach any target ({})", brenk::connect::display(rule.source),
                 text::join(failures, "; "));
}

brenk::Result<TlsConnectionInfo> fetch_tls_chain_openssl(const HttpsProbeOptions& o) {
    auto url = parse_url(o.url);
    if (!url) return failf("Invalid URL: {}", url.error());
    if (url->scheme != "https") return fail("Only HTTPS scheme is supported");
    if (url->host.empty()) return fail("URL must include a host");
    // url_port also rejects port 0, which parse_url lets through.
    auto port = url_port(*url);
    if (!port) return brenk::pass_on(port);
    const std::string& host = url->host;

    if (o.debug) {
        debug::dbgf(true, "Target URL: {}", debug::sanitize_url(o.url));
        debug::dbgf(true, "Host: {}, Port: {}", host, *port);
        if (o.sni) debug::dbgf(true, "SNI override: {}", *o.sni);
    }

    const auto connect_start = std::chrono::steady_clock::now();
    auto dialled = dial(o, host, *port);
    if (!dialled) return brenk::pass_on(dialled);
    // The per-operation timeout is set before l4 is read, so l4 also covers dialling, DNS and any
    // proxy tunnel.
    if (auto t = dialled->stream.set_io_timeout(capped_ms(Seconds(o.read_timeout))); !t)
        return failf("Failed to set read timeout: {}", t.error().message());
    const std::uint64_t l4 = detail::elapsed_ms(connect_start);
    debug::dbg_section(o.debug, "Layer 4 (Transport)");
    debug::dbgf(o.debug, "TCP connection established ({} ms)", l4);

    const auto tls_start = std::chrono::steady_clock::now();
    auto connector = build_connector(connector_options(o));
    if (!connector) return brenk::pass_on(connector);
    // Either a certificate file or a PKCS#12 bundle counts as a client identity.
    const bool identity_given = o.client_cert.has_value() || o.pkcs12.has_value();
    // The lambda captures by reference and is called only within this function, while connector
    // and dialled still exist. It uses only dialled's address fields, not the stream that is moved
    // below.
    const auto demand_record = [&] {
        return client_auth_record(*connector, *dialled, l4, tls_start, o.no_verify, identity_given);
    };

    // One deadline for the whole handshake, not only for each read.
    dialled->stream.set_deadline(deadline_after(Seconds(std::max<std::uint64_t>({o.timeout, o.read_timeout, 1}))));
    // An SNI override replaces the URL host both for SNI and for the certificate name check.
    const std::string tls_name = o.sni.value_or(host);
    // The stream moves into the session, so from here dialled->stream must not be used.
    auto session = handshake(*connector, std::move(dialled->stream), tls_name);
    if (!session) {
        // The client-certificate demand is checked before the generic error, because a server that
        // refuses for want of a certificate still showed a chain worth recording.
        if (demanded_client_certificate(connector->capture, session.error())) return demand_record();
        // handshake_error is told whether a custom CA was given, along with the advice setting,
        // when it words the failure.
        return tl::unexpected(connector->capture.handshake_error(session.error(), o.ca_cert.has_value(), o.advice));
    }
    // The handshake deadline is cleared, and exchange sets its own deadline for the reply.
    session->stream->set_deadline(std::nullopt);
    SSL* ssl = session->ssl.get();

    log_tls_session_debug(ssl, tls_name, o.no_verify, o.debug);
    {
        const unsigned char* alpn = nullptr;
        unsigned int alpn_len = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
        // Only an ALPN value of exactly "h2" triggers the warning.
        if (alpn_len == 2 && alpn[0] == 'h' && alpn[1] == '2')
            warn("Warning: Server negotiated HTTP/2 but brenk only implements HTTP/1.1 framing. The HTTP status "
                 "code may be incorrect. Use --http-protocol http1-1 to force HTTP/1.1.");
    }

    // RFC 9110 §7.2: the Host header names the port unless it is the default one.
    const std::string host_header = *port == 443 ? host : fmt::format("{}:{}", host, *port);
    // The Host header omits 443. For example, port 8443 gives "example.com:8443", and an IPv6 host
    // keeps its brackets, as in "[::1]:8443".
    Exchange ex = exchange(*session, o, *url, host_header, *connector, demand_record);
    // early can hold a success as well: the demand record from a refusal on the first read.
    if (ex.early) return std::move(*ex.early);
    // An empty reply is still parsed, so status_code stays 0 and the headers stay empty.
    HttpResponseCapture capture = HttpResponseCapture::parse(ex.reply, o.body_limit);
    if (ex.reply.empty()) {
        warn("Warning: No response data received");
    } else if (capture.status_code == 0) {
        // Only the first 100 bytes go into the warning, and they are made valid UTF-8 before
        // escaping.
        const std::string first = text::lossy_utf8(std::string_view(ex.reply).substr(0, 100));
        warn(fmt::format("Warning: Could not parse HTTP status line: {}", term::escape(first)));
    }
    // l7 runs from tls_start through the last byte read, so it includes the handshake as well as
    // the exchange.
    const std::uint64_t l7 = detail::elapsed_ms(tls_start);
    debug::dbgf(o.debug, "< HTTP response: {}", capture.status_code);
    debug::dbgf(o.debug, "Layer 7 complete ({} ms)", l7);

    // A failure to build the session record is returned as it is, without the latencies or the
    // HTTP fields.
    auto info = detail::session_connection_info(ssl, connector->capture, o.debug, o.no_verify);
    if (!info) return info;
    info->dns_latency = dialled->dns_ms;
    info->l4_latency = l4;
    info->l7_latency = l7;
    info->http_response_code = capture.status_code;
    info->http_reason = capture.reason;
    info->http_headers = capture.headers;
    info->http_body_excerpt = capture.body_text();
    info->http_body_truncated = capture.truncated;
    info->peer_address = dialled->peer_address;
    info->connect_override = dialled->connect_override;
    return info;
}

}  // namespace tls
