/*
 * Checks KnowledgeBase, the set of diagnosis entries read from YAML. It covers the base built into
 * the program, the written form of entries and signals, the closed word lists, parse errors for
 * bad files, and how load merges an operator file over the built-in base. kb_diagnostics holds the
 * built-in file's bytes, so the tests can parse that text themselves and compare it with the
 * values KnowledgeBase::builtin() returns. Many expectations pin counts and ids of the shipped
 * base and must change with it. Error chains list outer contexts first.
 */
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnose/diagnose.hpp"
#include "support/support.hpp"

// Bytes of the built-in knowledge base file; its length comes from kb_diagnostics_size, not from a
// terminator.
extern const unsigned char kb_diagnostics[];
extern const std::size_t kb_diagnostics_size;

namespace {

using diagnose::KnowledgeBase;

std::string builtin_text() { return std::string(reinterpret_cast<const char*>(kb_diagnostics), kb_diagnostics_size); }

// A failed load is recorded as a test failure but returns an empty base, so callers go on to fail
// their own checks instead of dereferencing an error result.
KnowledgeBase builtin() {
    auto kb = KnowledgeBase::builtin();
    EXPECT_TRUE(kb) << kb.error().full();
    return kb ? *kb : KnowledgeBase{};
}

// The per-layer counts add to 63 (3+5+9+4+2+19+17+4), and so do the categories (8+6+23+7+2+17).
// Adding or removing a shipped entry means updating the total, the first and last ids and these
// maps together. Each entry must have one to four signals with at least one required, one to five
// remediation steps and at most three references.
TEST(BuiltinBase, ShapeOfTheShippedBase) {
    KnowledgeBase kb = builtin();
    EXPECT_EQ(kb.version, 1u);
    ASSERT_EQ(kb.entries.size(), 63u);
    EXPECT_EQ(kb.entries.front().id, "proxy.env.https-without-https-proxy");
    EXPECT_EQ(kb.entries.back().id, "apigateway.info.served-by-api-gateway");

    std::vector<std::string> fallbacks;
    std::map<std::string, int> layers, categories, kinds;
    int weight2 = 0, weight3 = 0;
    for (const auto& e : kb.entries) {
        if (e.fallback) fallbacks.push_back(e.id);
        ++layers[std::string(diagnose::layer_name(e.layer))];
        ++categories[std::string(diagnose::category_name(e.category))];
        EXPECT_GE(e.signals.size(), 1u) << e.id;
        EXPECT_LE(e.signals.size(), 4u) << e.id;
        bool any_required = false;
        for (const auto& s : e.signals) {
            any_required = any_required || s.required;
            ++kinds[std::string(diagnose::signal_kind_name(s.kind))];
            // 2.0f and 3.0f are exact in float, so equality counts every signal read with those
            // weights.
            if (s.weight == 2.0f) ++weight2;
            if (s.weight == 3.0f) ++weight3;
        }
        EXPECT_TRUE(any_required) << e.id;
        EXPECT_GE(e.remediation.size(), 1u) << e.id;
        EXPECT_LE(e.remediation.size(), 5u) << e.id;
        EXPECT_LE(e.references.size(), 3u) << e.id;
    }
    EXPECT_EQ(fallbacks, (std::vector<std::string>{"cloudfront.edge.generic-error-page",
                                                   "cloudfront.origin.api-gateway-error",
                                                   "cloudfront.origin.error-forwarded"}));
    EXPECT_EQ(layers, (std::map<std::string, int>{{"local_proxy_env", 3}, {"proxy_connect", 5}, {"tls_handshake", 9},
                                                  {"viewer_mtls", 4}, {"interception", 2}, {"edge_http", 19},
                                                  {"gateway_http", 17}, {"origin_http", 4}}));
    EXPECT_EQ(categories, (std::map<std::string, int>{{"proxy", 8}, {"tls", 6}, {"cloudfront", 23}, {"mtls", 7},
                                                      {"interception", 2}, {"api_gateway", 17}}));
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"header", 47}, {"status", 40}, {"body", 29}, {"error", 14},
                                                 {"chain_name", 7}, {"client_cert_supplied", 7},
                                                 {"proxy_status", 5}, {"target_host", 5},
                                                 {"client_auth_required", 3}, {"proxy_configured", 3},
                                                 {"proxy_header", 3}, {"public_hostname", 3},
                                                 {"verify_result", 3}, {"root_class", 2},
                                                 {"https_proxy_missing_http_set", 1}, {"sni_overridden", 1}}));
    EXPECT_EQ(weight2, 17);
    EXPECT_EQ(weight3, 15);
}

// The program carries the base as values made at build time; they must equal what the
// reader makes of the file's text.
TEST(BuiltinBase, CompiledValuesEqualTheParsedFile) {
    // Comparing entry by entry names the first index where the build-time values drift from the
    // text.
    auto parsed = KnowledgeBase::parse(builtin_text());
    ASSERT_TRUE(parsed) << parsed.error().full();
    KnowledgeBase kb = builtin();
    ASSERT_EQ(parsed->entries.size(), kb.entries.size());
    for (std::size_t i = 0; i < kb.entries.size(); ++i) EXPECT_EQ(parsed->entries[i], kb.entries[i]) << i;
}

// Signals keep the order written in the file: a required status 403, a required server header, a
// weight-3 body match and an optional weight-1 x-cache header. get compares ids case-sensitively,
// so a capitalised id finds nothing.
TEST(BuiltinBase, WafBlockedSignalsAsWritten) {
    KnowledgeBase kb = builtin();
    const diagnose::Entry* e = kb.get("cloudfront.edge.waf-blocked");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->signals.size(), 4u);
    EXPECT_EQ(e->signals[0].kind, diagnose::SignalKind::Status);
    EXPECT_EQ(e->signals[0].codes, std::vector<std::uint16_t>{403});
    EXPECT_TRUE(e->signals[0].required);
    EXPECT_EQ(e->signals[1].name, "server");
    EXPECT_TRUE(e->signals[1].required);
    EXPECT_EQ(e->signals[2].kind, diagnose::SignalKind::Body);
    EXPECT_EQ(e->signals[2].weight, 3.0f);
    EXPECT_EQ(e->signals[3].name, "x-cache");
    EXPECT_FALSE(e->signals[3].required);
    EXPECT_EQ(e->signals[3].weight, 1.0f);
    EXPECT_EQ(kb.get("CloudFront.edge.waf-blocked"), nullptr);
}

// A signal key that no kind uses, like extra here, is ignored, while an unknown entry key is an
// error. to_json writes all ten entry keys in a fixed order, filling the omitted weight,
// remediation, references and fallback with 1.0, empty arrays and false.
TEST(EntryForm, AllTenKeysInOrderWithDefaults) {
    auto kb = KnowledgeBase::parse(R"(version: 1
entries:
  - id: t.one
    title: T
    layer: edge_http
    category: tls
    signals:
      - type: client_cert_supplied
        extra: ignored
    root_cause: because
)");
    ASSERT_TRUE(kb) << kb.error().full();
    const auto j = kb->entries[0].to_json();
    // ordered_json keeps insertion order, so walking it shows the order to_json writes.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "layer", "category", "weight", "signals", "root_cause",
                                              "remediation", "references", "fallback"}));
    EXPECT_EQ(j["remediation"], jy::ordered_json::array());
    EXPECT_EQ(j["references"], jy::ordered_json::array());
    EXPECT_EQ(j["fallback"], false);
    EXPECT_EQ(j["weight"].dump(), "1.0");
    // A signal kind with no parameters writes just type, required, weight and negate, in that
    // order, with the weight printed as 1.0.
    EXPECT_EQ(j["signals"][0].dump(), R"({"type":"client_cert_supplied","required":false,"weight":1.0,"negate":false})");
    EXPECT_EQ(j["root_cause"], "because");
}

// Every kind, in member order, with its tag, variant name and parameters as documented: the
// written form carries exactly those parameters and reads back as the same signal.
TEST(SignalKinds, TagsVariantsAndParametersReadBack) {
    const struct {
        const char* tag;
        const char* variant;
        std::vector<std::string> params;
    } rows[] = {
        {"status", "Status", {"codes"}},
        {"header", "Header", {"name", "pattern"}},
        {"header_absent", "HeaderAbsent", {"name"}},
        {"body", "Body", {"pattern"}},
        {"error", "Error", {"pattern"}},
        {"proxy_status", "ProxyStatus", {"codes"}},
        {"proxy_header", "ProxyHeader", {"name", "pattern"}},
        {"proxy_configured", "ProxyConfigured", {"value"}},
        {"https_proxy_missing_http_set", "HttpsProxyMissingHttpSet", {}},
        {"chain_name", "ChainName", {"pattern"}},
        {"root_class", "RootClass", {"is"}},
        {"public_hostname", "PublicHostname", {}},
        {"target_host", "TargetHost", {"pattern"}},
        {"tls_version", "TlsVersion", {"pattern"}},
        {"alpn", "Alpn", {"pattern"}},
        {"client_auth_required", "ClientAuthRequired", {}},
        {"client_cert_supplied", "ClientCertSupplied", {}},
        {"sni_overridden", "SniOverridden", {}},
        {"verification_disabled", "VerificationDisabled", {}},
        {"verify_result", "VerifyResult", {"pattern"}},
    };
    // The table must cover every SignalKind, and row i is checked against the kind whose value is
    // i, so the rows follow the enum's member order.
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(diagnose::SignalKind::Count));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        const auto kind = static_cast<diagnose::SignalKind>(i);
        EXPECT_EQ(diagnose::signal_kind_name(kind), row.tag) << i;
        EXPECT_EQ(diagnose::signal_kind_variant(kind), row.variant) << row.tag;

        // Only the row's parameters are filled, and a non-default weight is set. The written keys
        // must be type, then those parameters, then required, weight and negate.
        diagnose::Signal s;
        s.kind = kind;
        s.weight = 2.0f;
        const auto has = [&](const char* p) { return std::find(row.params.begin(), row.params.end(), p) != row.params.end(); };
        if (has("codes")) s.codes = {418, 503};
        if (has("name")) s.name = "x-probe";
        if (has("pattern")) s.pattern = "ab+c";
        if (has("value")) s.value = true;
        if (has("is")) s.is = diagnose::RootClass::Incomplete;
        const auto j = s.to_json();
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        std::vector<std::string> want_keys{"type"};
        want_keys.insert(want_keys.end(), row.params.begin(), row.params.end());
        for (const char* k : {"required", "weight", "negate"}) want_keys.push_back(k);
        EXPECT_EQ(keys, want_keys) << row.tag;

        // The signal's JSON is embedded in a JSON document that parse reads as YAML, and reading
        // it back must give an equal Signal.
        const std::string text = R"({"version": 1, "entries": [{"id": "k", "title": "T", "layer": "origin_http", )"
                                 R"("category": "tls", "root_cause": "r", "signals": [)" +
                                 j.dump() + "]}]}";
        auto kb = KnowledgeBase::parse(text);
        ASSERT_TRUE(kb) << row.tag << ": " << kb.error().full();
        ASSERT_EQ(kb->entries.at(0).signals.size(), 1u);
        EXPECT_EQ(kb->entries[0].signals[0], s) << row.tag << ": " << j.dump();
    }
}

// The words of layers, categories and root classes, in member order, as the file spells them;
// each reads back as its member.
TEST(ClosedWords, LayersCategoriesAndRootClassesReadBack) {
    // Each list follows its enum's member order, so index i is cast to the member it spells.
    const std::vector<std::string> layers = {"local_proxy_env", "proxy_connect", "tls_handshake", "viewer_mtls",
                                             "interception",    "edge_http",     "gateway_http",  "origin_http"};
    const std::vector<std::string> categories = {"cloudfront", "api_gateway", "proxy", "tls", "mtls", "interception"};
    const std::vector<std::string> root_classes = {"publicly_trusted", "private_pki", "self_signed", "incomplete",
                                                   "unknown"};
    ASSERT_EQ(layers.size(), static_cast<std::size_t>(diagnose::Layer::Count));
    ASSERT_EQ(categories.size(), static_cast<std::size_t>(diagnose::Category::Count));
    ASSERT_EQ(root_classes.size(), static_cast<std::size_t>(diagnose::RootClass::Count));
    // Builds a one-entry file using one word from each list; the root class word goes in the is
    // field of a root_class signal.
    const auto read = [](const std::string& layer, const std::string& category, const std::string& root_class) {
        return KnowledgeBase::parse("version: 1\nentries:\n  - id: w\n    title: T\n    layer: " + layer +
                                    "\n    category: " + category + "\n    signals:\n      - type: root_class\n" +
                                    "        is: " + root_class + "\n    root_cause: r\n");
    };
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto layer = static_cast<diagnose::Layer>(i);
        EXPECT_EQ(diagnose::layer_name(layer), layers[i]);
        EXPECT_FALSE(diagnose::layer_label(layer).empty()) << layers[i];
        auto kb = read(layers[i], "tls", "unknown");
        ASSERT_TRUE(kb) << layers[i] << ": " << kb.error().full();
        EXPECT_EQ(kb->entries[0].layer, layer) << layers[i];
    }
    for (std::size_t i = 0; i < categories.size(); ++i) {
        const auto category = static_cast<diagnose::Category>(i);
        EXPECT_EQ(diagnose::category_name(category), categories[i]);
        auto kb = read("edge_http", categories[i], "unknown");
        ASSERT_TRUE(kb) << categories[i] << ": " << kb.error().full();
        EXPECT_EQ(kb->entries[0].category, category) << categories[i];
    }
    for (std::size_t i = 0; i < root_classes.size(); ++i) {
        const auto root_class = static_cast<diagnose::RootClass>(i);
        EXPECT_EQ(diagnose::root_class_name(root_class), root_classes[i]);
        auto kb = read("edge_http", "tls", root_classes[i]);
        ASSERT_TRUE(kb) << root_classes[i] << ": " << kb.error().full();
        EXPECT_EQ(kb->entries[0].signals.at(0).is, root_class) << root_classes[i];
    }
}

// The fields land between category and signals, so a case can add one entry key. The default
// signal is client_cert_supplied, which takes no parameters.
std::string entry_with(const std::string& fields, const std::string& signals = "      - type: client_cert_supplied\n") {
    return "version: 1\nentries:\n  - id: e.x\n    title: T\n    layer: edge_http\n    category: tls\n" + fields +
           "    signals:\n" + signals + "    root_cause: r\n";
}

// Only a prefix of the message is compared. In "layer in capitals", the nine characters of
// edge_http become Edge_Http, showing the words are case-sensitive. In the overflow case each 3e38
// fits in a float, but their sum of 6e38 exceeds the float maximum of about 3.4e38, so it is
// rejected with the signal weight message. proxy_status is held to the same non-empty code list as
// status.
TEST(KnowledgeBaseParse, InvalidFilesAndTheirMessages) {
    const struct {
        const char* what;
        std::string yaml;
        std::string message;  // the first message after the context
    } cases[] = {
        {"empty file", "", "missing field `version`"},
        {"comments only", "# nothing\n", "missing field `version`"},
        {"not a mapping", "- 1\n", "invalid type: sequence, expected struct KnowledgeBase"},
        {"unknown top-level key", "version: 1\nentries: []\nextra: 1\n", "unknown field `extra`"},
        {"duplicate top-level key", "version: 1\nversion: 1\nentries: []\n", "duplicate field `version`"},
        {"missing entries", "version: 1\n", "missing field `entries`"},
        {"version is text", "version: one\nentries: []\n", "invalid type: string \"one\", expected u32"},
        {"version 2", "version: 2\nentries: []\n", "unsupported knowledge base version 2"},
        {"unknown entry key", entry_with("    colour: red\n"), "unknown field `colour`"},
        {"missing id and title", "version: 1\nentries:\n  - layer: edge_http\n", "missing field `id`"},
        {"missing signals", "version: 1\nentries:\n  - id: a\n    title: t\n    layer: edge_http\n    category: tls\n    root_cause: r\n",
         "missing field `signals`"},
        {"layer in capitals", entry_with("").replace(entry_with("").find("edge_http"), 9, "Edge_Http"),
         "unknown variant `Edge_Http`"},
        {"unknown tag", entry_with("", "      - type: Status\n        codes: [1]\n"), "unknown variant `Status`"},
        {"signal without type", entry_with("", "      - weight: 2\n"), "missing field `type`"},
        {"header without name", entry_with("", "      - type: header\n        pattern: 'x'\n"), "missing field `name`"},
        {"code out of range", entry_with("", "      - type: status\n        codes: [70000]\n"),
         "invalid value: integer `70000`, expected u16"},
        {"negative code", entry_with("", "      - type: status\n        codes: [-403]\n"),
         "invalid value: integer `-403`, expected u16"},
        {"single code not a list", entry_with("", "      - type: status\n        codes: 403\n"),
         "invalid type: integer `403`, expected a sequence"},
        {"unquoted numeric pattern", entry_with("", "      - type: body\n        pattern: 403\n"),
         "invalid type: integer `403`, expected a string"},
        {"duplicate signal key", entry_with("", "      - type: body\n        pattern: 'a'\n        pattern: 'b'\n"),
         "duplicate field `pattern`"},
        {"blank id", "version: 1\nentries:\n  - id: '   '\n    title: t\n    layer: edge_http\n    category: tls\n"
                     "    signals:\n      - type: sni_overridden\n    root_cause: r\n",
         "an entry has an empty id"},
        {"entry weight above 1", entry_with("    weight: 1.5\n"), "entry 'e.x': weight must be between 0 and 1"},
        {"negative entry weight", entry_with("    weight: -0.1\n"), "entry 'e.x': weight must be between 0 and 1"},
        {"nan entry weight", entry_with("    weight: .nan\n"), "entry 'e.x': weight must be between 0 and 1"},
        {"no signals", entry_with("", "      []\n"), "entry 'e.x': at least one signal is required"},
        {"zero signal weight", entry_with("", "      - type: sni_overridden\n        weight: 0\n"),
         "entry 'e.x': signal weight must be positive"},
        {"nan signal weight", entry_with("", "      - type: sni_overridden\n        weight: .nan\n"),
         "entry 'e.x': signal weight must be positive"},
        {"infinite signal weight", entry_with("", "      - type: sni_overridden\n        weight: .inf\n"),
         "entry 'e.x': signal weight must be positive"},
        {"weights overflowing 32 bits",
         entry_with("", "      - type: sni_overridden\n        weight: 3e38\n      - type: alpn\n        pattern: 'h2'\n"
                        "        weight: 3e38\n"),
         "entry 'e.x': signal weight must be positive"},
        {"bad regex", entry_with("", "      - type: body\n        pattern: '(unclosed'\n"),
         "entry 'e.x': invalid regex '(unclosed'"},
        {"status without codes", entry_with("", "      - type: proxy_status\n        codes: []\n"),
         "entry 'e.x': status signal needs at least one code"},
    };
    for (const auto& c : cases) {
        auto kb = KnowledgeBase::parse(c.yaml);
        ASSERT_FALSE(kb) << c.what;
        const auto& chain = kb.error().chain();
        // Errors from reading the YAML are wrapped in this context with the detail second. Errors
        // from checks made after reading, such as weights, regexes and ids, put the detail first.
        const bool reading = chain.front() == "failed to parse diagnostics YAML";
        const std::string& message = reading ? chain.at(1) : chain.front();
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what << ": " << kb.error().full();
    }
}

// A root cause of one space counts as blank. The spaced variant replaces the 3 characters after
// the 8-character "  - id: " prefix, turning e.x into ' e.x'. It is accepted, so duplicate
// detection compares ids as written, while the blank-id check rejects an id of only spaces.
TEST(KnowledgeBaseParse, BlankRootCauseAndDuplicateIds) {
    auto blank = KnowledgeBase::parse(entry_with("").replace(entry_with("").find("root_cause: r"), 13, "root_cause: ' '"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().full(), "entry 'e.x': root_cause is required");
    std::string two = entry_with("") + entry_with("").substr(entry_with("").find("  - id"));
    auto dup = KnowledgeBase::parse(two);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().full(), "duplicate entry id 'e.x'");
    // A leading blank makes another id.
    std::string spaced = entry_with("") + entry_with("").substr(entry_with("").find("  - id")).replace(8, 3, "' e.x'");
    EXPECT_TRUE(KnowledgeBase::parse(spaced)) << spaced;
}

TEST(KnowledgeBaseParse, AcceptedEdges) {
    // Empty entries, weight 0, signal weights 2 and 3, a quoted numeric pattern, aliases.
    EXPECT_TRUE(KnowledgeBase::parse("version: 1\nentries: []\n"));
    // An entries key with no value is accepted as well.
    EXPECT_TRUE(KnowledgeBase::parse("version: 1\nentries:\n"));
    EXPECT_TRUE(KnowledgeBase::parse(entry_with("    weight: 0\n")));
    EXPECT_TRUE(KnowledgeBase::parse(entry_with("", "      - type: body\n        pattern: '403'\n        weight: 2\n"
                                                    "      - type: sni_overridden\n        weight: 3\n")));
    // Keys a kind does not use go unchecked. An invalid regex '(' or a repeated pattern key on a
    // status signal passes, while the same repetition on a body signal is a duplicate-field error.
    EXPECT_TRUE(KnowledgeBase::parse(entry_with("", "      - type: status\n        codes: [403]\n        pattern: '('\n")));
    EXPECT_TRUE(KnowledgeBase::parse(
        entry_with("", "      - type: status\n        codes: [403]\n        pattern: 'a'\n        pattern: 'b'\n")));
    // Anchor &s and alias *s let entry b reuse entry a's signal list.
    auto aliased = KnowledgeBase::parse(
        "version: 1\nentries:\n  - id: a\n    title: t\n    layer: edge_http\n    category: tls\n"
        "    signals: &s\n      - type: sni_overridden\n    root_cause: r\n"
        "  - id: b\n    title: t\n    layer: edge_http\n    category: tls\n    signals: *s\n    root_cause: r\n");
    ASSERT_TRUE(aliased) << aliased.error().full();
    EXPECT_EQ(aliased->entries[1].signals.size(), 1u);
}

TEST(KnowledgeBaseParse, AliasBombIsRefused) {
    // Level a holds 10 scalars, and each level from b to i lists 10 aliases of the level before.
    // Fully expanding i would give 10^9 scalars, so parse must refuse with a limit message instead
    // of expanding.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char n = 'b'; n <= 'i'; ++n) {
        bomb += std::string(1, n) + ": &" + n + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
        bomb += "]\n";
        prev = n;
    }
    auto kb = KnowledgeBase::parse(bomb);
    ASSERT_FALSE(kb);
    EXPECT_NE(kb.error().full().find("more than"), std::string::npos) << kb.error().full();
}

// An operator entry whose id exists in the built-in base replaces it at the same index (4 here).
// New ids are appended, so 63 built-in entries become 64.
TEST(KnowledgeBaseLoad, OperatorFileReplacesInPlaceAndAppends) {
    testsupport::TempDir dir;
    auto path = dir.write("ops.yaml", R"(version: 1
entries:
  - id: proxy.connect.403-policy
    title: Local policy
    layer: proxy_connect
    category: proxy
    signals:
      - type: proxy_status
        codes: [403]
        required: true
    root_cause: Our proxy blocks it.
  - id: local.new
    title: New
    layer: origin_http
    category: tls
    signals:
      - type: sni_overridden
    root_cause: New one.
)");
    auto kb = KnowledgeBase::load(path.string());
    ASSERT_TRUE(kb) << kb.error().full();
    ASSERT_EQ(kb->entries.size(), 64u);
    EXPECT_EQ(kb->entries[4].id, "proxy.connect.403-policy");
    EXPECT_EQ(kb->entries[4].title, "Local policy");
    EXPECT_EQ(kb->entries.back().id, "local.new");
}

// A parse failure gets the file path as the outermost context, above the parse context and the
// detail. A missing file and a file that is not valid UTF-8, because of its lone 0xE9 byte, both
// fail at reading with the path in the message. The 10 MiB of comment is refused with a message
// saying the file is larger than allowed.
TEST(KnowledgeBaseLoad, FailuresCarryThePath) {
    testsupport::TempDir dir;
    auto empty = dir.write("empty.yaml", "");
    auto bad = KnowledgeBase::load(empty.string());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              (std::vector<std::string>{"invalid knowledge base file " + empty.string(), "failed to parse diagnostics YAML",
                                        "missing field `version`"}));
    auto missing = KnowledgeBase::load((dir.path() / "nope.yaml").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to read knowledge base file " + (dir.path() / "nope.yaml").string());
    auto latin1 = dir.write("latin1.yaml", "version: 1\nentries: []\n# caf\xe9\n");
    auto invalid = KnowledgeBase::load(latin1.string());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message(), "failed to read knowledge base file " + latin1.string());
    auto big = dir.write("big.yaml", "version: 1\nentries: []\n" + std::string(10 * 1024 * 1024, '#'));
    auto too_big = KnowledgeBase::load(big.string());
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().full().find("larger than"), std::string::npos);
}

}  // namespace
