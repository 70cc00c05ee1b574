#include "core/json_fields.hpp"

#include <charconv>
#include <system_error>

namespace morvane::core {

namespace {

// Nesting deeper than this is refused: records are flat, and a general
// decoder has its own limits for such texts.
constexpr int kMaxDepth = 64;

class Scanner {
  public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const { return p_ == end_; }

    void skip_whitespace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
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
    bool number(JsonNumber& out) {
        const char* start = p_;
        consume('-');
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (is_digit(*p_)) {
            while (p_ != end_ && is_digit(*p_))
                ++p_;
        } else {
            return false;  // NaN, Infinity, a lone minus
        }
        bool integral = true;
        if (peek('.')) {
            integral = false;
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (!consume('+')) consume('-');
            if (!digits()) return false;
        }
        if (integral) {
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
        while (true) {
            if (!consume('"')) return false;
            std::string_view key;
            bool escaped = false;
            if (!string_body(key, escaped)) return false;
            if (escaped) return false;  // keys are compared as written
            skip_whitespace();
            if (!consume(':')) return false;
            skip_whitespace();
            std::size_t wanted = reader ? find(*reader, key) : npos;
            if (wanted != npos) {
                if (!wanted_value(depth, out[wanted])) return false;
            } else if (!skip_value(depth)) {
                return false;
            }
            skip_whitespace();
            if (consume('}')) return true;
            if (!consume(',')) return false;
            skip_whitespace();
        }
    }

  private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_hex(char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    static std::size_t find(const JsonFieldReader& reader, std::string_view key) {
        for (std::size_t i = 0; i < reader.key_count(); ++i) {
            if (reader.key(i) == key) return i;
        }
        return npos;
    }

    bool wanted_value(int depth, JsonNumber& out) {
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == '-' || is_digit(c)) return number(out);
        if (!skip_value(depth)) return false;
        out.kind = JsonNumber::Kind::other;
        return true;
    }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && is_digit(*p_))
            ++p_;
        return p_ != start;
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

}  // namespace

JsonFieldReader::JsonFieldReader(std::vector<std::string> keys) : keys_(std::move(keys)) {}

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
    values_.resize((size_ + 1) * width);
    const std::span<JsonNumber> row(values_.data() + size_ * width, width);
    if (!reader_.read(text, row)) {
        values_.resize(size_ * width);
        return false;
    }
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
