/*
 * Scans one JSON object text into a flat list of tokens in document order by recursive descent,
 * declining anything outside a narrow subset. A Scanner keeps the text, a read position and the
 * growing token list. object_text drives value, which dispatches to container, string, literal or
 * number; each appends its own token, and a container appends its token before its children and
 * patches in its count once they are read. Tokens store offsets as 32-bit values.
 * unescape_json_string and exact_small_decimal then work on the text of single tokens,
 * independently of the scanner.
 */
#include "core/json_scan.hpp"

#include <limits>

namespace morvane::core {

namespace {

// Containers count depth from the top object at 0, so depths 0 to 15 are accepted: at most 16
// nested levels.
constexpr std::size_t kMaxDepth = 16;
// Every integer of 18 digits is below 10^18 and fits a signed 64-bit value; a 19th digit could
// overflow, so such integers are declined.
constexpr std::size_t kMaxIntegerDigits = 18;
// Counts every character of the literal: sign, fraction and exponent included.
constexpr std::size_t kMaxNumberSize = 63;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) { tokens_.reserve(text.size() / 4 + 4); }

    std::optional<std::vector<JsonToken>> object_text() {
        // Offsets and sizes go into 32-bit token fields, so a longer text could not be addressed.
        if (text_.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        skip_space();
        // Only an object is accepted at the top; a top-level array or scalar is declined.
        if (at_end() || text_[pos_] != '{' || !value(0)) return std::nullopt;
        skip_space();
        // Anything after the object but white space declines the whole text, e.g. "{} x".
        if (!at_end()) return std::nullopt;
        return std::move(tokens_);
    }

  private:
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_space() {
        while (!at_end() && is_space(text_[pos_]))
            ++pos_;
    }

    // The default case also receives "NaN", "Infinity" and stray characters; number() declines
    // them because they start with neither '-' nor a digit.
    bool value(std::size_t depth) {
        if (at_end()) return false;
        switch (text_[pos_]) {
            case '{':
                return container(depth, JsonToken::Kind::object, '}');
            case '[':
                return container(depth, JsonToken::Kind::array, ']');
            case '"':
                return string();
            case 't':
                return literal("true", JsonToken::Kind::true_value);
            case 'f':
                return literal("false", JsonToken::Kind::false_value);
            case 'n':
                return literal("null", JsonToken::Kind::null);
            default:
                return number();
        }
    }

    // An object ("key": value pairs) or an array, the opening character at
    // the current position.
    bool container(std::size_t depth, JsonToken::Kind kind, char close) {
        if (depth >= kMaxDepth) return false;
        const std::size_t at = tokens_.size();
        // Pushed with size 0 before any child, so an empty container keeps 0 and the children's
        // tokens follow it.
        tokens_.push_back({kind, false, static_cast<std::uint32_t>(pos_), 0});
        ++pos_;
        skip_space();
        if (!at_end() && text_[pos_] == close) {
            ++pos_;
            return true;
        }
        std::uint32_t count = 0;
        for (;;) {
            if (kind == JsonToken::Kind::object) {
                // Keys become string tokens, so an object's tokens alternate key, value.
                if (at_end() || text_[pos_] != '"' || !string()) return false;
                skip_space();
                if (at_end() || text_[pos_] != ':') return false;
                ++pos_;
                skip_space();
            }
            if (!value(depth + 1)) return false;
            ++count;
            skip_space();
            if (at_end()) return false;
            if (text_[pos_] == close) {
                ++pos_;
                tokens_[at].size = count;
                return true;
            }
            // After a comma the loop demands another member, so a trailing comma such as "[1,]"
            // fails in value().
            if (text_[pos_] != ',') return false;
            ++pos_;
            skip_space();
        }
    }

    // The token covers the raw text between the quotes with escapes left in place. Control
    // characters and every byte of 0x80 or more are declined, so no UTF-8 reaches a token.
    bool string() {
        const std::size_t begin = ++pos_;
        bool escaped = false;
        for (;;) {
            if (at_end()) return false;
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') break;
            if (c < 0x20 || c >= 0x80) return false;
            if (c == '\\') {
                if (pos_ + 1 >= text_.size()) return false;
                switch (text_[pos_ + 1]) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        break;
                    default:  // \u and invalid escapes
                        return false;
                }
                // Tells the caller whether unescape_json_string is needed at all.
                escaped = true;
                pos_ += 2;
                continue;
            }
            ++pos_;
        }
        tokens_.push_back({JsonToken::Kind::string, escaped, static_cast<std::uint32_t>(begin),
                           static_cast<std::uint32_t>(pos_ - begin)});
        ++pos_;  // the closing quote
        return true;
    }

    bool literal(std::string_view word, JsonToken::Kind kind) {
        // substr clamps at the end of the text, so a truncated word fails the comparison. A word
        // followed by letters, as in "truex", passes here but fails in the enclosing container,
        // which then expects a comma or closing character.
        if (text_.substr(pos_, word.size()) != word) return false;
        tokens_.push_back({kind, false, static_cast<std::uint32_t>(pos_),
                           static_cast<std::uint32_t>(word.size())});
        pos_ += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    bool number() {
        const std::size_t begin = pos_;
        if (text_[pos_] == '-') ++pos_;
        if (at_end() || !is_digit(text_[pos_])) return false;
        // A leading zero ends the integer part: in "01" the token is "0", and the enclosing
        // container then declines the '1'.
        if (text_[pos_] == '0') {
            ++pos_;
        } else {
            while (!at_end() && is_digit(text_[pos_]))
                ++pos_;
        }
        // The sign is not a digit: "-123.5" has 3 integer digits.
        const std::size_t integer_digits = pos_ - begin - (text_[begin] == '-' ? 1 : 0);
        bool real = false;
        if (!at_end() && text_[pos_] == '.') {
            ++pos_;
            if (at_end() || !is_digit(text_[pos_])) return false;
            while (!at_end() && is_digit(text_[pos_]))
                ++pos_;
            real = true;
        }
        if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (!at_end() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
            if (at_end() || !is_digit(text_[pos_])) return false;
            while (!at_end() && is_digit(text_[pos_]))
                ++pos_;
            real = true;
        }
        const std::size_t size = pos_ - begin;
        // The digit limit applies only to integers; a real may have more integer digits within the
        // 63 characters.
        if (size > kMaxNumberSize || (!real && integer_digits > kMaxIntegerDigits)) return false;
        tokens_.push_back({real ? JsonToken::Kind::real : JsonToken::Kind::integer, false,
                           static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(size)});
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<JsonToken> tokens_;
};

}  // namespace

std::optional<std::vector<JsonToken>> scan_json_object(std::string_view text) {
    return Scanner(text).object_text();
}

// Relies on the scanner having accepted only one-character escapes, so the character after a
// backslash decides the output. A lone backslash at the very end is copied as it is.
std::string unescape_json_string(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out.push_back(raw[i]);
            continue;
        }
        switch (raw[++i]) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            default:  // '"', '\\' and '/' stand for themselves
                out.push_back(raw[i]);
                break;
        }
    }
    return out;
}

// Digits after the point lower the exponent one each, skipped zeros included: "0.0025" gives
// mantissa 25 and exponent -4, so 25 / 1e4.
std::optional<double> exact_small_decimal(std::string_view number) {
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = i < number.size() && number[i] == '-';
    if (negative) ++i;
    std::uint64_t mantissa = 0;
    int significant = 0;
    int exponent = 0;
    bool fraction = false;
    for (; i < number.size(); ++i) {
        const char c = number[i];
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (!is_digit(c)) break;
        if (fraction) --exponent;
        if (mantissa == 0 && c == '0') continue;  // leading zeros
        // Fifteen digits stay below 2^53, so the mantissa is exact as a double.
        if (++significant > 15) return std::nullopt;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (i < number.size()) {  // the exponent part
        if (number[i] != 'e' && number[i] != 'E') return std::nullopt;
        ++i;
        bool negative_exponent = false;
        if (i < number.size() && (number[i] == '-' || number[i] == '+'))
            negative_exponent = number[i++] == '-';
        // At most three exponent digits keep `value` at most 999, far from int overflow.
        if (i == number.size() || number.size() - i > 3) return std::nullopt;
        int value = 0;
        for (; i < number.size(); ++i) {
            if (!is_digit(number[i])) return std::nullopt;
            value = value * 10 + (number[i] - '0');
        }
        exponent += negative_exponent ? -value : value;
    }
    double result = 0.0;
    // A zero mantissa yields zero whatever the exponent, and the sign is kept: "-0.0" gives -0.0.
    if (mantissa != 0) {
        // 1e22 is the largest power of ten that a double holds exactly.
        if (exponent < -22 || exponent > 22) return std::nullopt;
        result = static_cast<double>(mantissa);
        result = exponent < 0 ? result / kPowersOfTen[-exponent] : result * kPowersOfTen[exponent];
    }
    return negative ? -result : result;
}

}  // namespace morvane::core
