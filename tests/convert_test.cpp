#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "cert_fixtures.hpp"
#include "convert.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;

mode_t perms_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string key_pem(EVP_PKEY* key, const char* passphrase = nullptr) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (passphrase)
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                      const_cast<char*>(passphrase));
    else
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

certfx::Attr cn(const std::string& name) { return {"CN", V_ASN1_UTF8STRING, name}; }

certfx::Spec ca_spec(const std::string& subject, const std::string& issuer = "") {
    certfx::Spec s;
    s.subject = {cn(subject)};
    if (!issuer.empty()) s.issuer = {cn(issuer)};
    s.exts = {{NID_basic_constraints, "critical,CA:TRUE"}};
    return s;
}

certfx::Spec leaf_spec(const std::string& subject, const std::string& issuer, EVP_PKEY* key = nullptr) {
    certfx::Spec s;
    s.subject = {cn(subject)};
    s.issuer = {cn(issuer)};
    s.subject_key = key;
    return s;
}

// A small hierarchy: a root, an intermediate and a leaf with its own key.
struct Chain {
    certfx::Key leaf_key = certfx::gen_key("P-256");
    std::string root = certfx::make_pem(ca_spec("Test Root"));
    std::string intermediate = certfx::make_pem(ca_spec("Test Intermediate", "Test Root"));
    std::string leaf = certfx::make_pem(leaf_spec("leaf.example.com", "Test Intermediate", leaf_key.get()));
    std::string key = key_pem(leaf_key.get());
};

// Decodes a PKCS#12 file with the password: its key, certificate and further certificates.
struct Opened {
    bool ok = false;
    std::string cert_pem;
    std::vector<std::string> ca_pems;
    bool has_key = false;
};

std::string pem_of(X509* x) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), x);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

Opened open_pkcs12(const fs::path& path, const char* password) {
    Opened o;
    std::string der = read_file(path);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12) return o;
    EVP_PKEY* key = nullptr;
    X509* x = nullptr;
    STACK_OF(X509)* ca = nullptr;
    o.ok = PKCS12_parse(p12, password, &key, &x, &ca) == 1;
    if (x) o.cert_pem = pem_of(x);
    for (int i = 0; ca && i < sk_X509_num(ca); ++i) o.ca_pems.push_back(pem_of(sk_X509_value(ca, i)));
    o.has_key = key != nullptr;
    EVP_PKEY_free(key);
    X509_free(x);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
    return o;
}

// ---- PEM to PKCS#12 and back ------------------------------------------------------------

TEST(ConvertPemToPfx, RoundTripKeepsCertificateKeyAndCaOrder) {
    TempDir dir;
    Chain c;
    auto cert = dir.write("cert.pem", c.leaf + c.root);  // a second certificate in the file is ignored
    auto key = dir.write("key.pem", c.key);
    auto ca = dir.write("ca-in.pem", c.intermediate + c.root);
    auto pfx = dir.path() / "out.pfx";

    auto r = convert::pem_to_pfx(cert, key, "s3cret-pw", pfx, ca.string());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->input_format, "PEM");
    EXPECT_EQ(r->output_format, "PKCS12/PFX");
    EXPECT_EQ(r->output_files, std::vector<std::string>{pfx.string()});
    EXPECT_EQ(r->cert_subject, "leaf.example.com");
    EXPECT_EQ(r->key_type, "EC (256 bits)");
    EXPECT_EQ(r->ca_certs_count, 2u);
    EXPECT_EQ(perms_of(pfx), 0600u);

    Opened o = open_pkcs12(pfx, "s3cret-pw");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.cert_pem, c.leaf);
    EXPECT_TRUE(o.has_key);
    EXPECT_FALSE(open_pkcs12(pfx, "other").ok);

    auto out = dir.path() / "out" / "nested";
    auto back = convert::pfx_to_pem(pfx, "s3cret-pw", out);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->input_format, "PKCS12/PFX");
    EXPECT_EQ(back->output_format, "PEM");
    EXPECT_EQ(back->output_files, (std::vector<std::string>{(out / "cert.pem").string(), (out / "key.pem").string(),
                                                            (out / "ca.pem").string()}));
    EXPECT_EQ(back->cert_subject, "leaf.example.com");
    EXPECT_EQ(back->key_type, "EC (256 bits)");
    EXPECT_EQ(back->ca_certs_count, 2u);
    EXPECT_EQ(read_file(out / "cert.pem"), c.leaf);
    EXPECT_EQ(read_file(out / "ca.pem"), c.intermediate + c.root);
    EXPECT_EQ(read_file(out / "key.pem"), c.key);  // PKCS#8, unencrypted
    EXPECT_EQ(perms_of(out / "key.pem"), 0600u);
}

TEST(ConvertPemToPfx, WithoutCaFileHoldsOnlyTheIdentity) {
    TempDir dir;
    Chain c;
    auto pfx = dir.path() / "id.pfx";
    auto r = convert::pem_to_pfx(dir.write("c.pem", c.leaf), dir.write("k.pem", c.key), "pw", pfx, std::nullopt);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->ca_certs_count, 0u);
    Opened o = open_pkcs12(pfx, "pw");
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.ca_pems.empty());

    auto back = convert::pfx_to_pem(pfx, "pw", dir.path().string());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ca_certs_count, 0u);
    EXPECT_EQ(back->output_files.size(), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / "ca.pem"));
}

TEST(ConvertPemToPfx, FailuresNameTheirInput) {
    TempDir dir;
    Chain c;
    auto other_key = certfx::gen_key("P-256");
    const std::string cert = dir.write("cert.pem", c.leaf).string();
    const std::string key = dir.write("key.pem", c.key).string();
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::string empty = dir.write("empty.pem", "no pem here\n").string();
    const std::string encrypted = dir.write("enc.pem", key_pem(c.leaf_key.get(), "passphrase")).string();
    const std::string wrong_key = dir.write("wrong.pem", key_pem(other_key.get())).string();
    const std::string broken_ca = dir.write("broken.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n").string();

    struct Case {
        std::string cert, key;
        std::optional<std::string> ca;
        std::string message;
    } cases[] = {
        {missing, key, {}, "Failed to read certificate file: " + missing},
        {cert, missing, {}, "Failed to read private key file: " + missing},
        {empty, key, {}, "Failed to parse PEM certificate: " + empty},
        {cert, empty, {}, "Failed to parse PEM private key: " + empty},
        {cert, encrypted, {}, "Failed to parse PEM private key: " + encrypted},
        {cert, wrong_key, {}, "Failed to build PKCS12"},
        {cert, key, missing, "Failed to read CA certificate file: " + missing},
        {cert, key, broken_ca, "Failed to parse CA certificates: " + broken_ca},
    };
    for (const auto& tc : cases) {
        auto out = dir.path() / "out.pfx";
        auto r = convert::pem_to_pfx(tc.cert, tc.key, "pw", out, tc.ca);
        ASSERT_FALSE(r) << tc.message;
        EXPECT_EQ(r.error().message(), tc.message);
        EXPECT_FALSE(fs::exists(out)) << tc.message;
    }
    // The system's reason follows in the chain.
    auto r = convert::pem_to_pfx(missing, key, "pw", dir.path() / "x.pfx", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("(os error 2)"), std::string::npos);
}

TEST(ConvertPemToPfx, UnwritableOutputNamesThePath) {
    TempDir dir;
    Chain c;
    const std::string out = (dir.path() / "no-such-dir" / "out.pfx").string();
    auto r = convert::pem_to_pfx(dir.write("c.pem", c.leaf), dir.write("k.pem", c.key), "pw", out, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to write PKCS12 file: " + out);
    EXPECT_EQ(r.error().chain().at(1), "Failed to create file: " + out);
}

}  // namespace
