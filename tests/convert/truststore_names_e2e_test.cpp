// Truststore entry names end to end: Java folds the case of entry names, so CAs whose names
// differ only in case must still become separate entries, each trusted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::sh;
using testsupport::sh_out;
using testsupport::TempDir;

// Three roots named "Root", "ROOT" and "root", each with a server leaf of its own.
constexpr const char* kMakePki = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:server.example.com\n' > leaf.ext
for name in Root ROOT root; do
  key "$name-ca.key"; key "$name-leaf.key"
  openssl req -x509 -new -key "$name-ca.key" -subj "/CN=$name" -days 36500 -out "$name-ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -new -key "$name-leaf.key" -subj "/CN=server.example.com" -out "$name-leaf.csr"
  openssl x509 -req -in "$name-leaf.csr" -CA "$name-ca.pem" -CAkey "$name-ca.key" -set_serial 7 -days 36500 \
    -extfile leaf.ext -out "$name-leaf.pem" 2>/dev/null
done
)";

// Java's trust manager on a PKCS#12 store: "STORE PASS CHAIN...", one verdict line per chain.
constexpr const char* kTrustCheck = R"(import java.io.*;
import java.security.KeyStore;
import java.security.cert.*;
import javax.net.ssl.*;

public class TrustCheck {
    public static void main(String[] a) throws Exception {
        KeyStore ks = KeyStore.getInstance("PKCS12");
        try (InputStream in = new FileInputStream(a[0])) { ks.load(in, a[1].toCharArray()); }
        TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
        tmf.init(ks);
        X509TrustManager tm = (X509TrustManager) tmf.getTrustManagers()[0];
        System.out.println("anchors " + tm.getAcceptedIssuers().length);
        for (int i = 2; i < a.length; i++) {
            X509Certificate[] chain;
            try (InputStream in = new FileInputStream(a[i])) {
                chain = CertificateFactory.getInstance("X.509").generateCertificates(in).toArray(new X509Certificate[0]);
            }
            try {
                tm.checkServerTrusted(chain, "ECDHE_ECDSA");
                System.out.println("trusted");
            } catch (CertificateException e) {
                System.out.println("refused");
            }
        }
    }
}
)";

bool have(const char* program) { return sh(std::string("command -v ") + program + " >/dev/null 2>&1") == 0; }

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

TEST(TruststoreNames, CasNamedAlikeButForCaseAreEachTrusted) {
    if (!have("keytool") || !have("java") || !have("javac")) GTEST_SKIP() << "Java (keytool, java, javac) is not installed";
    TempDir dir;
    const std::string d = dir.path().string();
    dir.write("make-pki.sh", kMakePki);
    ASSERT_EQ(sh("cd '" + d + "' && sh make-pki.sh 2>&1"), 0);
    dir.write("TrustCheck.java", kTrustCheck);
    ASSERT_EQ(sh("cd '" + d + "' && javac -d classes TrustCheck.java 2>&1"), 0);

    struct Case {
        std::vector<std::string> names;  // the roots stored, in this order
        std::vector<std::string> aliases;
    };
    const std::vector<Case> cases = {
        {{"Root", "ROOT"}, {"root", "root (2)"}},
        {{"ROOT", "Root", "root"}, {"root", "root (2)", "root (3)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"convert", "create-truststore"};
        std::string label;
        for (const auto& n : c.names) {
            args.push_back(d + "/" + n + "-ca.pem");
            label += n + " ";
        }
        SCOPED_TRACE(label);
        args.insert(args.end(), {"-o", d + "/trust.p12", "--password", "names-pw"});
        RunOptions o;
        o.stdin_from_null = true;
        o.env["BRENK_TRUSTSTORE_PASSWORD"] = std::nullopt;
        const auto r = testsupport::brenk(args, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("CA certs in chain: " + std::to_string(c.names.size()) + "\n"), std::string::npos)
            << r.out;

        // keytool lists the entries under the names Java uses: lower-cased, each its own.
        const std::string listing = sh_out("keytool -list -storetype PKCS12 -keystore '" + d +
                                           "/trust.p12' -storepass names-pw 2>&1");
        EXPECT_NE(listing.find("Your keystore contains " + std::to_string(c.names.size()) + " entries"),
                  std::string::npos)
            << listing;
        EXPECT_EQ(count(listing, "trustedCertEntry"), c.names.size()) << listing;
        for (const auto& alias : c.aliases) EXPECT_NE(listing.find("\n" + alias + ", "), std::string::npos) << listing;

        // Every root anchors its own server's chain.
        std::string cmd = "java -cp '" + d + "/classes' TrustCheck '" + d + "/trust.p12' names-pw";
        std::string expected = "anchors " + std::to_string(c.names.size()) + "\n";
        for (const auto& n : c.names) {
            cmd += " '" + d + "/" + n + "-leaf.pem'";
            expected += "trusted\n";
        }
        EXPECT_EQ(sh_out(cmd + " 2>&1"), expected);
    }
}

}  // namespace
