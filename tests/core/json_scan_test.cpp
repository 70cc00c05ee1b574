/*
 * Tests for a scanner that splits one JSON object into a flat list of tokens in document order.
 * Each token has a kind, plus a begin offset and a size into the scanned text. The scanner takes
 * only a narrow subset of JSON: ASCII text, one-character escapes, integers of up to 18 digits and
 * a bounded nesting depth. For anything else it returns an empty result, so the caller falls back
 * to a general decoder. Two helpers are also tested: one unescapes string contents, and one
 * converts a number only when its value is exact, checked against strtod.
 */
#include "core/json_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace morvane::core {
namespace {

using Kind = JsonToken::Kind;

// The token's begin and size are offsets into the text that was scanned, so the token must come
// from scanning this same text.
std::string text_of(std::string_view text, const JsonToken& token) {
    return std::string(text.substr(token.begin, token.size));
}

TEST(JsonScan, TokensOfATickInDocumentOrder) {
    const std::string_view text =
        R"( {"date": 20240102, "last": -10.5e-1, "asks": [1, 2.0], "x": {"ok": true}, "n": null} )";
    const auto tokens = scan_json_object(text);
    ASSERT_TRUE(tokens);
    // The 15 tokens are the outer object followed by each key and value in turn, with the members
    // of nested containers placed right after their container token.
    ASSERT_EQ(tokens->size(), 15U);
    EXPECT_EQ((*tokens)[0].kind, Kind::object);
    // For containers, size counts direct members rather than bytes: five key-value pairs here, two
    // elements for the array and one pair for the inner object.
    EXPECT_EQ((*tokens)[0].size, 5U);
    // A string token spans only the characters between the quotes, so the key comes back without
    // them.
    EXPECT_EQ(text_of(text, (*tokens)[1]), "date");
    EXPECT_EQ((*tokens)[2].kind, Kind::integer);
    EXPECT_EQ(text_of(text, (*tokens)[2]), "20240102");
    EXPECT_EQ((*tokens)[4].kind, Kind::real);
    EXPECT_EQ(text_of(text, (*tokens)[4]), "-10.5e-1");
    EXPECT_EQ((*tokens)[6].kind, Kind::array);
    EXPECT_EQ((*tokens)[6].size, 2U);
    EXPECT_EQ((*tokens)[7].kind, Kind::integer);
    EXPECT_EQ((*tokens)[8].kind, Kind::real);
    // Index 10 is the inner object because the array at 6 and its two elements at 7 and 8 come
    // before the key "x" at 9.
    EXPECT_EQ((*tokens)[10].kind, Kind::object);
    EXPECT_EQ((*tokens)[10].size, 1U);
    EXPECT_EQ((*tokens)[12].kind, Kind::true_value);
    EXPECT_EQ((*tokens)[14].kind, Kind::null);
}

// The accepted inputs include whitespace around the object, empty nested containers, negative
// zero, every exponent form, a duplicate key "a" and 18-digit integers of either sign.
TEST(JsonScan, AcceptsTheStandardGrammar) {
    for (const char* text : {"{}", " \t\r\n{ } \n", R"({"a": []})", R"({"a":[[],{}]})",
                             R"({"a": 0, "b": -0, "c": 0.5, "d": 1E5, "e": 1e+5, "f": 1e-5})",
                             R"({"a": "", "b": "\"\\\/\b\f\n\r\t", "a": false})",
                             R"({"a": 123456789012345678, "b": -123456789012345678})"}) {
        EXPECT_TRUE(scan_json_object(text)) << text;
    }
}

TEST(JsonScan, DeclinesWhatItLeavesToTheStandardDecoder) {
    for (const char* text : {
             "",
             "[1, 2]",
             "1",
             "\"text\"",
             "{",
             "{} x",
             "{}{}",  // not one object
             R"({"a": 1,})",
             R"({"a": [1,]})",
             R"({,})",
             R"({"a" 1})",  // broken syntax
             R"({a: 1})",
             R"({'a': 1})",
             R"({"a": tru})",
             R"({"a": nul})",  // not JSON
             R"({"a": 01})",
             R"({"a": 1.})",
             R"({"a": .5})",
             R"({"a": 1e})",
             R"({"a": 1e+})",
             R"({"a": -})",
             R"({"a": +1})",
             R"({"a": --1})",
             R"({"a": NaN})",
             R"({"a": Infinity})",
             R"({"a": -Infinity})",  // constants
             R"({"a": "\u0041"})",
             R"({"a": "\x"})",
             R"({"a": "tab	in"})",  // escapes, control
             "{\"a\": \"caf\xc3\xa9\"}",
             "\xef\xbb\xbf{}",                 // beyond ASCII
             R"({"a": 1234567890123456789})",  // 19 digits
             R"({"a": 1.00000000000000000000000000000000000000000000000000000000000001})",
         }) {
        EXPECT_FALSE(scan_json_object(text)) << text;
    }
}

TEST(JsonScan, NestingDepthIsBounded) {
    // The outer object plus 15 arrays makes 16 levels and passes; the extra "[1]" on the second
    // try makes 17 levels, which is declined.
    std::string deep = "{\"a\": ";
    for (int i = 0; i < 15; ++i)
        deep += "[";
    const std::string closing(15, ']');
    EXPECT_TRUE(scan_json_object(deep + "1" + closing + "}"));
    EXPECT_FALSE(scan_json_object(deep + "[1]" + closing + "}"));
}

TEST(JsonScan, UnescapesOneCharacterEscapes) {
    // Each two-character escape becomes its single character, and \/ becomes a plain slash. Text
    // without a backslash comes back unchanged.
    EXPECT_EQ(unescape_json_string(R"(a\"b\\c\/d\be\ff\ng\rh\ti)"), "a\"b\\c/d\be\ff\ng\rh\ti");
    EXPECT_EQ(unescape_json_string("plain"), "plain");
}

TEST(JsonScan, SmallDecimalsConvertLikeACorrectlyRoundingParser) {
    for (const char* number :
         {"10.6", "-10.5e-1", "0.1", "0.3", "10500.0", "1e22", "-0.0", "0.0e999", "123456789012345",
          "0.000001", "9007199254740.99", "1E+5", "2.5e-21", "4.35"}) {
        const auto value = exact_small_decimal(number);
        ASSERT_TRUE(value) << number;
        // Equality with strtod means the result must be the correctly rounded double. The signbit
        // check follows because -0.0 compares equal to 0.0.
        EXPECT_EQ(*value, std::strtod(number, nullptr)) << number;
        EXPECT_EQ(std::signbit(*value), std::signbit(std::strtod(number, nullptr))) << number;
    }
    // A fixed seed keeps the 100000 random cases the same on every run. Mantissas below 10^15 and
    // powers of ten up to 10^22 are all exact doubles.
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<std::uint64_t> mantissa(0, 999999999999999ULL);
    std::uniform_int_distribution<int> scale(-22, 22);
    for (int i = 0; i < 100000; ++i) {
        const std::string number =
            std::to_string(mantissa(random)) + "e" + std::to_string(scale(random));
        const auto value = exact_small_decimal(number);
        ASSERT_TRUE(value) << number;
        ASSERT_EQ(*value, std::strtod(number.c_str(), nullptr)) << number;
    }
}

TEST(JsonScan, OtherDecimalsAreLeftToTheGeneralConversion) {
    // These lie beyond that exact range: exponents past 22, 16 significant digits, or values at
    // and past the limits of double. Each must return empty so the general conversion handles it.
    for (const char* number : {"1e23", "1e-23", "1234567890123456", "0.1234567890123456",
                               "1.7976931348623157e308", "5e-324", "1e1000"}) {
        EXPECT_FALSE(exact_small_decimal(number)) << number;
    }
}

}  // namespace
}  // namespace morvane::core
