// The entry's rewrite of a bare command line to check.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.hpp"

namespace {

TEST(CliRewrite, CheckInsertedUnlessACommandWordOrFlagLeads) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {{"brenk", "example.com"}, {"brenk", "check", "example.com"}},
        {{"brenk", "-f", "json", "h"}, {"brenk", "check", "-f", "json", "h"}},
        {{"brenk", "--format", "json"}, {"brenk", "check", "--format", "json"}},
        {{"brenk", "CHECK", "h"}, {"brenk", "check", "CHECK", "h"}},
        {{"brenk", "--"}, {"brenk", "check", "--"}},
        {{"brenk", "c", "h"}, {"brenk", "c", "h"}},
        {{"brenk", "dx", "h"}, {"brenk", "dx", "h"}},
        {{"brenk", "help", "vault"}, {"brenk", "help", "vault"}},
        {{"brenk", "-V"}, {"brenk", "-V"}},
        {{"brenk", "--help"}, {"brenk", "--help"}},
        {{"brenk"}, {"brenk"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_args(c.in), c.out) << c.in.back();
    int words = 0;
    for (const char* w : {"c", "check", "convert", "vk", "verify-key", "csr", "vault", "dx", "diagnose", "kb",
                          "help", "-h", "--help", "-V", "--version"}) {
        EXPECT_TRUE(is_command_word(w)) << w;
        ++words;
    }
    EXPECT_EQ(words, 15);
    for (const char* w : {"Check", "--format", "-f", "", "checks"}) EXPECT_FALSE(is_command_word(w)) << w;
}

}  // namespace
