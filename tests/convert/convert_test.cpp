/*
 * Tests the conversion library by calling it directly. Certificates come from the `Chain` fixture
 * and from `certfx` specs, and OpenSSL's own command line makes the PKCS#12 variants that only it
 * can produce: no key, no MAC, legacy ciphers, no encryption. Each test checks a result object's
 * fields, or the message and cause chain of an error. It also checks the files on disk by reading
 * them back, looking at their permission bits, or reopening them with `open_pkcs12`. Almost every
 * failure case also asserts that no output file or directory was left behind, so each converter
 * must detect errors before it writes anything.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <nlohmann/json.hpp>

#include "base/ossl.hpp"
#include "cert/cert.hpp"
#include "convert/convert.hpp"
#include "convert/fixtures.hpp"
#include "support/cert_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::sh;
using testsupport::TempDir;
using namespace convtest;

// Includes the special bits, so 0600 has to match exactly. 0 means `stat` failed, for example on a
// missing file.
mode_t perms_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// ---- PEM to PKCS#12 and back ------------------------------------------------------------

TEST(ConvertPemToPfx, RoundTripKeepsCertificateKeyAndCaOrder) {
    TempDir dir;
    Chain c;
    // The cert file holds the leaf, then the root, and the round trip must bring back only the
    // leaf.
    auto cert = dir.write("cert.pem", c.leaf + c.root);  // a second certificate in the file is ignored
    auto key = dir.write("key.pem", c.key);
    // The CA file order (intermediate, then root) must be kept in the store and in the unpacked
    // `ca.pem`.
    auto ca = dir.write("ca-in.pem", c.intermediate + c.root);
    auto pfx = dir.path() / "out.pfx";

    // The CA path is passed as an optional string, so leaving it out is `std::nullopt`.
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
    // A wrong password must not open the store.
    EXPECT_FALSE(open_pkcs12(pfx, "other").ok);

    // Neither level of this directory exists. `pfx_to_pem` has to create the whole path.
    auto out = dir.path() / "out" / "nested";
    auto back = convert::pfx_to_pem(pfx, "s3cret-pw", out);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->input_format, "PKCS12/PFX");
    EXPECT_EQ(back->output_format, "PEM");
    // The outputs are listed as cert, key, ca, each under the output directory.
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
    // Without a CA file, the store holds only the certificate and key.
    auto r = convert::pem_to_pfx(dir.write("c.pem", c.leaf), dir.write("k.pem", c.key), "pw", pfx, std::nullopt);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->ca_certs_count, 0u);
    Opened o = open_pkcs12(pfx, "pw");
    ASSERT_TRUE(o.ok);
    EXPECT_TRUE(o.ca_pems.empty());

    // The output directory already exists (the temp root itself). Only `cert.pem` and `key.pem`
    // appear, and no empty `ca.pem` is made.
    auto back = convert::pfx_to_pem(pfx, "pw", dir.path().string());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ca_certs_count, 0u);
    EXPECT_EQ(back->output_files.size(), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / "ca.pem"));
}

TEST(ConvertPemToPfx, FailuresNameTheirInput) {
    TempDir dir;
    Chain c;
    // A key that does not belong to the leaf, used for the key-mismatch case.
    auto other_key = certfx::gen_key("P-256");
    const std::string cert = dir.write("cert.pem", c.leaf).string();
    const std::string key = dir.write("key.pem", c.key).string();
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::string empty = dir.write("empty.pem", "no pem here\n").string();
    // This key is encrypted with a passphrase the converter is never given, so parsing it fails.
    const std::string encrypted = dir.write("enc.pem", key_pem(c.leaf_key.get(), "passphrase")).string();
    const std::string wrong_key = dir.write("wrong.pem", key_pem(other_key.get())).string();
    // This PEM block has valid markers but a body that is not base64, so parsing fails on the
    // body, not on finding the block.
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
    // Every case uses the same output path, and its absence is asserted each time, so no case
    // leaves a store behind.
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
    // The parent directory does not exist, so creating the file fails.
    const std::string out = (dir.path() / "no-such-dir" / "out.pfx").string();
    auto r = convert::pem_to_pfx(dir.write("c.pem", c.leaf), dir.write("k.pem", c.key), "pw", out, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to write PKCS12 file: " + out);
    // The second link in the cause chain names the failed create, with the same path.
    EXPECT_EQ(r.error().chain().at(1), "Failed to create file: " + out);
}

// ---- PKCS#12 to PEM ---------------------------------------------------------------------

// A PKCS#12 of the chain's leaf, key and CAs, made by pem_to_pfx.
fs::path make_pfx(const TempDir& dir, const Chain& c, const std::string& name, const char* password) {
    // Writes the leaf, key and CA inputs next to the store as name.cert, name.key and name.ca. A
    // failure is recorded with ADD_FAILURE, but the path is still returned, so the caller goes on
    // and fails on its own checks.
    auto pfx = dir.path() / name;
    auto r = convert::pem_to_pfx(dir.write(name + ".cert", c.leaf), dir.write(name + ".key", c.key), password, pfx,
                                 dir.write(name + ".ca", c.intermediate + c.root).string());
    if (!r) ADD_FAILURE() << r.error().full();
    return pfx;
}

TEST(ConvertPfxToPem, FailuresComeBeforeAnyOutput) {
    TempDir dir;
    Chain c;
    const std::string pfx = make_pfx(dir, c, "good.pfx", "right").string();
    const std::string missing = (dir.path() / "missing.pfx").string();
    // Text that is not DER, and (next line) a PEM file renamed to .pfx. Both must fail at parsing,
    // not at decryption.
    const std::string garbage = dir.write("garbage.pfx", "this is not DER").string();
    const std::string pem = dir.write("pem.pfx", c.leaf).string();
    struct Case {
        std::string input, password, message;
    } cases[] = {
        {missing, "right", "Failed to read PKCS12 file: " + missing},
        {garbage, "right", "Failed to parse PKCS12 file: " + garbage},
        {pem, "right", "Failed to parse PKCS12 file: " + pem},
        {pfx, "wrong", "Failed to decrypt PKCS12 '" + pfx + "' (wrong password?)"},
        {pfx, "", "Failed to decrypt PKCS12 '" + pfx + "' (wrong password?)"},
    };
    for (const auto& tc : cases) {
        auto out = dir.path() / "out";
        auto r = convert::pfx_to_pem(tc.input, tc.password, out.string());
        ASSERT_FALSE(r) << tc.message;
        EXPECT_EQ(r.error().message(), tc.message);
        // Each error carries at least one cause below the top message.
        EXPECT_GT(r.error().chain().size(), 1u) << "the cause follows: " << tc.message;
        EXPECT_FALSE(fs::exists(out)) << tc.message;
    }
}

TEST(ConvertPfxToPem, OutputDirectoryThatCannotBeCreated) {
    TempDir dir;
    Chain c;
    auto pfx = make_pfx(dir, c, "a.pfx", "pw");
    // The output's parent is a regular file, so the output directory cannot be created.
    const std::string out = dir.write("plain-file", "x").string() + "/sub";
    auto r = convert::pfx_to_pem(pfx, "pw", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to create output directory: " + out);
}

TEST(ConvertPfxToPem, LinkedOutputIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    Chain c;
    auto pfx = make_pfx(dir, c, "a.pfx", "pw");
    auto victim = dir.write("victim.txt", "keep me");
    // The symlink is placed at each of the three output names in turn, in a separate directory
    // each time, so the check covers all three, including `ca.pem`, which is written last.
    for (const char* name : {"cert.pem", "key.pem", "ca.pem"}) {
        auto out = dir.path() / (std::string("out-") + name);
        fs::create_directories(out);
        // The link points at a file outside the output directory. Following it would overwrite
        // that file.
        fs::create_symlink(victim, out / name);
        auto r = convert::pfx_to_pem(pfx, "pw", out.string());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "Refusing to overwrite '" + (out / name).string() + "': it is a symlink");
        // The link's target keeps its content.
        EXPECT_EQ(read_file(victim), "keep me");
        // None of the other outputs were written either, so the check runs before the first write.
        for (const char* other : {"cert.pem", "key.pem", "ca.pem"})
            if (std::string(other) != name) {
                EXPECT_FALSE(fs::exists(out / other)) << name << " then " << other;
            }
    }
}

TEST(ConvertPfxToPem, ExistingFilesAreOverwrittenKeyBecomesPrivate) {
    TempDir dir;
    Chain c;
    auto pfx = make_pfx(dir, c, "a.pfx", "pw");
    auto out = dir.path() / "out";
    fs::create_directories(out);
    // The old content is longer than the leaf PEM. An exact match afterwards shows the file was
    // truncated, not partly overwritten.
    auto cert = dir.write("out/cert.pem", "old certificate text that is longer than the new one" + std::string(2000, 'x'));
    auto key = dir.write("out/key.pem", "old key");
    fs::permissions(cert, static_cast<fs::perms>(0640));
    fs::permissions(key, static_cast<fs::perms>(0644));
    ASSERT_TRUE(convert::pfx_to_pem(pfx, "pw", out.string()));
    EXPECT_EQ(read_file(cert), c.leaf);
    // The certificate keeps the existing file's mode 0640, because it is rewritten in place.
    EXPECT_EQ(perms_of(cert), 0640u);  // written in place
    EXPECT_EQ(read_file(key), c.key);
    // The key ends at 0600 even though it existed with 0644, because it is made as a new private
    // file.
    EXPECT_EQ(perms_of(key), 0600u);  // a new private file
}

TEST(ConvertPfxToPem, FilesMadeByOpenssl) {
    TempDir dir;
    Chain c;
    dir.write("leaf.pem", c.leaf);
    dir.write("key.pem", c.key);
    dir.write("cas.pem", c.intermediate + c.root);
    const std::string d = dir.path().string();
    // Without a key: every certificate is a CA certificate to OpenSSL, no key.pem is written.
    ASSERT_EQ(sh("cd '" + d + "' && openssl pkcs12 -export -nokeys -in leaf.pem -certfile cas.pem -out nokey.pfx "
                              "-passout pass:pw 2>&1"), 0);
    // An empty password.
    ASSERT_EQ(sh("cd '" + d + "' && openssl pkcs12 -export -in leaf.pem -inkey key.pem -out nopass.pfx "
                              "-passout pass: 2>&1"), 0);

    // Only `ca.pem` is written, and there is no subject or key type to report.
    auto nokey = convert::pfx_to_pem(d + "/nokey.pfx", "pw", d + "/nokey");
    ASSERT_TRUE(nokey) << nokey.error().full();
    EXPECT_FALSE(nokey->key_type);
    EXPECT_FALSE(nokey->cert_subject);
    EXPECT_EQ(nokey->ca_certs_count, 3u);
    EXPECT_EQ(nokey->output_files, std::vector<std::string>{d + "/nokey/ca.pem"});
    EXPECT_FALSE(fs::exists(dir.path() / "nokey" / "key.pem"));
    // Absent optional fields are left out of the JSON entirely, rather than written as null.
    EXPECT_EQ(nokey->to_json().dump(),
              R"({"input_format":"PKCS12/PFX","output_format":"PEM","output_files":[")" + d +
                  R"(/nokey/ca.pem"],"ca_certs_count":3})");

    // An empty password opens a store that was exported with an empty password.
    auto nopass = convert::pfx_to_pem(d + "/nopass.pfx", "", d + "/nopass");
    ASSERT_TRUE(nopass) << nopass.error().full();
    EXPECT_EQ(read_file(dir.path() / "nopass" / "cert.pem"), c.leaf);
    EXPECT_EQ(nopass->key_type, "EC (256 bits)");
}

// Files without a MAC: the bags open with the password and one warning says nothing checked the
// file's integrity; a wrong password still fails at the encrypted key.
TEST(ConvertPfxToPem, FilesWithoutAMac) {
    TempDir dir;
    Chain c;
    dir.write("leaf.pem", c.leaf);
    dir.write("key.pem", c.key);
    const std::string d = dir.path().string();
    // Every export shares the leaf, the key and `-nomac`. The variants differ in cipher
    // (`-legacy`) and password.
    const std::string export_cmd = "cd '" + d + "' && openssl pkcs12 -export -nomac -in leaf.pem -inkey key.pem ";
    ASSERT_EQ(sh(export_cmd + "-out nomac.pfx -passout pass:pw 2>&1"), 0);
    ASSERT_EQ(sh(export_cmd + "-legacy -out legacy.pfx -passout pass:pw 2>&1"), 0);
    ASSERT_EQ(sh(export_cmd + "-out empty.pfx -passout pass: 2>&1"), 0);
    ASSERT_EQ(sh(export_cmd + "-legacy -out legacy-empty.pfx -passout pass: 2>&1"), 0);
    // Nothing encrypted and no MAC: no password can be wrong, as with `openssl pkcs12`.
    ASSERT_EQ(sh(export_cmd + "-keypbe NONE -certpbe NONE -out plain.pfx -passout pass:pw 2>&1"), 0);

    struct Case {
        std::string file, password;
        bool opens;
    };
    // Without a MAC, only decrypting the encrypted bags tests the password. So a wrong or empty
    // password fails where the contents are encrypted, while `plain.pfx` opens with any password.
    const Case cases[] = {
        {"nomac.pfx", "pw", true},      {"nomac.pfx", "wrong", false},  {"nomac.pfx", "", false},
        {"legacy.pfx", "pw", true},     {"legacy.pfx", "wrong", false}, {"empty.pfx", "", true},
        {"empty.pfx", "pw", false},     {"legacy-empty.pfx", "", true}, {"plain.pfx", "pw", true},
        {"plain.pfx", "other", true},
    };
    for (const auto& tc : cases) {
        const std::string input = d + "/" + tc.file;
        const auto out = dir.path() / "out";
        auto r = convert::pfx_to_pem(input, tc.password, out.string());
        // Failing cases must create no output directory.
        if (!tc.opens) {
            ASSERT_FALSE(r) << tc.file << " with '" << tc.password << "'";
            EXPECT_EQ(r.error().message(), "Failed to decrypt PKCS12 '" + input + "' (wrong password?)");
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_TRUE(r) << tc.file << " with '" << tc.password << "': " << r.error().full();
        // Each store that opens brings exactly one warning, which names the file.
        EXPECT_EQ(r->warnings,
                  std::vector<std::string>{"PKCS12 file '" + input + "' carries no MAC, so its integrity is not checked"});
        EXPECT_EQ(read_file(out / "cert.pem"), c.leaf) << tc.file;
        EXPECT_EQ(read_file(out / "key.pem"), c.key) << tc.file;
        // Removing the outputs lets the next failing case assert again that none exist.
        fs::remove_all(out);
    }
}

// Two names of one file among the outputs (a hard link: links themselves are refused) would let
// the later file replace the earlier one. Refused before anything is written.
TEST(ConvertPfxToPem, OutputsThatAreOneFileAreRefused) {
    TempDir dir;
    Chain c;
    auto pfx = make_pfx(dir, c, "a.pfx", "pw");
    const auto out = dir.path() / "out";
    // `cert.pem` and the `ca.pem` hard-linked to it below are two names of one file. Writing both
    // would leave only the CA text.
    const auto cert = dir.write("out/cert.pem", "old");
    fs::create_hard_link(cert, out / "ca.pem");
    auto r = convert::pfx_to_pem(pfx, "pw", out.string());
    ASSERT_FALSE(r);
    // The error names both paths, in the order they would be written.
    EXPECT_EQ(r.error().message(), "Refusing to write '" + cert.string() + "' and '" + (out / "ca.pem").string() +
                                       "': they are the same file");
    EXPECT_EQ(read_file(cert), "old");
    // The key is not written either, so the check comes before any write.
    EXPECT_FALSE(fs::exists(out / "key.pem"));
}

// ---- Roles and summaries ------------------------------------------------------------------

TEST(ConvertClassify, RoleFromBasicConstraintsAndNames) {
    // Leaf cases: basic constraints with CA:FALSE, and a spec with no extensions, both
    // self-issued.
    auto ca_false = ca_spec("Self");
    ca_false.exts = {{NID_basic_constraints, "CA:FALSE"}};
    auto no_bc = ca_spec("Self");
    no_bc.exts.clear();
    auto pathlen = ca_spec("Mid", "Top");
    // CA:TRUE with pathlen 0 under another issuer is still an intermediate. The path length does
    // not change the role.
    pathlen.exts = {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"}};
    // Same text, different string type: not the same name.
    auto printable = ca_spec("Same");
    // The issuer is spelled as a PrintableString with the same text as the subject. The names are
    // compared as encoded, so they differ, and the certificate counts as issued by another CA.
    printable.issuer = {{"CN", V_ASN1_PRINTABLESTRING, "Same"}};
    // Only the first basic-constraints extension counts.
    auto first_wins = ca_spec("Self");
    first_wins.exts.clear();
    // Two raw extensions share the basic-constraints OID. The expected Leaf role shows that the
    // first one decides the role.
    first_wins.raw_exts = {{"2.5.29.19", std::string("\x30\x00", 2)}, {"2.5.29.19", std::string("\x30\x03\x01\x01\xff", 5)}};

    struct Case {
        const char* name;
        certfx::Spec spec;
        convert::CertRole role;
    } cases[] = {
        {"self-issued CA", ca_spec("Root"), convert::CertRole::RootCa},
        {"CA under another", ca_spec("Mid", "Root"), convert::CertRole::IntermediateCa},
        {"path length", pathlen, convert::CertRole::IntermediateCa},
        {"cA false", ca_false, convert::CertRole::Leaf},
        {"self-issued without constraints", no_bc, convert::CertRole::Leaf},
        {"different name encoding", printable, convert::CertRole::IntermediateCa},
        {"first extension decides", first_wins, convert::CertRole::Leaf},
    };
    for (const auto& tc : cases) {
        // Each spec becomes DER and is parsed back. A parse failure is reported by the case's
        // name.
        auto x = certfx::parse(certfx::make_der(tc.spec));
        ASSERT_TRUE(x) << tc.name;
        EXPECT_EQ(convert::classify_cert(x.get()), tc.role) << tc.name;
    }
}

TEST(ConvertSummary, DatesFingerprintAndExpiry) {
    auto old = ca_spec("Old CA");
    old.subject = {cn("Old CA"), {"O", V_ASN1_UTF8STRING, "Example Org"}};
    // Validity from 2010 to 2020-03-05, which is in the past, so `expired` is true.
    old.not_before = "20100101000000Z";
    old.not_after = "20200305120000Z";
    const std::string der = certfx::make_der(old);
    auto x = certfx::parse(der);
    auto s = convert::cert_summary(x.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->role, convert::CertRole::RootCa);
    EXPECT_EQ(s->subject, "Old CA, Example Org");
    EXPECT_EQ(s->issuer, "Old CA, Example Org");
    // `not_after` is only the date part, as YYYY-MM-DD. The 12:00 time in the spec is dropped.
    EXPECT_EQ(s->not_after, "2020-03-05");
    EXPECT_TRUE(s->expired);
    // The fingerprint is the SHA-256 of the exact DER bytes that were parsed.
    EXPECT_EQ(s->fingerprint_sha256, *cert::fingerprint_sha256_hex(der));
    // The JSON keys come in a fixed order: role, subject, issuer, not_after, fingerprint_sha256,
    // expired.
    EXPECT_EQ(s->to_json().dump(),
              R"({"role":"root_ca","subject":"Old CA, Example Org","issuer":"Old CA, Example Org",)"
              R"("not_after":"2020-03-05","fingerprint_sha256":")" + s->fingerprint_sha256 + R"(","expired":true})");

    auto far = leaf_spec("far.example", "Some CA");
    // The latest date GeneralizedTime can hold: not expired.
    far.not_after = "99991231235959Z";
    auto y = certfx::parse(certfx::make_der(far));
    auto f = convert::cert_summary(y.get());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->not_after, "9999-12-31");
    EXPECT_FALSE(f->expired);
    EXPECT_EQ(f->role, convert::CertRole::Leaf);
}

TEST(ConvertKeyType, AlgorithmAndBits) {
    struct Case {
        const char* kind;
        const char* text;
    } cases[] = {{"RSA-2048", "RSA (2048 bits)"}, {"P-384", "EC (384 bits)"}, {"ED25519", "Ed25519 (256 bits)"}};
    for (const auto& tc : cases) {
        auto k = certfx::gen_key(tc.kind);
        EXPECT_EQ(convert::key_type_name(k.get()), tc.text);
    }
}

// ---- Keystores ----------------------------------------------------------------------------

TEST(ConvertKeystore, RoleAndExpiryWarnings) {
    TempDir dir;
    Chain c;
    auto expired_mid = ca_spec("Old Intermediate", "Test Root");
    expired_mid.not_before = "20100101000000Z";
    expired_mid.not_after = "20200101000000Z";
    // This intermediate expired on 2020-01-01. It goes second in a chain, between leaf and root.
    const std::string old_mid = certfx::make_pem(expired_mid);
    // The single-leaf warning, given when --cert holds no issuer.
    const std::string lone_leaf =
        "Only a leaf certificate was supplied. Java clients usually need the full issuer chain \u2014 concatenate "
        "the issuing CA(s) into --cert (leaf first, then intermediates, optionally root).";
    // Builds the warning for a CA placed first, with the role word ROOT or INTERMEDIATE filled in.
    auto ca_first = [](const char* role) {
        return std::string("First certificate in --cert appears to be a ") + role +
               " (CA), not the server's leaf certificate. The leaf cert must come first; CA certs follow. "
               "Re-export with the leaf at the top of the PEM.";
    };
    struct Case {
        const char* name;
        std::string pem;
        std::uint64_t ca_count;
        std::vector<std::string> warnings;
    } cases[] = {
        {"lone leaf", c.leaf, 0, {lone_leaf}},
        {"leaf and intermediate", c.leaf + c.intermediate, 1, {}},
        {"root first", c.root + c.leaf, 1, {ca_first("ROOT")}},
        {"intermediate first", c.intermediate + c.leaf, 1, {ca_first("INTERMEDIATE")}},
        {"expired second", c.leaf + old_mid + c.root, 2,
         {"Certificate at position 1 (Old Intermediate) expired on 2020-01-01. Java clients will reject the "
          "keystore identity."}},
    };
    for (const auto& tc : cases) {
        auto cert = dir.write("cert.pem", tc.pem);
        auto key = dir.write("key.pem", c.key);
        auto out = dir.path() / "ks.p12";
        auto r = convert::create_keystore(cert, key, "changeit", out, "server");
        // In these two cases the first certificate is a CA, and the key does not match it.
        if (std::string(tc.name) == "root first" || std::string(tc.name) == "intermediate first") {
            // The key belongs to the leaf, which is not first: OpenSSL refuses the pair.
            ASSERT_FALSE(r) << tc.name;
            // The build fails without naming a file.
            EXPECT_EQ(r.error().message(), "Failed to build PKCS12 keystore");
            continue;
        }
        ASSERT_TRUE(r) << tc.name << ": " << r.error().full();
        EXPECT_EQ(r->warnings, tc.warnings) << tc.name;
        EXPECT_EQ(r->ca_certs_count, tc.ca_count) << tc.name;
        // `cert_roles` has one entry per certificate, the leaf included.
        EXPECT_EQ(r->cert_roles.size(), tc.ca_count + 1) << tc.name;
        EXPECT_EQ(r->output_format, "PKCS12 KeyStore");
        EXPECT_EQ(r->cert_subject, "leaf.example.com");
        EXPECT_EQ(r->key_type, "EC (256 bits)");
        EXPECT_EQ(perms_of(out), 0600u);
        Opened o = open_pkcs12(out, "changeit");
        ASSERT_TRUE(o.ok) << tc.name;
        // The leaf comes back as the store's own certificate, the rest as CAs.
        EXPECT_EQ(o.cert_pem, c.leaf);
        EXPECT_EQ(o.ca_pems.size(), tc.ca_count);
    }
}

TEST(ConvertKeystore, CaFirstWarningsWithTheMatchingKey) {
    TempDir dir;
    // Both CA certificates carry this key, so the key matches whichever of them is first in
    // --cert.
    auto root_key = certfx::gen_key("P-256");
    auto root = ca_spec("Own Root");
    root.subject_key = root_key.get();
    auto mid = ca_spec("Own Intermediate", "Own Root");
    mid.subject_key = root_key.get();
    auto key = dir.write("key.pem", key_pem(root_key.get()));
    struct Case {
        certfx::Spec spec;
        const char* role;
    } cases[] = {{root, "ROOT"}, {mid, "INTERMEDIATE"}};
    for (const auto& tc : cases) {
        auto r = convert::create_keystore(dir.write("c.pem", certfx::make_pem(tc.spec)), key, "pw",
                                          dir.path() / "ks.p12", "server");
        ASSERT_TRUE(r) << r.error().full();
        // With a matching key the build succeeds. The only warning is that a CA came first, with
        // the role it was classified as.
        ASSERT_EQ(r->warnings.size(), 1u);
        EXPECT_EQ(r->warnings[0].rfind(std::string("First certificate in --cert appears to be a ") + tc.role + " (CA)", 0), 0u)
            << r->warnings[0];
    }
}

TEST(ConvertKeystore, Failures) {
    TempDir dir;
    Chain c;
    const std::string cert = dir.write("cert.pem", c.leaf).string();
    const std::string key = dir.write("key.pem", c.key).string();
    // A file holding only a key yields zero certificates, which gives its own message, not a parse
    // error.
    const std::string none = dir.write("none.pem", c.key).string();  // a key, but no certificate
    const std::string missing = (dir.path() / "missing").string();
    const std::string encrypted = dir.write("enc.pem", key_pem(c.leaf_key.get(), "passphrase")).string();
    // Valid markers with a body that is not base64: a parse failure that names the file.
    const std::string broken = dir.write("broken.pem", "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n").string();
    const std::string out = (dir.path() / "ks.p12").string();
    struct Case {
        std::string cert, key, out, message;
    } cases[] = {
        {missing, key, out, "Failed to read certificate file: " + missing},
        {cert, missing, out, "Failed to read private key file: " + missing},
        {broken, key, out, "Failed to parse PEM certificates: " + broken},
        {none, key, out, "No certificates found in: " + none},
        {cert, encrypted, out, "Failed to parse PEM private key: " + encrypted},
        {cert, key, dir.path().string() + "/missing/ks.p12", "Failed to write keystore: " + dir.path().string() + "/missing/ks.p12"},
    };
    for (const auto& tc : cases) {
        auto r = convert::create_keystore(tc.cert, tc.key, "pw", tc.out, "server");
        ASSERT_FALSE(r) << tc.message;
        EXPECT_EQ(r.error().message(), tc.message);
        // Only the default output path is checked, and the last case writes elsewhere.
        EXPECT_FALSE(fs::exists(out));
    }
}

// ---- Truststores --------------------------------------------------------------------------

TEST(ConvertTruststore, DuplicatesAcrossFilesAreStoredOnce) {
    TempDir dir;
    Chain c;
    auto a = dir.write("a.pem", c.root + c.intermediate);
    // Text around a PEM block is ignored. Only the root is read from this file, and it duplicates
    // the root in `a.pem`.
    auto b = dir.write("b.pem", "text around\n" + c.root);
    // An empty file adds no certificates and causes no error.
    auto empty = dir.write("empty.pem", "");
    auto out = dir.path() / "trust.p12";
    auto r = convert::create_truststore({a.string(), empty.string(), b.string()}, "tulipbox", out.string(), false);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->output_format, "PKCS12 TrustStore");
    EXPECT_EQ(r->ca_certs_count, 2u);
    ASSERT_EQ(r->cert_roles.size(), 2u);
    // The roles follow input order: root, then intermediate.
    EXPECT_EQ(r->cert_roles[0].role, convert::CertRole::RootCa);
    EXPECT_EQ(r->cert_roles[1].role, convert::CertRole::IntermediateCa);
    // Duplicates are found by SHA-256 fingerprint across all files. Three certificates read give
    // one skipped and two kept.
    EXPECT_EQ(r->warnings, std::vector<std::string>{"Skipped 1 duplicate certificate(s) (matched by SHA-256 "
                                                    "fingerprint). Kept 2 unique cert(s)."});
    // A truststore has no identity, so both identity fields are absent.
    EXPECT_FALSE(r->cert_subject);
    EXPECT_FALSE(r->key_type);
    EXPECT_EQ(perms_of(out), 0600u);

    // Certificates only: no key, the CAs in input order.
    Opened o = open_pkcs12(out, "tulipbox");
    ASSERT_TRUE(o.ok);
    EXPECT_FALSE(o.has_key);
    // No key is stored, and the CAs come back in input order.
    EXPECT_EQ(o.ca_pems, (std::vector<std::string>{c.root, c.intermediate}));
    EXPECT_FALSE(open_pkcs12(out, "other").ok);
}

TEST(ConvertTruststore, LeavesAreRefusedUnlessAllowed) {
    TempDir dir;
    Chain c;
    auto in = dir.write("in.pem", c.root + c.leaf);
    auto out = dir.path() / "trust.p12";
    auto r = convert::create_truststore({in.string()}, "tulipbox", out.string(), false);
    ASSERT_FALSE(r);
    // The refusal is a single message with no cause below it.
    EXPECT_EQ(r.error().chain().size(), 1u);
    EXPECT_EQ(r.error().message(),
              "1 leaf (server) certificate(s) found in the input.\n"
              "A truststore should only contain CA certificates (root and/or intermediate),\n"
              "never the server's own certificate. The trust anchor is the CA that ISSUED\n"
              "the leaf \u2014 re-export with the issuing CA chain instead.\n\n"
              "Leaf cert(s) detected:\n"
              "  - leaf.example.com  (issued by: Test Intermediate)\n\n"
              "  Tip: use `brenk <host> --export-pem chain.pem` to capture the CA\n"
              "  chain that issued it, then build the truststore from those CAs only.\n\n"
              "  Override (not recommended): pass --allow-non-ca to include leaves anyway.");
    EXPECT_FALSE(fs::exists(out));

    auto expired = leaf_spec("old.example.com", "Test Intermediate");
    expired.not_before = "20100101000000Z";
    expired.not_after = "20201231000000Z";
    // Root, the current leaf, and a leaf that expired on 2020-12-31.
    auto in2 = dir.write("in2.pem", c.root + c.leaf + certfx::make_pem(expired));
    auto allowed = convert::create_truststore({in2.string()}, "tulipbox", out.string(), true);
    ASSERT_TRUE(allowed) << allowed.error().full();
    // With leaves allowed, all three certificates are stored and counted.
    EXPECT_EQ(allowed->ca_certs_count, 3u);
    // The leaf warning comes first, then the expiry warning for the expired leaf, which uses the
    // CA wording.
    EXPECT_EQ(allowed->warnings,
              (std::vector<std::string>{
                  "2 leaf (non-CA) certificate(s) included via --allow-non-ca. Truststores normally hold CA certs only.",
                  "CA \"old.example.com\" expired on 2020-12-31. Java clients will not trust certificates that chain "
                  "to it."}));
    EXPECT_EQ(open_pkcs12(out, "tulipbox").ca_pems.size(), 3u);
}

TEST(ConvertTruststore, RotationAndExpiryWarnings) {
    TempDir dir;
    auto old_root = ca_spec("Rotating Root");
    // The two roots share a subject and differ in serial, which gives different DER and so
    // different fingerprints. Only the old one has an expired validity.
    old_root.serial_hex = "10";
    old_root.not_before = "20100101000000Z";
    old_root.not_after = "20200601000000Z";
    auto new_root = ca_spec("Rotating Root");
    new_root.serial_hex = "11";
    const std::string old_der = certfx::make_der(old_root), new_der = certfx::make_der(new_root);
    // Two leaves under one subject are not a rotation.
    auto in = dir.write("in.pem", certfx::pem_block("CERTIFICATE", old_der) + certfx::pem_block("CERTIFICATE", new_der) +
                                      certfx::make_pem(leaf_spec("twin.example", "Rotating Root")) +
                                      certfx::make_pem([] {
                                          // The second twin gets its own serial, so it is not
                                          // skipped as a duplicate.
                                          auto s = leaf_spec("twin.example", "Rotating Root");
                                          s.serial_hex = "99";
                                          return s;
                                      }()));
    auto r = convert::create_truststore({in.string()}, "pw", (dir.path() / "t.p12").string(), true);
    ASSERT_TRUE(r) << r.error().full();
    // The warning shows only the first 11 characters of each fingerprint, followed by "..".
    const std::string old_fp = cert::fingerprint_sha256_hex(old_der)->substr(0, 11);
    const std::string new_fp = cert::fingerprint_sha256_hex(new_der)->substr(0, 11);
    // Warning order: leaves, then rotation, then expiry. The new root's expiry prints as
    // 9999-12-31.
    EXPECT_EQ(r->warnings,
              (std::vector<std::string>{
                  "2 leaf (non-CA) certificate(s) included via --allow-non-ca. Truststores normally hold CA certs only.",
                  "2 CAs share subject \"Rotating Root\" (different fingerprints). This is normal during a CA rotation "
                  "\u2014 both will be trusted until you remove the old one. fp:" + old_fp +
                      ".. expires 2020-06-01; fp:" + new_fp + ".. expires 9999-12-31",
                  "CA \"Rotating Root\" expired on 2020-06-01. Java clients will not trust certificates that chain to "
                  "it."}));
}

TEST(ConvertTruststore, NothingToTrust) {
    TempDir dir;
    auto out = dir.path() / "t.p12";
    auto text_only = dir.write("notes.txt", "no certificates here\n");
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::string broken = dir.write("broken.pem", "-----BEGIN CERTIFICATE-----\n@@\n-----END CERTIFICATE-----\n").string();
    struct Case {
        std::vector<std::string> files;
        std::string message;
    } cases[] = {
        {{}, "No certificates found in the provided files"},
        {{text_only.string()}, "No certificates found in the provided files"},
        {{text_only.string(), missing}, "Failed to read certificate file: " + missing},
        {{broken}, "Failed to parse PEM certificates: " + broken},
    };
    for (const auto& tc : cases) {
        auto r = convert::create_truststore(tc.files, "pw", out.string(), false);
        ASSERT_FALSE(r) << tc.message;
        // Only the start of the message is compared, since the no-certificates message goes on
        // with a tip.
        EXPECT_EQ(r.error().message().substr(0, tc.message.size()), tc.message);
        EXPECT_FALSE(fs::exists(out));
    }
    auto r = convert::create_truststore({}, "pw", out.string(), false);
    ASSERT_FALSE(r);
    // The full message is one text with the tip added after a line break, not a separate cause in
    // the chain.
    EXPECT_EQ(r.error().message(),
              "No certificates found in the provided files\n"
              "  Tip: give PEM files that hold the CA certificates to trust, as \"-----BEGIN CERTIFICATE-----\" "
              "blocks.");
    EXPECT_EQ(r.error().chain().size(), 1u);
}

}  // namespace
