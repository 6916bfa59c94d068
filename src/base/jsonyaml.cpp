#include "base/jsonyaml.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace jy {

double f32_value(float f) {
    // The scientific form holds the shortest digits; the plain form would write an integer
    // exactly (123456792 where 123456790 reads back as the same float).
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    return std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
}

namespace {

// A number as the JSON writer lays it out, with a decimal point in the exponent form too
// ("1e-07" becomes "1.0e-07"), so YAML 1.1 readers take it for a float as well.
std::string with_decimal_point(std::string number) {
    const auto e = number.find_first_of("eE");
    if (e != std::string::npos && number.find('.') == std::string::npos) number.insert(e, ".0");
    return number;
}

// The JSON text with every float token given its decimal point.
std::string with_float_points(std::string text) {
    if (text.find("e+") == std::string::npos && text.find("e-") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = text.find_first_not_of("0123456789.eE+-", i);
            if (end == std::string::npos) end = text.size();
            out += with_decimal_point(text.substr(i, end - i));
            i = end - 1;
        } else {
            out += c;
        }
    }
    return out;
}

// The writer leaves DEL and the C1 controls (U+0080..U+009F) raw; written as \u escapes they
// cannot drive a terminal. Outside strings the text is ASCII, so each of them sits in a string.
std::string with_controls_escaped(std::string text) {
    if (text.find('\x7f') == std::string::npos && text.find('\xc2') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c == 0x7f) {
            out += "\\u007f";
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            out += fmt::format("\\u{:04x}", next);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string to_json_text(const ordered_json& v) {
    return with_float_points(with_controls_escaped(v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace))) +
           "\n";
}
std::string to_json_text(const sorted_json& v) {
    return with_float_points(with_controls_escaped(v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace))) +
           "\n";
}

namespace {

bool is_reserved_word(const std::string& s) {
    static const char* words[] = {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~",
                                  ".inf", "-.inf", "+.inf", ".nan"};
    std::string l = text::ascii_lower(s);
    for (const char* w : words)
        if (l == w) return true;
    return false;
}

// U+0080..U+009F in UTF-8 form starts at s[i].
bool c1_at(const std::string& s, std::size_t i) {
    return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

// The escape of a character at s[i] that readers do not take as written: the line and
// paragraph separators (line breaks to YAML 1.1 readers), the byte-order mark (dropped at the
// start of a line) and the noncharacters U+FFFE and U+FFFF (refused by libyaml). Null for others.
const char* unicode_escape_at(const std::string& s, std::size_t i) {
    static const struct {
        std::string_view utf8;
        const char* escape;
    } special[] = {{"\xE2\x80\xA8", "\\L"},
                   {"\xE2\x80\xA9", "\\P"},
                   {"\xEF\xBB\xBF", "\\uFEFF"},
                   {"\xEF\xBF\xBE", "\\uFFFE"},
                   {"\xEF\xBF\xBF", "\\uFFFF"}};
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != 0xE2 && c != 0xEF) return nullptr;
    for (const auto& sp : special)
        if (std::string_view(s).substr(i, 3) == sp.utf8) return sp.escape;
    return nullptr;
}

bool needs_double_quotes(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f || c1_at(s, i) || unicode_escape_at(s, i) != nullptr) return true;
    }
    return !text::is_valid_utf8(s);
}

std::string double_quoted(const std::string& raw) {
    std::string s = text::lossy_utf8(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c1_at(s, i)) {  // C1 controls are not printable in YAML either
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[++i]));
            continue;
        }
        if (const char* escape = unicode_escape_at(s, i)) {
            out += escape;
            i += 2;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string scalar_string(const std::string& s) {
    if (needs_double_quotes(s)) return double_quoted(s);
    if (!yaml_needs_quotes(s)) return s;
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

template <typename J>
std::string scalar(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return v.template get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::string: return scalar_string(v.template get_ref<const std::string&>());
        case nlohmann::json::value_t::number_float: {
            // Laid out as the JSON writer does, so both forms write the same text.
            const double d = v.template get<double>();
            if (std::isnan(d)) return ".nan";
            if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
            return with_decimal_point(v.dump());
        }
        default: return v.dump();
    }
}

template <typename J>
bool is_empty_collection(const J& v) {
    return (v.is_object() || v.is_array()) && v.empty();
}

template <typename J>
void emit(const J& v, int indent, std::string& out);

template <typename J>
void emit_value_after_key(const J& v, int indent, std::string& out, bool in_seq) {
    if (v.is_object() && !v.empty()) {
        out += "\n";
        emit(v, indent + 2, out);
    } else if (v.is_array() && !v.empty()) {
        out += "\n";
        emit(v, in_seq ? indent + 2 : indent + 2, out);
    } else if (v.is_object()) {
        out += " {}\n";
    } else if (v.is_array()) {
        out += " []\n";
    } else {
        out += " " + scalar(v) + "\n";
    }
}

template <typename J>
void emit(const J& v, int indent, std::string& out) {
    const std::string pad(static_cast<size_t>(indent), ' ');
    if (v.is_object()) {
        if (v.empty()) {
            out += pad + "{}\n";
            return;
        }
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string key = scalar_string(it.key());
            // A plain "key:" may be at most 1024 characters long; longer keys take the explicit form.
            if (key.size() > 1024)
                out += pad + "? " + key + "\n" + pad + ":";
            else
                out += pad + key + ":";
            emit_value_after_key(it.value(), indent, out, false);
        }
    } else if (v.is_array()) {
        if (v.empty()) {
            out += pad + "[]\n";
            return;
        }
        for (const auto& item : v) {
            if (item.is_object() && !item.empty()) {
                // First key on the dash line, the rest aligned under it.
                std::string sub;
                emit(item, indent + 2, sub);
                out += pad + "- " + sub.substr(static_cast<size_t>(indent) + 2);
            } else if (item.is_array() && !item.empty()) {
                std::string sub;
                emit(item, indent + 2, sub);
                out += pad + "- " + sub.substr(static_cast<size_t>(indent) + 2);
            } else {
                out += pad + "- " + (is_empty_collection(item) ? (item.is_object() ? "{}" : "[]") : scalar(item)) + "\n";
            }
        }
    } else {
        out += pad + scalar(v) + "\n";
    }
}

}  // namespace

bool yaml_needs_quotes(const std::string& s) {
    if (s.empty()) return true;
    if (is_reserved_word(s)) return true;
    unsigned char f = static_cast<unsigned char>(s.front());
    if ((f >= '0' && f <= '9') || f == '+' || f == '-' || f == '.') return true;
    static const std::string indicators = "?:,[]{}#&*!|>'\"%@`";
    if (indicators.find(static_cast<char>(f)) != std::string::npos) return true;
    if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return true;
    return false;
}

std::string to_yaml_text(const ordered_json& v) {
    std::string out;
    if (!v.is_object() && !v.is_array()) return scalar(v) + "\n";
    emit(v, 0, out);
    return out;
}

std::string to_yaml_text(const sorted_json& v) {
    std::string out;
    if (!v.is_object() && !v.is_array()) return scalar(v) + "\n";
    emit(v, 0, out);
    return out;
}

}  // namespace jy
