// Typed reads of a document's nodes and the messages of their faults.
#include "base/yaml_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace yaml_reader {

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

bool is_int(std::string_view s) {
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return all_of(s.substr(2), is_octal);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return all_of(s, is_digit);
}

bool is_inf(std::string_view s) { return s == ".inf" || s == ".Inf" || s == ".INF"; }
bool is_nan(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

bool is_float(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    if (is_inf(s)) return true;
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == start) return false;
    }
    return i == s.size();
}

std::string_view type_word(Node node) {
    if (node.is_sequence()) return "a sequence";
    if (node.is_mapping()) return "a mapping";
    if (!node.is_plain()) return "a string";
    switch (classify(node.text())) {
        case Plain::Null: return "null";
        case Plain::Bool: return "a boolean";
        case Plain::Int: return "an integer";
        case Plain::Float: return "a floating-point number";
        case Plain::String: break;
    }
    return "a string";
}

Plain plain_type(Node node) { return node.is_scalar() && node.is_plain() ? classify(node.text()) : Plain::String; }
bool is_plain_as(Node node, Plain type) { return node.is_scalar() && node.is_plain() && classify(node.text()) == type; }

double float_value(std::string_view s) {
    const bool negative = !s.empty() && s[0] == '-';
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    if (is_inf(body)) return negative ? -INFINITY : INFINITY;
    if (is_nan(body)) return NAN;
    return std::strtod(std::string(s).c_str(), nullptr);
}

// Value of a plain integer; false when it does not fit 64 bits.
bool int_value(std::string_view s, bool& negative, std::uint64_t& out) {
    negative = false;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        base = s[1] == 'x' ? 16 : 8;
        s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    out = 0;
    for (char c : s) {
        std::uint64_t d = is_digit(c) ? std::uint64_t(c - '0') : std::uint64_t((c | 0x20) - 'a' + 10);
        if (out > (UINT64_MAX - d) / std::uint64_t(base)) return false;
        out = out * std::uint64_t(base) + d;
    }
    return true;
}

}  // namespace

Plain classify(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Plain::Null;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Plain::Bool;
    if (is_int(s)) return Plain::Int;
    if (is_nan(s) || is_float(s)) return Plain::Float;
    return Plain::String;
}

brenk::Error error_at(Node node, std::string_view message) {
    if (node.line() == 0) return brenk::Error(std::string(message));
    if (node.rules() == Rules::Closed)
        return brenk::Error(fmt::format("line {}, column {}: {}", node.line(), node.column(), message));
    return brenk::Error(fmt::format("{} at line {} column {}", message, node.line(), node.column()));
}

std::string describe(Node node) {
    if (node.rules() == Rules::Closed) return std::string(type_word(node));
    if (node.is_null()) return "unit value";
    if (node.is_mapping()) return "map";
    if (node.is_sequence()) return "sequence";
    switch (plain_type(node)) {
        case Plain::Null: break;
        case Plain::Bool: return fmt::format("boolean `{}`", node.text());
        case Plain::Int: return fmt::format("integer `{}`", node.text());
        case Plain::Float: return fmt::format("floating point `{}`", node.text());
        case Plain::String: break;
    }
    return fmt::format("string \"{}\"", node.text());
}

brenk::Error invalid_type(Node node, std::string_view expected) {
    return error_at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

std::string quoted_list(std::span<const std::string_view> words) {
    std::string out;
    for (auto w : words) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", w);
    }
    return out;
}

brenk::Result<std::string> any_text(Node node) {
    if (node.is_null()) return std::string();
    if (!node.is_scalar()) return brenk::fail(invalid_type(node, "a string"));
    return std::string(node.text());
}

brenk::Result<std::string> string(Node node) {
    if (node.is_scalar() && plain_type(node) == Plain::String) return std::string(node.text());
    return brenk::fail(invalid_type(node, "a string"));
}

brenk::Result<std::optional<std::string>> optional_string(Node node) {
    if (node.is_null()) return std::optional<std::string>();
    auto s = string(node);
    if (!s) return brenk::pass_on(s);
    return std::optional<std::string>(std::move(*s));
}

brenk::Result<bool> boolean(Node node) {
    if (is_plain_as(node, Plain::Bool)) return (node.text()[0] | 0x20) == 't';
    return brenk::fail(invalid_type(node, "a boolean"));
}

brenk::Result<double> number(Node node) {
    if (is_plain_as(node, Plain::Float)) return float_value(node.text());
    if (is_plain_as(node, Plain::Int)) {
        bool negative = false;
        std::uint64_t v = 0;
        if (!int_value(node.text(), negative, v)) return float_value(node.text());
        return negative ? -static_cast<double>(v) : static_cast<double>(v);
    }
    return brenk::fail(invalid_type(node, "f32"));
}

brenk::Result<std::uint64_t> unsigned_integer(Node node, std::uint64_t max, std::string_view expected) {
    if (!is_plain_as(node, Plain::Int)) return brenk::fail(invalid_type(node, expected));
    bool negative = false;
    std::uint64_t v = 0;
    bool fits = int_value(node.text(), negative, v);
    if (!fits || v > max || (negative && v != 0))
        return brenk::fail(
            error_at(node, fmt::format("invalid value: integer `{}`, expected {}", node.text(), expected)));
    return v;
}

brenk::Result<std::uint64_t> decimal_integer(Node node, std::uint64_t max) {
    constexpr std::string_view expected = "an unsigned integer";
    if (!node.is_scalar() || !node.is_plain()) return brenk::fail(invalid_type(node, expected));
    std::string_view s = node.text();
    if (s.starts_with('+')) s.remove_prefix(1);
    if (!all_of(s, is_digit)) return brenk::fail(invalid_type(node, expected));
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v > max)
        return brenk::fail(error_at(
            node, fmt::format("invalid value: integer `{}`, expected an integer from 0 to {}", node.text(), max)));
    return v;
}

brenk::Result<std::size_t> variant(Node node, std::span<const std::string_view> words) {
    if (!node.is_scalar() || node.is_null()) return brenk::fail(invalid_type(node, "a string"));
    std::size_t i = 0;
    for (auto w : words) {
        if (w == node.text()) return i;
        ++i;
    }
    return brenk::fail(error_at(
        node, fmt::format("unknown variant `{}`, expected one of {}", node.text(), quoted_list(words))));
}

brenk::Result<std::size_t> variant(Node node, std::initializer_list<std::string_view> words) {
    return variant(node, std::span<const std::string_view>(words.begin(), words.size()));
}

brenk::Result<std::vector<Node>> sequence(Node node) {
    if (!node.is_sequence()) return brenk::fail(invalid_type(node, "a sequence"));
    return std::vector<Node>(node.begin(), node.end());
}

brenk::Result<std::vector<Node>> optional_sequence(Node node) {
    if (node.is_null()) return std::vector<Node>();
    return sequence(node);
}

brenk::Result<std::vector<std::string>> text_list(Node node) {
    auto items = optional_sequence(node);
    if (!items) return brenk::pass_on(items);
    std::vector<std::string> out;
    out.reserve(items->size());
    for (Node item : *items) {
        if (item.is_null() || !item.is_scalar()) return brenk::fail(invalid_type(item, "a string"));
        out.emplace_back(item.text());
    }
    return out;
}

brenk::Result<std::vector<std::string>> string_list(Node node) {
    auto items = sequence(node);
    if (!items) return brenk::pass_on(items);
    std::vector<std::string> out;
    out.reserve(items->size());
    for (Node item : *items) {
        auto s = string(item);
        if (!s) return brenk::pass_on(s);
        out.push_back(std::move(*s));
    }
    return out;
}

// ---- Mappings ---------------------------------------------------------------------------

brenk::Result<Fields> Fields::open(Node node, std::string_view expected,
                                   std::initializer_list<std::string_view> known, bool reject_unknown) {
    if (!node.is_mapping()) return brenk::fail(invalid_type(node, expected));
    std::vector<std::string_view> seen;
    for (auto it = node.begin(); it != node.end(); ++it, ++it) {
        Node k = *it;
        if (!k.is_scalar() || k.is_null()) return brenk::fail(invalid_type(k, "a field name"));
        const std::string_view key = k.text();
        bool is_known = false;
        for (auto name : known) is_known = is_known || name == key;
        if (!is_known) {
            if (reject_unknown)
                return brenk::fail(
                    error_at(k, fmt::format("unknown field `{}`, expected one of {}", key, quoted_list({known.begin(), known.size()}))));
            continue;
        }
        for (auto s : seen)
            if (s == key) return brenk::fail(error_at(k, fmt::format("duplicate field `{}`", key)));
        seen.push_back(key);
    }
    return Fields(node);
}

brenk::Result<Node> Fields::require(std::string_view key) const {
    if (auto v = find(key)) return *v;
    return brenk::fail(error_at(node_, fmt::format("missing field `{}`", key)));
}

brenk::Result<void> read_mapping(Node node, std::initializer_list<std::string_view> keys,
                                 std::initializer_list<std::size_t> required,
                                 const std::function<brenk::Result<void>(std::size_t, Node)>& field) {
    if (!node.is_mapping()) return brenk::fail(invalid_type(node, "a mapping"));
    std::vector<bool> seen(keys.size(), false);
    for (auto it = node.begin(); it != node.end(); ++it) {
        Node k = *it;
        ++it;
        if (!k.is_scalar()) return brenk::fail(invalid_type(k, "a key"));
        std::size_t index = 0;
        for (auto name : keys) {
            if (name == k.text()) break;
            ++index;
        }
        if (index == keys.size())
            return brenk::fail(
                error_at(k, fmt::format("unknown field `{}`, expected one of {}", k.text(), quoted_list({keys.begin(), keys.size()}))));
        if (seen[index]) return brenk::fail(error_at(k, fmt::format("duplicate field `{}`", k.text())));
        seen[index] = true;
        if (auto r = field(index, *it); !r) return r;
    }
    for (std::size_t index : required)
        if (!seen[index]) return brenk::fail(error_at(node, fmt::format("missing field `{}`", *(keys.begin() + index))));
    return {};
}

}  // namespace yaml_reader
