// Strided views over numeric columns held in foreign memory.
//
// Columns come out of packed records (a field of a structured array), so an
// element may sit at any byte offset and consecutive elements any number of
// bytes apart, backwards included. Loads and stores go through memcpy: that is
// well defined for unaligned data and compiles to a plain move on x86-64.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace morvane::core {

// `size` elements of type T (const T for read-only), element i at
// `data + i * stride` bytes.
template <typename T>
class StridedView {
  public:
    using value_type = std::remove_const_t<T>;
    using byte_type = std::conditional_t<std::is_const_v<T>, const std::byte, std::byte>;

    StridedView() = default;
    StridedView(byte_type* data, std::ptrdiff_t stride, std::size_t size)
        : data_(data), stride_(stride), size_(size) {}
    // A contiguous run of elements.
    StridedView(T* first, std::size_t size)
        : StridedView(reinterpret_cast<byte_type*>(first), sizeof(T), size) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::ptrdiff_t stride() const { return stride_; }
    byte_type* data() const { return data_; }

    value_type operator[](std::size_t i) const {
        value_type value;
        std::memcpy(&value, address(i), sizeof(value_type));
        return value;
    }

    void store(std::size_t i, value_type value) const requires(!std::is_const_v<T>) {
        std::memcpy(address(i), &value, sizeof(value_type));
    }

    // Elements from `first` on.
    StridedView subview(std::size_t first, std::size_t count) const {
        return StridedView(address(first), stride_, count);
    }

  private:
    byte_type* address(std::size_t i) const {
        return data_ + static_cast<std::ptrdiff_t>(i) * stride_;
    }

    byte_type* data_ = nullptr;
    std::ptrdiff_t stride_ = 0;
    std::size_t size_ = 0;
};

// A column whose elements are opaque bytes of a fixed size (any element type
// that is copied, never computed on).
struct ByteColumn {
    const std::byte* data = nullptr;
    std::ptrdiff_t stride = 0;
};

struct MutableByteColumn {
    std::byte* data = nullptr;
    std::ptrdiff_t stride = 0;
};

}  // namespace morvane::core
