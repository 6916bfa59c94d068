// Key/value storage of a certificate and its key: paths and bodies of both engine versions,
// store with confirmation, read back, validate, renew.
#include <algorithm>

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "csr/prompt.hpp"
#include "output/output.hpp"
#include "vault/vault.hpp"

namespace vault {

namespace {

// Results go to stdout, while warnings in this file go to stderr.
void out(std::string_view s) { output::detail::write_stdout(s); }

// "{question} [Y]: "; an answer starting with n (any case) declines.
brenk::Result<bool> confirm(std::string_view question) {
    auto answer = csr::prompt_with_default(question, "Y");
    if (!answer) return tl::unexpected(answer.error());
    auto lower = text::ascii_lower(*answer);
    // An empty reply counts as "yes". Only an answer starting with n or N declines, so "x" also
    // proceeds.
    return !(lower.size() > 0 && lower[0] == 'n');
}

// Paths given by the user pass through here before they are printed.
std::string esc(std::string_view s) { return term::escape_line(s); }

}  // namespace

// Only the key is wiped on destruction; the certificate text is left as is.
KvCertKey::~KvCertKey() {
    if (key) secret::wipe_string(*key);
}

// Version 1 keeps the path unchanged. Version 2 inserts "data" after the first segment:
// "secret/app/tls" becomes "secret/data/app/tls", and a bare "secret" becomes "secret/data".
std::string kv_api_path(std::string_view path, std::uint8_t kv_version) {
    if (kv_version < 2) return std::string(path);
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return fmt::format("{}/data", path);
    return fmt::format("{}/data/{}", path.substr(0, slash), path.substr(slash + 1));
}

// encode_path leaves '%' unchanged, so it is encoded here first. A name containing "a%20b" is sent
// as "a%2520b", which Vault decodes back to "a%20b" instead of "a b".
std::string kv_request_path(std::string_view api_path) {
    std::string out;
    out.reserve(api_path.size());
    for (char c : api_path) {
        if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// With equal names, the second assignment in kv_write_body would replace the certificate with the
// key, so that case is refused up front.
brenk::Result<void> refuse_one_member_name(std::string_view cert_key, std::string_view key_key) {
    if (cert_key != key_key) return {};
    return brenk::failf("--cert-key and --key-key name the same member '{}': the key would replace the certificate; "
                        "give them different names",
                        cert_key);
}

// Version 1 sends {cert_key: cert, key_key: key}. Version 2 wraps the same object as {"data":
// {...}}.
jy::sorted_json kv_write_body(std::uint8_t kv_version, std::string_view cert_key, std::string_view cert,
                              std::string_view key_key, std::string_view key) {
    jy::sorted_json inner = jy::sorted_json::object();
    inner[std::string(cert_key)] = std::string(cert);
    inner[std::string(key_key)] = std::string(key);
    if (kv_version < 2) return inner;
    jy::sorted_json outer;
    outer["data"] = std::move(inner);
    return outer;
}

namespace {
// Writes the body and wipes the copies of the key it held.
brenk::Result<json> kv_write(const VaultClient& client, const std::string& api_path, std::uint8_t kv_version,
                             std::string_view cert_key, std::string_view cert, std::string_view key_key,
                             std::string_view key, std::string_view capability) {
    // The key and certificate copies in the body are wiped after the request, whether it succeeded
    // or failed.
    auto body = kv_write_body(kv_version, cert_key, cert, key_key, key);
    auto reply = client.post(api_path, body, capability);
    auto& inner = kv_version < 2 ? body : body["data"];
    for (auto& [k, v] : inner.items()) secret::wipe_string(v.get_ref<std::string&>());
    return reply;
}
}  // namespace

brenk::Result<void> kv_store(const VaultClient& client, std::string_view path, std::string_view cert,
                             std::string_view key, std::string_view cert_key, std::string_view key_key,
                             std::uint8_t kv_version) {
    // The same encoded path is used for both the existence check and the write.
    const std::string api_path = kv_request_path(kv_api_path(path, kv_version));
    auto existing = client.get_optional(api_path);
    if (!existing) return tl::unexpected(existing.error());
    // Writing over an existing secret needs "update", a new one "create".
    std::string_view capability = "create";
    // Declining the overwrite returns success without writing anything.
    if (*existing) {
        term::write(term::Stream::Err, fmt::format("{} Secret already exists at path '{}'.\n",
                                                   term::err("WARNING:", term::Bold | term::Yellow), esc(path)));
        auto go_on = confirm("Overwrite? [Y/n]");
        if (!go_on) return tl::unexpected(go_on.error());
        if (!*go_on) {
            out("Skipping storage.\n");
            return {};
        }
        capability = "update";
    }
    auto reply = kv_write(client, api_path, kv_version, cert_key, cert, key_key, key, capability);
    if (!reply) return tl::unexpected(reply.error());
    out(term::out(fmt::format("Certificate and key stored at '{}' (KV v{})", esc(path), kv_version), term::Green) + "\n");
    out("  Format: base64 PEM certificate, unencrypted private key\n");
    return {};
}

brenk::Result<KvCertKey> kv_read_cert_key(const VaultClient& client, std::string_view path, std::string_view cert_key,
                                          std::string_view key_key, std::uint8_t kv_version) {
    // The error message names the unencoded API path, while the request uses the encoded one.
    const std::string api_path = kv_api_path(path, kv_version);
    auto got = client.get_optional(kv_request_path(api_path));
    if (!got) return tl::unexpected(got.error());
    if (!*got) return brenk::failf("Not found: {}\n\n  The path does not exist in Vault.", api_path);
    return kv_cert_key_from_reply(**got, path, cert_key, key_key, kv_version);
}

brenk::Result<KvCertKey> kv_cert_key_from_reply(json& reply, std::string_view path, std::string_view cert_key,
                                                std::string_view key_key, std::uint8_t kv_version) {
    json null_value;
    // Version 1 reads reply.data and version 2 reads reply.data.data. A missing level points at a
    // local null, which gives "No data found".
    json* data = reply.is_object() && reply.contains("data") ? &reply["data"] : &null_value;
    if (kv_version >= 2) data = data->is_object() && data->contains("data") ? &(*data)["data"] : &null_value;
    if (data->is_null()) return brenk::failf("No data found at path '{}'", path);

    // The reply's copies of the stored values are wiped on every way out.
    const auto wipe_values = [data] {
        if (data->is_object())
            for (auto& [k, v] : data->items())
                if (v.is_string()) secret::wipe_string(v.get_ref<std::string&>());
    };
    KvCertKey result;
    const std::string ck(cert_key), kk(key_key);
    // The key is optional: it is copied only when present as a string. The certificate is
    // required.
    if (data->is_object() && data->contains(kk) && (*data)[kk].is_string()) result.key = (*data)[kk].get<std::string>();
    if (!data->is_object() || !data->contains(ck) || !(*data)[ck].is_string()) {
        // When the certificate member is missing, the available member names are listed in sorted
        // order. For example, "tls.crt, tls.key". If data is not an object, the list reads
        // "(none)".
        std::string names = "(none)";
        if (data->is_object()) {
            std::vector<std::string> keys;
            for (auto it = data->begin(); it != data->end(); ++it) keys.push_back(it.key());
            std::sort(keys.begin(), keys.end());
            names = text::join(keys, ", ");
        }
        // Every string in the reply is wiped before returning, after the needed values have been
        // copied into result.
        wipe_values();
        return brenk::failf("'{}' key not found in Vault secret at '{}'.\nAvailable keys: {}", cert_key, path, names);
    }
    result.cert = (*data)[ck].get<std::string>();
    wipe_values();
    return result;
}

brenk::Result<void> validate_from_kv(const VaultClient& client, std::string_view path, std::string_view cert_key,
                                     std::string_view key_key, std::uint8_t kv_version) {
    auto stored = kv_read_cert_key(client, path, cert_key, key_key, kv_version);
    if (!stored) return tl::unexpected(stored.error());
    out(term::out(fmt::format("=== Certificate from Vault KV: {} ===", esc(path)), term::Bold) + "\n\n");
    display_certificate(stored->cert);
    // A missing key is only a note: the certificate is still shown, and the call succeeds.
    if (!stored->key) {
        out(fmt::format("  {} '{}' key not found \u2014 skipping key verification\n",
                        term::out("Note:", term::Bold | term::Cyan), esc(key_key)));
        return {};
    }
    auto dir = TempDir::create();
    if (!dir) return brenk::fail(std::move(dir.error()).context("Failed to create temp directory"));
    // The verifier takes file paths, so both PEM texts are written to files in a temporary
    // directory.
    const std::string cert_path = dir->path() + "/cert.pem";
    const std::string key_path = dir->path() + "/key.pem";
    if (auto ok = write_plain(cert_path, stored->cert); !ok) return ok;
    if (auto ok = write_plain(key_path, *stored->key); !ok) return ok;
    if (!text::is_valid_utf8(key_path)) return brenk::fail("Temp key path contains invalid UTF-8");
    if (!text::is_valid_utf8(cert_path)) return brenk::fail("Temp cert path contains invalid UTF-8");
    auto match = cert::verify_key_matches_cert(key_path, cert_path, false);
    const std::string label = term::out("Key verification:", term::Bold);
    // A failed verification is printed to stderr but still returns success, like a mismatch.
    if (!match) {
        term::write(term::Stream::Err, fmt::format("  {} Failed to verify key: {}\n", term::err("Key verification:", term::Bold),
                                                   term::escape(match.error().message())));
    } else if (match->matches) {
        out(fmt::format("  {} {}\n", label, term::out("Private key matches certificate", term::Bold | term::Green)));
    } else {
        out(fmt::format("  {} {}\n", label, term::out("Private key does NOT match certificate", term::Bold | term::Red)));
    }
    return {};
}

brenk::Result<void> renew_certificate(const VaultClient& client, const VaultRenewRequest& r) {
    out(term::out("=== Certificate Renewal ===", term::Bold) + "\n\n");
    out(fmt::format("Reading existing certificate from '{}'...\n", esc(r.path)));
    std::string cert_text;
    {
        // The stored key is not needed here. Because the read result is scoped to this block, the
        // KvCertKey destructor wipes the key at the block's end.
        auto stored = kv_read_cert_key(client, r.path, r.cert_key, r.key_key, r.kv_version);
        if (!stored) return tl::unexpected(stored.error());
        cert_text = std::move(stored->cert);
    }
    cert::CertParseFlags flags;
    flags.fingerprint = true;
    flags.extensions = true;
    // Only the first certificate in the stored PEM is used, and it must have a common name.
    auto infos = cert::parse_cert_infos_from_pem(cert_text, flags);
    if (!infos) return brenk::fail(std::move(infos.error()).context("Failed to parse existing certificate"));
    if (infos->empty()) return brenk::fail("No certificates found in the stored PEM data");
    const auto& existing = infos->front();
    if (!existing.common_name) return brenk::fail("Existing certificate has no Common Name");

    // Collects the existing certificate's alternative names that carry the given prefix, with the
    // prefix removed. For example, "DNS:a.example" becomes "a.example".
    auto names_with = [&](std::string_view prefix) {
        std::vector<std::string> v;
        for (const auto& n : existing.subject_alternative_names)
            if (text::starts_with(n, prefix)) v.push_back(n.substr(prefix.size()));
        return v;
    };
    // Names given in the request replace the existing ones. DNS names and IP addresses are chosen
    // independently of each other.
    const std::vector<std::string> dns = r.alt_names.empty() ? names_with("DNS:") : r.alt_names;
    const std::vector<std::string> ips = r.ip_sans.empty() ? names_with("IP:") : r.ip_sans;

    std::string s = "\n" + term::out("Current certificate:", term::Bold) + "\n";
    s += fmt::format("  Common Name  : {}\n", esc(*existing.common_name));
    if (!dns.empty()) s += fmt::format("  SANs         : {}\n", esc(text::join(dns, ", ")));
    if (!ips.empty()) s += fmt::format("  IP SANs      : {}\n", esc(text::join(ips, ", ")));
    s += fmt::format("  Issuer       : {}\n", esc(existing.issuer));
    s += fmt::format("  Not After    : {}\n", esc(existing.not_after));
    s += fmt::format("  Status       : {}\n",
                     existing.is_expired ? term::out("EXPIRED", term::Red) : term::out("valid", term::Green));
    s += fmt::format("\nIssuing new certificate from {}/issue/{} ...\n", esc(r.mount), esc(r.role));
    out(s);

    // The new certificate is issued, and its chain built, before the confirmation. Declining
    // afterwards leaves the stored secret unchanged and does not use the issued certificate.
    auto issued = issue_certificate(client, r.mount, r.role, *existing.common_name, r.ttl, dns, ips);
    if (!issued) return tl::unexpected(issued.error());
    std::string chain = build_full_chain(client, issued->certificate, issued->ca_chain, r.mount);
    out("\n" + term::out("New certificate:", term::Bold) + "\n");
    display_certificate(chain);

    out(fmt::format("{} This will overwrite the existing certificate and private key at '{}'.\n",
                    term::out("WARNING:", term::Bold | term::Yellow), esc(r.path)));
    out("  The private key will be replaced.\n  Format: base64 PEM certificate, unencrypted private key.\n");
    auto go_on = confirm("Continue? [Y/n]");
    if (!go_on) return tl::unexpected(go_on.error());
    if (!*go_on) {
        out("Renewal cancelled.\n");
        return {};
    }
    // The key is checked only after confirmation, then written with "update", because the secret
    // was just read from the same path.
    if (!issued->private_key) return brenk::fail("Vault did not return a private key for the new certificate");
    auto reply = kv_write(client, kv_request_path(kv_api_path(r.path, r.kv_version)), r.kv_version, r.cert_key, chain, r.key_key,
                          *issued->private_key, "update");
    if (!reply) return tl::unexpected(reply.error());
    out("\n" + term::out(fmt::format("Certificate and key successfully renewed and stored at '{}'", esc(r.path)),
                         term::Bold | term::Green) +
        "\n");
    return {};
}

}  // namespace vault
