// Truststore entry names end to end: Java folds the case of entry names, so CAs whose names
// differ only in case must still become separate entries, each trusted; a name beyond what a
// friendly name holds must not break the store.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::sh;
using testsupport::sh_out;
using testsupport::TempDir;

// A root named CN with a server leaf of its own, as STEM-ca.pem and STEM-leaf.pem.
constexpr const char* kMakePki = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:server.example.com\n' > leaf.ext
pki() {
  key "$1-ca.key"; key "$1-leaf.key"
  openssl req -utf8 -x509 -new -key "$1-ca.key" -subj "/CN=$2" -days 36500 -out "$1-ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -new -key "$1-leaf.key" -subj "/CN=server.example.com" -out "$1-leaf.csr"
  openssl x509 -req -in "$1-leaf.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -set_serial 7 -days 36500 \
    -extfile leaf.ext -out "$1-leaf.pem" 2>/dev/null
}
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
        for (String alias : java.util.Collections.list(ks.aliases())) {
            StringBuilder b = new StringBuilder("alias ");
            for (char c : alias.toCharArray()) b.append(c < 0x80 ? String.valueOf(c) : String.format("\\u%04x", (int) c));
            System.out.println(b);
        }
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

// The roots: the file stem and the common name.
struct Root {
    std::string stem, cn;
};
const std::vector<Root> kRoots = {
    {"Root", "Root"},
    {"ROOT", "ROOT"},
    {"root", "root"},
    {"uber1", "\u00dcber Root CA"},
    {"uber2", "\u00fcber root ca"},
    {"uber3", "\u00dcBER ROOT CA"},
    {"emoji", "Emoji CA \U0001F600"},
    {"kelvin", "Kelvin CA"},
    {"kelvin-sign", "\u212Aelvin CA"},
    {"i-dot", "\u0130nfo CA"},
    {"i-combining", "i\u0307nfo CA"},
};

// The lines of `text` that start with `prefix`, sorted.
std::multiset<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::multiset<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind(prefix, 0) == 0) out.insert(line);
        pos = end + 1;
    }
    return out;
}

TEST(TruststoreNames, CasNamedAlikeButForCaseAreEachTrusted) {
    if (!have("keytool") || !have("java") || !have("javac")) GTEST_SKIP() << "Java (keytool, java, javac) is not installed";
    TempDir dir;
    const std::string d = dir.path().string();
    std::string script = kMakePki;
    for (const auto& root : kRoots) script += "pki '" + root.stem + "' '" + root.cn + "'\n";
    dir.write("make-pki.sh", script);
    ASSERT_EQ(sh("cd '" + d + "' && sh make-pki.sh 2>&1"), 0);
    dir.write("TrustCheck.java", kTrustCheck);
    ASSERT_EQ(sh("cd '" + d + "' && javac -d classes TrustCheck.java 2>&1"), 0);

    struct Case {
        std::vector<std::string> stems;    // the roots stored, in this order
        std::vector<std::string> aliases;  // as Java holds them, non-ASCII as \uXXXX
    };
    const std::vector<Case> cases = {
        {{"Root", "ROOT"}, {"root", "root (2)"}},
        {{"ROOT", "Root", "root"}, {"root", "root (2)", "root (3)"}},
        // Java lower-cases all of Unicode; a friendly name holds no character beyond U+FFFF.
        {{"uber1", "uber2", "uber3", "emoji", "kelvin", "kelvin-sign", "i-dot", "i-combining"},
         {"\\u00fcber root ca", "\\u00fcber root ca (2)", "\\u00fcber root ca (3)", "emoji ca \\ufffd", "kelvin ca",
          "kelvin ca (2)", "i\\u0307nfo ca", "i\\u0307nfo ca (2)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"convert", "create-truststore"};
        std::string label;
        for (const auto& n : c.stems) {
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
        EXPECT_NE(r.out.find("CA certs in chain: " + std::to_string(c.stems.size()) + "\n"), std::string::npos)
            << r.out;

        // keytool lists the entries under the names Java uses: lower-cased, each its own.
        const std::string listing = sh_out("keytool -list -storetype PKCS12 -keystore '" + d +
                                           "/trust.p12' -storepass names-pw 2>&1");
        EXPECT_NE(listing.find("Your keystore contains " + std::to_string(c.stems.size()) + " entries"),
                  std::string::npos)
            << listing;
        EXPECT_EQ(count(listing, "trustedCertEntry"), c.stems.size()) << listing;
        for (const auto& alias : c.aliases) {
            if (alias.find('\\') == std::string::npos) {  // keytool may not print the others as they are
                EXPECT_NE(listing.find("\n" + alias + ", "), std::string::npos) << listing;
            }
        }

        // Every root anchors its own server's chain.
        std::string cmd = "java -cp '" + d + "/classes' TrustCheck '" + d + "/trust.p12' names-pw";
        std::string expected = "anchors " + std::to_string(c.stems.size()) + "\n";
        for (const auto& n : c.stems) {
            cmd += " '" + d + "/" + n + "-leaf.pem'";
            expected += "trusted\n";
        }
        const std::string checked = sh_out(cmd + " 2>&1");
        std::multiset<std::string> aliases;
        for (const auto& a : c.aliases) aliases.insert("alias " + a);
        EXPECT_EQ(lines_starting(checked, "alias "), aliases) << checked;
        std::string verdicts;
        for (std::size_t pos = 0, end; pos < checked.size(); pos = end + 1) {
            end = checked.find('\n', pos);
            if (end == std::string::npos) end = checked.size();
            if (checked.compare(pos, 6, "alias ") != 0) verdicts += checked.substr(pos, end - pos) + "\n";
        }
        EXPECT_EQ(verdicts, expected) << checked;
    }
}

}  // namespace
