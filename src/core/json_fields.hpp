// Numbers read straight out of flat JSON records, such as the one-minute bars
// the market-data publisher stores in Redis, without building an object per
// record or per value.
//
// The reader vouches only for what it fully understands: a strictly valid
// UTF-8 text holding one JSON object, numbers as plain literals, keys written
// without escapes. Anything else (invalid JSON, NaN or Infinity literals, a
// key with an escape, very deep nesting) is refused as a whole, and the
// caller then decodes that text the general way, which accepts it or fails
// with its own error. So a refusal is never an error by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/strided.hpp"

namespace morvane::core {

// The value a record holds under one wanted key.
struct JsonNumber {
    enum class Kind : std::uint8_t {
        missing,  // the record has no such key
        integer,  // an integer literal within the signed 64-bit range
        real,     // a literal with a fraction or an exponent, as the nearest double
        other,    // text, true, false, null, an array, an object, or an integer beyond 64 bits
    };
    Kind kind = Kind::missing;
    std::int64_t integer = 0;  // for `integer`
    double real = 0.0;         // for `real`

    bool is_number() const { return kind == Kind::integer || kind == Kind::real; }
    // The value as a double: an integer rounded to the nearest double.
    double as_double() const { return kind == Kind::integer ? static_cast<double>(integer) : real; }
};

// Reads the wanted top-level keys of JSON object records. A key that occurs
// twice in a record takes its last value, as a JSON object decoded into a
// mapping does.
class JsonFieldReader {
  public:
    explicit JsonFieldReader(std::vector<std::string> keys);

    std::size_t key_count() const { return keys_.size(); }
    const std::string& key(std::size_t i) const { return keys_[i]; }

    // Reads one record: out[i] receives what the record holds under key(i).
    // False when the text is not one the reader vouches for (see above);
    // `out` is then unspecified.
    bool read(std::string_view text, std::span<JsonNumber> out) const;

    // The wanted index of a key met as the `member`-th of a record, or npos.
    // Remembers where each key was met, so a reader serves one thread.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t find(std::size_t member, std::string_view key) const;
    // Whether the text at `text` (just after an opening quote) is the key
    // met last time as the `member`-th, closing quote included; then
    // `wanted` is its index and `length` its length.
    bool same_key_as_before(std::size_t member, const char* text, const char* end,
                            std::size_t& wanted, std::size_t& length) const;

  private:
    static constexpr std::size_t kRememberedMembers = 64;
    struct Member {
        std::string quoted_key;  // the key followed by its closing quote
        std::size_t wanted = npos;
    };

    std::vector<std::string> keys_;
    mutable std::vector<Member> layout_;
};

// The wanted keys of many records, record by record.
class JsonRecordTable {
  public:
    explicit JsonRecordTable(std::vector<std::string> keys) : reader_(std::move(keys)) {}

    // Reads one more record; false (and nothing added) when the reader does
    // not vouch for the text.
    bool add(std::string_view text);

    std::size_t size() const { return size_; }
    std::size_t key_count() const { return reader_.key_count(); }
    const JsonNumber& at(std::size_t record, std::size_t key) const {
        return values_[record * reader_.key_count() + key];
    }
    void reserve(std::size_t records) {
        if (values_.size() < records * reader_.key_count()) {
            values_.resize(records * reader_.key_count());
        }
    }

  private:
    JsonFieldReader reader_;
    std::vector<JsonNumber> values_;
    std::size_t size_ = 0;
};

// Columns of a table, for the given records (positions) of one key.

// The key's integers; false when one of the records holds anything else.
bool integer_column(const JsonRecordTable& table, std::size_t key,
                    std::span<const std::size_t> records, std::vector<std::int64_t>& out);
// Whether each of the records holds a number (integer or real) under the
// key; with `non_negative_integers`, an integer of at least 0.
bool all_numbers(const JsonRecordTable& table, std::size_t key,
                 std::span<const std::size_t> records, bool non_negative_integers = false);
// out[k] = the number of records[k] as a double (an integer rounded to the
// nearest double). Every value must be a number.
void fill_doubles(const JsonRecordTable& table, std::size_t key,
                  std::span<const std::size_t> records, StridedView<double> out);
// out[k] = the integer of records[k]; every value must be an integer >= 0.
void fill_unsigned(const JsonRecordTable& table, std::size_t key,
                   std::span<const std::size_t> records, StridedView<std::uint64_t> out);

}  // namespace morvane::core
