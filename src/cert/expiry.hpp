// Expiry warnings, chain export and host-name match over check results.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/terminal.hpp"
#include "cert/cert.hpp"

namespace output {

// Writes a "WARNING:" line on stderr for every certificate that has expired or expires within
// `days` (capped at 36500). True when at least one line was written.
bool check_expiry_warnings(const std::vector<cert::CertInfo>& certs, std::uint64_t days);
bool check_expiry_warnings_at(const std::vector<cert::CertInfo>& certs, std::uint64_t days,
                              std::chrono::sys_seconds now);

// Writes the chain to `path`: the text unchanged, or with exclude_expired only the
// certificates still valid, re-encoded. A text holding any other block than CERTIFICATE
// (a key, say) is written with private permissions. "PEM chain exported to {path}" goes to
// the `note` stream.
brenk::Result<void> export_pem_chain(std::string_view pem_text, const std::string& path,
                                     bool exclude_expired, term::Stream note);

// Whether the common name or a DNS name covers the host (one leftmost-label wildcard). An IPv4
// or IPv6 address (brackets allowed) is matched, as the handshake matches it, only by an IP
// entry holding the same address.
bool cert_matches_hostname(const cert::CertInfo& cert, std::string_view host);

}  // namespace output
