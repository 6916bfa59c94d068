// Debug forms of the argument records: the record name and every field in declaration order,
// strings quoted and escaped, secrets redacted.
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "probe/debug.hpp"

namespace cli {

namespace {

std::string dbg_str(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

template <typename T>
std::string dbg_one(const std::optional<T>& v);
template <typename T>
std::string dbg_one(const std::vector<T>& v);
template <typename A, typename B>
std::string dbg_one(const std::pair<A, B>& v);

template <typename T>
std::string dbg_one(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return dbg_str(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
        return std::string(debug_name(v));
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(static_cast<unsigned long long>(v));
    } else if constexpr (std::is_same_v<T, Secret>) {
        return Secret::debug_form;
    } else {
        static_assert(std::is_same_v<T, ConnectOverride>);
        return v.debug();
    }
}

template <typename T>
std::string dbg_one(const std::optional<T>& v) {
    return v ? "Some(" + dbg_one(*v) + ")" : "None";
}
template <typename T>
std::string dbg_one(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + dbg_one(v[i]);
    return out + "]";
}
template <typename A, typename B>
std::string dbg_one(const std::pair<A, B>& v) {
    return "(" + dbg_one(v.first) + ", " + dbg_one(v.second) + ")";
}

class DebugStruct {
public:
    explicit DebugStruct(std::string_view name) : out_(name) {}
    template <typename T>
    DebugStruct& field(std::string_view name, const T& v) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        out_ += dbg_one(v);
        return *this;
    }
    std::string finish() { return first_ ? out_ : out_ + " }"; }

private:
    std::string out_;
    bool first_ = true;
};

// A proxy URL as text, its password masked.
std::optional<std::string> shown_url(const std::optional<Secret>& url) {
    if (!url) return std::nullopt;
    return debug::sanitize_url(url->view());
}

// "Name(inner)", the form of a mode that wraps its record.
std::string wrapped(std::string_view name, const std::string& inner) { return fmt::format("{}({})", name, inner); }

// One overload per mode record; `visit_mode` picks the one of the variant's member.

std::string mode_form(const PfxToPemArgs& m) {
    return DebugStruct("PfxToPem")
        .field("input", m.input)
        .field("password", m.password)
        .field("output_dir", m.output_dir)
        .finish();
}

std::string mode_form(const PemToPfxArgs& m) {
    return DebugStruct("PemToPfx")
        .field("cert", m.cert)
        .field("key", m.key)
        .field("output", m.output)
        .field("password", m.password)
        .field("ca", m.ca)
        .finish();
}

std::string mode_form(const CreateKeystoreArgs& m) {
    return DebugStruct("CreateKeystore")
        .field("cert", m.cert)
        .field("key", m.key)
        .field("output", m.output)
        .field("password", m.password)
        .field("alias", m.alias)
        .field("explain", m.explain)
        .finish();
}

std::string mode_form(const CreateTruststoreArgs& m) {
    return DebugStruct("CreateTruststore")
        .field("certs", m.certs)
        .field("output", m.output)
        .field("password", Secret(m.password))  // a user's own password is hidden too
        .field("allow_non_ca", m.allow_non_ca)
        .field("explain", m.explain)
        .finish();
}

std::string mode_form(const CsrCreateArgs& m) {
    return wrapped("Create", DebugStruct("CsrCreateArgs")
                                 .field("cn", m.cn)
                                 .field("org", m.org)
                                 .field("ou", m.ou)
                                 .field("country", m.country)
                                 .field("state", m.state)
                                 .field("locality", m.locality)
                                 .field("email", m.email)
                                 .field("san", m.san)
                                 .field("key_algo", m.key_algo)
                                 .field("encrypt_key", m.encrypt_key)
                                 .field("key_password", m.key_password)
                                 .field("csr_out", m.csr_out)
                                 .field("key_out", m.key_out)
                                 .field("format", m.format)
                                 .finish());
}

std::string mode_form(const CsrValidateArgs& m) {
    return wrapped("Validate", DebugStruct("CsrValidateArgs")
                                   .field("csr_file", m.csr_file)
                                   .field("format", m.format)
                                   .field("warnings_as_errors", m.warnings_as_errors)
                                   .finish());
}

// The fields that issue and sign share, after any of their own.
std::string issue_fields(DebugStruct d, const auto& a) {
    return d.field("cn", a.cn)
        .field("san", a.san)
        .field("ip_san", a.ip_san)
        .field("ttl", a.ttl)
        .field("role", a.role)
        .field("mount", a.mount)
        .field("output", a.output)
        .field("format", a.format)
        .field("pfx_password", a.pfx_password)
        .field("store_path", a.store_path)
        .field("kv_version", a.kv_version)
        .finish();
}

std::string mode_form(const std::unique_ptr<VaultIssueArgs>& m) {
    if (!m) return "Issue(None)";
    return wrapped("Issue", issue_fields(DebugStruct("VaultIssueArgs"), *m));
}

std::string mode_form(const VaultSignArgs& m) {
    DebugStruct d("VaultSignArgs");
    d.field("csr_file", m.csr_file);
    return wrapped("Sign", issue_fields(std::move(d), m));
}

std::string mode_form(const VaultRevokeArgs& m) {
    return wrapped("Revoke", DebugStruct("VaultRevokeArgs")
                                 .field("serial", m.serial)
                                 .field("cert_file", m.cert_file)
                                 .field("mount", m.mount)
                                 .finish());
}

std::string mode_form(const VaultListArgs& m) {
    return wrapped("List", DebugStruct("VaultListArgs")
                               .field("mount", m.mount)
                               .field("format", m.format)
                               .field("show_details", m.show_details)
                               .field("expired_only", m.expired_only)
                               .field("valid_only", m.valid_only)
                               .field("export", m.export_path)
                               .finish());
}

std::string mode_form(const VaultStoreArgs& m) {
    return wrapped("Store", DebugStruct("VaultStoreArgs")
                                .field("cert_file", m.cert_file)
                                .field("key_file", m.key_file)
                                .field("path", m.path)
                                .field("cert_key", m.cert_key)
                                .field("key_key", m.key_key)
                                .field("kv_version", m.kv_version)
                                .finish());
}

std::string mode_form(const VaultValidateArgs& m) {
    return wrapped("Validate", DebugStruct("VaultValidateArgs")
                                   .field("path", m.path)
                                   .field("cert_key", m.cert_key)
                                   .field("key_key", m.key_key)
                                   .field("kv_version", m.kv_version)
                                   .field("format", m.format)
                                   .finish());
}

std::string mode_form(const VaultRenewArgs& m) {
    return wrapped("Renew", DebugStruct("VaultRenewArgs")
                                .field("path", m.path)
                                .field("role", m.role)
                                .field("mount", m.mount)
                                .field("ttl", m.ttl)
                                .field("cert_key", m.cert_key)
                                .field("key_key", m.key_key)
                                .field("kv_version", m.kv_version)
                                .field("san", m.san)
                                .field("ip_san", m.ip_san)
                                .field("format", m.format)
                                .finish());
}

std::string mode_form(const KbListArgs& m) {
    return DebugStruct("List").field("format", m.format).field("kb_file", m.kb_file).finish();
}

std::string mode_form(const KbShowArgs& m) {
    return DebugStruct("Show").field("id", m.id).field("format", m.format).field("kb_file", m.kb_file).finish();
}

std::string mode_form(const KbValidateArgs& m) { return DebugStruct("Validate").field("file", m.file).finish(); }

std::string mode_form(const KbSchemaArgs& m) { return DebugStruct("Schema").field("reference", m.reference).finish(); }

std::string mode_form(const KbExplainArgs& m) {
    return DebugStruct("Explain")
        .field("query", m.query)
        .field("service", m.service)
        .field("format", m.format)
        .finish();
}

std::string mode_form(const KbTopicsArgs& m) { return DebugStruct("Topics").field("format", m.format).finish(); }

template <typename Variant>
std::string visit_mode(const Variant& mode) {
    return std::visit([](const auto& m) { return mode_form(m); }, mode);
}

// The debug form of a command's record, "None" when the command holds none.
template <typename T>
std::string boxed(const std::unique_ptr<T>& args) {
    return args ? debug_form(*args) : std::string("None");
}

}  // namespace

std::string debug_form(const CheckArgs& a) {
    return DebugStruct("CheckArgs")
        .field("targets", a.targets)
        .field("format", a.format)
        .field("expired_only", a.expired_only)
        .field("body_limit", a.body_limit)
        .field("show_body", a.show_body)
        .field("no_diagnose", a.no_diagnose)
        .field("diagnose_only", a.diagnose_only)
        .field("kb_file", a.kb_file)
        .field("export_pem", a.export_pem)
        .field("exclude_expired", a.exclude_expired)
        .field("sort_expiry", a.sort_expiry)
        .field("method", a.method)
        .field("header", a.header)
        .field("data", a.data)
        .field("data_file", a.data_file)
        .field("http_protocol", a.http_protocol)
        .field("min_tls", a.min_tls)
        .field("max_tls", a.max_tls)
        .field("cipher_list", a.cipher_list)
        .field("cipher_suites", a.cipher_suites)
        .field("no_verify", a.no_verify)
        .field("timeout", a.timeout)
        .field("read_timeout", a.read_timeout)
        .field("sni", a.sni)
        .field("resolve", a.resolve)
        .field("connect_to", a.connect_to)
        .field("proxy", shown_url(a.proxy))
        .field("noproxy", a.noproxy)
        .field("fingerprint", a.fingerprint)
        .field("extensions", a.extensions)
        .field("expiry_warn", a.expiry_warn)
        .field("diff", a.diff)
        .field("watch", a.watch)
        .field("check_revocation", a.check_revocation)
        .field("ciphers", a.ciphers)
        .field("compliance", a.compliance)
        .field("debug", a.debug)
        .field("client_cert", a.client_cert)
        .field("client_key", a.client_key)
        .field("pkcs12", a.pkcs12)
        .field("cert_password", a.cert_password)
        .field("ca_cert", a.ca_cert)
        .field("no_trust_check", a.no_trust_check)
        .field("resolve_issuers", a.resolve_issuers)
        .field("issuer_timeout", a.issuer_timeout)
        .field("refresh_public_roots", a.refresh_public_roots)
        .field("starttls", a.starttls)
        .finish();
}

std::string debug_form(const VerifyKeyArgs& a) {
    return DebugStruct("VerifyKeyArgs")
        .field("target", a.target)
        .field("key", a.key)
        .field("dir", a.dir)
        .field("format", a.format)
        .field("debug", a.debug)
        .finish();
}

std::string debug_form(const ConvertArgs& a) {
    return "ConvertArgs { format: " + std::string(debug_name(a.format)) + ", mode: " + visit_mode(a.mode) + " }";
}

std::string debug_form(const CsrArgs& a) { return "CsrArgs { mode: " + visit_mode(a.mode) + " }"; }

std::string debug_form(const VaultArgs& a) {
    std::string s = DebugStruct("VaultArgs")
                        .field("skip_verify", a.skip_verify)
                        .field("vault_cacert", a.vault_cacert)
                        .field("debug", a.debug)
                        .field("auth_method", a.auth_method)
                        .field("ldap_username", a.ldap_username)
                        .field("ldap_password", a.ldap_password)
                        .field("ldap_mount", a.ldap_mount)
                        .field("approle_role_id", a.approle_role_id)
                        .field("approle_secret_id", a.approle_secret_id)
                        .field("approle_mount", a.approle_mount)
                        .finish();
    s.resize(s.size() - 2);  // reopen to append the mode
    return s + ", mode: " + visit_mode(a.mode) + " }";
}

std::string debug_form(const KbArgs& a) { return "KbArgs { mode: " + visit_mode(a.mode) + " }"; }

std::string debug_form(const Command& c) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Command::Check>)
                return wrapped("Check", boxed(v.args));
            else if constexpr (std::is_same_v<T, Command::Diagnose>)
                return wrapped("Diagnose", boxed(v.args));
            else if constexpr (std::is_same_v<T, Command::Vault>)
                return wrapped("Vault", boxed(v.args));
            else if constexpr (std::is_same_v<T, Command::Convert>)
                return wrapped("Convert", debug_form(v.args));
            else if constexpr (std::is_same_v<T, Command::VerifyKey>)
                return wrapped("VerifyKey", debug_form(v.args));
            else if constexpr (std::is_same_v<T, Command::Csr>)
                return wrapped("Csr", debug_form(v.args));
            else
                return wrapped("Kb", debug_form(v.args));
        },
        c.value);
}

}  // namespace cli
