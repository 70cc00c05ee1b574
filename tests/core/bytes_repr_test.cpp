/*
 * Checks that measure_bytes_repr and write_bytes_repr together print a byte string as a Python
 * bytes literal: a b prefix, a quote picked from the quotes inside, and escapes for backslashes,
 * quotes, control bytes and high bytes. Each case goes through repr_of, which runs both steps.
 */
#include "core/bytes_repr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::core {
namespace {

// Sizes the buffer from the measured length only, so the end pointer check fails if the writer
// produces more or fewer bytes than the measure promised.
std::string repr_of(std::string_view bytes) {
    const BytesRepr repr = measure_bytes_repr(bytes);
    std::string out(repr.size, '\0');
    const char* end = write_bytes_repr(bytes, repr, out.data());
    EXPECT_EQ(static_cast<std::size_t>(end - out.data()), repr.size);
    return out;
}

TEST(BytesRepr, PrintableTextStaysAsItIs) {
    EXPECT_EQ(repr_of(""), "b''");
    EXPECT_EQ(repr_of("tick_600000.XSHG"), "b'tick_600000.XSHG'");
    EXPECT_EQ(repr_of(R"({"last": 10.5, "asks": [1, 2]})"), R"(b'{"last": 10.5, "asks": [1, 2]}')");
}

// The quote choice depends only on which quote kinds appear anywhere in the input.
TEST(BytesRepr, QuotesAreChosenAndEscapedLikeTheInterpreter) {
    // single quotes only: printed between double quotes, unescaped
    EXPECT_EQ(repr_of("it's"), R"(b"it's")");
    // both kinds: single quotes around, the single ones escaped
    EXPECT_EQ(repr_of(R"(it's "x")"), R"(b'it\'s "x"')");
    // A lone single quote still forces escaping once a double quote is also present.
    EXPECT_EQ(repr_of(R"('")"), R"(b'\'"')");
    // With only double quotes inside, single quotes go around and nothing is escaped.
    EXPECT_EQ(repr_of(R"(")"), R"(b'"')");
}

TEST(BytesRepr, ControlAndHighBytesAreEscaped) {
    EXPECT_EQ(repr_of("a\\b"), R"(b'a\\b')");
    EXPECT_EQ(repr_of("\t\n\r"), R"(b'\t\n\r')");
    // The explicit length of 6 is needed because a plain literal would end the string at the
    // leading NUL byte.
    EXPECT_EQ(repr_of(std::string("\0\x01\x1f\x7f\x80\xff", 6)), R"(b'\x00\x01\x1f\x7f\x80\xff')");
    // Space and tilde mark the two ends of the printable range that passes through unescaped.
    EXPECT_EQ(repr_of(" ~"), "b' ~'");
}

// Builds all 256 byte values in order, so every escape rule and the printable range are checked
// against one reference line.
TEST(BytesRepr, EveryByteValue) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    // repr(bytes(range(256))) as the interpreter prints it
    const std::string expected =
        R"(b'\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12)"
        R"(\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f !"#$%&\'()*+,-./012)"
        R"(3456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxy)"
        R"(z{|}~\x7f\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8)"
        R"(f\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xa)"
        R"(1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf\xb0\xb1\xb2\xb)"
        R"(3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf\xc0\xc1\xc2\xc3\xc4\xc)"
        R"(5\xc6\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd)"
        R"(7\xd8\xd9\xda\xdb\xdc\xdd\xde\xdf\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe)"
        R"(9\xea\xeb\xec\xed\xee\xef\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xf)"
        R"(b\xfc\xfd\xfe\xff')";
    EXPECT_EQ(repr_of(all), expected);
}

}  // namespace
}  // namespace morvane::core
