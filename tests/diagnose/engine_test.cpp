/*
 * Checks how diagnose::diagnose scores a knowledge base against one Evidence record and shapes its
 * report, and checks the text, hostname and regex helpers it uses. Small builders make Signals,
 * Entries and bases by hand, so each case isolates one rule. Those rules are the weighted share of
 * hitting signals times the entry weight, a cut at 0.45, rounding to hundredths, required and
 * negated signals, fallback suppression, and ordering by layer. Builtin cases load
 * KnowledgeBase::builtin() and pin confidences of shipped entries, so editing that base can change
 * them. Helper cases fix whitespace folding, cuts counted in characters, reserved hostname
 * suffixes and unanchored pattern search.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnose/diagnose.hpp"

namespace {

using diagnose::Entry;
using diagnose::Evidence;
using diagnose::KnowledgeBase;
using diagnose::Layer;
using diagnose::Signal;
using diagnose::SignalKind;

// Every signal starts unrequired, unnegated and at weight 1, so a case only spells out what it
// departs from; kind-specific fields keep Signal's defaults.
Signal sig(SignalKind kind, float weight = 1.0f, bool required = false, bool negate = false) {
    Signal s;
    s.kind = kind;
    s.weight = weight;
    s.required = required;
    s.negate = negate;
    return s;
}
Signal status(std::vector<std::uint16_t> codes, float weight = 1.0f, bool required = false) {
    Signal s = sig(SignalKind::Status, weight, required);
    s.codes = std::move(codes);
    return s;
}
Signal header(std::string name, std::string pattern, float weight = 1.0f, bool required = false) {
    Signal s = sig(SignalKind::Header, weight, required);
    s.name = std::move(name);
    s.pattern = std::move(pattern);
    return s;
}
Signal with_pattern(SignalKind kind, std::string pattern, float weight = 1.0f, bool required = false,
                    bool negate = false) {
    Signal s = sig(kind, weight, required, negate);
    s.pattern = std::move(pattern);
    return s;
}

// The root cause carries leading spaces and a newline, so every kept diagnosis also checks that
// root_cause comes back trimmed to "cause".
Entry entry(std::string id, float weight, std::vector<Signal> signals, Layer layer = Layer::EdgeHttp,
            bool fallback = false) {
    Entry e;
    e.id = std::move(id);
    e.title = "t";
    e.layer = layer;
    e.weight = weight;
    e.signals = std::move(signals);
    e.root_cause = "  cause\n";
    e.fallback = fallback;
    return e;
}

KnowledgeBase base(std::vector<Entry> entries) {
    KnowledgeBase kb;
    kb.entries = std::move(entries);
    return kb;
}

// Only the status is set, so signals on any other evidence field miss, or hit when negated.
Evidence with_status(std::uint16_t code) {
    Evidence e;
    e.http_status = code;
    return e;
}

// Confidence is the weight of hitting signals over the weight of all signals, times the entry
// weight, rounded to hundredths. In the first row, status 200 and SNI hit while status 1 misses,
// so 2/3 × 0.9 = 0.6. In the second row, 1/3 × 0.9 = 0.3, which is below the 0.45 cut. 0.449 is
// rejected although it would round to 0.45, so the cut applies before rounding. A required miss
// rejects even at 9/10, and an entry with no signals is rejected.
TEST(DiagnoseScoring, WorkedExamples) {
    const struct {
        const char* what;
        Entry entry;
        Evidence evidence;
        std::optional<float> confidence;  // nothing: rejected
    } cases[] = {
        {"two of three hit, weight 0.9", entry("a", 0.9f, {status({1}), status({200}), sig(SignalKind::SniOverridden)}),
         [] { auto e = with_status(200); e.sni_overridden = true; return e; }(), 0.6f},
        {"one of three hit", entry("a", 0.9f, {status({1}), status({200}), sig(SignalKind::SniOverridden)}),
         with_status(200), std::nullopt},
        {"weights 2 and 1, only the light one hits", entry("a", 1.0f, {status({1}, 2.0f), status({200})}),
         with_status(200), std::nullopt},
        {"0.449 rejected", entry("a", 0.449f, {status({200})}), with_status(200), std::nullopt},
        {"0.45 kept", entry("a", 0.45f, {status({200})}), with_status(200), 0.45f},
        {"hundredfold 45.5 rounds up", entry("a", 0.455f, {status({200})}), with_status(200), 0.46f},
        {"entry weight 1, all hit", entry("a", 1.0f, {status({200}, 3.0f)}), with_status(200), 1.0f},
        {"no signals", entry("a", 1.0f, {}), with_status(200), std::nullopt},
        {"required miss rejects", entry("a", 1.0f, {status({1}, 1.0f, true), status({200}, 9.0f)}), with_status(200),
         std::nullopt},
        {"negated absent value is satisfied",
         entry("a", 1.0f, {status({200}), with_pattern(SignalKind::TlsVersion, "1\\.3", 1.0f, false, true)}),
         with_status(200), 1.0f},
        {"negated required hit rejects",
         entry("a", 1.0f, {status({200}), with_pattern(SignalKind::TlsVersion, "1\\.3", 1.0f, true, true)}),
         [] { auto e = with_status(200); e.tls_version = "TLSv1.3"; return e; }(), std::nullopt},
    };
    // A case without an expected confidence must yield no diagnosis at all. Otherwise it must
    // yield exactly one, compared with exact float equality, so rounding must land on the same
    // float as the literal.
    for (const auto& c : cases) {
        auto report = diagnose::diagnose(base({c.entry}), c.evidence);
        if (!c.confidence) {
            EXPECT_TRUE(report.diagnoses.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(report.diagnoses.size(), 1u) << c.what;
        EXPECT_EQ(report.diagnoses[0].confidence, *c.confidence) << c.what;
        EXPECT_EQ(report.diagnoses[0].root_cause, "cause") << c.what;
    }
}

// 0.46f has no exact binary form, yet to_json must print the short decimal "0.46" rather than the
// float's full expansion, and it prints a whole 1 as "1.0".
TEST(DiagnoseScoring, ConfidenceWrittenInShortestForm) {
    auto report = diagnose::diagnose(base({entry("a", 0.455f, {status({200})})}), with_status(200));
    ASSERT_EQ(report.diagnoses.size(), 1u);
    EXPECT_EQ(report.diagnoses[0].to_json()["confidence"].dump(), "0.46");
    auto full = diagnose::diagnose(base({entry("a", 1.0f, {status({200})})}), with_status(200));
    EXPECT_EQ(full.diagnoses[0].to_json()["confidence"].dump(), "1.0");
}

// Sets only the HTTP side of a response; no TLS, proxy or certificate facts are present.
Evidence cloudfront_response(std::uint16_t code, std::vector<http::HttpHeader> headers, std::string body) {
    Evidence e = with_status(code);
    e.http_headers = std::move(headers);
    e.body = std::move(body);
    return e;
}

// Linear search by id; nullptr lets a test assert that an entry was not reported.
const diagnose::Diagnosis* find(const diagnose::DiagnosisReport& r, const std::string& id) {
    for (const auto& d : r.diagnoses)
        if (d.id == id) return &d;
    return nullptr;
}

// x-cache is absent, yet the entry is kept because that signal is optional. The evidence lines
// list only the hitting signals, in the entry's signal order. body_relevant turns true because a
// kept diagnosis matched the body.
TEST(DiagnoseBuiltin, WafBlockedWithoutXCache) {
    auto kb = KnowledgeBase::builtin();
    ASSERT_TRUE(kb);
    auto report = diagnose::diagnose(
        *kb, cloudfront_response(403, {{"server", "CloudFront"}}, "<H1>403 ERROR</H1> Request blocked. We can't"));
    const auto* waf = find(report, "cloudfront.edge.waf-blocked");
    ASSERT_NE(waf, nullptr);
    EXPECT_EQ(waf->confidence, 0.79f);
    EXPECT_EQ(waf->evidence, (std::vector<std::string>{"HTTP status 403", "header server: CloudFront",
                                                       "body contains \"Request blocked\""}));
    EXPECT_TRUE(report.body_relevant);
}

// Status 200 with via and x-amz-cf-pop headers gives 0.5. Dropping the pop header removes the
// diagnosis, and no body signal was used, so body_relevant stays false.
TEST(DiagnoseBuiltin, ServedByCloudFrontNeedsAllThreeSignals) {
    auto kb = KnowledgeBase::builtin();
    ASSERT_TRUE(kb);
    auto with_pop = diagnose::diagnose(
        *kb, cloudfront_response(200, {{"via", "1.1 abc.cloudfront.net (CloudFront)"}, {"x-amz-cf-pop", "FRA56-P1"}}, ""));
    const auto* d = find(with_pop, "cloudfront.info.served-by-cloudfront");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->confidence, 0.5f);
    EXPECT_FALSE(with_pop.body_relevant);
    auto without = diagnose::diagnose(*kb, cloudfront_response(200, {{"via", "1.1 abc.cloudfront.net (CloudFront)"}}, ""));
    EXPECT_EQ(find(without, "cloudfront.info.served-by-cloudfront"), nullptr);
}

// A refused CONNECT carries its status and headers in the proxy fields, not the HTTP ones, and the
// 407 entry must rank first. The TLS alert case needs only the error text and client_auth_required
// to lead with the viewer mTLS entry.
TEST(DiagnoseBuiltin, RefusedTunnelAndClientCertificateDemand) {
    auto kb = KnowledgeBase::builtin();
    ASSERT_TRUE(kb);
    Evidence refused;
    refused.error = "Proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required";
    refused.proxy_status = 407;
    refused.proxy_headers = {{"proxy-authenticate", "Basic realm=\"corp\""}};
    auto r = diagnose::diagnose(*kb, refused);
    ASSERT_FALSE(r.diagnoses.empty());
    EXPECT_EQ(r.diagnoses[0].id, "proxy.connect.407-auth-required");
    EXPECT_EQ(r.diagnoses[0].confidence, 0.98f);

    Evidence demand;
    demand.error = "TLS handshake failed: error:0A00045C:SSL routines::tlsv13 alert certificate required";
    demand.client_auth_required = true;
    auto m = diagnose::diagnose(*kb, demand);
    ASSERT_FALSE(m.diagnoses.empty());
    EXPECT_EQ(m.diagnoses[0].id, "mtls.viewer.certificate-required");
    EXPECT_EQ(m.diagnoses[0].layer, Layer::ViewerMtls);
}

TEST(DiagnoseReport, FallbackRuleAndOrder) {
    auto kb = base({
        entry("z.fallback", 0.6f, {status({500})}, Layer::EdgeHttp, true),
        entry("b.edge", 0.98f, {status({500})}, Layer::EdgeHttp),
        entry("a.edge", 0.98f, {status({500})}, Layer::EdgeHttp),
        entry("c.proxy", 0.5f, {status({500})}, Layer::ProxyConnect),
        entry("d.origin-fallback", 0.6f, {status({500})}, Layer::OriginHttp, true),
        entry("e.origin-fallback", 0.7f, {status({500})}, Layer::OriginHttp, true),
    });
    auto report = diagnose::diagnose(kb, with_status(500));
    std::vector<std::string> ids;
    for (const auto& d : report.diagnoses) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c.proxy", "a.edge", "b.edge", "e.origin-fallback", "d.origin-fallback"}));
}

// f matches the body but is a fallback beaten by s in the same layer, and low matches the body but
// its 0.4 is under the cut. Since neither is kept, body_relevant stays false. An empty base yields
// no diagnoses.
TEST(DiagnoseReport, BodyRelevantOnlyForKeptDiagnoses) {
    Evidence e = with_status(500);
    e.body = "oops";
    auto kb = base({entry("f", 0.6f, {status({500}), with_pattern(SignalKind::Body, "oops")}, Layer::EdgeHttp, true),
                    entry("s", 0.9f, {status({500})}, Layer::EdgeHttp),
                    entry("low", 0.4f, {with_pattern(SignalKind::Body, "oops")}, Layer::OriginHttp)});
    auto report = diagnose::diagnose(kb, e);
    ASSERT_EQ(report.diagnoses.size(), 1u);
    EXPECT_EQ(report.diagnoses[0].id, "s");
    EXPECT_FALSE(report.body_relevant);
    EXPECT_TRUE(diagnose::diagnose(base({}), e).diagnoses.empty());
}

// With two server headers only the first, nginx, is tested, so the pattern misses. Header names
// match regardless of case, and the evidence line uses the signal's own spelling. The value
// pattern is case-sensitive unless it starts with (?i).
TEST(DiagnoseSignals, HeaderMatchingRules) {
    Evidence e = with_status(200);
    e.http_headers = {{"server", "nginx"}, {"server", "CloudFront"}};
    auto second_ignored = diagnose::diagnose(base({entry("a", 1.0f, {header("server", "(?i)cloudfront")})}), e);
    EXPECT_TRUE(second_ignored.diagnoses.empty());
    e.http_headers = {{"server", "CloudFront"}};
    auto cased = diagnose::diagnose(base({entry("a", 1.0f, {header("Server", "(?i)cloudfront")})}), e);
    ASSERT_EQ(cased.diagnoses.size(), 1u);
    EXPECT_EQ(cased.diagnoses[0].evidence, std::vector<std::string>{"header Server: CloudFront"});
    auto case_sensitive = diagnose::diagnose(base({entry("a", 1.0f, {header("server", "cloudfront")})}), e);
    EXPECT_TRUE(case_sensitive.diagnoses.empty());
}

// The evidence quotes only the regex match, not the 400 padding characters around it.
TEST(DiagnoseSignals, BodyEvidenceShowsTheMatchOnly) {
    Evidence e = with_status(200);
    e.body = std::string(200, 'x') + " needle here " + std::string(200, 'y');
    auto r = diagnose::diagnose(base({entry("a", 1.0f, {with_pattern(SignalKind::Body, "needle \\w+")})}), e);
    ASSERT_EQ(r.diagnoses.size(), 1u);
    EXPECT_EQ(r.diagnoses[0].evidence, std::vector<std::string>{"body contains \"needle here\""});
    EXPECT_TRUE(r.body_relevant);
}

// Whitespace runs, including the no-break space U+00A0, fold to one space, and the ends are
// trimmed. Up to 120 characters pass unchanged; longer text becomes 117 characters plus "...". The
// count is in code points, so 130 two-byte letters cut to 117 letters, not 117 bytes.
TEST(DiagnoseHelpers, ShortText) {
    EXPECT_EQ(diagnose::short_text("  a \n\t b  "), "a b");
    EXPECT_EQ(diagnose::short_text("a\u00A0b"), "a b");
    const std::string exact(120, 'e');
    EXPECT_EQ(diagnose::short_text(exact), exact);
    const std::string longer = std::string(121, 'l');
    EXPECT_EQ(diagnose::short_text(longer), std::string(117, 'l') + "...");
    std::string accents;
    for (int i = 0; i < 130; ++i) accents += "\u00e9";
    std::string cut;
    for (int i = 0; i < 117; ++i) cut += "\u00e9";
    EXPECT_EQ(diagnose::short_text(accents), cut + "...");
}

TEST(DiagnoseHelpers, ShortTextWithASpaceAtTheCut) {
    // A space as character 116 to 120 of a 130-character text: always the first 117 characters
    // and "...", counted in characters (the letters are one and two bytes long).
    auto times = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // A one-byte and a two-byte letter, so byte and character counts differ.
    for (const std::string letter : {"a", "\u00e9"}) {
        const auto a = [&](std::size_t n) { return times(letter, n); };
        const struct {
            std::size_t space;  // 1-based position of the space
            std::string expected;
        } cases[] = {
            {116, a(115) + " b..."},
            {117, a(116) + " ..."},
            {118, a(117) + "..."},
            {119, a(117) + "..."},
            {120, a(117) + "..."},
        };
        for (const auto& c : cases) {
            for (const std::string gap : {" ", " \t\n "}) {  // white space runs count as one space
                // The text is space-1 letters, the gap, then b's up to 130 characters once the gap
                // folds to one space. For space 117 that is 116 letters, a space and 13 b's. It
                // cuts to 116 letters, the space and "...", so a trailing space at the cut is
                // kept, not trimmed.
                const std::string text = a(c.space - 1) + gap + times("b", 130 - c.space);
                EXPECT_EQ(diagnose::short_text(text), c.expected) << c.space << " " << letter;
            }
        }
    }
}

// IP literals, localhost, the empty string and names under reserved suffixes are not public.
TEST(DiagnoseHelpers, PublicHostname) {
    for (const char* host : {"api.host", "www.example.com"}) EXPECT_TRUE(diagnose::is_public_hostname(host)) << host;
    for (const char* host : {"10.0.0.1", "::1", "localhost", "printer.local", "svc.home.arpa", "", "a.test", "x.corp"})
        EXPECT_FALSE(diagnose::is_public_hostname(host)) << host;
    // Every suffix of names that are not on the public internet, below a label and after a
    // public-looking name; a label that only ends in the same letters is public.
    for (const char* suffix : {".local", ".localhost", ".internal", ".intranet", ".lan", ".home.arpa", ".corp", ".home",
                               ".test", ".invalid", ".example", ".private"}) {
        const std::string s = suffix;
        for (const std::string& host : {"svc" + s, "www.shop.com" + s})
            EXPECT_FALSE(diagnose::is_public_hostname(host)) << host;
        // "svc.my" plus "local" gives svc.mylocal, whose last label only ends in the suffix
        // letters, so suffixes match whole labels only.
        const std::string lookalike = "svc.my" + s.substr(1);
        EXPECT_TRUE(diagnose::is_public_hostname(lookalike)) << lookalike;
    }
}

// Patterns search anywhere in the text rather than matching it whole, honour a leading (?i) for
// case-insensitivity, and honour ^ as an anchor. An invalid regex and an absent value both give
// false instead of failing.
TEST(DiagnoseHelpers, MatchesPattern) {
    EXPECT_TRUE(diagnose::matches_pattern("(?i)CLOUD", std::string("via cloudfront")));
    EXPECT_FALSE(diagnose::matches_pattern("CLOUD", std::string("via cloudfront")));
    EXPECT_FALSE(diagnose::matches_pattern("^front", std::string("cloudfront")));
    EXPECT_FALSE(diagnose::matches_pattern("(", std::string("(")));
    EXPECT_FALSE(diagnose::matches_pattern(".*", std::nullopt));
}

}  // namespace
