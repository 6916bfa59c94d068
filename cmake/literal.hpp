// Build tools: C++ string literals for the generated sources.
#pragma once

#include <string>

#include <fmt/format.h>

// A quoted literal that keeps every byte, NUL included.
inline std::string c_literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\{:03o}", c);
        }
    }
    return out + "\"";
}
