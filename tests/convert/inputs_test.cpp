// What the conversions make of their inputs: an output that would replace an input, a CA file
// without certificates, store passwords Java cannot take and entry names Java cannot tell apart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <openssl/pkcs12.h>

#include "base/text.hpp"
#include "convert/convert.hpp"
#include "convert/fixtures.hpp"
#include "convert/internal.hpp"
#include "support/cert_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using namespace convtest;

// The friendly names of the certificate bags of a PKCS#12 file, in order.
std::vector<std::string> friendly_names(const fs::path& path, const char* password) {
    std::vector<std::string> names;
    const std::string der = read_file(path);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12) return names;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted
                                             ? PKCS12_unpack_p7encdata(safe, password, -1)
                                             : PKCS12_unpack_p7data(safe);
        for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            // The BMPString read here: OpenSSL 3.0's own reader loses a name that ends beyond ASCII.
            const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(sk_PKCS12_SAFEBAG_value(bags, j), NID_friendlyName);
            if (attr == nullptr || attr->type != V_ASN1_BMPSTRING) {
                names.push_back("(none)");
                continue;
            }
            const unsigned char* u = attr->value.bmpstring->data;
            std::string name;
            for (int k = 0; k + 1 < attr->value.bmpstring->length; k += 2)
                text::append_utf8(name, static_cast<std::uint32_t>(u[k] << 8 | u[k + 1]));
            names.push_back(name);
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    return names;
}

// ---- No output replaces an input ----------------------------------------------------------

// Every operation, every way of naming an input as the output: refused before anything is
// written, the input left as it was.
TEST(ConvertInputs, AnOutputThatIsAnInputIsRefused) {
    TempDir dir;
    Chain c;
    const fs::path d = dir.path();
    const std::string cert = dir.write("cert.pem", c.leaf).string();
    const std::string key = dir.write("key.pem", c.key).string();
    const std::string ca = dir.write("ca.pem", c.intermediate + c.root).string();
    const std::string other_ca = dir.write("other-ca.pem", c.root).string();
    fs::create_directories(d / "sub");
    fs::create_symlink("key.pem", d / "key-link.pem");
    fs::create_hard_link(d / "cert.pem", d / "cert-hard.pem");
    // A PKCS#12 file named like one of the files it turns into, in the output directory.
    fs::create_directories(d / "out");
    const std::string pfx_in_out = (d / "out" / "ca.pem").string();
    ASSERT_TRUE(convert::pem_to_pfx(cert, key, "pw", pfx_in_out, ca));
    const std::string pfx_bytes = read_file(pfx_in_out);

    using Op = std::function<brenk::Result<convert::ConvertResult>(const std::string& out)>;
    const Op pem_to_pfx = [&](const std::string& out) { return convert::pem_to_pfx(cert, key, "pw", out, ca); };
    const Op keystore = [&](const std::string& out) { return convert::create_keystore(cert, key, "pw", out, "server"); };
    const Op truststore = [&](const std::string& out) {
        return convert::create_truststore({other_ca, ca}, "pw", out, false);
    };
    struct Case {
        const char* label;
        const Op* op;
        std::string output, kind, input;
    };
    const std::string dd = d.string();
    const Case cases[] = {
        {"pfx over key", &pem_to_pfx, key, "private key file", key},
        {"pfx over cert, ./", &pem_to_pfx, dd + "/./cert.pem", "certificate file", cert},
        {"pfx over ca, ..", &pem_to_pfx, dd + "/sub/../ca.pem", "CA certificate file", ca},
        {"pfx over key, link", &pem_to_pfx, dd + "/key-link.pem", "private key file", key},
        {"pfx over cert, hard link", &pem_to_pfx, dd + "/cert-hard.pem", "certificate file", cert},
        {"keystore over key", &keystore, dd + "//key.pem", "private key file", key},
        {"keystore over cert, ..", &keystore, dd + "/sub/../cert.pem", "certificate file", cert},
        {"truststore over second input", &truststore, dd + "/./ca.pem", "certificate file", ca},
        {"truststore over first input", &truststore, other_ca, "certificate file", other_ca},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        const std::string before = read_file(tc.input);
        auto r = (*tc.op)(tc.output);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Refusing to write '" + tc.output + "': it is the same file as the " + tc.kind + " '" + tc.input + "'");
        EXPECT_EQ(read_file(tc.input), before);
        EXPECT_TRUE(fs::is_symlink(d / "key-link.pem"));
    }

    // PKCS#12 to PEM: the PFX holds CA certificates, so "ca.pem" would be written over it.
    auto r = convert::pfx_to_pem(pfx_in_out, "pw", (d / "out").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Refusing to write '" + (d / "out" / "ca.pem").string() +
                                       "': it is the same file as the PKCS12 file '" + pfx_in_out + "'");
    EXPECT_EQ(read_file(pfx_in_out), pfx_bytes);
    EXPECT_FALSE(fs::exists(d / "out" / "cert.pem"));
    EXPECT_FALSE(fs::exists(d / "out" / "key.pem"));

    // Without CA certificates no "ca.pem" is written: the same file name is no conflict.
    const std::string lone = (d / "lone" / "ca.pem").string();
    fs::create_directories(d / "lone");
    ASSERT_TRUE(convert::pem_to_pfx(cert, key, "pw", lone, std::nullopt));
    const std::string lone_bytes = read_file(lone);
    auto ok = convert::pfx_to_pem(lone, "pw", (d / "lone").string());
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->output_files.size(), 2u);
    EXPECT_EQ(read_file(lone), lone_bytes);
}

// ---- A CA file without certificates --------------------------------------------------------

TEST(ConvertPemToPfx, CaFileWithoutCertificates) {
    TempDir dir;
    Chain c;
    const std::string cert = dir.write("cert.pem", c.leaf).string();
    const std::string key = dir.write("key.pem", c.key).string();
    const std::string out = (dir.path() / "out.pfx").string();
    for (const std::string& ca : {dir.write("empty.pem", "").string(), key, dir.write("notes.txt", "no PEM\n").string()}) {
        SCOPED_TRACE(ca);
        // A CA file the user named is meant to add certificates.
        auto refused = convert::pem_to_pfx(cert, key, "pw", out, ca, convert::EmptyCaFile::Refuse);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "No certificates found in: " + ca);
        EXPECT_EQ(refused.error().chain().size(), 1u);
        EXPECT_FALSE(fs::exists(out));

        // One the program made for itself may have nothing to add.
        auto accepted = convert::pem_to_pfx(cert, key, "pw", out, ca);
        ASSERT_TRUE(accepted) << accepted.error().full();
        EXPECT_EQ(accepted->ca_certs_count, 0u);
        EXPECT_TRUE(open_pkcs12(out, "pw").ca_pems.empty());
        fs::remove(out);
    }
    // A CA file with certificates goes in either way.
    auto with_ca = convert::pem_to_pfx(cert, key, "pw", out, dir.write("ca.pem", c.root).string(),
                                       convert::EmptyCaFile::Refuse);
    ASSERT_TRUE(with_ca) << with_ca.error().full();
    EXPECT_EQ(with_ca->ca_certs_count, 1u);
}

// ---- Store passwords ---------------------------------------------------------------------

TEST(ConvertStorePassword, OutsidePrintableAsciiIsWarnedAbout) {
    TempDir dir;
    Chain c;
    const std::string chain = dir.write("chain.pem", c.leaf + c.intermediate).string();
    const std::string key = dir.write("key.pem", c.key).string();
    const std::string cas = dir.write("cas.pem", c.root + c.intermediate).string();
    const std::string warning =
        "The password holds characters other than printable ASCII: Java and keytool accept only printable ASCII "
        "passwords (space to ~) and will not open this store.";
    struct Case {
        std::string password;
        bool warned;
    };
    const Case cases[] = {
        {"p\xC3\xA4ssw\xC3\xB6rd", true},
        {"tab\there", true},
        {"line\nend", true},
        {"del\x7f", true},
        {std::string("nul\0byte", 8), true},
        {" !~ printable ASCII 0-9 A-Z", false},
        {"", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.password);
        const auto ks_out = dir.path() / "ks.p12", ts_out = dir.path() / "ts.p12";
        auto ks = convert::create_keystore(chain, key, tc.password, ks_out.string(), "server");
        auto ts = convert::create_truststore({cas}, tc.password, ts_out.string(), false);
        ASSERT_TRUE(ks) << ks.error().full();
        ASSERT_TRUE(ts) << ts.error().full();
        // A leaf with its intermediate and two CAs raise no other warning.
        EXPECT_EQ(ks->warnings, tc.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
        EXPECT_EQ(ts->warnings, tc.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
        // The stores are written all the same.
        EXPECT_TRUE(fs::exists(ks_out));
        EXPECT_TRUE(fs::exists(ts_out));
    }

    // The warning comes after the store's own.
    const std::string leaf_only = dir.write("leaf.pem", c.leaf).string();
    auto ks = convert::create_keystore(leaf_only, key, "\xC3\xBC", (dir.path() / "k2.p12").string(), "server");
    ASSERT_TRUE(ks) << ks.error().full();
    ASSERT_EQ(ks->warnings.size(), 2u);
    EXPECT_EQ(ks->warnings[0].rfind("Only a leaf certificate was supplied.", 0), 0u);
    EXPECT_EQ(ks->warnings[1], warning);
}

// ---- Entry names ---------------------------------------------------------------------------

TEST(ConvertKeystore, AliasAFriendlyNameCannotHold) {
    TempDir dir;
    Chain c;
    const std::string cert = dir.write("cert.pem", c.leaf).string();
    const std::string key = dir.write("key.pem", c.key).string();
    const auto out = dir.path() / "ks.p12";

    auto emoji = convert::create_keystore(cert, key, "pw", out.string(), "web \xF0\x9F\x98\x80");
    ASSERT_FALSE(emoji);
    EXPECT_EQ(emoji.error().message(), "Failed to build PKCS12 keystore");
    EXPECT_EQ(emoji.error().chain().size(), 2u);
    EXPECT_EQ(emoji.error().chain().back(),
              "The alias holds U+1F600, a character beyond U+FFFF that a PKCS12 friendly name cannot hold");
    EXPECT_FALSE(fs::exists(out));

    // Bytes that are not UTF-8: OpenSSL's own reason under the same message.
    auto bytes = convert::create_keystore(cert, key, "pw", out.string(), "web \xC3(");
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), "Failed to build PKCS12 keystore");
    EXPECT_NE(bytes.error().full().find("invalid utf8string"), std::string::npos) << bytes.error().full();
    EXPECT_FALSE(fs::exists(out));

    // Any character of the Basic Multilingual Plane is kept as given.
    auto bmp = convert::create_keystore(cert, key, "pw", out.string(), "\xC3\x9C" "ber \xE2\x84\xAA");
    ASSERT_TRUE(bmp) << bmp.error().full();
    // The certificate and the key carry the name.
    const std::string name = "\xC3\x9C" "ber \xE2\x84\xAA";
    EXPECT_EQ(friendly_names(out, "pw"), (std::vector<std::string>{name, name}));
}

// Java lower-cases entry names with full Unicode rules; the aliases of a truststore stay
// apart under that, and a name a friendly name cannot hold no longer fails the store.
TEST(ConvertTruststore, AliasesJavaCanTellApart) {
    TempDir dir;
    const std::vector<std::string> names = {
        "\xC3\x9C" "ber Root CA", "\xC3\xBC" "ber root ca", "\xC3\x9C" "BER ROOT CA",  // Über, über, ÜBER
        "Emoji CA \xF0\x9F\x98\x80",                                                 // beyond U+FFFF
        "Kelvin CA", "\xE2\x84\xAA" "elvin CA",                                      // KELVIN SIGN
        "i\xCC\x87nfo CA", "\xC4\xB0nfo CA",                                         // i + U+0307, İ
    };
    std::string pems;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto spec = ca_spec(names[i]);
        spec.serial_hex = std::to_string(10 + i);
        pems += certfx::make_pem(spec);
    }
    const auto out = dir.path() / "t.p12";
    auto r = convert::create_truststore({dir.write("cas.pem", pems).string()}, "pw", out.string(), false);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->ca_certs_count, names.size());
    EXPECT_EQ(friendly_names(out, "pw"), (std::vector<std::string>{
                                             "\xC3\x9C" "ber Root CA",
                                             "\xC3\xBC" "ber root ca (2)",
                                             "\xC3\x9C" "BER ROOT CA (3)",
                                             "Emoji CA \xEF\xBF\xBD",
                                             "Kelvin CA",
                                             "\xE2\x84\xAA" "elvin CA (2)",
                                             "i\xCC\x87nfo CA",
                                             "\xC4\xB0nfo CA (2)",
                                         }));
}

TEST(ConvertAliasNames, StorableAndKeyedAsJavaFoldsThem) {
    const std::pair<std::string, std::string> storable[] = {
        {"plain", "plain"},
        {"\xC3\x9C" "ber \xE2\x84\xAA \xEF\xBF\xBF", "\xC3\x9C" "ber \xE2\x84\xAA \xEF\xBF\xBF"},  // up to U+FFFF
        {"a\xF0\x9F\x98\x80" "b\xF4\x8F\xBF\xBF", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},               // U+1F600, U+10FFFF
        {"bad \xC3( \xFF", "bad \xEF\xBF\xBD( \xEF\xBF\xBD"},
    };
    for (const auto& [in, want] : storable) EXPECT_EQ(convert::detail::storable_alias(in), want) << in;

    // Names Java folds into one name share a key.
    const std::vector<std::vector<std::string>> folded = {
        {"Root CA", "ROOT CA", "root ca"},
        {"\xC3\x9C" "ber", "\xC3\xBC" "ber", "\xC3\x9C" "BER"},
        {"Kelvin", "\xE2\x84\xAA" "elvin", "kELVIN"},
        {"\xC4\xB0" "x", "i\xCC\x87" "x", "I\xCC\x87" "X"},
        {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},  // ΣΣ, σς
    };
    for (const auto& group : folded)
        for (const auto& name : group)
            EXPECT_EQ(convert::detail::java_alias_key(name), convert::detail::java_alias_key(group.front())) << name;

    // Names that differ in an ASCII character after folding never share one.
    const std::vector<std::string> apart = {"Root CA", "Root CB", "Root CA (2)", "\xC3\x9C" "ber", "\xC3\x9C" "bar",
                                            "Kelvin", "Kelvim", "ix", "iy", ""};
    std::set<std::string> keys;
    for (const auto& name : apart) EXPECT_TRUE(keys.insert(convert::detail::java_alias_key(name)).second) << name;
}

}  // namespace
