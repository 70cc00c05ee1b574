#include "core/json_fields.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

namespace morvane::core {

namespace {

// Nesting deeper than this is refused: records are flat, and a general
// decoder has its own limits for such texts.
constexpr int kMaxDepth = 64;

// Characters that stand for themselves in a JSON string: printable ASCII
// other than the quote and the backslash.
constexpr auto kPlainText = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c)
        plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

constexpr std::uint64_t kPowersOfTenInt[] = {1,      10,      100,      1000,     10000,
                                             100000, 1000000, 10000000, 100000000};

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

class Scanner {
  public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }

    void skip_whitespace() {
        if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
        // Every character that may follow is above the space: compact
        // records pass with one test.
        while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
               (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool consume(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    bool peek(char c) const { return p_ != end_ && *p_ == c; }

    // A string after its opening quote, up to and past its closing quote.
    // `escaped` tells whether it held a backslash escape.
    bool string_body(std::string_view& body, bool& escaped) {
        const char* start = p_;
        escaped = false;
        while (p_ != end_) {
            // Plain characters, the bulk of any text, in a tight loop.
            while (p_ != end_ && kPlainText[static_cast<unsigned char>(*p_)])
                ++p_;
            if (p_ == end_) break;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                body = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;  // control characters must be escaped
            } else if (c < 0x80) {
                ++p_;
            } else if (!utf8_sequence()) {
                return false;
            }
        }
        return false;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
        if (std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // A number literal of the JSON grammar.
    [[gnu::always_inline]] bool number(JsonNumber& out) {
        const char* start = p_;
        const bool negative = consume('-');
        if (p_ == end_) return false;
        // Every digit, integer part and fraction alike, gathered into one
        // integer; exact while there are at most 19 of them.
        std::uint64_t mantissa = 0;
        std::size_t integer_digits = 0;
        if (*p_ == '0') {
            ++p_;
            integer_digits = 1;
        } else if (is_digit(*p_)) {
            integer_digits = digit_run(mantissa);
        } else {
            return false;  // NaN, Infinity, a lone minus
        }
        std::size_t fraction_digits = 0;
        if (peek('.')) {
            ++p_;
            fraction_digits = digit_run(mantissa);
            if (fraction_digits == 0) return false;
        }
        bool exponent = false;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            exponent = true;
            ++p_;
            if (!consume('+')) consume('-');
            std::uint64_t ignored = 0;
            if (digit_run(ignored) == 0) return false;
        }
        const bool exact = integer_digits + fraction_digits <= 19;
        if (fraction_digits == 0 && !exponent) {  // an integer literal
            if (exact && integer_digits <= 18) {  // always within 64 bits
                const auto value = static_cast<std::int64_t>(mantissa);
                out.kind = JsonNumber::Kind::integer;
                out.integer = negative ? -value : value;
                return true;
            }
            std::int64_t value = 0;
            const auto [ptr, error] = std::from_chars(start, p_, value);
            if (error == std::errc() && ptr == p_) {
                out.kind = JsonNumber::Kind::integer;
                out.integer = value;
            } else {
                out.kind = JsonNumber::Kind::other;  // beyond 64 bits
            }
            return true;
        }
        // An exact mantissa of at most 53 bits over an exact power of ten:
        // one correctly rounded division gives the nearest double.
        if (exact && !exponent && mantissa <= (std::uint64_t{1} << 53) && fraction_digits <= 22) {
            const double value = static_cast<double>(mantissa) / kPowersOfTen[fraction_digits];
            out.kind = JsonNumber::Kind::real;
            out.real = negative ? -value : value;
            return true;
        }
        double value = 0.0;
        const auto [ptr, error] = std::from_chars(start, p_, value);
        // Out of range: a general decoder gives an infinity or a zero, and
        // says which; refuse rather than guess.
        if (error != std::errc() || ptr != p_) return false;
        out.kind = JsonNumber::Kind::real;
        out.real = value;
        return true;
    }

    // Any value, validated and passed over.
    bool skip_value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                ++p_;
                return object(depth + 1, nullptr, {});
            case '[':
                ++p_;
                return array(depth + 1);
            case '"': {
                ++p_;
                std::string_view body;
                bool escaped = false;
                return string_body(body, escaped);
            }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default: {
                JsonNumber ignored;
                return number(ignored);
            }
        }
    }

    // The members of an object after its opening brace. With a reader, the
    // values of its wanted keys go to `out`.
    bool object(int depth, const JsonFieldReader* reader, std::span<JsonNumber> out) {
        if (depth > kMaxDepth) return false;
        skip_whitespace();
        if (consume('}')) return true;
        for (std::size_t member = 0;; ++member) {
            if (!consume('"')) return false;
            std::size_t wanted = JsonFieldReader::npos;
            std::size_t matched = 0;
            if (reader && reader->same_key_as_before(member, p_, end_, wanted, matched)) {
                p_ += matched + 1;  // the key and its closing quote
            } else {
                std::string_view key;
                bool escaped = false;
                if (!string_body(key, escaped)) return false;
                if (escaped) return false;  // keys are compared as written
                if (reader) wanted = reader->find(member, key);
            }
            // Compact records take the first test of each step.
            if (!consume(':')) {
                skip_whitespace();
                if (!consume(':')) return false;
            }
            skip_whitespace();
            if (wanted != JsonFieldReader::npos) {
                if (!wanted_value(depth, out[wanted])) return false;
            } else if (!skip_value(depth)) {
                return false;
            }
            if (!consume(',')) {
                skip_whitespace();
                if (consume('}')) return true;
                if (!consume(',')) return false;
            }
            skip_whitespace();
        }
    }

  private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_hex(char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    bool wanted_value(int depth, JsonNumber& out) {
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '-' || is_digit(c)) return number(out);
        if (!skip_value(depth)) return false;
        out.kind = JsonNumber::Kind::other;
        return true;
    }

    // A run of digits, appended to `value` (value * 10 + digit, wrapping
    // past 64 bits); eight at a time where it can. Answers their count.
    [[gnu::always_inline]] std::size_t digit_run(std::uint64_t& value) {
        const char* first = p_;
        while (end_ - p_ >= 8) {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, p_, 8);
            // The high bit of each byte that is not an ASCII digit. Bytes
            // before the first such byte are digits and carry nothing into
            // the next, so the lowest bit set marks where the run ends.
            const std::uint64_t digits = chunk - 0x3030303030303030ULL;
            const std::uint64_t others =
                ((chunk + 0x4646464646464646ULL) | digits) & 0x8080808080808080ULL;
            const int count = others == 0 ? 8 : std::countr_zero(others) / 8;
            if (count == 0) break;
            // The run's digits at the top of the word, zeros before them.
            const std::uint64_t run = count == 8 ? digits : digits << (8 * (8 - count));
            value = value * kPowersOfTenInt[count] + eight_digits(run);
            p_ += count;
            if (count < 8) return static_cast<std::size_t>(p_ - first);
        }
        while (p_ != end_ && is_digit(*p_)) {
            value = value * 10 + static_cast<unsigned>(*p_ - '0');
            ++p_;
        }
        return static_cast<std::size_t>(p_ - first);
    }

    // The number written by eight digit values (0..9), one a byte, the first
    // in the lowest byte.
    [[gnu::always_inline]] static std::uint64_t eight_digits(std::uint64_t digits) {
        digits = digits * 10 + (digits >> 8);
        return (((digits & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
                (((digits >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
               32;
    }

    bool escape() {
        ++p_;  // the backslash
        if (p_ == end_) return false;
        switch (*p_) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                ++p_;
                return true;
            case 'u':
                ++p_;
                for (int i = 0; i < 4; ++i) {
                    if (p_ == end_ || !is_hex(*p_)) return false;
                    ++p_;
                }
                return true;
            default:
                return false;
        }
    }

    // One multi-byte UTF-8 sequence, strictly: no overlong forms, no
    // surrogates, nothing beyond U+10FFFF.
    bool utf8_sequence() {
        const auto lead = static_cast<unsigned char>(*p_);
        int continuation = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead == 0xE0) {
            continuation = 2;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            continuation = 2;
        } else if (lead == 0xED) {
            continuation = 2;
            high = 0x9F;
        } else if (lead == 0xF0) {
            continuation = 3;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            continuation = 3;
        } else if (lead == 0xF4) {
            continuation = 3;
            high = 0x8F;
        } else {
            return false;
        }
        ++p_;
        for (int i = 0; i < continuation; ++i) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            const unsigned char lo = i == 0 ? low : 0x80;
            const unsigned char hi = i == 0 ? high : 0xBF;
            if (c < lo || c > hi) return false;
            ++p_;
        }
        return true;
    }

    bool array(int depth) {
        if (depth > kMaxDepth) return false;
        skip_whitespace();
        if (consume(']')) return true;
        while (true) {
            if (!skip_value(depth)) return false;
            skip_whitespace();
            if (consume(']')) return true;
            if (!consume(',')) return false;
            skip_whitespace();
        }
    }

    const char* p_;
    const char* end_;
};

// Whether n bytes at a and b are the same, a word at a time: the last word
// overlaps the one before it rather than going byte by byte.
bool same_bytes(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p, std::size_t size) {
        std::uint64_t value = 0;
        std::memcpy(&value, p, size);
        return value;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (word(a + i, 8) != word(b + i, 8)) return false;
        }
        return word(a + n - 8, 8) == word(b + n - 8, 8);
    }
    if (n >= 4) return word(a, 4) == word(b, 4) && word(a + n - 4, 4) == word(b + n - 4, 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

}  // namespace

JsonFieldReader::JsonFieldReader(std::vector<std::string> keys) : keys_(std::move(keys)) {}

std::size_t JsonFieldReader::find(std::size_t member, std::string_view key) const {
    // Records of one list are written alike: the key met at this position
    // last time is the first guess.
    if (member < layout_.size() &&
        std::string_view(layout_[member].quoted_key).substr(0, key.size()) == key &&
        layout_[member].quoted_key.size() == key.size() + 1) {
        return layout_[member].wanted;
    }
    std::size_t wanted = npos;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            wanted = i;
            break;
        }
    }
    if (member < kRememberedMembers) {
        if (member >= layout_.size()) layout_.resize(member + 1);
        layout_[member] = {std::string(key) + '"', wanted};
    }
    return wanted;
}

bool JsonFieldReader::same_key_as_before(std::size_t member, const char* text, const char* end,
                                         std::size_t& wanted, std::size_t& length) const {
    if (member >= layout_.size()) return false;
    // The key met here before, with its closing quote: it holds no quote
    // and no escape, so the same bytes are that very key.
    const std::string& quoted = layout_[member].quoted_key;
    const std::size_t size = quoted.size();
    if (static_cast<std::size_t>(end - text) < size) return false;
    if (!same_bytes(text, quoted.data(), size)) return false;
    wanted = layout_[member].wanted;
    length = size - 1;
    return true;
}

bool JsonFieldReader::read(std::string_view text, std::span<JsonNumber> out) const {
    for (JsonNumber& value : out)
        value = JsonNumber{};
    Scanner scanner(text);
    scanner.skip_whitespace();
    if (!scanner.consume('{')) return false;
    if (!scanner.object(1, this, out)) return false;
    scanner.skip_whitespace();
    return scanner.at_end();
}

bool JsonRecordTable::add(std::string_view text) {
    const std::size_t width = reader_.key_count();
    if (values_.size() < (size_ + 1) * width)
        values_.resize(std::max((size_ + 1) * width, values_.size() * 2));
    const std::span<JsonNumber> row(values_.data() + size_ * width, width);
    if (!reader_.read(text, row)) return false;
    ++size_;
    return true;
}

bool integer_column(const JsonRecordTable& table, std::size_t key,
                    std::span<const std::size_t> records, std::vector<std::int64_t>& out) {
    out.clear();
    out.reserve(records.size());
    for (const std::size_t record : records) {
        const JsonNumber& value = table.at(record, key);
        if (value.kind != JsonNumber::Kind::integer) return false;
        out.push_back(value.integer);
    }
    return true;
}

bool all_numbers(const JsonRecordTable& table, std::size_t key,
                 std::span<const std::size_t> records, bool non_negative_integers) {
    for (const std::size_t record : records) {
        const JsonNumber& value = table.at(record, key);
        if (non_negative_integers) {
            if (value.kind != JsonNumber::Kind::integer || value.integer < 0) return false;
        } else if (!value.is_number()) {
            return false;
        }
    }
    return true;
}

void fill_doubles(const JsonRecordTable& table, std::size_t key,
                  std::span<const std::size_t> records, StridedView<double> out) {
    for (std::size_t k = 0; k < records.size(); ++k)
        out.store(k, table.at(records[k], key).as_double());
}

void fill_unsigned(const JsonRecordTable& table, std::size_t key,
                   std::span<const std::size_t> records, StridedView<std::uint64_t> out) {
    for (std::size_t k = 0; k < records.size(); ++k)
        out.store(k, static_cast<std::uint64_t>(table.at(records[k], key).integer));
}

}  // namespace morvane::core
