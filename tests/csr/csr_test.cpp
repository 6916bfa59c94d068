#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/terminal.hpp"
#include "csr/csr.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using csr::CsrKeyAlgorithm;
using testsupport::read_file;
using testsupport::sh;
using testsupport::sh_out;
using testsupport::TempDir;

class NoColour {
public:
    NoColour() {
        ::unsetenv("CLICOLOR_FORCE");
        ::setenv("NO_COLOR", "1", 1);
        term::reset_colour_cache();
    }
    ~NoColour() {
        ::unsetenv("NO_COLOR");
        term::reset_colour_cache();
    }
};

class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

csr::CsrCreateOptions options(std::string cn, CsrKeyAlgorithm algo) {
    csr::CsrCreateOptions o;
    o.common_name = std::move(cn);
    o.key_algorithm = algo;
    return o;
}

TEST(CsrNames, SanitiseCn) {
    const std::pair<std::string, std::string> cases[] = {
        {"*.apps.example.com", "wildcard-apps-example-com"},
        {"host:8443/path", "host-8443-path"},
        {"Mixed Case*", "Mixed Casewildcard"},
        {"node-1", "node-1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(csr::sanitise_cn(in), out) << in;
}

TEST(CsrNames, SubjectTextInFixedOrder) {
    auto o = options("www.example.com", CsrKeyAlgorithm::EcdsaP256);
    o.email = "ops@example.com";
    o.organizational_units = {"Platform", "AppId:my-app-123"};
    o.organization = "Example Inc";
    o.locality = "London";
    o.state = "";
    o.country = "GB";
    EXPECT_EQ(csr::format_subject_name(o),
              "C=GB, ST=, L=London, O=Example Inc, OU=Platform, OU=AppId:my-app-123, CN=www.example.com, "
              "emailAddress=ops@example.com");
    EXPECT_EQ(csr::format_subject_name(options("a", CsrKeyAlgorithm::Rsa2048)), "CN=a");
}

TEST(CsrNames, CountryCode) {
    const std::pair<std::string, bool> cases[] = {
        {"GB", true}, {"US", true}, {"gb", false}, {"Gb", false}, {"GBR", false}, {"G", false}, {"", false},
        {"\xC3\x84" "B", false}, {"G1", false},
    };
    for (const auto& [code, valid] : cases) EXPECT_EQ(csr::valid_country_code(code), valid) << code;
}

// Every key profile: the request verifies, carries the asked subject and key, the key file is
// an unencrypted PKCS#8 key of the same public key, and validation reads it back.
TEST(CsrCreate, EveryKeyProfile) {
    struct Case {
        CsrKeyAlgorithm algo;
        std::string display, signature;
        std::uint32_t bits;
        std::vector<std::string> openssl_text;  // lines of `openssl req -text`
        std::string validated_key, validated_signature;
    } cases[] = {
        {CsrKeyAlgorithm::Rsa2048, "RSA 2048", "SHA-256 with RSA", 2048,
         {"Public-Key: (2048 bit)", "Signature Algorithm: sha256WithRSAEncryption"}, "RSA", "sha256WithRSAEncryption"},
        {CsrKeyAlgorithm::Rsa4096, "RSA 4096", "SHA-256 with RSA", 4096,
         {"Public-Key: (4096 bit)", "Signature Algorithm: sha256WithRSAEncryption"}, "RSA", "sha256WithRSAEncryption"},
        {CsrKeyAlgorithm::EcdsaP256, "ECDSA P-256", "ECDSA with SHA-256", 256,
         {"ASN1 OID: prime256v1", "Signature Algorithm: ecdsa-with-SHA256"}, "ECDSA P-256", "ecdsa-with-SHA256"},
        {CsrKeyAlgorithm::EcdsaP384, "ECDSA P-384", "ECDSA with SHA-384", 384,
         {"ASN1 OID: secp384r1", "Signature Algorithm: ecdsa-with-SHA384"}, "ECDSA P-384", "ecdsa-with-SHA384"},
        {CsrKeyAlgorithm::Ed25519, "Ed25519", "Ed25519", 256,
         {"Public Key Algorithm: ED25519", "Signature Algorithm: ED25519"}, "Unknown", "ED25519"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        auto o = options("api.example.com", c.algo);
        o.country = "GB";
        o.organization = "Example Inc";
        o.sans = {"DNS:api.example.com", "DNS:www.example.com"};
        fs::path csr_path = dir.path() / "r.csr", key_path = dir.path() / "r.key";
        auto r = csr::create_csr(o, csr_path.string(), key_path.string());
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->key_algorithm, c.display);
        EXPECT_EQ(r->key_size_bits, c.bits);
        EXPECT_EQ(r->signature_algorithm, c.signature);
        EXPECT_EQ(r->subject, "C=GB, O=Example Inc, CN=api.example.com");
        EXPECT_EQ(r->sans, o.sans);
        EXPECT_FALSE(r->key_encrypted);

        std::string text = sh_out("openssl req -in " + q(csr_path) + " -noout -verify -text 2>&1");
        EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
        EXPECT_NE(text.find("Subject: C = GB, O = Example Inc, CN = api.example.com"), std::string::npos) << text;
        EXPECT_NE(text.find("DNS:api.example.com, DNS:www.example.com"), std::string::npos) << text;
        EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
        for (const auto& line : c.openssl_text) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

        std::string key = read_file(key_path);
        EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << key;
        std::string pub_from_key = sh_out("openssl pkey -in " + q(key_path) + " -pubout");
        EXPECT_FALSE(pub_from_key.empty());
        EXPECT_EQ(pub_from_key, sh_out("openssl req -in " + q(csr_path) + " -noout -pubkey"));

        auto v = csr::validate_csr(read_file(csr_path));
        ASSERT_TRUE(v) << v.error().full();
        EXPECT_TRUE(v->compliant);
        EXPECT_EQ(v->public_key_algorithm, c.validated_key);
        EXPECT_EQ(v->public_key_size_bits, c.bits);
        EXPECT_EQ(v->signature_algorithm, c.validated_signature);
    }
}

// Prefixes are case-sensitive; text without a known prefix is a DNS name as a whole.
TEST(CsrCreate, SanPrefixes) {
    TempDir dir;
    auto o = options("host.example.com", CsrKeyAlgorithm::EcdsaP256);
    o.sans = {"host.example.com", "IP:192.0.2.10", "Email:ops@example.com", "URI:https://example.com/id",
              "dns:lower.example.com", "IP:2001:db8::1"};
    fs::path csr_path = dir.path() / "s.csr";
    auto r = csr::create_csr(o, csr_path.string(), (dir.path() / "s.key").string());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->sans, o.sans);
    std::string text = sh_out("openssl req -in " + q(csr_path) + " -noout -text");
    EXPECT_NE(text.find("DNS:host.example.com, IP Address:192.0.2.10, email:ops@example.com, "
                        "URI:https://example.com/id, DNS:dns:lower.example.com, IP Address:2001:DB8:0:0:0:0:0:1"),
              std::string::npos)
        << text;

    for (std::string bad : {"IP:", "IP:not-an-address", "IP:10.0.0.256"}) {
        o.sans = {bad};
        auto f = csr::create_csr(o, (dir.path() / "bad.csr").string(), (dir.path() / "bad.key").string());
        ASSERT_FALSE(f) << bad;
        EXPECT_EQ(f.error().message(), "Failed to build SAN extension");
        EXPECT_FALSE(fs::exists(dir.path() / "bad.csr"));
    }
}

TEST(CsrCreate, SeveralOusKeepTheirOrderBetweenOAndCn) {
    TempDir dir;
    auto o = options("svc.internal.test", CsrKeyAlgorithm::EcdsaP256);
    o.organization = "Example Inc";
    o.organizational_units = {"Zeta", "AppId:my-app-123", "Alpha"};
    o.email = "ops@example.com";
    fs::path csr_path = dir.path() / "ou.csr";
    ASSERT_TRUE(csr::create_csr(o, csr_path.string(), (dir.path() / "ou.key").string()));
    EXPECT_NE(sh_out("openssl req -in " + q(csr_path) + " -noout -subject")
                  .find("O = Example Inc, OU = Zeta, OU = AppId:my-app-123, OU = Alpha, CN = svc.internal.test, "
                        "emailAddress = ops@example.com"),
              std::string::npos);
    auto v = csr::validate_csr(read_file(csr_path));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->subject.organizational_units, o.organizational_units);
    EXPECT_TRUE(v->subject_alternative_names.empty());
}

TEST(CsrCreate, EncryptedKeyOpensOnlyWithItsPassphrase) {
    TempDir dir;
    auto o = options("enc.example.com", CsrKeyAlgorithm::EcdsaP256);
    o.encrypt_key = true;
    o.key_password = Secret(" pass phrase ");
    fs::path key_path = dir.path() / "enc.key";
    auto r = csr::create_csr(o, (dir.path() / "enc.csr").string(), key_path.string());
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->key_encrypted);
    std::string key = read_file(key_path);
    EXPECT_EQ(key.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(sh("openssl pkey -in " + q(key_path) + " -passin 'pass: pass phrase ' -noout 2>/dev/null"), 0);
    EXPECT_NE(sh("openssl pkey -in " + q(key_path) + " -passin pass:wrong -noout 2>/dev/null"), 0);
    EXPECT_NE(sh_out("openssl asn1parse -in " + q(key_path)).find("aes-256-cbc"), std::string::npos);
}

TEST(CsrCreate, EncryptionWithoutPassphraseWritesNothing) {
    TempDir dir;
    for (bool empty_given : {false, true}) {
        auto o = options("x.example.com", CsrKeyAlgorithm::EcdsaP256);
        o.encrypt_key = true;
        if (empty_given) o.key_password = Secret("");
        auto r = csr::create_csr(o, (dir.path() / "x.csr").string(), (dir.path() / "x.key").string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Private key encryption requires a non-empty passphrase");
        EXPECT_FALSE(fs::exists(dir.path() / "x.csr"));
        EXPECT_FALSE(fs::exists(dir.path() / "x.key"));
    }
}

TEST(CsrCreate, ReplacesFilesAndLinksWithTheRightModes) {
    Umask mask(022);
    TempDir dir;
    fs::path elsewhere = dir.path() / "elsewhere.txt";
    std::ofstream(elsewhere) << "keep me";
    fs::path csr_path = dir.path() / "l.csr", key_path = dir.path() / "l.key";
    fs::create_symlink(elsewhere, csr_path);
    std::ofstream(key_path) << "old";
    fs::permissions(key_path, fs::perms(0644));
    ASSERT_TRUE(csr::create_csr(options("l.example.com", CsrKeyAlgorithm::EcdsaP256), csr_path.string(), key_path.string()));
    EXPECT_EQ(read_file(elsewhere), "keep me");
    EXPECT_FALSE(fs::is_symlink(csr_path));
    EXPECT_EQ(read_file(csr_path).rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    EXPECT_EQ(mode_of(csr_path), 0644u);
    EXPECT_EQ(mode_of(key_path), 0600u);

    auto f = csr::create_csr(options("l.example.com", CsrKeyAlgorithm::EcdsaP256),
                             (dir.path() / "missing" / "a.csr").string(), key_path.string());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "Failed to write CSR to: " + (dir.path() / "missing" / "a.csr").string());
}

// Requests made by openssl, judged in order.
class CsrValidate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string d = "cd '" + dir_->path().string() + "' && ";
        const char* req = "openssl req -new -nodes -keyout /dev/null ";
        ASSERT_EQ(sh(d + req + "-newkey rsa:1024 -sha1 -subj /C=gb/CN=old.test -out old.csr 2>/dev/null"), 0);
        ASSERT_EQ(sh(d + req + "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /O=Example/emailAddress=a@example.test "
                               "-addext subjectAltName=DNS:a.test,IP:192.0.2.1,email:x@example.test,URI:https://a.test/,"
                               "RID:1.2.3.4 -out nocn.csr 2>/dev/null"),
                  0);
        ASSERT_EQ(sh(d + req + "-newkey ec -pkeyopt ec_paramgen_curve:P-521 -subj /C=US/CN=big.test "
                               "-addext subjectAltName=DNS:other.test -out p521.csr 2>/dev/null"),
                  0);
        ASSERT_EQ(sh(d + req + "-newkey rsa:2048 -subj /C=GB/CN=t.test -addext subjectAltName=DNS:t.test "
                               "-out t.csr 2>/dev/null"),
                  0);
        // Flip the last byte of the signature.
        ASSERT_EQ(sh(d + "openssl req -in t.csr -outform DER -out t.der"), 0);
        std::string der = read_file(dir_->path() / "t.der");
        der.back() = static_cast<char>(der.back() ^ 0x01);
        std::ofstream(dir_->path() / "t.der", std::ios::binary) << der;
        ASSERT_EQ(sh(d + "openssl req -inform DER -in t.der -out tampered.csr"), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static csr::CsrValidationResult validated(const std::string& name) {
        auto r = csr::validate_csr(read_file(dir_->path() / name));
        EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().full());
        return r ? std::move(*r) : csr::CsrValidationResult{};
    }
    static TempDir* dir_;
};
TempDir* CsrValidate::dir_ = nullptr;

std::vector<std::string> shape(const csr::CsrValidationResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.findings)
        out.push_back(std::string(compliance::severity_name(f.severity)) + " " + f.category);
    return out;
}

TEST_F(CsrValidate, FindingsInOrderAndVerdict) {
    struct Case {
        std::string file;
        std::vector<std::string> findings;
        bool compliant;
    } cases[] = {
        {"old.csr",
         {"info Signature", "error Key Size", "info Key Algorithm", "error Subject", "error SAN",
          "error Signature Algorithm"},
         false},
        {"nocn.csr",
         {"info Signature", "info Key Size", "warning Subject", "info Subject", "info SAN", "info Signature Algorithm"},
         true},
        {"p521.csr",
         {"info Signature", "info Key Size", "warning SAN", "info SAN", "info Signature Algorithm"},
         true},
        {"tampered.csr",
         {"error Signature", "warning Key Size", "info Key Algorithm", "info SAN", "info Signature Algorithm"},
         false},
    };
    for (const auto& c : cases) {
        auto r = validated(c.file);
        EXPECT_EQ(shape(r), c.findings) << c.file;
        EXPECT_EQ(r.compliant, c.compliant) << c.file;
    }
}

TEST_F(CsrValidate, ExtractsSubjectKeyAndSans) {
    auto old = validated("old.csr");
    EXPECT_EQ(old.public_key_algorithm, "RSA");
    EXPECT_EQ(old.public_key_size_bits, 1024u);
    EXPECT_EQ(old.signature_algorithm, "sha1WithRSAEncryption");
    EXPECT_EQ(old.subject.country, "gb");
    EXPECT_EQ(old.findings[3].message, "Country code 'gb' is not a valid 2-letter ISO 3166 code (e.g., GB, US, DE)");

    auto nocn = validated("nocn.csr");
    EXPECT_EQ(nocn.subject.common_name, std::nullopt);
    EXPECT_EQ(nocn.subject.organization, "Example");
    EXPECT_EQ(nocn.subject.email, "a@example.test");
    EXPECT_EQ(nocn.public_key_algorithm, "ECDSA P-256");
    EXPECT_EQ(nocn.subject_alternative_names,
              (std::vector<std::string>{"DNS:a.test", "IP:192.0.2.1", "Email:x@example.test", "URI:https://a.test/"}));
    EXPECT_EQ(nocn.findings[4].message, "4 SAN entries found");

    auto p521 = validated("p521.csr");
    EXPECT_EQ(p521.public_key_algorithm, "ECDSA P-521");
    EXPECT_EQ(p521.public_key_size_bits, 521u);

    auto tampered = validated("tampered.csr");
    EXPECT_EQ(tampered.findings[0].message,
              "CSR signature verification failed — the CSR may be corrupted or tampered with");
}

TEST_F(CsrValidate, JsonLeavesOutWhatIsAbsent) {
    auto j = validated("old.csr").to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"subject", "public_key_algorithm", "public_key_size_bits",
                                              "signature_algorithm", "findings", "compliant"}));
    EXPECT_EQ(j["subject"].dump(), R"({"common_name":"old.test","country":"gb"})");
    EXPECT_EQ(j["findings"][1].dump().substr(0, 40), R"({"severity":"error","category":"Key Size)");
}

TEST(CsrValidateInput, TextWithoutARequestFails) {
    TempDir dir;
    ASSERT_EQ(sh("cd '" + dir.path().string() +
                 "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                 "-subj /CN=c.test -days 36500 -out cert.pem 2>/dev/null"),
              0);
    for (std::string text : {std::string("not a request"), read_file(dir.path() / "cert.pem")}) {
        auto r = csr::validate_csr(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Failed to parse CSR PEM data. Ensure the file contains a valid PKCS#10 certificate request.");
    }
}

TEST(CsrLayouts, ValidationReport) {
    NoColour plain;
    csr::CsrValidationResult r;
    r.subject.common_name = "a.test";
    r.subject.organization = "Example";
    r.subject.organizational_units = {"One", "Two"};
    r.subject.country = "GB";
    r.subject.state = "State";
    r.subject.locality = "Town\x1b[31m";
    r.subject.email = "a@example.test";
    r.public_key_algorithm = "RSA";
    r.public_key_size_bits = 2048;
    r.signature_algorithm = "sha256WithRSAEncryption";
    r.subject_alternative_names = {"DNS:a.test", "IP:192.0.2.1"};
    r.findings = {{compliance::Severity::Info, "Signature", "CSR signature is valid"}};
    EXPECT_EQ(csr::render_csr_validation(r),
              "=== CSR Validation Report ===\n\n"
              "Subject:\n"
              "  Common Name    : a.test\n"
              "  Organization   : Example\n"
              "  Country        : GB\n"
              "  State          : State\n"
              "  Locality       : Town\\x1b[31m\n"
              "  Email          : a@example.test\n"
              "  Org Unit       : One\n"
              "  Org Unit       : Two\n\n"
              "Public Key:\n"
              "  Algorithm      : RSA\n"
              "  Size           : 2048 bits\n"
              "  Signature algo : sha256WithRSAEncryption\n\n"
              "Subject Alternative Names:\n"
              "  DNS:a.test\n"
              "  IP:192.0.2.1\n\n"
              "Compliance Findings:\n"
              "  INFO  [Signature] CSR signature is valid\n\n"
              "Result: COMPLIANT\n");

    r.subject = {};
    r.subject_alternative_names.clear();
    r.compliant = false;
    std::string bare = csr::render_csr_validation(r);
    EXPECT_EQ(bare.find("Subject Alternative Names:"), std::string::npos);
    EXPECT_NE(bare.find("Subject:\n\nPublic Key:\n"), std::string::npos) << bare;
    EXPECT_EQ(bare.substr(bare.size() - 22), "Result: NON-COMPLIANT\n");
}

TEST(CsrLayouts, CreateResult) {
    NoColour plain;
    csr::CsrCreateResult r{"a.csr", "a.key", "ECDSA P-256", 256, "ECDSA with SHA-256", "CN=a", {"DNS:a", "IP:192.0.2.1"}, true};
    EXPECT_EQ(csr::render_create_result(r),
              "CSR created successfully\n"
              "  CSR file          : a.csr\n"
              "  Key file          : a.key\n"
              "  Key algorithm     : ECDSA P-256\n"
              "  Key size          : 256 bits\n"
              "  Signature algo    : ECDSA with SHA-256\n"
              "  Subject           : CN=a\n"
              "  SANs              : DNS:a, IP:192.0.2.1\n"
              "  Key encrypted     : yes\n");
    r.sans.clear();
    r.key_encrypted = false;
    std::string text = csr::render_create_result(r);
    EXPECT_EQ(text.find("SANs"), std::string::npos);
    EXPECT_NE(text.find("  Key encrypted     : no\n"), std::string::npos);
    auto j = r.to_json();
    EXPECT_FALSE(j.contains("sans"));
    EXPECT_EQ(j.dump(),
              R"({"csr_file":"a.csr","key_file":"a.key","key_algorithm":"ECDSA P-256","key_size_bits":256,)"
              R"("signature_algorithm":"ECDSA with SHA-256","subject":"CN=a","key_encrypted":false})");
}

}  // namespace
