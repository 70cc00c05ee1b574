/*
 * Checks that convert_column casts one strided typed column into another the way NumPy casts do,
 * and that float-to-integer casts are refused. It also checks integer_at, which reads one element
 * as int64 only when it fits, and lower_bound, which searches a sorted column with a signed key.
 */
#include "core/column_convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace morvane::core {
namespace {

// Wraps a vector's storage without copying, so the vector must outlive the column; the stride
// defaults to one element, which makes the rows contiguous.
template <typename T>
TypedColumn column_of(const std::vector<T>& values, ElementType type,
                      std::ptrdiff_t stride = sizeof(T)) {
    return {type, {reinterpret_cast<const std::byte*>(values.data()), stride}};
}

TEST(ColumnConvert, IntegersWrapAndWidenLikeNumpyCasts) {
    const std::vector<std::int32_t> src{-1, 7};
    std::vector<std::uint64_t> dst(2);
    // An int32 of -1 is sign-extended and then reinterpreted, giving 2^64 - 1 in the uint64
    // destination.
    convert_column(column_of(src, ElementType::int32),
                   {ElementType::uint64, {reinterpret_cast<std::byte*>(dst.data()), 8}}, 2);
    EXPECT_EQ(dst[0], 18446744073709551615ULL);
    EXPECT_EQ(dst[1], 7U);

    std::vector<double> floats(2);
    convert_column(column_of(src, ElementType::int32),
                   {ElementType::float64, {reinterpret_cast<std::byte*>(floats.data()), 8}}, 2);
    EXPECT_EQ(floats[0], -1.0);
}

// Float-to-integer casts are reported as unsupported, and convert_column throws
// std::invalid_argument for them instead of truncating.
TEST(ColumnConvert, LeavesFloatToIntegerToNumpy) {
    EXPECT_FALSE(converts_like_numpy(ElementType::float64, ElementType::uint64));
    EXPECT_TRUE(converts_like_numpy(ElementType::uint64, ElementType::float64));
    EXPECT_TRUE(converts_like_numpy(ElementType::int8, ElementType::uint64));
    const std::vector<double> src{1.5};
    std::vector<std::uint64_t> dst(1);
    EXPECT_THROW(
        convert_column(column_of(src, ElementType::float64),
                       {ElementType::uint64, {reinterpret_cast<std::byte*>(dst.data()), 8}}, 1),
        std::invalid_argument);
}

// integer_at returns an empty optional for a uint64 above INT64_MAX and for any float column, even
// when the value is whole.
TEST(ColumnConvert, IntegerAtRefusesWhatInt64CannotHold) {
    const std::vector<std::uint64_t> big{5, 18446744073709551615ULL};
    EXPECT_EQ(integer_at(column_of(big, ElementType::uint64), 0), 5);
    EXPECT_FALSE(integer_at(column_of(big, ElementType::uint64), 1).has_value());
    const std::vector<double> floats{1.0};
    EXPECT_FALSE(integer_at(column_of(floats, ElementType::float64), 0).has_value());
}

// lower_bound returns the first index whose value is at least the key. A key of -1 gives 0 against
// an unsigned column instead of wrapping to a huge value.
TEST(ColumnConvert, LowerBoundAcrossSignedness) {
    const std::vector<std::uint32_t> dates{20240102, 20240103, 20240105};
    const auto column = column_of(dates, ElementType::uint32);
    EXPECT_EQ(lower_bound(column, 3, 20240101), 0U);
    EXPECT_EQ(lower_bound(column, 3, 20240103), 1U);
    EXPECT_EQ(lower_bound(column, 3, 20240104), 2U);
    // A key above every value returns the count, 3.
    EXPECT_EQ(lower_bound(column, 3, 20240106), 3U);
    EXPECT_EQ(lower_bound(column, 3, -1), 0U);
    // A count of zero returns 0 whatever the key.
    EXPECT_EQ(lower_bound(column, 0, 20240103), 0U);

    const std::vector<std::int64_t> signed_values{-5, 0, 5};
    EXPECT_EQ(lower_bound(column_of(signed_values, ElementType::int64), 3, -5), 0U);
    EXPECT_EQ(lower_bound(column_of(signed_values, ElementType::int64), 3, 1), 2U);
}

}  // namespace
}  // namespace morvane::core
