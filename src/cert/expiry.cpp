#include "cert/expiry.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/address.hpp"
#include "base/files.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cert/der.hpp"

namespace output {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::uint64_t kMaxHorizonDays = 36500;

std::string cert_label(const cert::CertInfo& c) {
    return term::escape_line(c.common_name ? *c.common_name : c.subject);
}

// Whether the text holds a PEM block with another label than CERTIFICATE (a key, say).
bool holds_other_blocks(std::string_view pem) {
    static constexpr std::string_view begin = "-----BEGIN ";
    for (std::size_t pos = pem.find(begin); pos != std::string_view::npos; pos = pem.find(begin, pos + 1)) {
        std::string_view rest = pem.substr(pos + begin.size());
        std::size_t end = rest.find("-----");
        std::size_t eol = rest.find('\n');
        if (end == std::string_view::npos || (eol != std::string_view::npos && eol < end)) return true;
        if (rest.substr(0, end) != "CERTIFICATE") return true;
    }
    return false;
}

// The certificates of the text whose notAfter has not passed, each block's DER re-encoded.
brenk::Result<std::string> unexpired_certificates(std::string_view pem) {
    auto blocks = cert::read_pem_blocks(pem);
    if (!blocks) return brenk::failf("Failed to parse PEM for export: {}", blocks.error().message());
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string out;
    for (const auto& block : *blocks) {
        if (block.label != "CERTIFICATE") continue;
        auto walked = der::parse_certificate(block.contents);
        if (!walked.certificate) continue;
        auto not_after = cert::validity_time(walked.certificate->not_after);
        if (!not_after || *not_after < now) continue;
        auto encoded = cert::encode_pem_block("CERTIFICATE", block.contents);
        if (!encoded) return brenk::failf("PEM encoding failed: {}", encoded.error().message());
        out += *encoded;
        if (out.empty() || out.back() != '\n') out += '\n';
    }
    return out;
}

bool matches_wildcard(std::string_view pattern, std::string_view host) {
    if (pattern.size() < 2 || !text::starts_with(pattern, "*.")) return false;
    auto suffix = text::split(pattern.substr(2), '.');
    auto labels = text::split(host, '.');
    if (labels.size() <= suffix.size()) return false;
    std::vector<std::string> rest(labels.begin() + 1, labels.end());
    return text::join(rest, ".") == text::join(suffix, ".");
}

bool name_matches(std::string_view name, const std::string& host) {
    std::string n = text::ascii_lower(text::trim(name));
    return n == host || (n.size() > 1 && text::starts_with(n, "*.") && matches_wildcard(n, host));
}

// The address of an IPv4 or IPv6 address in text form (IPv6 also in brackets); none for
// anything else, host names included.
std::optional<net::IpAddress> address_of(std::string_view text) {
    return net::parse_ip_host(text::trim(text));
}

}  // namespace

bool check_expiry_warnings(const std::vector<cert::CertInfo>& certs, std::uint64_t days) {
    return check_expiry_warnings_at(certs, days,
                                    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

bool check_expiry_warnings_at(const std::vector<cert::CertInfo>& certs, std::uint64_t days,
                              std::chrono::sys_seconds now) {
    const auto horizon = static_cast<std::int64_t>(std::min(days, kMaxHorizonDays));
    const auto limit = now + std::chrono::seconds(horizon * kDay);
    bool warned = false;
    for (const auto& c : certs) {
        auto not_after = cert::parse_rfc3339(c.not_after);
        if (!not_after) continue;
        std::string line;
        if (c.is_expired) {
            line = fmt::format(" Certificate {} ({}) is EXPIRED (expired {})", c.index, cert_label(c), c.not_after);
        } else if (*not_after <= limit) {
            std::int64_t left = (*not_after - now).count() / kDay;
            line = fmt::format(" Certificate {} ({}) expires in {} days ({})", c.index, cert_label(c), left, c.not_after);
        } else {
            continue;
        }
        term::write(term::Stream::Err, term::err("WARNING:", term::Bold | term::Yellow) + line + "\n");
        warned = true;
    }
    return warned;
}

brenk::Result<void> export_pem_chain(std::string_view pem_text, const std::string& path, bool exclude_expired,
                                     term::Stream note) {
    std::string data;
    bool private_content = false;
    if (exclude_expired) {
        auto certs = unexpired_certificates(pem_text);
        if (!certs) return brenk::pass_on(certs);
        if (certs->empty()) {
            term::write(term::Stream::Err,
                        fmt::format("Warning: All certificates were expired. No certificates exported to {}\n", path));
            return {};
        }
        data = std::move(*certs);
    } else {
        data = std::string(pem_text);
        // Keys that came with the input must not end up readable by others.
        private_content = holds_other_blocks(pem_text);
    }
    auto written = files::write_replacing_links(path, data, private_content);
    if (!written) return brenk::fail(std::move(written.error()).context(fmt::format("Failed to write PEM file: {}", path)));
    term::write(note, fmt::format("PEM chain exported to {}\n", path));
    return {};
}

bool cert_matches_hostname(const cert::CertInfo& cert, std::string_view host) {
    std::string h = text::ascii_lower(text::trim(host));
    // An address target is judged as the handshake judges it: only an IP entry holding the same
    // address matches; the common name, DNS names and wildcards never do.
    if (auto address = address_of(h)) {
        for (const auto& entry : cert.subject_alternative_names) {
            if (!text::starts_with(entry, "IP:")) continue;
            if (address_of(std::string_view(entry).substr(3)) == address) return true;
        }
        return false;
    }
    if (cert.common_name && name_matches(*cert.common_name, h)) return true;
    for (const auto& entry : cert.subject_alternative_names) {
        if (entry.size() <= 3 || !text::starts_with(entry, "DNS:")) continue;
        if (name_matches(std::string_view(entry).substr(4), h)) return true;
    }
    return false;
}

}  // namespace output
