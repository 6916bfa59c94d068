#include "cert/compliance.hpp"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace compliance {
namespace {

Finding make(Severity s, std::string category, std::string message) {
    return Finding{s, std::move(category), std::move(message)};
}

// Full Unicode lower-casing of UTF-8 text (invalid sequences are replaced first).
std::string unicode_lower(std::string_view s) {
    std::string valid = text::lossy_utf8(s);
    // Decode, lower-case each code point, encode again.
    std::u32string cps;
    for (std::size_t i = 0; i < valid.size();) {
        auto c = static_cast<unsigned char>(valid[i]);
        char32_t cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 0x6) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c >> 4) == 0xE) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        cps.push_back(cp);
        i += static_cast<std::size_t>(n);
    }
    // The C.UTF-8 locale carries the Unicode case tables; without it only ASCII is folded.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    for (char32_t cp : cps) {
        char32_t l = cp;
        if (cp < 0x80)
            l = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
        else if (utf8 != static_cast<locale_t>(nullptr))
            l = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        if (cp == U'\u0130') {  // İ lower-cases to "i̇"
            out += "i\xCC\x87";
            continue;
        }
        if (l < 0x80) {
            out.push_back(static_cast<char>(l));
        } else if (l < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (l >> 6)));
            out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
        } else if (l < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (l >> 12)));
            out.push_back(static_cast<char>(0x80 | ((l >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (l >> 18)));
            out.push_back(static_cast<char>(0x80 | ((l >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((l >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
        }
    }
    return out;
}

struct SigRow {
    const char* oid;
    const char* name;
    Severity severity;
    const char* text;
};

constexpr const char* kCompliantSig = "Compliant signature algorithm";

const SigRow kSignatureTable[] = {
    {"1.3.101.112", "Ed25519", Severity::Info, kCompliantSig},
    {"1.3.101.113", "Ed448", Severity::Info, kCompliantSig},
    {"1.2.840.10045.4.3.2", "ECDSA with SHA-256", Severity::Info, kCompliantSig},
    {"1.2.840.10045.4.3.3", "ECDSA with SHA-384", Severity::Info, kCompliantSig},
    {"1.2.840.10045.4.3.4", "ECDSA with SHA-512", Severity::Info, kCompliantSig},
    {"1.2.840.113549.1.1.11", "SHA-256 with RSA", Severity::Info, kCompliantSig},
    {"1.2.840.113549.1.1.12", "SHA-384 with RSA", Severity::Info, kCompliantSig},
    {"1.2.840.113549.1.1.13", "SHA-512 with RSA", Severity::Info, kCompliantSig},
    {"1.2.840.113549.1.1.10", "RSA-PSS", Severity::Info, kCompliantSig},
    {"1.2.840.113549.1.1.5", "SHA-1 with RSA", Severity::Error,
     "SHA-1 signatures are insecure and rejected by all major browsers since 2017"},
    {"1.2.840.113549.1.1.4", "MD5 with RSA", Severity::Error,
     "MD5 signatures are cryptographically broken and must not be used"},
    {"1.2.840.113549.1.1.2", "MD2 with RSA", Severity::Error,
     "MD2 signatures are cryptographically broken and must not be used"},
};

constexpr std::int64_t kDay = 86400;

void expiry_findings(const cert::CertInfo& c, std::chrono::sys_seconds now, std::vector<Finding>& out) {
    if (c.is_expired) {
        out.push_back(make(Severity::Error, "Expiry", fmt::format("Certificate is EXPIRED (expired {})", c.not_after)));
        return;
    }
    auto end = cert::parse_rfc3339(c.not_after);
    if (!end) return;
    std::int64_t remaining = (*end - now).count();
    std::int64_t days = remaining / kDay;
    if (remaining < 31 * kDay)
        out.push_back(make(Severity::Warning, "Expiry",
                           fmt::format("Certificate expires in {} days ({}). Renewal recommended.", days, c.not_after)));
    else if (remaining < 91 * kDay)
        out.push_back(make(Severity::Info, "Expiry", fmt::format("Certificate expires in {} days ({})", days, c.not_after)));
    else
        out.push_back(make(Severity::Info, "Expiry", fmt::format("Certificate valid for {} more days", days)));
}

void validity_findings(const cert::CertInfo& c, std::vector<Finding>& out) {
    auto start = cert::parse_rfc3339(c.not_before);
    auto end = cert::parse_rfc3339(c.not_after);
    if (!start || !end) return;
    std::int64_t period = (*end - *start).count();
    std::int64_t days = period / kDay;
    if (period < 399 * kDay)
        out.push_back(make(Severity::Info, "Validity Period",
                           fmt::format("Certificate validity period: {} days (within 398-day limit)", days)));
    else
        out.push_back(make(Severity::Warning, "Validity Period",
                           fmt::format("Certificate validity of {} days exceeds CA/B Forum maximum of 398 days (since "
                                       "Sep 2020). Publicly-trusted CAs must not issue certificates with longer "
                                       "validity.",
                                       days)));
}

void ct_findings(const cert::CertInfo& c, std::vector<Finding>& out) {
    const char* cat = "Certificate Transparency";
    if (c.ct_present && c.sct_count)
        out.push_back(make(Severity::Info, cat,
                           fmt::format("Certificate Transparency: {} SCT(s) embedded (compliant with CT policy)",
                                       *c.sct_count)));
    else if (c.ct_present)
        out.push_back(make(Severity::Info, cat, "Certificate Transparency: SCTs present"));
    else
        out.push_back(make(Severity::Warning, cat,
                           "No embedded SCTs found. Chrome and other browsers require Certificate Transparency for "
                           "publicly-trusted certificates. SCTs may be delivered via TLS extension or OCSP stapling "
                           "instead."));
}

void ca_findings(const cert::CertInfo& c, std::vector<Finding>& out) {
    if (c.basic_constraints) {
        if (c.basic_constraints->ca)
            out.push_back(make(Severity::Info, "Basic Constraints", "CA certificate: basicConstraints CA=true"));
        else
            out.push_back(make(Severity::Warning, "Basic Constraints",
                               "Intermediate certificate has basicConstraints with CA=false. CA certificates must "
                               "have CA=true."));
    }
    if (c.key_usage) {
        bool has = false;
        for (const auto& k : *c.key_usage) has = has || k == "keyCertSign";
        if (!has) out.push_back(make(Severity::Warning, "Key Usage", "CA certificate missing keyCertSign in Key Usage"));
    }
}

void leaf_findings(const cert::CertInfo& c, std::vector<Finding>& out) {
    const auto& sans = c.subject_alternative_names;
    if (sans.empty()) {
        out.push_back(make(Severity::Error, "SAN",
                           "No Subject Alternative Names found. SANs are required for all publicly-trusted "
                           "certificates since 2018 (CA/B Forum BR). All major browsers reject certificates without "
                           "SANs."));
    } else {
        out.push_back(make(Severity::Info, "SAN", fmt::format("{} SAN(s) present", sans.size())));
        if (auto f = cn_in_sans_finding(c.common_name, sans)) out.push_back(std::move(*f));
        for (const auto& entry : sans) {
            if (!text::starts_with(entry, "DNS:")) continue;
            std::string_view name = std::string_view(entry).substr(4);
            if (name.find('*') != std::string_view::npos && !text::starts_with(name, "*."))
                out.push_back(make(Severity::Error, "SAN",
                                   fmt::format("Invalid wildcard '{}': wildcards must only appear as the leftmost "
                                               "label (e.g., *.example.com)",
                                               name)));
        }
    }
    if (c.extended_key_usage) {
        bool server = false;
        for (const auto& e : *c.extended_key_usage) server = server || e == "serverAuth";
        if (server)
            out.push_back(make(Severity::Info, "Extended Key Usage", "serverAuth present (required for TLS server certificates)"));
        else
            out.push_back(make(Severity::Warning, "Extended Key Usage",
                               fmt::format("serverAuth not found in EKU (found: {}). TLS server certificates should "
                                           "include serverAuth.",
                                           text::join(*c.extended_key_usage, ", "))));
    }
}

}  // namespace

std::string_view severity_name(Severity s) {
    switch (s) {
        case Severity::Error: return "error";
        case Severity::Warning: return "warning";
        case Severity::Info: return "info";
    }
    return "info";
}

void to_json(jy::ordered_json& j, const Severity& s) { j = std::string(severity_name(s)); }

void to_json(jy::ordered_json& j, const Finding& f) {
    j = jy::ordered_json::object();
    j["severity"] = std::string(severity_name(f.severity));
    j["category"] = f.category;
    j["message"] = f.message;
}

void to_json(jy::ordered_json& j, const CertComplianceReport& r) {
    j = jy::ordered_json::object();
    j["index"] = r.index;
    j["subject"] = r.subject;
    if (r.common_name) j["common_name"] = *r.common_name;
    jy::ordered_json findings = jy::ordered_json::array();
    for (const auto& f : r.findings) {
        jy::ordered_json fj;
        to_json(fj, f);
        findings.push_back(std::move(fj));
    }
    j["findings"] = std::move(findings);
    j["compliant"] = r.compliant;
}

void to_json(jy::ordered_json& j, const ChainComplianceReport& r) {
    j = jy::ordered_json::object();
    jy::ordered_json certs = jy::ordered_json::array();
    for (const auto& c : r.certificates) {
        jy::ordered_json cj;
        to_json(cj, c);
        certs.push_back(std::move(cj));
    }
    j["certificates"] = std::move(certs);
    j["chain_compliant"] = r.chain_compliant;
}

jy::ordered_json to_json_value(const Finding& f) {
    jy::ordered_json j;
    to_json(j, f);
    return j;
}

jy::ordered_json to_json_value(const ChainComplianceReport& r) {
    jy::ordered_json j;
    to_json(j, r);
    return j;
}

std::vector<Finding> key_size_findings(std::string_view algorithm, std::uint32_t bits) {
    std::string upper = text::ascii_upper(algorithm);
    std::vector<Finding> out;
    if (upper.size() >= 3 && text::starts_with(upper, "RSA")) {
        if (bits < 2048)
            out.push_back(make(Severity::Error, "Key Size",
                               fmt::format("RSA key size {} bits is below the minimum 2048 bits required by the "
                                           "CA/Browser Forum Baseline Requirements",
                                           bits)));
        else if (bits == 2048)
            out.push_back(make(Severity::Warning, "Key Size",
                               "RSA 2048 meets the minimum requirement; RSA 3072 or larger, or ECDSA P-256, is "
                               "recommended for stronger security"));
        else
            out.push_back(make(Severity::Info, "Key Size", fmt::format("RSA {} bits meets requirements", bits)));
        out.push_back(make(Severity::Info, "Key Algorithm",
                           "Consider ECDSA P-256 for better performance with security equivalent to RSA 3072"));
    } else if (upper.find("EC") != std::string::npos) {
        if (bits < 256)
            out.push_back(make(Severity::Error, "Key Size",
                               fmt::format("EC key size {} bits is below the minimum 256 bits (P-256)", bits)));
        else
            out.push_back(make(Severity::Info, "Key Size", fmt::format("{} {} bits meets requirements", algorithm, bits)));
    } else {
        out.push_back(make(Severity::Info, "Key Size",
                           fmt::format("Key algorithm: {} ({} bits). Verify CA support.", algorithm, bits)));
    }
    return out;
}

std::optional<Finding> cn_in_sans_finding(const std::optional<std::string>& common_name,
                                          const std::vector<std::string>& names) {
    if (!common_name) return std::nullopt;
    std::string cn = unicode_lower(*common_name);
    for (const auto& entry : names) {
        if (entry.size() <= 3 || !text::starts_with(entry, "DNS:")) continue;
        if (unicode_lower(std::string_view(entry).substr(4)) == cn) return std::nullopt;
    }
    return make(Severity::Warning, "SAN",
                fmt::format("Common Name '{}' is not included in SANs. Per RFC 6125, the CN should also be present "
                            "as a SAN.",
                            *common_name));
}

std::optional<Finding> signature_name_finding(std::string_view name) {
    std::string l = text::ascii_lower(name);
    auto has = [&](const char* s) { return l.find(s) != std::string::npos; };
    if (has("md5") || has("md2"))
        return make(Severity::Error, "Signature Algorithm",
                    fmt::format("{}: MD5 and MD2 signatures are cryptographically broken and must not be used", name));
    if (has("sha1") || has("sha-1"))
        return make(Severity::Error, "Signature Algorithm",
                    fmt::format("{}: SHA-1 signatures are insecure and rejected by all major CAs and browsers since 2017",
                                name));
    if (has("sha256") || has("sha384") || has("sha512") || has("ed25519") || has("ed448") || has("pss"))
        return make(Severity::Info, "Signature Algorithm", fmt::format("Signature algorithm '{}' is compliant", name));
    return std::nullopt;
}

ChainComplianceReport check_chain_compliance(const std::vector<cert::CertInfo>& certs) {
    return check_chain_compliance_at(certs,
                                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

ChainComplianceReport check_chain_compliance_at(const std::vector<cert::CertInfo>& certs,
                                                std::chrono::sys_seconds now) {
    ChainComplianceReport report;
    report.certificates.reserve(certs.size());
    for (const auto& c : certs) {
        std::vector<Finding> f;
        if (c.public_key_algorithm && c.public_key_size_bits) {
            auto k = key_size_findings(*c.public_key_algorithm, *c.public_key_size_bits);
            f.insert(f.end(), k.begin(), k.end());
        } else {
            f.push_back(make(Severity::Info, "Key Size", "Public key information not available (use --extensions to extract)"));
        }
        if (c.signature_algorithm) {
            const SigRow* row = nullptr;
            for (const auto& r : kSignatureTable)
                if (*c.signature_algorithm == r.oid) row = &r;
            if (row)
                f.push_back(make(row->severity, "Signature Algorithm", fmt::format("{}: {}", row->name, row->text)));
            else
                f.push_back(make(Severity::Info, "Signature Algorithm",
                                 fmt::format("Signature algorithm OID: {}", *c.signature_algorithm)));
        }
        expiry_findings(c, now, f);
        validity_findings(c, f);
        ct_findings(c, f);
        if (c.index != 0)
            ca_findings(c, f);
        else
            leaf_findings(c, f);

        CertComplianceReport r;
        r.index = c.index;
        r.subject = c.subject;
        r.common_name = c.common_name;
        r.compliant = true;
        for (const auto& x : f) r.compliant = r.compliant && x.severity != Severity::Error;
        r.findings = std::move(f);
        report.chain_compliant = report.chain_compliant && r.compliant;
        report.certificates.push_back(std::move(r));
    }
    return report;
}

}  // namespace compliance
