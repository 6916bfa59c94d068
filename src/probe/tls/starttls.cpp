// The STARTTLS probe: the plain-text upgrade dialogue of SMTP, IMAP, POP3 and FTP, then the
// TLS handshake on the same connection.
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.hpp"
#include "probe/connect.hpp"
#include "probe/debug.hpp"
#include "probe/tls/internal.hpp"

namespace tls {

namespace {

using brenk::fail;
using brenk::failf;

// A line fails once it holds more than kLineCap bytes without a newline. The byte that completes a
// line is not checked, so a 4097-byte line that ends in '\n' still passes.
constexpr std::size_t kLineCap = 4096;
// Checked after each whole line is appended, so a reply can pass this cap by up to one line before
// it fails.
constexpr std::size_t kReplyCap = 65536;

// The byte offset of the first invalid UTF-8 sequence and its length, if any.
std::optional<std::pair<std::size_t, std::size_t>> first_invalid_utf8(std::string_view s) {
    // Walks one sequence at a time: the lead byte gives the length, then the continuation bytes
    // are checked.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4. A stray
        // continuation byte (10xxxxxx) or a byte from 0xf8 up gives 0, which is invalid.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        // Lead bytes 0xc0 and 0xc1 can only start overlong forms, and leads above 0xf4 go past
        // U+10FFFF. These are reported as one bad byte.
        if (len == 0 || (len == 2 && c < 0xc2) || (len == 4 && c > 0xf4)) return std::make_pair(i, std::size_t{1});
        std::size_t k = 1;
        // Counts the continuation bytes that are present. The loop stops at the end of the input
        // or at any byte that is not 10xxxxxx.
        for (; k < len; ++k) {
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) break;
        }
        // The reported length is the number of bytes that were checked. For example, "\xe2\x82" at
        // the end has len 3 and stops at k 2, giving (i, 2). A complete sequence is also passed to
        // text::is_valid_utf8.
        if (k < len || !text::is_valid_utf8(s.substr(i, len))) return std::make_pair(i, k);
        i += len;
    }
    return std::nullopt;
}

// Returned only when a byte arrives after the dialogue's deadline, not when a read merely times
// out.
constexpr const char* kDialogueTimeLimit = "STARTTLS: the server did not finish the dialogue within the time limit";

// Whether a byte just read came after the dialogue's limit (a read that ends by its read
// timeout brings no byte and is never late).
bool late(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

// Trims the reply so the debug lines and rejection messages show no trailing CRLF.
std::string shown(const std::string& reply) { return std::string(text::trim(reply)); }

// One dialogue step: send a command (unless empty), read a reply or one line, show it, and
// check that it starts with (or, for IMAP, contains) the expected text.
struct Step {
    // Empty means nothing is sent and the step only reads, as in the banner steps.
    std::string_view command;
    // True reads a multi-line reply through read_response, where lines with '-' after a
    // three-character code continue. False reads exactly one line.
    bool whole_reply;
    std::string_view label;
    // nullopt skips this check. A step with neither check accepts any reply, including an empty
    // one.
    std::optional<std::string_view> starts_with;
    std::optional<std::string_view> contains;
    // An fmt format string with one {} for the shown reply. It is empty only in steps that have no
    // check, where it is never formatted.
    std::string_view rejection;
};

// A command goes out also after the limit: the server may have gone silent, and the step's
// check then decides.
brenk::Result<void> run_step(ProbeStream& stream, const Step& step, bool verbose, const Deadline& deadline) {
    // A failed send returns at once, and nothing is read.
    if (!step.command.empty()) {
        if (auto s = detail::send_command(stream, step.command); !s) return s;
    }
    auto reply = step.whole_reply ? read_response(stream, deadline) : read_line_from_stream(stream, deadline);
    if (!reply) return brenk::pass_on(reply);
    debug::dbgf(verbose, "{}: {}", step.label, shown(*reply));
    // Both checks must hold when both are set. Either check can be unset.
    const bool ok = (!step.starts_with || text::starts_with(*reply, *step.starts_with)) &&
                    (!step.contains || reply->find(*step.contains) != std::string::npos);
    // fmt::runtime is needed because the format string comes from data and not from a literal.
    if (!ok) return fail(fmt::format(fmt::runtime(step.rejection), shown(*reply)));
    return {};
}

}  // namespace

namespace detail {

// Write errors become text through stream_error_text, so a passed deadline reads like an ordinary
// timeout.
brenk::Result<void> send_command(ProbeStream& stream, std::string_view command) {
    auto w = stream.write_all(command);
    if (!w) return fail(stream_error_text(stream, w.error()));
    return {};
}

}  // namespace detail

// Builds the protocol's steps and runs them in order, stopping at the first failure. Success means
// the server has agreed to start TLS on this connection.
brenk::Result<void> starttls_dialogue(ProbeStream& stream, cli::StarttlsProtocol protocol, bool verbose,
                                      Deadline deadline) {
    std::vector<Step> steps;
    switch (protocol) {
        case cli::StarttlsProtocol::Smtp:
            steps = {{"", true, "SMTP banner", "220", std::nullopt, "SMTP: unexpected banner: {}"},
                     {"EHLO brenk\r\n", true, "SMTP EHLO response", "250", std::nullopt, "SMTP: EHLO rejected: {}"},
                     {"STARTTLS\r\n", true, "SMTP STARTTLS response", "220", std::nullopt,
                      "SMTP: STARTTLS rejected: {}"}};
            break;
        case cli::StarttlsProtocol::Imap:
            // The IMAP banner is only read. The STARTTLS step searches its single reply line for
            // the tag "a001 OK" anywhere, not only at the start.
            steps = {{"", false, "IMAP banner", std::nullopt, std::nullopt, ""},
                     {"a001 STARTTLS\r\n", false, "IMAP STARTTLS response", std::nullopt, "a001 OK",
                      "IMAP: STARTTLS rejected: {}"}};
            break;
        case cli::StarttlsProtocol::Pop3:
            steps = {{"", false, "POP3 banner", "+OK", std::nullopt, "POP3: unexpected banner: {}"},
                     {"STLS\r\n", false, "POP3 STLS response", "+OK", std::nullopt, "POP3: STLS rejected: {}"}};
            break;
        case cli::StarttlsProtocol::Ftp:
            steps = {{"", true, "FTP banner", std::nullopt, std::nullopt, ""},
                     {"AUTH TLS\r\n", true, "FTP AUTH TLS response", "234", std::nullopt,
                      "FTP: AUTH TLS rejected: {}"}};
            break;
        // Count leaves the list empty, so the dialogue succeeds without any exchange.
        case cli::StarttlsProtocol::Count: break;
    }
    for (const Step& s : steps) {
        if (auto r = run_step(stream, s, verbose, deadline); !r) return r;
    }
    return {};
}

// Reads one byte per call, so no byte after the line's newline is taken from the socket. Those
// bytes stay for the TLS handshake that follows on the same stream.
brenk::Result<std::string> read_line_from_stream(ProbeStream& stream, Deadline deadline) {
    std::string line;
    for (;;) {
        char c = 0;
        auto r = stream.read_some(&c, 1);
        if (!r) {
            // A read timeout ends the line with what arrived so far, which may be nothing. It is
            // not an error. The step's check then judges the partial or empty reply.
            if (r.error() == EAGAIN || r.error() == EWOULDBLOCK) break;
            return failf("STARTTLS: read error: {}", stream_error_text(stream, r.error()));
        }
        // End of stream also ends the line quietly.
        if (*r == 0) break;
        // Checked only after a byte has arrived. A byte past the deadline fails the dialogue even
        // if the line was nearly complete.
        if (late(deadline)) return fail(kDialogueTimeLimit);
        line.push_back(c);
        if (c == '\n') break;
        if (line.size() > kLineCap) return fail("STARTTLS: server response line too long");
    }
    // The line is validated as a whole after it is read, so a sequence split across reads is never
    // misjudged.
    if (auto bad = first_invalid_utf8(line))
        return failf("STARTTLS: invalid UTF-8 response: invalid utf-8 sequence of {} bytes from index {}", bad->second,
                     bad->first);
    return line;
}

// Joins lines while a line's fourth character is '-'. For example, "250-SIZE\r\n" continues and
// "250 OK\r\n" ends the reply. An empty line (from a timeout or end of stream) or a line shorter
// than 4 bytes also ends it.
brenk::Result<std::string> read_response(ProbeStream& stream, Deadline deadline) {
    std::string reply;
    for (;;) {
        auto line = read_line_from_stream(stream, deadline);
        if (!line) return line;
        reply += *line;
        if (reply.size() > kReplyCap) return failf("STARTTLS: server response too long (more than {} bytes)", kReplyCap);
        if (line->empty() || line->size() < 4 || (*line)[3] != '-') break;
    }
    return reply;
}

// Connects (directly or through an override rule), runs the plain-text dialogue under one
// deadline, then the TLS handshake under a fresh deadline of the same length, and finally fills in
// the latencies and the peer details.
brenk::Result<TlsConnectionInfo> fetch_tls_chain_starttls(const StarttlsProbeOptions& o) {
    debug::dbgf(o.debug, "STARTTLS target: {}:{} (protocol: {})", o.host, o.port, cli::display(o.protocol));
    const auto connect_start = std::chrono::steady_clock::now();
    const Seconds timeout(o.timeout);

    std::optional<std::string> override_text;
    std::optional<ResolvedOverride> rule;
    // Override rules are looked up by the bare host and the port, and only when an override table
    // is given.
    if (o.overrides != nullptr) rule = o.overrides->resolve(detail::bare_host(o.host), o.port);
    auto conn = rule ? connect_via_override(*rule, timeout) : direct_tcp_connect(o.host, o.port, timeout);
    if (!conn) return brenk::pass_on(conn);
    const std::string peer = conn->peer.to_string();
    debug::dbg_section(o.debug, "Layer 3 (Network)");
    if (rule) {
        override_text = rule->describe(o.host, o.port);
        debug::dbgf(o.debug, "Connection override: {} (dialled {})", *override_text, peer);
    } else {
        debug::dbgf(o.debug, "Resolved {} -> {} ({} ms)", o.host, peer, conn->dns_ms);
    }
    ProbeStream stream(std::move(conn->stream));
    // The read timeout in seconds becomes milliseconds, saturating, and applies to each read and
    // write.
    if (auto t = stream.set_io_timeout(capped_ms(Seconds(o.read_timeout))); !t)
        return failf("Failed to set read timeout: {}", t.error().message());
    // Measured from before the connect, so it includes the DNS time and the setup of the timeout.
    const std::uint64_t l4 = detail::elapsed_ms(connect_start);
    debug::dbg_section(o.debug, "Layer 4 (Transport)");
    debug::dbgf(o.debug, "TCP connection established ({} ms)", l4);
    debug::dbg_section(o.debug, "STARTTLS Negotiation");

    // One limit for the whole dialogue, from its first read, and one for the handshake. The
    // dialogue's limit never cuts a read or a write (each waits its read timeout, and a silent
    // server's reply is judged by the step's check); it fails the bytes that arrive after it.
    const Seconds limit(std::max<std::uint64_t>({o.timeout, o.read_timeout, 1}));
    // The deadline starts here, at the first dialogue read, not at the connect.
    if (auto d = starttls_dialogue(stream, o.protocol, o.debug, deadline_after(limit)); !d) return brenk::pass_on(d);

    // l7 starts before build_connector, so it covers building the connector, the handshake and the
    // session logging.
    const auto tls_start = std::chrono::steady_clock::now();
    TlsClientOptions t;
    t.cipher_list = o.cipher_list;
    t.cipher_suites = o.cipher_suites;
    t.ca_cert = o.ca_cert;
    t.min_tls = o.min_tls;
    t.max_tls = o.max_tls;
    t.no_verify = o.no_verify;
    t.debug = o.debug;
    auto connector = build_connector(t);
    if (!connector) return brenk::pass_on(connector);
    // A new deadline, so the time the dialogue took does not shorten the handshake.
    stream.set_deadline(deadline_after(limit));
    // Without an explicit SNI name, the host as given is used both as the SNI name and as the name
    // to verify.
    const std::string tls_name = o.sni.value_or(o.host);
    // The stream moves into the session here, and it is not used again in this function.
    auto session = handshake(*connector, std::move(stream), tls_name);
    if (!session)
        return tl::unexpected(
            connector->capture.handshake_error(session.error(), o.ca_cert.has_value(), HandshakeAdvice::CheckOptions));
    SSL* ssl = session->ssl.get();
    log_tls_session_debug(ssl, tls_name, o.no_verify, o.debug);
    const std::uint64_t l7 = detail::elapsed_ms(tls_start);

    auto info = detail::session_connection_info(ssl, connector->capture, o.debug, o.no_verify);
    if (!info) return info;
    // The connection-level fields are filled after session_connection_info, and they overwrite
    // whatever it set there.
    info->dns_latency = conn->dns_ms;
    info->l4_latency = l4;
    info->l7_latency = l7;
    info->peer_address = peer;
    info->connect_override = override_text;
    return info;
}

}  // namespace tls
