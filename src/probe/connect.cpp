#include "probe/connect.hpp"

#include <fmt/format.h>

#include "base/address.hpp"
#include "base/text.hpp"

namespace brenk::connect {
namespace {

constexpr std::string_view kResolvePortLabel = "--resolve port";
constexpr std::string_view kSourcePortLabel = "--connect-to source port";
constexpr std::string_view kTargetPortLabel = "--connect-to target port";

// Empty or "*" is any host; otherwise the host in ASCII lower case.
std::optional<std::string> match_host_field(std::string_view field) {
    std::string_view h = text::trim(field);
    if (h.empty() || h == "*") return std::nullopt;
    return text::ascii_lower(h);
}

// Drops every leading '[' and every trailing ']'.
std::string_view strip_brackets(std::string_view s) {
    while (!s.empty() && s.front() == '[') s.remove_prefix(1);
    while (!s.empty() && s.back() == ']') s.remove_suffix(1);
    return s;
}

std::string quoted_or_none(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

std::string port_or_none(const std::optional<std::uint16_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string_view display(OverrideSource s) {
    switch (s) {
        case OverrideSource::Resolve: return "--resolve";
        case OverrideSource::ConnectTo: return "--connect-to";
    }
    return "";
}

std::string_view debug_name(OverrideSource s) {
    switch (s) {
        case OverrideSource::Resolve: return "Resolve";
        case OverrideSource::ConnectTo: return "ConnectTo";
    }
    return "";
}

bool is_ip_address(std::string_view text) {
    return net::parse_ip(text).has_value();
}

ParseResult<std::vector<std::string>> split_fields(std::string_view text) {
    std::vector<std::string> fields;
    std::string cur;
    bool in_brackets = false;
    for (char c : text) {
        if (c == ':' && !in_brackets) {
            fields.push_back(std::move(cur));
            cur.clear();
        } else if (c == '[' && !in_brackets) {
            in_brackets = true;
        } else if (c == ']' && in_brackets) {
            in_brackets = false;
        } else {
            cur.push_back(c);
        }
    }
    fields.push_back(std::move(cur));
    if (in_brackets) return tl::unexpected(std::string("unterminated '[' in IPv6 literal"));
    return fields;
}

ParseResult<std::optional<std::uint16_t>> parse_opt_port(std::string_view text, std::string_view label) {
    std::string_view t = text::trim(text);
    if (t.empty() || t == "*") return std::optional<std::uint16_t>{};
    std::string_view digits = t;
    if (digits.front() == '+') digits.remove_prefix(1);
    unsigned long long v = 0;
    if (!text::parse_u64(digits, v) || v > 65535)
        return tl::unexpected(fmt::format("{} '{}' is not a valid port number (1-65535)", label, t));
    if (v == 0) return tl::unexpected(fmt::format("{} must not be 0", label));
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(v));
}

ParseResult<ConnectOverride> parse_resolve(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (!value.empty() && value.front() == '-')
        return tl::unexpected(fmt::format(
            "removing entries ('-{}') is not supported; omit the --resolve flag instead", value.substr(1)));

    auto fields = split_fields(value);
    if (!fields) return tl::unexpected(fields.error());
    if (fields->size() != 3)
        return tl::unexpected(fmt::format(
            "'{}' must be HOST:PORT:ADDRESS (e.g. api.example.com:443:10.0.0.5); wrap IPv6 addresses in brackets",
            value));

    ConnectOverride rule;
    rule.source = OverrideSource::Resolve;
    rule.match_host = match_host_field((*fields)[0]);

    auto port = parse_opt_port((*fields)[1], kResolvePortLabel);
    if (!port) return tl::unexpected(port.error());
    rule.match_port = *port;
    rule.target_port = *port;

    for (const std::string& raw : text::split((*fields)[2], ',')) {
        std::string_view piece = strip_brackets(text::trim(raw));
        if (piece.empty()) continue;
        if (!is_ip_address(piece))
            return tl::unexpected(fmt::format(
                "--resolve address '{}' is not a valid IP address (use --connect-to for a hostname)", piece));
        rule.targets.emplace_back(piece);
    }
    if (rule.targets.empty()) return tl::unexpected(fmt::format("'{}' has no target address", value));
    return rule;
}

ParseResult<ConnectOverride> parse_connect_to(std::string_view value) {
    std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) return tl::unexpected(std::string("--connect-to value must not be empty"));

    if (std::string_view bare = strip_brackets(trimmed); is_ip_address(bare)) {
        ConnectOverride rule;
        rule.targets.emplace_back(bare);
        rule.source = OverrideSource::ConnectTo;
        return rule;
    }

    auto fields = split_fields(trimmed);
    if (!fields) return tl::unexpected(fields.error());
    if (fields->size() != 4)
        return tl::unexpected(fmt::format(
            "'{}' must be an IP address or HOST1:PORT1:HOST2:PORT2 (e.g. "
            "api.example.com:443:origin.example.net:8443); wrap IPv6 addresses in brackets",
            value));

    std::string_view host2 = text::trim((*fields)[2]);
    if (host2.empty())
        return tl::unexpected(fmt::format("'{}' must name a host or IP to connect to (third field)", value));

    ConnectOverride rule;
    rule.source = OverrideSource::ConnectTo;
    rule.targets.emplace_back(host2);
    rule.match_host = match_host_field((*fields)[0]);
    auto src_port = parse_opt_port((*fields)[1], kSourcePortLabel);
    if (!src_port) return tl::unexpected(src_port.error());
    rule.match_port = *src_port;
    auto dst_port = parse_opt_port((*fields)[3], kTargetPortLabel);
    if (!dst_port) return tl::unexpected(dst_port.error());
    rule.target_port = *dst_port;
    return rule;
}

bool ConnectOverride::matches(std::string_view host, std::uint16_t port) const {
    if (match_host && !text::iequals_ascii(*match_host, host)) return false;
    if (match_port && *match_port != port) return false;
    return true;
}

std::string ConnectOverride::debug() const {
    std::string list;
    for (const std::string& t : targets) {
        if (!list.empty()) list += ", ";
        list += fmt::format("{:?}", t);
    }
    return fmt::format(
        "ConnectOverride {{ match_host: {}, match_port: {}, targets: [{}], target_port: {}, source: {} }}",
        quoted_or_none(match_host), port_or_none(match_port), list, port_or_none(target_port),
        debug_name(source));
}

std::string ResolvedOverride::describe(std::string_view host, std::uint16_t conn_port) const {
    std::string joined = targets ? text::join(*targets, ",") : std::string();
    return fmt::format("{} {}:{} -> {}:{}", display(source), host, conn_port, joined, port);
}

ConnectOverrides ConnectOverrides::make(const std::vector<ConnectOverride>& resolve,
                                        const std::vector<ConnectOverride>& connect_to) {
    ConnectOverrides all;
    all.rules.reserve(resolve.size() + connect_to.size());
    all.rules.insert(all.rules.end(), resolve.begin(), resolve.end());
    all.rules.insert(all.rules.end(), connect_to.begin(), connect_to.end());
    return all;
}

std::optional<ResolvedOverride> ConnectOverrides::resolve(std::string_view host, std::uint16_t port) const {
    for (const ConnectOverride& rule : rules) {
        if (!rule.matches(host, port)) continue;
        return ResolvedOverride{&rule.targets, rule.target_port.value_or(port), rule.source};
    }
    return std::nullopt;
}

}  // namespace brenk::connect
