/*
 * Provides the TCP layer under the probes: resolving a host to one address, connecting with a time
 * limit, and a TcpStream that owns a socket descriptor and reads and writes it in blocking mode,
 * bounded by socket timeouts. direct_tcp_connect runs the path resolve_host, then
 * lookup_first_address, then connect_address, and returns the stream with the peer address and the
 * DNS time. SocketAddress turns stored addresses into text and builds them from IP literals, and
 * TlsConnectionInfo becomes ordered JSON. deadline_after and capped_ms turn second counts into
 * time points and milliseconds, saturating instead of overflowing.
 */
#include "probe/tls/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/address.hpp"
#include "base/text.hpp"

namespace tls {

namespace {

// Truncates to whole milliseconds, so 1.9 ms reads as 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// An absent value is written as JSON null, so the key is always present. This differs from the
// fields that to_json leaves out when they are unset.
void put_optional(jy::ordered_json& j, const char* key, const std::optional<std::string>& v) {
    if (v) {
        j[key] = *v;
    } else {
        j[key] = nullptr;
    }
}

// Zero or negative is refused with EINVAL, because a zero timeval on these options means waiting
// forever. For example, 1500 ms becomes tv_sec 1 and tv_usec 500000.
tl::expected<void, int> set_timeout_option(int fd, int option, std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return tl::unexpected(EINVAL);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return tl::unexpected(errno);
    return {};
}

// Strips one pair of enclosing square brackets (an IPv6 host as URLs write it).
std::string_view strip_brackets(std::string_view host) {
    // "[::1]" becomes "::1". A lone "[" or an unbracketed host is returned unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection record

jy::ordered_json TlsConnectionInfo::to_json() const {
    // ordered_json keeps keys in insertion order. The latencies, version, cipher, response code
    // and chain errors always appear, while the guarded keys appear only when set.
    jy::ordered_json j = jy::ordered_json::object();
    j["dns_latency"] = dns_latency;
    j["l4_latency"] = l4_latency;
    j["l7_latency"] = l7_latency;
    j["tls_version"] = tls_version;
    j["tls_cipher"] = tls_cipher;
    put_optional(j, "tls_cipher_iana", tls_cipher_iana);
    put_optional(j, "negotiated_protocol", negotiated_protocol);
    j["http_response_code"] = http_response_code;
    if (http_reason) j["http_reason"] = *http_reason;
    if (!http_headers.empty()) j["http_headers"] = http::to_json(http_headers);
    if (http_body_excerpt) j["http_body_excerpt"] = *http_body_excerpt;
    if (http_body_truncated) j["http_body_truncated"] = true;
    put_optional(j, "verify_result", verify_result);
    j["chain_validation_errors"] = chain_validation_errors;
    if (client_auth_required) j["client_auth_required"] = true;
    if (verification_disabled) j["verification_disabled"] = true;
    if (peer_address) j["peer_address"] = *peer_address;
    if (connect_override) j["connect_override"] = *connect_override;
    return j;
}

// ---------------------------------------------------------------------------------------------
// Addresses

std::string SocketAddress::ip() const {
    // Sized for the longest IPv6 text. An unknown family or a failed conversion gives an empty
    // string.
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
        if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr) return {};
    } else if (storage.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) == nullptr) return {};
    } else {
        return {};
    }
    return buf;
}

std::uint16_t SocketAddress::port() const {
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    // Families other than IPv4 and IPv6 have no port here, so the result is 0.
    return 0;
}

std::string SocketAddress::to_string() const {
    if (storage.ss_family == AF_INET6) return fmt::format("[{}]:{}", ip(), port());
    return fmt::format("{}:{}", ip(), port());
}

// Accepts only IP literals and does no DNS lookup. A hostname gives nullopt.
std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
    const auto parsed = net::parse_ip(ip);
    if (!parsed) return std::nullopt;
    SocketAddress a;
    // Any family other than V4 is written as IPv6.
    if (parsed->family == net::Family::V4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
        std::memcpy(&sin->sin_addr, parsed->data(), parsed->size());
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        std::memcpy(&sin6->sin6_addr, parsed->data(), parsed->size());
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

// ---------------------------------------------------------------------------------------------
// Streams

TcpStream::~TcpStream() {
    close();
}

// Closes its own descriptor first, then leaves other at -1 so that other's destructor does not
// close the moved socket.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Can be called more than once: -1 marks that no descriptor is owned.
void TcpStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

brenk::Result<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
    auto r = set_timeout_option(fd_, SO_RCVTIMEO, timeout);
    if (!r) return brenk::fail(brenk::os_error_text(r.error()));
    return {};
}

brenk::Result<void> TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
    auto r = set_timeout_option(fd_, SO_SNDTIMEO, timeout);
    if (!r) return brenk::fail(brenk::os_error_text(r.error()));
    return {};
}

// EINTR is retried. A result of 0 means the peer closed. A socket timeout comes back as EAGAIN or
// EWOULDBLOCK.
tl::expected<std::size_t, int> TcpStream::read_some(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return tl::unexpected(errno);
    }
}

tl::expected<void, int> TcpStream::write_all(std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        // The loop keeps going through partial sends.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(errno);
        }
        // A zero-byte send would otherwise loop forever, so it is treated as a closed pipe.
        if (n == 0) return tl::unexpected(EPIPE);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Resolution and connects

tl::expected<ResolvedAddress, std::optional<std::string>> lookup_first_address(std::string_view host,
                                                                              std::uint16_t port) {
    // getaddrinfo needs a bare IPv6 literal, without brackets.
    const std::string name(strip_brackets(host));
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;

    const auto start = std::chrono::steady_clock::now();
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    // Saved at once, because EAI_SYSTEM puts its cause in errno and the later calls may change
    // errno.
    const int saved_errno = errno;
    const std::uint64_t dns_ms = elapsed_ms(start);
    if (rc != 0) {
        std::string reason = rc == EAI_SYSTEM ? brenk::os_error_text(saved_errno) : std::string(::gai_strerror(rc));
        return tl::unexpected(std::optional<std::string>(std::move(reason)));
    }
    std::optional<SocketAddress> first;
    // Only the first IPv4 or IPv6 entry in resolver order is kept, and the other addresses are
    // never tried.
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof(sockaddr_storage)) {
            SocketAddress a;
            std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
            a.length = ai->ai_addrlen;
            first = a;
            break;
        }
    }
    ::freeaddrinfo(list);
    // An empty error means the lookup succeeded but returned no usable address. resolve_host
    // reports this as "no addresses returned".
    if (!first) return tl::unexpected(std::optional<std::string>());
    return ResolvedAddress{*first, dns_ms};
}

brenk::Result<ResolvedAddress> resolve_host(std::string_view host, std::uint16_t port) {
    auto r = lookup_first_address(host, port);
    if (r) return *r;
    if (r.error()) return brenk::failf("DNS resolution failed for '{}': {}", host, *r.error());
    return brenk::failf("DNS resolution failed for '{}': no addresses returned", host);
}

// Saturates: a timeout at least as long as the seconds left before time_point::max returns max
// instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(Seconds timeout, std::chrono::steady_clock::time_point now) {
    using std::chrono::steady_clock;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::time_point::max() - now);
    if (room.count() <= 0 || timeout.count() >= static_cast<std::uint64_t>(room.count()))
        return steady_clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(timeout.count()));
}

// For example, 30 s gives 30000 ms. Any value whose millisecond count would overflow gives
// milliseconds::max.
std::chrono::milliseconds capped_ms(Seconds timeout) {
    constexpr auto most = std::chrono::milliseconds::max();
    if (timeout.count() > static_cast<std::uint64_t>(most.count() / 1000)) return most;
    return std::chrono::milliseconds(static_cast<std::int64_t>(timeout.count()) * 1000);
}

// A zero timeout is refused. The TcpStream is built right after the socket, so every early return
// below closes the descriptor.
tl::expected<TcpStream, int> connect_address(const SocketAddress& address, Seconds timeout) {
    if (timeout.count() == 0) return tl::unexpected(EINVAL);
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return tl::unexpected(errno);
    TcpStream stream(fd);

    const int flags = ::fcntl(fd, F_GETFL, 0);
    // Non-blocking mode lets poll bound the connect by the timeout.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return tl::unexpected(errno);

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        // After EINTR the connect carries on asynchronously, so it is waited on like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return tl::unexpected(errno);
        const auto deadline = deadline_after(timeout);
        for (;;) {
            // Rounded up, so a remainder under a millisecond still waits once instead of failing
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return tl::unexpected(ETIMEDOUT);
            // poll takes an int: a longer wait is done in several rounds.
            pollfd p{fd, POLLOUT, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
            if (rc < 0) {
                if (errno == EINTR) continue;
                return tl::unexpected(errno);
            }
            // A poll that timed out loops back to recompute the time left. That yields ETIMEDOUT,
            // or another round when the wait was capped at INT_MAX.
            if (rc == 0) continue;
            break;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // Once the socket is writable, SO_ERROR holds the result of the connect: 0 means success,
        // and any other value is the failure's errno.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return tl::unexpected(errno);
        if (so_error != 0) return tl::unexpected(so_error);
    }
    // Restores blocking mode, so later reads and writes are bounded only by the socket timeouts.
    if (::fcntl(fd, F_SETFL, flags) != 0) return tl::unexpected(errno);
    return stream;
}

brenk::Result<TcpConnection> direct_tcp_connect(std::string_view host, std::uint16_t port, Seconds timeout) {
    auto resolved = resolve_host(host, port);
    if (!resolved) return brenk::pass_on(resolved);
    auto stream = connect_address(resolved->address, timeout);
    if (!stream) {
        const int err = stream.error();
        // The timeout is reported in whole seconds, as it was given.
        if (err == ETIMEDOUT)
            return brenk::failf("TCP connection to {}:{} timed out after {}s", host, port, timeout.count());
        if (err == ECONNREFUSED)
            return brenk::failf("TCP connection refused by {}:{} (port may not be open)", host, port);
        return brenk::failf("TCP connection to {}:{} failed: {}", host, port, brenk::os_error_text(err));
    }
    return TcpConnection{std::move(*stream), resolved->address, resolved->dns_ms};
}

}  // namespace tls
