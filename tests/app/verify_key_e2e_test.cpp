// End-to-end tests of verify-key: pair mode, an https:// source and the directory scan, running
// the built binary.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/https_fixture.hpp"
#include "support/support.hpp"
#include "support/yaml.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::brenk;
using testsupport::read_file;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::sh;
using testsupport::TempDir;
using ojson = nlohmann::ordered_json;

// Two EC certificates with their keys, and an RSA key, made once with the openssl command.
class VerifyKeyE2E : public ::testing::Test {
protected:
    // Builds the fixtures once for the whole suite into one shared directory. It makes two
    // self-signed P-256 certificates, a.pem and b.pem, with their keys a.key and b.key, plus a
    // 2048-bit RSA key that has no certificate. ASSERT_EQ leaves setup at the first failed
    // command, and every test reads these files.
    static void SetUpTestSuite() {
        // Allocated on the heap so that it outlives each test; only TearDownTestSuite deletes it.
        dir_ = new TempDir();
        const std::string d = dir_->path().string();
        // Each name gives name.key and name.pem with CN name.test. The large -days value keeps the
        // certificates from expiring while the suite is in use.
        for (const char* name : {"a", "b"})
            ASSERT_EQ(sh("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                         name + ".key -out " + name + ".pem -subj /CN=" + name + ".test/O=Example -days 36500 2>/dev/null"),
                      0);
        // This key exists only to be paired with an EC certificate, which provokes the key-type
        // mismatch.
        ASSERT_EQ(sh("cd " + d + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null"),
                  0);
    }
    // Resets the pointer after deleting it, so fixture() and path() cannot reach a freed
    // directory.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // fixture returns a file's contents, for copying into a test's own directory; path returns the
    // absolute path, for passing on the command line.
    static std::string fixture(const std::string& name) { return read_file(dir_->path() / name); }
    static std::string path(const std::string& name) { return (dir_->path() / name).string(); }

    static TempDir* dir_;
};

TempDir* VerifyKeyE2E::dir_ = nullptr;

// Keys come back in stored order, so comparing the vector checks the field order of the output and
// not just which fields are present.
std::vector<std::string> keys_of(const ojson& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The search resumes one past each hit, so matches may overlap: "aa" occurs twice in "aaa". The
// needles used here cannot overlap.
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// ---- Pair mode -----------------------------------------------------------------------------

TEST_F(VerifyKeyE2E, PairMatchAndMismatch) {
    // Each case holds a certificate, a key, the expected exit status, and a line that must appear
    // in stdout.
    struct Case {
        std::string cert, key;
        int status;
        std::string verdict;
    };
    // A match gives status 0. Both a wrong EC key and an RSA key against an EC certificate give 7;
    // the RSA case is reported by key type in the Details line.
    const Case cases[] = {
        {"a.pem", "a.key", 0, "  Key matches certificate\n"},
        {"a.pem", "b.key", 7, "  Key does NOT match certificate\n"},
        {"b.pem", "rsa.key", 7, "  Details        : Key type mismatch: private key is RSA but certificate uses EC\n"},
    };
    for (const auto& c : cases) {
        // Pair mode: the positional target is the certificate, and --key names its key.
        auto r = brenk({"verify-key", path(c.cert), "--key", path(c.key)});
        EXPECT_EQ(r.status, c.status) << c.cert << " " << c.key << "\n" << r.err;
        EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
        // No file lines in pair mode.
        EXPECT_EQ(r.out.find("Cert file"), std::string::npos);
    }
}

// "vk" is accepted in place of verify-key.
TEST_F(VerifyKeyE2E, PairJsonAndYamlInDeclaredOrder) {
    auto j = brenk({"vk", path("a.pem"), "--key", path("b.key"), "-f", "json"});
    EXPECT_EQ(j.status, 7) << j.err;
    auto v = ojson::parse(j.out);
    // Pair-mode JSON keeps a fixed field order and carries no cert_file or key_file fields; the
    // scan-mode output below differs on both counts.
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"matches", "key_type", "key_size_bits", "cert_subject",
                                                    "cert_public_key_algorithm", "cert_public_key_size_bits",
                                                    "details"}));
    EXPECT_EQ(v["matches"], false);
    EXPECT_EQ(v["details"], "Public key from private key does not match certificate's public key");

    auto y = brenk({"verify-key", path("a.pem"), "--key", path("a.key"), "--format", "yaml"});
    EXPECT_EQ(y.status, 0) << y.err;
    testsupport::YamlNode n = testsupport::load_yaml(y.out);
    EXPECT_TRUE(n["matches"].as<bool>());
    // 256 is the size of the P-256 key made in setup.
    EXPECT_EQ(n["key_size_bits"].as<int>(), 256);
}

// Either half alone is refused with status 2 and the same message.
TEST_F(VerifyKeyE2E, PairingRuleAndComparisonErrors) {
    const std::string pairing =
        "Error: Both target and --key must be provided together, or omit both to auto-discover cert/key pairs in "
        "the directory\n";
    auto no_key = brenk({"verify-key", path("a.pem")});
    EXPECT_EQ(no_key.status, 2);
    EXPECT_EQ(no_key.err, pairing);
    auto no_target = brenk({"verify-key", "--key", path("a.key")});
    EXPECT_EQ(no_target.status, 2);
    EXPECT_EQ(no_target.err, pairing);

    // A comparison error ends the command with its outermost message.
    auto bad_key = brenk({"verify-key", path("a.pem"), "--key", path("a.pem")});
    // A certificate given as the key fails parsing. This is an error (status 2), not a mismatch
    // (7), and stdout stays empty.
    EXPECT_EQ(bad_key.status, 2);
    // rfind at position 0 only matches at the start, so this is a prefix test; the OpenSSL reason
    // after the colon is not pinned.
    EXPECT_EQ(bad_key.err.rfind("Error: Failed to parse private key '" + path("a.pem") + "': ", 0), 0u) << bad_key.err;
    EXPECT_EQ(bad_key.out, "");
}

// ---- An https:// source --------------------------------------------------------------------

// openssl s_server peers serving the probe test certificates (support/https_fixture.hpp).
class VerifyKeyHttps : public peers::HttpsTest {
protected:
    // One server for each certificate, in order.
    std::vector<std::uint16_t> s_servers(const std::vector<std::string>& certs) {
        // Element i of the result is the port serving certs[i]; the tests index ports by case on
        // that basis.
        std::vector<std::uint16_t> ports;
        for (const auto& cert : certs) ports.push_back(s_server(cert));
        return ports;
    }
    // The certificates cover 127.0.0.1 (but other.test): the address reaches the server whatever
    // listens on ::1.
    static std::string url(std::uint16_t port, const std::string& host = "127.0.0.1") {
        return HttpsTest::url(port, host);
    }
    // Runs with SSL_CERT_FILE naming the file (or unset).
    static RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& trust) {
        // SSL_CERT_FILE is only added to o.env when trust is given.
        RunOptions o;
        if (trust) o.env["SSL_CERT_FILE"] = *trust;
        return brenk(args, o);
    }
};

// The server's leaf against a key, with the trust the environment gives.
TEST_F(VerifyKeyHttps, KeyAgainstTheServersCertificate) {
    // ports[0] serves leaf-chain.pem, ports[1] serves leaf.pem and ports[2] serves self.pem; the
    // cases below index them that way.
    const auto ports = s_servers({"leaf-chain.pem", "leaf.pem", "self.pem"});
    // The bundle joins ca.pem and int.pem in the test's log directory. It supplies, through
    // SSL_CERT_FILE, the intermediate that the leaf.pem server does not send.
    const std::string bundle = (logs_.path() / "ca-int.pem").string();
    ASSERT_EQ(sh("cat " + pki_->path("ca.pem") + " " + pki_->path("int.pem") + " > " + bundle), 0);
    struct Case {
        std::uint16_t port;
        std::string trust, key;
        int status;
        std::string verdict, subject;
    };
    // With ca.pem trusted, the chained server's leaf matches leaf.key. client.key against the same
    // leaf gives status 7, which shows that a handshake that succeeds still ends in a real
    // comparison.
    const std::vector<Case> cases = {
        {ports[0], pki_->path("ca.pem"), "leaf.key", 0, "  Key matches certificate\n", "Test Org, Test Leaf"},
        {ports[0], pki_->path("ca.pem"), "client.key", 7, "  Key does NOT match certificate\n", "Test Org, Test Leaf"},
        // What the advice of a failed handshake says to do works: the intermediate in the bundle
        // that SSL_CERT_FILE names, the self-signed certificate as the bundle.
        {ports[1], bundle, "leaf.key", 0, "  Key matches certificate\n", "Test Org, Test Leaf"},
        {ports[2], pki_->path("self.pem"), "self.key", 0, "  Key matches certificate\n", "localhost"},
    };
    for (const auto& c : cases) {
        // The URL stands where the certificate path would be; the key is still read from a file.
        auto r = run({"verify-key", url(c.port), "--key", pki_->path(c.key)}, c.trust);
        EXPECT_EQ(r.status, c.status) << c.trust << " " << c.key << "\n" << r.err;
        EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
        // The subject line shows that the leaf was compared, not an intermediate.
        EXPECT_NE(r.out.find("  Cert subject   : " + c.subject + "\n"), std::string::npos) << r.out;
    }
}

// A failed handshake explains itself to verify-key with only what verify-key has: its target and
// the trust variables. check keeps its own advice, byte for byte; the first line, the chain
// details and the underlying error are the same for both.
TEST_F(VerifyKeyHttps, HandshakeAdviceNamesOnlyWhatTheCommandHas) {
    // Each message is assembled from parts. The first line, the chain details and the underlying
    // error are shared by both commands; only the advice lines differ.
    const std::string host_first =
        "TLS certificate does not match the hostname being validated. The server presented a certificate whose "
        "SANs/CN do not cover the host in the target URL.\n";
    const std::string host_check =
        "  - With --resolve/--connect-to, the target hostname is still what gets validated; check that the address "
        "you redirected to serves a certificate for that name\n"
        "  - Use --sni <name> to send a different SNI value\n"
        "  - Or use --no-verify to inspect the certificate anyway (diagnostic only)";
    // These lines name no options, because verify-key has none of --sni, --resolve or --no-verify.
    const std::string host_vk =
        "  - Use a host name in the URL that the certificate covers\n"
        "  - Or verify the key against the certificate saved as a PEM file";
    // Both commands print this hint; only the advice lines after it differ.
    const std::string trust_hint = "\nHint: OpenSSL could not find the CA certificates needed to verify this chain. "
                                   "Try one of:\n"
                                   "  - Set SSL_CERT_FILE to point to your CA bundle (e.g. "
                                   "/etc/ssl/certs/ca-certificates.crt)\n"
                                   "  - Set SSL_CERT_DIR to your certificates directory\n";
    const std::string trust_check =
        "  - Supply the trust anchor with --ca-cert <ca.pem>\n"
        "  - Use --no-verify to skip certificate verification";
    const std::string trust_vk = "  - Verify the key against the certificate saved as a PEM file";
    // The chain message names the certificate whose issuer could not be found.
    const auto chain_first = [](const std::string& subject) {
        return "TLS chain incomplete: could not build a trusted path to a root CA. The server did not send the "
               "intermediate CA certificate for '" +
               subject +
               "', and brenk does not fetch it from the issuer's AIA URL. This commonly happens when a firewall "
               "blocks the CA's certificate/AIA/OCSP endpoint (e.g. crt.sectigo.com, ocsp.sectigo.com). To "
               "resolve:\n";
    };
    const std::string chain_check =
        "  - Supply the missing intermediate(s) with --ca-cert <chain.pem>\n"
        "  - Or unblock outbound access to the CA's AIA/OCSP endpoints\n"
        "  - Or use --no-verify to skip certificate verification (diagnostic only)";
    // Where check offers --ca-cert, verify-key offers a bundle named by SSL_CERT_FILE.
    const std::string chain_vk =
        "  - Supply the missing intermediate(s) in a CA bundle named by SSL_CERT_FILE\n"
        "  - Or unblock outbound access to the CA's AIA/OCSP endpoints\n"
        "  - Or verify the key against the certificate saved as a PEM file";
    // The hostname and chain messages end with this separator followed by OpenSSL's text. The
    // trust message instead puts the failure right after its first words.
    const std::string underlying = "\n  Underlying error: ";

    // Each kind selects one of the three message shapes built in the switch below.
    enum class Kind { HostName, Trust, Chain };
    struct Case {
        std::string cert;
        std::optional<std::string> trust;
        Kind kind;
        std::string details;
        std::string subject;  // of the chain-incomplete message
        // The default host is one the certificates cover. Only the hostname case changes it, to
        // localhost.
        std::string host = "127.0.0.1";
    };
    // The four cases are: self.pem with no trust gives a trust failure; other-chain.pem reached as
    // localhost gives a hostname failure; leaf.pem with only ca.pem gives a missing issuer at
    // depth 0; leaf-chain.pem with nothing trusted gives a missing issuer at depth 1, naming the
    // intermediate.
    const std::vector<Case> cases = {
        {"self.pem", std::nullopt, Kind::Trust, "depth 0: self-signed certificate (localhost)", ""},
        // A name the certificate does not hold (an address it does not hold fails as "IP address mismatch").
        {"other-chain.pem", pki_->path("ca.pem"), Kind::HostName, "depth 0: hostname mismatch (Test Org, other.test)",
         "", "localhost"},
        {"leaf.pem", pki_->path("ca.pem"), Kind::Chain,
         "depth 0: unable to get local issuer certificate (Test Org, Test Leaf)", "Test Org, Test Leaf"},
        // A private CA's chain without its root trusted.
        {"leaf-chain.pem", std::nullopt, Kind::Chain,
         "depth 1: unable to get local issuer certificate (Probe Test Intermediate)", "Probe Test Intermediate"},
    };
    std::vector<std::string> certs;
    for (const auto& c : cases) certs.push_back(c.cert);
    // Each case gets its own server, so ports[i] belongs to cases[i].
    const auto ports = s_servers(certs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string u = url(ports[i], c.host);
        // The key plays no part, because the handshake fails before any comparison.
        auto vk = run({"verify-key", u, "--key", pki_->path("leaf.key")}, c.trust);
        // The default command, run on the same URL with the same trust, produces the reference
        // text that verify-key's message is compared against.
        auto check = run({u, "--no-trust-check", "--no-diagnose"}, c.trust);
        EXPECT_EQ(vk.status, 2) << c.cert;
        EXPECT_EQ(check.status, 2) << c.cert;
        // A failed handshake prints no report at all.
        EXPECT_TRUE(vk.out.empty()) << vk.out;

        // OpenSSL's own failure text, taken from the output.
        std::string failure;
        // The failure text is cut out so that OpenSSL's exact wording is never pinned. For a trust
        // failure it lies between the head and "\nHint:". Otherwise it runs from the separator to
        // the end, minus the final newline: "...  Underlying error: X\n" gives "X".
        if (c.kind == Kind::Trust) {
            const std::string head = "Error: TLS handshake failed: ";
            // If "\nHint:" were absent, find would return npos and substr would take the rest of
            // the string.
            if (vk.err.rfind(head, 0) == 0) failure = vk.err.substr(head.size(), vk.err.find("\nHint:") - head.size());
        } else if (const auto at = vk.err.find(underlying); at != std::string::npos) {
            failure = vk.err.substr(at + underlying.size(), vk.err.size() - at - underlying.size() - 1);
        }
        // This keeps an empty extraction from making the full-message comparisons below pass on
        // the wrong text.
        EXPECT_NE(failure.find("certificate verify failed"), std::string::npos) << c.cert << "\n" << vk.err;

        // The depth and subject lines come from the case and are identical in both messages.
        const std::string details = "\n  Chain validation details: " + c.details;
        std::string want_check, want_vk;
        switch (c.kind) {
        case Kind::HostName:
            want_check = host_first + host_check + details + underlying + failure;
            want_vk = host_first + host_vk + details + underlying + failure;
            break;
        case Kind::Trust:
            want_check = "TLS handshake failed: " + failure + trust_hint + trust_check + details;
            want_vk = "TLS handshake failed: " + failure + trust_hint + trust_vk + details;
            break;
        case Kind::Chain:
            want_check = chain_first(c.subject) + chain_check + details + underlying + failure;
            want_vk = chain_first(c.subject) + chain_vk + details + underlying + failure;
            break;
        }
        // check prefixes its message with the URL; verify-key's message carries only "Error: ".
        EXPECT_EQ(check.err, "Error: " + u + ": " + want_check + "\n") << c.cert;
        EXPECT_EQ(vk.err, "Error: " + want_vk + "\n") << c.cert;
        // No option that belongs to other commands may appear in verify-key's advice.
        for (const char* option : {"--ca-cert", "--no-verify", "--resolve", "--connect-to", "--sni"})
            EXPECT_EQ(vk.err.find(option), std::string::npos) << c.cert << ": " << option << " in\n" << vk.err;
        // Only in the trust case does check name SSL_CERT_FILE, and there verify-key must name it
        // too. In the chain case verify-key names it on its own, through chain_vk.
        const bool trust_named = check.err.find("SSL_CERT_FILE") != std::string::npos;
        EXPECT_EQ(trust_named, c.kind == Kind::Trust) << check.err;
        if (trust_named) {
            EXPECT_NE(vk.err.find("SSL_CERT_FILE"), std::string::npos) << vk.err;
        }
    }
}

// ---- Directory scan ------------------------------------------------------------------------

TEST_F(VerifyKeyE2E, ScanDefaultDirectoryOnePair) {
    // With neither a target nor --key, the scan runs in '.', so cwd selects the directory.
    TempDir t;
    t.write("server.crt", fixture("a.pem"));
    t.write("server.key", fixture("a.key"));
    RunOptions o;
    o.cwd = t.path();
    auto r = brenk({"verify-key"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The count goes to stderr and quotes the directory as given.
    EXPECT_EQ(r.err, "Found 1 cert/key pair(s) in '.'\n");
    // Paths are shown joined to '.'. With a single pair no "---" separator is printed, which the
    // next check confirms.
    EXPECT_EQ(r.out.rfind("  Cert file      : ./server.crt\n  Key file       : ./server.key\n  Key matches certificate\n", 0),
              0u)
        << r.out;
    EXPECT_EQ(r.out.find("---"), std::string::npos);
}

// Only one, two and target should pair. The others are skipped for the reason noted beside each:
// case, extension, a link on either side, or sitting in a subdirectory.
TEST_F(VerifyKeyE2E, ScanSkipsWhatDoesNotPair) {
    TempDir t;
    t.write("one.crt", fixture("a.pem"));
    t.write("one.key", fixture("a.key"));
    t.write("two.pem", fixture("b.pem"));
    t.write("two.key", fixture("a.key"));       // belongs to another certificate
    t.write("lonely.crt", fixture("a.pem"));    // no key beside it
    t.write("UPPER.PEM", fixture("a.pem"));     // extension must be lower case
    t.write("UPPER.key", fixture("a.key"));
    t.write("x.y.crt.bak", fixture("a.pem"));   // other extension
    t.write("target.crt", fixture("b.pem"));
    t.write("target.key", fixture("b.key"));
    // Links are skipped even when they point at a valid pair; target.crt and target.key still pair
    // as real files.
    fs::create_symlink(t.path() / "target.crt", t.path() / "linked.crt");  // certificate is a link
    fs::create_symlink(t.path() / "target.key", t.path() / "linked.key");
    t.write("keylink.crt", fixture("b.pem"));
    fs::create_symlink(t.path() / "target.key", t.path() / "keylink.key");  // key is a link
    // The scan does not descend into subdirectories.
    fs::create_directories(t.path() / "sub");
    t.write("sub/deep.crt", fixture("a.pem"));
    t.write("sub/deep.key", fixture("a.key"));

    const std::string d = t.path().string();
    auto r = brenk({"verify-key", "--dir", d});
    // The result is 7 because two.pem does not match two.key, even though the other two pairs
    // match.
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err, "Found 3 cert/key pair(s) in '" + d + "'\n");
    // Sorted by certificate path; every report preceded by "---".
    auto one = r.out.find("---\n  Cert file      : " + d + "/one.crt\n  Key file       : " + d + "/one.key\n");
    // Only the certificate line is pinned for target; it is used to check the order.
    auto target = r.out.find("---\n  Cert file      : " + d + "/target.crt\n");
    auto two = r.out.find("---\n  Cert file      : " + d + "/two.pem\n  Key file       : " + d +
                          "/two.key\n  Key does NOT match certificate\n");
    ASSERT_NE(one, std::string::npos) << r.out;
    ASSERT_NE(target, std::string::npos) << r.out;
    ASSERT_NE(two, std::string::npos) << r.out;
    // Byte order gives "one" < "target" < "two", because 'o' < 't' and "ta" < "tw".
    EXPECT_LT(one, target);
    EXPECT_LT(target, two);
    // Exactly three separators means that no skipped file got a report of its own.
    EXPECT_EQ(count_of(r.out, "---\n"), 3u);
    for (const char* skipped : {"lonely", "UPPER", "linked", "keylink", "deep", ".bak"})
        EXPECT_EQ(r.out.find(skipped), std::string::npos) << skipped;
}

// The pair that fails to parse is reported on stderr, prefixed by "cert + key:", and is left out
// of the JSON. The mismatch makes the status 7.
TEST_F(VerifyKeyE2E, ScanJsonWithFailedAndMismatchedPairs) {
    TempDir t;
    t.write("bad.crt", fixture("a.pem"));
    t.write("bad.key", "not a key\n");
    t.write("mis.pem", fixture("a.pem"));
    t.write("mis.key", fixture("b.key"));
    const std::string d = t.path().string();
    auto r = brenk({"verify-key", "--dir", d, "-f", "json"});
    EXPECT_EQ(r.status, 7);
    EXPECT_NE(r.err.find("Error: " + d + "/bad.crt + " + d + "/bad.key: Failed to parse private key '" + d + "/bad.key'"),
              std::string::npos)
        << r.err;
    auto v = ojson::parse(r.out);
    ASSERT_EQ(v.size(), 1u);
    // In scan mode the fields come out in alphabetical order and include cert_file and key_file,
    // unlike in pair mode.
    EXPECT_EQ(keys_of(v[0]), (std::vector<std::string>{"cert_file", "cert_public_key_algorithm",
                                                       "cert_public_key_size_bits", "cert_subject", "details",
                                                       "key_file", "key_size_bits", "key_type", "matches"}));
    EXPECT_EQ(v[0]["cert_file"], d + "/mis.pem");
    EXPECT_EQ(v[0]["key_file"], d + "/mis.key");
    EXPECT_EQ(v[0]["matches"], false);
}

// When no pair yields a result, every format gives status 2. JSON and YAML print an empty list,
// the plain format prints nothing, and the single failed pair gives exactly one error line.
TEST_F(VerifyKeyE2E, ScanOnlyFailuresGivesStatusTwoAndEmptyList) {
    TempDir t;
    t.write("bad.crt", "no certificate here\n");
    t.write("bad.key", fixture("a.key"));
    const std::string d = t.path().string();
    auto j = brenk({"verify-key", "--dir", d, "-f", "json"});
    EXPECT_EQ(j.status, 2);
    EXPECT_EQ(ojson::parse(j.out), ojson::array());
    auto y = brenk({"verify-key", "--dir", d, "-f", "yaml"});
    EXPECT_EQ(y.status, 2);
    EXPECT_EQ(testsupport::load_yaml(y.out).size(), 0u) << y.out;
    auto p = brenk({"verify-key", "--dir", d});
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(count_of(p.err, "Error: "), 1u) << p.err;
}

// Finding no pair is an error of its own kind, and so is a --dir that is a regular file or does
// not exist.
TEST_F(VerifyKeyE2E, ScanDirectoryErrors) {
    TempDir t;
    t.write("only.crt", fixture("a.pem"));
    t.write("file.txt", "x");
    const std::string d = t.path().string();
    auto none = brenk({"verify-key", "--dir", d});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "Error: No matching cert/key pairs found in '" + d +
                            "'. Looking for .crt/.pem files with a matching .key file (same base name, e.g. server.crt "
                            "+ server.key)\n");
    for (const std::string& not_dir : {d + "/file.txt", d + "/missing"}) {
        auto r = brenk({"verify-key", "--dir", not_dir});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Error: '" + not_dir + "' is not a directory\n");
    }
}

}  // namespace
