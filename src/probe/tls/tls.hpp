// Network probing over TCP and TLS: the connection record, name resolution and direct connects.
#pragma once

#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include <openssl/safestack.h>
#include <openssl/types.h>

#include "base/error.hpp"
#include "base/jsonyaml.hpp"
#include "base/ossl.hpp"
#include "base/secret.hpp"
#include "base/values.hpp"
#include "probe/connect.hpp"
#include "probe/http.hpp"

struct ProxyConfig;

namespace tls {

// A client certificate that was given but did not go out to a server that demanded one.
struct UnsentClientCert {
    bool no_fitting_sigalg = false;  // none of the signature algorithms the server requested fits its key
};

// The facts of one network probe: connection, TLS session and the one HTTP exchange.
// Serialised with the fields in declaration order; `pem_chain` and `unsent_client_cert` are
// never written.
struct TlsConnectionInfo {
    std::uint64_t dns_latency = 0;  // milliseconds
    std::uint64_t l4_latency = 0;   // milliseconds
    std::uint64_t l7_latency = 0;   // milliseconds
    std::string tls_version;
    std::string tls_cipher;
    std::optional<std::string> tls_cipher_iana;      // null when absent
    std::optional<std::string> negotiated_protocol;  // null when absent
    std::uint16_t http_response_code = 0;
    std::optional<std::string> http_reason;            // left out when absent
    std::vector<http::HttpHeader> http_headers;        // left out when empty
    std::optional<std::string> http_body_excerpt;      // left out when absent
    bool http_body_truncated = false;                  // left out when false
    std::optional<std::string> verify_result;          // null when absent (verification OK)
    std::vector<std::string> chain_validation_errors;  // always written
    bool client_auth_required = false;                 // left out when false
    bool verification_disabled = false;                // left out when false
    std::optional<std::string> peer_address;           // left out when absent
    std::optional<std::string> connect_override;       // left out when absent
    std::string pem_chain;                             // never written
    std::optional<UnsentClientCert> unsent_client_cert;  // never written; for the pretty banner

    // The JSON/YAML value tree in declared key order. Convert it to jy::sorted_json for the
    // byte-sorted form of the multi-target report.
    jy::ordered_json to_json() const;
};

// The address of a TCP peer (IPv4 or IPv6).
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // The IP address alone: dotted decimal, or IPv6 in the RFC 5952 form (no brackets).
    std::string ip() const;
    std::uint16_t port() const;
    // "ip:port", IPv6 inside square brackets.
    std::string to_string() const;

    // Parses a literal IPv4 or IPv6 address (no brackets) with a port; nullopt for anything else.
    static std::optional<SocketAddress> from_ip(std::string_view ip, std::uint16_t port);
};

// An open TCP socket, closed when released. Move-only.
class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(int fd) : fd_(fd) {}
    ~TcpStream();
    TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Socket read timeout (SO_RCVTIMEO). A zero timeout cannot be set and fails with EINVAL.
    // The error message is the system's text ("{} (os error {})").
    brenk::Result<void> set_read_timeout(std::chrono::milliseconds timeout);
    brenk::Result<void> set_write_timeout(std::chrono::milliseconds timeout);

    // One read of at most `size` bytes; 0 at the end of the stream. The error is errno
    // (EAGAIN/EWOULDBLOCK when the read timeout expired).
    tl::expected<std::size_t, int> read_some(char* buffer, std::size_t size);
    // Writes every byte (no SIGPIPE). The error is errno.
    tl::expected<void, int> write_all(std::string_view data);

private:
    int fd_ = -1;
};

// A connected stream with the peer it reached and the time spent resolving its name.
struct TcpConnection {
    TcpStream stream;
    SocketAddress peer;
    std::uint64_t dns_ms = 0;
};

struct ResolvedAddress {
    SocketAddress address;
    std::uint64_t dns_ms = 0;
};

// The first address the system resolver gives for host and port (an IPv6 host may come in
// brackets). The error is the resolver's reason, or nothing when it returned no address.
tl::expected<ResolvedAddress, std::optional<std::string>> lookup_first_address(std::string_view host,
                                                                              std::uint16_t port);
// Same, with the probe's messages. Errors: "DNS resolution failed for '{}': {}" and
// "DNS resolution failed for '{}': no addresses returned".
brenk::Result<ResolvedAddress> resolve_host(std::string_view host, std::uint16_t port);

// A timeout in whole seconds as the user gave it: any unsigned 64-bit count.
using Seconds = std::chrono::duration<std::uint64_t>;

// `now` plus the timeout, or the furthest point in time when the sum would not fit: a
// deadline never wraps into the past.
std::chrono::steady_clock::time_point deadline_after(
    Seconds timeout, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The timeout in milliseconds, capped at the largest count (which a socket option takes as
// no limit at all).
std::chrono::milliseconds capped_ms(Seconds timeout);

// Connects to one address within the timeout (zero fails with EINVAL).
// The error is errno (ETIMEDOUT when the timeout passed).
tl::expected<TcpStream, int> connect_address(const SocketAddress& address, Seconds timeout);

// Resolves host, takes the first address and connects within the timeout. No proxy or
// override applies. Errors, outermost message:
// "TCP connection to {}:{} timed out after {}s", "TCP connection refused by {}:{} (port may
// not be open)", "TCP connection to {}:{} failed: {}", or one of resolve_host's.
brenk::Result<TcpConnection> direct_tcp_connect(std::string_view host, std::uint16_t port, Seconds timeout);

// ---------------------------------------------------------------------------------------------
// Probe streams

using ossl::SslCtxPtr;
using ossl::SslPtr;

// The byte stream a probe talks over: a TCP socket, optionally inside a TLS session with an
// https:// proxy. Reads and writes are bounded by the I/O timeout and, when set, by an overall
// deadline. Errors are errno values: EAGAIN when the I/O timeout passed, kDeadlinePassed when
// the deadline ended the operation (it does only when it comes before the operation's own
// timeout would), EPROTO (with `tls_error_text`) for a failure of the proxy's TLS session.
class ProbeStream {
public:
    // Our own marker, never shown: stream_error_text gives a timed-out call's text for it.
    static constexpr int kDeadlinePassed = ETIME;

    ProbeStream() = default;
    explicit ProbeStream(TcpStream tcp) : tcp_(std::move(tcp)) {}
    ProbeStream(ProbeStream&&) noexcept = default;
    ProbeStream& operator=(ProbeStream&&) noexcept = default;

    TcpStream& tcp() { return tcp_; }
    // Wraps the stream into a TLS session (the session reads and writes the TCP socket).
    // `keep` stays alive as long as the session (the context's callback data).
    void wrap(SslCtxPtr ctx, SslPtr ssl, std::shared_ptr<void> keep = {});
    bool wrapped() const { return outer_ != nullptr; }

    // Read and write timeout of every operation (SO_RCVTIMEO and SO_SNDTIMEO).
    brenk::Result<void> set_io_timeout(std::chrono::milliseconds timeout);
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

    tl::expected<std::size_t, int> read_some(char* buffer, std::size_t size);
    tl::expected<void, int> write_all(std::string_view data);
    // The text of the last EPROTO failure.
    const std::string& tls_error_text() const { return tls_error_; }
    // The errno of the last failed read or write.
    int last_error() const { return last_error_; }

private:
    tl::expected<void, int> apply_timeouts();

    TcpStream tcp_;
    std::shared_ptr<void> keep_;
    SslCtxPtr outer_ctx_;
    SslPtr outer_;
    std::chrono::milliseconds io_timeout_{0};
    std::chrono::milliseconds applied_{0};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool deadline_bound_ = false;  // the timeout in force is what is left until the deadline
    std::string tls_error_;
    int last_error_ = 0;
};

// The text of an errno returned by ProbeStream: the system's text (a passed deadline reads as
// a timed-out call), or the TLS failure of the proxy session.
std::string stream_error_text(const ProbeStream& stream, int err);

// ---------------------------------------------------------------------------------------------
// Connector and verification capture

// The connector's argument record.
struct TlsClientOptions {
    std::optional<std::string> cipher_list;
    std::optional<std::string> cipher_suites;
    std::optional<std::string> ca_cert;
    std::optional<std::string> client_cert;
    std::optional<std::string> client_key;
    std::optional<std::string> pkcs12;  // used only without client_cert
    std::optional<std::string_view> cert_password;  // absent: the empty password
    std::optional<cli::TlsVersionArg> min_tls;   // absent: TLS 1.2
    std::optional<cli::TlsVersionArg> max_tls;   // absent: no upper limit
    std::optional<cli::HttpProtocol> http_protocol;  // absent: no ALPN offer
    bool no_verify = false;
    bool debug = false;
};

// What the handshake showed about client certificates.
struct ClientAuthFacts {
    bool requested = false;  // the server sent a CertificateRequest
    bool cert_sent = false;  // our Certificate message carried a certificate
    std::optional<int> alert;  // the description of the last fatal alert the server sent
    // The server asked for a certificate and none of the signature algorithms it listed fits the
    // key of the certificate given.
    bool no_fitting_sigalg = false;
};

// Which options a failed handshake's advice may name: those of check and diagnose, or only the
// trust variables of the environment (verify-key takes no trust or connection options).
enum class HandshakeAdvice { CheckOptions, EnvironmentOnly };

// What the verification callback saw: the distinct certificates in order of first sight, the
// chain as the server presented it, and one line per verification failure; and, from the
// handshake messages, the client-certificate facts. Copies share the same state.
class VerifyCapture {
public:
    VerifyCapture();

    // "depth {}: {} ({})" lines in recording order.
    std::vector<std::string> errors() const;
    // The certificates in order of first sight (new references).
    std::vector<http::X509Ptr> chain() const;
    // The certificates the server sent, its own first (new references).
    std::vector<http::X509Ptr> presented() const;
    ClientAuthFacts client_auth() const;
    // Records one callback call.
    void record(X509* current, bool ok, int depth, int error);
    // Records the chain the server sent (the first time only).
    void record_presented(STACK_OF(X509)* sent);
    // Records one TLS message: a handshake message or an alert, sent or received.
    void record_message(bool sent, int content_type, std::string_view bytes, bool tls13);
    // Records that the key given fits none of the signature algorithms the server requested.
    void record_no_fitting_sigalg();

    // The probe's error for a failed handshake with the given failure text.
    brenk::Error handshake_error(std::string_view failure, bool ca_cert_given, HandshakeAdvice advice) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A client context ready for one connection and the capture its callback fills.
struct Connector {
    SslCtxPtr ctx;
    VerifyCapture capture;
    std::shared_ptr<void> callback_context;  // kept alive with the context
};

brenk::Result<Connector> build_connector(const TlsClientOptions& options);
// The default trust sources (used without a CA file of the user's).
brenk::Result<void> load_ca_certs(SSL_CTX* ctx);
// Whether a failure text says the server demanded a client certificate.
bool is_client_auth_required(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Session facts

struct TlsSessionSummary {
    std::string tls_version;
    std::string tls_cipher;
    std::optional<std::string> tls_cipher_iana;
    std::optional<std::string> negotiated_protocol;
    std::optional<std::string> verify_result;
    std::vector<std::string> chain_validation_errors;
};

TlsSessionSummary session_summary(SSL* ssl, const VerifyCapture& capture, bool verbose);
brenk::Result<std::string> peer_chain_pem(SSL* ssl);
brenk::Result<std::string> chain_to_pem(const std::vector<http::X509Ptr>& certs);
void log_tls_session_debug(SSL* ssl, std::string_view name, bool no_verify, bool verbose);

// A TLS client session over a probe stream.
struct TlsSession {
    std::unique_ptr<ProbeStream> stream;  // stable address: the session's I/O object reads it
    SslPtr ssl;                           // released before the stream
};

// Runs the handshake with `name` for SNI (unless an IP address) and the certificate-name check.
// On failure the error holds the handshake failure text ("the handshake failed: ...").
tl::expected<TlsSession, std::string> handshake(const Connector& connector, ProbeStream stream,
                                                 std::string_view name);

// ---------------------------------------------------------------------------------------------
// HTTP response capture

struct HttpResponseCapture {
    std::uint16_t status_code = 0;
    std::optional<std::string> reason;
    std::vector<http::HttpHeader> headers;
    std::string body;  // at most the body limit
    bool truncated = false;

    static HttpResponseCapture parse(std::string_view raw, std::size_t body_limit);
    // The body as text (invalid UTF-8 replaced); absent when empty.
    std::optional<std::string> body_text() const;
};

// What the reply reader collected; `error` is the read error that came before any byte.
struct RawResponse {
    std::string bytes;
    std::optional<std::string> error;
};

// Reads one HTTP reply within the deadline (read timeout, at least 1 s), the 64 KiB head cap
// and the body limit. Never fails; a read error before any byte is left to the caller to warn
// about (or to turn into the probe's failure).
RawResponse read_http_response(SSL* ssl, std::uint64_t read_timeout_s, std::size_t body_limit);

// ---------------------------------------------------------------------------------------------
// Probes

struct HttpsProbeOptions {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::string> sni;
    std::optional<std::string> cipher_list;
    std::optional<std::string> cipher_suites;
    std::optional<std::string> client_cert;
    std::optional<std::string> client_key;
    std::optional<std::string> pkcs12;
    std::optional<std::string_view> cert_password;
    std::optional<std::string> ca_cert;
    std::uint64_t timeout = 10;
    std::uint64_t read_timeout = 5;
    std::size_t body_limit = 16384;
    const brenk::connect::ConnectOverrides* overrides = nullptr;
    const ProxyConfig* proxy = nullptr;
    std::optional<cli::TlsVersionArg> min_tls;
    std::optional<cli::TlsVersionArg> max_tls;
    cli::HttpProtocol http_protocol = cli::HttpProtocol::Http1_1;
    bool no_verify = false;
    bool debug = false;
    HandshakeAdvice advice = HandshakeAdvice::CheckOptions;
};

struct StarttlsProbeOptions {
    std::string host;
    std::uint16_t port = 0;
    cli::StarttlsProtocol protocol = cli::StarttlsProtocol::Smtp;
    std::optional<std::string> sni;
    std::optional<std::string> cipher_list;
    std::optional<std::string> cipher_suites;
    std::optional<std::string> ca_cert;
    std::uint64_t timeout = 10;
    std::uint64_t read_timeout = 5;
    const brenk::connect::ConnectOverrides* overrides = nullptr;
    std::optional<cli::TlsVersionArg> min_tls;
    std::optional<cli::TlsVersionArg> max_tls;
    bool no_verify = false;
    bool debug = false;
};

brenk::Result<TlsConnectionInfo> fetch_tls_chain_openssl(const HttpsProbeOptions& options);
brenk::Result<TlsConnectionInfo> fetch_tls_chain_starttls(const StarttlsProbeOptions& options);

// Dials the targets of an override in order; the first that connects wins.
brenk::Result<TcpConnection> connect_via_override(const brenk::connect::ResolvedOverride& rule, Seconds timeout);

// The STARTTLS dialogue's time limit (none: no limit). It judges arrivals: a byte read after
// it fails the dialogue with the time-limit text, while a read that ends by the stream's I/O
// timeout ends its line silently at any time, and the step's check decides.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// One STARTTLS reply line (line feed included) and one whole, possibly multi-line, reply.
brenk::Result<std::string> read_line_from_stream(ProbeStream& stream, Deadline deadline = std::nullopt);
brenk::Result<std::string> read_response(ProbeStream& stream, Deadline deadline = std::nullopt);
// The plain-text upgrade dialogue of the protocol, up to the server's go-ahead for TLS. Commands
// are sent also after the deadline.
brenk::Result<void> starttls_dialogue(ProbeStream& stream, cli::StarttlsProtocol protocol, bool verbose,
                                      Deadline deadline = std::nullopt);

// The request text of the HTTPS probe (head only), or the CR/LF error.
struct HttpRequestHead {
    std::string text;
    bool form_content_type = false;
};
brenk::Result<HttpRequestHead> build_request_head(const HttpsProbeOptions& options, std::string_view path,
                                                  std::string_view host_header);

// The parts of an absolute URL (the scheme and host in lower case, an IPv6 host in brackets). `port` only when written; `user` and `password` percent-encoded as written.
struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> user;
    std::optional<Secret> password;
};
// The error is the parser's description.
tl::expected<ParsedUrl, std::string> parse_url(std::string_view url);

}  // namespace tls
