// A small bounds-checked DER reader and the X.509 certificate walk built on it. It is lenient
// where certificate records are: name values, serials and keys are kept as raw bytes for the
// caller to interpret, and nothing here builds OpenSSL certificate objects (OpenSSL's big
// numbers give the decimal text of identifier arcs beyond 63 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace der {

namespace tag {
constexpr unsigned char Boolean = 0x01;
constexpr unsigned char Integer = 0x02;
constexpr unsigned char BitString = 0x03;
constexpr unsigned char OctetString = 0x04;
constexpr unsigned char Oid = 0x06;
constexpr unsigned char UtcTime = 0x17;
constexpr unsigned char GeneralizedTime = 0x18;
constexpr unsigned char Sequence = 0x30;
constexpr unsigned char Set = 0x31;
}  // namespace tag

// One element: its tag byte, its content and its whole encoding (header included).
struct Tlv {
    unsigned char tag = 0;
    std::string_view content;
    std::string_view whole;
};

// Reads one element from the front of `in` and advances past it. Low tag numbers and definite
// lengths of up to four octets only; nullopt when the element does not fit.
std::optional<Tlv> read(std::string_view& in);
// Reads one element that must carry the given tag.
std::optional<Tlv> read(std::string_view& in, unsigned char expected);
// The elements of a constructed content, in order; nullopt when any does not fit.
std::optional<std::vector<Tlv>> read_all(std::string_view content);

// The longest arc read, in content octets (4102 bits): past every identifier OpenSSL writes as
// text, and a bound on the decimal conversion, whose cost grows with the square of the length.
constexpr std::size_t kMaxArcOctets = 586;

// Whether OBJECT IDENTIFIER content octets can be read: not empty, no arc that starts with 0x80
// (forbidden in DER), the last arc complete, no arc over kMaxArcOctets.
bool oid_readable(std::string_view content);
// Dotted text of OBJECT IDENTIFIER content octets ("2.5.4.3"; arcs beyond 64 bits in full);
// empty when they cannot be read.
std::string oid_text(std::string_view content);

struct Extension {
    std::string_view oid;  // content octets
    bool critical = false;
    std::string_view value;  // content of extnValue
};

// The parts of a certificate, as views into the bytes given to `parse_certificate`.
struct Certificate {
    std::string_view whole;             // the outer SEQUENCE (bytes after it are not included)
    std::string_view tbs;               // TBSCertificate, header included
    std::string_view serial;            // INTEGER content octets, as encoded
    std::string_view issuer;            // Name, header included
    std::string_view subject;           // Name, header included
    Tlv not_before;
    Tlv not_after;
    std::string_view spki;              // SubjectPublicKeyInfo, header included
    std::string_view key_algorithm;     // OID content octets
    std::string_view key_bits;          // BIT STRING content after the unused-bits octet
    std::string_view signature_algorithm;  // OID content octets of the outer algorithm
    std::string_view signature;         // BIT STRING content after the unused-bits octet
    std::vector<Extension> extensions;  // empty when the extensions field is absent or malformed
};

// Walks the certificate structure. Fails (with a short reason) only when the fields a record
// needs cannot be located; odd values inside them are left to the caller.
struct ParseResult {
    std::optional<Certificate> certificate;
    std::string error;
};
ParseResult parse_certificate(std::string_view bytes);

}  // namespace der
