// The Vault client: address, TLS settings, token discovery and logins, the request form and
// its errors, the connectivity report, role discovery, the PKI and key/value operations, the
// certificate list export and the seven subcommand drivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/jsonyaml.hpp"
#include "base/secret.hpp"
#include "base/terminal.hpp"
#include "cli/cli.hpp"
#include "probe/http.hpp"

namespace vault {

using json = jy::ordered_json;

// ---- Connection and authentication -------------------------------------------------------

struct VaultAuthMethod {
    enum Kind { Token, Ldap, AppRole };
    Kind kind = Token;

    // "token", "ldap" or "approle", exactly.
    static brenk::Result<VaultAuthMethod> from_str(std::string_view text);
    // "LDAP", "AppRole" (messages); "token" for the token method.
    std::string_view label() const;
};

struct VaultTlsSettings {
    std::optional<std::string> ca_cert;
    std::optional<std::string> ca_cert_source;  // "--vault-cacert", "VAULT_CACERT", "SSL_CERT_FILE"
    std::optional<std::string> ca_path;
    bool skip_verify = false;

    static VaultTlsSettings resolve(std::optional<std::string_view> vault_cacert, bool skip_verify);
    // The insecure-connection warning on standard error when verification is off.
    void warn_if_insecure() const;
};

// Login inputs, borrowed for the duration of the login.
struct VaultCredentials {
    std::string_view ldap_mount;
    std::string_view approle_mount;
    std::optional<std::string_view> ldap_username;
    std::optional<std::string_view> ldap_password;
    std::optional<std::string_view> approle_role_id;
    std::optional<std::string_view> approle_secret_id;
};

struct VaultClientOptions {
    std::optional<std::string> vault_cacert;
    bool skip_verify = false;
    bool debug = false;
};

// A token and where it came from ("VAULT_TOKEN env", "~/.vault-token", "LDAP login",
// "AppRole login").
struct VaultToken {
    Secret token;
    std::string source;
};

// VAULT_ADDR without trailing slashes.
brenk::Result<std::string> vault_addr();
// https anywhere; http only to localhost, 127.x.x.x or ::1.
brenk::Result<void> validate_vault_addr(std::string_view addr);
// VAULT_TOKEN, else ~/.vault-token.
brenk::Result<VaultToken> discover_vault_token();
// LDAP or AppRole login; the client token of the reply.
brenk::Result<Secret> vault_authenticate(std::string_view addr, VaultAuthMethod method, const VaultCredentials& creds,
                                         const VaultTlsSettings& tls);

// Every byte that is not an ASCII letter or digit as "%XX".
std::string encode_segment(std::string_view segment);
// An API path as it goes into the URL: "%XX" for the bytes that cannot stand raw in a URL
// path (space, controls, non-ASCII, `"` `<` `>` `\` `^` backtick `{` `|` `}` `#` `?`); "/",
// "%" (escapes already made) and everything else pass unchanged.
std::string encode_path(std::string_view path);
// The trimmed text, cut to 512 characters with "… (truncated)".
std::string truncate_upstream_error(std::string_view text);
// "{prefix}**** ({n} chars)".
std::string mask_token(std::string_view token);

class VaultClient {
public:
    static brenk::Result<VaultClient> create(std::string_view addr, std::string_view token,
                                             const VaultClientOptions& options);

    const std::string& addr() const { return addr_; }
    bool debug() const { return debug_; }

    // GET; nullopt on 404. Capability "read".
    brenk::Result<std::optional<json>> get_optional(std::string_view path) const;
    // POST of a JSON body. The capability word names what the permission hint asks for.
    brenk::Result<json> post(std::string_view path, const jy::sorted_json& body,
                             std::string_view capability = "create") const;
    // GET; the text at data.certificate.
    brenk::Result<std::string> read_pki_cert(std::string_view path) const;
    // A request in the client's form (token header, same origin only), sent as it is.
    brenk::Result<http::Response> send(std::string method, std::string_view path,
                                       std::optional<std::string> json_body = std::nullopt) const;
    // A request without the token header (health).
    brenk::Result<http::Response> send_anonymous(std::string url) const;

private:
    VaultClient(std::string addr, Secret token, http::BlockingClient client, bool debug)
        : addr_(std::move(addr)), token_(std::move(token)), client_(std::move(client)), debug_(debug) {}
    std::string addr_;
    Secret token_;
    http::BlockingClient client_;
    bool debug_ = false;
};

// The client token of a login reply; the reply text is wiped once read.
brenk::Result<Secret> login_token(std::string& body, std::string_view label);
// A received answer as JSON, or the error for its status.
brenk::Result<json> handle_vault_response(const http::Response& response, std::string_view path,
                                          std::string_view capability);
// A failure to send as the connection, timeout or generic error text.
brenk::Error vault_connection_error(const brenk::Error& http_error, std::string_view addr, bool debug);

// ---- Connectivity report and role discovery ----------------------------------------------

void print_vault_connectivity(const VaultClient& client, std::string_view addr, std::string_view token,
                              std::string_view source);
// The health lines of the connectivity report for a sys/health reply (texts escaped).
std::string health_report(const json& health, std::chrono::sys_seconds now);
// The licence line of the health report (without line end), for expiry text and now.
std::string license_line(std::string_view expiry, std::chrono::sys_seconds now);
// The policy names of a token lookup-self reply (strings only; anything else reads as none).
std::vector<std::string> token_policies(const json& lookup_reply);
std::vector<std::string> extract_roles_from_policies(const std::vector<std::string>& policies);
brenk::Result<std::optional<std::string>> discover_role_from_token(const VaultClient& client);
brenk::Result<std::string> resolve_role(const VaultClient& client, const std::optional<std::string>& role);

// ---- PKI ---------------------------------------------------------------------------------

struct VaultPkiIssueData {
    std::string certificate;
    std::optional<std::string> private_key;  // wiped on release
    std::optional<std::string> private_key_type;
    std::optional<std::string> issuing_ca;
    std::vector<std::string> ca_chain;
    std::optional<std::string> serial_number;
    std::optional<json> expiration;

    VaultPkiIssueData() = default;
    VaultPkiIssueData(VaultPkiIssueData&&) = default;
    VaultPkiIssueData& operator=(VaultPkiIssueData&&) = default;
    ~VaultPkiIssueData();

    static brenk::Result<VaultPkiIssueData> from_json(const json& data);
};

struct VaultCertListEntry {
    std::string serial_number;
    std::optional<std::string> common_name;
    std::string not_before;
    std::string not_after;
    std::string status;

    json to_json() const;
};

struct VaultSignRequest {
    std::string_view mount;
    std::string_view role;
    std::string_view csr_pem;
    const std::vector<std::string>& alt_names;
    const std::vector<std::string>& ip_sans;
    std::string_view ttl;
    std::optional<std::string_view> common_name;
};

brenk::Result<VaultPkiIssueData> issue_certificate(const VaultClient& client, std::string_view mount,
                                                   std::string_view role, std::string_view common_name,
                                                   std::string_view ttl, const std::vector<std::string>& alt_names,
                                                   const std::vector<std::string>& ip_sans);
brenk::Result<VaultPkiIssueData> sign_csr(const VaultClient& client, const VaultSignRequest& request);
brenk::Result<void> revoke_certificate(const VaultClient& client, std::string_view mount,
                                       const std::optional<std::string>& serial,
                                       const std::optional<std::string>& cert_pem);
// "No certificates found in {mount}" for an empty mount goes to the `note` stream.
brenk::Result<std::vector<VaultCertListEntry>> list_certificates(const VaultClient& client, std::string_view mount,
                                                                 bool show_details, bool expired_only,
                                                                 bool valid_only, term::Stream note);
// A 404 to LIST whose body is an empty errors list: a mount without certificates.
bool is_empty_listing(std::string_view body);
// The string keys of a LIST reply's data.keys.
std::vector<std::string> listed_keys(const json& reply);
// The revocation time of a revoke reply, when it is an integer that fits.
std::optional<long long> revocation_time(const json& reply);
std::string build_full_chain(const VaultClient& client, std::string_view leaf, const std::vector<std::string>& ca_chain,
                             std::string_view mount);

struct PemPaths {
    std::string cert_path;
    std::optional<std::string> key_path;
};
brenk::Result<PemPaths> write_pem_files(std::string_view chain, const std::optional<std::string>& key,
                                        std::string_view base);
// The PFX output of issue: "{base}.pfx" holding the full chain and the key.
brenk::Result<void> write_pfx_output(std::string_view chain, const std::optional<std::string>& key,
                                     const Secret& passphrase, std::string_view base);
void display_certificate(std::string_view pem);
std::vector<std::string> parse_csv_list(const std::optional<std::string>& text);
// Revocation time line text for seconds since the epoch.
std::string revocation_time_text(long long seconds);

// ---- Key/value ---------------------------------------------------------------------------

std::string kv_api_path(std::string_view path, std::uint8_t kv_version);
// A key/value API path in the form the client takes: every "%" the user typed becomes "%25", so
// it names a "%" and not an escape; the client escapes the other bytes (encode_path).
std::string kv_request_path(std::string_view api_path);
// The certificate and the key under one member name would leave the key alone: refused with a
// message naming --cert-key and --key-key.
brenk::Result<void> refuse_one_member_name(std::string_view cert_key, std::string_view key_key);
jy::sorted_json kv_write_body(std::uint8_t kv_version, std::string_view cert_key, std::string_view cert,
                              std::string_view key_key, std::string_view key);
brenk::Result<void> kv_store(const VaultClient& client, std::string_view path, std::string_view cert,
                             std::string_view key, std::string_view cert_key, std::string_view key_key,
                             std::uint8_t kv_version);

struct KvCertKey {
    std::string cert;
    std::optional<std::string> key;
    KvCertKey() = default;
    KvCertKey(KvCertKey&&) = default;
    KvCertKey& operator=(KvCertKey&&) = default;
    ~KvCertKey();
};
brenk::Result<KvCertKey> kv_read_cert_key(const VaultClient& client, std::string_view path, std::string_view cert_key,
                                          std::string_view key_key, std::uint8_t kv_version);
// The certificate and key of a secret read at `path`; the reply's strings are wiped.
brenk::Result<KvCertKey> kv_cert_key_from_reply(json& reply, std::string_view path, std::string_view cert_key,
                                                std::string_view key_key, std::uint8_t kv_version);
brenk::Result<void> validate_from_kv(const VaultClient& client, std::string_view path, std::string_view cert_key,
                                     std::string_view key_key, std::uint8_t kv_version);

struct VaultRenewRequest {
    std::string_view path;
    std::string_view mount;
    std::string_view role;
    std::string_view ttl;
    std::string_view cert_key;
    std::string_view key_key;
    const std::vector<std::string>& alt_names;
    const std::vector<std::string>& ip_sans;
    std::uint8_t kv_version = 1;
};
brenk::Result<void> renew_certificate(const VaultClient& client, const VaultRenewRequest& request);

// ---- Export ------------------------------------------------------------------------------

std::string csv_escape(std::string_view field);
// Writes XLSX, CSV or JSON by the path's ending; "Certificate list exported to {path}" goes to
// the `note` stream.
brenk::Result<void> export_cert_list(const std::vector<VaultCertListEntry>& entries, const std::string& path,
                                     term::Stream note);

// ---- Files -------------------------------------------------------------------------------

// Writes a file plainly: created or truncated, a link at the path followed, 0666 before umask.
brenk::Result<void> write_plain(const std::string& path, std::string_view data);

// A private temporary directory, removed with its content when released.
class TempDir {
public:
    static brenk::Result<TempDir> create();
    TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    explicit TempDir(std::string p) : path_(std::move(p)) {}
    std::string path_;
};

// ---- Drivers -----------------------------------------------------------------------------

struct VaultIssueAnswers {
    std::string mount;
    std::string role;
    std::string cn;
    std::vector<std::string> sans;
    std::vector<std::string> ip_sans;
    std::string ttl;
    std::string output;
    std::optional<Secret> pfx_password;
    std::optional<std::string> store_path;
};

struct VaultSignAnswers {
    std::string mount;
    std::string role;
    std::string csr_file;
    std::vector<std::string> sans;
    std::string ttl;
    std::string output;
    std::optional<std::string> cn;
    std::optional<Secret> pfx_password;
    std::optional<std::string> store_path;
};

brenk::Result<VaultIssueAnswers> interactive_issue(const VaultClient& client);
brenk::Result<VaultSignAnswers> interactive_sign(const VaultClient& client);

}  // namespace vault
