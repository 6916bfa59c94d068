// Option values and settings from outside, one parser per case (the first byte chooses, the
// rest is the text, fields cut at NUL bytes): --resolve and --connect-to rules, the proxy URL
// and exemption list, targets, headers, byte counts, RFC 3339 times, terminal escaping and
// STARTTLS endpoints. A password inside a proxy URL must never come back in a shown text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/terminal.hpp"
#include "cert/cert.hpp"
#include "cli/cli.hpp"
#include "fuzz_support.hpp"
#include "output/output.hpp"
#include "probe/connect.hpp"
#include "probe/debug.hpp"
#include "probe/proxy.hpp"

namespace {

constexpr std::string_view kPassword = "pw-Zq7canary";

std::uint16_t port_of(std::string_view s) {
    std::uint16_t p = 0;
    for (char c : s) p = static_cast<std::uint16_t>(p * 31 + static_cast<unsigned char>(c));
    return p;
}

void rule(const brenk::connect::ParseResult<ConnectOverride>& parsed, const std::vector<std::string>& f) {
    if (!parsed) return;
    fuzz::require(!parsed->targets.empty(), "a rule has a target");
    (void)parsed->debug();
    const std::string host = f.size() > 1 ? f[1] : "example.com";
    const auto port = f.size() > 2 ? port_of(f[2]) : std::uint16_t{443};
    auto rules = ConnectOverrides::make({*parsed}, {*parsed});
    if (auto chosen = rules.resolve(host, port)) (void)chosen->describe(host, port);
}

// Whether the text between `before` and `after` is the password of a URL's user part: the
// authority of "scheme://user:" (the scheme may be left out, as many tools allow) and "@host".
bool stands_as_password(std::string_view before, std::string_view after) {
    if (after.empty() || after[0] != '@' || before.empty() || before.back() != ':') return false;
    const auto sep = before.find("://");
    if (sep != std::string_view::npos) {
        const auto scheme = before.substr(0, sep);
        const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (scheme.empty() || !is_alpha(scheme[0])) return false;
        for (char c : scheme)
            if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    const auto user = sep == std::string_view::npos ? before : before.substr(sep + 3);
    return user.find_first_of("/?#@") == std::string_view::npos && user.find(':') == user.size() - 1;
}

void proxy_url(const std::vector<std::string>& f) {
    const std::string before = f[0];
    const std::string after = f.size() > 1 ? f[1] : "";
    if (before.find("canary") != std::string::npos || after.find("canary") != std::string::npos) return;
    const std::string url = before + std::string(kPassword) + after;
    const bool secret = stands_as_password(before, after);
    const auto shown = debug::sanitize_url(url);
    if (secret && before.find("://") != std::string::npos)
        fuzz::require(shown.find(kPassword) == std::string::npos, "a URL password is masked", shown);

    const ProxyConfig::EnvLookup no_env = [](const char*) -> std::optional<std::string_view> { return std::nullopt; };
    auto config = ProxyConfig::resolve_with(url, f.size() > 2 ? std::optional<std::string_view>(f[2]) : std::nullopt,
                                            no_env);
    if (!config) {
        if (secret)
            fuzz::require(config.error().full().find(kPassword) == std::string::npos,
                          "a refused proxy URL does not show its password", config.error().full());
        return;
    }
    if (f.size() > 3) (void)config->should_bypass(f[3]);
}

void escaping(std::string_view text) {
    const auto escaped = term::escape(text);
    fuzz::require(!fuzz::has_terminal_control(escaped), "escape leaves no control byte", escaped);
    const auto line = term::escape_line(text);
    fuzz::require(!fuzz::has_terminal_control(line) && line.find('\n') == std::string::npos,
                  "escape_line leaves no control byte or line feed", line);
}

void time_text(std::string_view text) {
    const auto t = cert::parse_rfc3339(text);
    if (!t) return;
    const auto shown = cert::format_rfc3339(*t);
    const auto again = cert::parse_rfc3339(shown);
    fuzz::require(again.has_value() && *again == *t, "a formatted time reads back as the same instant", shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto text = fuzz::as_text(data + 1, size - 1);
    const auto fields = fuzz::split_nul(text);
    switch (data[0] % 8) {
        case 0:
            rule(brenk::connect::parse_resolve(fields[0]), fields);
            break;
        case 1:
            rule(brenk::connect::parse_connect_to(fields[0]), fields);
            break;
        case 2:
            proxy_url(fields);
            break;
        case 3: {
            ProxyConfig config;
            config.no_proxy = fields[0];
            (void)config.should_bypass(fields.size() > 1 ? fields[1] : "");
            break;
        }
        case 4:
            (void)cli::validate_target(text);
            (void)cli::parse_header(text);
            (void)cli::parse_body_limit(text);
            (void)debug::sanitize_header_value(fields[0], fields.size() > 1 ? fields[1] : "");
            break;
        case 5:
            time_text(text);
            break;
        case 6:
            escaping(text);
            break;
        case 7:
            (void)output::starttls_endpoint(text, static_cast<cli::StarttlsProtocol>(size % 4));
            (void)output::https_target_host(text);
            break;
    }
    return 0;
}
