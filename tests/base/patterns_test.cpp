// Knowledge-base patterns: leftmost match anywhere in the text, compiled once per run.
#include "base/patterns.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Patterns, LeftmostMatchAnywhere) {
    struct Case {
        std::string pattern, text;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"(?i)cloudfront", "Server: CloudFront", "CloudFront"},
        {"b+", "abbbcbb", "bbb"},                       // the leftmost, not the longest
        {"a|ab", "xab", "a"},                           // leftmost-first alternation
        {"\\.cloudfront\\.net$", "d1.cloudfront.net.example", std::nullopt},
        {"^x", "yx", std::nullopt},
        {"", "anything", ""},
        {"(unclosed", "(unclosed", std::nullopt},      // does not compile: never matches
        {"\\bword\\b", "a word here", "word"},
    };
    for (const auto& c : cases) {
        // Twice: the second call takes the compiled pattern kept by the first.
        for (int round = 0; round < 2; ++round) {
            const auto got = patterns::find(c.pattern, c.text);
            ASSERT_EQ(got.has_value(), c.want.has_value()) << c.pattern << " in " << c.text;
            if (!got) continue;
            EXPECT_EQ(std::string(*got), *c.want) << c.pattern;
            EXPECT_GE(got->data(), c.text.data());  // a view into the text
            EXPECT_LE(got->data() + got->size(), c.text.data() + c.text.size());
        }
    }
}

}  // namespace
