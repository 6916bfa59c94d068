// The compile-time check of closed word sets refuses every broken table, and the lookups stay
// inside the set.
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/closed_set.hpp"

namespace {

// Count follows the last real member. size<Colour> is 3, so Count is not part of the set.
enum class Colour { Red, Green, Blue, Count };

struct Row {
    Colour value;
    std::string_view word;
};

// kGood lists each member once, in member order, with distinct non-empty words. Each table after
// it breaks exactly one of those rules, as the case names below say.
constexpr Row kGood[] = {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "blue"}};
constexpr Row kMissing[] = {{Colour::Red, "red"}, {Colour::Green, "green"}};
constexpr Row kExtra[] = {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "blue"}, {Colour::Blue, "navy"}};
constexpr Row kSwapped[] = {{Colour::Red, "red"}, {Colour::Blue, "blue"}, {Colour::Green, "green"}};
constexpr Row kTwice[] = {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Green, "blue"}};
constexpr Row kSameWord[] = {{Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "green"}};
constexpr Row kEmptyWord[] = {{Colour::Red, "red"}, {Colour::Green, ""}, {Colour::Blue, "blue"}};

// This shows that covers can be evaluated at compile time on a valid table.
static_assert(closed_set::covers<Colour>(kGood));

// The same checks run at run time here; only the "good" case may be covered.
TEST(ClosedSet, CoversRefusesEveryBrokenTable) {
    struct Case {
        const char* name;
        bool covered;
    };
    const Case cases[] = {
        {"good", closed_set::covers<Colour>(kGood)},
        {"a member without a row", closed_set::covers<Colour>(kMissing)},
        {"a row past the last member", closed_set::covers<Colour>(kExtra)},
        {"rows out of member order", closed_set::covers<Colour>(kSwapped)},
        {"a member in two rows", closed_set::covers<Colour>(kTwice)},
        {"two members with one word", closed_set::covers<Colour>(kSameWord)},
        {"an empty word", closed_set::covers<Colour>(kEmptyWord)},
    };
    // The name decides the expected value, so any new broken table needs a name other than "good".
    for (const auto& c : cases) EXPECT_EQ(c.covered, std::string_view(c.name) == "good") << c.name;
}

// Lookups stay inside the set. Count has no word, an out-of-range value finds no row, and
// from_word matches the word exactly, so case counts.
TEST(ClosedSet, LookupsByMemberAndWord) {
    EXPECT_EQ(closed_set::size<Colour>, 3u);
    EXPECT_EQ(closed_set::word(kGood, Colour::Blue), "blue");
    EXPECT_EQ(closed_set::word(kGood, Colour::Count), "");
    EXPECT_EQ(closed_set::find(kGood, static_cast<Colour>(-1)), nullptr);
    EXPECT_EQ(closed_set::from_word(kGood, "green"), Colour::Green);
    EXPECT_EQ(closed_set::from_word(kGood, "Green"), std::nullopt);
    // words returns the words in table order.
    const auto words = closed_set::words(kGood);
    EXPECT_EQ(std::vector<std::string_view>(words.begin(), words.end()),
              (std::vector<std::string_view>{"red", "green", "blue"}));
}

}  // namespace
