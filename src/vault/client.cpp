// Vault address, TLS settings, token discovery, logins, the client's request form and the
// error texts for statuses and transport failures.
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/address.hpp"
#include "base/files.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "probe/curl.hpp"
#include "vault/vault.hpp"

namespace vault {

namespace {

// Every request made through a client built here gets this 30-second limit; build_http_client
// converts it to milliseconds.
constexpr auto kTimeout = std::chrono::seconds(30);

// Returns nullopt only when the variable is unset. A variable set to an empty string comes back as
// an empty string, so callers that need a value still check for emptiness.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Holds the scheme and host in lower case. Either one stays empty if libcurl cannot return that
// part.
struct ParsedUrl {
    std::string scheme;
    std::string host;
};

// CURLU_NON_SUPPORT_SCHEME lets libcurl parse schemes it does not support. validate_vault_addr can
// then name such a scheme itself instead of reporting a generic parse error. Text libcurl cannot
// parse at all fails with libcurl's own message.
brenk::Result<ParsedUrl> parse_url(const std::string& url) {
    curl::UrlPtr u(curl_url());
    if (!u) return brenk::fail("out of memory");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return brenk::fail(curl_url_strerror(rc));
    ParsedUrl p;
    char* part = nullptr;
    // libcurl allocates each returned part, so it is released with curl_free after being copied in
    // lower case.
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
        p.scheme = text::ascii_lower(part);
        curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        p.host = text::ascii_lower(part);
        curl_free(part);
    }
    return p;
}

// Brackets are stripped so a bracketed IPv6 host can be tested like a bare one. For example,
// "[::1]" becomes "::1".
bool is_loopback_host(std::string_view host) {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (host == "localhost") return true;
    auto parts = text::split(host, '.');
    if (parts.size() == 4) {
        bool ok = true;
        unsigned long long first = 0;
        // The loop stops at the first part that fails to parse, and `first` keeps the value of
        // part 0.
        for (std::size_t i = 0; i < 4 && ok; ++i) {
            unsigned long long v = 0;
            ok = text::parse_u64(parts[i], v) && v <= 255;
            if (i == 0) first = v;
        }
        if (ok) return first == 127;
    }
    // IPv6: all groups zero but the last, which is 1.
    if (host.find(':') != std::string_view::npos) {
        // A zone suffix after '%' is cut off before parsing, so "::1%lo" is read as "::1".
        const auto address = net::parse_ip(host.substr(0, host.find('%')));
        if (address && address->family == net::Family::V6) {
            for (std::size_t i = 0; i < 15; ++i)
                if (address->bytes[i] != 0) return false;
            return address->bytes[15] == 1;
        }
    }
    return false;
}

// The CA file, CA directory and verification switch all come from the resolved TLS settings. When
// dir_count is non-null, it receives the number of certificates the summary reports for the CA
// directory; VaultClient::create prints that number in debug mode.
brenk::Result<http::BlockingClient> build_http_client(const VaultTlsSettings& tls, std::size_t* dir_count) {
    http::HttpClientOptions o;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
    o.proxy = nullptr;
    o.ca_file = tls.ca_cert;
    o.ca_dir = tls.ca_path;
    o.accept_invalid_certs = tls.skip_verify;
    auto built = http::blocking_client_with_summary(o);
    if (!built) return tl::unexpected(built.error());
    if (dir_count) *dir_count = built->ca_dir_count;
    return std::move(built->client);
}

// The upstream text of a failing answer: the strings of "errors", else the whole body.
std::string upstream_text(const std::string& body) {
    // A parse failure, a non-object body, a missing or non-array "errors", or an array with no
    // string entries all fall back to the raw body. Non-string entries are skipped. For example,
    // {"errors":["a","b"]} yields "a; b", while {"errors":[]} yields the body itself.
    try {
        auto j = json::parse(body);
        if (j.is_object() && j.contains("errors") && j["errors"].is_array()) {
            std::vector<std::string> parts;
            for (const auto& e : j["errors"])
                if (e.is_string()) parts.push_back(e.get<std::string>());
            if (!parts.empty()) return text::join(parts, "; ");
        }
    } catch (const std::exception&) {
    }
    return body;
}

// The reader's message without its "last read" excerpt: a reply cut short inside a token or a
// private key would otherwise show part of it.
std::string parse_error_text(const std::exception& e) {
    // Everything from the marker to the end of the message is dropped, and the text before it is
    // kept unchanged. A message without the marker passes through whole.
    std::string text = e.what();
    if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
    return text;
}

// A token goes raw into the request head, where a line break would end its header and start
// another: a control byte refuses it, naming where it came from and never the token itself.
brenk::Result<void> refuse_control_bytes(std::string_view token, std::string_view source) {
    // Bytes below 0x20 are refused, which includes tab, CR and LF, and so is DEL (0x7f). Bytes of
    // 0x80 and above pass, so non-ASCII UTF-8 is allowed.
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f)
            return brenk::failf("The Vault token {} holds a control character (such as a line break); it is not sent",
                                source);
    return {};
}

}  // namespace

// ---- Method and settings -------------------------------------------------------------------

brenk::Result<VaultAuthMethod> VaultAuthMethod::from_str(std::string_view t) {
    // Matching is exact and case-sensitive, so "LDAP" or " ldap" is rejected with the list of
    // valid names.
    if (t == "token") return VaultAuthMethod{Token};
    if (t == "ldap") return VaultAuthMethod{Ldap};
    if (t == "approle") return VaultAuthMethod{AppRole};
    return brenk::failf("Invalid auth method '{}': must be \"token\", \"ldap\", or \"approle\"", t);
}

// This is the name used inside error texts such as "LDAP auth failed". Any kind other than Ldap or
// AppRole, including Token, reads "token".
std::string_view VaultAuthMethod::label() const {
    switch (kind) {
        case Ldap: return "LDAP";
        case AppRole: return "AppRole";
        default: return "token";
    }
}

// The --skip-verify flag wins over VAULT_SKIP_VERIFY. The variable counts as true only for "1", or
// "true" or "yes" in any case, so "on" or "0" leaves verification on. The CA file is taken from
// the flag, then VAULT_CACERT, then SSL_CERT_FILE, and its source is recorded for the debug
// printout. The CA directory has no flag and is taken from VAULT_CAPATH, then SSL_CERT_DIR.
VaultTlsSettings VaultTlsSettings::resolve(std::optional<std::string_view> vault_cacert, bool skip_verify) {
    VaultTlsSettings s;
    if (skip_verify) {
        s.skip_verify = true;
    } else if (auto v = env("VAULT_SKIP_VERIFY")) {
        s.skip_verify = *v == "1" || text::iequals_ascii(*v, "true") || text::iequals_ascii(*v, "yes");
    }
    if (vault_cacert) {
        s.ca_cert = std::string(*vault_cacert);
        s.ca_cert_source = "--vault-cacert";
    } else if (auto v = env("VAULT_CACERT")) {
        s.ca_cert = *v;
        s.ca_cert_source = "VAULT_CACERT";
    } else if (auto f = env("SSL_CERT_FILE")) {
        s.ca_cert = *f;
        s.ca_cert_source = "SSL_CERT_FILE";
    }
    if (auto v = env("VAULT_CAPATH"))
        s.ca_path = *v;
    else if (auto d = env("SSL_CERT_DIR"))
        s.ca_path = *d;
    return s;
}

// Writes to stderr only when verification is off. Both login and VaultClient::create call it
// before building their HTTP client.
void VaultTlsSettings::warn_if_insecure() const {
    if (!skip_verify) return;
    term::write(term::Stream::Err,
                fmt::format("{} {}\n", term::err("WARNING:", term::Bold | term::Yellow),
                            term::err("TLS certificate verification is disabled for Vault. Connection is NOT secure.",
                                      term::Yellow)));
}

// ---- Address and token ---------------------------------------------------------------------

brenk::Result<std::string> vault_addr() {
    // A value that is not valid UTF-8 is treated as unset and gets the same message.
    auto v = env("VAULT_ADDR");
    if (!v || !text::is_valid_utf8(*v))
        return brenk::fail(
            "VAULT_ADDR environment variable is not set.\n"
            "Set it to your Vault server URL (e.g., https://vault.example.com:8200)");
    std::string a = std::move(*v);
    while (!a.empty() && a.back() == '/') a.pop_back();
    return a;
}

brenk::Result<void> validate_vault_addr(std::string_view addr) {
    auto url = parse_url(std::string(addr));
    if (!url) return brenk::fail(std::move(url.error()).context(fmt::format("VAULT_ADDR '{}' is not a valid URL", addr)));
    if (url->scheme == "https") return {};
    if (url->scheme == "http") {
        if (is_loopback_host(url->host)) return {};
        return brenk::failf(
            "VAULT_ADDR '{}' uses plain http; the Vault token and login credentials would be sent in cleartext. "
            "Use https:// (http:// is only accepted for loopback addresses).",
            addr);
    }
    return brenk::failf("VAULT_ADDR '{}' has unsupported scheme '{}'", addr, url->scheme);
}

brenk::Result<VaultToken> discover_vault_token() {
    // VAULT_TOKEN is tried first. If it is whitespace only after trimming, the search falls
    // through to ~/.vault-token instead of failing.
    if (auto v = env("VAULT_TOKEN")) {
        auto t = text::trim(*v);
        if (!t.empty()) {
            // The environment copy is wiped on both outcomes. On success the Secret is built from
            // the trimmed token before the wipe, because the trimmed text comes from *v.
            if (auto clean = refuse_control_bytes(t, "in VAULT_TOKEN"); !clean) {
                secret::wipe_string(*v);
                return tl::unexpected(clean.error());
            }
            VaultToken out{Secret(t), "VAULT_TOKEN env"};
            secret::wipe_string(*v);
            return out;
        }
    }
    // With HOME unset, or when stat finds no file, the token file is skipped and the final "No
    // Vault token found" error is returned. A file that exists but cannot be read fails with the
    // read error instead.
    if (auto home = env("HOME")) {
        std::string path = *home + "/.vault-token";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            auto content = files::read_all(path);
            if (!content) return brenk::fail(std::move(content.error()).context(fmt::format("Failed to read {}", path)));
            // Invalid UTF-8 is wiped and reported without showing any of the file's content.
            if (!text::is_valid_utf8(*content)) {
                secret::wipe_string(*content);
                return brenk::fail(brenk::Error("stream did not contain valid UTF-8").context(fmt::format("Failed to read {}", path)));
            }
            auto t = text::trim(*content);
            if (!t.empty()) {
                if (auto clean = refuse_control_bytes(t, fmt::format("in {}", path)); !clean) {
                    secret::wipe_string(*content);
                    return tl::unexpected(clean.error());
                }
                VaultToken out{Secret(t), "~/.vault-token"};
                secret::wipe_string(*content);
                return out;
            }
            // A file that is empty or whitespace only is wiped and treated as if no token were
            // found.
            secret::wipe_string(*content);
        }
    }
    return brenk::fail(
        "No Vault token found.\nSet the VAULT_TOKEN environment variable or write your token to ~/.vault-token");
}

namespace {

// "%XX" for every byte `keep` refuses.
template <class Keep>
std::string percent_encode(std::string_view text, Keep keep) {
    // Each byte that `keep` refuses becomes '%' followed by two uppercase hex digits. The high
    // nibble comes first: '/' (0x2F) becomes "%2F" and a space becomes "%20".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// Only ASCII letters and digits are kept. Every other byte, including '/', '.', '-' and '_', is
// encoded, so a mount or username always stays a single path segment. For example, "ldap/ops"
// becomes "ldap%2Fops" and "a.b" becomes "a%2Eb".
std::string encode_segment(std::string_view segment) {
    return percent_encode(segment, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Printable ASCII is kept except the listed characters. '/' therefore still separates segments,
// while '?' and '#' are encoded and cannot start a query or fragment. Space, control bytes and
// every byte from 0x80 up are encoded. '%' passes through unchanged, which is why kv_request_path
// encodes it beforehand.
std::string encode_path(std::string_view path) {
    static constexpr std::string_view kUnsafe = "\"<>\\^`{|}#?";
    return percent_encode(path, [](unsigned char c) {
        return c > 0x20 && c < 0x7f && kUnsafe.find(static_cast<char>(c)) == std::string_view::npos;
    });
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx). The cut
// falls just before the lead byte of character 513, so a character is never split. A 600-character
// ASCII text keeps 512 characters plus "… (truncated)". A text of exactly 512 characters is
// returned trimmed but whole.
std::string truncate_upstream_error(std::string_view t) {
    std::string_view s = text::trim(t);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == 512) return std::string(s.substr(0, i)) + "\u2026 (truncated)";
            ++chars;
        }
    }
    return std::string(s);
}

// The part up to and including the dot is shown only when the dot sits in the first five bytes and
// every byte before it is an ASCII letter or digit. The count covers the whole token in UTF-8
// characters. For example, "abc.defgh" gives "abc.**** (9 chars)", while a token without a dot
// gives only "**** (n chars)".
std::string mask_token(std::string_view token) {
    std::string prefix;
    auto dot = token.find('.');
    if (dot != std::string_view::npos && dot < 5) {
        bool ok = true;
        for (std::size_t i = 0; i < dot; ++i) {
            unsigned char c = static_cast<unsigned char>(token[i]);
            ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        }
        if (ok) prefix = std::string(token.substr(0, dot + 1));
    }
    std::size_t chars = 0;
    for (unsigned char c : token)
        if ((c & 0xC0) != 0x80) ++chars;
    return fmt::format("{}**** ({} chars)", prefix, chars);
}

// ---- Login ---------------------------------------------------------------------------------

brenk::Result<Secret> vault_authenticate(std::string_view addr, VaultAuthMethod method, const VaultCredentials& creds,
                                         const VaultTlsSettings& tls) {
    // The credentials go through a JSON dump and the token comes back through a reply and a
    // JSON parse: every copy those make is wiped when it is freed.
    secret::WipeFreedBlocks wipe_freed;
    // The address is checked before any credential leaves the process. The insecure warning then
    // comes before the client is built.
    if (auto ok = validate_vault_addr(addr); !ok) return tl::unexpected(ok.error());
    tls.warn_if_insecure();
    auto client = build_http_client(tls, nullptr);
    if (!client) return tl::unexpected(client.error());

    http::Request req;
    req.method = "POST";
    req.same_origin_only = true;
    jy::sorted_json body;
    // Required credentials are checked before any request is sent. Mount names and the LDAP
    // username are encoded as single segments, giving for example
    // "{addr}/v1/auth/ldap/login/{user}". The token method is refused here because it needs no
    // login.
    switch (method.kind) {
        case VaultAuthMethod::Ldap:
            if (!creds.ldap_username) return brenk::fail("--ldap-username is required for LDAP auth");
            if (!creds.ldap_password) return brenk::fail("--ldap-password is required for LDAP auth");
            req.url = fmt::format("{}/v1/auth/{}/login/{}", addr, encode_segment(creds.ldap_mount),
                                  encode_segment(*creds.ldap_username));
            body["password"] = std::string(*creds.ldap_password);
            break;
        case VaultAuthMethod::AppRole:
            if (!creds.approle_role_id) return brenk::fail("--approle-role-id is required for AppRole auth");
            if (!creds.approle_secret_id) return brenk::fail("--approle-secret-id is required for AppRole auth");
            req.url = fmt::format("{}/v1/auth/{}/login", addr, encode_segment(creds.approle_mount));
            body["role_id"] = std::string(*creds.approle_role_id);
            body["secret_id"] = std::string(*creds.approle_secret_id);
            break;
        default:
            return brenk::fail("vault_authenticate called with the token method; use discover_vault_token");
    }
    // The replace handler turns invalid UTF-8 in a credential into replacement characters instead
    // of throwing during the dump.
    std::string text = body.dump(-1, ' ', false, jy::sorted_json::error_handler_t::replace);
    // The JSON tree holds copies of the credentials: wipe them.
    for (auto& [k, v] : body.items()) secret::wipe_string(v.get_ref<std::string&>());
    req.json(std::move(text), true);

    const auto label = method.label();
    // A transport failure gets the method label as context. A non-2xx status reports the status
    // and the trimmed, truncated raw reply text.
    auto resp = client->send(req);
    if (!resp) return brenk::fail(std::move(resp.error()).context(fmt::format("{} auth request failed", label)));
    if (!resp->is_success()) {
        return brenk::failf("{} auth failed (HTTP {}): {}", label, resp->status_text(),
                            truncate_upstream_error(resp->text()));
    }
    // login_token takes the reply body by reference and wipes it.
    return login_token(resp->body, label);
}

// Expects a reply shaped like {"auth":{"client_token":"..."}}.
brenk::Result<Secret> login_token(std::string& body, std::string_view label) {
    json reply;
    std::optional<std::string> unreadable;
    try {
        reply = json::parse(body);
    } catch (const std::exception& e) {
        // Only the parse message is kept, without its excerpt. The error is returned after the
        // body has been wiped.
        unreadable = parse_error_text(e);
    }
    // Whether it parsed or not, the reply may hold the token.
    secret::wipe_string(body);
    if (unreadable)
        return brenk::fail(brenk::Error(*unreadable).context(fmt::format("Failed to parse {} auth response", label)));
    // Any deviation from the shape fails with one message that names the method and shows none of
    // the reply.
    if (!reply.is_object() || !reply.contains("auth") || !reply["auth"].is_object() ||
        !reply["auth"].contains("client_token") || !reply["auth"]["client_token"].is_string())
        return brenk::failf("{} auth response did not contain a client_token", label);
    auto& tok = reply["auth"]["client_token"].get_ref<std::string&>();
    // The token is refused for the same control bytes as a discovered token, and it is wiped
    // before the error is returned.
    if (auto clean = refuse_control_bytes(tok, fmt::format("of the {} login reply", label)); !clean) {
        secret::wipe_string(tok);
        return tl::unexpected(clean.error());
    }
    Secret out = Secret::take(tok);
    return out;
}

// ---- Client --------------------------------------------------------------------------------

brenk::Result<VaultClient> VaultClient::create(std::string_view addr_in, std::string_view token,
                                               const VaultClientOptions& options) {
    // The address is validated here too, because callers may pass one that did not come from
    // vault_addr. TLS settings are resolved from the options plus the environment.
    if (auto ok = validate_vault_addr(addr_in); !ok) return tl::unexpected(ok.error());
    auto tls = VaultTlsSettings::resolve(
        options.vault_cacert ? std::optional<std::string_view>(*options.vault_cacert) : std::nullopt, options.skip_verify);
    const bool debug = options.debug;
    if (debug) {
        // The debug printout goes to stderr. CA paths pass through escape_line, so a path
        // containing control characters cannot alter the terminal.
        std::string s = term::err("  Vault TLS configuration:", term::Dim) + "\n";
        s += fmt::format("    skip_verify   : {}\n", tls.skip_verify);
        s += fmt::format("    native roots  : {} (system CA store)\n", term::err("enabled", term::Green));
        if (tls.ca_cert) s += fmt::format("    CA cert       : {} (from {})\n", term::escape_line(*tls.ca_cert), *tls.ca_cert_source);
        if (tls.ca_path) s += fmt::format("    CA cert dir   : {}\n", term::escape_line(*tls.ca_path));
        term::write(term::Stream::Err, s);
    }
    tls.warn_if_insecure();
    std::size_t dir_count = 0;
    auto client = build_http_client(tls, &dir_count);
    if (!client) return brenk::fail(std::move(client.error()).context("Failed to build HTTP client for Vault"));
    if (debug) {
        std::string s;
        // The loaded count is printed only when a CA directory was configured, because dir_count
        // stays 0 otherwise.
        if (tls.ca_path) s += fmt::format("    CA certs loaded: {}\n", dir_count);
        s += fmt::format("    Target        : {}\n\n", term::escape_line(addr_in));
        term::write(term::Stream::Err, s);
    }
    // Trailing slashes are trimmed so send's "{addr}/v1/{path}" never gets a double slash.
    std::string addr(addr_in);
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    return VaultClient(std::move(addr), Secret(token), std::move(*client), debug);
}

brenk::Result<http::Response> VaultClient::send(std::string method, std::string_view path,
                                                std::optional<std::string> json_body) const {
    // Callers pass raw Vault paths. encode_path keeps their '/' separators and encodes the rest.
    // The token goes into the X-Vault-Token header on every call.
    http::Request req(std::move(method), fmt::format("{}/v1/{}", addr_, encode_path(path)));
    req.same_origin_only = true;
    req.header("X-Vault-Token", std::string(token_.view()), true);
    if (json_body) req.json(std::move(*json_body), true);
    // Only transport failures become errors here. An HTTP error status is returned as a response
    // for the caller to interpret.
    auto resp = client_.send(req);
    if (!resp) return tl::unexpected(vault_connection_error(resp.error(), addr_, debug_));
    return resp;
}

// The caller supplies the full URL, and no token header is added. Connection errors always include
// the debug detail, whatever the client's debug setting.
brenk::Result<http::Response> VaultClient::send_anonymous(std::string url) const {
    http::Request req("GET", std::move(url));
    req.same_origin_only = true;
    auto resp = client_.send(req);
    if (!resp) return tl::unexpected(vault_connection_error(resp.error(), addr_, true));
    return resp;
}

// A 404 means the secret is absent and yields an empty optional, which kv_store uses to choose
// between create and update. Any other failing status is turned into an error as a "read".
brenk::Result<std::optional<json>> VaultClient::get_optional(std::string_view path) const {
    auto resp = send("GET", path);
    if (!resp) return tl::unexpected(resp.error());
    if (resp->status == 404) return std::optional<json>();
    auto v = handle_vault_response(*resp, path, "read");
    if (!v) return tl::unexpected(v.error());
    return std::optional<json>(std::move(*v));
}

// The raw reply body is wiped after handle_vault_response has parsed it. The parsed json in v
// still holds its own copies.
brenk::Result<json> VaultClient::post(std::string_view path, const jy::sorted_json& body,
                                      std::string_view capability) const {
    auto resp = send("POST", path, body.dump(-1, ' ', false, jy::sorted_json::error_handler_t::replace));
    if (!resp) return tl::unexpected(resp.error());
    auto v = handle_vault_response(*resp, path, capability);
    secret::wipe_string(resp->body);
    return v;
}

// Expects the certificate as a string under "data.certificate". Any other shape fails and names
// the path.
brenk::Result<std::string> VaultClient::read_pki_cert(std::string_view path) const {
    auto resp = send("GET", path);
    if (!resp) return tl::unexpected(resp.error());
    auto v = handle_vault_response(*resp, path, "read");
    if (!v) return tl::unexpected(v.error());
    if (v->is_object() && v->contains("data") && (*v)["data"].is_object() && (*v)["data"].contains("certificate") &&
        (*v)["data"]["certificate"].is_string())
        return (*v)["data"]["certificate"].get<std::string>();
    return brenk::failf("No certificate data returned from {}", path);
}

// A failing status is turned into a message that names the path. For 403, the message also names
// the capability and shows a policy that would grant it. For example, path "pki/issue/web" with
// capability "update" yields a path block with capabilities = ["update"]. The doubled braces print
// literal braces.
brenk::Result<json> handle_vault_response(const http::Response& r, std::string_view path, std::string_view capability) {
    if (r.is_success()) {
        // 204 No Content: a write that returns nothing (key/value version 1).
        if (r.status == 204 && r.body.empty()) return json();
        try {
            return json::parse(r.body);
        } catch (const std::exception& e) {
            return brenk::fail(brenk::Error(parse_error_text(e)).context("Failed to parse Vault JSON response"));
        }
    }
    // When the body could not be read (body_error), an empty text is used in its place. Otherwise
    // the "errors" strings, or the raw body, are truncated to 512 characters.
    const std::string upstream = truncate_upstream_error(upstream_text(r.body_error ? std::string() : r.text()));
    switch (r.status) {
        case 400:
            return brenk::failf("Bad request: {}\n\n  Vault error: {}", path, upstream);
        case 403:
            return brenk::failf(
                "Permission denied by Vault.\n\n  Endpoint: {}\n  Required: {} capability on \"{}\"\n\n"
                "  Ask your Vault administrator to add this policy to your token:\n    path \"{}\" {{\n"
                "      capabilities = [\"{}\"]\n    }}\n\n  Vault error: {}",
                path, capability, path, path, capability, upstream);
        case 404:
            return brenk::failf(
                "Not found: {}\n\n  The mount point or role may not exist. Check that:\n"
                "    - The PKI mount is enabled (vault secrets enable pki)\n    - The role name is correct\n"
                "    - The path exists in Vault\n\n  Vault error: {}",
                path, upstream);
        default:
            break;
    }
    // Statuses 500 to 599 get the server hint. Any other status, such as 401 or 429, falls to the
    // generic message.
    if (r.status >= 500 && r.status <= 599)
        return brenk::failf(
            "Vault server error (HTTP {}): {}\n\n  The Vault server may be experiencing issues. Check Vault server logs.",
            r.status, upstream);
    return brenk::failf("Vault returned HTTP {}: {}", r.status, upstream);
}

// The error's full text is appended only in debug mode. A connect failure adds the CA hints only
// when the address starts with "https", since plain http involves no certificates. A timeout gets
// its own message, and anything else keeps the error's message.
brenk::Error vault_connection_error(const brenk::Error& e, std::string_view addr, bool debug) {
    const std::string detail = debug ? fmt::format("\n\n  Debug detail: {}", e.full()) : std::string();
    const auto* cause = e.cause<http::HttpError>();
    if (cause && cause->is_connect()) {
        std::string hint;
        if (text::starts_with(addr, "https"))
            hint =
                "\n\n  If using a corporate/internal CA, try one of:\n    export VAULT_CACERT=/path/to/ca.pem\n"
                "    export SSL_CERT_FILE=/path/to/ca-bundle.pem\n    brenk vault --vault-cacert /path/to/ca.pem ...\n"
                "    brenk vault --skip-verify ...  (insecure)\n    export VAULT_SKIP_VERIFY=1     (insecure)\n\n"
                "  Run with --debug for full error details.";
        return brenk::Error(fmt::format(
            "Failed to connect to Vault at {}.\nCheck that VAULT_ADDR is correct and the Vault server is running.{}{}", addr,
            hint, detail));
    }
    if (cause && cause->is_timeout())
        return brenk::Error(fmt::format(
            "Connection to Vault at {} timed out.\nCheck network connectivity and Vault server health.{}", addr, detail));
    return brenk::Error(fmt::format("Vault HTTP request failed: {}{}", e.message(), detail));
}

}  // namespace vault
