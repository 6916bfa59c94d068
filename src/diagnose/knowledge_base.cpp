// The knowledge-base file: strict reading, validation, merging and the written form.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.hpp"
#include "base/yaml_reader.hpp"
#include "diagnose/diagnose.hpp"

namespace diagnose {

namespace {

constexpr std::string_view kKindNames[kSignalKindCount] = {
    "status",          "header",       "header_absent",  "body",
    "error",           "proxy_status", "proxy_header",   "proxy_configured",
    "https_proxy_missing_http_set",    "chain_name",     "root_class",
    "public_hostname", "target_host",  "tls_version",    "alpn",
    "client_auth_required",            "client_cert_supplied",
    "sni_overridden",  "verification_disabled",          "verify_result",
};
constexpr std::string_view kKindVariants[kSignalKindCount] = {
    "Status",           "Header",          "HeaderAbsent",       "Body",           "Error",
    "ProxyStatus",      "ProxyHeader",     "ProxyConfigured",    "HttpsProxyMissingHttpSet",
    "ChainName",        "RootClass",       "PublicHostname",     "TargetHost",     "TlsVersion",
    "Alpn",             "ClientAuthRequired", "ClientCertSupplied", "SniOverridden", "VerificationDisabled",
    "VerifyResult",
};

#define KIND_WORDS                                                                                                 \
    {"status", "header", "header_absent", "body", "error", "proxy_status", "proxy_header", "proxy_configured",     \
     "https_proxy_missing_http_set", "chain_name", "root_class", "public_hostname", "target_host", "tls_version", \
     "alpn", "client_auth_required", "client_cert_supplied", "sni_overridden", "verification_disabled",           \
     "verify_result"}
#define LAYER_WORDS                                                                                            \
    {"local_proxy_env", "proxy_connect", "tls_handshake", "viewer_mtls", "interception", "edge_http", \
     "gateway_http", "origin_http"}
#define CATEGORY_WORDS {"cloudfront", "api_gateway", "proxy", "tls", "mtls", "interception"}
#define ROOT_CLASS_WORDS {"publicly_trusted", "private_pki", "self_signed", "incomplete", "unknown"}

namespace yr = yaml_reader;
using brenk::Error;
using brenk::Result;

template <typename T>
tl::unexpected<Error> pass(Result<T>& r) {
    return tl::unexpected<Error>(std::move(r.error()));
}

#define TRY_ASSIGN(var, expr)                  \
    do {                                       \
        auto try_result_ = (expr);             \
        if (!try_result_) return pass(try_result_); \
        var = std::move(*try_result_);         \
    } while (0)

Result<float> read_weight(yr::Node node) {
    auto n = yr::number(node);
    if (!n) return pass(n);
    return static_cast<float>(*n);
}

Result<Signal> read_signal(yr::Node node) {
    // The tag first; then the keys of that kind (other kinds' parameters are ignored unread).
    auto tagged = yr::Fields::open(node, "internally tagged enum SignalKind", {"type"}, false);
    if (!tagged) return pass(tagged);
    auto type_node = tagged->require("type");
    if (!type_node) return pass(type_node);
    Signal s;
    std::size_t kind = 0;
    TRY_ASSIGN(kind, yr::variant(*type_node, KIND_WORDS));
    s.kind = static_cast<SignalKind>(kind);
    const bool codes = kind_has_codes(s.kind), name = kind_has_name(s.kind), pattern = kind_has_pattern(s.kind);
    auto fields = yr::Fields::open(
        node, "internally tagged enum SignalKind",
        {"type", "required", "weight", "negate", codes ? "codes" : "type", name ? "name" : "type",
         pattern ? "pattern" : "type", s.kind == SignalKind::ProxyConfigured ? "value" : "type",
         s.kind == SignalKind::RootClass ? "is" : "type"},
        false);
    if (!fields) return pass(fields);

    if (kind_has_codes(s.kind)) {
        auto v = fields->require("codes");
        if (!v) return pass(v);
        std::vector<yr::Node> items;
        TRY_ASSIGN(items, yr::sequence(*v));
        for (yr::Node item : items) {
            std::uint64_t code = 0;
            TRY_ASSIGN(code, yr::unsigned_integer(item, 65535, "u16"));
            s.codes.push_back(static_cast<std::uint16_t>(code));
        }
    }
    if (kind_has_name(s.kind)) {
        auto v = fields->require("name");
        if (!v) return pass(v);
        TRY_ASSIGN(s.name, yr::string(*v));
    }
    if (kind_has_pattern(s.kind)) {
        auto v = fields->require("pattern");
        if (!v) return pass(v);
        TRY_ASSIGN(s.pattern, yr::string(*v));
    }
    if (s.kind == SignalKind::ProxyConfigured) {
        auto v = fields->require("value");
        if (!v) return pass(v);
        TRY_ASSIGN(s.value, yr::boolean(*v));
    }
    if (s.kind == SignalKind::RootClass) {
        auto v = fields->require("is");
        if (!v) return pass(v);
        std::size_t c = 0;
        TRY_ASSIGN(c, yr::variant(*v, ROOT_CLASS_WORDS));
        s.is = static_cast<RootClass>(c);
    }
    if (auto v = fields->find("required")) TRY_ASSIGN(s.required, yr::boolean(*v));
    if (auto v = fields->find("weight")) TRY_ASSIGN(s.weight, read_weight(*v));
    if (auto v = fields->find("negate")) TRY_ASSIGN(s.negate, yr::boolean(*v));
    return s;
}

Result<Entry> read_entry(yr::Node node) {
    auto fields = yr::Fields::open(node, "struct Entry",
                                   {"id", "title", "layer", "category", "weight", "signals", "root_cause",
                                    "remediation", "references", "fallback"},
                                   true);
    if (!fields) return pass(fields);
    for (std::string_view key : {"id", "title", "layer", "category", "signals", "root_cause"}) {
        auto v = fields->require(key);
        if (!v) return pass(v);
    }
    Entry e;
    TRY_ASSIGN(e.id, yr::any_text(*fields->find("id")));
    TRY_ASSIGN(e.title, yr::any_text(*fields->find("title")));
    std::size_t word = 0;
    TRY_ASSIGN(word, yr::variant(*fields->find("layer"), LAYER_WORDS));
    e.layer = static_cast<Layer>(word);
    TRY_ASSIGN(word, yr::variant(*fields->find("category"), CATEGORY_WORDS));
    e.category = static_cast<Category>(word);
    if (auto v = fields->find("weight")) TRY_ASSIGN(e.weight, read_weight(*v));
    std::vector<yr::Node> signals;
    TRY_ASSIGN(signals, yr::optional_sequence(*fields->find("signals")));
    for (yr::Node s : signals) {
        Signal signal;
        TRY_ASSIGN(signal, read_signal(s));
        e.signals.push_back(std::move(signal));
    }
    TRY_ASSIGN(e.root_cause, yr::any_text(*fields->find("root_cause")));
    if (auto v = fields->find("remediation")) TRY_ASSIGN(e.remediation, yr::text_list(*v));
    if (auto v = fields->find("references")) TRY_ASSIGN(e.references, yr::text_list(*v));
    if (auto v = fields->find("fallback")) TRY_ASSIGN(e.fallback, yr::boolean(*v));
    return e;
}

Result<KnowledgeBase> read_base(std::string_view text) {
    auto doc = yr::parse(text, yr::Rules::Expanding);
    if (!doc) return pass(doc);
    const yr::Node root = doc->root();
    if (root.is_null()) return brenk::fail("missing field `version`");
    auto fields = yr::Fields::open(root, "struct KnowledgeBase", {"version", "entries"}, true);
    if (!fields) return pass(fields);
    auto version = fields->require("version");
    if (!version) return pass(version);
    auto entries = fields->require("entries");
    if (!entries) return pass(entries);
    KnowledgeBase kb;
    std::uint64_t v = 0;
    TRY_ASSIGN(v, yr::unsigned_integer(*version, std::numeric_limits<std::uint32_t>::max(), "u32"));
    kb.version = static_cast<std::uint32_t>(v);
    std::vector<yr::Node> items;
    TRY_ASSIGN(items, yr::optional_sequence(*entries));
    kb.entries.reserve(items.size());
    for (yr::Node item : items) {
        Entry e;
        TRY_ASSIGN(e, read_entry(item));
        kb.entries.push_back(std::move(e));
    }
    return kb;
}

}  // namespace

std::string_view signal_kind_name(SignalKind k) { return kKindNames[static_cast<int>(k)]; }
std::string_view signal_kind_variant(SignalKind k) { return kKindVariants[static_cast<int>(k)]; }

bool kind_has_codes(SignalKind k) { return k == SignalKind::Status || k == SignalKind::ProxyStatus; }
bool kind_has_name(SignalKind k) {
    return k == SignalKind::Header || k == SignalKind::HeaderAbsent || k == SignalKind::ProxyHeader;
}
bool kind_has_pattern(SignalKind k) {
    switch (k) {
        case SignalKind::Header:
        case SignalKind::Body:
        case SignalKind::Error:
        case SignalKind::ProxyHeader:
        case SignalKind::ChainName:
        case SignalKind::TargetHost:
        case SignalKind::TlsVersion:
        case SignalKind::Alpn:
        case SignalKind::VerifyResult: return true;
        default: return false;
    }
}

Result<KnowledgeBase> KnowledgeBase::parse(std::string_view yaml) {
    auto kb = read_base(yaml);
    if (!kb) return tl::unexpected(std::move(kb.error()).context("failed to parse diagnostics YAML"));
    auto valid = validate(*kb);
    if (!valid) return tl::unexpected(std::move(valid.error()));
    return kb;
}

Result<void> KnowledgeBase::validate(const KnowledgeBase& kb) {
    if (kb.version != 1) return brenk::failf("unsupported knowledge base version {}", kb.version);
    std::vector<std::string_view> seen;
    seen.reserve(kb.entries.size());
    RE2::Options options;
    options.set_log_errors(false);
    for (const auto& e : kb.entries) {
        if (text::trim(e.id).empty()) return brenk::fail("an entry has an empty id");
        for (auto s : seen)
            if (s == e.id) return brenk::failf("duplicate entry id '{}'", e.id);
        seen.push_back(e.id);
        if (!(e.weight >= 0.0f && e.weight <= 1.0f))
            return brenk::failf("entry '{}': weight must be between 0 and 1", e.id);
        if (e.signals.empty()) return brenk::failf("entry '{}': at least one signal is required", e.id);
        if (text::trim(e.root_cause).empty()) return brenk::failf("entry '{}': root_cause is required", e.id);
        float total = 0.0f;
        for (const auto& s : e.signals) {
            if (!(s.weight > 0.0f) || !std::isfinite(s.weight))
                return brenk::failf("entry '{}': signal weight must be positive", e.id);
            total += s.weight;
            if (kind_has_pattern(s.kind)) {
                RE2 re(s.pattern, options);
                if (!re.ok())
                    return brenk::fail(
                        Error(re.error()).context(fmt::format("entry '{}': invalid regex '{}'", e.id, s.pattern)));
            }
            if (kind_has_codes(s.kind) && s.codes.empty())
                return brenk::failf("entry '{}': status signal needs at least one code", e.id);
        }
        // Finite weights can still overflow 32 bits together; a NaN score would pass the threshold.
        if (!std::isfinite(total)) return brenk::failf("entry '{}': signal weight must be positive", e.id);
    }
    return {};
}

void KnowledgeBase::merge(KnowledgeBase extra) {
    for (auto& e : extra.entries) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.id == e.id; });
        if (it != entries.end())
            *it = std::move(e);
        else
            entries.push_back(std::move(e));
    }
}

const Entry* KnowledgeBase::get(std::string_view id) const {
    for (const auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

jy::ordered_json Signal::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["type"] = std::string(signal_kind_name(kind));
    if (kind_has_codes(kind)) j["codes"] = codes;
    if (kind_has_name(kind)) j["name"] = name;
    if (kind_has_pattern(kind)) j["pattern"] = pattern;
    if (kind == SignalKind::ProxyConfigured) j["value"] = value;
    if (kind == SignalKind::RootClass) j["is"] = std::string(root_class_name(is));
    j["required"] = required;
    j["weight"] = jy::f32_value(weight);
    j["negate"] = negate;
    return j;
}

jy::ordered_json Entry::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["id"] = id;
    j["title"] = title;
    j["layer"] = std::string(layer_name(layer));
    j["category"] = std::string(category_name(category));
    j["weight"] = jy::f32_value(weight);
    jy::ordered_json s = jy::ordered_json::array();
    for (const auto& signal : signals) s.push_back(signal.to_json());
    j["signals"] = std::move(s);
    j["root_cause"] = root_cause;
    j["remediation"] = remediation;
    j["references"] = references;
    j["fallback"] = fallback;
    return j;
}

}  // namespace diagnose
