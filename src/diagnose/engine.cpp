// Weighted signal matching of one evidence record against the knowledge base.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/address.hpp"
#include "base/patterns.hpp"
#include "base/text.hpp"
#include "diagnose/diagnose.hpp"

namespace diagnose {

jy::ordered_json Diagnosis::to_json() const {
    jy::ordered_json j = jy::ordered_json::object();
    j["id"] = id;
    j["title"] = title;
    j["layer"] = std::string(layer_name(layer));
    j["category"] = std::string(category_name(category));
    j["confidence"] = jy::f32_value(confidence);
    j["root_cause"] = root_cause;
    j["evidence"] = evidence;
    j["remediation"] = remediation;
    j["references"] = references;
    return j;
}

namespace {

const http::HttpHeader* first_header(const std::vector<http::HttpHeader>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (text::iequals_ascii(h.name, name)) return &h;
    return nullptr;
}

bool codes_hit(const std::vector<std::uint16_t>& codes, const std::optional<std::uint16_t>& status) {
    return status && std::find(codes.begin(), codes.end(), *status) != codes.end();
}

struct Hit {
    bool hit = false;
    std::optional<std::string> line;  // the evidence line when it hit
};

Hit header_hit(const Signal& s, const std::vector<http::HttpHeader>& headers, std::string_view label) {
    const http::HttpHeader* h = first_header(headers, s.name);
    if (!h || !matches_pattern(s.pattern, h->value)) return {};
    return {true, fmt::format("{} {}: {}", label, s.name, short_text(h->value))};
}

Hit evaluate(const Signal& s, const Evidence& e) {
    switch (s.kind) {
        case SignalKind::Status:
            if (!codes_hit(s.codes, e.http_status)) return {};
            return {true, fmt::format("HTTP status {}", *e.http_status)};
        case SignalKind::Header: return header_hit(s, e.http_headers, "header");
        case SignalKind::HeaderAbsent: return {first_header(e.http_headers, s.name) == nullptr, std::nullopt};
        case SignalKind::Body: {
            if (!e.body) return {};
            auto m = patterns::find(s.pattern, *e.body);
            if (!m) return {};
            return {true, fmt::format("body contains \"{}\"", short_text(*m))};
        }
        case SignalKind::Error:
            if (!matches_pattern(s.pattern, e.error)) return {};
            return {true, fmt::format("error: {}", short_text(*e.error))};
        case SignalKind::ProxyStatus:
            if (!codes_hit(s.codes, e.proxy_status)) return {};
            return {true, fmt::format("proxy CONNECT answered {}", *e.proxy_status)};
        case SignalKind::ProxyHeader: return header_hit(s, e.proxy_headers, "proxy header");
        case SignalKind::ProxyConfigured:
            if (e.proxy_applies != s.value) return {};
            return {true, s.value ? "a forward proxy applies to this target" : "no forward proxy applies to this target"};
        case SignalKind::HttpsProxyMissingHttpSet:
            if (!e.http_proxy_only) return {};
            return {true, "HTTP_PROXY is set but HTTPS_PROXY and ALL_PROXY are not"};
        case SignalKind::ChainName: {
            for (const auto& name : e.chain_names)
                if (patterns::find(s.pattern, name)) return {true, fmt::format("chain name: {}", short_text(name))};
            return {};
        }
        case SignalKind::RootClass:
            if (!e.root_class || *e.root_class != s.is) return {};
            return {true, fmt::format("root trust: {}", root_class_name(*e.root_class))};
        case SignalKind::PublicHostname:
            if (!is_public_hostname(e.host)) return {};
            return {true, fmt::format("public hostname {}", e.host)};
        case SignalKind::TargetHost:
            if (!matches_pattern(s.pattern, e.host)) return {};
            return {true, fmt::format("target host {}", e.host)};
        case SignalKind::TlsVersion:
            if (!matches_pattern(s.pattern, e.tls_version)) return {};
            return {true, fmt::format("TLS version {}", *e.tls_version)};
        case SignalKind::Alpn:
            if (!matches_pattern(s.pattern, e.alpn)) return {};
            return {true, fmt::format("ALPN {}", *e.alpn)};
        case SignalKind::ClientAuthRequired:
            if (!e.client_auth_required) return {};
            return {true, "server requested a client certificate"};
        case SignalKind::ClientCertSupplied:
            if (!e.client_cert_supplied) return {};
            return {true, "a client certificate was supplied"};
        case SignalKind::SniOverridden:
            if (!e.sni_overridden) return {};
            return {true, "SNI was overridden with --sni"};
        case SignalKind::VerificationDisabled:
            if (!e.verification_disabled) return {};
            return {true, "certificate verification was disabled"};
        case SignalKind::VerifyResult:
            if (!matches_pattern(s.pattern, e.verify_result)) return {};
            return {true, fmt::format("verify result: {}", *e.verify_result)};
        case SignalKind::Count: break;
    }
    return {};
}

struct Scored {
    Diagnosis diagnosis;
    bool fallback = false;
    bool body = false;
};

std::optional<Scored> score(const Entry& entry, const Evidence& e) {
    float sum = 0.0f;
    float total = 0.0f;
    Scored out;
    for (const auto& s : entry.signals) {
        Hit h = evaluate(s, e);
        const bool satisfied = h.hit != s.negate;
        if (!satisfied && s.required) return std::nullopt;
        if (satisfied) {
            sum += s.weight;
            if (h.hit && !s.negate) {
                if (h.line) out.diagnosis.evidence.push_back(std::move(*h.line));
                if (s.kind == SignalKind::Body) out.body = true;
            }
        }
        total += s.weight;
    }
    if (!(total > 0.0f)) return std::nullopt;
    // Below this score a diagnosis is not reported.
    constexpr float kMinConfidence = 0.45f;
    const float raw = (sum / total) * entry.weight;
    if (!(raw >= kMinConfidence)) return std::nullopt;
    Diagnosis& d = out.diagnosis;
    d.id = entry.id;
    d.title = entry.title;
    d.layer = entry.layer;
    d.category = entry.category;
    d.confidence = std::round(raw * 100.0f) / 100.0f;
    d.root_cause = std::string(text::trim(entry.root_cause));
    d.remediation = entry.remediation;
    d.references = entry.references;
    out.fallback = entry.fallback;
    return out;
}

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// One encoded code point with the Unicode White_Space property.
bool is_white_space(std::string_view cp) {
    static constexpr std::string_view kSpaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
        "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
        "\u202F", "\u205F", "\u3000"};
    for (auto s : kSpaces)
        if (cp == s) return true;
    return false;
}

}  // namespace

bool matches_pattern(std::string_view pattern, const std::optional<std::string>& text) {
    return text && patterns::find(pattern, *text);
}

bool is_public_hostname(std::string_view host) {
    if (host.empty() || net::parse_ip(host)) return false;
    if (host.find('.') == std::string_view::npos) return false;
    for (std::string_view suffix : {".local", ".localhost", ".internal", ".intranet", ".lan", ".home.arpa", ".corp",
                                    ".home", ".test", ".invalid", ".example", ".private"})
        if (text::ends_with(host, suffix)) return false;
    return true;
}

std::string short_text(std::string_view text) {
    // The longest text kept whole, in Unicode scalars.
    constexpr std::size_t kShortMax = 120;
    // The scalars a longer text keeps before its "...".
    constexpr std::size_t kShortKept = kShortMax - 3;
    // Words split at Unicode white space, joined by single spaces.
    std::string joined;
    std::size_t scalars = 0, cut = std::string::npos;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_length(static_cast<unsigned char>(text[i]));
        if (i + len > text.size()) len = text.size() - i;
        std::string_view cp = text.substr(i, len);
        i += len;
        if (is_white_space(cp)) {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            if (scalars == kShortKept) cut = joined.size();
            joined += ' ';
            ++scalars;
            pending_space = false;
        }
        if (scalars == kShortKept) cut = joined.size();
        joined.append(cp);
        ++scalars;
    }
    if (scalars <= kShortMax) return joined;
    return joined.substr(0, cut) + "...";
}

DiagnosisReport diagnose(const KnowledgeBase& kb, const Evidence& evidence) {
    std::vector<Scored> kept;
    for (const auto& entry : kb.entries)
        if (auto s = score(entry, evidence)) kept.push_back(std::move(*s));

    // A fallback entry gives way to a specific one of its layer.
    std::array<bool, closed_set::size<Layer>> specific_layer{};
    const auto layer_index = [](const Scored& s) { return static_cast<std::size_t>(s.diagnosis.layer); };
    for (const auto& s : kept)
        if (!s.fallback) specific_layer[layer_index(s)] = true;
    std::erase_if(kept, [&](const Scored& s) { return s.fallback && specific_layer[layer_index(s)]; });

    DiagnosisReport report;
    report.body_relevant = std::any_of(kept.begin(), kept.end(), [](const Scored& s) { return s.body; });
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
        const Diagnosis& x = a.diagnosis;
        const Diagnosis& y = b.diagnosis;
        if (x.layer != y.layer) return x.layer < y.layer;
        if (x.confidence > y.confidence) return true;
        if (x.confidence < y.confidence) return false;
        return x.id < y.id;
    });
    report.diagnoses.reserve(kept.size());
    for (auto& s : kept) report.diagnoses.push_back(std::move(s.diagnosis));
    return report;
}

}  // namespace diagnose
