// The numeric element types columns hold, and the dispatch from such a type
// to code written once for every C++ type.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace morvane::core {

// Element types the column kernels compute on (native byte order).
enum class ElementType : std::uint8_t {
    float64,
    float32,
    int64,
    uint64,
    int32,
    uint32,
    int16,
    uint16,
    int8,
    uint8,
};

// Calls `f(T{})` with T the C++ type of `type`.
template <typename F>
decltype(auto) visit_type(ElementType type, F&& f) {
    switch (type) {
        case ElementType::float64:
            return f(double{});
        case ElementType::float32:
            return f(float{});
        case ElementType::int64:
            return f(std::int64_t{});
        case ElementType::uint64:
            return f(std::uint64_t{});
        case ElementType::int32:
            return f(std::int32_t{});
        case ElementType::uint32:
            return f(std::uint32_t{});
        case ElementType::int16:
            return f(std::int16_t{});
        case ElementType::uint16:
            return f(std::uint16_t{});
        case ElementType::int8:
            return f(std::int8_t{});
        case ElementType::uint8:
            return f(std::uint8_t{});
    }
    throw std::logic_error("unknown element type");
}

}  // namespace morvane::core
