#include "core/bytes_repr.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace morvane::core {

namespace {

// Printed width of each byte, the quotes aside (counted separately).
constexpr std::array<std::uint8_t, 256> kWidth = [] {
    std::array<std::uint8_t, 256> width{};
    for (int c = 0; c < 256; ++c) {
        if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
            width[c] = 2;
        } else if (c < ' ' || c >= 0x7f) {
            width[c] = 4;
        } else {
            width[c] = 1;
        }
    }
    return width;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// Whether every byte prints as itself between single quotes (printable
// ASCII other than the single quote and the backslash), as in most texts.
// Written without early exits so that the compiler vectorises it.
bool prints_as_itself(std::string_view bytes) {
    unsigned special = 0;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        special |= static_cast<unsigned>(c < ' ') | static_cast<unsigned>(c >= 0x7f) |
                   static_cast<unsigned>(c == '\'') | static_cast<unsigned>(c == '\\');
    }
    return special == 0;
}

}  // namespace

BytesRepr measure_bytes_repr(std::string_view bytes) {
    if (prints_as_itself(bytes)) return {'\'', bytes.size() + 3, true};
    std::size_t size = 3;  // b''
    std::size_t single_quotes = 0;
    std::size_t double_quotes = 0;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        size += kWidth[c];
        single_quotes += c == '\'';
        double_quotes += c == '"';
    }
    // Single quotes unless the value holds single quotes and no double ones;
    // only the chosen quote is escaped.
    if (single_quotes != 0 && double_quotes == 0) return {'"', size};
    return {'\'', size + single_quotes};
}

char* write_bytes_repr(std::string_view bytes, const BytesRepr& repr, char* out) {
    *out++ = 'b';
    *out++ = repr.quote;
    if (repr.verbatim) {
        std::memcpy(out, bytes.data(), bytes.size());
        out += bytes.size();
        *out++ = repr.quote;
        return out;
    }
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (kWidth[c] == 1) {
            if (c == static_cast<unsigned char>(repr.quote)) *out++ = '\\';
            *out++ = static_cast<char>(c);
        } else if (kWidth[c] == 2) {
            *out++ = '\\';
            *out++ = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHexDigits[c >> 4];
            *out++ = kHexDigits[c & 0xf];
        }
    }
    *out++ = repr.quote;
    return out;
}

}  // namespace morvane::core
