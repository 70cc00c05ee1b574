// A scanner for the plain JSON texts publishers send (an object of numbers,
// strings, lists and nested objects, written in ASCII), as a flat list of
// tokens that a builder turns into values.
//
// It accepts only texts that the interpreter's standard JSON decoder reads
// without error and without anything the builder would have to imitate:
// no NaN or Infinity, no \u escapes, no byte outside ASCII, integers of at
// most 18 digits, numbers of at most 63 characters, nesting at most 16 deep.
// Anything else is declined (nullopt), and the caller decodes the text with
// the standard decoder itself, which then gives the value or the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::core {

struct JsonToken {
    enum class Kind : std::uint8_t {
        object,  // `size` members follow (key, value, key, value ...)
        array,   // `size` elements follow
        string,  // the text between the quotes; `escaped` when it holds escapes
        integer,
        real,
        true_value,
        false_value,
        null,
    };
    Kind kind;
    bool escaped = false;
    std::uint32_t begin = 0;  // where the token's text starts
    std::uint32_t size = 0;   // length of its text, or the member/element count
};

// The tokens of a text that is one JSON object (surrounding white space
// allowed), in document order; nullopt when the text is declined.
std::optional<std::vector<JsonToken>> scan_json_object(std::string_view text);

// The characters of a string token with its escapes resolved (only the
// one-character escapes the scanner accepts).
std::string unescape_json_string(std::string_view raw);

// The value of a real number's text when it can be had exactly without a
// general conversion: at most 15 significant digits scaled by a power of ten
// of at most 22 (both exact in a double, so one division or multiplication
// rounds correctly, as any correctly rounding conversion would). nullopt for
// any other number.
std::optional<double> exact_small_decimal(std::string_view number);

}  // namespace morvane::core
