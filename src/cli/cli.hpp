// The command line of brenk: argument records of the seven commands, the value
// parsers of free text, and the parser that turns an argument vector into a `Cli`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/secret.hpp"
#include "base/values.hpp"
#include "probe/connect.hpp"

namespace cli {

// ---------------------------------------------------------------------------------------------
// Value parsers of free text. Each returns the value or the message of the refusal.

template <typename T>
using ParseResult = tl::expected<T, std::string>;

// "-", an https:// URL or an existing path unchanged; a host name (optionally with a port)
// completed to "https://{}"; anything else refused.
ParseResult<std::string> validate_target(std::string_view text);
// Whether the text is a host name with an optional decimal port.
bool looks_like_hostname(std::string_view text);
// "name:value" split at the first colon, both trimmed; the name must not be empty.
ParseResult<std::pair<std::string, std::string>> parse_header(std::string_view text);
// Decimal byte count, at most 1048576.
ParseResult<std::size_t> parse_body_limit(std::string_view text);
// Unsigned decimal: an optional single '+', then ASCII digits only; nothing on overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

inline constexpr std::size_t kMaxBodyLimit = 1048576;
inline constexpr std::uint64_t kMaxExpiryWarnDays = 36500;

// ---------------------------------------------------------------------------------------------
// Argument records.

using Header = std::pair<std::string, std::string>;

// check and diagnose.
struct CheckArgs {
    std::vector<std::string> targets;
    OutputFormat format = OutputFormat::Pretty;
    bool expired_only = false;
    std::size_t body_limit = 16384;
    bool show_body = false;
    bool no_diagnose = false;
    bool diagnose_only = false;  // not an option: set by the dispatcher for diagnose
    std::optional<std::string> kb_file;
    std::optional<std::string> export_pem;
    bool exclude_expired = false;
    std::optional<SortOrder> sort_expiry;
    HttpMethod method = HttpMethod::Get;
    std::vector<Header> header;
    std::optional<std::string> data;
    std::optional<std::string> data_file;
    HttpProtocol http_protocol = HttpProtocol::Http1_1;
    std::optional<TlsVersionArg> min_tls;
    std::optional<TlsVersionArg> max_tls;
    std::optional<std::string> cipher_list;
    std::optional<std::string> cipher_suites;
    bool no_verify = false;
    std::uint64_t timeout = 10;
    std::uint64_t read_timeout = 5;
    std::optional<std::string> sni;
    std::vector<ConnectOverride> resolve;
    std::vector<ConnectOverride> connect_to;
    std::optional<Secret> proxy;  // the URL may carry credentials
    std::optional<std::string> noproxy;
    bool fingerprint = false;
    bool extensions = false;
    std::optional<std::uint64_t> expiry_warn;
    bool diff = false;
    std::optional<std::uint64_t> watch;
    bool check_revocation = false;
    std::optional<CipherNotation> ciphers;
    bool compliance = false;
    bool debug = false;
    std::optional<std::string> client_cert;
    std::optional<std::string> client_key;
    std::optional<std::string> pkcs12;
    std::optional<Secret> cert_password;
    std::optional<std::string> ca_cert;
    bool no_trust_check = false;
    bool resolve_issuers = false;
    std::uint64_t issuer_timeout = 2;
    bool refresh_public_roots = false;
    std::optional<StarttlsProtocol> starttls;
};

struct VerifyKeyArgs {
    std::optional<std::string> target;
    std::optional<std::string> key;
    std::string dir = ".";
    OutputFormat format = OutputFormat::Pretty;
    bool debug = false;
};

// convert subcommands.
struct PfxToPemArgs {
    std::string input;
    Secret password;
    std::string output_dir = ".";
};
struct PemToPfxArgs {
    std::string cert;
    std::string key;
    std::string output;
    Secret password;
    std::optional<std::string> ca;
};
struct CreateKeystoreArgs {
    std::string cert;
    std::string key;
    std::string output;
    Secret password;
    std::string alias = "server";
    bool explain = false;
};
struct CreateTruststoreArgs {
    std::vector<std::string> certs;
    std::string output;
    std::string password = "tulipbox";  // plain text with a built-in default
    bool allow_non_ca = false;
    bool explain = false;
};
using ConvertMode = std::variant<PfxToPemArgs, PemToPfxArgs, CreateKeystoreArgs, CreateTruststoreArgs>;

struct ConvertArgs {
    OutputFormat format = OutputFormat::Pretty;
    ConvertMode mode;
};

// csr subcommands.
struct CsrCreateArgs {
    std::optional<std::string> cn;
    std::optional<std::string> org;
    std::vector<std::string> ou;
    std::optional<std::string> country;
    std::optional<std::string> state;
    std::optional<std::string> locality;
    std::optional<std::string> email;
    std::vector<std::string> san;
    KeyAlgorithmArg key_algo = KeyAlgorithmArg::Rsa4096;
    bool encrypt_key = false;
    std::optional<Secret> key_password;
    std::optional<std::string> csr_out;
    std::optional<std::string> key_out;
    OutputFormat format = OutputFormat::Pretty;
};
struct CsrValidateArgs {
    std::string csr_file;
    OutputFormat format = OutputFormat::Pretty;
    bool warnings_as_errors = false;
};
using CsrMode = std::variant<CsrCreateArgs, CsrValidateArgs>;

struct CsrArgs {
    CsrMode mode;
};

// vault subcommands.
struct VaultIssueArgs {
    std::optional<std::string> cn;
    std::vector<std::string> san;
    std::vector<std::string> ip_san;
    std::string ttl = "8760h";
    std::optional<std::string> role;
    std::string mount = "vault_intermediate";
    std::optional<std::string> output;
    OutputFormat format = OutputFormat::Pretty;
    std::optional<Secret> pfx_password;
    std::optional<std::string> store_path;
    std::uint8_t kv_version = 1;
};
struct VaultSignArgs {
    std::optional<std::string> csr_file;
    std::optional<std::string> cn;
    std::vector<std::string> san;
    std::vector<std::string> ip_san;
    std::string ttl = "8760h";
    std::optional<std::string> role;
    std::string mount = "vault_intermediate";
    std::optional<std::string> output;
    OutputFormat format = OutputFormat::Pretty;
    std::optional<Secret> pfx_password;
    std::optional<std::string> store_path;
    std::uint8_t kv_version = 1;
};
struct VaultRevokeArgs {
    std::optional<std::string> serial;
    std::optional<std::string> cert_file;
    std::string mount = "vault_intermediate";
};
struct VaultListArgs {
    std::string mount = "vault_intermediate";
    OutputFormat format = OutputFormat::Pretty;
    bool show_details = false;
    bool expired_only = false;
    bool valid_only = false;
    std::optional<std::string> export_path;  // --export
};
struct VaultStoreArgs {
    std::string cert_file;
    std::string key_file;
    std::string path;
    std::string cert_key = "cert";
    std::string key_key = "key";
    std::uint8_t kv_version = 1;
};
struct VaultValidateArgs {
    std::string path;
    std::string cert_key = "cert";
    std::string key_key = "key";
    std::uint8_t kv_version = 1;
    OutputFormat format = OutputFormat::Pretty;
};
struct VaultRenewArgs {
    std::string path;
    std::optional<std::string> role;
    std::string mount = "vault_intermediate";
    std::string ttl = "8760h";
    std::string cert_key = "cert";
    std::string key_key = "key";
    std::uint8_t kv_version = 1;
    std::vector<std::string> san;
    std::vector<std::string> ip_san;
    OutputFormat format = OutputFormat::Pretty;
};
using VaultMode = std::variant<std::unique_ptr<VaultIssueArgs>, VaultSignArgs, VaultRevokeArgs, VaultListArgs,
                               VaultStoreArgs, VaultValidateArgs, VaultRenewArgs>;

struct VaultArgs {
    bool skip_verify = false;
    std::optional<std::string> vault_cacert;
    bool debug = false;
    std::string auth_method = "token";
    std::optional<std::string> ldap_username;
    std::optional<Secret> ldap_password;
    std::string ldap_mount = "ldap";
    std::optional<std::string> approle_role_id;
    std::optional<Secret> approle_secret_id;
    std::string approle_mount = "approle";
    VaultMode mode;
};

// kb subcommands.
struct KbListArgs {
    OutputFormat format = OutputFormat::Pretty;
    std::optional<std::string> kb_file;
};
struct KbShowArgs {
    std::string id;
    OutputFormat format = OutputFormat::Pretty;
    std::optional<std::string> kb_file;
};
struct KbValidateArgs {
    std::string file;
};
struct KbSchemaArgs {
    bool reference = false;
};
struct KbExplainArgs {
    std::string query;
    std::optional<std::string> service;
    OutputFormat format = OutputFormat::Pretty;
};
struct KbTopicsArgs {
    OutputFormat format = OutputFormat::Pretty;
};
using KbMode = std::variant<KbListArgs, KbShowArgs, KbValidateArgs, KbSchemaArgs, KbExplainArgs, KbTopicsArgs>;

struct KbArgs {
    KbMode mode;
};

// The command and its argument record. check, diagnose and vault hold theirs on the heap.
struct Command {
    struct Check {
        std::unique_ptr<CheckArgs> args;
    };
    struct Convert {
        ConvertArgs args;
    };
    struct VerifyKey {
        VerifyKeyArgs args;
    };
    struct Csr {
        CsrArgs args;
    };
    struct Vault {
        std::unique_ptr<VaultArgs> args;
    };
    struct Diagnose {
        std::unique_ptr<CheckArgs> args;
    };
    struct Kb {
        KbArgs args;
    };
    std::variant<Check, Convert, VerifyKey, Csr, Vault, Diagnose, Kb> value;
};

// What a parse ends with when it does not yield a Cli: help, version or a usage error, with
// the texts to print and the process status (0 for help and version, 2 for usage errors).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// The whole command line.
struct Cli {
    Command command;

    // Parses an argument vector (program path first). Usage errors, help and version print
    // their text and end the process (status 2 or 0); otherwise returns the parsed Cli.
    static Cli parse_from(std::vector<std::string> args);
    // Same over the process arguments recorded by `set_process_args`.
    static Cli parse();
    // The same parse without ending the process.
    static tl::expected<Cli, ParseExit> try_parse_from(std::vector<std::string> args);
};

// The program's arguments, recorded once by the entry point for `Cli::parse` (the vector
// itself is not copied until a parse asks for it).
void set_process_args(int argc, char** argv);
std::vector<std::string> process_args();

inline constexpr std::string_view kVersion = "3.0.48";
inline constexpr std::string_view kAbout =
    "TLS certificate analysis, format conversion, and key verification \xe2\x80\x94 CLI and MCP server";
// "3.0.48", a line break and the about text; built once.
const std::string& brenk_long_version();

// The help of the top level (short: -h; long: --help).
std::string top_level_help(bool long_help);
// The help of a command path such as {"vault", "issue"} (aliases accepted), or nothing for an
// unknown path.
std::optional<std::string> help_for(const std::vector<std::string>& path, bool long_help);

// Debug forms (record name and every field in declaration order; secrets redacted).
std::string debug_form(const CheckArgs& a);
std::string debug_form(const VerifyKeyArgs& a);
std::string debug_form(const ConvertArgs& a);
std::string debug_form(const CsrArgs& a);
std::string debug_form(const VaultArgs& a);
std::string debug_form(const KbArgs& a);
std::string debug_form(const Command& c);

// "WARNING: Secret passed via {option} is visible in process listings. Set {variable} instead."
// on standard error, when `given` and the variable is not set (set to the empty text counts as set).
void warn_secret_on_argv(std::string_view option, std::string_view variable, bool given);

}  // namespace cli
