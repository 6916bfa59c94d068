// The target list that "-" reads from standard input, parsed without opening anything.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/check.hpp"

namespace {

TEST(TargetList, OneTrimmedTargetPerNonEmptyLine) {
    struct Case {
        std::string text;
        std::vector<std::string_view> want;
    };
    const Case cases[] = {
        {"", {}},
        {"\n\r\n \t \n", {}},
        {"a.example.com", {"a.example.com"}},
        {"leaf.pem\r\n\r\n   \r\n  other.pem  \r\nmissing.pem", {"leaf.pem", "other.pem", "missing.pem"}},
        // Unicode spaces (EM SPACE, NO-BREAK SPACE) are trimmed like ASCII ones; inner ones stay.
        {"\xe2\x80\x83" "b.example.com\xc2\xa0\n", {"b.example.com"}},
        {"my file.pem\n", {"my file.pem"}},
        // Only the carriage return before the line feed is dropped; a lone one inside stays.
        {"a\rb\r\n", {"a\rb"}},
        {"-\nhttps://x.example.com:8443/p\n", {"-", "https://x.example.com:8443/p"}},
    };
    for (const auto& c : cases) EXPECT_EQ(driver::parse_target_list(c.text), c.want) << c.text;
}

// The list is read in place: each target views the text it came from.
TEST(TargetList, TargetsAreViewsIntoTheText) {
    const std::string text = std::string(1000, '\n') + "  first.pem\r\n" + std::string(1000, '\n') + "second.pem";
    const auto targets = driver::parse_target_list(text);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].data(), text.data() + 1002);
    EXPECT_EQ(targets[1].data(), text.data() + text.size() - 10);
    EXPECT_EQ(targets[1], "second.pem");
}

}  // namespace
