#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include "base/ossl.hpp"
#include "cert/der.hpp"
#include "support/cert_fixtures.hpp"

namespace {

using std::string_literals::operator""s;

TEST(DerRead, LengthsAndBounds) {
    struct Case {
        std::string bytes;
        bool ok;
        std::size_t content = 0;  // content length when ok
        std::size_t rest = 0;     // bytes left after the element
    };
    const std::vector<Case> cases = {
        {"\x04\x02" "ab"s, true, 2, 0},
        {"\x04\x02" "abXY"s, true, 2, 2},                  // following bytes stay in the input
        {"\x04\x81\x03" "abc"s, true, 3, 0},               // long form
        {"\x04\x82\x00\x01" "a"s, true, 1, 0},             // long form, not minimal: accepted
        {"\x04\x03" "ab"s, false},                         // content runs past the end
        {"\x04\x82\x01"s, false},                          // length octets run past the end
        {"\x04\x80" "ab\x00\x00"s, false},                 // indefinite length
        {"\x04\x85\x00\x00\x00\x00\x01" "a"s, false},      // more than four length octets
        {"\x1f\x01\x01" "a"s, false},                      // high tag number
        {"\x04"s, false},
        {""s, false},
    };
    for (const auto& c : cases) {
        std::string_view in = c.bytes;
        auto t = der::read(in);
        ASSERT_EQ(t.has_value(), c.ok) << testing::PrintToString(c.bytes);
        if (!t) {
            EXPECT_EQ(in.size(), c.bytes.size()) << "a failed read leaves the input";
            continue;
        }
        EXPECT_EQ(t->content.size(), c.content);
        EXPECT_EQ(in.size(), c.rest);
        EXPECT_EQ(t->whole.size() + c.rest, c.bytes.size());
    }
    const std::string integer = "\x02\x01\x05"s;
    std::string_view in = integer;
    EXPECT_FALSE(der::read(in, der::tag::Sequence));
    EXPECT_EQ(in.size(), 3u) << "a tag mismatch consumes nothing";
}

TEST(DerOid, DottedText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x55\x04\x03"s, "2.5.4.3"},
        {"\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b"s, "1.2.840.113549.1.1.11"},
        {"\x2b\x06\x01\x04\x01\xd6\x79\x02\x04\x02"s, "1.3.6.1.4.1.11129.2.4.2"},
        {"\x88\x37\x01"s, "2.999.1"},  // first arc 2 takes the values from 80 up
        {"\x00"s, "0.0"},
        // the first subidentifier at the edges of the three first arcs
        {"\x27"s, "0.39"},
        {"\x28"s, "1.0"},
        {"\x4f"s, "1.39"},
        {"\x50"s, "2.0"},
        {"\x50\x05"s, "2.0.5"},
        // arcs of 2^63-1, 2^63, 2^64 and 128 bits (a UUID under 2.25)
        {"\x69\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, "2.25.9223372036854775807"},
        {"\x69\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, "2.25.9223372036854775808"},
        {"\x69\x82\x80\x80\x80\x80\x80\x80\x80\x80\x00\x01"s, "2.25.18446744073709551616.1"},
        {"\x69\x83\xf0\x9d\xa7\xeb\xcf\xde\xe0\xc7\xa1\xa7\xb2\xc0\x94\x8c\xc8\xf9\xd7\x76"s,
         "2.25.329800735698586629295641978511506172918"},
        // a first subidentifier beyond 63 bits, and one just below: all of it past 80 is the second arc
        {"\x82\x80\x80\x80\x80\x80\x80\x80\x80\x50"s, "2.18446744073709551616"},
        {"\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, "2.9223372036854775727"},
        {""s, ""},
        {"\x55\x84"s, ""},        // ends inside an arc
        {"\x55\x80\x01"s, ""},    // non-minimal arc
        {"\x80\x01"s, ""},        // non-minimal first arc
        {"\x69\x80\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, ""},  // non-minimal arc beyond 64 bits
        {"\x69\x82\x80\x80\x80\x80\x80\x80\x80\x80\x80"s, ""},       // ends inside an arc beyond 64 bits
    };
    for (const auto& [content, dotted] : cases) {
        EXPECT_EQ(der::oid_text(content), dotted) << testing::PrintToString(content);
        EXPECT_EQ(der::oid_readable(content), !dotted.empty()) << testing::PrintToString(content);
    }
}

TEST(DerOid, ArcsUpToTheLongestReadable) {
    // 1.2.<arc of n octets, all bits set>: up to kMaxArcOctets read, one octet more refused.
    auto content = [](std::size_t octets) { return "\x2a"s + std::string(octets - 1, '\xff') + "\x7f"s; };
    // OpenSSL writes identifiers of up to 586 content octets as text.
    const std::string fits = content(der::kMaxArcOctets - 1);
    const std::string encoded = certfx::tlv(0x06, fits);
    const auto* p = reinterpret_cast<const unsigned char*>(encoded.data());
    ossl::Asn1ObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(encoded.size())));
    ASSERT_TRUE(obj);
    std::string text(4096, '\0');
    const int n = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), obj.get(), 1);
    ASSERT_GT(n, 0);
    text.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(der::oid_text(fits), text);

    const std::string longest = content(der::kMaxArcOctets);  // 2^4102 - 1 has 1235 digits
    EXPECT_TRUE(der::oid_readable(longest));
    const std::string dotted = der::oid_text(longest);
    EXPECT_EQ(dotted.size(), 4u + 1235u);
    EXPECT_EQ(dotted.find_first_not_of("0123456789", 4), std::string::npos) << dotted;

    EXPECT_FALSE(der::oid_readable(content(der::kMaxArcOctets + 1)));
    EXPECT_EQ(der::oid_text(content(der::kMaxArcOctets + 1)), "");
}

TEST(DerCertificate, FieldsOfARealCertificate) {
    certfx::Spec spec;
    spec.serial_hex = "8F12";
    spec.subject = {{"CN", V_ASN1_UTF8STRING, "walk.example.com"}};
    spec.issuer = {{"CN", V_ASN1_UTF8STRING, "Walk CA"}};
    spec.exts = {{NID_basic_constraints, "critical,CA:FALSE"}};
    const std::string der = certfx::make_der(spec) + "trailing";
    auto r = der::parse_certificate(der);
    ASSERT_TRUE(r.certificate) << r.error;
    const auto& c = *r.certificate;
    EXPECT_EQ(c.whole.size(), der.size() - 8);
    EXPECT_EQ(c.serial, "\x00\x8f\x12"s);
    EXPECT_NE(c.issuer.find("Walk CA"), std::string_view::npos);
    EXPECT_NE(c.subject.find("walk.example.com"), std::string_view::npos);
    EXPECT_EQ(c.not_after.tag, der::tag::GeneralizedTime);
    EXPECT_EQ(c.not_after.content, "99991231235959Z");
    EXPECT_EQ(der::oid_text(c.key_algorithm), "1.2.840.10045.2.1");
    EXPECT_EQ(c.key_bits.size(), 65u);  // uncompressed P-256 point
    EXPECT_EQ(der::oid_text(c.signature_algorithm), "1.2.840.10045.4.3.2");
    ASSERT_EQ(c.extensions.size(), 1u);
    EXPECT_EQ(der::oid_text(c.extensions[0].oid), "2.5.29.19");
    EXPECT_TRUE(c.extensions[0].critical);
}

TEST(DerCertificate, StructuresThatDoNotWalk) {
    const std::string good = certfx::make_der(certfx::Spec{});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a DER SEQUENCE"},
        {good.substr(0, good.size() - 1), "not a DER SEQUENCE"},  // truncated
        {certfx::tlv(0x30, certfx::tlv(0x30, "")), "missing signature algorithm"},
        {certfx::tlv(0x30, certfx::tlv(0x30, certfx::tlv(0x02, "\x01")) +
                               certfx::tlv(0x30, certfx::tlv(0x06, "\x2a\x03")) + certfx::tlv(0x03, "\x00"s)),
         "missing TBS signature algorithm"},
    };
    for (const auto& [bytes, why] : cases) {
        auto r = der::parse_certificate(bytes);
        EXPECT_FALSE(r.certificate);
        EXPECT_EQ(r.error, why);
    }
}

}  // namespace
