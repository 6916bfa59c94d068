// The pretty certificate report: client-certificate banner, connection block, certificate
// blocks, and the root-trust, compliance and findings sections.
#include <fmt/format.h>

#include "base/text.hpp"
#include "output/internal.hpp"
#include "output/output.hpp"

namespace output {
namespace {

using cert::CertInfo;

// The requested protocol is consulted only when ALPN gave no result. An ALPN value other than "h2"
// or "http/1.1" is shown escaped, exactly as the server named it.
std::string http_protocol_text(const tls::TlsConnectionInfo& c, cli::HttpProtocol requested) {
    if (!c.negotiated_protocol)
        return requested == cli::HttpProtocol::Http2 ? "HTTP/2 (requested, ALPN not supported by server)"
                                                     : "HTTP/1.1";
    if (*c.negotiated_protocol == "h2") return "HTTP/2 (h2)";
    if (*c.negotiated_protocol == "http/1.1") return "HTTP/1.1";
    return esc(*c.negotiated_protocol);
}

std::string status_code_text(std::uint16_t code) {
    // A code of 0 means no status line was read. Codes outside 200–599, such as 101, are shown
    // uncoloured.
    if (code == 0) return "not available";
    std::string n = std::to_string(code);
    if (code >= 200 && code <= 299) return out(n, term::Green);
    if (code >= 300 && code <= 399) return out(n, term::Yellow);
    if (code >= 400 && code <= 499) return out(n, term::Red);
    if (code >= 500 && code <= 599) return out(n, term::Bold | term::Red);
    return n;
}

std::string flag_text(bool v) { return v ? out("true", term::Green) : out("false", term::Red); }

void render_connection_block(std::string& s, const CertInfo& first, const std::string& hostname,
                             const tls::TlsConnectionInfo& c, const PrettyContext& ctx) {
    // The host name check, the certificate-transparency flag and the rest of the block all use the
    // first record handed in.
    bool host_ok = cert_matches_hostname(first, hostname);
    s += "\n" + out("Debug", term::Bold) + "\n";
    s += fmt::format("  HTTP protocol: {}\n", http_protocol_text(c, ctx.http_protocol));
    // A connection override is shown instead of the peer address, so at most one of the two lines
    // appears.
    if (c.connect_override)
        s += fmt::format("  Connection override: {}\n", out(esc(*c.connect_override), term::Cyan));
    else if (c.peer_address)
        s += fmt::format("  Connected to: {}\n", esc(*c.peer_address));
    s += fmt::format("  HTTP response code: {}\n", status_code_text(c.http_response_code));
    s += fmt::format("  Hostname matches certificate SANs/CN: {}\n", flag_text(host_ok));
    s += fmt::format("  TLS version used: {}\n", esc(c.tls_version));
    // With no notation chosen, the OpenSSL-style name is printed without a label. IANA notation
    // prints fallback text when the name is missing.
    if (!ctx.ciphers) {
        s += fmt::format("  TLS ciphersuite agreed: {}\n", esc(c.tls_cipher));
    } else if (*ctx.ciphers == cli::CipherNotation::Openssl) {
        s += fmt::format("  TLS ciphersuite agreed (OpenSSL): {}\n", esc(c.tls_cipher));
    } else {
        s += fmt::format("  TLS ciphersuite agreed (IANA): {}\n",
                         c.tls_cipher_iana ? esc(*c.tls_cipher_iana) : "unknown (IANA name not available)");
    }
    s += fmt::format("  Certificate transparency: {}\n", flag_text(first.ct_present));
    // Verification has three states. Disabled is yellow and lists the errors. A missing
    // `verify_result` means "ok". Otherwise the result is red, followed by each validation error.
    if (c.verification_disabled) {
        s += fmt::format("  Chain verification: {}\n",
                         out("DISABLED (--no-verify; result not trustworthy)", term::Bold | term::Yellow));
        for (const auto& e : c.chain_validation_errors) s += fmt::format("    {}\n", out(esc(e), term::Yellow));
    } else if (!c.verify_result) {
        s += fmt::format("  Chain verification: {}\n", out("ok", term::Green));
    } else {
        s += fmt::format("  Chain verification: {}\n", out(esc(*c.verify_result), term::Red));
        for (const auto& e : c.chain_validation_errors) s += fmt::format("    {}\n", out(esc(e), term::Red));
    }
    s += "\n";
    s += fmt::format("  Network latency (DNS resolution):      {} ms\n", c.dns_latency);
    s += fmt::format("  Network latency (layer 4/TCP connect): {} ms\n", c.l4_latency);
    s += fmt::format("  Network latency (layer 7/TLS+HTTP):    {} ms\n", c.l7_latency);
    s += "\n";
    s += "Note: DNS, Layer 4, and Layer 7 latencies are measured separately and should not be summed. DNS "
         "covers name resolution only; Layer 4 covers DNS + TCP connection; Layer 7 covers TLS handshake, "
         "sending the HTTP request, and reading the HTTP status line (not the full response body).\n";
    s += "\n";
}

// Each item is escaped before joining, and an empty list gives an empty string.
std::string joined_escaped(const std::vector<std::string>& items, std::string_view sep) {
    std::string r;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) r += sep;
        r += esc(items[i]);
    }
    return r;
}

// "revoked" is bold red, "good" is green, and anything starting with "error" is red. Any other
// text, such as "unknown (no OCSP responder)", is yellow.
std::string revocation_text(const std::string& status) {
    if (status == "revoked") return out(status, term::Bold | term::Red);
    if (status == "good") return out(status, term::Green);
    if (text::starts_with(status, "error")) return out(esc(status), term::Red);
    return out(esc(status), term::Yellow);
}

// Optional fields print only when present, and the SAN section is skipped when the list is empty.
// Basic constraints append the path length only when it is set; for example, CA true with a length
// of 0 prints "CA=true, pathLen=0".
void render_cert_block(std::string& s, const CertInfo& c) {
    s += out("Certificate", term::Bold) + "\n";
    s += fmt::format("  Index        : {}\n", c.index);
    if (c.common_name) s += fmt::format("  Common Name  : {}\n", esc(*c.common_name));
    s += fmt::format("  Subject      : {}\n", esc(c.subject));
    s += fmt::format("  Issuer       : {}\n", esc(c.issuer));
    s += fmt::format("  Serial       : {}\n", esc(c.serial_number));
    s += fmt::format("  Not Before   : {}\n", esc(c.not_before));
    s += fmt::format("  Not After    : {}\n", esc(c.not_after));
    if (!c.subject_alternative_names.empty()) {
        s += "  SANs         :\n";
        for (const auto& n : c.subject_alternative_names) s += fmt::format("    - {}\n", esc(n));
    }
    if (c.sha256_fingerprint) s += fmt::format("  SHA-256      : {}\n", esc(*c.sha256_fingerprint));
    if (c.signature_algorithm) s += fmt::format("  Sig Algorithm: {}\n", esc(*c.signature_algorithm));
    if (c.public_key_algorithm) {
        std::string bits = c.public_key_size_bits ? fmt::format(" ({} bits)", *c.public_key_size_bits) : "";
        s += fmt::format("  Public Key   : {}{}\n", esc(*c.public_key_algorithm), bits);
    }
    if (c.key_usage) s += fmt::format("  Key Usage    : {}\n", joined_escaped(*c.key_usage, ", "));
    if (c.extended_key_usage) s += fmt::format("  Ext Key Usage: {}\n", joined_escaped(*c.extended_key_usage, ", "));
    if (c.basic_constraints) {
        const auto& bc = *c.basic_constraints;
        std::string path = bc.path_len_constraint ? fmt::format(", pathLen={}", *bc.path_len_constraint) : "";
        s += fmt::format("  Basic Constr : CA={}{}\n", bc.ca ? "true" : "false", path);
    }
    if (c.authority_info_access) {
        s += "  Auth Info    :\n";
        for (const auto& e : *c.authority_info_access) s += fmt::format("    - {}\n", esc(e));
    }
    if (c.revocation_status) s += fmt::format("  Revocation   : {}\n", revocation_text(*c.revocation_status));
    s += fmt::format("  Status       : {}\n", c.is_expired ? out("expired", term::Red) : out("valid", term::Green));
    s += "\n";
}

// Unknown is printed uncoloured. The line after the switch covers values outside the listed cases.
std::string root_class_label(RootTrustClass c) {
    switch (c) {
        case RootTrustClass::PubliclyTrusted: return out("Publicly trusted CA", term::Bold | term::Green);
        case RootTrustClass::PrivatePki: return out("Private PKI", term::Bold | term::Yellow);
        case RootTrustClass::SelfSigned: return out("Self-signed", term::Bold | term::Red);
        case RootTrustClass::Incomplete: return out("Incomplete chain", term::Bold | term::Yellow);
        case RootTrustClass::Unknown: return "Unknown";
    }
    return "Unknown";
}

}  // namespace

std::string render_pretty(const std::vector<CertInfo>& certs, const PrettyContext& ctx) {
    std::string s;
    const tls::TlsConnectionInfo* c = ctx.connection;
    // When client authentication is required, this banner takes the place of the Debug block. The
    // block below is skipped even if a host name is known.
    if (c && c->client_auth_required) {
        s += "\n";
        s += fmt::format("{} {}\n", out("[mTLS REQUIRED]", term::Bold | term::Red),
                         out("This server requires client certificate authentication.", term::Bold));
        // With a client certificate that went unsent, the message tells whether the cause was a
        // missing matching signature algorithm. Without one, the banner suggests the two ways to
        // supply one.
        if (c->unsent_client_cert) {
            s += c->unsent_client_cert->no_fitting_sigalg
                     ? "  The client certificate given was not sent: none of the signature algorithms the server "
                       "accepts fits its key.\n"
                     : "  The client certificate given was not sent.\n";
        } else {
            s += fmt::format("  Re-run with {} or {} to authenticate.\n",
                             out("--client-cert <pem> --client-key <pem>", term::Cyan),
                             out("--pkcs12 <p12> --cert-password ...", term::Cyan));
        }
        s += "  The server's certificate chain is shown below for reference.\n";
        s += "\n";
    }
    if (c && !certs.empty() && ctx.hostname && !c->client_auth_required)
        render_connection_block(s, certs.front(), *ctx.hostname, *c, ctx);
    for (const auto& cert : certs) render_cert_block(s, cert);
    return s;
}

void print_pretty(const std::vector<CertInfo>& certs, const PrettyContext& context) {
    term::write(term::Stream::Out, render_pretty(certs, context));
}

std::string render_findings(const std::vector<compliance::Finding>& findings, std::string_view indent,
                            term::Stream colour) {
    // Colours follow the policy of the given stream, so text meant for stderr or a string honours
    // that stream's setting. The default is stdout.
    Paint p{colour};
    std::string s;
    for (const auto& f : findings) {
        std::string label;
        switch (f.severity) {
            case compliance::Severity::Error: label = p("ERROR", term::Bold | term::Red); break;
            // The labels are padded to five characters ("WARN ", "INFO ") so that the "[category]"
            // columns line up with "ERROR".
            case compliance::Severity::Warning: label = p("WARN ", term::Yellow); break;
            case compliance::Severity::Info: label = p("INFO ", term::Cyan); break;
        }
        s += fmt::format("{}{} [{}] {}\n", indent, label, esc(f.category), esc(f.message));
    }
    return s;
}

void print_findings(const std::vector<compliance::Finding>& findings, std::string_view indent) {
    term::write(term::Stream::Out, render_findings(findings, indent));
}

std::string render_compliance(const compliance::ChainComplianceReport& report) {
    std::string s = out("=== Compliance Report ===", term::Bold) + "\n\n";
    for (const auto& r : report.certificates) {
        // The heading uses the common name when there is one, and the subject otherwise.
        s += fmt::format("{} [{}] {}\n", out("Certificate", term::Bold), r.index,
                         esc(r.common_name ? *r.common_name : r.subject));
        s += out("  Compliance Findings:", term::Bold) + "\n";
        // The findings are indented four spaces, under the two-space "Compliance Findings" line.
        s += render_findings(r.findings, "    ");
        s += fmt::format("  {}\n", r.compliant ? out("Status: COMPLIANT", term::Bold | term::Green)
                                               : out("Status: NON-COMPLIANT", term::Bold | term::Red));
        s += "\n";
    }
    // The overall verdict comes from `chain_compliant`, not from the per-certificate statuses
    // above. A blank line follows it.
    s += (report.chain_compliant ? out("Overall Chain: COMPLIANT", term::Bold | term::Green)
                                 : out("Overall Chain: NON-COMPLIANT", term::Bold | term::Red)) +
         "\n\n";
    return s;
}

void print_compliance_pretty(const compliance::ChainComplianceReport& report) {
    term::write(term::Stream::Out, render_compliance(report));
}

std::string render_root_trust(const RootTrustInfo& info) {
    std::string s = out("Root CA trust", term::Bold) + "\n";
    s += fmt::format("  Classification : {}\n", root_class_label(info.classification));
    if (info.trust_anchor_subject)
        s += fmt::format("  Trust anchor   : {}{}\n", esc(*info.trust_anchor_subject),
                         out(info.anchor_present_in_chain ? " (present in chain)" : " (resolved from trust store)",
                             term::Dim));
    if (info.trust_anchor_sha256) s += fmt::format("  Anchor SHA-256 : {}\n", esc(*info.trust_anchor_sha256));
    if (info.chain_completed_via_aia) s += fmt::format("  Chain completed via AIA: {}\n", out("yes", term::Cyan));
    // This is an optional flag. The line is absent when reachability is unknown, and "unreachable"
    // appears only when the check ran and failed.
    if (info.private_backend_reachable)
        s += fmt::format("  Private CA backend: {}\n", *info.private_backend_reachable
                                                           ? out("reachable", term::Green)
                                                           : out("unreachable", term::Red));
    if (info.detail) s += fmt::format("  {}\n", out(esc(*info.detail), term::Dim));
    // The source of the public roots is printed in every case, even when nothing else is known.
    s += fmt::format("  Public root source: {}\n", out(esc(info.source), term::Dim));
    s += "\n";
    return s;
}

void print_root_trust_pretty(const RootTrustInfo& info) { term::write(term::Stream::Out, render_root_trust(info)); }

}  // namespace output
