// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (maximal subparts, as the
// Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);
// The same appended to `out`, which grows by at most three times the input's length (so a
// caller that reserves that much sees no reallocation).
void append_lossy_utf8(std::string& out, std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Decodes the code point at bytes[i] (i < size): returns the bytes it takes and sets cp, or,
// for an invalid sequence, returns the length of its maximal invalid subpart and sets cp to -1.
std::size_t decode_utf8(std::string_view bytes, std::size_t i, std::int32_t& cp);
// Appends the UTF-8 encoding of one code point (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// Trims Unicode white space (White_Space property) from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// ASCII-only case folding.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Splits at every occurrence of sep.
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Upper-case hex of bytes, optionally with a separator between pairs.
std::string hex_upper(std::string_view bytes, std::string_view sep = "");
std::string hex_lower(std::string_view bytes);

// Strict decimal parsers: digits only (no sign, no prefix, no white space).
bool parse_u64(std::string_view s, unsigned long long& out);

}  // namespace text
