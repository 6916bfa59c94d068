// The diagnostics engine: the knowledge base of failure signatures, the evidence of one
// probe, the weighted signal matching and the records of what matched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/closed_set.hpp"
#include "base/error.hpp"
#include "base/jsonyaml.hpp"
#include "probe/http.hpp"

struct ProxyConfig;
struct RootTrustInfo;
namespace cert {
struct CertInfo;
}
namespace tls {
struct TlsConnectionInfo;
}

namespace diagnose {

// Where along the path a failure sits, in reporting order.
enum class Layer {
    LocalProxyEnv,
    ProxyConnect,
    TlsHandshake,
    ViewerMtls,
    Interception,
    EdgeHttp,
    GatewayHttp,
    OriginHttp,
    Count
};

struct LayerRow {
    Layer value;
    std::string_view word;   // the serialised word
    std::string_view label;  // shown in text reports
};
inline constexpr LayerRow kLayers[] = {
    {Layer::LocalProxyEnv, "local_proxy_env", "local proxy environment"},
    {Layer::ProxyConnect, "proxy_connect", "proxy CONNECT"},
    {Layer::TlsHandshake, "tls_handshake", "TLS handshake"},
    {Layer::ViewerMtls, "viewer_mtls", "viewer mTLS"},
    {Layer::Interception, "interception", "TLS interception"},
    {Layer::EdgeHttp, "edge_http", "CloudFront edge"},
    {Layer::GatewayHttp, "gateway_http", "API Gateway"},
    {Layer::OriginHttp, "origin_http", "origin"},
};
static_assert(closed_set::covers<Layer>(kLayers));

// The serialised word: "local_proxy_env", "proxy_connect", ...
constexpr std::string_view layer_name(Layer l) { return closed_set::word(kLayers, l); }
// The label shown in text reports.
constexpr std::string_view layer_label(Layer l) {
    const LayerRow* r = closed_set::find(kLayers, l);
    return r ? r->label : std::string_view();
}

enum class Category { Cloudfront, ApiGateway, Proxy, Tls, Mtls, Interception, Count };

struct CategoryRow {
    Category value;
    std::string_view word;
};
inline constexpr CategoryRow kCategories[] = {
    {Category::Cloudfront, "cloudfront"}, {Category::ApiGateway, "api_gateway"},
    {Category::Proxy, "proxy"},           {Category::Tls, "tls"},
    {Category::Mtls, "mtls"},             {Category::Interception, "interception"},
};
static_assert(closed_set::covers<Category>(kCategories));

// The serialised word: "cloudfront", "api_gateway", "proxy", "tls", "mtls", "interception".
constexpr std::string_view category_name(Category c) { return closed_set::word(kCategories, c); }

// Root-trust classes a signal can test for; the values of RootTrustClass in the same order.
enum class RootClass { PubliclyTrusted, PrivatePki, SelfSigned, Incomplete, Unknown, Count };

struct RootClassRow {
    RootClass value;
    std::string_view word;
};
inline constexpr RootClassRow kRootClasses[] = {
    {RootClass::PubliclyTrusted, "publicly_trusted"}, {RootClass::PrivatePki, "private_pki"},
    {RootClass::SelfSigned, "self_signed"},           {RootClass::Incomplete, "incomplete"},
    {RootClass::Unknown, "unknown"},
};
static_assert(closed_set::covers<RootClass>(kRootClasses));

// "publicly_trusted", "private_pki", "self_signed", "incomplete", "unknown".
constexpr std::string_view root_class_name(RootClass c) { return closed_set::word(kRootClasses, c); }

// ---- Knowledge base ----------------------------------------------------------------------

// The observable condition a signal tests; the tag is the signal's `type` in the file.
enum class SignalKind {
    Status,
    Header,
    HeaderAbsent,
    Body,
    Error,
    ProxyStatus,
    ProxyHeader,
    ProxyConfigured,
    HttpsProxyMissingHttpSet,
    ChainName,
    RootClass,
    PublicHostname,
    TargetHost,
    TlsVersion,
    Alpn,
    ClientAuthRequired,
    ClientCertSupplied,
    SniOverridden,
    VerificationDisabled,
    VerifyResult,
    Count
};

// The parameters a signal kind carries in the file, as bits.
enum SignalParams : unsigned {
    kNoParams = 0,
    kCodesParam = 1u << 0,    // codes
    kNameParam = 1u << 1,     // name
    kPatternParam = 1u << 2,  // pattern
    kValueParam = 1u << 3,    // value
    kIsParam = 1u << 4,       // is
};

struct SignalKindRow {
    SignalKind value;
    std::string_view word;     // the tag: "status", "header", "header_absent", ...
    std::string_view variant;  // the variant name: "Status", "Header", "HeaderAbsent", ...
    unsigned params;           // SignalParams
    std::string_view description;
};
// Every signal kind, in member order (the table sits in knowledge_base.cpp, checked there).
std::span<const SignalKindRow> signal_kinds();

// The tag word: "status", "header", "header_absent", ...
std::string_view signal_kind_name(SignalKind k);
// The variant name: "Status", "Header", "HeaderAbsent", ...
std::string_view signal_kind_variant(SignalKind k);
// Which parameters a kind carries.
bool kind_has_codes(SignalKind k);
bool kind_has_name(SignalKind k);
bool kind_has_pattern(SignalKind k);

// One weighted, optionally required, optionally negated condition. Only the parameters of
// its kind are meaningful.
struct Signal {
    SignalKind kind = SignalKind::Status;
    std::vector<std::uint16_t> codes;
    std::string name;
    std::string pattern;
    bool value = false;
    RootClass is = RootClass::PubliclyTrusted;
    bool required = false;
    float weight = 1.0f;
    bool negate = false;

    // Flat mapping: type, the kind's parameters, required, weight, negate.
    jy::ordered_json to_json() const;
    bool operator==(const Signal&) const = default;
};

// One failure signature with its explanation.
struct Entry {
    std::string id;
    std::string title;
    Layer layer = Layer::LocalProxyEnv;
    Category category = Category::Tls;
    float weight = 1.0f;  // maximum confidence, 0 to 1
    std::vector<Signal> signals;
    std::string root_cause;
    std::vector<std::string> remediation;
    std::vector<std::string> references;
    bool fallback = false;  // reported only when no other entry of its layer matched

    // All ten keys, always, in declared order.
    jy::ordered_json to_json() const;
    bool operator==(const Entry&) const = default;
};

// The whole knowledge-base file.
struct KnowledgeBase {
    std::uint32_t version = 1;
    std::vector<Entry> entries;

    // Reads YAML text and validates it. Reading failures carry the context
    // "failed to parse diagnostics YAML"; validation failures come as they are.
    static brenk::Result<KnowledgeBase> parse(std::string_view yaml);
    // The first fault of a base that was read completely.
    static brenk::Result<void> validate(const KnowledgeBase& kb);
    // The base carried in the program (checked when the program was built).
    static brenk::Result<KnowledgeBase> builtin();
    // The built-in base, with the operator's file merged over it when a path is given.
    static brenk::Result<KnowledgeBase> load(const std::optional<std::string>& path);
    // Replaces entries by id in place; appends the others in their order.
    void merge(KnowledgeBase extra);
    // The first entry whose id equals `id` byte for byte.
    const Entry* get(std::string_view id) const;
    // The JSON Schema (draft 2020-12) of the file format, keys sorted by bytes.
    static jy::sorted_json json_schema();
};

// ---- Evidence ----------------------------------------------------------------------------

// The per-run inputs of the evidence records; built once by the check driver.
struct EvidenceContext {
    const ProxyConfig* proxy = nullptr;  // borrowed
    bool client_cert_supplied = false;   // --client-cert or --pkcs12
    bool sni_overridden = false;         // --sni
    // Targets are STARTTLS endpoints (--starttls): none of them is read as a file.
    bool starttls = false;
};

// What one probe of one target showed, in the form the engine tests.
struct Evidence {
    std::string host;  // lower case; empty for files
    std::vector<http::HttpHeader> proxy_headers;
    std::vector<http::HttpHeader> http_headers;
    std::vector<std::string> chain_validation_errors;
    std::vector<std::string> chain_names;
    std::optional<std::string> error;
    std::optional<std::string> body;
    std::optional<std::string> tls_version;
    std::optional<std::string> alpn;
    std::optional<std::string> verify_result;
    std::optional<std::uint16_t> proxy_status;
    std::optional<std::uint16_t> http_status;
    bool proxy_applies = false;    // an HTTPS proxy is configured and the host is not exempt
    bool http_proxy_only = false;  // only a plain-HTTP proxy is set in the environment
    bool client_auth_required = false;
    bool client_cert_supplied = false;
    bool sni_overridden = false;
    bool verification_disabled = false;
    std::optional<RootClass> root_class;

    // The common part: host, proxy facts and the context's flags.
    static Evidence base(std::string_view target, const EvidenceContext& context);
    // A failed target: the whole error chain, a refused CONNECT's status and headers, and
    // whether the server demanded a client certificate.
    static Evidence from_error(std::string_view target, const EvidenceContext& context, const brenk::Error& error);
    // A target whose pipeline succeeded; `connection` and `root_trust` may be null.
    static Evidence from_result(std::string_view target, const EvidenceContext& context,
                                const tls::TlsConnectionInfo* connection,
                                const std::vector<cert::CertInfo>& certificates, const RootTrustInfo* root_trust);
};

// The lower-case host of a target text; empty for a file path.
std::string target_host(std::string_view target);

// ---- Engine ------------------------------------------------------------------------------

// One matched knowledge-base entry.
struct Diagnosis {
    std::string id;
    std::string title;
    Layer layer = Layer::LocalProxyEnv;
    Category category = Category::Tls;
    float confidence = 0.0f;  // 0 to 1, two decimals
    std::string root_cause;
    std::vector<std::string> evidence;
    std::vector<std::string> remediation;
    std::vector<std::string> references;

    // All nine keys in declared order; the confidence in its shortest 32-bit decimal form.
    jy::ordered_json to_json() const;
};

// The engine's result for one target.
struct DiagnosisReport {
    std::vector<Diagnosis> diagnoses;  // by layer, then confidence high to low, then id
    bool body_relevant = false;        // a kept diagnosis rests on a response-body signal
};

// Scores every entry of the base against the evidence; never fails.
DiagnosisReport diagnose(const KnowledgeBase& kb, const Evidence& evidence);
// True when the pattern compiles and finds a match in the present text.
bool matches_pattern(std::string_view pattern, const std::optional<std::string>& text);
// A name that looks like a public internet host (not an address, not an internal suffix).
bool is_public_hostname(std::string_view host);
// White space collapsed; at most 120 characters, longer texts cut to 117 and "...".
std::string short_text(std::string_view text);

}  // namespace diagnose
