/*
 * Tests the certificate compliance rules, which turn `cert::CertInfo` records into findings of
 * severity, category and message, plus a compliant flag per record and for the whole chain. The
 * fixtures build a compliant leaf and CA relative to the fixed clock `kNow`. Most tests change one
 * field, run `check_chain_compliance_at` with that clock so day counts are exact, and match
 * findings by their exact text. Other tests call the helper rules directly, check the JSON form of
 * a report, and feed in a record extracted from a generated DER certificate.
 */
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cert/compliance.hpp"
#include "support/cert_fixtures.hpp"

namespace {

using compliance::Finding;
using compliance::Severity;
using namespace std::chrono;

// Fixed evaluation instant, passed to every `_at` call; every validity date below is an offset
// from it, so expected day counts never depend on the real clock.
const sys_seconds kNow = sys_days{year{2030} / 6 / 15} + hours{12};
// Offsets built from whole days; several cases add or subtract single seconds to probe how partial
// days are truncated.
constexpr auto kDay = seconds{86400};

// Dates in `CertInfo` are strings, so every offset is written out as RFC 3339 text, and the rules
// parse it back.
std::string at(sys_seconds t) { return cert::format_rfc3339(t); }

// A compliant leaf: EC P-256, ECDSA/SHA-256, 210-day validity, two SCTs, serverAuth.
cert::CertInfo good_leaf() {
    cert::CertInfo c;
    c.index = 0;
    c.subject = "CN=shop.example.com";
    c.common_name = "shop.example.com";
    c.subject_alternative_names = {"DNS:shop.example.com"};
    // Ten days back to 200 days ahead gives the 210-day validity and the "200 more days" that the
    // rule-order test expects.
    c.not_before = at(kNow - 10 * kDay);
    c.not_after = at(kNow + 200 * kDay);
    c.ct_present = true;
    c.sct_count = 2;
    // The signature table test maps this OID to "ECDSA with SHA-256", a compliant algorithm.
    c.signature_algorithm = "1.2.840.10045.4.3.2";
    c.public_key_algorithm = "EC";
    c.public_key_size_bits = 256;
    // The EKU is optional; when it is reset, the EKU rule emits nothing.
    c.extended_key_usage = std::vector<std::string>{"serverAuth"};
    return c;
}

// Copies the leaf so every leaf rule still passes, then makes it a CA. Index 0 marks the leaf, so
// callers must pass a nonzero index for the CA rules to apply.
cert::CertInfo good_ca(std::uint64_t index) {
    cert::CertInfo c = good_leaf();
    c.index = index;
    c.subject = "CN=Example Issuing CA";
    c.common_name = "Example Issuing CA";
    // Empty SANs are harmless here, because the SAN rule is not run for records with a nonzero
    // index.
    c.subject_alternative_names.clear();
    c.extended_key_usage.reset();
    // The first field is the CA flag; the CA test sets it to false to trigger the intermediate
    // warning.
    c.basic_constraints = cert::BasicConstraintsInfo{true, 0};
    // keyCertSign is the usage whose absence the CA rules warn about.
    c.key_usage = std::vector<std::string>{"keyCertSign", "cRLSign"};
    return c;
}

// Renders all findings, one per line, for use in assertion failure messages.
std::string show(const std::vector<Finding>& fs) {
    std::string out;
    for (const auto& f : fs) out += fmt::format("  [{}] {}: {}\n", compliance::severity_name(f.severity), f.category, f.message);
    return out;
}

// Requires an exact match on all three fields, so any change to the wording of a message breaks
// the tests that use this.
bool has(const std::vector<Finding>& fs, Severity s, const std::string& category, const std::string& message) {
    for (const auto& f : fs)
        if (f.severity == s && f.category == category && f.message == message) return true;
    return false;
}

// Checks only that a category is present, for rules whose wording a test does not pin down.
bool has_category(const std::vector<Finding>& fs, const std::string& category) {
    for (const auto& f : fs)
        if (f.category == category) return true;
    return false;
}

// The vector comparison checks both the set of findings and their order: key size, signature,
// expiry, validity, CT, SAN, then EKU. It also checks that nothing extra is emitted.
TEST(Compliance, GoodLeafFindingsInRuleOrder) {
    auto report = compliance::check_chain_compliance_at({good_leaf()}, kNow);
    ASSERT_EQ(report.certificates.size(), 1u);
    const auto& r = report.certificates[0];
    std::vector<std::string> got;
    for (const auto& f : r.findings)
        got.push_back(fmt::format("{}|{}|{}", compliance::severity_name(f.severity), f.category, f.message));
    std::vector<std::string> want = {
        "info|Key Size|EC 256 bits meets requirements",
        "info|Signature Algorithm|ECDSA with SHA-256: Compliant signature algorithm",
        "info|Expiry|Certificate valid for 200 more days",
        "info|Validity Period|Certificate validity period: 210 days (within 398-day limit)",
        "info|Certificate Transparency|Certificate Transparency: 2 SCT(s) embedded (compliant with CT policy)",
        "info|SAN|1 SAN(s) present",
        "info|Extended Key Usage|serverAuth present (required for TLS server certificates)",
    };
    // An extra or reordered finding fails here, even when every expected line is present.
    EXPECT_EQ(got, want);
    EXPECT_TRUE(r.compliant);
    EXPECT_TRUE(report.chain_compliant);
    EXPECT_EQ(r.subject, "CN=shop.example.com");
    // The report carries the subject and CN, though the JSON test shows that only the subject is
    // serialized.
    EXPECT_EQ(r.common_name, "shop.example.com");
}

// Each case changes one field of a fresh leaf. In every row here, `compliant` is false exactly
// when the expected finding is an error, so warnings and infos never make a record noncompliant.
TEST(Compliance, EachRuleFires) {
    struct Case {
        std::string name;
        std::function<void(cert::CertInfo&)> change;
        Severity severity;
        std::string category;
        std::string message;
        bool compliant;
    };
    // The RSA advisory is a separate "Key Algorithm" finding, added after the key size finding for
    // RSA keys.
    const std::string rsa_advice = "Consider ECDSA P-256 for better performance with security equivalent to RSA 3072";
    // Expiry trace: the number of days is the remaining seconds truncated toward zero. So 31d−1s
    // gives 30 and a warning, 31d gives an info, and 91d gives "valid for N more days". A date
    // 2d+5s in the past gives −2, not −3, and stays a warning unless `is_expired` is set. A set
    // `is_expired` takes precedence and echoes the raw `not_after` text, even when that text is
    // unparseable.
    std::vector<Case> cases = {
        {"no key details", [](auto& c) { c.public_key_size_bits.reset(); }, Severity::Info, "Key Size",
         "Public key information not available (use --extensions to extract)", true},
        {"RSA 2047", [](auto& c) { c.public_key_algorithm = "RSA"; c.public_key_size_bits = 2047; }, Severity::Error, "Key Size",
         "RSA key size 2047 bits is below the minimum 2048 bits required by the CA/Browser Forum Baseline Requirements", false},
        {"RSA 2048", [](auto& c) { c.public_key_algorithm = "RSA"; c.public_key_size_bits = 2048; }, Severity::Warning, "Key Size",
         "RSA 2048 meets the minimum requirement; RSA 3072 or larger, or ECDSA P-256, is recommended for stronger security", true},
        {"RSA advisory", [](auto& c) { c.public_key_algorithm = "RSA"; c.public_key_size_bits = 4096; }, Severity::Info,
         "Key Algorithm", rsa_advice, true},
        {"EC 255", [](auto& c) { c.public_key_size_bits = 255; }, Severity::Error, "Key Size",
         "EC key size 255 bits is below the minimum 256 bits (P-256)", false},
        {"SHA-1", [](auto& c) { c.signature_algorithm = "1.2.840.113549.1.1.5"; }, Severity::Error, "Signature Algorithm",
         "SHA-1 with RSA: SHA-1 signatures are insecure and rejected by all major browsers since 2017", false},
        {"MD5", [](auto& c) { c.signature_algorithm = "1.2.840.113549.1.1.4"; }, Severity::Error, "Signature Algorithm",
         "MD5 with RSA: MD5 signatures are cryptographically broken and must not be used", false},
        {"RSA-PSS", [](auto& c) { c.signature_algorithm = "1.2.840.113549.1.1.10"; }, Severity::Info, "Signature Algorithm",
         "RSA-PSS: Compliant signature algorithm", true},
        {"unknown signature", [](auto& c) { c.signature_algorithm = "1.2.840.10040.4.3"; }, Severity::Info,
         "Signature Algorithm", "Signature algorithm OID: 1.2.840.10040.4.3", true},
        {"expired flag wins over an unreadable date",
         [](auto& c) { c.is_expired = true; c.not_after = "not a date"; }, Severity::Error, "Expiry",
         "Certificate is EXPIRED (expired not a date)", false},
        {"exactly 31 days", [](auto& c) { c.not_after = at(kNow + 31 * kDay); }, Severity::Info, "Expiry",
         "Certificate expires in 31 days (" + at(kNow + 31 * kDay) + ")", true},
        {"a second under 31 days", [](auto& c) { c.not_after = at(kNow + 31 * kDay - seconds{1}); }, Severity::Warning,
         "Expiry", "Certificate expires in 30 days (" + at(kNow + 31 * kDay - seconds{1}) + "). Renewal recommended.", true},
        {"exactly 91 days", [](auto& c) { c.not_after = at(kNow + 91 * kDay); }, Severity::Info, "Expiry",
         "Certificate valid for 91 more days", true},
        {"a second under 91 days", [](auto& c) { c.not_after = at(kNow + 91 * kDay - seconds{1}); }, Severity::Info, "Expiry",
         "Certificate expires in 90 days (" + at(kNow + 91 * kDay - seconds{1}) + ")", true},
        {"ended but not flagged", [](auto& c) { c.not_after = at(kNow - 2 * kDay - seconds{5}); }, Severity::Warning, "Expiry",
         "Certificate expires in -2 days (" + at(kNow - 2 * kDay - seconds{5}) + "). Renewal recommended.", true},
        {"398 days 23 hours", [](auto& c) { c.not_before = at(kNow - 10 * kDay); c.not_after = at(kNow - 10 * kDay + 398 * kDay + hours{23}); },
         Severity::Info, "Validity Period", "Certificate validity period: 398 days (within 398-day limit)", true},
        {"399 days", [](auto& c) { c.not_before = at(kNow - 10 * kDay); c.not_after = at(kNow - 10 * kDay + 399 * kDay); },
         Severity::Warning, "Validity Period",
         "Certificate validity of 399 days exceeds CA/B Forum maximum of 398 days (since Sep 2020). Publicly-trusted CAs "
         "must not issue certificates with longer validity.",
         true},
        {"SCTs without count", [](auto& c) { c.sct_count.reset(); }, Severity::Info, "Certificate Transparency",
         "Certificate Transparency: SCTs present", true},
        {"no SCTs", [](auto& c) { c.ct_present = false; c.sct_count.reset(); }, Severity::Warning, "Certificate Transparency",
         "No embedded SCTs found. Chrome and other browsers require Certificate Transparency for publicly-trusted "
         "certificates. SCTs may be delivered via TLS extension or OCSP stapling instead.",
         true},
        {"no SANs", [](auto& c) { c.subject_alternative_names.clear(); }, Severity::Error, "SAN",
         "No Subject Alternative Names found. SANs are required for all publicly-trusted certificates since 2018 (CA/B "
         "Forum BR). All major browsers reject certificates without SANs.",
         false},
        {"common name only among IP names", [](auto& c) { c.subject_alternative_names = {"IP:192.0.2.1", "IP:::1"}; },
         Severity::Warning, "SAN",
         "Common Name 'shop.example.com' is not included in SANs. Per RFC 6125, the CN should also be present as a SAN.",
         true},
        {"bare wildcard", [](auto& c) { c.subject_alternative_names.push_back("DNS:*"); }, Severity::Error, "SAN",
         "Invalid wildcard '*': wildcards must only appear as the leftmost label (e.g., *.example.com)", false},
        {"inner wildcard", [](auto& c) { c.subject_alternative_names.push_back("DNS:a.*.b"); }, Severity::Error, "SAN",
         "Invalid wildcard 'a.*.b': wildcards must only appear as the leftmost label (e.g., *.example.com)", false},
        {"no serverAuth", [](auto& c) { c.extended_key_usage = std::vector<std::string>{"clientAuth", "codeSigning"}; },
         Severity::Warning, "Extended Key Usage",
         "serverAuth not found in EKU (found: clientAuth, codeSigning). TLS server certificates should include serverAuth.",
         true},
    };
    // Each case starts from a new `good_leaf()`, so the changes never accumulate between cases.
    for (const auto& c : cases) {
        auto leaf = good_leaf();
        c.change(leaf);
        auto report = compliance::check_chain_compliance_at({leaf}, kNow);
        const auto& fs = report.certificates.at(0).findings;
        EXPECT_TRUE(has(fs, c.severity, c.category, c.message)) << c.name << "\n" << show(fs);
        EXPECT_EQ(report.certificates[0].compliant, c.compliant) << c.name;
        // With a single record, the chain flag must equal that record's flag.
        EXPECT_EQ(report.chain_compliant, c.compliant) << c.name;
    }
}

// Each OID must produce exactly one Signature Algorithm finding, worded "name: text". Only the
// three error rows may make the chain noncompliant.
TEST(Compliance, EverySignatureAlgorithmRow) {
    const std::string ok = "Compliant signature algorithm";
    const struct Row {
        const char* oid;
        std::string name;
        Severity severity;
        std::string text;
    } rows[] = {
        {"1.3.101.112", "Ed25519", Severity::Info, ok},
        {"1.3.101.113", "Ed448", Severity::Info, ok},
        {"1.2.840.10045.4.3.2", "ECDSA with SHA-256", Severity::Info, ok},
        {"1.2.840.10045.4.3.3", "ECDSA with SHA-384", Severity::Info, ok},
        {"1.2.840.10045.4.3.4", "ECDSA with SHA-512", Severity::Info, ok},
        {"1.2.840.113549.1.1.11", "SHA-256 with RSA", Severity::Info, ok},
        {"1.2.840.113549.1.1.12", "SHA-384 with RSA", Severity::Info, ok},
        {"1.2.840.113549.1.1.13", "SHA-512 with RSA", Severity::Info, ok},
        {"1.2.840.113549.1.1.10", "RSA-PSS", Severity::Info, ok},
        {"1.2.840.113549.1.1.5", "SHA-1 with RSA", Severity::Error,
         "SHA-1 signatures are insecure and rejected by all major browsers since 2017"},
        {"1.2.840.113549.1.1.4", "MD5 with RSA", Severity::Error,
         "MD5 signatures are cryptographically broken and must not be used"},
        {"1.2.840.113549.1.1.2", "MD2 with RSA", Severity::Error,
         "MD2 signatures are cryptographically broken and must not be used"},
    };
    for (const auto& row : rows) {
        auto leaf = good_leaf();
        leaf.signature_algorithm = row.oid;
        auto report = compliance::check_chain_compliance_at({leaf}, kNow);
        const auto& fs = report.certificates.at(0).findings;
        int signature_findings = 0;
        // The bool from the comparison adds 0 or 1, so this counts the matching findings.
        for (const auto& f : fs) signature_findings += f.category == "Signature Algorithm";
        EXPECT_EQ(signature_findings, 1) << row.oid << "\n" << show(fs);
        EXPECT_TRUE(has(fs, row.severity, "Signature Algorithm", row.name + ": " + row.text)) << row.oid << "\n" << show(fs);
        EXPECT_EQ(report.chain_compliant, row.severity != Severity::Error) << row.oid;
    }
}

// Rules with missing or unusable input stay silent rather than reporting. Without a signature or
// EKU, those rules emit nothing. An unparseable `not_before` (month 13) suppresses the
// validity-period rule.
TEST(Compliance, SilentRulesAndSkippedNameChecks) {
    auto leaf = good_leaf();
    leaf.signature_algorithm.reset();
    leaf.extended_key_usage.reset();
    leaf.not_before = "2030-13-01T00:00:00Z";
    auto fs = compliance::check_chain_compliance_at({leaf}, kNow).certificates[0].findings;
    EXPECT_FALSE(has_category(fs, "Signature Algorithm")) << show(fs);
    EXPECT_FALSE(has_category(fs, "Extended Key Usage"));
    EXPECT_FALSE(has_category(fs, "Validity Period"));

    leaf = good_leaf();
    // Without `is_expired`, an unreadable `not_after` produces no Expiry finding at all. Compare
    // the flagged case above, which still errors.
    leaf.not_after = "tomorrow";
    fs = compliance::check_chain_compliance_at({leaf}, kNow).certificates[0].findings;
    EXPECT_FALSE(has_category(fs, "Expiry"));

    // Without names neither the common-name nor the wildcard rule runs; the EKU rule still does.
    leaf = good_leaf();
    // The only SAN finding expected is the missing-SANs error. The malformed CN is never examined,
    // because both name checks need SAN entries.
    leaf.subject_alternative_names.clear();
    leaf.common_name = "*bad";
    fs = compliance::check_chain_compliance_at({leaf}, kNow).certificates[0].findings;
    int san = 0;
    for (const auto& f : fs) san += f.category == "SAN";
    EXPECT_EQ(san, 1) << show(fs);
    EXPECT_TRUE(has_category(fs, "Extended Key Usage"));

    // Wildcards in the leftmost label pass, whatever follows.
    leaf = good_leaf();
    // Entries that start with a wildcard label pass, including "*.*.b" and a URI entry, while
    // "a.*.b" and "*" fail. All four entries are counted.
    leaf.subject_alternative_names = {"DNS:shop.example.com", "DNS:*.a.b", "DNS:*.*.b", "URI:https://*.example.com"};
    fs = compliance::check_chain_compliance_at({leaf}, kNow).certificates[0].findings;
    EXPECT_TRUE(has(fs, Severity::Info, "SAN", "4 SAN(s) present"));
    for (const auto& f : fs) EXPECT_EQ(f.message.find("Invalid wildcard"), std::string::npos) << f.message;
}

// CA checks are chosen by each record's `index` field, not by its position. The report keeps the
// input order, so the leaf appears third.
TEST(Compliance, CaRulesApplyToEveryRecordButIndexZero) {
    auto ca_false = good_ca(1);
    // CA=false plus a key usage without keyCertSign yields two warnings, and the record stays
    // compliant.
    ca_false.basic_constraints = cert::BasicConstraintsInfo{false, std::nullopt};
    ca_false.key_usage = std::vector<std::string>{"digitalSignature"};
    // When both extensions are absent, neither the Basic Constraints rule nor the Key Usage rule
    // reports anything.
    auto bare = good_ca(2);
    bare.basic_constraints.reset();
    bare.key_usage.reset();
    // Sorted so that the leaf is not first.
    auto report = compliance::check_chain_compliance_at({good_ca(3), ca_false, good_leaf(), bare}, kNow);
    ASSERT_EQ(report.certificates.size(), 4u);
    const auto& ok = report.certificates[0].findings;
    EXPECT_TRUE(has(ok, Severity::Info, "Basic Constraints", "CA certificate: basicConstraints CA=true"));
    // A CA that has keyCertSign gets no Key Usage finding, and as a non-leaf it gets no SAN
    // finding.
    EXPECT_FALSE(has_category(ok, "Key Usage"));
    EXPECT_FALSE(has_category(ok, "SAN")) << show(ok);
    const auto& bad = report.certificates[1].findings;
    EXPECT_TRUE(has(bad, Severity::Warning, "Basic Constraints",
                    "Intermediate certificate has basicConstraints with CA=false. CA certificates must have CA=true."));
    EXPECT_TRUE(has(bad, Severity::Warning, "Key Usage", "CA certificate missing keyCertSign in Key Usage"));
    EXPECT_TRUE(report.certificates[1].compliant);
    // The report copies each record's own index, so position 2 holds the index-0 leaf.
    EXPECT_EQ(report.certificates[2].index, 0u);
    EXPECT_TRUE(has_category(report.certificates[2].findings, "SAN"));
    EXPECT_FALSE(has_category(report.certificates[3].findings, "Basic Constraints"));
    EXPECT_FALSE(has_category(report.certificates[3].findings, "Key Usage"));
    EXPECT_TRUE(report.chain_compliant);

    // One expired CA makes only its own record noncompliant. The chain flag is false because it
    // requires every record to be compliant.
    auto expired = good_ca(1);
    expired.is_expired = true;
    report = compliance::check_chain_compliance_at({good_leaf(), expired}, kNow);
    EXPECT_TRUE(report.certificates[0].compliant);
    EXPECT_FALSE(report.certificates[1].compliant);
    EXPECT_FALSE(report.chain_compliant);
}

TEST(Compliance, EmptyChainIsCompliant) {
    // The call without `_at` is enough here, because an empty chain evaluates no dates. With no
    // records, the chain counts as compliant.
    auto report = compliance::check_chain_compliance({});
    EXPECT_TRUE(report.certificates.empty());
    EXPECT_TRUE(report.chain_compliant);
    // The serialized top level has exactly these two keys.
    EXPECT_EQ(compliance::to_json_value(report).dump(), R"({"certificates":[],"chain_compliant":true})");
}

// Calls the key size rule directly. The algorithm name is classified, and the message echoes the
// name exactly as it was given.
TEST(Compliance, KeySizeRule) {
    struct Case {
        std::string alg;
        std::uint32_t bits;
        std::vector<std::string> want;  // "severity|category|message"
    };
    const std::string advice = "info|Key Algorithm|Consider ECDSA P-256 for better performance with security equivalent to RSA 3072";
    // "rsaEncryption" and "RSA-PSS" count as RSA and get the advisory. "ECDSA", "ec" and "EC" use
    // the 256-bit EC minimum. "Ed25519", "DSA" and "RS" all fall to the generic "Verify CA
    // support" info.
    std::vector<Case> cases = {
        {"rsaEncryption", 1024,
         {"error|Key Size|RSA key size 1024 bits is below the minimum 2048 bits required by the CA/Browser Forum Baseline Requirements",
          advice}},
        {"RSA-PSS", 3072, {"info|Key Size|RSA 3072 bits meets requirements", advice}},
        {"ECDSA", 256, {"info|Key Size|ECDSA 256 bits meets requirements"}},
        {"ec", 384, {"info|Key Size|ec 384 bits meets requirements"}},
        {"EC", 255, {"error|Key Size|EC key size 255 bits is below the minimum 256 bits (P-256)"}},
        {"Ed25519", 256, {"info|Key Size|Key algorithm: Ed25519 (256 bits). Verify CA support."}},
        {"DSA", 2048, {"info|Key Size|Key algorithm: DSA (2048 bits). Verify CA support."}},
        {"RS", 512, {"info|Key Size|Key algorithm: RS (512 bits). Verify CA support."}},
    };
    // The whole vector is compared, so the number of findings and their order matter.
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& f : compliance::key_size_findings(c.alg, c.bits))
            got.push_back(fmt::format("{}|{}|{}", compliance::severity_name(f.severity), f.category, f.message));
        EXPECT_EQ(got, c.want) << c.alg;
    }
}

// The CN matches a "DNS:" entry case-insensitively, including non-ASCII letters. The "DNS:" prefix
// itself must match case-sensitively, and entries no longer than the prefix are ignored.
TEST(Compliance, CommonNameAmongDnsNames) {
    struct Case {
        std::optional<std::string> cn;
        std::vector<std::string> names;
        bool warns;
    };
    // The last row warns because "DNS" is too short to carry the prefix, while the row before it
    // matches an empty CN against the empty name after "DNS:".
    std::vector<Case> cases = {
        {"Shop.A.B", {"DNS:shop.a.b"}, false},
        {"\xC3\x89" "cole.example", {"DNS:\xC3\xA9" "cole.example"}, false},  // Unicode lower-casing
        {"shop.a.b", {"dns:shop.a.b", "IP:192.0.2.1"}, true},                 // prefix is case-sensitive
        {"shop.a.b", {}, true},
        {"shop.a.b", {"DNS:"}, true},
        {std::nullopt, {"DNS:x"}, false},
        {"", {"DNS:"}, false},
        {"", {"DNS"}, true},  // an entry must be longer than the prefix
    };
    for (const auto& c : cases) {
        // Returns a warning only when a CN is present and no qualifying DNS entry equals it;
        // without a CN it returns nothing.
        auto f = compliance::cn_in_sans_finding(c.cn, c.names);
        EXPECT_EQ(f.has_value(), c.warns) << c.cn.value_or("<none>");
        if (f) {
            EXPECT_EQ(f->severity, Severity::Warning);
            // Dereferencing `cn` is fine here, because every warning row in the table supplies a
            // CN.
            EXPECT_EQ(f->message, "Common Name '" + *c.cn +
                                      "' is not included in SANs. Per RFC 6125, the CN should also be present as a SAN.");
        }
    }
}

// Classifies algorithms by name rather than OID. The wording differs from the OID path: "CAs and
// browsers", and a combined MD5/MD2 sentence. A name containing both MD5 and SHA1 gets the MD5
// message.
TEST(Compliance, SignatureByName) {
    struct Case {
        std::string name;
        std::optional<std::string> want;
    };
    // Unrecognized names, including the empty string, yield no finding at all rather than an info.
    std::vector<Case> cases = {
        {"sha1WithRSAEncryption",
         "error|sha1WithRSAEncryption: SHA-1 signatures are insecure and rejected by all major CAs and browsers since 2017"},
        {"RSA-SHA-1", "error|RSA-SHA-1: SHA-1 signatures are insecure and rejected by all major CAs and browsers since 2017"},
        {"md5WithRSAEncryption",
         "error|md5WithRSAEncryption: MD5 and MD2 signatures are cryptographically broken and must not be used"},
        {"MD5-SHA1", "error|MD5-SHA1: MD5 and MD2 signatures are cryptographically broken and must not be used"},
        {"ecdsa-with-SHA256", "info|Signature algorithm 'ecdsa-with-SHA256' is compliant"},
        {"ED25519", "info|Signature algorithm 'ED25519' is compliant"},
        {"rsassaPss", "info|Signature algorithm 'rsassaPss' is compliant"},
        {"dsa_with_SHA224", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = compliance::signature_name_finding(c.name);
        // `ASSERT` stops the test on a mismatch in presence, so `*c.want` below is only read when
        // it holds a value.
        ASSERT_EQ(f.has_value(), c.want.has_value()) << c.name;
        if (f) {
            EXPECT_EQ(f->category, "Signature Algorithm");
            EXPECT_EQ(fmt::format("{}|{}", compliance::severity_name(f->severity), f->message), *c.want);
        }
    }
}

TEST(Compliance, ReportJsonShape) {
    auto leaf = good_leaf();
    // Removing the CN and SANs forces the SAN error, so both compliant flags serialize as false.
    leaf.common_name.reset();
    leaf.subject_alternative_names.clear();
    auto report = compliance::check_chain_compliance_at({leaf}, kNow);
    auto j = compliance::to_json_value(report);
    std::vector<std::string> keys;
    // Iterates keys in the stored order, which the test expects to be insertion order and not
    // alphabetical.
    for (auto it = j["certificates"][0].begin(); it != j["certificates"][0].end(); ++it) keys.push_back(it.key());
    // Only these four keys are serialized per record; the common name is left out.
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "subject", "findings", "compliant"}));
    EXPECT_EQ(j["certificates"][0]["compliant"], false);
    EXPECT_EQ(j["chain_compliant"], false);
    // The first finding is still the key size info, which shows that findings keep rule order in
    // JSON as well.
    EXPECT_EQ(j["certificates"][0]["findings"][0].dump(),
              R"({"severity":"info","category":"Key Size","message":"EC 256 bits meets requirements"})");
}

// Records extracted from a real certificate feed the rules as the pipeline does.
TEST(Compliance, ExtractedLeafRecord) {
    // RSA 2048 is expected to produce the "meets the minimum" warning, not an error.
    auto key = certfx::gen_key("RSA:2048");
    certfx::Spec spec;
    spec.subject_key = key.get();
    // The two times span 91 days, and both lie long before `kNow`, so the extracted record comes
    // out expired.
    spec.not_before = "20200101000000Z";
    spec.not_after = "20200401000000Z";
    // The SAN omits the subject's CN, and the EKU lacks serverAuth, so each produces a warning
    // below.
    spec.exts = {{NID_subject_alt_name, "DNS:other.example.com"}, {NID_ext_key_usage, "clientAuth"}};
    auto der = certfx::make_der(spec);
    auto x = certfx::parse(der);
    // The result is wrapped twice; both layers must hold a value before the double dereference
    // below.
    auto info = cert::process_certificate_at(x.get(), der, 0, {false, true, true}, kNow);
    ASSERT_TRUE(info && *info);
    auto fs = compliance::check_chain_compliance_at({**info}, kNow).certificates[0].findings;
    EXPECT_TRUE(has(fs, Severity::Warning, "Key Size",
                    "RSA 2048 meets the minimum requirement; RSA 3072 or larger, or ECDSA P-256, is recommended for "
                    "stronger security"));
    // The expiry message shows the extracted `not_after` converted to RFC 3339 form.
    EXPECT_TRUE(has(fs, Severity::Error, "Expiry", "Certificate is EXPIRED (expired 2020-04-01T00:00:00Z)"));
    EXPECT_TRUE(has(fs, Severity::Info, "Validity Period", "Certificate validity period: 91 days (within 398-day limit)"));
    // Only the presence of the CT rule is checked, not its outcome.
    EXPECT_TRUE(has_category(fs, "Certificate Transparency"));
    // 'leaf.example.com' is the subject CN supplied by the fixture `Spec`, since this test never
    // sets a subject.
    EXPECT_TRUE(has(fs, Severity::Warning, "SAN",
                    "Common Name 'leaf.example.com' is not included in SANs. Per RFC 6125, the CN should also be present "
                    "as a SAN."));
    EXPECT_TRUE(has(fs, Severity::Warning, "Extended Key Usage",
                    "serverAuth not found in EKU (found: clientAuth). TLS server certificates should include serverAuth."));
}

}  // namespace
