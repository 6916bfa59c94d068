// HTTP records: headers, status texts, requests and responses, and the CA files the client trusts.
#include "probe/http.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "probe/debug.hpp"

namespace http {

// ---------------------------------------------------------------------------------------------
// HttpHeader

std::string HttpHeader::debug_form() const {
    return fmt::format("HttpHeader {{ name: {:?}, value: {:?} }}", name, value);
}

jy::ordered_json to_json(const HttpHeader& h) {
    jy::ordered_json j = jy::ordered_json::object();
    j["name"] = h.name;
    j["value"] = h.value;
    return j;
}

jy::ordered_json to_json(const std::vector<HttpHeader>& hs) {
    jy::ordered_json j = jy::ordered_json::array();
    for (const auto& h : hs) j.push_back(to_json(h));
    return j;
}

// ---------------------------------------------------------------------------------------------
// Status texts

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string status_display(std::uint16_t status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// ---------------------------------------------------------------------------------------------
// Request / Response

Request::Request(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}

Request::~Request() {
    for (auto& h : headers) {
        if (h.sensitive) secret::wipe_string(h.value);
    }
    if (body && body_sensitive) secret::wipe_string(*body);
}

Request& Request::header(std::string name, std::string value, bool is_sensitive) {
    headers.push_back(RequestHeader{std::move(name), std::move(value), is_sensitive});
    return *this;
}

Request& Request::json(std::string json_text, bool is_sensitive) {
    return text(std::move(json_text), "application/json", is_sensitive);
}

Request& Request::text(std::string body_text, std::string content_type, bool is_sensitive) {
    if (body && body_sensitive) secret::wipe_string(*body);
    body = std::move(body_text);
    body_sensitive = is_sensitive;
    secret::wipe_string(body_text);
    std::erase_if(headers, [](const RequestHeader& h) { return text::iequals_ascii(h.name, "content-type"); });
    headers.push_back(RequestHeader{"Content-Type", std::move(content_type), false});
    return *this;
}

Request& Request::cap(std::size_t max_body_bytes) {
    body_cap = max_body_bytes;
    return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::iequals_ascii(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

brenk::Result<void> Response::error_for_status() const {
    if (status < 400 || status > 599) return {};
    HttpError e;
    e.kind = ErrorKind::Status;
    e.status = status;
    e.url = debug::sanitize_url(url);
    const char* side = status < 500 ? "client" : "server";
    return tl::unexpected(brenk::Error::with_cause(
        fmt::format("HTTP status {} error ({}) for url ({})", side, status_display(status), e.url), e));
}

std::string Response::text() const { return text::lossy_utf8(body); }

// ---------------------------------------------------------------------------------------------
// CA certificates

namespace {

// Every CERTIFICATE block of a PEM text, in order; a broken block is an error.
brenk::Result<std::vector<X509Ptr>> parse_pem_certs(const std::string& pem) {
    brenk::openssl_clear_errors();
    ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return brenk::fail(brenk::openssl_error_text());
    std::vector<X509Ptr> out;
    for (;;) {
        X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (x != nullptr) {
            out.emplace_back(x);
            continue;
        }
        unsigned long err = ERR_peek_last_error();
        if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
            brenk::openssl_clear_errors();
            return out;
        }
        return brenk::fail(brenk::openssl_error_text());
    }
}


}  // namespace

brenk::Result<std::vector<X509Ptr>> load_ca_file(const std::string& path) {
    auto content = files::read_all(path);
    if (!content) {
        return tl::unexpected(std::move(content.error()).context(fmt::format("Failed to read CA certificate file: {}", path)));
    }
    auto certs = parse_pem_certs(*content);
    if (!certs) {
        return tl::unexpected(std::move(certs.error()).context(fmt::format("Failed to parse CA certificate from: {}", path)));
    }
    if (certs->empty()) return brenk::failf("No certificates found in CA file: {}", path);
    return certs;
}

brenk::Result<std::vector<X509Ptr>> load_ca_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return tl::unexpected(brenk::Error(brenk::os_error_text(ec.value())).context(fmt::format("Failed to read CA path directory: {}", dir)));
    }
    std::vector<X509Ptr> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return brenk::fail(brenk::os_error_text(ec.value()));
        const fs::path& p = it->path();
        const std::string ext = p.extension().string();
        if (ext != ".pem" && ext != ".crt" && ext != ".cer") continue;
        auto content = files::read_all(p.string());
        if (!content) continue;
        auto certs = parse_pem_certs(*content);
        if (!certs) continue;
        for (auto& c : *certs) out.push_back(std::move(c));
    }
    if (ec) return brenk::fail(brenk::os_error_text(ec.value()));
    return out;
}

}  // namespace http
