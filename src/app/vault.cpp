// The vault command: the secret warnings, the address, login and client shared by every
// subcommand, and the seven subcommand drivers.
#include <fmt/format.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "csr/csr.hpp"
#include "csr/prompt.hpp"
#include "output/output.hpp"
#include "output/print.hpp"
#include "vault/vault.hpp"

namespace vault {

namespace {

void err_text(std::string_view s) { term::write(term::Stream::Err, s); }

brenk::Result<std::string> read_text_file(const std::string& path, std::string_view what) {
    auto content = files::read_all(path);
    if (!content) return brenk::fail(std::move(content.error()).context(fmt::format("Failed to read {}: {}", what, path)));
    if (!text::is_valid_utf8(*content))
        return brenk::fail(brenk::Error("stream did not contain valid UTF-8").context(fmt::format("Failed to read {}: {}", what, path)));
    return content;
}

// Chain, display, PEM or PFX files, then the optional store: the common tail of issue and sign.
// With `pfx_without_key` (sign), a PFX request is answered with a warning and PEM output.
brenk::Result<void> deliver(const VaultClient& client, const VaultPkiIssueData& data, std::string_view mount,
                            std::string_view base, const std::optional<Secret>& pfx_password,
                            const std::optional<std::string>& store_path, std::uint8_t kv_version,
                            bool pfx_without_key = false) {
    const std::string chain = build_full_chain(client, data.certificate, data.ca_chain, mount);
    display_certificate(chain);
    if (pfx_password && pfx_without_key) {
        err_text(fmt::format("{} PFX output requires a private key. The sign operation does not return a key.\n",
                             term::err("WARNING:", term::Bold | term::Yellow)));
        err_text("Use PFX output with 'vault issue' instead, or bundle manually with 'brenk convert pem-to-pfx'.\n");
    }
    if (pfx_password && !pfx_without_key) {
        if (auto ok = write_pfx_output(chain, data.private_key, *pfx_password, base); !ok) return ok;
    } else if (auto ok = write_pem_files(chain, data.private_key, base); !ok) {
        return tl::unexpected(ok.error());
    }
    if (store_path)
        return kv_store(client, *store_path, chain, data.private_key.value_or(""), "cert", "key", kv_version);
    return {};
}

brenk::Status run_vault_issue(const VaultClient& client, cli::VaultIssueArgs args) {
    VaultIssueAnswers in;
    if (!args.cn) {
        auto answers = interactive_issue(client);
        if (!answers) return tl::unexpected(answers.error());
        in = std::move(*answers);
    } else {
        auto role = resolve_role(client, args.role);
        if (!role) return tl::unexpected(role.error());
        in.mount = args.mount;
        in.role = std::move(*role);
        in.cn = *args.cn;
        in.sans = args.san;
        in.ip_sans = args.ip_san;
        in.ttl = args.ttl;
        in.output = args.output ? *args.output : csr::sanitise_cn(*args.cn);
        in.pfx_password = std::move(args.pfx_password);
        in.store_path = args.store_path;
    }
    if (!in.pfx_password) {
        // "{base}.crt" is written through a link, "{base}.key" replaces one: one file would end
        // up holding the key alone. Refused before anything is issued.
        const std::string crt = in.output + ".crt", key = in.output + ".key";
        if (files::same_file(crt, key))
            return brenk::failf("Certificate file '{}' and key file '{}' are the same file: choose another {}", crt, key,
                                args.cn ? "--output" : "output file base name");
    }
    auto data = issue_certificate(client, in.mount, in.role, in.cn, in.ttl, in.sans, in.ip_sans);
    if (!data) return tl::unexpected(data.error());
    if (auto ok = deliver(client, *data, in.mount, in.output, in.pfx_password, in.store_path, args.kv_version); !ok)
        return tl::unexpected(ok.error());
    return 0;
}

brenk::Status run_vault_sign(const VaultClient& client, cli::VaultSignArgs args) {
    VaultSignAnswers in;
    if (!args.csr_file) {
        auto answers = interactive_sign(client);
        if (!answers) return tl::unexpected(answers.error());
        in = std::move(*answers);
    } else {
        auto role = resolve_role(client, args.role);
        if (!role) return tl::unexpected(role.error());
        in.mount = args.mount;
        in.role = std::move(*role);
        in.csr_file = *args.csr_file;
        in.cn = args.cn;
        in.sans = args.san;
        in.ttl = args.ttl;
        in.output = args.output.value_or("signed-cert");
        in.pfx_password = std::move(args.pfx_password);
        in.store_path = args.store_path;
    }
    const std::vector<std::string> ip_sans = args.csr_file ? args.ip_san : std::vector<std::string>{};
    auto csr_text = read_text_file(in.csr_file, "CSR file");
    if (!csr_text) return tl::unexpected(csr_text.error());
    const VaultSignRequest request{in.mount, in.role, *csr_text, in.sans, ip_sans, in.ttl,
                                   in.cn ? std::optional<std::string_view>(*in.cn) : std::nullopt};
    auto data = sign_csr(client, request);
    if (!data) return tl::unexpected(data.error());
    // A signed certificate comes without a key: PEM output only.
    data->private_key.reset();
    if (auto ok = deliver(client, *data, in.mount, in.output, in.pfx_password, in.store_path, args.kv_version, true); !ok)
        return tl::unexpected(ok.error());
    return 0;
}

brenk::Status run_vault_revoke(const VaultClient& client, cli::VaultRevokeArgs args) {
    std::optional<std::string> pem;
    if (args.cert_file) {
        auto content = read_text_file(*args.cert_file, "certificate file");
        if (!content) return tl::unexpected(content.error());
        pem = std::move(*content);
    }
    if (auto ok = revoke_certificate(client, args.mount, args.serial, pem); !ok) return tl::unexpected(ok.error());
    return 0;
}

brenk::Status run_vault_list(const VaultClient& client, cli::VaultListArgs args) {
    const term::Stream note = output::note_stream(args.format);
    auto entries =
        list_certificates(client, args.mount, args.show_details, args.expired_only, args.valid_only, note);
    if (!entries) return tl::unexpected(entries.error());
    if (args.export_path) {
        if (auto ok = export_cert_list(*entries, *args.export_path, note); !ok) return tl::unexpected(ok.error());
        return 0;
    }
    auto printed = output::print_structured(args.format, *entries, [&] {
        std::string s = fmt::format("{} {} certificates\n", term::out("Vault PKI:", term::Bold), entries->size());
        for (const auto& e : *entries) {
            const std::string status = e.status == "expired" ? term::out("EXPIRED", term::Red)
                                                              : term::out(term::escape_line(e.status), term::Green);
            s += fmt::format("  {} [{}] {}\n", term::escape_line(e.serial_number), status,
                             e.common_name ? term::escape_line(*e.common_name) : "(unknown)");
            if (!e.not_after.empty()) s += fmt::format("    Not After: {}\n", term::escape_line(e.not_after));
        }
        output::detail::write_stdout(s);
    });
    if (!printed) return tl::unexpected(printed.error());
    return 0;
}

brenk::Status run_vault_store(const VaultClient& client, cli::VaultStoreArgs args) {
    auto cert = read_text_file(args.cert_file, "certificate file");
    if (!cert) return tl::unexpected(cert.error());
    auto key = read_text_file(args.key_file, "key file");
    if (!key) return tl::unexpected(key.error());
    auto ok = kv_store(client, args.path, *cert, *key, args.cert_key, args.key_key, args.kv_version);
    secret::wipe_string(*key);
    if (!ok) return tl::unexpected(ok.error());
    return 0;
}

brenk::Status run_vault_validate(const VaultClient& client, cli::VaultValidateArgs args) {
    if (auto ok = validate_from_kv(client, args.path, args.cert_key, args.key_key, args.kv_version); !ok)
        return tl::unexpected(ok.error());
    return 0;
}

brenk::Status run_vault_renew(const VaultClient& client, cli::VaultRenewArgs args) {
    auto role = resolve_role(client, args.role);
    if (!role) return tl::unexpected(role.error());
    const VaultRenewRequest request{args.path, args.mount,  *role,   args.ttl,       args.cert_key,
                                    args.key_key, args.san, args.ip_san, args.kv_version};
    if (auto ok = renew_certificate(client, request); !ok) return tl::unexpected(ok.error());
    return 0;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}
std::optional<std::string_view> view_of(const std::optional<Secret>& s) {
    return s ? std::optional<std::string_view>(s->view()) : std::nullopt;
}

// Checks of the subcommand's own options that need no server: made before any request.
brenk::Result<void> check_before_connecting(const cli::VaultMode& mode) {
    if (const auto* store = std::get_if<cli::VaultStoreArgs>(&mode))
        return refuse_one_member_name(store->cert_key, store->key_key);
    if (const auto* renew = std::get_if<cli::VaultRenewArgs>(&mode))
        return refuse_one_member_name(renew->cert_key, renew->key_key);
    return {};
}

brenk::Status run_vault_command(cli::VaultArgs args) {
    if (auto ok = check_before_connecting(args.mode); !ok) return tl::unexpected(ok.error());
    auto addr = vault_addr();
    if (!addr) return tl::unexpected(addr.error());
    auto method = VaultAuthMethod::from_str(args.auth_method);
    if (!method) return tl::unexpected(method.error());
    const auto tls = VaultTlsSettings::resolve(view_of(args.vault_cacert), args.skip_verify);

    VaultToken token;
    if (method->kind == VaultAuthMethod::Token) {
        auto found = discover_vault_token();
        if (!found) return tl::unexpected(found.error());
        token = std::move(*found);
    } else {
        const VaultCredentials creds{args.ldap_mount,
                                     args.approle_mount,
                                     view_of(args.ldap_username),
                                     view_of(args.ldap_password),
                                     view_of(args.approle_role_id),
                                     view_of(args.approle_secret_id)};
        auto logged_in = vault_authenticate(*addr, *method, creds, tls);
        if (!logged_in) return tl::unexpected(logged_in.error());
        token.token = std::move(*logged_in);
        token.source = std::string(method->label()) + " login";
    }

    const VaultClientOptions options{args.vault_cacert, args.skip_verify, args.debug};
    auto client = VaultClient::create(*addr, token.token.view(), options);
    if (!client) return tl::unexpected(client.error());
    print_vault_connectivity(*client, *addr, token.token.view(), token.source);

    return std::visit(
        [&](auto&& mode) -> brenk::Status {
            using T = std::decay_t<decltype(mode)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<cli::VaultIssueArgs>>) {
                cli::VaultIssueArgs issue = std::move(*mode);
                mode.reset();
                return run_vault_issue(*client, std::move(issue));
            } else if constexpr (std::is_same_v<T, cli::VaultSignArgs>) {
                return run_vault_sign(*client, std::move(mode));
            } else if constexpr (std::is_same_v<T, cli::VaultRevokeArgs>) {
                return run_vault_revoke(*client, std::move(mode));
            } else if constexpr (std::is_same_v<T, cli::VaultListArgs>) {
                return run_vault_list(*client, std::move(mode));
            } else if constexpr (std::is_same_v<T, cli::VaultStoreArgs>) {
                return run_vault_store(*client, std::move(mode));
            } else if constexpr (std::is_same_v<T, cli::VaultValidateArgs>) {
                return run_vault_validate(*client, std::move(mode));
            } else {
                return run_vault_renew(*client, std::move(mode));
            }
        },
        args.mode);
}

}  // namespace

}  // namespace vault

brenk::Status run_vault(cli::VaultArgs args) {
    cli::warn_secret_on_argv("--ldap-password", "BRENK_LDAP_PASSWORD", args.ldap_password.has_value());
    cli::warn_secret_on_argv("--approle-secret-id", "BRENK_APPROLE_SECRET_ID", args.approle_secret_id.has_value());
    bool pfx = false;
    if (auto* issue = std::get_if<std::unique_ptr<cli::VaultIssueArgs>>(&args.mode))
        pfx = *issue && (*issue)->pfx_password.has_value();
    else if (auto* sign = std::get_if<cli::VaultSignArgs>(&args.mode))
        pfx = sign->pfx_password.has_value();
    cli::warn_secret_on_argv("--pfx-password", "BRENK_CERT_PASSWORD", pfx);
    return vault::run_vault_command(std::move(args));
}
