#include "cert/ocsp.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <tl/expected.hpp>
#include <utility>

#include "base/address.hpp"
#include "base/error.hpp"
#include "base/ossl.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "probe/curl.hpp"
#include "probe/tls/tls.hpp"

namespace ocsp {

namespace {

using Clock = std::chrono::steady_clock;

// Result of a step: the value, or the finished status text.
template <typename T>
using Step = tl::expected<T, std::string>;

std::string ossl_err() {
    return brenk::openssl_error_text();
}

void verbose_line(bool verbose, std::string_view message) {
    if (!verbose) return;
    term::write(term::Stream::Err, fmt::format("{} {}\n", term::err("*", term::Dim), term::escape_line(message)));
}

// Shared with the report and the trust checks: each certificate is parsed once per process.
ossl::X509Ptr decode_cert(std::string_view der) { return ossl::X509Ptr(cert::parse_der_shared(der)); }

// OpenSSL's reason for refusing the bytes.
std::string refusal(std::string_view der) {
    auto why = cert::openssl_refusal(der);
    return why ? *why : ossl_err();
}

// --- URL --------------------------------------------------------------------------------------

struct ResponderUrl {
    std::string scheme;
    std::string host;  // as the URL writes it (IPv6 inside brackets)
    std::optional<std::string> port;
    std::string path;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

Step<ResponderUrl> parse_url(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) {
        return tl::unexpected(fmt::format("error: invalid OCSP URL: {}", curl_url_strerror(CURLUE_MALFORMED_INPUT)));
    }
    curl::UrlPtr u(curl_url());
    if (!u) return tl::unexpected(std::string("error: invalid OCSP URL: out of memory"));
    const std::string text(url);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return tl::unexpected(fmt::format("error: invalid OCSP URL: {}", curl_url_strerror(rc)));
    ResponderUrl out;
    out.scheme = text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
    // Host names compare without case; write them as the usual lower-case form.
    out.host = text::ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
    out.port = url_part(u.get(), CURLUPART_PORT);
    out.path = url_part(u.get(), CURLUPART_PATH).value_or("");
    return out;
}

// The host without brackets, as TLS names and address checks want it.
std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// --- Request ----------------------------------------------------------------------------------

Step<ossl::OcspCertIdPtr> make_cert_id(X509* cert, X509* issuer) {
    brenk::openssl_clear_errors();
    ossl::OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert, issuer));
    if (!id) return tl::unexpected(fmt::format("error: OCSP cert ID creation failed: {}", ossl_err()));
    return id;
}

Step<std::string> build_request(X509* cert, X509* issuer) {
    auto id = make_cert_id(cert, issuer);
    if (!id) return tl::unexpected(std::move(id.error()));
    brenk::openssl_clear_errors();
    ossl::OcspRequestPtr req(OCSP_REQUEST_new());
    if (!req) return tl::unexpected(fmt::format("error: OCSP request creation failed: {}", ossl_err()));
    if (OCSP_request_add0_id(req.get(), id->get()) == nullptr) {
        return tl::unexpected(fmt::format("error: failed to add cert ID: {}", ossl_err()));
    }
    id->release();  // owned by the request now
    unsigned char* der = nullptr;
    const int len = i2d_OCSP_REQUEST(req.get(), &der);
    if (len <= 0 || der == nullptr) {
        return tl::unexpected(fmt::format("error: OCSP request serialization failed: {}", ossl_err()));
    }
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// --- Exchange ---------------------------------------------------------------------------------

// Milliseconds left until the deadline, 0 when it has passed.
std::chrono::milliseconds time_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Bounds every blocking socket call that follows by what is left of the deadline.
bool arm_timeouts(tls::TcpStream& stream, Clock::time_point deadline) {
    auto left = time_left(deadline);
    if (left.count() <= 0) return false;
    left = std::min<std::chrono::milliseconds>(left, kOcspTimeout);
    (void)stream.set_read_timeout(left);
    (void)stream.set_write_timeout(left);
    return true;
}

// The byte channel of one exchange: the plain socket, or a TLS session on it.
struct Channel {
    tls::TcpStream& stream;
    SSL* ssl = nullptr;

    bool write_all(std::string_view data) {
        if (ssl == nullptr) return stream.write_all(data).has_value();
        while (!data.empty()) {
            std::size_t written = 0;
            if (SSL_write_ex(ssl, data.data(), data.size(), &written) != 1) return false;
            data.remove_prefix(written);
        }
        return true;
    }

    enum class Read { Data, End, TimedOut, Failed };

    Read read(char* buf, std::size_t size, std::size_t& got) {
        got = 0;
        if (ssl == nullptr) {
            auto n = stream.read_some(buf, size);
            if (n) {
                got = *n;
                return got == 0 ? Read::End : Read::Data;
            }
            return (n.error() == EAGAIN || n.error() == EWOULDBLOCK) ? Read::TimedOut : Read::Failed;
        }
        errno = 0;
        brenk::openssl_clear_errors();
        if (SSL_read_ex(ssl, buf, size, &got) == 1) return Read::Data;
        const int saved_errno = errno;
        switch (SSL_get_error(ssl, 0)) {
            case SSL_ERROR_ZERO_RETURN:
                return Read::End;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                return Read::TimedOut;
            case SSL_ERROR_SYSCALL:
                if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return Read::TimedOut;
                if (saved_errno == 0 && ERR_peek_error() == 0) return Read::End;
                return Read::Failed;
            default:
                return Read::Failed;
        }
    }
};

Step<ossl::SslPtr> start_tls(SSL_CTX* ctx, tls::TcpStream& stream, const std::string& host) {
    brenk::openssl_clear_errors();
    ossl::SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), stream.fd()) != 1) {
        return tl::unexpected(fmt::format("error: OCSP TLS session setup failed: {}", ossl_err()));
    }
    const std::string name = bare_host(host);
    const bool is_ip = tls::SocketAddress::from_ip(name, 0).has_value();
    bool named = false;
    if (is_ip) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1;
    } else {
        named = SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 && SSL_set1_host(ssl.get(), name.c_str()) == 1;
    }
    if (!named) return tl::unexpected(fmt::format("error: OCSP TLS session setup failed: {}", ossl_err()));
    if (SSL_connect(ssl.get()) != 1) {
        const long verify = SSL_get_verify_result(ssl.get());
        std::string reason = ossl_err();
        if (verify != X509_V_OK) reason = fmt::format("{} ({})", reason, X509_verify_cert_error_string(verify));
        return tl::unexpected(fmt::format("error: OCSP TLS handshake failed: {}", reason));
    }
    return ssl;
}

// Sends the request and reads the raw HTTP answer within the deadline.
Step<std::string> exchange(Channel& ch, Clock::time_point deadline, const std::string& head, const std::string& body) {
    arm_timeouts(ch.stream, deadline);
    if (!ch.write_all(head + body)) return tl::unexpected(std::string("error: failed to send OCSP request"));

    std::string received;
    std::array<char, 8192> chunk{};
    for (;;) {
        if (!arm_timeouts(ch.stream, deadline)) break;  // the exchange's time is up: use what came
        std::size_t got = 0;
        const auto r = ch.read(chunk.data(), chunk.size(), got);
        if (r == Channel::Read::End || r == Channel::Read::TimedOut) break;
        if (r == Channel::Read::Failed) return tl::unexpected(std::string("error: failed to read OCSP response"));
        received.append(chunk.data(), got);
        if (received.size() > kMaxResponseBytes) {
            return tl::unexpected(std::string("error: OCSP response too large (>1 MB)"));
        }
    }
    return received;
}

// Splits the raw answer and returns its body, or the status text of an HTTP failure.
Step<std::string> http_body(const std::string& raw) {
    const auto sep = raw.find("\r\n\r\n");
    if (sep == std::string::npos) return tl::unexpected(std::string("error: malformed OCSP HTTP response"));
    const std::string head = text::lossy_utf8(std::string_view(raw).substr(0, sep));
    std::string status_line = head.substr(0, head.find('\n'));
    if (!status_line.empty() && status_line.back() == '\r') status_line.pop_back();

    // The second whitespace-separated word is the status code.
    std::vector<std::string> words;
    std::string word;
    for (char c : status_line) {
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.size() < 2 || words[1] != "200") {
        return tl::unexpected(fmt::format("error: OCSP responder returned non-200: {}",
                                          status_line.empty() ? std::string("(empty)") : status_line));
    }
    std::string body = raw.substr(sep + 4);
    if (body.empty()) return tl::unexpected(std::string("error: empty OCSP response body"));
    return body;
}

// --- Response ---------------------------------------------------------------------------------

std::string evaluate_response(const std::string& body, X509* cert, X509* issuer, bool verbose) {
    brenk::openssl_clear_errors();
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    ossl::OcspResponsePtr resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body.size())));
    if (!resp) return fmt::format("error: OCSP response parse failed: {}", ossl_err());

    const int status = OCSP_response_status(resp.get());
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        return fmt::format("error: OCSP response status: OcspResponseStatus({})", status);

    brenk::openssl_clear_errors();
    ossl::OcspBasicPtr basic(OCSP_response_get1_basic(resp.get()));
    if (!basic) return fmt::format("error: OCSP basic response failed: {}", ossl_err());

    brenk::openssl_clear_errors();
    ossl::StorePtr store(X509_STORE_new());
    if (!store) return fmt::format("error: failed to create X509 store: {}", ossl_err());
    if (X509_STORE_add_cert(store.get(), issuer) != 1)
        return fmt::format("error: failed to add issuer to store: {}", ossl_err());
    ossl::X509StackPtr extra(sk_X509_new_null());
    if (!extra) return fmt::format("error: failed to create cert stack: {}", ossl_err());
    if (X509_up_ref(issuer) != 1) return fmt::format("error: failed to push issuer to stack: {}", ossl_err());
    if (sk_X509_push(extra.get(), issuer) <= 0) {
        X509_free(issuer);
        return fmt::format("error: failed to push issuer to stack: {}", ossl_err());
    }
    // The issuer is the trust anchor even when it is an intermediate certificate.
    if (OCSP_basic_verify(basic.get(), extra.get(), store.get(), OCSP_PARTIAL_CHAIN) != 1) {
        return fmt::format("error: OCSP response signature verification failed: {}", ossl_err());
    }
    verbose_line(verbose, "OCSP response signature verified");

    ossl::OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert, issuer));
    if (!id) {
        brenk::openssl_clear_errors();
        return "error: cert ID re-creation failed";
    }
    int cert_status = -1;
    int reason = -1;
    ASN1_GENERALIZEDTIME* revoked_at = nullptr;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    ASN1_GENERALIZEDTIME* next_update = nullptr;
    if (OCSP_resp_find_status(basic.get(), id.get(), &cert_status, &reason, &revoked_at, &this_update, &next_update) !=
        1) {
        brenk::openssl_clear_errors();
        return "unknown (no status in response)";
    }
    brenk::openssl_clear_errors();
    if (OCSP_check_validity(this_update, next_update, kValiditySkewSeconds, -1) != 1) {
        return fmt::format("error: OCSP response is outside its validity period: {}", ossl_err());
    }

    std::string out;
    switch (cert_status) {
        case V_OCSP_CERTSTATUS_GOOD:
            out = "good";
            break;
        case V_OCSP_CERTSTATUS_REVOKED:
            out = "revoked";
            break;
        default:
            out = "unknown";
            break;
    }
    verbose_line(verbose, fmt::format("OCSP status: {}", out));
    return out;
}

}  // namespace

std::string check_ocsp_status(std::string_view cert_der, std::optional<std::string_view> issuer_der,
                              std::string_view url, bool verbose) {
    brenk::openssl_clear_errors();
    ossl::X509Ptr cert = decode_cert(cert_der);
    if (!cert) return fmt::format("error: failed to parse cert: {}", refusal(cert_der));
    if (!issuer_der) return "unknown (no issuer certificate available)";
    ossl::X509Ptr issuer = decode_cert(*issuer_der);
    if (!issuer) return fmt::format("error: failed to parse issuer: {}", refusal(*issuer_der));
    return check_ocsp_status_x509(cert.get(), issuer.get(), url, verbose);
}

std::string check_ocsp_status_x509(X509* cert, X509* issuer, std::string_view url, bool verbose) {
    if (cert == nullptr) return "error: failed to parse cert: no certificate";
    if (issuer == nullptr) return "unknown (no issuer certificate available)";

    auto request = build_request(cert, issuer);
    if (!request) return request.error();

    auto parsed = parse_url(url);
    if (!parsed) return parsed.error();
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return fmt::format("unknown (OCSP responder rejected: unsupported scheme '{}')", parsed->scheme);
    }
    const std::string& host = parsed->host;
    if (host.empty()) return "error: OCSP URL has no host";
    if (!is_safe_ocsp_host(host)) return "unknown (OCSP responder rejected: private/loopback address)";

    const bool https = parsed->scheme == "https";
    std::uint16_t port = https ? 443 : 80;
    if (parsed->port) {
        unsigned long long value = 0;
        if (!text::parse_u64(*parsed->port, value) || value > 65535) {
            return fmt::format("error: invalid OCSP URL: invalid port '{}'", *parsed->port);
        }
        port = static_cast<std::uint16_t>(value);
    }
    const std::string path = parsed->path.empty() ? std::string("/") : parsed->path;
    verbose_line(verbose, fmt::format("OCSP check: {}:{}{}", host, port, path));

    auto conn = tls::direct_tcp_connect(host, port, kOcspTimeout);
    if (!conn) {
        return fmt::format(
            "unknown (could not reach OCSP responder at {}:{} \u2014 CA endpoint unreachable, possibly "
            "firewall-blocked: {})",
            host, port, conn.error().message());
    }
    const std::string peer_ip = conn->peer.ip();
    if (!is_safe_ocsp_host(peer_ip)) {
        conn->stream.close();
        return fmt::format("unknown (OCSP responder rejected: {} resolved to private/loopback address {})", host,
                           peer_ip);
    }
    verbose_line(verbose, fmt::format("OCSP responder connected: {}:{}", host, port));

    if (auto r = conn->stream.set_read_timeout(kOcspTimeout); !r) {
        term::write(term::Stream::Err,
                    fmt::format("Warning: failed to set OCSP read timeout: {}\n", r.error().message()));
    }
    const auto deadline = Clock::now() + kOcspTimeout;

    ossl::SslCtxPtr ctx;
    ossl::SslPtr ssl;
    if (https) {
        brenk::openssl_clear_errors();
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            return fmt::format("error: OCSP TLS session setup failed: {}", ossl_err());
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        arm_timeouts(conn->stream, deadline);
        auto started = start_tls(ctx.get(), conn->stream, host);
        if (!started) return started.error();
        ssl = std::move(*started);
    }

    const std::string head = fmt::format(
        "POST {} HTTP/1.0\r\nHost: {}\r\nContent-Type: application/ocsp-request\r\nContent-Length: {}\r\n\r\n", path,
        host, request->size());
    Channel channel{conn->stream, ssl.get()};
    auto raw = exchange(channel, deadline, head, *request);
    ssl.reset();
    conn->stream.close();
    if (!raw) return raw.error();
    return evaluate_reply(*raw, cert, issuer, verbose);
}

std::string evaluate_reply(const std::string& raw, X509* cert, X509* issuer, bool verbose) {
    auto body = http_body(raw);
    if (!body) return body.error();
    return evaluate_response(*body, cert, issuer, verbose);
}

bool is_safe_ocsp_host(std::string_view host) {
    while (!host.empty() && host.front() == '[')
        host.remove_prefix(1);
    while (!host.empty() && host.back() == ']')
        host.remove_suffix(1);

    auto v4_refused = [](const unsigned char* a, bool exact_specials) {
        if (exact_specials) {
            if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;
            if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return true;
            if (a[0] == 192 && a[1] == 0 && a[2] == 2) return true;
            if (a[0] == 198 && a[1] == 51 && a[2] == 100) return true;
            if (a[0] == 203 && a[1] == 0 && a[2] == 113) return true;
        }
        return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
               (a[0] == 192 && a[1] == 168);
    };

    const auto address = net::parse_ip(host);
    if (!address) return true;  // a host name
    if (address->family == net::Family::V4) return !v4_refused(address->data(), true);

    const unsigned char* v6 = address->data();
    const bool all_zero_head = std::all_of(v6, v6 + 15, [](unsigned char b) { return b == 0; });
    if (all_zero_head && (v6[15] == 0 || v6[15] == 1)) return false;  // :: and ::1
    if (v6[0] == 0xfe && (v6[1] & 0xC0) == 0x80) return false;        // fe80::/10
    if ((v6[0] & 0xFE) == 0xfc) return false;                         // fc00::/7
    const bool mapped =
        std::all_of(v6, v6 + 10, [](unsigned char b) { return b == 0; }) && v6[10] == 0xff && v6[11] == 0xff;
    if (mapped && v4_refused(v6 + 12, false)) return false;
    return true;
}

}  // namespace ocsp
