// Certificate records: one CertInfo per certificate, from DER, an OpenSSL object or a PEM text.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ossl.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "cert/der.hpp"
#include "cert/internal.hpp"

namespace cert {
namespace {

using brenk::fail;
using brenk::failf;

std::uint32_t saturate_u32(std::uint64_t v) { return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v); }

std::uint32_t bytes_to_bits(std::size_t bytes) {
    if (bytes > kU32Max / 8) return kU32Max;
    return static_cast<std::uint32_t>(bytes * 8);
}

// The public key algorithm and size of a record.
void public_key_fields(const der::Certificate& c, CertInfo& info) {
    const std::size_t bytes = c.key_bits.size();
    std::string oid = der::oid_text(c.key_algorithm);
    if (oid == "1.3.101.110") {
        info.public_key_algorithm = "X25519";
        info.public_key_size_bits = 256;
    } else if (oid == "1.3.101.112") {
        info.public_key_algorithm = "Ed25519";
        info.public_key_size_bits = 256;
    } else if (oid == "1.3.101.113") {
        info.public_key_algorithm = "Ed448";
        info.public_key_size_bits = 448;
    } else if (oid == "1.2.840.10045.2.1") {
        info.public_key_algorithm = "EC";
        if (bytes < 2) {
            info.public_key_size_bits = 0;
        } else {
            std::uint64_t bits = (static_cast<std::uint64_t>(bytes) - 1) * 4;
            info.public_key_size_bits = saturate_u32(bits - bits % 8);
        }
    } else if (oid == "1.2.840.113549.1.1.1") {
        info.public_key_algorithm = "RSA";
        const auto* p = reinterpret_cast<const unsigned char*>(c.key_bits.data());
        ossl::PkeyPtr rsa(bytes > 0 && bytes <= static_cast<std::size_t>(std::numeric_limits<long>::max())
                              ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(bytes))
                              : nullptr);
        int size = rsa ? EVP_PKEY_get_size(rsa.get()) : 0;
        if (rsa && size > 0)
            info.public_key_size_bits = bytes_to_bits(static_cast<std::size_t>(size));
        else
            info.public_key_size_bits = bytes_to_bits(bytes);
        ERR_clear_error();
    } else {
        info.public_key_algorithm = oid;
        info.public_key_size_bits = bytes_to_bits(bytes);
    }
}

// The reason a walked certificate's validity times do not read as times, or null.
const char* unreadable_validity(const der::Certificate& c) {
    if (!validity_time(c.not_before)) return "invalid notBefore time";
    if (!validity_time(c.not_after)) return "invalid notAfter time";
    return nullptr;
}

// Our reader's walk of a certificate, which also needs both validity times to read as times.
der::ParseResult walk_certificate(std::string_view bytes) {
    auto r = der::parse_certificate(bytes);
    if (!r.certificate) return r;
    if (const char* bad = unreadable_validity(*r.certificate)) {
        r.certificate.reset();
        r.error = bad;
    }
    return r;
}

std::chrono::sys_seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

brenk::Result<std::optional<CertInfo>> record_of(const der::Certificate& c, std::string_view der,
                                                 std::uint64_t index, const CertParseFlags& flags,
                                                 std::chrono::sys_seconds now) {
    CertInfo info;
    info.index = index;
    info.subject = name_text_der(c.subject);
    info.issuer = name_text_der(c.issuer);
    info.serial_number = text::hex_upper(c.serial);

    std::chrono::sys_seconds not_before{}, not_after{};
    // The walk has read both times already; these failures are for walks made elsewhere.
    auto nb = time_rfc3339(c.not_before, not_before);
    if (!nb) return failf("notBefore: {}", nb.error().message());
    auto na = time_rfc3339(c.not_after, not_after);
    if (!na) return failf("notAfter: {}", na.error().message());
    info.not_before = std::move(*nb);
    info.not_after = std::move(*na);
    info.is_expired = not_after < now;
    if (flags.expired_only && !info.is_expired) return std::optional<CertInfo>{};

    info.common_name = common_name_of(c);
    info.subject_alternative_names = sans_of(c);

    const der::Extension* sct = nullptr;
    for (const auto& ext : c.extensions) {
        if (ext.oid == kOidSct) {
            sct = &ext;
            break;
        }
    }
    info.ct_present = sct != nullptr;
    if (sct && flags.extensions) info.sct_count = count_scts(sct->value);

    if (flags.fingerprint) {
        auto fp = fingerprint_sha256_hex(der);
        if (!fp) return brenk::pass_on(fp);
        info.sha256_fingerprint = std::move(*fp);
    }

    if (flags.extensions) {
        info.signature_algorithm = der::oid_text(c.signature_algorithm);
        public_key_fields(c, info);
        extension_fields(c, info);
    }
    return std::optional<CertInfo>(std::move(info));
}

}  // namespace

OwnedCertificate walk_x509(const X509* x) {
    OwnedCertificate out;
    if (x == nullptr) return out;
    unsigned char* buf = nullptr;
    const int n = i2d_X509(x, &buf);
    if (n <= 0) {
        ERR_clear_error();
        return out;
    }
    out.bytes.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    OPENSSL_free(buf);
    out.parsed = der::parse_certificate(out.bytes).certificate;
    return out;
}

// ---- JSON ----------------------------------------------------------------------------------

void to_json(jy::ordered_json& j, const BasicConstraintsInfo& b) {
    j = jy::ordered_json::object();
    j["ca"] = b.ca;
    if (b.path_len_constraint) j["path_len_constraint"] = *b.path_len_constraint;
}

void to_json(jy::ordered_json& j, const CertInfo& c) {
    j = jy::ordered_json::object();
    j["index"] = c.index;
    j["subject"] = c.subject;
    j["issuer"] = c.issuer;
    if (c.common_name) j["common_name"] = *c.common_name;
    if (!c.subject_alternative_names.empty()) j["subject_alternative_names"] = c.subject_alternative_names;
    j["serial_number"] = c.serial_number;
    j["not_before"] = c.not_before;
    j["not_after"] = c.not_after;
    j["is_expired"] = c.is_expired;
    j["ct_present"] = c.ct_present;
    if (c.sct_count) j["sct_count"] = *c.sct_count;
    if (c.sha256_fingerprint) j["sha256_fingerprint"] = *c.sha256_fingerprint;
    if (c.signature_algorithm) j["signature_algorithm"] = *c.signature_algorithm;
    if (c.public_key_algorithm) j["public_key_algorithm"] = *c.public_key_algorithm;
    if (c.public_key_size_bits) j["public_key_size_bits"] = *c.public_key_size_bits;
    if (c.key_usage) j["key_usage"] = *c.key_usage;
    if (c.extended_key_usage) j["extended_key_usage"] = *c.extended_key_usage;
    if (c.basic_constraints) {
        jy::ordered_json b;
        to_json(b, *c.basic_constraints);
        j["basic_constraints"] = std::move(b);
    }
    if (c.authority_info_access) j["authority_info_access"] = *c.authority_info_access;
    if (c.revocation_status) j["revocation_status"] = *c.revocation_status;
    if (c.is_public_root) j["is_public_root"] = *c.is_public_root;
}

jy::ordered_json to_json_value(const CertInfo& c) {
    jy::ordered_json j;
    to_json(j, c);
    return j;
}

// ---- Extraction ----------------------------------------------------------------------------

brenk::Result<std::optional<CertInfo>> process_certificate(const X509* certificate, std::string_view der,
                                                           std::uint64_t index, const CertParseFlags& flags) {
    return process_certificate_at(certificate, der, index, flags, now_seconds());
}

brenk::Result<std::optional<CertInfo>> process_certificate_at(const X509* certificate, std::string_view der,
                                                              std::uint64_t index, const CertParseFlags& flags,
                                                              std::chrono::sys_seconds now) {
    auto walked = walk_certificate(der);
    if (walked.certificate) return record_of(*walked.certificate, der, index, flags, now);
    // Bytes that do not walk: the record comes from the certificate's own encoding.
    auto own = walk_x509(certificate);
    if (!own.parsed || unreadable_validity(*own.parsed) != nullptr)
        return failf("malformed certificate: {}", walked.error);
    return record_of(*own.parsed, own.bytes, index, flags, now);
}

brenk::Result<std::optional<CertInfo>> cert_info_from_der(std::string_view der, std::uint64_t index,
                                                          const CertParseFlags& flags) {
    return cert_info_from_der_at(der, index, flags, now_seconds());
}

brenk::Result<std::optional<CertInfo>> cert_info_from_der_at(std::string_view der, std::uint64_t index,
                                                             const CertParseFlags& flags,
                                                             std::chrono::sys_seconds now) {
    auto walked = walk_certificate(der);
    if (!walked.certificate) return fail(walked.error);
    return record_of(*walked.certificate, der, index, flags, now);
}

brenk::Result<std::vector<CertInfo>> parse_cert_infos_from_pem(std::string_view pem, const CertParseFlags& flags) {
    std::vector<std::string> ders;
    return parse_cert_infos_from_pem(pem, flags, ders);
}

brenk::Result<std::vector<CertInfo>> parse_cert_infos_from_pem(std::string_view pem, const CertParseFlags& flags,
                                                               std::vector<std::string>& certificate_ders) {
    certificate_ders.clear();
    auto blocks = read_pem_blocks(pem);
    if (!blocks) return failf("Failed to parse PEM: {}", blocks.error().message());

    std::vector<CertInfo> infos;
    std::vector<std::string> issues;
    std::uint64_t counter = 0;
    for (auto& block : *blocks) {
        if (block.label != "CERTIFICATE") continue;
        auto walked = walk_certificate(block.contents);
        if (!walked.certificate) {
            issues.push_back(fmt::format("Certificate {} parsing failed: {}", counter, walked.error));
        } else {
            auto r = record_of(*walked.certificate, block.contents, counter, flags, now_seconds());
            if (!r)
                issues.push_back(fmt::format("Certificate {}: {}", counter, r.error().message()));
            else if (*r)
                infos.push_back(std::move(**r));
        }
        certificate_ders.push_back(std::move(block.contents));
        ++counter;
    }

    if (!issues.empty()) {
        std::string lines = "Warning: Some certificates had issues:\n";
        for (const auto& i : issues) lines += "  - " + i + "\n";
        term::write(term::Stream::Err, lines);
    }
    if (infos.empty() && !issues.empty())
        return fail("All certificates failed to parse:\n" + text::join(issues, "\n"));
    return infos;
}

brenk::Result<std::string> fingerprint_sha256_hex(std::string_view der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    brenk::openssl_clear_errors();
    if (EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr) != 1)
        return failf("SHA-256 hash failed: {}", brenk::openssl_error_text());
    return text::hex_upper(std::string_view(reinterpret_cast<const char*>(md), n), ":");
}

std::string fingerprint_hex(const X509* certificate) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), md, &n) != 1) {
        ERR_clear_error();
        return {};
    }
    return text::hex_upper(std::string_view(reinterpret_cast<const char*>(md), n), ":");
}

}  // namespace cert
