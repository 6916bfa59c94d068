#include "base/text.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct LossyCase {
    std::string in, out;
};

TEST(Text, LossyUtf8ReplacesEachInvalidSequence) {
    const std::string R = "\xEF\xBF\xBD";
    const LossyCase cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                          // truncated two-byte sequence
        {"\xE2\x82", R},                      // truncated three-byte sequence is one maximal subpart
        {"\xE2\x82" "A", R + "A"},
        {"\xED\xA0\x80", R + R + R},          // surrogate: lead valid, continuation out of range
        {"\xC0\xAF", R + R},                  // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.in), c.out) << c.in;
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(text::trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");          // NBSP, ideographic space
    EXPECT_EQ(text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");       // zero-width space is not white space
    EXPECT_EQ(text::trim(" \xE2\x80\xA8 "), "");
}

// The end is trimmed from the back; invalid bytes next to spaces must split as they do when the
// text is read from the front.
TEST(Text, TrimEndAroundInvalidBytes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"x\xE2\x80\x83", "x"},                           // EM SPACE
        {"x\x80\xE2\x80\x83", "x\x80"},                   // a lone continuation byte stays
        {"x\xE2\x80 ", "x\xE2\x80"},                      // a truncated sequence is not a space
        {"x\xF0\xE2\x80\x83", "x\xF0"},                   // a lead byte without its tail
        {"\xE2\x80\x83\x83", "\xE2\x80\x83\x83"},         // the space is followed by an invalid byte
        {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
        {"\xED\xA0\x80\t", "\xED\xA0\x80"},               // surrogate bytes
        {"x\xC2\xA0\xC2\xA0 \t\r\n", "x"},
        {"\xE2\x80\xA8\xC2\x85", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim_end(c.in), c.out) << c.in;

    // Every text of up to four bytes from a mix of spaces, leads and continuation bytes, against
    // the definition: code points read from the front, trailing white-space ones dropped (a
    // code point is white space when trim_start removes all of it).
    const std::string alphabet = std::string(" x\x80\x83\xA0\xC2\xE2\xE3\xF0\x9F", 10);
    std::vector<std::string> texts = {""};
    for (int len = 0; len < 4; ++len) {
        std::vector<std::string> longer;
        for (const auto& t : texts)
            for (char c : alphabet) longer.push_back(t + c);
        for (const auto& t : longer) {
            std::size_t i = 0, end = 0;
            while (i < t.size()) {
                std::int32_t cp;
                const std::size_t n = text::decode_utf8(t, i, cp);
                const bool space = cp >= 0 && text::trim_start(t.substr(i, n)).empty();
                i += n;
                if (!space) end = i;
            }
            EXPECT_EQ(text::trim_end(t), t.substr(0, end)) << testing::PrintToString(t);
        }
        texts = std::move(longer);
    }
}

TEST(Text, StrictDecimalParser) {
    unsigned long long v = 0;
    EXPECT_TRUE(text::parse_u64("010", v));
    EXPECT_EQ(v, 10u);
    EXPECT_TRUE(text::parse_u64("18446744073709551615", v));
    for (const char* bad : {"", "-1", "+1", "0x10", " 1", "1 ", "18446744073709551616"})
        EXPECT_FALSE(text::parse_u64(bad, v)) << bad;
}

}  // namespace
