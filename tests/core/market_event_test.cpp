/*
 * Tests text helpers for market event messages. They split text on runs of white space, including
 * Unicode spaces, and stop counting one token past a limit. They recognise a bar message by its
 * exact prefix, keep only the last message of each run of consecutive bars, and class hours of the
 * day as night.
 */
#include "core/market_event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::core {
namespace {

TEST(MarketEventTokens, SplitsAtRunsOfWhiteSpace) {
    // Leading and trailing white space yields no empty tokens, and a mixed run of space, tab and
    // newline counts as one separator.
    const Tokens t = split_tokens("  bar \t 2024-01-02T09:31:00\n", 2);
    EXPECT_EQ(t.count, 2U);
    ASSERT_EQ(t.tokens.size(), 2U);
    EXPECT_EQ(t.tokens[0], "bar");
    EXPECT_EQ(t.tokens[1], "2024-01-02T09:31:00");
}

TEST(MarketEventTokens, CountStopsOneAboveTheLimit) {
    // With a limit of 2, five tokens report a count of 3. That is enough to tell there are too
    // many without splitting the rest.
    EXPECT_EQ(split_tokens("bar 2024-01-02 09:31:00 x y", 2).count, 3U);
    EXPECT_EQ(split_tokens("bar", 2).count, 1U);
    EXPECT_EQ(split_tokens(" \t\n", 2).count, 0U);
    EXPECT_EQ(split_tokens("", 2).count, 0U);
}

TEST(MarketEventTokens, UnicodeWhiteSpaceSeparates) {
    // NO-BREAK SPACE, IDEOGRAPHIC SPACE and LINE SEPARATOR split like a space.
    for (const std::string space : {"\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\x1F"}) {
        const Tokens t = split_tokens("bar" + space + "20240102", 2);
        EXPECT_EQ(t.count, 2U) << space;
    }
    // ZERO WIDTH SPACE is not white space.
    EXPECT_EQ(split_tokens("bar\xE2\x80\x8B"
                           "20240102",
                           2)
                  .count,
              1U);
    // is_text_space takes a code point: U+2000 through U+200A count as white space, U+200B does
    // not.
    EXPECT_FALSE(is_text_space(0x200B));
    EXPECT_TRUE(is_text_space(0x2000));
    EXPECT_TRUE(is_text_space(0x200A));
}

TEST(MarketEventBars, OnlyBarAndOneSpaceStartsABarMessage) {
    // Only the exact start "bar" followed by one space qualifies. A leading space, a tab or
    // another word does not.
    EXPECT_TRUE(is_bar_message("bar 2024"));
    EXPECT_FALSE(is_bar_message(" bar 2024"));
    EXPECT_FALSE(is_bar_message("bar\t2024"));
    EXPECT_FALSE(is_bar_message("before_trading 2024"));
}

// Each flag marks whether a message is a bar. A non-bar index is always kept, while a run of bars
// keeps only its last index, so {true, true, false} gives 1 and 2.
TEST(MarketEventBars, RunsOfBarsKeepTheirLast) {
    using V = std::vector<std::size_t>;
    EXPECT_EQ(kept_after_bar_runs({}), V{});
    EXPECT_EQ(kept_after_bar_runs({true}), V{0});
    EXPECT_EQ(kept_after_bar_runs({true, true, true}), V{2});
    EXPECT_EQ(kept_after_bar_runs({false, true, true}), (V{0, 2}));
    EXPECT_EQ(kept_after_bar_runs({true, true, false}), (V{1, 2}));
    EXPECT_EQ(kept_after_bar_runs({true, false, true}), (V{0, 1, 2}));
    EXPECT_EQ(kept_after_bar_runs({false, false}), (V{0, 1}));
}

TEST(MarketEventNight, EveningAndSmallHours) {
    // Night covers hours 20 through 23 and 0 through 3. Hours 4 and 19 are the edges just outside
    // it.
    EXPECT_TRUE(is_night_hour(20));
    EXPECT_TRUE(is_night_hour(23));
    EXPECT_TRUE(is_night_hour(0));
    EXPECT_TRUE(is_night_hour(3));
    EXPECT_FALSE(is_night_hour(4));
    EXPECT_FALSE(is_night_hour(19));
}

}  // namespace
}  // namespace morvane::core
