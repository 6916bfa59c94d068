// The one OpenSSL parse of each certificate per process, and certificates handed to it by the
// code that already parsed them.
#include "base/ossl.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/cert_fixtures.hpp"

namespace {

std::string cert_der(const std::string& serial) {
    certfx::Spec spec;
    spec.serial_hex = serial;
    return certfx::make_der(spec);
}

TEST(SharedParse, SameBytesGiveTheSameCertificate) {
    const std::string der = cert_der("5101");
    ossl::X509Ptr first(ossl::parse_der_shared(der));
    ASSERT_NE(first, nullptr);
    ossl::X509Ptr again(ossl::parse_der_shared(der));
    EXPECT_EQ(again.get(), first.get());
}

TEST(SharedParse, AHandedCertificateIsNotParsedAgain) {
    const std::string der = cert_der("5102");
    {
        ossl::X509Ptr handed = certfx::parse(der);
        ossl::share_parsed(der, handed.get());
        ossl::X509Ptr got(ossl::parse_der_shared(der));
        EXPECT_EQ(got.get(), handed.get());
    }
    // The cache holds its own reference once the handing code has let go.
    ossl::X509Ptr kept(ossl::parse_der_shared(der));
    ossl::X509Ptr other(ossl::parse_der_shared(der));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept.get(), other.get());
    EXPECT_EQ(certfx::der_of(kept.get()), der);
}

TEST(SharedParse, BytesSeenBeforeKeepTheirCertificate) {
    const std::string der = cert_der("5103");
    ossl::X509Ptr first(ossl::parse_der_shared(der));
    ASSERT_NE(first, nullptr);
    ossl::X509Ptr other = certfx::parse(der);
    ossl::share_parsed(der, other.get());
    ossl::X509Ptr got(ossl::parse_der_shared(der));
    EXPECT_EQ(got.get(), first.get());

    // Refused bytes stay refused with OpenSSL's reason.
    const std::string junk = "\x30\x03\x02\x01\x01";
    EXPECT_EQ(ossl::parse_der_shared(junk), nullptr);
    ossl::share_parsed(junk, other.get());
    EXPECT_EQ(ossl::parse_der_shared(junk), nullptr);
    const auto why = ossl::openssl_refusal(junk);
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("error:"), std::string::npos) << *why;
    EXPECT_FALSE(ossl::openssl_refusal(der).has_value());
}

}  // namespace
