/*
 * Checks JsonFieldReader, which reads chosen top-level keys of one JSON object into JsonNumber
 * slots marked integer, real, missing or other, and refuses the whole record whenever the text is
 * not strict JSON. It also checks JsonRecordTable, which keeps only the accepted records. The
 * column helpers run over that table: integer_column and all_numbers check or gather a column for
 * chosen rows, and fill_unsigned and fill_doubles write it into strided memory.
 */
#include "core/json_fields.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::core {
namespace {

using Kind = JsonNumber::Kind;

struct Read {
    bool ok;
    std::vector<JsonNumber> values;
};

// Makes one slot per key, in key order, before reading, because read fills slots by position.
Read read(const std::string& text, std::vector<std::string> keys) {
    const JsonFieldReader reader(std::move(keys));
    Read result{false, std::vector<JsonNumber>(reader.key_count())};
    result.ok = reader.read(text, result.values);
    return result;
}

// A key that is absent is missing, while keys present but not asked for, such as "x", are ignored.
TEST(JsonFields, ReadsIntegersRealsAndMissingKeys) {
    const auto r = read(R"({"datetime":20240102093100,"close":10.25,"volume":1200,"x":"a"})",
                        {"datetime", "close", "volume", "open"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.values[0].kind, Kind::integer);
    EXPECT_EQ(r.values[0].integer, 20240102093100);
    EXPECT_EQ(r.values[1].kind, Kind::real);
    EXPECT_EQ(r.values[1].real, 10.25);
    EXPECT_EQ(r.values[2].kind, Kind::integer);
    // An integer slot still converts to a double on request.
    EXPECT_EQ(r.values[2].as_double(), 1200.0);
    EXPECT_EQ(r.values[3].kind, Kind::missing);
}

// Each real must equal strtod's double bit for bit, and the sign check also covers -0.0. Some
// literals carry more digits than a double holds, so they need correct rounding.
TEST(JsonFields, RealsAreTheNearestDouble) {
    for (const char* literal :
         {"0.1", "1e-7", "-2.5E+3", "68010.00000000001", "4.35", "9007199254740993.0",
          "1.7976931348623157e308", "-0.0", "12345678.87654321", "0.00000001234",
          "98765432109876.5", "1234567890123456789.5", "0.1234567890123456789012"}) {
        const auto r = read(std::string(R"({"v":)") + literal + "}", {"v"});
        ASSERT_TRUE(r.ok) << literal;
        EXPECT_EQ(r.values[0].kind, Kind::real) << literal;
        const double expected = std::strtod(literal, nullptr);
        EXPECT_EQ(r.values[0].real, expected) << literal;
        EXPECT_EQ(std::signbit(r.values[0].real), std::signbit(expected)) << literal;
    }
}

// These runs of eight or more digits must match strtoll exactly, up to 18 digits.
TEST(JsonFields, LongDigitRuns) {
    for (const char* literal : {"12345678", "1234567890123456", "123456789012345678",
                                "-99999999999999999", "20240108093100500", "87654321"}) {
        const auto r = read(std::string(R"({"v":)") + literal + "}", {"v"});
        ASSERT_TRUE(r.ok) << literal;
        EXPECT_EQ(r.values[0].kind, Kind::integer) << literal;
        EXPECT_EQ(r.values[0].integer, std::strtoll(literal, nullptr, 10)) << literal;
    }
    // Eight characters that are not all digits are read one by one.
    const auto r = read(R"({"v":1234567/8,"w":2})", {"w"});
    EXPECT_FALSE(r.ok);
}

// -0 reads as integer 0. INT64_MIN is still an integer, but 2^63 is one too large.
TEST(JsonFields, IntegerEdges) {
    auto r = read(R"({"a":-0,"b":-9223372036854775808,"c":9223372036854775808,"d":0})",
                  {"a", "b", "c", "d"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.values[0].kind, Kind::integer);
    EXPECT_EQ(r.values[0].integer, 0);
    EXPECT_FALSE(std::signbit(r.values[0].as_double()));  // an integer zero has no sign
    EXPECT_EQ(r.values[1].integer, INT64_MIN);
    EXPECT_EQ(r.values[2].kind, Kind::other);  // beyond 64 bits: left to a general decoder
    EXPECT_EQ(r.values[3].integer, 0);
}

// Whitespace outside the object, escapes in strings, literals and nested arrays and objects are
// all skipped. Only the top level is matched against the keys.
TEST(JsonFields, OtherValuesAndNestingArePassedOver) {
    const auto r = read(
        " \t\n{ \"s\" : \"x\\\"y\\u00e9\" , \"t\":true,\"f\":false,\"n\":null,"
        "\"asks\":[1.5,[2,{\"k\":[]}],\"z\"],\"o\":{\"close\":1},\"close\":3}\r\n",
        {"s", "t", "f", "n", "asks", "o", "close"});
    ASSERT_TRUE(r.ok);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.values[i].kind, Kind::other) << i;
    EXPECT_EQ(r.values[6].integer, 3);  // a nested "close" is not the record's
}

TEST(JsonFields, RepeatedKeyTakesItsLastValue) {
    const auto r = read(R"({"close":1,"close":2.5})", {"close"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.values[0].kind, Kind::real);
    EXPECT_EQ(r.values[0].real, 2.5);
}

// The name holds valid multibyte UTF-8 sequences of three and four bytes.
TEST(JsonFields, NonAsciiTextIsAcceptedWhenValid) {
    const auto r = read("{\"name\":\"\xe9\x93\x9c \xf0\x9f\x93\x88\",\"close\":1}", {"close"});
    EXPECT_TRUE(r.ok);
}

// Covers non-objects, non-finite or out-of-range numbers, JSON number grammar, stray tokens,
// escapes in keys, bad escapes, raw control bytes, invalid UTF-8, a byte-order mark and a trailing
// NUL byte. Each is refused.
TEST(JsonFields, RefusesWhatItDoesNotVouchFor) {
    const std::vector<std::string> refused = {
        "",
        "   ",
        "[1,2]",
        "1",
        R"({"close":NaN})",
        R"({"close":Infinity})",
        R"({"close":-Infinity})",
        R"({"close":1e400})",
        R"({"close":01})",
        R"({"close":1.})",
        R"({"close":.5})",
        R"({"close":1e})",
        R"({"close":-})",
        R"({"close":1,})",
        R"({"close":1}x)",
        R"({"close":1}{})",
        R"({"close" 1})",
        R"({close:1})",
        R"({"cl\u006fse":1})",
        R"({"a":"\x"})",
        R"({"a":"\u12G4"})",
        "{\"a\":\"\x01\"}",
        "{\"a\":\"\xff\"}",
        "{\"a\":\"\xc0\xaf\"}",          // overlong
        "{\"a\":\"\xed\xa0\x80\"}",      // a surrogate
        "{\"a\":\"\xf4\x90\x80\x80\"}",  // beyond U+10FFFF
        "{\"a\":\"\xe9\x93\"}",          // cut short
        "\xef\xbb\xbf{\"a\":1}",         // a byte-order mark
        R"({"a":tru})",
        R"({"a":[1,]})",
        R"({"a":"open)",
        std::string("{\"a\":1}\0", 8),
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(read(text, {"close", "a"}).ok) << text;

    // Arrays nested 80 deep inside the record are refused.
    std::string deep = "{\"a\":";
    for (int i = 0; i < 80; ++i)
        deep += "[";
    for (int i = 0; i < 80; ++i)
        deep += "]";
    EXPECT_FALSE(read(deep + "}", {"a"}).ok);
}

// A refused add keeps nothing, so the third add becomes row 1. A record that lacks a key is still
// kept, with that slot missing.
TEST(JsonFields, TableKeepsOnlyAcceptedRecords) {
    JsonRecordTable table({"datetime", "close"});
    EXPECT_TRUE(table.add(R"({"datetime":1,"close":2})"));
    EXPECT_FALSE(table.add(R"({"datetime":2,"close":NaN})"));
    EXPECT_TRUE(table.add(R"({"datetime":3})"));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(1, 0).integer, 3);
    EXPECT_EQ(table.at(1, 1).kind, Kind::missing);

    const std::vector<std::size_t> both = {0, 1};
    std::vector<std::int64_t> datetimes;
    EXPECT_TRUE(integer_column(table, 0, both, datetimes));
    EXPECT_EQ(datetimes, (std::vector<std::int64_t>{1, 3}));
    // all_numbers fails for the pair because row 1's close is missing, and integer_column fails
    // for the same reason.
    EXPECT_FALSE(all_numbers(table, 1, both));
    const std::vector<std::size_t> first = {0};
    EXPECT_TRUE(all_numbers(table, 1, first));
    EXPECT_FALSE(integer_column(table, 1, both, datetimes));
}

// Row order {1, 0} decides the output order. Each field is written at the Record stride from its
// own base offset.
TEST(JsonFields, ColumnsFillStridedMemory) {
    JsonRecordTable table({"datetime", "close"});
    ASSERT_TRUE(table.add(R"({"datetime":20240102093100,"close":10})"));
    ASSERT_TRUE(table.add(R"({"datetime":20240102093200,"close":10.5})"));
    ASSERT_TRUE(table.add(R"({"datetime":-1,"close":11})"));
    const std::vector<std::size_t> rows = {1, 0};
    // With the flag set, every value must be an integer that is not negative, so the -1 of row 2
    // fails.
    EXPECT_TRUE(all_numbers(table, 0, rows, true));
    EXPECT_FALSE(all_numbers(table, 0, std::vector<std::size_t>{2}, true));
    EXPECT_FALSE(all_numbers(table, 1, rows, true));  // a real is no integer

    struct Record {
        std::uint64_t datetime;
        double close;
    };
    std::vector<Record> records(2);
    auto* base = reinterpret_cast<std::byte*>(records.data());
    fill_unsigned(table, 0, rows, {base, sizeof(Record), rows.size()});
    fill_doubles(table, 1, rows, {base + sizeof(std::uint64_t), sizeof(Record), rows.size()});
    EXPECT_EQ(records[0].datetime, 20240102093200u);
    EXPECT_EQ(records[0].close, 10.5);
    EXPECT_EQ(records[1].datetime, 20240102093100u);
    // The integer close of 10 is written as the double 10.0.
    EXPECT_EQ(records[1].close, 10.0);
}

}  // namespace
}  // namespace morvane::core
