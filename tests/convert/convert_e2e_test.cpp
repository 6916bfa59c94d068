// The convert command end to end: the files it writes are read back by `openssl pkcs12`,
// Java's keytool and Java's own key and trust managers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::brenk;
using testsupport::read_file;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::sh;
using testsupport::sh_out;
using testsupport::TempDir;

// Two independent CAs: root -> intermediate -> server leaf, and another root -> its leaf.
// Real signatures, so that Java can validate the chains. Made once for the whole suite.
constexpr const char* kMakePki = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > ca.ext
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:server.example.com\nauthorityKeyIdentifier=keyid\n' > leaf.ext
key root.key; key int.key; key leaf.key; key other.key; key other-leaf.key
openssl req -x509 -new -key root.key -subj "/CN=Test Root CA/O=Example" -days 36500 -out root.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -x509 -new -key other.key -subj "/CN=Other Root CA/O=Example" -days 36500 -out other.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -new -key int.key -subj "/CN=Test Intermediate CA/O=Example" -out int.csr
openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -set_serial 2 -days 36500 -extfile ca.ext -out int.pem 2>/dev/null
openssl req -new -key leaf.key -subj "/CN=server.example.com" -out leaf.csr
openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -set_serial 3 -days 36500 -extfile leaf.ext -out leaf.pem 2>/dev/null
openssl req -new -key other-leaf.key -subj "/CN=server.example.com" -out other-leaf.csr
openssl x509 -req -in other-leaf.csr -CA other.pem -CAkey other.key -set_serial 4 -days 36500 -extfile leaf.ext -out other-leaf.pem 2>/dev/null
cat leaf.pem int.pem > leaf-chain.pem
cat other-leaf.pem other.pem > other-chain.pem
cat int.pem root.pem > ca-chain.pem
)";

// Loads a PKCS#12 store as Java does. "trust STORE PASS CHAIN": the trust manager's verdict on
// a server chain; "keys STORE PASS ALIAS": what the key manager finds under the alias.
constexpr const char* kStoreCheck = R"(import java.io.*;
import java.security.*;
import java.security.cert.*;
import java.util.*;
import javax.net.ssl.*;

public class StoreCheck {
    public static void main(String[] a) throws Exception {
        KeyStore ks = KeyStore.getInstance("PKCS12");
        try (InputStream in = new FileInputStream(a[1])) { ks.load(in, a[2].toCharArray()); }
        if (a[0].equals("trust")) {
            TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
            tmf.init(ks);
            X509TrustManager tm = (X509TrustManager) tmf.getTrustManagers()[0];
            Collection<? extends java.security.cert.Certificate> certs;
            try (InputStream in = new FileInputStream(a[3])) {
                certs = CertificateFactory.getInstance("X.509").generateCertificates(in);
            }
            System.out.println("anchors " + tm.getAcceptedIssuers().length);
            try {
                tm.checkServerTrusted(certs.toArray(new X509Certificate[0]), "ECDHE_ECDSA");
                System.out.println("trusted");
            } catch (CertificateException e) {
                System.out.println("refused");
            }
        } else {
            KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
            kmf.init(ks, a[2].toCharArray());
            X509KeyManager km = (X509KeyManager) kmf.getKeyManagers()[0];
            PrivateKey key = km.getPrivateKey(a[3]);
            X509Certificate[] chain = km.getCertificateChain(a[3]);
            System.out.println((key == null ? "no key" : "key " + key.getAlgorithm()) + ", chain " +
                               (chain == null ? 0 : chain.length));
        }
    }
}
)";

// Looks the program up with `command -v`. Tests that need Java tools call this first and skip
// instead of failing when a tool is absent.
bool have(const char* program) { return sh(std::string("command -v ") + program + " >/dev/null 2>&1") == 0; }

// Keeps the setuid, setgid and sticky bits as well as rwx, so 0600 must match exactly. A failed
// `stat` (for example a missing file) gives 0, which never equals an expected mode.
mode_t perms_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts non-overlapping matches: each search resumes at the end of the previous match. For
// example, "aaaa" with needle "aa" counts 2, not 3.
std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

// The PKI is built once per suite and kept in the static `pki_`. Each test gets a fresh `dir_`,
// which is the command's working directory, so relative `-o` names land there. `classes_`
// remembers where this test compiled the Java checker.
class ConvertE2E : public ::testing::Test {
protected:
    // gtest runs this once, before the first test of the suite. Every test then reads the same
    // keys and certificates from `pki_`.
    static void SetUpTestSuite() {
        pki_ = new TempDir();
        pki_->write("make-pki.sh", kMakePki);
        // The script writes relative file names, so it must run inside the PKI directory. Because
        // of `set -e`, a nonzero status means some openssl step failed and the PKI is incomplete.
        ASSERT_EQ(sh("cd '" + pki_->path().string() + "' && sh make-pki.sh 2>&1"), 0);
    }
    // Pairs with the `new` in SetUpTestSuite. Resetting to null stops a later suite run from
    // seeing a dangling pointer.
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // The PKI files, the command's scratch directory as working directory.
    std::string pki(const std::string& name) const { return (pki_->path() / name).string(); }
    // Turns a relative name given to the command into the path the test checks. This matches
    // because `run` sets the working directory to `dir_`.
    fs::path out(const std::string& name) const { return dir_.path() / name; }

    // `emplace` does not replace a key the caller already put in `env`. So a password variable the
    // test names keeps its value, and the other two are passed as nullopt, which leaves the
    // command without them. Stdin comes from null, so the command cannot wait on input.
    RunResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions o;
        o.stdin_from_null = true;
        o.cwd = dir_.path();
        o.env = std::move(env);
        for (const char* v : {"BRENK_CERT_PASSWORD", "BRENK_KEYSTORE_PASSWORD", "BRENK_TRUSTSTORE_PASSWORD"})
            o.env.emplace(v, std::nullopt);
        return brenk(args, o);
    }

    // `openssl pkcs12` opens the file with the password.
    static bool openssl_reads(const fs::path& file, const std::string& password) {
        // `-nokeys -noout` only has to open the file and decrypt its certificates, so the exit
        // status answers whether this password opens the store. The password is passed inside
        // single quotes in the shell text.
        return sh("openssl pkcs12 -in '" + file.string() + "' -passin 'pass:" + password + "' -nokeys -noout 2>&1") == 0;
    }

    // Merges stderr into the result, so a keytool error shows up in the listing that the
    // assertions print on failure.
    static std::string keytool_list(const fs::path& store, const std::string& password) {
        return sh_out("keytool -list -v -storetype PKCS12 -keystore '" + store.string() + "' -storepass '" + password +
                      "' 2>&1");
    }

    // Compiles the Java check once per test that needs it; empty when Java is missing.
    std::string java_check(const std::vector<std::string>& args) {
        // An empty `classes_` means nothing has been compiled yet in this test. The source and the
        // class files both go into the per-test directory.
        if (classes_.empty()) {
            classes_ = (dir_.path() / "classes").string();
            fs::create_directories(classes_);
            dir_.write("StoreCheck.java", kStoreCheck);
            if (sh("javac -d '" + classes_ + "' '" + (dir_.path() / "StoreCheck.java").string() + "' 2>&1") != 0)
                return "javac failed";
        }
        // Each argument is wrapped in single quotes, so paths and passwords holding spaces reach
        // Java as single arguments.
        std::string cmd = "java -cp '" + classes_ + "' StoreCheck";
        for (const auto& a : args) cmd += " '" + a + "'";
        // Stderr is merged in, so a thrown Java exception appears in the returned text. The
        // non-ASCII password test searches for "Exception" there.
        return sh_out(cmd + " 2>&1");
    }

    // Owned by the suite hooks, and null outside a suite run.
    static TempDir* pki_;
    // A new instance exists for each test, so outputs never carry over between tests.
    TempDir dir_;
    std::string classes_;
};

// Out-of-class definition of the static member.
TempDir* ConvertE2E::pki_ = nullptr;

TEST_F(ConvertE2E, PemToPfxAndBackThroughTheCommand) {
    // The password comes only from BRENK_CERT_PASSWORD. `--ca` points at `ca-chain.pem`
    // (intermediate, then root), which gives "CA certs in chain: 2".
    RunResult made = run({"convert", "pem-to-pfx", "--cert", pki("leaf.pem"), "--key", pki("leaf.key"), "-o",
                          "out.pfx", "--ca", pki("ca-chain.pem")},
                         {{"BRENK_CERT_PASSWORD", "export-pw"}});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.out,
              "PEM \u2192 PKCS12/PFX\n\nIdentity subject : server.example.com\nKey type         : EC (256 bits)\n"
              "CA certs in chain: 2\n\nWrote 1 file:\n  \u2192 out.pfx\n");
    // The store holds a private key, so it must be created owner-only.
    EXPECT_EQ(perms_of(out("out.pfx")), 0600u);
    EXPECT_TRUE(openssl_reads(out("out.pfx"), "export-pw"));
    EXPECT_FALSE(openssl_reads(out("out.pfx"), "other-pw"));

    // `--format` comes before the subcommand here, and JSON output still follows.
    RunResult back = run({"convert", "--format", "json", "pfx-to-pem", "out.pfx", "-o", "pem"},
                         {{"BRENK_CERT_PASSWORD", "export-pw"}});
    ASSERT_EQ(back.status, 0) << back.err;
    // The output files are listed in the order cert, key, ca.
    EXPECT_EQ(back.out,
              "{\n  \"input_format\": \"PKCS12/PFX\",\n  \"output_format\": \"PEM\",\n  \"output_files\": [\n"
              "    \"pem/cert.pem\",\n    \"pem/key.pem\",\n    \"pem/ca.pem\"\n  ],\n"
              "  \"cert_subject\": \"server.example.com\",\n  \"key_type\": \"EC (256 bits)\",\n"
              "  \"ca_certs_count\": 2\n}\n");
    // Byte equality shows that the PEM text is reproduced exactly.
    EXPECT_EQ(read_file(out("pem/cert.pem")), read_file(pki("leaf.pem")));
    // Byte equality also shows that the CA order (intermediate, then root) survives the round
    // trip.
    EXPECT_EQ(read_file(out("pem/ca.pem")), read_file(pki("ca-chain.pem")));
    EXPECT_EQ(perms_of(out("pem/key.pem")), 0600u);
    // The same key: both public halves agree.
    EXPECT_EQ(sh_out("openssl pkey -in '" + out("pem/key.pem").string() + "' -pubout"),
              sh_out("openssl pkey -in '" + pki("leaf.key") + "' -pubout"));
}

TEST_F(ConvertE2E, ReadsLegacyAndPasswordlessExports) {
    const std::string d = dir_.path().string();
    // The same leaf, key and CA options feed both openssl exports.
    const std::string in = "-in '" + pki("leaf.pem") + "' -inkey '" + pki("leaf.key") + "' -certfile '" +
                           pki("ca-chain.pem") + "'";
    // `-legacy` makes openssl use its older ciphers. The assertion that follows checks that RC2
    // was used.
    ASSERT_EQ(sh("openssl pkcs12 -export -legacy " + in + " -out '" + d + "/legacy.pfx' -passout pass:old-pw"), 0);
    // `-passout pass:` sets an empty export password.
    ASSERT_EQ(sh("openssl pkcs12 -export " + in + " -out '" + d + "/open.pfx' -passout pass:"), 0);
    // RC2-40 really is what the legacy file holds.
    ASSERT_NE(sh_out("openssl pkcs12 -legacy -in '" + d + "/legacy.pfx' -passin pass:old-pw -info -noout 2>&1")
                  .find("RC2"),
              std::string::npos);

    // The environment variable is set but empty while `--password` carries the real value. Success
    // shows the empty variable does not take the flag's place.
    RunResult legacy = run({"convert", "pfx-to-pem", "legacy.pfx", "--password", "old-pw", "-o", "legacy"},
                           {{"BRENK_CERT_PASSWORD", ""}});
    ASSERT_EQ(legacy.status, 0) << legacy.err;
    EXPECT_EQ(read_file(out("legacy/cert.pem")), read_file(pki("leaf.pem")));
    EXPECT_EQ(read_file(out("legacy/ca.pem")), read_file(pki("ca-chain.pem")));

    // A wrong password gives status 2, nothing on stdout and no output directory, so decryption is
    // tried before anything is created.
    RunResult wrong = run({"convert", "pfx-to-pem", "legacy.pfx", "-o", "wrong"}, {{"BRENK_CERT_PASSWORD", "nope"}});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "Error: Failed to decrypt PKCS12 'legacy.pfx' (wrong password?)\n");
    EXPECT_FALSE(fs::exists(out("wrong")));

    // An explicit empty `--password` opens a store that was exported with an empty password.
    RunResult open = run({"convert", "pfx-to-pem", "open.pfx", "--password", "", "-o", "open"},
                         {{"BRENK_CERT_PASSWORD", ""}});
    ASSERT_EQ(open.status, 0) << open.err;
    EXPECT_EQ(read_file(out("open/cert.pem")), read_file(pki("leaf.pem")));
}

TEST_F(ConvertE2E, ExportWithoutAMacOpensWithOneWarning) {
    const std::string d = dir_.path().string();
    // `-nomac` leaves out the integrity MAC, while the contents stay encrypted with the password.
    ASSERT_EQ(sh("openssl pkcs12 -export -nomac -in '" + pki("leaf.pem") + "' -inkey '" + pki("leaf.key") + "' -out '" +
                 d + "/nomac.pfx' -passout pass:nomac-pw"),
              0);
    const std::string warning = "PKCS12 file 'nomac.pfx' carries no MAC, so its integrity is not checked";

    // In pretty output, warnings go to stdout in their own section, placed before the identity
    // summary, and stderr stays empty.
    RunResult pretty = run({"convert", "pfx-to-pem", "nomac.pfx", "-o", "pem"}, {{"BRENK_CERT_PASSWORD", "nomac-pw"}});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_EQ(pretty.err, "");
    EXPECT_EQ(pretty.out, "PKCS12/PFX \u2192 PEM\n\nWarnings:\n  \u2022 " + warning +
                              "\n\nIdentity subject : server.example.com\nKey type         : EC (256 bits)\n\n"
                              "Wrote 2 files:\n  \u2192 pem/cert.pem\n  \u2192 pem/key.pem\n");
    EXPECT_EQ(read_file(out("pem/cert.pem")), read_file(pki("leaf.pem")));

    // In JSON, the same warning is the last key, as an array of strings.
    RunResult js = run({"convert", "--format", "json", "pfx-to-pem", "nomac.pfx", "-o", "js"},
                       {{"BRENK_CERT_PASSWORD", "nomac-pw"}});
    ASSERT_EQ(js.status, 0) << js.err;
    // The expected text ends the JSON object, so `warnings` must be the final field.
    EXPECT_NE(js.out.find("  \"warnings\": [\n    \"" + warning + "\"\n  ]\n}\n"), std::string::npos) << js.out;

    // With no MAC to check the password against, a wrong password still fails when the encrypted
    // contents are decrypted, with the same message as in the MAC case.
    RunResult wrong = run({"convert", "pfx-to-pem", "nomac.pfx", "-o", "wrong"}, {{"BRENK_CERT_PASSWORD", "nope"}});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err, "Error: Failed to decrypt PKCS12 'nomac.pfx' (wrong password?)\n");
    EXPECT_FALSE(fs::exists(out("wrong")));
}

TEST_F(ConvertE2E, KeystoreThatJavaLoads) {
    if (!have("keytool") || !have("java") || !have("javac")) GTEST_SKIP() << "Java (keytool, java, javac) is not installed";
    // `leaf-chain.pem` holds the leaf, then the intermediate. That gives one CA certificate and no
    // warning, because the leaf comes first and an issuer is present.
    RunResult r = run({"convert", "create-keystore", "--cert", pki("leaf-chain.pem"), "--key", pki("leaf.key"), "-o",
                       "keystore.p12", "--password", "store-pw", "--alias", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CA certs in chain: 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Warnings:"), std::string::npos) << r.out;
    EXPECT_EQ(perms_of(out("keystore.p12")), 0600u);
    EXPECT_TRUE(openssl_reads(out("keystore.p12"), "store-pw"));

    // keytool has to see a single private-key entry under the chosen alias, with the leaf and
    // intermediate as its chain.
    const std::string listing = keytool_list(out("keystore.p12"), "store-pw");
    EXPECT_NE(listing.find("Your keystore contains 1 entry"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Alias name: web"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Entry type: PrivateKeyEntry"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Certificate chain length: 2"), std::string::npos) << listing;

    // Java's key manager must find the EC key and the two-certificate chain under the alias.
    EXPECT_EQ(java_check({"keys", out("keystore.p12").string(), "store-pw", "web"}), "key EC, chain 2\n");
}

TEST_F(ConvertE2E, TruststoreThatJavaTrusts) {
    if (!have("keytool") || !have("java") || !have("javac")) GTEST_SKIP() << "Java (keytool, java, javac) is not installed";
    // The root twice (in the chain file and alone) is stored once; the default password applies.
    RunResult r = run({"convert", "create-truststore", pki("ca-chain.pem"), pki("root.pem"), "-o", "trust.p12"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // `ca-chain.pem` brings the intermediate and the root, and `root.pem` brings the root again.
    // Two unique certificates and one skipped duplicate are expected.
    EXPECT_NE(r.out.find("Skipped 1 duplicate certificate(s)"), std::string::npos) << r.out;
    EXPECT_EQ(perms_of(out("trust.p12")), 0600u);
    EXPECT_TRUE(openssl_reads(out("trust.p12"), "tulipbox"));

    const std::string listing = keytool_list(out("trust.p12"), "tulipbox");
    EXPECT_NE(listing.find("Your keystore contains 2 entries"), std::string::npos) << listing;
    // Only trusted-certificate entries are allowed, and none holds a key.
    EXPECT_EQ(count(listing, "Entry type: trustedCertEntry"), 2u) << listing;
    EXPECT_EQ(count(listing, "PrivateKeyEntry"), 0u) << listing;

    const std::string store = out("trust.p12").string();
    // Both CAs become anchors. The leaf chain is issued by the intermediate, which is anchored, so
    // it is trusted.
    EXPECT_EQ(java_check({"trust", store, "tulipbox", pki("leaf-chain.pem")}), "anchors 2\ntrusted\n");
    // The other chain leads to "Other Root CA", which is absent from the store, so the trust
    // manager refuses it.
    EXPECT_EQ(java_check({"trust", store, "tulipbox", pki("other-chain.pem")}), "anchors 2\nrefused\n");

    // Only the other CA: the first chain is now refused. The password comes from the variable.
    RunResult other = run({"convert", "create-truststore", pki("other.pem"), "-o", "other.p12"},
                          {{"BRENK_TRUSTSTORE_PASSWORD", "env-pw-123"}});
    // The variable's value is the store password, which the keytool and Java checks below use.
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(keytool_list(out("other.p12"), "env-pw-123").find("Your keystore contains 1 entry"), std::string::npos);
    // With only the other root anchored, the chain under "Test Root CA" is refused and the other
    // chain is trusted.
    EXPECT_EQ(java_check({"trust", out("other.p12").string(), "env-pw-123", pki("leaf-chain.pem")}), "anchors 1\nrefused\n");
    EXPECT_EQ(java_check({"trust", out("other.p12").string(), "env-pw-123", pki("other-chain.pem")}), "anchors 1\ntrusted\n");
}

TEST_F(ConvertE2E, TwoCasUnderOneNameGetTwoEntries) {
    if (!have("keytool")) GTEST_SKIP() << "keytool is not installed";
    // A re-issued root: same subject, new key.
    const std::string d = dir_.path().string();
    // `-nodes` leaves the new key unencrypted. The `cd` makes the relative output names land in
    // the test directory.
    ASSERT_EQ(sh("cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                               "new.key -subj '/CN=Test Root CA/O=Example' -days 36500 -out new-root.pem "
                               "-addext basicConstraints=critical,CA:TRUE 2>/dev/null"), 0);
    // Both roots have the subject "/CN=Test Root CA/O=Example" but different keys, so they are not
    // duplicates.
    RunResult r = run({"convert", "create-truststore", pki("root.pem"), "new-root.pem", "-o", "t.p12", "--password",
                       "rotate-pw"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The summary names the shared subject, with its fields joined as "CN, O".
    EXPECT_NE(r.out.find("2 CAs share subject \"Test Root CA, Example\""), std::string::npos) << r.out;
    const std::string listing = keytool_list(out("t.p12"), "rotate-pw");
    EXPECT_EQ(count(listing, "Entry type: trustedCertEntry"), 2u) << listing;
    // Both roots are kept. The second entry gets the same alias plus " (2)" so that the aliases
    // stay distinct.
    EXPECT_NE(listing.find("Alias name: test root ca\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Alias name: test root ca (2)\n"), std::string::npos) << listing;
}

TEST_F(ConvertE2E, PrimersWarningsAndFormats) {
    // Passing a store password as an argument produces this warning, which names the variable to
    // use instead.
    const std::string warn_cert =
        "WARNING: Secret passed via --password is visible in process listings. Set BRENK_KEYSTORE_PASSWORD instead.\n";
    const std::string keystore_args_cert = pki("leaf-chain.pem");
    // `--explain` asks for the keystore primer. In pretty mode it goes to stderr after the
    // warning.
    std::vector<std::string> ks = {"convert", "create-keystore", "--explain", "--cert", keystore_args_cert, "--key",
                                   pki("leaf.key"), "-o", "ks.p12", "--password", "pw-typed"};
    RunResult pretty = run(ks);
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_EQ(pretty.err,
              warn_cert +
                  "About keystores\n"
                  "  - A keystore holds an identity: a private key plus the matching certificate\n"
                  "    (and its issuer chain).\n"
                  "  - The leaf certificate must be FIRST in the cert PEM, followed by the\n"
                  "    intermediate CAs that issued it. Java needs the chain to present to\n"
                  "    remote clients.\n"
                  "  - The keystore password protects the private key \u2014 keep it private.\n"
                  "  - A keystore is NOT a truststore: that's a separate file that lists which\n"
                  "    CAs you trust.\n\n");
    // The warning mentions the `--password` flag but never echoes its value.
    EXPECT_EQ(pretty.err.find("pw-typed"), std::string::npos);

    // Structured formats print no primer, wherever --format stands.
    std::vector<std::string> before = {"convert", "--format", "yaml", "create-truststore", "--explain",
                                       pki("ca-chain.pem"), "-o", "t1.p12"};
    // The same arguments as `before`, with `--format yaml` moved after the subcommand. Both orders
    // must give identical output.
    std::vector<std::string> after = {"convert", "create-truststore", "--explain", pki("ca-chain.pem"), "-o", "t1.p12",
                                      "--format", "yaml"};
    RunResult y1 = run(before), y2 = run(after);
    ASSERT_EQ(y1.status, 0) << y1.err;
    EXPECT_EQ(y1.err, "");
    EXPECT_EQ(y1.out, y2.out);
    // `rfind(x, 0) == 0` is a starts-with test: the YAML document opens with the two format
    // fields.
    EXPECT_EQ(y1.out.rfind("input_format: PEM\noutput_format: PKCS12 TrustStore\n", 0), 0u) << y1.out;
    // The YAML output ends with a blank line.
    EXPECT_EQ(y1.out.substr(y1.out.size() - 2), "\n\n");

    // The truststore primer comes first, also when the operation then fails.
    RunResult failed = run({"convert", "create-truststore", "--explain", pki("leaf.pem"), "-o", "t2.p12"});
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err.rfind("About truststores\n", 0), 0u) << failed.err;
    // "the old one." ends the truststore primer. The error must follow it directly after one blank
    // line.
    EXPECT_NE(failed.err.find("the old one.\n\nError: 1 leaf (server) certificate(s) found in the input.\n"),
              std::string::npos)
        << failed.err;
    // Each refused leaf is listed with its issuer, so the user can see which CA to export instead.
    EXPECT_NE(failed.err.find("  - server.example.com  (issued by: Test Intermediate CA, Example)\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(out("t2.p12")));

    // No input files at all still gives status 2 and an error ending in a tip, and no store is
    // created.
    RunResult none = run({"convert", "create-truststore", "-o", "t3.p12"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err.rfind("Error: No certificates found in the provided files\n  Tip: ", 0), 0u) << none.err;
    EXPECT_FALSE(fs::exists(out("t3.p12")));
}

// An output named as one of the inputs, however spelled, is refused and the input kept.
TEST_F(ConvertE2E, OutputNamedAsAnInputIsRefused) {
    // The inputs are copied into the working directory so that tests can spell them differently by
    // relative path.
    fs::copy_file(pki("leaf.pem"), out("c.pem"));
    fs::copy_file(pki("leaf.key"), out("k.pem"));
    fs::copy_file(pki("ca-chain.pem"), out("cas.pem"));
    // `sub` has to exist for the operating system to resolve "sub/../cas.pem" to `cas.pem`.
    fs::create_directories(out("sub"));
    struct Case {
        std::vector<std::string> args;
        std::string input, message;
    };
    // Each case names an input through another spelling ("./", "sub/..", or the same name) for
    // each input role: key, CA file, certificate, truststore input.
    const Case cases[] = {
        {{"pem-to-pfx", "--cert", "c.pem", "--key", "k.pem", "-o", "./k.pem", "--password", "pfx-pw"},
         "k.pem",
         "Refusing to write './k.pem': it is the same file as the private key file 'k.pem'"},
        {{"pem-to-pfx", "--cert", "c.pem", "--key", "k.pem", "--ca", "cas.pem", "-o", "sub/../cas.pem", "--password",
          "pfx-pw"},
         "cas.pem",
         "Refusing to write 'sub/../cas.pem': it is the same file as the CA certificate file 'cas.pem'"},
        {{"create-keystore", "--cert", "c.pem", "--key", "k.pem", "-o", "c.pem", "--password", "store-pw"},
         "c.pem",
         "Refusing to write 'c.pem': it is the same file as the certificate file 'c.pem'"},
        {{"create-truststore", "cas.pem", "-o", "cas.pem"},
         "cas.pem",
         "Refusing to write 'cas.pem': it is the same file as the certificate file 'cas.pem'"},
    };
    // Each case must fail with status 2, print nothing to stdout, and leave the input's bytes
    // unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The input's content is captured first, so any partial overwrite would be caught.
        const std::string before = read_file(out(c.input));
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(out(c.input)), before);
    }

    // A PKCS#12 file kept in the directory it is unpacked into, under a name it unpacks to.
    ASSERT_EQ(run({"convert", "pem-to-pfx", "--cert", "c.pem", "--key", "k.pem", "-o", "sub/key.pem", "--password",
                   "pfx-pw"})
                  .status,
              0);
    const std::string pfx = read_file(out("sub/key.pem"));
    // Unpacking into `sub` would write `sub/key.pem` over the input, so the command must refuse.
    RunResult unpack = run({"convert", "pfx-to-pem", "sub/key.pem", "-o", "sub", "--password", "pfx-pw"});
    EXPECT_EQ(unpack.status, 2);
    EXPECT_NE(unpack.err.find("Error: Refusing to write 'sub/key.pem': it is the same file as the PKCS12 file "
                              "'sub/key.pem'\n"),
              std::string::npos)
        << unpack.err;
    EXPECT_EQ(read_file(out("sub/key.pem")), pfx);
    // `cert.pem` would be written first. Its absence shows the check runs before any output is
    // written.
    EXPECT_FALSE(fs::exists(out("sub/cert.pem")));
}

// A file on another file system is another file, even with the input's inode number; the input
// seen through a bind mount is the same file. Two fresh tmpfs mounts in a private mount namespace
// number their first files alike: the input is the first file on `a`, the existing output the
// first on `b`, and `c` is `a` bound again.
TEST_F(ConvertE2E, SameInodeNumberOnAnotherFileSystemIsAnotherFile) {
    // Mount points are created in the test directory. The first `unshare` only probes whether a
    // user and mount namespace with tmpfs works here, and its mount is dropped when that namespace
    // exits.
    for (const char* m : {"a", "b", "c"}) fs::create_directories(out(m));
    if (sh("unshare -Urm mount -t tmpfs tmpfs '" + out("a").string() + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs a private mount namespace with tmpfs mounts (unshare -Urm)";
    // Inside one namespace: two fresh tmpfs mounts, then a bind of `a` at `c`. The input goes to
    // `a`, an empty existing output to `b`, and the inode numbers are written down. The command
    // then runs, and the results are copied out before the mounts disappear with the namespace.
    // `set +e` keeps the copy-out running after a failing command while keeping its status.
    dir_.write("ns.sh",
               "set -e\n"
               "mount -t tmpfs tmpfs a\n"
               "mount -t tmpfs tmpfs b\n"
               "mount --bind a c\n"
               "cp \"$1\" a/cas.pem\n"
               ": > b/t.p12\n"
               "stat -c %i a/cas.pem b/t.p12 c/cas.pem > inodes.txt\n"
               "shift\n"
               "set +e\n"
               "\"$@\"\n"
               "status=$?\n"
               "cp a/cas.pem input-after.pem\n"
               "cp b/t.p12 output-after.p12\n"
               "exit $status\n");
    // `out_end` is the expected end of stdout, and an empty `out_end` means stdout must be empty.
    struct Case {
        std::string output;
        int status;
        std::string out_end, err;
    };
    // `b/t.p12` has the input's inode number on another file system, so writing it must succeed.
    // `c/cas.pem` is the input itself through the bind mount, so writing it must be refused, and
    // the message names the input's own spelling, `a/cas.pem`.
    const Case cases[] = {
        {"b/t.p12", 0, "\nWrote 1 file:\n  \u2192 b/t.p12\n", ""},
        {"c/cas.pem", 2, "",
         "Error: Refusing to write 'c/cas.pem': it is the same file as the certificate file 'a/cas.pem'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // Files left by the previous case are removed, so stale ones cannot satisfy this case's
        // checks.
        for (const char* f : {"inodes.txt", "input-after.pem", "output-after.p12"}) fs::remove(out(f));
        RunOptions o;
        o.stdin_from_null = true;
        o.cwd = dir_.path();
        // Only the truststore variable is unset, so the store gets the default password that is
        // checked below.
        o.env = {{"BRENK_TRUSTSTORE_PASSWORD", std::nullopt}};
        // The script takes the source PEM as `$1`, shifts it away, and runs the remaining
        // arguments: the binary and its convert arguments.
        RunResult r = testsupport::run({"/usr/bin/unshare", "-Urm", "/bin/sh", "ns.sh", pki("ca-chain.pem"),
                                        testsupport::brenk_binary().string(), "convert", "create-truststore",
                                        "a/cas.pem", "-o", c.output},
                                       o);
        std::istringstream inodes(read_file(out("inodes.txt")));
        unsigned long input = 0, other = 0, bound = 0;
        // These assertions check the premise: the inode numbers must collide as intended, or the
        // case proves nothing.
        ASSERT_TRUE(inodes >> input >> other >> bound) << r.err;
        ASSERT_EQ(input, other) << "the two tmpfs mounts numbered their first files differently";
        ASSERT_EQ(input, bound);

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.out.ends_with(c.out_end)) << r.out;
        // `ends_with` alone would accept any output when `out_end` is empty, so emptiness is
        // checked separately.
        EXPECT_EQ(r.out.empty(), c.out_end.empty()) << r.out;
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(out("input-after.pem")) == read_file(pki("ca-chain.pem"))) << "the input was changed";
        // After a refusal, `b/t.p12` stays the empty file created by `: >`, which openssl cannot
        // read.
        EXPECT_EQ(openssl_reads(out("output-after.p12"), "tulipbox"), c.status == 0);
    }
}

TEST_F(ConvertE2E, CaFileWithoutCertificatesIsRefused) {
    // The `--ca` file holds only a private key, which gives zero certificates. The command must
    // refuse it, not build a store without CAs.
    RunResult r = run({"convert", "pem-to-pfx", "--cert", pki("leaf.pem"), "--key", pki("leaf.key"), "--ca",
                       pki("leaf.key"), "-o", "out.pfx", "--password", "pfx-pw"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: No certificates found in: " + pki("leaf.key") + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out("out.pfx")));
}

// Java takes only printable ASCII as a store password: such a store is written, with a warning,
// and indeed opens in openssl but not in Java.
TEST_F(ConvertE2E, StorePasswordJavaCannotTakeIsWarnedAbout) {
    if (!have("keytool") || !have("java") || !have("javac")) GTEST_SKIP() << "Java (keytool, java, javac) is not installed";
    const std::string warning =
        "The password holds characters other than printable ASCII: Java and keytool accept only printable ASCII "
        "passwords (space to ~) and will not open this store.";
    const std::string umlauts = "p\u00e4ssw\u00f6rd";
    struct Case {
        std::vector<std::string> args;
        std::string variable, password, store;
        bool warned;
    };
    // A truststore and a keystore with the non-ASCII password are both warned about. A password of
    // plain printable ASCII, including a space and "~", is not.
    const Case cases[] = {
        {{"create-truststore", pki("root.pem"), "-o", "t1.p12"}, "BRENK_TRUSTSTORE_PASSWORD", umlauts, "t1.p12", true},
        {{"create-keystore", "--cert", pki("leaf-chain.pem"), "--key", pki("leaf.key"), "-o", "k1.p12"},
         "BRENK_KEYSTORE_PASSWORD", umlauts, "k1.p12", true},
        {{"create-truststore", pki("root.pem"), "-o", "t2.p12"}, "BRENK_TRUSTSTORE_PASSWORD", "plain ASCII~pw", "t2.p12",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store);
        std::vector<std::string> args = {"convert"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The password only comes through the environment variable, so no `--password` warning
        // mixes into the output.
        RunResult r = run(args, {{c.variable, c.password}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(warning) != std::string::npos, c.warned) << r.out;
        EXPECT_TRUE(openssl_reads(out(c.store), c.password));
        // The alias does not matter for this check. With a password Java rejects, loading the
        // store throws, and the exception name appears in the merged output.
        const std::string java = java_check({"keys", out(c.store).string(), c.password, "server"});
        EXPECT_EQ(java.find("Exception") != std::string::npos, c.warned) << java;
    }
}

}  // namespace
