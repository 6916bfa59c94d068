#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ossl.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "cert/der.hpp"
#include "support/cert_fixtures.hpp"
#include "support/support.hpp"

namespace {

using certfx::Attr;
using certfx::RawExt;
using certfx::Spec;
using testsupport::TempDir;

const cert::CertParseFlags kAll{false, true, true};
const cert::CertParseFlags kNone{false, false, false};

cert::CertInfo info_of(const Spec& spec, cert::CertParseFlags flags = kAll) {
    auto der = certfx::make_der(spec);
    auto x = certfx::parse(der);
    EXPECT_NE(x, nullptr);
    auto r = cert::process_certificate(x.get(), der, 0, flags);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().full());
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : cert::CertInfo{};
}

std::string oid_tlv(const std::string& content) { return certfx::tlv(0x06, content); }

// ---- names ----------------------------------------------------------------------------------

TEST(CertNames, ParserTextFormKeysValuesAndOrder) {
    struct Case {
        std::vector<Attr> subject;
        std::string text;      // CertInfo subject
        std::string values;    // cert::format_x509_name
        std::string with_keys; // cert::format_x509_name_with_keys
    };
    const std::string bmp_cafe("\x00" "c" "\x00" "a" "\x00" "f" "\x00\xE9", 8);
    std::vector<Case> cases = {
        {{{"C", V_ASN1_PRINTABLESTRING, "US"}, {"O", V_ASN1_UTF8STRING, "Example Org"}, {"CN", V_ASN1_UTF8STRING, "a.example.com"}},
         "C=US, O=Example Org, CN=a.example.com", "US, Example Org, a.example.com",
         "C=US, O=Example Org, CN=a.example.com"},
        // certificate order is kept, not reversed
        {{{"CN", V_ASN1_UTF8STRING, "first"}, {"DC", V_ASN1_IA5STRING, "test"}, {"L", V_ASN1_UTF8STRING, "Town"}, {"ST", V_ASN1_UTF8STRING, "State"}},
         "CN=first, DC=test, L=Town, ST=State", "first, test, Town, State", "CN=first, DC=test, L=Town, ST=State"},
        {{{"emailAddress", V_ASN1_IA5STRING, "ops@example.com"}, {"OU", V_ASN1_UTF8STRING, "Ops"}},
         "Email=ops@example.com, OU=Ops", "ops@example.com, Ops", "emailAddress=ops@example.com, OU=Ops"},
        // multi-valued RDN
        {{{"CN", V_ASN1_UTF8STRING, "a"}, {"OU", V_ASN1_UTF8STRING, "b", true}, {"O", V_ASN1_UTF8STRING, "c"}},
         "CN=a + OU=b, O=c", "a, b, c", "CN=a, OU=b, O=c"},
        {{{"2.5.4.42", V_ASN1_UTF8STRING, "Ada"}, {"2.5.4.4", V_ASN1_UTF8STRING, "Lovelace"}, {"2.5.4.5", V_ASN1_PRINTABLESTRING, "1234"}},
         "givenName=Ada, surname=Lovelace, serialNumber=1234", "Ada, Lovelace, 1234", "GN=Ada, SN=Lovelace, serialNumber=1234"},
        {{{"1.2.3.4.5", V_ASN1_UTF8STRING, "x"}, {"CN", V_ASN1_UTF8STRING, "y"}},
         "OID(1.2.3.4.5)=x, CN=y", "x, y", "?=x, CN=y"},
        // first subidentifier 80: the first arc is 2
        {{{"2.0.5", V_ASN1_UTF8STRING, "x"}, {"CN", V_ASN1_UTF8STRING, "y"}},
         "OID(2.0.5)=x, CN=y", "x, y", "?=x, CN=y"},
        {{{"O", V_ASN1_BMPSTRING, bmp_cafe}}, "O=caf\xC3\xA9", "caf\xC3\xA9", "O=caf\xC3\xA9"},
        // a value of no string type is written as hex of its content octets
        {{{"1.2.3.4.6", V_ASN1_UNIVERSALSTRING, std::string("\0\0\0A", 4)}, {"CN", V_ASN1_UTF8STRING, "h"}},
         "OID(1.2.3.4.6)=00000041, CN=h", "A, h", "?=A, CN=h"},
        // a T61String that is not UTF-8 spoils the whole parser text
        {{{"O", V_ASN1_T61STRING, "caf\xE9"}, {"CN", V_ASN1_UTF8STRING, "z"}},
         "<X509Error: Invalid X.509 name>", "caf\xC3\xA9, z", "O=caf\xC3\xA9, CN=z"},
    };
    for (const auto& c : cases) {
        Spec spec;
        spec.subject = c.subject;
        spec.issuer = {{"CN", V_ASN1_UTF8STRING, "Issuer CA"}};
        auto der = certfx::make_der(spec);
        auto x = certfx::parse(der);
        ASSERT_NE(x, nullptr) << c.text;
        auto info = info_of(spec, kNone);
        EXPECT_EQ(info.subject, c.text);
        EXPECT_EQ(info.issuer, "CN=Issuer CA");
        EXPECT_EQ(cert::format_x509_name(X509_get_subject_name(x.get())), c.values);
        EXPECT_EQ(cert::format_x509_name_with_keys(X509_get_subject_name(x.get())), c.with_keys);
    }
}

// A BMPString is UTF-16: a surrogate pair is one character beyond the first plane; a
// surrogate without its partner spoils the whole name text.
TEST(CertNames, BmpStringIsUtf16) {
    const std::string invalid = "<X509Error: Invalid X.509 name>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\xD8\x3D\xDE\x00", 4), "O=\xF0\x9F\x98\x80, CN=n"},
        {std::string("\x00" "a" "\xD8\x3D\xDE\x00" "\x00" "b", 8), "O=a\xF0\x9F\x98\x80" "b, CN=n"},
        // the last pair there is: U+10FFFF
        {std::string("\xDB\xFF\xDF\xFF", 4), "O=\xF4\x8F\xBF\xBF, CN=n"},
        {std::string("\xD8\x3D", 2), invalid},
        {std::string("\xD8\x3D\x00" "a", 4), invalid},
        {std::string("\xDE\x00\xD8\x3D", 4), invalid},
    };
    for (const auto& [bmp, text] : cases) {
        // OpenSSL refuses to encode a name with surrogates: a value of plain letters of the same
        // length is written and then replaced in the DER (records do not check the signature).
        std::string letters;
        for (std::size_t i = 0; i < bmp.size(); i += 2) letters += std::string("\0", 1) + static_cast<char>('P' + i / 2);
        Spec spec;
        spec.subject = {{"O", V_ASN1_BMPSTRING, letters}, {"CN", V_ASN1_UTF8STRING, "n"}};
        spec.issuer = {{"CN", V_ASN1_UTF8STRING, "Issuer CA"}};
        std::string der = certfx::make_der(spec);
        const auto at = der.find(letters);
        ASSERT_NE(at, std::string::npos);
        der.replace(at, bmp.size(), bmp);
        auto infos = cert::parse_cert_infos_from_pem(certfx::pem_block("CERTIFICATE", der), kNone);
        ASSERT_TRUE(infos && infos->size() == 1) << testing::PrintToString(bmp);
        EXPECT_EQ((*infos)[0].subject, text) << testing::PrintToString(bmp);
    }
}

TEST(CertNames, EveryStringTypeIsWrittenAsText) {
    const struct {
        int type;
        const char* name;
    } types[] = {
        {V_ASN1_UTF8STRING, "UTF8String"},     {V_ASN1_PRINTABLESTRING, "PrintableString"},
        {V_ASN1_IA5STRING, "IA5String"},       {V_ASN1_NUMERICSTRING, "NumericString"},
        {V_ASN1_T61STRING, "T61String"},       {V_ASN1_OBJECT_DESCRIPTOR, "ObjectDescriptor"},
        {V_ASN1_VISIBLESTRING, "VisibleString"}, {V_ASN1_VIDEOTEXSTRING, "VideotexString"},
        {V_ASN1_GRAPHICSTRING, "GraphicString"}, {V_ASN1_GENERALSTRING, "GeneralString"},
    };
    Spec spec;
    spec.subject = {{"O", V_ASN1_UTF8STRING, "2024 01"}, {"CN", V_ASN1_UTF8STRING, "n"}};
    spec.issuer = {{"CN", V_ASN1_UTF8STRING, "Issuer CA"}};
    const std::string der = certfx::make_der(spec);
    // The value's tag is set in the DER (records do not check the signature).
    const std::string utf8_value = std::string("\x0c\x07") + "2024 01";
    const auto at = der.find(utf8_value);
    ASSERT_NE(at, std::string::npos);
    for (const auto& t : types) {
        std::string typed = der;
        typed[at] = static_cast<char>(t.type);
        auto infos = cert::parse_cert_infos_from_pem(certfx::pem_block("CERTIFICATE", typed), kNone);
        ASSERT_TRUE(infos && infos->size() == 1) << t.name;
        EXPECT_EQ((*infos)[0].subject, "O=2024 01, CN=n") << t.name;
    }
}

TEST(CertNames, CommonNameOnlyFromAFirstUtf8String) {
    struct Case {
        std::vector<Attr> subject;
        std::optional<std::string> cn;
    };
    std::vector<Case> cases = {
        {{{"O", V_ASN1_UTF8STRING, "Org"}, {"CN", V_ASN1_UTF8STRING, "www.example.com"}}, "www.example.com"},
        {{{"CN", V_ASN1_PRINTABLESTRING, "www.example.com"}}, std::nullopt},
        // only the first common name counts
        {{{"CN", V_ASN1_PRINTABLESTRING, "one"}, {"CN", V_ASN1_UTF8STRING, "two"}}, std::nullopt},
        {{{"O", V_ASN1_UTF8STRING, "No CN"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        Spec spec;
        spec.subject = c.subject;
        auto info = info_of(spec, kNone);
        EXPECT_EQ(info.common_name, c.cn);
        EXPECT_EQ(cert::to_json_value(info).contains("common_name"), c.cn.has_value());
    }
}

// ---- serials and dates ----------------------------------------------------------------------

TEST(CertRecord, SerialIsTheDerContentInHex) {
    struct Case {
        std::string hex;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{"8F12", "008F12"}, {"01", "01"}, {"7F", "7F"},
                                           {"0123456789ABCDEF0123456789ABCDEF01234567",
                                            "0123456789ABCDEF0123456789ABCDEF01234567"}}) {
        Spec spec;
        spec.serial_hex = c.hex;
        EXPECT_EQ(info_of(spec, kNone).serial_number, c.text) << c.hex;
    }
}

TEST(CertRecord, ValidityDatesAsRfc3339) {
    struct Case {
        std::string not_before, not_after;
        std::string nb_text, na_text;
        bool expired;
    };
    std::vector<Case> cases = {
        {"20200101000000Z", "99991231235959Z", "2020-01-01T00:00:00Z", "9999-12-31T23:59:59Z", false},
        {"010203040506Z", "491231235959Z", "2001-02-03T04:05:06Z", "2049-12-31T23:59:59Z", false},
        {"19990101000000Z", "20010615120000Z", "1999-01-01T00:00:00Z", "2001-06-15T12:00:00Z", true},
        {"20200101000000.25Z", "99991231235959Z", "2020-01-01T00:00:00.25Z", "9999-12-31T23:59:59Z", false},
        // trailing zeros of a fraction are not written, nor is a fraction of zeros
        {"20200101000000.500Z", "20991231235959.000Z", "2020-01-01T00:00:00.5Z", "2099-12-31T23:59:59Z", false},
    };
    for (const auto& c : cases) {
        Spec spec;
        spec.not_before = c.not_before;
        spec.not_after = c.not_after;
        auto info = info_of(spec, kNone);
        EXPECT_EQ(info.not_before, c.nb_text);
        EXPECT_EQ(info.not_after, c.na_text);
        EXPECT_EQ(info.is_expired, c.expired) << c.not_after;
    }
}

TEST(CertRecord, ExpiredIsStrictlyBeforeNow) {
    Spec spec;
    spec.not_after = "20300101000000Z";
    auto der = certfx::make_der(spec);
    auto x = certfx::parse(der);
    auto end = *cert::parse_rfc3339("2030-01-01T00:00:00Z");
    auto at_end = cert::process_certificate_at(x.get(), der, 0, kNone, end);
    auto after_end = cert::process_certificate_at(x.get(), der, 0, kNone, end + std::chrono::seconds(1));
    ASSERT_TRUE(at_end && *at_end && after_end && *after_end);
    EXPECT_FALSE((*at_end)->is_expired);
    EXPECT_TRUE((*after_end)->is_expired);
}

TEST(Rfc3339, ParseAndFormat) {
    using namespace std::chrono;
    auto t = cert::parse_rfc3339("9999-12-31T23:59:59Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(cert::format_rfc3339(*t), "9999-12-31T23:59:59Z");
    EXPECT_EQ(cert::parse_rfc3339("2024-03-01T10:00:00+02:00"), cert::parse_rfc3339("2024-03-01T08:00:00Z"));
    EXPECT_EQ(cert::parse_rfc3339("2024-03-01T10:00:00.999Z"), cert::parse_rfc3339("2024-03-01T10:00:00Z"));
    EXPECT_EQ(cert::format_rfc3339(sys_seconds{seconds{0}}), "1970-01-01T00:00:00Z");
    for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                            "2024-01-01T24:00:00Z", "2024-01-01T00:00:00Zx", "2024-1-01T00:00:00Z"})
        EXPECT_FALSE(cert::parse_rfc3339(bad)) << bad;
}

// ---- subject alternative names ---------------------------------------------------------------

TEST(CertRecord, SubjectAlternativeNamesInCertificateOrder) {
    std::string v6_loopback(15, '\0');
    v6_loopback += '\x01';
    std::string v6_doc("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);
    std::string v6_mapped("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xc0\x00\x02\x01", 16);
    std::string dir_name = certfx::tlv(0x30, certfx::tlv(0x31, certfx::tlv(0x30, oid_tlv("\x55\x04\x03") + certfx::tlv(0x0C, "x"))));
    std::string first = certfx::tlv(0x30, certfx::tlv(0x82, "www.example.com") + certfx::tlv(0x81, "ops@example.com") +
                                              certfx::tlv(0xA4, dir_name) + certfx::tlv(0x87, std::string("\xc0\x00\x02\x01", 4)) +
                                              certfx::tlv(0x87, std::string("\x01\x02\x03\x04\x05", 5)) +
                                              certfx::tlv(0x87, v6_loopback));
    std::string second = certfx::tlv(0x30, certfx::tlv(0x86, "https://example.com/x") + certfx::tlv(0x87, v6_doc) +
                                               certfx::tlv(0x87, v6_mapped) + certfx::tlv(0x82, "*.example.com"));
    Spec spec;
    spec.raw_exts = {{"2.5.29.17", first}, {"2.5.29.17", second}};
    auto info = info_of(spec, kNone);
    std::vector<std::string> want = {"DNS:www.example.com", "Email:ops@example.com", "IP:192.0.2.1", "IP:::1",
                                     "URI:https://example.com/x", "IP:2001:db8::1", "IP:::ffff:192.0.2.1",
                                     "DNS:*.example.com"};
    EXPECT_EQ(info.subject_alternative_names, want);
}

TEST(CertRecord, Ipv6TextFollowsRfc5952) {
    struct Case {
        std::vector<unsigned> words;
        std::string text;
    };
    std::vector<Case> cases = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},   // one zero group stays
        {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},             // longest run wins
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},     // first of equal runs
        {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
        {{0, 0, 0, 0, 0, 0, 0xc000, 0x0201}, "::c000:201"},           // IPv4-compatible stays hex
        {{0x2001, 0xDB8, 0xABCD, 0, 0, 0, 0, 0}, "2001:db8:abcd::"},
    };
    for (const auto& c : cases) {
        unsigned char b[16];
        for (int i = 0; i < 8; ++i) {
            b[2 * i] = static_cast<unsigned char>(c.words[i] >> 8);
            b[2 * i + 1] = static_cast<unsigned char>(c.words[i] & 0xff);
        }
        EXPECT_EQ(cert::ipv6_text(b), c.text);
    }
}

// ---- keys and signatures --------------------------------------------------------------------

TEST(CertRecord, PublicKeyAlgorithmsAndSizes) {
    struct Case {
        std::string kind;
        std::string algorithm;
        std::uint32_t bits;
    };
    std::vector<Case> cases = {
        {"P-256", "EC", 256},          {"P-384", "EC", 384},      {"P-521", "EC", 528},
        {"RSA:2047", "RSA", 2048},     {"RSA:2048", "RSA", 2048}, {"RSA:3072", "RSA", 3072},
        {"ED25519", "Ed25519", 256},   {"ED448", "Ed448", 448},   {"X25519", "X25519", 256},
        {"RSA-PSS:2048", "1.2.840.113549.1.1.10", 0},  // bits: key bytes x 8, checked below
    };
    for (const auto& c : cases) {
        auto key = certfx::gen_key(c.kind);
        Spec spec;
        spec.subject_key = key.get();
        auto info = info_of(spec);
        EXPECT_EQ(info.public_key_algorithm, c.algorithm) << c.kind;
        if (c.kind.rfind("RSA-PSS", 0) == 0) {
            auto der = certfx::make_der(spec);
            auto x = certfx::parse(der);
            const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
            EXPECT_EQ(info.public_key_size_bits, static_cast<std::uint32_t>(ASN1_STRING_length(bits)) * 8);
        } else {
            EXPECT_EQ(info.public_key_size_bits, c.bits) << c.kind;
        }
    }
}

TEST(CertRecord, SignatureAlgorithmIsTheDottedIdentifier) {
    Spec spec;
    EXPECT_EQ(info_of(spec).signature_algorithm, "1.2.840.10045.4.3.2");
    spec.md = EVP_sha384();
    EXPECT_EQ(info_of(spec).signature_algorithm, "1.2.840.10045.4.3.3");
}

// ---- object identifiers of any size ---------------------------------------------------------

// Content octets of a dotted object identifier, encoded by OpenSSL.
std::string oid_content(const std::string& dotted) {
    ossl::Asn1ObjectPtr obj(OBJ_txt2obj(dotted.c_str(), 1));
    if (!obj) throw std::runtime_error("bad oid " + dotted);
    return std::string(reinterpret_cast<const char*>(OBJ_get0_data(obj.get())), OBJ_length(obj.get()));
}

// The certificate with its key algorithm and its outer signature algorithm set to `oid` (the
// record reads neither the key nor the signature).
std::string with_algorithms(const std::string& der, const std::string& oid) {
    const auto walked = der::parse_certificate(der);
    if (!walked.certificate) throw std::runtime_error("fixture does not walk");
    const der::Certificate& c = walked.certificate.value();
    std::string_view tbs_whole = c.tbs;
    std::string tbs(der::read(tbs_whole)->content);
    const std::string key = certfx::tlv(0x03, std::string(1, '\0') + std::string(c.key_bits));
    tbs.replace(tbs.find(c.spki), c.spki.size(), certfx::tlv(0x30, certfx::tlv(0x30, oid_tlv(oid)) + key));
    const std::string signature = certfx::tlv(0x03, std::string(1, '\0') + std::string(c.signature));
    return certfx::tlv(0x30, certfx::tlv(0x30, tbs) + certfx::tlv(0x30, oid_tlv(oid)) + signature);
}

// How often `openssl asn1parse` prints the dotted identifier for the DER bytes.
std::size_t asn1parse_count(const TempDir& dir, const std::string& der, const std::string& dotted) {
    auto file = dir.write("parse.der", der);
    const std::string out = testsupport::sh_out("openssl asn1parse -inform DER -in " + file.string());
    const std::string needle = "OBJECT            :" + dotted + "\n";
    std::size_t n = 0;
    for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + 1)) ++n;
    return n;
}

TEST(CertRecord, IdentifiersWithArcsOfAnySize) {
    // Arcs of 2^63-1, 2^63, 2^64 and 128 bits (a UUID under 2.25) in a name, an extended key
    // usage, an access method and both algorithms, against the text openssl asn1parse prints.
    TempDir dir;
    for (const std::string arc : {"9223372036854775807", "9223372036854775808", "18446744073709551616",
                                  "329800735698586629295641978511506172918"}) {
        const std::string dotted = "2.25." + arc;
        SCOPED_TRACE(dotted);
        const std::string oid = oid_content(dotted);
        const std::string eku = certfx::tlv(0x30, oid_tlv("\x2B\x06\x01\x05\x05\x07\x03\x01") + oid_tlv(oid));
        const std::string aia = certfx::tlv(0x30, certfx::tlv(0x30, oid_tlv(oid) + certfx::tlv(0x86, "http://ca.example/x")));
        Spec spec;
        spec.subject = {{dotted, V_ASN1_UTF8STRING, "v"}, {"CN", V_ASN1_UTF8STRING, "uuid.example"}};
        spec.raw_exts = {{"2.5.29.37", eku}, {"1.3.6.1.5.5.7.1.1", aia}};
        const std::string der = with_algorithms(certfx::make_der(spec), oid);
        // issuer, subject, key algorithm, signature algorithm; the extension values on their own
        ASSERT_EQ(asn1parse_count(dir, der, dotted), 4u);
        ASSERT_EQ(asn1parse_count(dir, eku, dotted), 1u);
        ASSERT_EQ(asn1parse_count(dir, aia, dotted), 1u);

        testing::internal::CaptureStderr();
        auto infos = cert::parse_cert_infos_from_pem(certfx::pem_block("CERTIFICATE", der), kAll);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(infos && infos->size() == 1u);
        const cert::CertInfo& info = (*infos)[0];
        EXPECT_EQ(info.subject, "OID(" + dotted + ")=v, CN=uuid.example");
        EXPECT_EQ(info.issuer, info.subject);
        EXPECT_EQ(info.common_name, "uuid.example");
        EXPECT_EQ(info.extended_key_usage, std::vector<std::string>{"serverAuth"});
        EXPECT_EQ(info.authority_info_access, std::vector<std::string>{dotted + ": http://ca.example/x"});
        EXPECT_EQ(info.signature_algorithm, dotted);
        EXPECT_EQ(info.public_key_algorithm, dotted);
    }
}

// ---- extensions -----------------------------------------------------------------------------

TEST(CertRecord, UsagesConstraintsAndAccessInFixedOrder) {
    Spec spec;
    spec.exts = {{NID_key_usage, "critical,keyCertSign,digitalSignature,cRLSign"},
                 {NID_ext_key_usage, "OCSPSigning,clientAuth,1.2.3.4,serverAuth,anyExtendedKeyUsage"},
                 {NID_basic_constraints, "critical,CA:TRUE,pathlen:3"}};
    std::string dir_name = certfx::tlv(0x30, certfx::tlv(0x31, certfx::tlv(0x30, oid_tlv("\x55\x04\x03") + certfx::tlv(0x0C, "x"))));
    std::string aia = certfx::tlv(
        0x30, certfx::tlv(0x30, oid_tlv("\x2B\x06\x01\x05\x05\x07\x30\x01") + certfx::tlv(0x86, "http://ocsp.example.com")) +
                  certfx::tlv(0x30, oid_tlv("\x2B\x06\x01\x05\x05\x07\x30\x02") + certfx::tlv(0xA4, dir_name)) +
                  certfx::tlv(0x30, oid_tlv("\x2B\x06\x01\x05\x05\x07\x30\x02") + certfx::tlv(0x86, "http://ca.example.com/ca.der")) +
                  certfx::tlv(0x30, oid_tlv("\x2A\x03\x04") + certfx::tlv(0x86, "http://other.example.com")));
    spec.raw_exts = {{"1.3.6.1.5.5.7.1.1", aia}};
    auto info = info_of(spec);
    EXPECT_EQ(info.key_usage, (std::vector<std::string>{"digitalSignature", "keyCertSign", "cRLSign"}));
    EXPECT_EQ(info.extended_key_usage, (std::vector<std::string>{"serverAuth", "clientAuth", "ocspSigning"}));
    ASSERT_TRUE(info.basic_constraints);
    EXPECT_TRUE(info.basic_constraints->ca);
    EXPECT_EQ(info.basic_constraints->path_len_constraint, 3u);
    std::vector<std::string> entries = {"OCSP: http://ocsp.example.com", "CA Issuers: (non-URI)",
                                        "CA Issuers: http://ca.example.com/ca.der", "1.2.3.4: http://other.example.com"};
    EXPECT_EQ(info.authority_info_access, entries);

    auto der = certfx::make_der(spec);
    auto x = certfx::parse(der);
    EXPECT_EQ(cert::aia_uris(x.get(), cert::AiaMethod::Ocsp), std::vector<std::string>{"http://ocsp.example.com"});
    EXPECT_EQ(cert::aia_uris(x.get(), cert::AiaMethod::CaIssuers),
              std::vector<std::string>{"http://ca.example.com/ca.der"});
}

TEST(CertRecord, EmptyUsagesAreLeftAbsent) {
    Spec spec;
    spec.exts = {{NID_ext_key_usage, "anyExtendedKeyUsage"}, {NID_basic_constraints, "CA:FALSE"}};
    spec.raw_exts = {{"2.5.29.15", std::string("\x03\x01\x00", 3)}};
    auto info = info_of(spec);
    EXPECT_FALSE(info.key_usage);
    EXPECT_FALSE(info.extended_key_usage);
    EXPECT_FALSE(info.authority_info_access);
    ASSERT_TRUE(info.basic_constraints);
    EXPECT_FALSE(info.basic_constraints->ca);
    auto j = cert::to_json_value(info);
    EXPECT_FALSE(j.contains("key_usage"));
    EXPECT_FALSE(j.contains("extended_key_usage"));
    EXPECT_EQ(j["basic_constraints"].dump(), R"({"ca":false})");
}

TEST(CertRecord, DuplicateExtensionsLastUsefulOccurrenceWins) {
    Spec spec;
    spec.exts = {{NID_key_usage, "digitalSignature"}, {NID_ext_key_usage, "serverAuth"}};
    spec.raw_exts = {
        {"2.5.29.15", std::string("\x03\x01\x00", 3)},                       // no bit: keeps the first
        {"2.5.29.37", certfx::tlv(0x30, oid_tlv("\x2B\x06\x01\x05\x05\x07\x03\x02"))},  // clientAuth: replaces
        {"2.5.29.19", std::string("\x30\x03\x01\x01\xFF", 5)},             // CA:TRUE
        {"2.5.29.19", std::string("\x30\x06\x01\x01\xFF\x02\x01\x00", 8)}, // CA:TRUE, pathlen 0
    };
    auto info = info_of(spec);
    EXPECT_EQ(info.key_usage, std::vector<std::string>{"digitalSignature"});
    EXPECT_EQ(info.extended_key_usage, std::vector<std::string>{"clientAuth"});
    ASSERT_TRUE(info.basic_constraints);
    EXPECT_EQ(info.basic_constraints->path_len_constraint, 0u);
}

TEST(CertRecord, SignedCertificateTimestampCount) {
    auto sct = [](size_t n) {
        std::string s;
        s.push_back(static_cast<char>(n >> 8));
        s.push_back(static_cast<char>(n & 0xff));
        return s + std::string(n, '\x5a');
    };
    auto list = [](const std::string& body, size_t declared) {
        std::string s;
        s.push_back(static_cast<char>(declared >> 8));
        s.push_back(static_cast<char>(declared & 0xff));
        return s + body;
    };
    std::string three = sct(40) + sct(50) + sct(60);
    std::string big = sct(120) + sct(120);  // long-form lengths on the wrapper
    std::string runaway = sct(10) + std::string("\x00\x32", 2) + std::string(5, 'x');
    struct Case {
        std::string name;
        std::string value;
        std::optional<std::uint64_t> count;
    };
    std::vector<Case> cases = {
        {"three complete", certfx::tlv(0x04, list(three, three.size())), 3},
        {"declared empty", certfx::tlv(0x04, list("", 0)), 0},
        {"last runs past the end", certfx::tlv(0x04, list(runaway, runaway.size())), 1},
        {"declared shorter than the data", certfx::tlv(0x04, list(three, 42)), 1},
        {"long-form wrapper", certfx::tlv(0x04, list(big, big.size())), 2},
        {"no wrapper", list(three, three.size()), 3},
        {"one byte", std::string("\x00", 1), std::nullopt},
    };
    for (const auto& c : cases) {
        Spec spec;
        spec.raw_exts = {{"1.3.6.1.4.1.11129.2.4.2", c.value}};
        auto info = info_of(spec);
        EXPECT_TRUE(info.ct_present) << c.name;
        EXPECT_EQ(info.sct_count, c.count) << c.name;
        auto plain = info_of(spec, kNone);
        EXPECT_TRUE(plain.ct_present);
        EXPECT_FALSE(plain.sct_count) << c.name;
    }
    EXPECT_FALSE(info_of(Spec{}).ct_present);
}

TEST(CertRecord, SwitchesDecideWhichFieldsExist) {
    Spec spec;
    spec.exts = {{NID_key_usage, "digitalSignature"}, {NID_basic_constraints, "CA:FALSE"}};
    auto none = info_of(spec, kNone);
    EXPECT_FALSE(none.sha256_fingerprint || none.signature_algorithm || none.public_key_algorithm ||
                 none.public_key_size_bits || none.key_usage || none.basic_constraints || none.sct_count);
    EXPECT_FALSE(none.revocation_status || none.is_public_root);
    auto all = info_of(spec, kAll);
    EXPECT_TRUE(all.sha256_fingerprint && all.signature_algorithm && all.public_key_size_bits && all.key_usage &&
                all.basic_constraints);
    EXPECT_FALSE(all.revocation_status || all.is_public_root);
}

// ---- fingerprints ---------------------------------------------------------------------------

TEST(CertFingerprint, MatchesTheOpensslCommand) {
    TempDir dir;
    auto der = certfx::make_der(Spec{});
    auto path = dir.write("c.pem", certfx::pem_block("CERTIFICATE", der));
    std::string out = testsupport::sh_out("openssl x509 -noout -fingerprint -sha256 -in " + path.string());
    auto fp = cert::fingerprint_sha256_hex(der);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->size(), 95u);
    EXPECT_NE(out.find("=" + *fp), std::string::npos) << out;
    auto x = certfx::parse(der);
    EXPECT_EQ(cert::fingerprint_hex(x.get()), *fp);
    EXPECT_EQ(info_of(Spec{}, {false, true, false}).sha256_fingerprint.has_value(), true);
}

// ---- extraction from PEM --------------------------------------------------------------------

TEST(CertParse, BadBlockKeepsNumberingAndWarns) {
    std::string text = "leading text\n" + certfx::make_pem(Spec{}) + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                       certfx::pem_block("TRUSTED CERTIFICATE", certfx::make_der(Spec{})) + certfx::make_pem(Spec{});
    testing::internal::CaptureStderr();
    auto r = cert::parse_cert_infos_from_pem(text, kNone);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].index, 0u);
    EXPECT_EQ((*r)[1].index, 2u);
    EXPECT_EQ(err.rfind("Warning: Some certificates had issues:\n  - Certificate 1 parsing failed: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

TEST(CertParse, NothingToParseIsAnEmptyListWithoutWarning) {
    auto key = certfx::gen_key("P-256");
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    for (const std::string& text : {std::string(p, static_cast<size_t>(n)), std::string(), std::string("no pem here\n")}) {
        testing::internal::CaptureStderr();
        auto r = cert::parse_cert_infos_from_pem(text, kAll);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
}

TEST(CertParse, AllBlocksFailingIsAnError) {
    std::string bad = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    testing::internal::CaptureStderr();
    auto r = cert::parse_cert_infos_from_pem(bad + bad, kNone);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("All certificates failed to parse:\nCertificate 0 parsing failed: ", 0), 0u);
    EXPECT_NE(r.error().message().find("\nCertificate 1 parsing failed: "), std::string::npos);
    EXPECT_NE(err.find("  - Certificate 1 parsing failed: "), std::string::npos);
}

TEST(CertParse, UnreadableValidityTimeIsAParseFailure) {
    // OpenSSL decodes a time's text without checking it; our reader refuses the block.
    Spec spec;
    spec.not_before = "200101000000Z";
    std::string der = certfx::make_der(spec);
    auto pos = der.find("200101000000Z");
    ASSERT_NE(pos, std::string::npos);
    der.replace(pos, 13, "2001010000XXZ");
    testing::internal::CaptureStderr();
    auto r = cert::parse_cert_infos_from_pem(certfx::pem_block("CERTIFICATE", der) + certfx::make_pem(Spec{}), kNone);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].index, 1u);
    EXPECT_EQ(err, "Warning: Some certificates had issues:\n  - Certificate 0 parsing failed: invalid notBefore time\n");
}

TEST(CertParse, UtcTimeWithAFourDigitYearIsAParseFailure) {
    // A vector of python3-cryptography-vectors: notAfter is the UTCTime "19020701025736Z".
    const std::string pem = testsupport::read_file(std::filesystem::path(BRENK_TEST_DATA_DIR) / "badasn1time.pem");
    const std::string issue = "Certificate 0 parsing failed: invalid notAfter time";
    testing::internal::CaptureStderr();
    auto r = cert::parse_cert_infos_from_pem(pem, kAll);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "All certificates failed to parse:\n" + issue);
    EXPECT_EQ(err, "Warning: Some certificates had issues:\n  - " + issue + "\n");
    // The same block read from its DER alone.
    auto blocks = cert::read_pem_blocks(pem);
    ASSERT_TRUE(blocks && blocks->size() == 1);
    auto one = cert::cert_info_from_der((*blocks)[0].contents, 0, kAll);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "invalid notAfter time");
}

TEST(CertParse, MalformedPemIsRefusedWithoutWarnings) {
    for (const std::string& text : {std::string("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"),
                                    std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
        testing::internal::CaptureStderr();
        auto r = cert::parse_cert_infos_from_pem(text, kNone);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message().rfind("Failed to parse PEM: ", 0), 0u) << r.error().message();
    }
}

TEST(CertParse, ExpiredOnlyKeepsIndexes) {
    Spec valid;
    Spec expired;
    expired.not_before = "20000101000000Z";
    expired.not_after = "20010101000000Z";
    std::string chain = certfx::make_pem(valid) + certfx::make_pem(valid);
    testing::internal::CaptureStderr();
    auto none = cert::parse_cert_infos_from_pem(chain, {true, false, false});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto r = cert::parse_cert_infos_from_pem(chain + certfx::make_pem(expired), {true, true, false});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].index, 2u);
    EXPECT_TRUE((*r)[0].is_expired);
    EXPECT_TRUE((*r)[0].sha256_fingerprint);
}

TEST(PemBlocks, RoundTripThroughTheEncoder) {
    std::string der = certfx::make_der(Spec{});
    auto pem = cert::encode_pem_block("CERTIFICATE", der);
    ASSERT_TRUE(pem);
    for (const auto& line : text::split(*pem, '\n')) EXPECT_LE(line.size(), 64u);
    EXPECT_EQ(pem->back(), '\n');
    auto blocks = cert::read_pem_blocks("junk\r\n" + *pem + "between\n" + *pem);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[1].label, "CERTIFICATE");
    EXPECT_EQ((*blocks)[1].contents, der);
}

// ---- JSON form ------------------------------------------------------------------------------

TEST(CertJson, KeysInDeclaredOrderAndAbsentOnesLeftOut) {
    cert::CertInfo c;
    c.index = 2;
    c.subject = "CN=a";
    c.issuer = "CN=b";
    c.serial_number = "01";
    c.not_before = "2020-01-01T00:00:00Z";
    c.not_after = "2030-01-01T00:00:00Z";
    EXPECT_EQ(cert::to_json_value(c).dump(),
              R"({"index":2,"subject":"CN=a","issuer":"CN=b","serial_number":"01","not_before":"2020-01-01T00:00:00Z",)"
              R"("not_after":"2030-01-01T00:00:00Z","is_expired":false,"ct_present":false})");
    c.common_name = "a";
    c.subject_alternative_names = {"DNS:a"};
    c.ct_present = true;
    c.sct_count = 2;
    c.sha256_fingerprint = "AA";
    c.signature_algorithm = "1.2";
    c.public_key_algorithm = "EC";
    c.public_key_size_bits = 256;
    c.key_usage = std::vector<std::string>{"digitalSignature"};
    c.extended_key_usage = std::vector<std::string>{"serverAuth"};
    c.basic_constraints = cert::BasicConstraintsInfo{true, 1};
    c.authority_info_access = std::vector<std::string>{"OCSP: http://o.example.com"};
    c.revocation_status = "good";
    c.is_public_root = true;
    auto j = cert::to_json_value(c);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"index", "subject", "issuer", "common_name", "subject_alternative_names",
                                     "serial_number", "not_before", "not_after", "is_expired", "ct_present",
                                     "sct_count", "sha256_fingerprint", "signature_algorithm", "public_key_algorithm",
                                     "public_key_size_bits", "key_usage", "extended_key_usage", "basic_constraints",
                                     "authority_info_access", "revocation_status", "is_public_root"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(j["basic_constraints"].dump(), R"({"ca":true,"path_len_constraint":1})");
    jy::ordered_json via_adl = c;
    EXPECT_EQ(via_adl, j);
}

// ---- key matching ---------------------------------------------------------------------------

class KeyMatch : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        auto d = dir_->path().string();
        auto req = [&](const std::string& name, const std::string& newkey) {
            ASSERT_EQ(testsupport::sh("cd " + d + " && openssl req -x509 -newkey " + newkey + " -nodes -keyout " + name +
                                      ".key -out " + name + ".crt -days 36500 -subj '/C=US/O=Example/CN=" + name +
                                      ".example.com' 2>/dev/null"),
                      0);
        };
        req("rsa", "rsa:2048");
        req("ec", "ec -pkeyopt ec_paramgen_curve:P-256");
        req("ed", "ed25519");
        ASSERT_EQ(testsupport::sh("cd " + d +
                                  " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other-rsa.key 2>/dev/null"
                                  " && openssl genpkey -algorithm ED25519 -out other-ed.key"
                                  " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc"
                                  " -pass pass:secret -out enc.key && cat ec.crt rsa.crt > two.crt"),
                  0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string p(const std::string& name) { return (dir_->path() / name).string(); }
    static TempDir* dir_;
};
TempDir* KeyMatch::dir_ = nullptr;

TEST_F(KeyMatch, VerdictsForMatchingAndForeignKeys) {
    struct Case {
        std::string key, cert;
        bool matches;
        std::string key_type, cert_alg;
        std::uint32_t key_bits, cert_bits;
        std::string details;
    };
    const std::string yes = "Public key from private key matches certificate's public key";
    const std::string no = "Public key from private key does not match certificate's public key";
    std::vector<Case> cases = {
        {"rsa.key", "rsa.crt", true, "RSA", "RSA", 2048, 2048, yes},
        {"ec.key", "ec.crt", true, "EC", "EC", 256, 256, yes},
        {"ed.key", "ed.crt", true, "Ed25519", "Ed25519", 256, 256, yes},
        {"other-rsa.key", "rsa.crt", false, "RSA", "RSA", 2048, 2048, no},
        {"other-ed.key", "ed.crt", false, "Ed25519", "Ed25519", 256, 256, no},
        {"rsa.key", "ec.crt", false, "RSA", "EC", 2048, 256,
         "Key type mismatch: private key is RSA but certificate uses EC"},
        {"ec.key", "two.crt", true, "EC", "EC", 256, 256, yes},  // the first certificate decides
    };
    for (const auto& c : cases) {
        auto r = cert::verify_key_matches_cert(p(c.key), p(c.cert), false);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->matches, c.matches) << c.key << " " << c.cert;
        EXPECT_EQ(r->key_type, c.key_type);
        EXPECT_EQ(r->cert_public_key_algorithm, c.cert_alg);
        EXPECT_EQ(r->key_size_bits, c.key_bits);
        EXPECT_EQ(r->cert_public_key_size_bits, c.cert_bits);
        EXPECT_EQ(r->details, c.details);
    }
    auto r = cert::verify_key_matches_cert(p("ec.key"), p("ec.crt"), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cert_subject, "US, Example, ec.example.com");
    EXPECT_EQ(cert::to_json_value(*r).dump(),
              R"({"matches":true,"key_type":"EC","key_size_bits":256,"cert_subject":"US, Example, ec.example.com",)"
              R"("cert_public_key_algorithm":"EC","cert_public_key_size_bits":256,"details":")" + yes + R"("})");
}

TEST_F(KeyMatch, UnreadableInputsAreErrors) {
    struct Case {
        std::string key, source;
        std::string prefix;
    };
    std::vector<Case> cases = {
        {p("missing.key"), p("rsa.crt"),
         "Failed to read private key '" + p("missing.key") + "': No such file or directory (os error 2)"},
        {dir_->path().string(), p("rsa.crt"), "Failed to read private key '" + dir_->path().string() + "': Is a directory"},
        {p("rsa.crt"), p("rsa.crt"), "Failed to parse private key '" + p("rsa.crt") + "': "},
        {p("enc.key"), p("ec.crt"), "Failed to parse private key '" + p("enc.key") + "': "},
        {p("rsa.key"), p("missing.crt"), "Failed to read certificate '" + p("missing.crt") + "': No such file"},
        {p("rsa.key"), "HTTPS://example.com", "Failed to read certificate 'HTTPS://example.com': No such file"},
        {p("rsa.key"), p("rsa.key"), "Failed to parse PEM certificate: "},
        {p("rsa.key"), "https://example.com:0", "Invalid port number: 0"},
    };
    for (const auto& c : cases) {
        auto r = cert::verify_key_matches_cert(c.key, c.source, false);
        ASSERT_FALSE(r) << c.key << " " << c.source;
        EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    }
}

TEST_F(KeyMatch, VerboseLinesGoToStderr) {
    testing::internal::CaptureStderr();
    auto r = cert::verify_key_matches_cert(p("ec.key"), p("ec.crt"), true);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    std::string want = "* Loading private key from: " + p("ec.key") + "\n* Key type: EC (256 bits)\n" +
                       "* Certificate subject: US, Example, ec.example.com\n* Match result: true\n";
    EXPECT_EQ(err, want);
}

TEST(KeyMatchReport, PrettyLines) {
    cert::KeyMatchResult r{false, "RSA", 2048, "Example", "EC", 256, ""};
    testing::internal::CaptureStdout();
    cert::print_single_result(r, std::string("c.pem"), std::nullopt);
    std::string one = testing::internal::GetCapturedStdout();
    EXPECT_EQ(one,
              "  Key does NOT match certificate\n  Key type       : RSA\n  Key size       : 2048 bits\n"
              "  Cert subject   : Example\n  Cert key algo  : EC\n  Cert key size  : 256 bits\n");
    r.matches = true;
    r.details = "d";
    testing::internal::CaptureStdout();
    cert::print_single_result(r, std::string("c.pem"), std::string("k.pem"));
    std::string both = testing::internal::GetCapturedStdout();
    EXPECT_EQ(both.rfind("  Cert file      : c.pem\n  Key file       : k.pem\n  Key matches certificate\n", 0), 0u);
    EXPECT_NE(both.find("\n  Details        : d\n"), std::string::npos);
}

}  // namespace
