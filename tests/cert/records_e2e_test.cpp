// Certificates whose records our own reader makes though OpenSSL refuses them: odd name value
// types, serials without or with padded content octets, and what the checks do with them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include "cert/der.hpp"
#include "support/cert_fixtures.hpp"
#include "support/support.hpp"

namespace {

using certfx::Spec;
using std::string_literals::operator""s;
using testsupport::TempDir;

struct Patch {
    std::string from, to;
};

// The certificate with every occurrence of each `from` inside its TBSCertificate replaced, and
// signed again by the fixtures' signer, so its signature still verifies.
std::string resign(const std::string& der, const std::vector<Patch>& patches) {
    std::string_view in = der;
    auto outer = der::read(in, der::tag::Sequence);
    std::string_view body = outer->content;
    auto tbs = der::read(body, der::tag::Sequence);
    auto alg = der::read(body, der::tag::Sequence);
    std::string content(tbs->content);
    for (const auto& p : patches) {
        bool found = false;
        for (std::size_t pos = content.find(p.from); pos != std::string::npos;
             pos = content.find(p.from, pos + p.to.size())) {
            content.replace(pos, p.from.size(), p.to);
            found = true;
        }
        if (!found) throw std::runtime_error("patch target not found");
    }
    std::string new_tbs = certfx::tlv(0x30, content);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, certfx::signer());
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(new_tbs.data()), new_tbs.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(new_tbs.data()), new_tbs.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return certfx::tlv(0x30, new_tbs + std::string(alg->whole) + certfx::tlv(0x03, "\x00"s + sig));
}

const std::string kCnValue = certfx::tlv(0x0C, "odd.example");  // the UTF8String the patches rewrite

// A self-signed certificate whose common name value is replaced by `value`, a whole TLV of the
// same length.
std::string self_signed_with_cn(const std::string& value) {
    Spec spec;
    spec.subject = {{"CN", V_ASN1_UTF8STRING, "odd.example"}, {"O", V_ASN1_UTF8STRING, "Example"}};
    return resign(certfx::make_der(spec), {{kCnValue, value}});
}

nlohmann::json check_json(const TempDir& dir, const std::string& pem, testsupport::RunResult& run) {
    auto file = dir.write("c.pem", pem);
    run = testsupport::brenk({"check", "--no-diagnose", "-f", "json", "--extensions", file.string()});
    return nlohmann::json::parse(run.out, nullptr, false);
}

TEST(OddCertificates, RecordsForNameTypesOpensslRefuses) {
    struct Case {
        const char* what;
        std::string value;  // the common name's TLV
        std::string subject;
    };
    const std::string invalid = "<X509Error: Invalid X.509 name>";
    const std::vector<Case> cases = {
        {"VisibleString", certfx::tlv(0x1A, "odd.example"), "CN=odd.example, O=Example"},
        {"GeneralString", certfx::tlv(0x1B, "odd.example"), "CN=odd.example, O=Example"},
        {"GraphicString", certfx::tlv(0x19, "odd.example"), "CN=odd.example, O=Example"},
        {"VideotexString", certfx::tlv(0x15, "odd.example"), "CN=odd.example, O=Example"},
        {"OCTET STRING", certfx::tlv(0x04, "odd.example"), "CN=6F64642E6578616D706C65, O=Example"},
        // (same lengths as the value they replace, so the enclosing lengths hold)
        {"odd-length BMPString", certfx::tlv(0x1E, "\0o\0d\0d\0.\0e\0"s), invalid},
        {"UTF8String with invalid UTF-8", certfx::tlv(0x0C, "odd.exampl\xff"), invalid},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RunResult run;
        auto j = check_json(dir, certfx::pem_block("CERTIFICATE", self_signed_with_cn(c.value)), run);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(j.is_object()) << run.out;
        ASSERT_EQ(j["certificates"].size(), 1u);
        const auto& rec = j["certificates"][0];
        EXPECT_EQ(rec["index"], 0);
        EXPECT_EQ(rec["subject"], c.subject);
        EXPECT_EQ(rec["issuer"], c.subject);
        EXPECT_FALSE(rec.contains("common_name")) << "only a valid UTF8String gives a common name";
        EXPECT_EQ(rec["public_key_algorithm"], "EC");
        EXPECT_EQ(rec["public_key_size_bits"], 256);
        // Trust works from the DER too: the certificate is signed by its own key.
        EXPECT_EQ(j["root_trust"]["classification"], "self_signed");
        EXPECT_EQ(j["root_trust"]["anchor_present_in_chain"], true);
        // What OpenSSL could not use is said in the warning lines.
        EXPECT_NE(run.err.find("Warning: Some certificates had issues:\n  - Certificate 0: OpenSSL cannot read it"),
                  std::string::npos)
            << run.err;
    }
}

TEST(OddCertificates, SerialsAsTheirContentOctets) {
    // make_der writes version 3 and the serial 01: the INTEGER after the version field.
    const std::string version_and_serial = "\xA0\x03\x02\x01\x02\x02\x01\x01"s;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x02\x00"s, ""},
        {"\x02\x03\x00\x00\x55"s, "000055"},
    };
    TempDir dir;
    for (const auto& [integer, text] : cases) {
        std::string der = resign(certfx::make_der(Spec{}), {{version_and_serial, "\xA0\x03\x02\x01\x02"s + integer}});
        testsupport::RunResult run;
        auto j = check_json(dir, certfx::pem_block("CERTIFICATE", der), run);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(j["certificates"][0]["serial_number"], text);
        EXPECT_EQ(j["certificates"][0]["subject"], "CN=leaf.example.com");
    }
}

TEST(OddCertificates, ChainKeepsItsTrustVerdict) {
    Spec root;
    root.subject = {{"CN", V_ASN1_UTF8STRING, "Odd Private Root"}};
    root.exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}};
    Spec leaf;
    leaf.subject = {{"CN", V_ASN1_UTF8STRING, "odd.example"}};
    leaf.issuer = root.subject;
    const std::string leaf_der = resign(certfx::make_der(leaf), {{kCnValue, certfx::tlv(0x1A, "odd.example")}});
    const std::string root_der = certfx::make_der(root);

    TempDir dir;
    testsupport::RunResult run;
    auto j = check_json(dir, certfx::pem_block("CERTIFICATE", leaf_der) + certfx::pem_block("CERTIFICATE", root_der),
                        run);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(j["certificates"].size(), 2u);
    EXPECT_EQ(j["certificates"][0]["subject"], "CN=odd.example");
    EXPECT_EQ(j["root_trust"]["classification"], "private_pki");
    EXPECT_EQ(j["root_trust"]["trust_anchor_subject"], "CN=Odd Private Root");
    EXPECT_NE(run.err.find("Certificate 0: OpenSSL cannot read it"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Certificate 1:"), std::string::npos) << run.err;

    // Without trust or revocation checks OpenSSL is not asked, and nothing is said.
    auto file = dir.write("c.pem", certfx::pem_block("CERTIFICATE", leaf_der));
    auto quiet = testsupport::brenk({"check", "--no-diagnose", "--no-trust-check", "-f", "json", file.string()});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST(OddCertificates, ExportOfUnexpiredKeepsEachBlocksBytes) {
    Spec expired;
    expired.not_after = "20200601000000Z";
    const std::string kept = certfx::make_der(Spec{}) + "\x05\x00"s;  // bytes after the certificate
    const std::string odd = self_signed_with_cn(certfx::tlv(0x1A, "odd.example"));
    TempDir dir;
    auto in = dir.write("in.pem", certfx::pem_block("CERTIFICATE", kept) +
                                      certfx::pem_block("CERTIFICATE", certfx::make_der(expired)) +
                                      certfx::pem_block("CERTIFICATE", odd));
    auto out = dir.path() / "out.pem";
    auto run = testsupport::brenk({"check", "--no-diagnose", "--no-trust-check", "--export-pem", out.string(),
                                   "--exclude-expired", in.string()});
    EXPECT_EQ(run.status, 4) << run.err;  // the expired certificate
    EXPECT_EQ(testsupport::read_file(out),
              certfx::pem_block("CERTIFICATE", kept) + certfx::pem_block("CERTIFICATE", odd));
}

TEST(OddCertificates, UuidIdentifiersKeepNamesAndUsages) {
    // A name attribute and an extended key usage under a UUID arc (2.25, 128 bits), made by
    // openssl req as a private PKI would.
    const std::string uuid = "2.25.329800735698586629295641978511506172918";
    TempDir dir;
    auto conf = dir.write("u.cnf", "oid_section=o\n[o]\nu=" + uuid + "\n[req]\ndistinguished_name=d\n[d]\n");
    const std::string d = dir.path().string();
    ASSERT_EQ(testsupport::sh("openssl req -config " + conf.string() +
                              " -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                              "/k.pem -subj /u=v/CN=uuid.example -addext extendedKeyUsage=serverAuth," + uuid +
                              " -days 36500 -out " + d + "/u.pem 2>/dev/null"),
              0);
    auto run = testsupport::brenk({"check", "--no-diagnose", "-f", "json", "--extensions", "--compliance", d + "/u.pem"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto j = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << run.out;
    const auto& rec = j["certificates"][0];
    EXPECT_EQ(rec["subject"], "OID(" + uuid + ")=v, CN=uuid.example");
    EXPECT_EQ(rec["common_name"], "uuid.example");
    EXPECT_EQ(rec["extended_key_usage"], nlohmann::json::array({"serverAuth"}));
    EXPECT_NE(run.out.find("serverAuth present (required for TLS server certificates)"), std::string::npos) << run.out;
}

TEST(EnvironmentValues, InvalidUtf8IsAUsageError) {
    TempDir dir;
    auto file = dir.write("c.pem", certfx::make_pem(Spec{}));
    for (const char* var : {"BRENK_CERT_PASSWORD", "BRENK_PROXY", "BRENK_NOPROXY", "BRENK_KB_FILE"}) {
        testsupport::RunOptions opts;
        opts.env[var] = "a\xff";
        auto run = testsupport::brenk({"check", "--no-diagnose", file.string()}, opts);
        EXPECT_EQ(run.status, 2) << var;
        EXPECT_NE(run.err.find("invalid UTF-8 was detected"), std::string::npos) << var << ": " << run.err;
        EXPECT_EQ(run.out, "") << var;
    }
    // The same variable with valid text is used as before.
    testsupport::RunOptions opts;
    opts.env["BRENK_NOPROXY"] = "example.com";
    EXPECT_EQ(testsupport::brenk({"check", "--no-diagnose", file.string()}, opts).status, 0);
}

}  // namespace
