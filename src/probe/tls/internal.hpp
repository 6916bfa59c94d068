// Helpers shared by the files of the tls module.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "probe/tls/tls.hpp"

namespace tls::detail {

// An OpenSSL I/O object that reads and writes the stream (not owned).
BIO* new_probe_bio(ProbeStream* stream);

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The host without one pair of enclosing square brackets.
inline std::string_view bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace tls::detail

namespace tls::detail {

// The record of a finished handshake: the peer chain as PEM, the session facts and the
// verification outcome. Latencies, addresses and the HTTP exchange are the caller's.
brenk::Result<TlsConnectionInfo> session_connection_info(SSL* ssl, const VerifyCapture& capture, bool verbose,
                                                         bool no_verify);

// Sets the one name of a connection: SNI (unless an IP address) and the certificate-name check.
bool set_tls_name(SSL* ssl, std::string_view name);
// "the handshake failed: ..." for a failed SSL_connect, with the verification suffix.
std::string handshake_failure_text(SSL* ssl, int rc, const std::function<std::string()>& syscall_reason);

// Sends one STARTTLS command; a failure gives the system error text alone.
brenk::Result<void> send_command(ProbeStream& stream, std::string_view command);

}  // namespace tls::detail
