// Certificate records: extraction from PEM, name and key helpers, key/certificate matching.
// Defined in record.cpp (records and JSON), pem.cpp, times.cpp, names.cpp, extensions.cpp,
// and key_match.cpp; the shared OpenSSL parse of each certificate lives in base/ossl.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"
#include "base/jsonyaml.hpp"
#include "base/ossl.hpp"
#include "cert/der.hpp"

namespace cert {

struct BasicConstraintsInfo {
    bool ca = false;
    std::optional<std::uint32_t> path_len_constraint;
};

// One analysed certificate. Field order is the key order of its JSON/YAML form.
struct CertInfo {
    std::uint64_t index = 0;
    std::string subject;
    std::string issuer;
    std::optional<std::string> common_name;
    std::vector<std::string> subject_alternative_names;  // "DNS:..", "Email:..", "URI:..", "IP:.."
    std::string serial_number;
    std::string not_before;  // RFC 3339
    std::string not_after;   // RFC 3339
    bool is_expired = false;
    bool ct_present = false;
    std::optional<std::uint64_t> sct_count;
    std::optional<std::string> sha256_fingerprint;
    std::optional<std::string> signature_algorithm;  // dotted OID
    std::optional<std::string> public_key_algorithm;
    std::optional<std::uint32_t> public_key_size_bits;
    std::optional<std::vector<std::string>> key_usage;
    std::optional<std::vector<std::string>> extended_key_usage;
    std::optional<BasicConstraintsInfo> basic_constraints;
    std::optional<std::vector<std::string>> authority_info_access;
    std::optional<std::string> revocation_status;
    std::optional<bool> is_public_root;
};

struct CertParseFlags {
    bool expired_only = false;
    bool fingerprint = false;
    bool extensions = false;
};

// A private key compared with a certificate. All seven keys are always written.
struct KeyMatchResult {
    bool matches = false;
    std::string key_type;
    std::uint32_t key_size_bits = 0;
    std::string cert_subject;
    std::string cert_public_key_algorithm;
    std::uint32_t cert_public_key_size_bits = 0;
    std::string details;
};

// JSON value trees in declared key order; absent optionals and an empty SAN list are left out.
void to_json(jy::ordered_json& j, const BasicConstraintsInfo& b);
void to_json(jy::ordered_json& j, const CertInfo& c);
void to_json(jy::ordered_json& j, const KeyMatchResult& k);
jy::ordered_json to_json_value(const CertInfo& c);
jy::ordered_json to_json_value(const KeyMatchResult& k);

// ---- PEM blocks -------------------------------------------------------------------------

// One PEM block: its label and decoded contents. Contents are wiped on release (keys pass
// through here too).
struct PemBlock {
    std::string label;
    std::string contents;

    PemBlock() = default;
    PemBlock(std::string l, std::string c) : label(std::move(l)), contents(std::move(c)) {}
    PemBlock(const PemBlock&) = default;
    PemBlock& operator=(const PemBlock&) = default;
    PemBlock(PemBlock&&) noexcept = default;
    PemBlock& operator=(PemBlock&&) noexcept = default;
    ~PemBlock();
};

// Every PEM block of the text, in order; text around the blocks is skipped. Fails on a
// malformed block (bad base64, missing or mismatched end line).
brenk::Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text);
// RFC 7468 text: base64 lines of 64 characters between the boundary lines, each ended by "\n".
brenk::Result<std::string> encode_pem_block(std::string_view label, std::string_view der);

// ---- Dates ------------------------------------------------------------------------------

// Strict RFC 3339 date-time ("2024-01-02T03:04:05Z", optional fraction, "Z" or "+hh:mm");
// fractions of a second are dropped.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view s);
// "YYYY-MM-DDTHH:MM:SSZ"; years outside 0..9999 get a plain fallback form.
std::string format_rfc3339(std::chrono::sys_seconds t);
// A certificate's validity time element (UTCTime or GeneralizedTime) as UTC seconds.
std::optional<std::chrono::sys_seconds> validity_time(const der::Tlv& t);
// An OpenSSL ASN.1 time as UTC seconds (year 9999 included).
std::optional<std::chrono::sys_seconds> asn1_time_to_sys(const ASN1_TIME* t);

// ---- Extraction -------------------------------------------------------------------------

// One record per CERTIFICATE block (other blocks are invisible). Problems with single blocks
// are written to stderr as "Warning: Some certificates had issues:" lines; the call fails
// only when blocks had problems and none survived.
brenk::Result<std::vector<CertInfo>> parse_cert_infos_from_pem(std::string_view pem,
                                                               const CertParseFlags& flags);
// Same, also handing back the contents of every CERTIFICATE block in order (position k is the
// block whose record has index k), so callers need not read the blocks again.
brenk::Result<std::vector<CertInfo>> parse_cert_infos_from_pem(std::string_view pem,
                                                               const CertParseFlags& flags,
                                                               std::vector<std::string>& certificate_ders);

// The record of one DER certificate, read by our own reader (bytes after the certificate are
// ignored; no OpenSSL object is built). nullopt: skipped by the expired_only filter. This is
// the entry point for hostile DER.
brenk::Result<std::optional<CertInfo>> cert_info_from_der(std::string_view der, std::uint64_t index,
                                                          const CertParseFlags& flags);
brenk::Result<std::optional<CertInfo>> cert_info_from_der_at(std::string_view der, std::uint64_t index,
                                                             const CertParseFlags& flags,
                                                             std::chrono::sys_seconds now);

// Builds the record of one certificate from `der`, its block's contents; the OpenSSL object
// is used only when those bytes do not walk. nullopt: skipped by the expired_only filter.
brenk::Result<std::optional<CertInfo>> process_certificate(const X509* certificate, std::string_view der,
                                                           std::uint64_t index,
                                                           const CertParseFlags& flags);
// Same with a fixed clock, for tests.
brenk::Result<std::optional<CertInfo>> process_certificate_at(const X509* certificate,
                                                              std::string_view der,
                                                              std::uint64_t index,
                                                              const CertParseFlags& flags,
                                                              std::chrono::sys_seconds now);

// The subject's first commonName, only when it is a UTF8String holding valid UTF-8.
std::optional<std::string> extract_common_name(const X509* certificate);
std::optional<std::string> extract_common_name(const der::Certificate& certificate);
// Subject alternative names of every SAN extension, in certificate order.
std::vector<std::string> extract_sans(const X509* certificate);
std::vector<std::string> extract_sans(const der::Certificate& certificate);
// Authority information access descriptions as "{method}: {uri}" or "{method}: (non-URI)".
std::vector<std::string> aia_entries(const X509* certificate);
std::vector<std::string> aia_entries(const der::Certificate& certificate);

enum class AiaMethod { Ocsp, CaIssuers };
// URIs of one access method, in order.
std::vector<std::string> aia_uris(const X509* certificate, AiaMethod method);
std::vector<std::string> aia_uris(const der::Certificate& certificate, AiaMethod method);

// "AB:CD:..." (95 characters), or "SHA-256 hash failed: {}".
brenk::Result<std::string> fingerprint_sha256_hex(std::string_view der);

// The one OpenSSL parse per certificate and process (base/ossl), which the handshake feeds.
using ossl::openssl_refusal;
using ossl::parse_der_shared;
// Same digest of a certificate's DER; empty when the digest fails.
std::string fingerprint_hex(const X509* certificate);

// X.509 parser text form of a name: "CN=a, O=b", multi-valued RDNs joined by " + ".
std::string x509_name_text(const X509_NAME* name);
std::string x509_name_text(std::string_view name_der);
// Entry values only, joined by ", ".
using ossl::format_x509_name;
// "CN=a, O=b" with OpenSSL short names ("?" when none).
std::string format_x509_name_with_keys(const X509_NAME* name);
// Same from a DER Name, for certificates OpenSSL does not read; values without text are left out.
std::string format_x509_name_with_keys(std::string_view name_der);

// "RSA", "DSA", "EC", "RSA-PSS", "Ed25519", "Ed448" or "Unknown (Id(n))".
std::string pkey_algorithm(const EVP_PKEY* key);
std::string pkey_algorithm_id(int id);

// RFC 5952 text of a 16-byte IPv6 address.
std::string ipv6_text(const unsigned char* bytes16);

// ---- Key matching -----------------------------------------------------------------------

// Does the PEM private key at key_path belong to the certificate from cert_source (a PEM
// file; "https://" sources are not supported yet)? A mismatch is a result, not an error.
brenk::Result<KeyMatchResult> verify_key_matches_cert(const std::string& key_path,
                                                      const std::string& cert_source, bool verbose);

// The short pretty report of one result on stdout; file lines only when both names are given.
void print_single_result(const KeyMatchResult& result, const std::optional<std::string>& cert_file,
                         const std::optional<std::string>& key_file);

}  // namespace cert
