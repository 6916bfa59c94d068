// The blocking HTTP(S) client on libcurl: per-hop options, redirects followed by hand with the
// proxy chosen anew for each scheme, and the reply collected through the callbacks.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "probe/curl.hpp"
#include "probe/debug.hpp"
#include "probe/http.hpp"
#include "probe/proxy.hpp"

namespace http {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// Scheme, host and port of an absolute URL.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* s = nullptr;
    if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return std::nullopt;
    std::string out(s);
    curl_free(s);
    return out;
}

brenk::Result<UrlParts> parse_url(const char* url) {
    curl::UrlPtr u(curl_url());
    if (!u) return brenk::fail("out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return brenk::fail(curl_url_strerror(rc));
    UrlParts p;
    p.scheme = text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
    p.host = text::ascii_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
    p.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    return p;
}

// A proxy text as the client takes it: a URL, or host:port that reads as an http URL. The
// text may carry credentials: it is only ever copied into secrets.
brenk::Result<Secret> check_proxy_url(const Secret& text_in, const char* which) {
    const std::string shown = debug::sanitize_url(text_in.view());
    auto parsed = parse_url(text_in.c_str());
    Secret effective(text_in.view());
    if (!parsed) {
        Secret with_scheme = Secret::joined({"http://", text_in.view()});
        auto retry = parse_url(with_scheme.c_str());
        if (!retry) return brenk::failf("invalid {} proxy '{}': {}", which, shown, parsed.error().message());
        parsed = std::move(retry);
        effective = std::move(with_scheme);
    }
    static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    bool known = false;
    for (const char* s : kSchemes) known = known || parsed->scheme == s;
    if (!known) return brenk::failf("invalid {} proxy '{}': unsupported proxy scheme '{}'", which, shown, parsed->scheme);
    return effective;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_tls_error(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// What one transfer collected through the callbacks.
struct Transfer {
    std::optional<std::size_t> cap;
    bool nobody = false;
    long head_status = 0;
    bool head_done = false;  // a final (non-1xx) head was received completely
    std::vector<HttpHeader> headers;
    std::optional<std::uint64_t> content_length;
    std::string body;
    bool truncated = false;
    bool stopped_by_us = false;
    std::size_t header_bytes = 0;  // every head line of the reply, interim heads included
    bool headers_too_large = false;
};

// A peer may send header lines without end: the reply is refused past this size.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::optional<std::uint64_t> parse_content_length(std::string_view v) {
    v = text::trim(v);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    unsigned long long n = 0;
    if (!text::parse_u64(v, n)) return std::nullopt;
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t nitems, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = size * nitems;
    t->header_bytes += n;
    if (t->header_bytes > kMaxHeaderBytes) {
        t->headers_too_large = true;
        return 0;
    }
    std::string_view line(data, n);
    if (text::starts_with(line, "HTTP/")) {
        t->headers.clear();
        t->content_length.reset();
        t->head_done = false;
        t->head_status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            unsigned long long code = 0;
            std::string_view rest = line.substr(sp + 1);
            if (rest.size() >= 3 && text::parse_u64(rest.substr(0, 3), code)) t->head_status = static_cast<long>(code);
        }
        return n;
    }
    if (t->head_done) return n;  // trailers
    if (line == "\r\n" || line == "\n") {
        if (t->head_status >= 200) {
            t->head_done = true;
            if (t->cap && !t->nobody && t->content_length && *t->content_length > *t->cap) {
                t->truncated = true;
                t->stopped_by_us = true;
                return 0;
            }
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = text::ascii_lower(text::trim(line.substr(0, colon)));
    if (name.empty()) return n;
    std::string value(text::trim(text::lossy_utf8(line.substr(colon + 1))));
    if (name == "content-length" && !t->content_length) t->content_length = parse_content_length(value);
    t->headers.push_back(HttpHeader{std::move(name), std::move(value)});
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t n = size * nmemb;
    if (t->cap && t->body.size() + n > *t->cap) {
        t->body.append(data, *t->cap - t->body.size());
        t->truncated = true;
        t->stopped_by_us = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// Every TLS context: replies (tokens, keys, secrets read from Vault) are wiped from OpenSSL's
// buffers once read; the extra roots, if any, join the trust store.
CURLcode prepare_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    const auto* roots = static_cast<const std::vector<X509Ptr>*>(userp);
    if (roots->empty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
    for (const auto& c : *roots) X509_STORE_add_cert(store, c.get());  // duplicates are harmless
    ERR_clear_error();
    return CURLE_OK;
}

struct SlistFree {
    void operator()(curl_slist* l) const {
        for (curl_slist* p = l; p != nullptr; p = p->next) OPENSSL_cleanse(p->data, std::strlen(p->data));
        curl_slist_free_all(l);
    }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

brenk::Error request_error(ErrorKind kind, const std::string& url, bool connect_phase, std::string_view detail,
                           std::string_view what = "error sending request") {
    HttpError e;
    e.kind = kind;
    e.url = debug::sanitize_url(url);
    e.connect_phase = connect_phase;
    return brenk::Error::with_cause(fmt::format("{} for url ({}): {}", what, e.url, detail), e);
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop sends: the request's method, URL, headers and body as redirects change them.
// Sensitive header values and the body are wiped when the send ends.
struct HopRequest {
    std::string method;
    std::string url;
    UrlParts parts;
    std::vector<RequestHeader> headers;
    std::optional<std::string> body;

    explicit HopRequest(const Request& r) : method(r.method), url(r.url), headers(r.headers), body(r.body) {}
    HopRequest(const HopRequest&) = delete;
    HopRequest& operator=(const HopRequest&) = delete;
    ~HopRequest() {
        for (auto& h : headers) {
            if (h.sensitive) secret::wipe_string(h.value);
        }
        if (body) secret::wipe_string(*body);
    }
};

// The options of every hop: URL, protocols, no automatic redirects, and the reply callbacks.
void set_transfer_options(CURL* h, const std::string& url, Transfer& t, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
}

void set_method_and_body(CURL* h, const HopRequest& req, Transfer& t) {
    const std::string upper = text::ascii_upper(req.method);
    if (req.body || upper == "POST") {
        // Points into the body, which outlives the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->c_str() : "");
        if (upper != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (upper == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (upper == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        t.nobody = true;
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
}

// The request headers, and "Expect:" so that a body is sent without waiting for a 100 reply.
HeaderList header_list(const std::vector<RequestHeader>& headers) {
    HeaderList list;
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next != nullptr) {
            (void)list.release();
            list.reset(next);
        }
    };
    for (const auto& hd : headers) {
        std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
        append(line);
        secret::wipe_string(line);
    }
    append("Expect:");
    return list;
}

// A transfer that failed before a complete reply head: its kind, and whether the connection to
// the server never stood.
brenk::Error transfer_error(CURL* h, CURLcode rc, const std::string& url, const std::string& detail) {
    curl_off_t connect_time = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
    long connect_code = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    ErrorKind kind = ErrorKind::Other;
    bool connect_phase = false;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        kind = ErrorKind::Timeout;
        connect_phase = connect_time == 0;
    } else if (is_tls_error(rc)) {
        kind = ErrorKind::Tls;
        connect_phase = true;
    } else if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
               rc == CURLE_PROXY || rc == CURLE_UNSUPPORTED_PROTOCOL ||
               (connect_code != 0 && (connect_code < 200 || connect_code > 299))) {
        kind = ErrorKind::Connect;
        connect_phase = true;
    }
    return request_error(kind, url, connect_phase, detail);
}

// Turns the request into the next hop of a redirect: true when the reply is one to follow, false
// when it is the final reply, an error for a redirect that may not or can no longer be followed.
brenk::Result<bool> follow_redirect(HopRequest& req, long status, const char* location, int hop,
                                    bool same_origin_only) {
    if (!is_redirect(status) || location == nullptr) return false;
    if (hop >= kMaxRedirects) {
        return tl::unexpected(request_error(ErrorKind::Other, req.url, false, "too many redirects",
                                            "error following redirect"));
    }
    std::string next(location);
    auto next_parts = parse_url(next.c_str());
    if (!next_parts || (next_parts->scheme != "http" && next_parts->scheme != "https")) {
        return tl::unexpected(request_error(ErrorKind::Url, req.url, false,
                                            fmt::format("redirect to a location that is not http or https ({})",
                                                        debug::sanitize_url(next)),
                                            "error following redirect"));
    }
    if (status == 301 || status == 302 || status == 303) {
        if (text::ascii_upper(req.method) != "HEAD") req.method = "GET";
        if (req.body) secret::wipe_string(*req.body);
        req.body.reset();
        std::erase_if(req.headers, [](const RequestHeader& hd) {
            return text::iequals_ascii(hd.name, "content-type") || text::iequals_ascii(hd.name, "content-length") ||
                   text::iequals_ascii(hd.name, "content-encoding");
        });
    }
    if (same_origin_only && !same_origin(req.parts, *next_parts)) {
        return tl::unexpected(request_error(ErrorKind::Other, req.url, false,
                                            fmt::format("redirect to another origin ({}://{}:{}) not followed",
                                                        next_parts->scheme, next_parts->host, next_parts->port),
                                            "error following redirect"));
    }
    if (!same_origin(req.parts, *next_parts)) {
        for (auto& hd : req.headers) {
            if (hd.sensitive) secret::wipe_string(hd.value);
        }
        std::erase_if(req.headers, [](const RequestHeader& hd) {
            return hd.sensitive || text::iequals_ascii(hd.name, "authorization") ||
                   text::iequals_ascii(hd.name, "cookie") || text::iequals_ascii(hd.name, "proxy-authorization") ||
                   text::iequals_ascii(hd.name, "www-authenticate");
        });
    }
    req.url = std::move(next);
    req.parts = std::move(*next_parts);
    return true;
}

}  // namespace

struct BlockingClient::Impl {
    curl::EasyPtr handle;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    bool direct = true;         // no proxy at all, environment ignored
    bool env_proxies = false;   // leave the proxy variables to libcurl
    std::optional<Secret> https_proxy;  // may carry credentials
    std::optional<Secret> http_proxy;
    std::string no_proxy;
    std::vector<X509Ptr> extra_roots;
    bool accept_invalid = false;
    std::optional<std::string> ca_file_env;  // SSL_CERT_FILE
    std::optional<std::string> ca_dir_env;   // SSL_CERT_DIR

    brenk::Result<Response> send(const Request& request);

private:
    brenk::Result<void> set_time_limits(CURL* h, Clock::time_point start, const std::string& url) const;
    void set_proxy(CURL* h, const std::string& scheme) const;
    void set_trust(CURL* h);
};

// The whole-request limit covers every hop: each hop gets what is left of it.
brenk::Result<void> BlockingClient::Impl::set_time_limits(CURL* h, Clock::time_point start,
                                                          const std::string& url) const {
    if (timeout) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        const auto remaining = *timeout - elapsed;
        if (remaining.count() <= 0) {
            return tl::unexpected(request_error(ErrorKind::Timeout, url, false, "operation timed out"));
        }
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        const auto ct = std::min(connect_timeout.value_or(*timeout), remaining);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(ct.count(), 1)));
    } else if (connect_timeout) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(connect_timeout->count(), 1)));
    }
    return {};
}

// The proxy for this hop's scheme.
void BlockingClient::Impl::set_proxy(CURL* h, const std::string& scheme) const {
    if (direct) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else if (!env_proxies) {
        const auto& chosen = scheme == "https" ? https_proxy : http_proxy;
        if (chosen) {
            curl_easy_setopt(h, CURLOPT_PROXY, chosen->c_str());
            // A proxy URL without a port: 8080, as the probe's tunnel dials.
            curl_easy_setopt(h, CURLOPT_PROXYPORT, 8080L);
            curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
        } else {
            curl_easy_setopt(h, CURLOPT_PROXY, "");
        }
    }
}

void BlockingClient::Impl::set_trust(CURL* h) {
    if (accept_invalid) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (ca_file_env) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_env->c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_file_env->c_str());
    }
    if (ca_dir_env) {
        curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir_env->c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, ca_dir_env->c_str());
    }
    if (!extra_roots.empty()) curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, prepare_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extra_roots);
}

brenk::Result<Response> BlockingClient::Impl::send(const Request& original) {
    const auto start = Clock::now();
    HopRequest req(original);

    auto parts = parse_url(req.url.c_str());
    if (!parts) return tl::unexpected(request_error(ErrorKind::Url, req.url, false, parts.error().message(), "builder error"));
    if (parts->scheme != "http" && parts->scheme != "https") {
        return tl::unexpected(request_error(ErrorKind::Url, req.url, false,
                                            fmt::format("URL scheme '{}' is not allowed", parts->scheme), "builder error"));
    }
    req.parts = std::move(*parts);

    for (int hop = 0;; ++hop) {
        CURL* h = handle.get();
        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer t;
        t.cap = original.body_cap;

        set_transfer_options(h, req.url, t, errbuf);
        if (auto limited = set_time_limits(h, start, req.url); !limited) return tl::unexpected(limited.error());
        set_proxy(h, req.parts.scheme);
        set_trust(h);
        set_method_and_body(h, req, t);
        const HeaderList list = header_list(req.headers);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

        const CURLcode rc = curl_easy_perform(h);
        const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

        if (t.headers_too_large) {
            return tl::unexpected(request_error(
                ErrorKind::Other, req.url, false, fmt::format("response header section larger than {} bytes", kMaxHeaderBytes)));
        }
        const bool failed = rc != CURLE_OK && !(t.stopped_by_us && rc == CURLE_WRITE_ERROR);
        if (failed && !t.head_done) return tl::unexpected(transfer_error(h, rc, req.url, detail));

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        auto followed = follow_redirect(req, status, location, hop, original.same_origin_only);
        if (!followed) return tl::unexpected(followed.error());
        if (*followed) continue;

        Response r;
        r.status = static_cast<std::uint16_t>(status);
        r.url = req.url;
        r.headers = std::move(t.headers);
        r.content_length = t.content_length;
        r.body = std::move(t.body);
        r.body_truncated = t.truncated;
        if (failed) r.body_error = detail;
        return r;
    }
}

BlockingClient::BlockingClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BlockingClient::BlockingClient(BlockingClient&&) noexcept = default;
BlockingClient& BlockingClient::operator=(BlockingClient&&) noexcept = default;
BlockingClient::~BlockingClient() = default;

brenk::Result<Response> BlockingClient::send(const Request& request) const { return impl_->send(request); }

brenk::Result<Response> BlockingClient::get(std::string url, std::optional<std::size_t> body_cap) const {
    Request r("GET", std::move(url));
    r.body_cap = body_cap;
    return impl_->send(r);
}

brenk::Result<ClientBuild> blocking_client_with_summary(const HttpClientOptions& options) {
    global_init();
    auto impl = std::make_unique<BlockingClient::Impl>();
    impl->accept_invalid = options.accept_invalid_certs;
    if (options.timeout) {
        impl->timeout = options.timeout;
        impl->connect_timeout = options.connect_timeout ? options.connect_timeout : options.timeout;
    } else {
        impl->connect_timeout = options.connect_timeout;
    }

    if (options.proxy == nullptr) {
        impl->direct = true;
    } else {
        impl->direct = false;
        const ProxyConfig& pc = *options.proxy;
        impl->no_proxy = pc.no_proxy;
        if (pc.https_proxy) {
            auto p = check_proxy_url(*pc.https_proxy, "https");
            if (!p) return tl::unexpected(p.error());
            impl->https_proxy = std::move(*p);
        }
        if (pc.http_proxy) {
            auto p = check_proxy_url(*pc.http_proxy, "http");
            if (!p) return tl::unexpected(p.error());
            impl->http_proxy = std::move(*p);
        }
        impl->env_proxies = !impl->https_proxy && !impl->http_proxy;
    }

    if (options.ca_file) {
        auto certs = load_ca_file(*options.ca_file);
        if (!certs) return tl::unexpected(certs.error());
        for (auto& c : *certs) impl->extra_roots.push_back(std::move(c));
    }
    std::size_t dir_count = 0;
    if (options.ca_dir) {
        auto certs = load_ca_dir(*options.ca_dir);
        if (!certs) return tl::unexpected(certs.error());
        dir_count = certs->size();
        for (auto& c : *certs) impl->extra_roots.push_back(std::move(c));
    }

    // Debian's libcurl does not read OpenSSL's variables: honour them here.
    impl->ca_file_env = env_nonempty("SSL_CERT_FILE");
    impl->ca_dir_env = env_nonempty("SSL_CERT_DIR");

    impl->handle.reset(curl_easy_init());
    if (!impl->handle) {
        return tl::unexpected(brenk::Error("libcurl could not create a transfer handle").context("failed to build HTTP client"));
    }
    return ClientBuild{BlockingClient(std::move(impl)), dir_count};
}

}  // namespace http
