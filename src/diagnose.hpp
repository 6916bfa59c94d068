// Records of the diagnostics engine: what one matched knowledge-base entry reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsonyaml.hpp"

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
};

// The serialised word: "local_proxy_env", "proxy_connect", ...
constexpr std::string_view layer_name(Layer l) {
    switch (l) {
        case Layer::LocalProxyEnv: return "local_proxy_env";
        case Layer::ProxyConnect: return "proxy_connect";
        case Layer::TlsHandshake: return "tls_handshake";
        case Layer::ViewerMtls: return "viewer_mtls";
        case Layer::Interception: return "interception";
        case Layer::EdgeHttp: return "edge_http";
        case Layer::GatewayHttp: return "gateway_http";
        case Layer::OriginHttp: return "origin_http";
    }
    return "";
}

// The label shown in text reports.
constexpr std::string_view layer_label(Layer l) {
    switch (l) {
        case Layer::LocalProxyEnv: return "local proxy environment";
        case Layer::ProxyConnect: return "proxy CONNECT";
        case Layer::TlsHandshake: return "TLS handshake";
        case Layer::ViewerMtls: return "viewer mTLS";
        case Layer::Interception: return "TLS interception";
        case Layer::EdgeHttp: return "CloudFront edge";
        case Layer::GatewayHttp: return "API Gateway";
        case Layer::OriginHttp: return "origin";
    }
    return "";
}

enum class Category { Cloudfront, ApiGateway, Proxy, Tls, Mtls, Interception };

// The serialised word: "cloudfront", "api_gateway", "proxy", "tls", "mtls", "interception".
constexpr std::string_view category_name(Category c) {
    switch (c) {
        case Category::Cloudfront: return "cloudfront";
        case Category::ApiGateway: return "api_gateway";
        case Category::Proxy: return "proxy";
        case Category::Tls: return "tls";
        case Category::Mtls: return "mtls";
        case Category::Interception: return "interception";
    }
    return "";
}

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
    jy::ordered_json to_json() const {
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
};

// The engine's result for one target.
struct DiagnosisReport {
    std::vector<Diagnosis> diagnoses;  // by layer, then confidence high to low, then id
    bool body_relevant = false;        // a kept diagnosis rests on a response-body signal
};

}  // namespace diagnose
