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

constexpr SignalKindRow kSignalKinds[] = {
    {SignalKind::Status, "status", "Status", kCodesParam,
     "HTTP status code of the final response is one of `codes`."},
    {SignalKind::Header, "header", "Header", kNameParam | kPatternParam,
     "A response header named `name` matches `pattern`."},
    {SignalKind::HeaderAbsent, "header_absent", "HeaderAbsent", kNameParam,
     "No response header named `name` is present."},
    {SignalKind::Body, "body", "Body", kPatternParam, "The captured body excerpt matches `pattern`."},
    {SignalKind::Error, "error", "Error", kPatternParam,
     "The connection error text matches `pattern` (TLS alerts, socket errors)."},
    {SignalKind::ProxyStatus, "proxy_status", "ProxyStatus", kCodesParam,
     "The proxy answered `CONNECT` with one of `codes`."},
    {SignalKind::ProxyHeader, "proxy_header", "ProxyHeader", kNameParam | kPatternParam,
     "A header in the proxy's `CONNECT` reply matches `pattern`."},
    {SignalKind::ProxyConfigured, "proxy_configured", "ProxyConfigured", kValueParam,
     "Whether a forward proxy applies to this target."},
    {SignalKind::HttpsProxyMissingHttpSet, "https_proxy_missing_http_set", "HttpsProxyMissingHttpSet", kNoParams,
     "`HTTP_PROXY` is set while neither `HTTPS_PROXY` nor `ALL_PROXY` is."},
    {SignalKind::ChainName, "chain_name", "ChainName", kPatternParam,
     "Any subject, issuer or trust anchor name in the chain matches `pattern`."},
    {SignalKind::RootClass, "root_class", "RootClass", kIsParam, "The chain's root trust classification."},
    {SignalKind::PublicHostname, "public_hostname", "PublicHostname", kNoParams,
     "The target host is a public internet name (not an IP, not internal)."},
    {SignalKind::TargetHost, "target_host", "TargetHost", kPatternParam, "The target host matches `pattern`."},
    {SignalKind::TlsVersion, "tls_version", "TlsVersion", kPatternParam, "Negotiated TLS version matches `pattern`."},
    {SignalKind::Alpn, "alpn", "Alpn", kPatternParam, "Negotiated ALPN protocol matches `pattern`."},
    {SignalKind::ClientAuthRequired, "client_auth_required", "ClientAuthRequired", kNoParams,
     "The server asked for a client certificate and the handshake aborted."},
    {SignalKind::ClientCertSupplied, "client_cert_supplied", "ClientCertSupplied", kNoParams,
     "A client certificate was supplied on the command line."},
    {SignalKind::SniOverridden, "sni_overridden", "SniOverridden", kNoParams, "`--sni` overrode the server name."},
    {SignalKind::VerificationDisabled, "verification_disabled", "VerificationDisabled", kNoParams,
     "`--no-verify` was set."},
    {SignalKind::VerifyResult, "verify_result", "VerifyResult", kPatternParam,
     "The OpenSSL verify result text matches `pattern`."},
};
static_assert(closed_set::covers<SignalKind>(kSignalKinds));

constexpr auto kKindWords = closed_set::words(kSignalKinds);
constexpr auto kLayerWords = closed_set::words(kLayers);
constexpr auto kCategoryWords = closed_set::words(kCategories);
constexpr auto kRootClassWords = closed_set::words(kRootClasses);

bool has_param(SignalKind k, unsigned param) {
    const SignalKindRow* r = closed_set::find(kSignalKinds, k);
    return r && (r->params & param) != 0;
}

namespace yr = yaml_reader;
using brenk::Error;
using brenk::Result;

Result<float> read_weight(yr::Node node) {
    auto n = yr::number(node);
    if (!n) return brenk::pass_on(n);
    return static_cast<float>(*n);
}

Result<Signal> read_signal(yr::Node node) {
    // The tag first; then the keys of that kind (other kinds' parameters are ignored unread).
    auto tagged = yr::Fields::open(node, "internally tagged enum SignalKind", {"type"}, false);
    if (!tagged) return brenk::pass_on(tagged);
    auto type_node = tagged->require("type");
    if (!type_node) return brenk::pass_on(type_node);
    Signal s;
    std::size_t kind = 0;
    BRENK_ASSIGN_OR_RETURN(kind, yr::variant(*type_node, kKindWords));
    s.kind = static_cast<SignalKind>(kind);
    const bool codes = kind_has_codes(s.kind), name = kind_has_name(s.kind), pattern = kind_has_pattern(s.kind);
    auto fields = yr::Fields::open(
        node, "internally tagged enum SignalKind",
        {"type", "required", "weight", "negate", codes ? "codes" : "type", name ? "name" : "type",
         pattern ? "pattern" : "type", has_param(s.kind, kValueParam) ? "value" : "type",
         has_param(s.kind, kIsParam) ? "is" : "type"},
        false);
    if (!fields) return brenk::pass_on(fields);

    if (kind_has_codes(s.kind)) {
        auto v = fields->require("codes");
        if (!v) return brenk::pass_on(v);
        std::vector<yr::Node> items;
        BRENK_ASSIGN_OR_RETURN(items, yr::sequence(*v));
        for (yr::Node item : items) {
            std::uint64_t code = 0;
            BRENK_ASSIGN_OR_RETURN(code, yr::unsigned_integer(item, 65535, "u16"));
            s.codes.push_back(static_cast<std::uint16_t>(code));
        }
    }
    if (kind_has_name(s.kind)) {
        auto v = fields->require("name");
        if (!v) return brenk::pass_on(v);
        BRENK_ASSIGN_OR_RETURN(s.name, yr::string(*v));
    }
    if (kind_has_pattern(s.kind)) {
        auto v = fields->require("pattern");
        if (!v) return brenk::pass_on(v);
        BRENK_ASSIGN_OR_RETURN(s.pattern, yr::string(*v));
    }
    if (has_param(s.kind, kValueParam)) {
        auto v = fields->require("value");
        if (!v) return brenk::pass_on(v);
        BRENK_ASSIGN_OR_RETURN(s.value, yr::boolean(*v));
    }
    if (has_param(s.kind, kIsParam)) {
        auto v = fields->require("is");
        if (!v) return brenk::pass_on(v);
        std::size_t c = 0;
        BRENK_ASSIGN_OR_RETURN(c, yr::variant(*v, kRootClassWords));
        s.is = static_cast<RootClass>(c);
    }
    if (auto v = fields->find("required")) BRENK_ASSIGN_OR_RETURN(s.required, yr::boolean(*v));
    if (auto v = fields->find("weight")) BRENK_ASSIGN_OR_RETURN(s.weight, read_weight(*v));
    if (auto v = fields->find("negate")) BRENK_ASSIGN_OR_RETURN(s.negate, yr::boolean(*v));
    return s;
}

Result<Entry> read_entry(yr::Node node) {
    auto fields = yr::Fields::open(node, "struct Entry",
                                   {"id", "title", "layer", "category", "weight", "signals", "root_cause",
                                    "remediation", "references", "fallback"},
                                   true);
    if (!fields) return brenk::pass_on(fields);
    for (std::string_view key : {"id", "title", "layer", "category", "signals", "root_cause"}) {
        auto v = fields->require(key);
        if (!v) return brenk::pass_on(v);
    }
    Entry e;
    BRENK_ASSIGN_OR_RETURN(e.id, yr::any_text(*fields->find("id")));
    BRENK_ASSIGN_OR_RETURN(e.title, yr::any_text(*fields->find("title")));
    std::size_t word = 0;
    BRENK_ASSIGN_OR_RETURN(word, yr::variant(*fields->find("layer"), kLayerWords));
    e.layer = static_cast<Layer>(word);
    BRENK_ASSIGN_OR_RETURN(word, yr::variant(*fields->find("category"), kCategoryWords));
    e.category = static_cast<Category>(word);
    if (auto v = fields->find("weight")) BRENK_ASSIGN_OR_RETURN(e.weight, read_weight(*v));
    std::vector<yr::Node> signals;
    BRENK_ASSIGN_OR_RETURN(signals, yr::optional_sequence(*fields->find("signals")));
    for (yr::Node s : signals) {
        Signal signal;
        BRENK_ASSIGN_OR_RETURN(signal, read_signal(s));
        e.signals.push_back(std::move(signal));
    }
    BRENK_ASSIGN_OR_RETURN(e.root_cause, yr::any_text(*fields->find("root_cause")));
    if (auto v = fields->find("remediation")) BRENK_ASSIGN_OR_RETURN(e.remediation, yr::text_list(*v));
    if (auto v = fields->find("references")) BRENK_ASSIGN_OR_RETURN(e.references, yr::text_list(*v));
    if (auto v = fields->find("fallback")) BRENK_ASSIGN_OR_RETURN(e.fallback, yr::boolean(*v));
    return e;
}

Result<KnowledgeBase> read_base(std::string_view text) {
    auto doc = yr::parse(text, yr::Rules::Expanding);
    if (!doc) return brenk::pass_on(doc);
    const yr::Node root = doc->root();
    if (root.is_null()) return brenk::fail("missing field `version`");
    auto fields = yr::Fields::open(root, "struct KnowledgeBase", {"version", "entries"}, true);
    if (!fields) return brenk::pass_on(fields);
    auto version = fields->require("version");
    if (!version) return brenk::pass_on(version);
    auto entries = fields->require("entries");
    if (!entries) return brenk::pass_on(entries);
    KnowledgeBase kb;
    std::uint64_t v = 0;
    BRENK_ASSIGN_OR_RETURN(v, yr::unsigned_integer(*version, std::numeric_limits<std::uint32_t>::max(), "u32"));
    kb.version = static_cast<std::uint32_t>(v);
    std::vector<yr::Node> items;
    BRENK_ASSIGN_OR_RETURN(items, yr::optional_sequence(*entries));
    kb.entries.reserve(items.size());
    for (yr::Node item : items) {
        Entry e;
        BRENK_ASSIGN_OR_RETURN(e, read_entry(item));
        kb.entries.push_back(std::move(e));
    }
    return kb;
}

}  // namespace

std::span<const SignalKindRow> signal_kinds() { return kSignalKinds; }

std::string_view signal_kind_name(SignalKind k) { return closed_set::word(kSignalKinds, k); }
std::string_view signal_kind_variant(SignalKind k) {
    const SignalKindRow* r = closed_set::find(kSignalKinds, k);
    return r ? r->variant : std::string_view();
}

bool kind_has_codes(SignalKind k) { return has_param(k, kCodesParam); }
bool kind_has_name(SignalKind k) { return has_param(k, kNameParam); }
bool kind_has_pattern(SignalKind k) { return has_param(k, kPatternParam); }

Result<KnowledgeBase> KnowledgeBase::parse(std::string_view yaml) {
    auto kb = read_base(yaml);
    if (!kb) return tl::unexpected(std::move(kb.error()).context("failed to parse diagnostics YAML"));
    auto valid = validate(*kb);
    if (!valid) return brenk::pass_on(valid);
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
    if (has_param(kind, kValueParam)) j["value"] = value;
    if (has_param(kind, kIsParam)) j["is"] = std::string(root_class_name(is));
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
