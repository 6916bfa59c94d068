// Network probing over TCP and TLS: the connection record, name resolution and direct connects.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "error.hpp"
#include "http.hpp"
#include "jsonyaml.hpp"

namespace tls {

// The facts of one network probe: connection, TLS session and the one HTTP exchange.
// Serialised with the fields in declaration order; `pem_chain` is never written.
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
// brackets). Errors: "DNS resolution failed for '{}': {}" and
// "DNS resolution failed for '{}': no addresses returned".
brenk::Result<ResolvedAddress> resolve_host(std::string_view host, std::uint16_t port);

// Connects to one address within the timeout (whole seconds; zero fails with EINVAL).
// The error is errno (ETIMEDOUT when the timeout passed).
tl::expected<TcpStream, int> connect_address(const SocketAddress& address, std::chrono::seconds timeout);

// Resolves host, takes the first address and connects within the timeout. No proxy or
// override applies. Errors, outermost message:
// "TCP connection to {}:{} timed out after {}s", "TCP connection refused by {}:{} (port may
// not be open)", "TCP connection to {}:{} failed: {}", or one of resolve_host's.
brenk::Result<TcpConnection> direct_tcp_connect(std::string_view host, std::uint16_t port,
                                                std::chrono::seconds timeout);

// Whether a handshake failure text says the server demanded a client certificate.
bool is_client_auth_required(std::string_view failure);

}  // namespace tls
