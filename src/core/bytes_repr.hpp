// The printable form the interpreter gives a bytes value (its `repr`): b'...'
// with quotes chosen the interpreter's way, backslash escapes for the quote,
// the backslash, tab, line feed and carriage return, and \xhh for every other
// byte outside the printable ASCII range.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvane::core {

// How one bytes value prints: its quote character and printed length.
struct BytesRepr {
    char quote = '\'';
    std::size_t size = 0;
    bool verbatim = false;  // every byte prints as itself
};

// The quote and length of the printed form of `bytes`.
BytesRepr measure_bytes_repr(std::string_view bytes);

// Writes the printed form measured by `measure_bytes_repr` at `out` (room for
// `repr.size` characters, all ASCII) and answers the end of what it wrote.
char* write_bytes_repr(std::string_view bytes, const BytesRepr& repr, char* out);

}  // namespace morvane::core
