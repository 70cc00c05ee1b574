/*
 * Classifies code points as white space, splits UTF-8 market-event texts into tokens, and picks
 * the positions of a batch that survive the bar-run reduction. split_tokens reads the text one
 * code point at a time through code_point_at and tests each one with is_text_space.
 * kept_after_bar_runs sees only the flags that a caller derives, for example with is_bar_message.
 */
#include "core/market_event.hpp"

namespace morvane::core {

bool is_text_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The code points from 0x2000 to 0x200A form one unbroken run, so they are tested as a
            // range instead of one case each.
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// The code point starting at `text[i]` and its length in bytes; a byte that
// does not start a well-formed sequence is taken alone.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    // A sequence that the end of the text cuts short is never read past that end: its lead byte
    // alone becomes U+FFFD. A whole sequence such as E2 80 A8 builds 0x2, then 0x80, then 0x2028,
    // with length 3.
    if (i + length > text.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    return {value, length};
}

}  // namespace

Tokens split_tokens(std::string_view text, std::size_t limit) {
    Tokens result;
    std::size_t i = 0;
    std::size_t start = 0;
    bool inside = false;
    while (i < text.size()) {
        const auto [c, length] = code_point_at(text, i);
        const bool space = is_text_space(c);
        if (inside && space) {
            if (result.tokens.size() < limit)
                result.tokens.push_back(text.substr(start, i - start));
            inside = false;
        } else if (!inside && !space) {
            // count grows at each token start, and the function returns once count reaches limit +
            // 1. With "a b c" and a limit of 2 this gives tokens a and b and a count of 3, and the
            // rest of the text is never scanned.
            if (++result.count > limit) return result;
            start = i;
            inside = true;
        }
        i += length;
    }
    if (inside && result.tokens.size() < limit) result.tokens.push_back(text.substr(start));
    return result;
}

bool is_bar_message(std::string_view text) {
    return text.starts_with("bar ");
}

std::vector<std::size_t> kept_after_bar_runs(const std::vector<bool>& is_bar) {
    std::vector<std::size_t> kept;
    const std::size_t n = is_bar.size();
    kept.reserve(n);
    // Writing the test as i + 1 < n keeps it from wrapping when n is 0. The flags F T T F T keep
    // positions 0, 2, 3 and 4.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!(is_bar[i] && is_bar[i + 1])) kept.push_back(i);
    }
    if (n > 0) kept.push_back(n - 1);
    return kept;
}

}  // namespace morvane::core
