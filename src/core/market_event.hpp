// The market-event texts of the "market_event" channel: "<name> <stamp>",
// two tokens separated by white space, and the reduction of one received
// batch in which a run of consecutive bar messages stands for its last one.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace morvane::core {

// The code points the host's `str.split()` splits at (its white space).
bool is_text_space(char32_t code_point);

// Up to `limit` white-space separated tokens of a UTF-8 text, views into it;
// leading and trailing white space does not count. `count` is the number of
// tokens the whole text holds, capped at `limit` + 1, so a caller asking for
// two tokens learns whether there were more. Invalid UTF-8 bytes count as
// ordinary characters.
struct Tokens {
    std::vector<std::string_view> tokens;
    std::size_t count = 0;
};
Tokens split_tokens(std::string_view text, std::size_t limit);

// A bar message for the batch reduction: the text starts with "bar ".
bool is_bar_message(std::string_view text);

// The longest event stamp read, in characters: far longer than any date-time
// the publisher writes, and a longer text is no such date-time. The date
// parser's cost grows with the square of a text's length, so a longer stamp
// is refused without parsing.
inline constexpr std::size_t kLongestStamp = 64;

// Positions kept of a batch whose bar messages are flagged in `is_bar`, in
// order: every non-bar text, and a bar message only when the next one is not
// a bar message (the last text is always kept).
std::vector<std::size_t> kept_after_bar_runs(const std::vector<bool>& is_bar);

// Messages stamped 20:00 to 03:59 belong to the night session.
constexpr bool is_night_hour(long hour) {
    return hour > 19 || hour < 4;
}

}  // namespace morvane::core
