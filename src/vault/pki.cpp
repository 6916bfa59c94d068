// PKI engine operations: issue, sign, revoke, list, chain assembly, PEM files, display.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include <fmt/format.h>

#include "base/terminal.hpp"
#include "base/text.hpp"
#include "cert/cert.hpp"
#include "convert/convert.hpp"
#include "output/output.hpp"
#include "vault/vault.hpp"

namespace vault {

namespace {

std::string type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "number";
    }
}

brenk::Error type_error(const json& v, std::string_view expected) {
    return brenk::Error(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}

brenk::Result<std::optional<std::string>> opt_text(const json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return tl::unexpected(type_error(v, "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

brenk::Result<std::vector<VaultCertListEntry>> empty_list(std::string_view mount, term::Stream note) {
    term::write(note, fmt::format("No certificates found in {}\n", term::escape_line(mount)));
    return std::vector<VaultCertListEntry>{};
}

std::string first_line(const std::string& s) {
    std::string line = s.substr(0, s.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

jy::sorted_json pki_body(std::string_view ttl, const std::vector<std::string>& alt_names,
                         const std::vector<std::string>& ip_sans) {
    jy::sorted_json b;
    b["ttl"] = std::string(ttl);
    b["format"] = "pem";
    if (!alt_names.empty()) b["alt_names"] = text::join(alt_names, ",");
    if (!ip_sans.empty()) b["ip_sans"] = text::join(ip_sans, ",");
    return b;
}

brenk::Result<VaultPkiIssueData> read_issue_reply(const json& reply, std::string_view context) {
    static const json null_value;
    const json& data = reply.is_object() && reply.contains("data") ? reply["data"] : null_value;
    auto d = VaultPkiIssueData::from_json(data);
    if (!d) return brenk::fail(std::move(d.error()).context(std::string(context)));
    return d;
}

}  // namespace

VaultPkiIssueData::~VaultPkiIssueData() {
    if (private_key) secret::wipe_string(*private_key);
}

brenk::Result<VaultPkiIssueData> VaultPkiIssueData::from_json(const json& data) {
    static const char* const kFields[] = {"certificate", "private_key", "private_key_type", "issuing_ca",
                                          "ca_chain",    "serial_number", "expiration"};
    static const json absent;
    std::vector<const json*> values(7, nullptr);
    if (data.is_object()) {
        for (int i = 0; i < 7; ++i)
            if (data.contains(kFields[i])) values[i] = &data[kFields[i]];
    } else if (data.is_array()) {
        if (data.size() != 7)
            return brenk::failf("invalid length {}, expected struct VaultPkiIssueData with 7 elements", data.size());
        for (int i = 0; i < 7; ++i) values[i] = &data[i];
    } else {
        return brenk::fail(type_error(data, "struct VaultPkiIssueData"));
    }
    VaultPkiIssueData d;
    if (!values[0]) return brenk::fail("missing field `certificate`");
    if (!values[0]->is_string()) return brenk::fail(type_error(*values[0], "a string"));
    d.certificate = values[0]->get<std::string>();
    std::optional<std::string>* texts[] = {nullptr, &d.private_key, &d.private_key_type, &d.issuing_ca};
    for (int i = 1; i < 4; ++i) {
        auto t = opt_text(values[i] ? *values[i] : absent);
        if (!t) return tl::unexpected(t.error());
        *texts[i] = std::move(*t);
    }
    if (values[4]) {
        if (!values[4]->is_array()) return brenk::fail(type_error(*values[4], "a sequence"));
        for (const auto& e : *values[4]) {
            if (!e.is_string()) return brenk::fail(type_error(e, "a string"));
            d.ca_chain.push_back(e.get<std::string>());
        }
    }
    auto serial = opt_text(values[5] ? *values[5] : absent);
    if (!serial) return tl::unexpected(serial.error());
    d.serial_number = std::move(*serial);
    if (values[6] && !values[6]->is_null()) d.expiration = *values[6];
    return d;
}

json VaultCertListEntry::to_json() const {
    json j;
    j["serial_number"] = serial_number;
    j["common_name"] = common_name ? json(*common_name) : json(nullptr);
    j["not_before"] = not_before;
    j["not_after"] = not_after;
    j["status"] = status;
    return j;
}

brenk::Result<VaultPkiIssueData> issue_certificate(const VaultClient& client, std::string_view mount,
                                                   std::string_view role, std::string_view common_name,
                                                   std::string_view ttl, const std::vector<std::string>& alt_names,
                                                   const std::vector<std::string>& ip_sans) {
    auto body = pki_body(ttl, alt_names, ip_sans);
    body["common_name"] = std::string(common_name);
    auto reply = client.post(fmt::format("{}/issue/{}", encode_segment(mount), encode_segment(role)), body, "update");
    if (!reply) return tl::unexpected(reply.error());
    auto d = read_issue_reply(*reply, "Failed to parse Vault PKI issue response");
    if (reply->is_object() && reply->contains("data") && (*reply)["data"].is_object() &&
        (*reply)["data"].contains("private_key") && (*reply)["data"]["private_key"].is_string())
        secret::wipe_string((*reply)["data"]["private_key"].get_ref<std::string&>());
    return d;
}

brenk::Result<VaultPkiIssueData> sign_csr(const VaultClient& client, const VaultSignRequest& r) {
    auto body = pki_body(r.ttl, r.alt_names, r.ip_sans);
    body["csr"] = std::string(r.csr_pem);
    if (r.common_name) body["common_name"] = std::string(*r.common_name);
    auto reply = client.post(fmt::format("{}/sign/{}", encode_segment(r.mount), encode_segment(r.role)), body, "update");
    if (!reply) return tl::unexpected(reply.error());
    return read_issue_reply(*reply, "Failed to parse Vault PKI sign response");
}

std::string revocation_time_text(long long seconds) {
    using namespace std::chrono;
    // RFC 3339 reaches from year -9999 to 9999 here; outside, the current time.
    constexpr long long kMin = -377705116800LL;  // -9999-01-01T00:00:00Z
    constexpr long long kMax = 253402300799LL;   // 9999-12-31T23:59:59Z
    sys_seconds t = (seconds < kMin || seconds > kMax) ? time_point_cast<std::chrono::seconds>(system_clock::now())
                                                       : sys_seconds(std::chrono::seconds(seconds));
    return cert::format_rfc3339(t);
}

brenk::Result<void> revoke_certificate(const VaultClient& client, std::string_view mount,
                                       const std::optional<std::string>& serial,
                                       const std::optional<std::string>& cert_pem) {
    jy::sorted_json body;
    if (serial)
        body["serial_number"] = *serial;
    else if (cert_pem)
        body["certificate"] = *cert_pem;
    else
        return brenk::fail("Either --serial or --cert-file must be provided");
    auto reply = client.post(fmt::format("{}/revoke", encode_segment(mount)), body, "update");
    if (!reply) return tl::unexpected(reply.error());
    std::string out = term::out("Certificate revoked successfully", term::Bold | term::Green) + "\n";
    if (auto t = revocation_time(*reply)) out += fmt::format("  Revocation time: {}\n", revocation_time_text(*t));
    output::detail::write_stdout(out);
    return {};
}

std::optional<long long> revocation_time(const json& reply) {
    if (reply.is_object() && reply.contains("data") && reply["data"].is_object() &&
        reply["data"].contains("revocation_time")) {
        const json& t = reply["data"]["revocation_time"];
        if (t.is_number_integer() &&
            (t.is_number_unsigned() ? t.get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX) : true))
            return t.get<long long>();
    }
    return std::nullopt;
}

bool is_empty_listing(std::string_view body) {
    try {
        auto j = json::parse(body);
        return j.is_object() && j.contains("errors") && j["errors"].is_array() && j["errors"].empty();
    } catch (const std::exception&) {
    }
    return false;
}

std::vector<std::string> listed_keys(const json& reply) {
    std::vector<std::string> keys;
    if (reply.is_object() && reply.contains("data") && reply["data"].is_object() && reply["data"].contains("keys") &&
        reply["data"]["keys"].is_array())
        for (const auto& k : reply["data"]["keys"])
            if (k.is_string()) keys.push_back(k.get<std::string>());
    return keys;
}

brenk::Result<std::vector<VaultCertListEntry>> list_certificates(const VaultClient& client, std::string_view mount,
                                                                 bool show_details, bool expired_only,
                                                                 bool valid_only, term::Stream note) {
    const std::string path = fmt::format("{}/certs", encode_segment(mount));
    auto resp = client.send("LIST", path);
    if (!resp) return tl::unexpected(resp.error());
    // A mount without certificates answers 404 with an empty errors list.
    if (resp->status == 404 && is_empty_listing(resp->body)) return empty_list(mount, note);
    auto reply = handle_vault_response(*resp, path, "list");
    if (!reply) return tl::unexpected(reply.error());
    const auto serials = listed_keys(*reply);
    if (serials.empty()) return empty_list(mount, note);

    std::vector<VaultCertListEntry> entries;
    for (const auto& serial : serials) {
        if (!show_details) {
            entries.push_back({serial, std::nullopt, "", "", "unknown"});
            continue;
        }
        const std::string cert_path = fmt::format("{}/cert/{}", encode_segment(mount), encode_segment(serial));
        auto got = client.get_optional(cert_path);
        if (!got || !*got) {
            std::string msg = got ? fmt::format("Not found: {}\n\n  The path does not exist in Vault.", cert_path)
                                  : got.error().message();
            std::string line = first_line(msg);
            if (line.empty()) line = "unknown error";
            entries.push_back({serial, std::nullopt, "", "", "error reading: " + truncate_upstream_error(line)});
            continue;
        }
        const json& j = **got;
        if (!j.is_object() || !j.contains("data") || !j["data"].is_object() || !j["data"].contains("certificate") ||
            !j["data"]["certificate"].is_string())
            continue;
        auto infos = cert::parse_cert_infos_from_pem(j["data"]["certificate"].get_ref<const std::string&>(), {});
        if (!infos || infos->empty()) continue;
        const auto& c = infos->front();
        if (expired_only && !c.is_expired) continue;
        if (valid_only && c.is_expired) continue;
        entries.push_back({serial, c.common_name, c.not_before, c.not_after, c.is_expired ? "expired" : "valid"});
    }
    return entries;
}

std::string build_full_chain(const VaultClient& client, std::string_view leaf, const std::vector<std::string>& ca_chain,
                             std::string_view mount) {
    std::string chain = std::string(text::trim(leaf)) + "\n";
    if (!ca_chain.empty()) {
        for (const auto& c : ca_chain) {
            auto t = text::trim(c);
            if (!t.empty()) chain += std::string(t) + "\n";
        }
    } else if (auto ca = client.read_pki_cert(fmt::format("{}/cert/ca", encode_segment(mount)))) {
        chain += std::string(text::trim(*ca)) + "\n";
    }
    if (auto root = client.read_pki_cert("vault_root/cert/ca")) {
        auto t = text::trim(*root);
        if (chain.find(t) == std::string::npos) chain += std::string(t) + "\n";
    }
    return chain;
}

brenk::Result<void> write_plain(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return brenk::fail(brenk::os_error_text(errno));
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return brenk::fail(brenk::os_error_text(err));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return brenk::fail(brenk::os_error_text(errno));
    return {};
}

brenk::Result<TempDir> TempDir::create() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "brenk-vault-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return brenk::fail(brenk::os_error_text(errno));
    return TempDir(std::move(tmpl));
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

brenk::Result<PemPaths> write_pem_files(std::string_view chain, const std::optional<std::string>& key,
                                        std::string_view base) {
    PemPaths p;
    p.cert_path = fmt::format("{}.crt", base);
    if (auto ok = write_plain(p.cert_path, chain); !ok)
        return brenk::fail(std::move(ok.error()).context(fmt::format("Failed to write certificate file: {}", p.cert_path)));
    if (key) {
        std::string key_path = fmt::format("{}.key", base);
        if (auto ok = convert::write_replacing_links(key_path, *key, true); !ok)
            return brenk::fail(std::move(ok.error()).context(fmt::format("Failed to write private key file: {}", key_path)));
        p.key_path = std::move(key_path);
    }
    return p;
}

void display_certificate(std::string_view pem) {
    auto infos = cert::parse_cert_infos_from_pem(pem, {});
    if (!infos) {
        term::write(term::Stream::Err, fmt::format("{} Failed to parse certificate: {}\n",
                                                   term::err("Error:", term::Bold | term::Red),
                                                   term::escape(infos.error().message())));
        return;
    }
    output::PrettyContext ctx;
    ctx.http_protocol = cli::HttpProtocol::Http1_1;
    output::print_pretty(*infos, ctx);
}

std::vector<std::string> parse_csv_list(const std::optional<std::string>& t) {
    std::vector<std::string> out;
    if (!t) return out;
    for (const auto& piece : text::split(*t, ',')) {
        auto v = text::trim(piece);
        if (!v.empty()) out.emplace_back(v);
    }
    return out;
}

}  // namespace vault
