// The HTTP/1.1 request of the HTTPS probe and the capture of its reply.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "probe/tls/internal.hpp"

namespace tls {

namespace {

// Builds the HTTP/1.1 request head, reads the reply over the TLS session and splits it into
// status, headers and a capped body. read_http_response stops at the deadline, at a head longer
// than kHeadCap bytes, at a body beyond body_limit or its Content-Length, or when the session ends
// or fails. HttpResponseCapture::parse then splits whatever arrived, and content_length_of and
// parse both use split_crlf and trim_unicode for this. Reading stops once more than this many
// bytes arrive without the blank line that ends the head.
constexpr std::size_t kHeadCap = 65536;
constexpr std::size_t kReadSize = 4096;

// Unicode white space at both ends of a UTF-8 text (ASCII, NEL, NBSP and the U+2000 block).
std::string_view trim_unicode(std::string_view s) {
    // Returns the byte length of one white-space character at the front, or 0 if there is none.
    // For example, "\xc2\xa0x" gives 2.
    auto lead = [](std::string_view t) -> std::size_t {
        const auto u = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
        if (t.empty()) return 0;
        if (u(0) == ' ' || (u(0) >= 0x09 && u(0) <= 0x0d)) return 1;
        if (t.size() >= 2 && u(0) == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
        if (t.size() >= 3 && u(0) == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;
        if (t.size() >= 3 && u(0) == 0xe2 && u(1) == 0x80 &&
            ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf))
            return 3;
        if (t.size() >= 3 && u(0) == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;
        if (t.size() >= 3 && u(0) == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;
        return 0;
    };
    // Tries the last 1, 2 and 3 bytes as a whole character. A text ending in e3 80 80 gives 3,
    // while a lone trailing 0x80 gives 0 because lead rejects it.
    auto trail = [&](std::string_view t) -> std::size_t {
        for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}})
            if (t.size() >= n && lead(t.substr(t.size() - n)) == n) return n;
        return 0;
    };
    while (std::size_t n = lead(s)) s.remove_prefix(n);
    while (std::size_t n = trail(s)) s.remove_suffix(n);
    return s;
}

// A decimal number with an optional leading '+', nothing else.
std::optional<unsigned long long> parse_decimal(std::string_view s, unsigned long long max) {
    // "+200" is accepted as 200. A second sign or any other character makes parse_u64 fail.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    unsigned long long v = 0;
    // max bounds the result, so a status code above 65535 is rejected rather than cut down.
    if (!text::parse_u64(s, v) || v > max) return std::nullopt;
    return v;
}

// The result always holds at least one element. Empty input gives one empty line, and a trailing
// CRLF gives a final empty line.
std::vector<std::string_view> split_crlf(std::string_view s) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto pos = s.find("\r\n");
        if (pos == std::string_view::npos) {
            lines.push_back(s);
            return lines;
        }
        lines.push_back(s.substr(0, pos));
        s.remove_prefix(pos + 2);
    }
}

// The first Content-Length header wins. A malformed value gives nullopt, so reading then ends only
// at another limit.
std::optional<std::uint64_t> content_length_of(std::string_view head_bytes) {
    const std::string head = text::lossy_utf8(head_bytes);
    for (std::string_view line : split_crlf(head)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!text::iequals_ascii(trim_unicode(line.substr(0, colon)), "content-length")) continue;
        auto v = parse_decimal(trim_unicode(line.substr(colon + 1)), UINT64_MAX);
        if (!v) return std::nullopt;
        return *v;
    }
    return std::nullopt;
}

}  // namespace

// Without a CRLFCRLF the whole input is treated as the head and the body stays empty.
HttpResponseCapture HttpResponseCapture::parse(std::string_view raw, std::size_t body_limit) {
    HttpResponseCapture c;
    std::string_view head_bytes = raw;
    std::string_view body;
    if (raw.size() >= 4) {
        const auto end = raw.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            head_bytes = raw.substr(0, end);
            body = raw.substr(end + 4);
        }
    }
    const std::string head = text::lossy_utf8(head_bytes);
    const auto lines = split_crlf(head);
    // split_crlf always returns at least one line, so front() exists even for an empty reply.
    const std::string_view status_line = lines.front();

    // At most three parts split at single blanks; the third keeps its inner blanks.
    const auto sp1 = status_line.find(' ');
    if (sp1 != std::string_view::npos) {
        std::string_view rest = status_line.substr(sp1 + 1);
        const auto sp2 = rest.find(' ');
        const std::string_view code = rest.substr(0, sp2);
        // For "HTTP/1.1 200 OK" the code is 200 and the reason is "OK". A code that is not numeric
        // leaves status_code at 0.
        if (auto v = parse_decimal(code, 65535)) c.status_code = static_cast<std::uint16_t>(*v);
        if (sp2 != std::string_view::npos) {
            const std::string_view reason = trim_unicode(rest.substr(sp2 + 1));
            if (!reason.empty()) c.reason = std::string(reason);
        }
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim_unicode(lines[i].substr(0, colon));
        if (name.empty()) continue;
        // Header names are lowercased, and repeated headers are all kept in their order of
        // arrival.
        c.headers.push_back({text::ascii_lower(name), std::string(trim_unicode(lines[i].substr(colon + 1)))});
    }
    // The body is cut to body_limit, and truncated records whether more than that arrived.
    c.body = std::string(body.substr(0, std::min(body_limit, body.size())));
    c.truncated = body.size() > body_limit;
    return c;
}

// An empty body gives nullopt rather than an empty string.
std::optional<std::string> HttpResponseCapture::body_text() const {
    if (body.empty()) return std::nullopt;
    return text::lossy_utf8(body);
}

RawResponse read_http_response(SSL* ssl, std::uint64_t read_timeout_s, std::size_t body_limit) {
    RawResponse out;
    // The deadline is at least one second, even when read_timeout_s is 0.
    const auto deadline = deadline_after(Seconds(std::max<std::uint64_t>(read_timeout_s, 1)));
    std::optional<std::size_t> head_len;
    std::optional<std::uint64_t> content_length;
    char buf[kReadSize];
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (!head_len) {
            if (out.bytes.size() > kHeadCap) break;
        } else {
            const std::size_t body_bytes = out.bytes.size() > *head_len ? out.bytes.size() - *head_len : 0;
            // The read goes on until the body exceeds body_limit, so parse can then set truncated.
            // With a limit of 0, reading stops after the first chunk that brings any body bytes.
            if (body_bytes > body_limit) break;
            if (content_length && body_bytes >= *content_length) break;
        }
        brenk::openssl_clear_errors();
        errno = 0;
        const int n = SSL_read(ssl, buf, static_cast<int>(sizeof buf));
        if (n <= 0) {
            const int e = SSL_get_error(ssl, n);
            // A clean close and a read that would block both end the read quietly, with no error
            // recorded.
            if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
            // A system-call failure with an empty error queue and errno of 0 or EAGAIN is treated
            // as end of data, not as an error.
            if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && (errno == 0 || errno == EAGAIN)) break;
            // An error is kept only when no bytes arrived, so a reply that was cut off still
            // counts as a reply.
            if (out.bytes.empty()) {
                out.error = ERR_peek_error() != 0 ? brenk::openssl_error_text()
                            : errno != 0          ? brenk::os_error_text(errno)
                                                  : std::string("unexpected EOF");
            }
            break;
        }
        out.bytes.append(buf, static_cast<std::size_t>(n));
        // The head end is searched for in the whole buffer after each chunk until it is found, so
        // a CRLFCRLF split across two reads is still seen.
        if (!head_len && out.bytes.size() >= 4) {
            const auto end = out.bytes.find("\r\n\r\n");
            if (end != std::string::npos) {
                head_len = end + 4;
                content_length = content_length_of(std::string_view(out.bytes).substr(0, end));
            }
        }
    }
    return out;
}

brenk::Result<HttpRequestHead> build_request_head(const HttpsProbeOptions& o, std::string_view path,
                                                  std::string_view host_header) {
    HttpRequestHead h;
    h.text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", o.method, path, host_header);
    bool has_content_type = false;
    for (const auto& [name, value] : o.headers) {
        // CR or LF in a header name or value would split the request, so such a header fails the
        // whole head.
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            return brenk::failf("HTTP header contains invalid characters (CR/LF): {}:{}", name, value);
        h.text += fmt::format("{}: {}\r\n", name, value);
        // A Content-Type in any letter case suppresses the default form type.
        has_content_type = has_content_type || text::iequals_ascii(name, "content-type");
    }
    if (o.body) {
        // Content-Length is sent for any body that is set, including an empty one, which gives
        // "Content-Length: 0".
        h.text += fmt::format("Content-Length: {}\r\n", o.body->size());
        if (!has_content_type) {
            h.text += "Content-Type: application/x-www-form-urlencoded\r\n";
            h.form_content_type = true;
        }
    }
    // Connection: close lets the server end the reply by closing, which read_http_response treats
    // as the end of data.
    h.text += "Connection: close\r\n\r\n";
    return h;
}

}  // namespace tls
