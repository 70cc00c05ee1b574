/*
 * Tests the fixed tick record layout and the conversion of typed source columns into it. fields()
 * lists the record's fields in order, with offsets and scales. fill_scaled converts one column
 * into a strided output column, dividing by the scale in double and checking uint32 targets. It
 * returns the index of a row that does not fit, or empty when all rows fit. fill_fields runs
 * several such jobs over all rows and reports the job and row of a failure. split_datetime64
 * splits nanosecond epoch stamps into date and time numbers.
 */
#include "core/tick_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace morvane::core::ticks {
namespace {

template <typename T>
TypedColumn column_of(const std::vector<T>& values, ElementType type) {
    // The stride is sizeof(T), so the column reads the vector's elements one after another.
    return {type, {reinterpret_cast<const std::byte*>(values.data()), sizeof(T)}};
}

TEST(TickRecord, FieldsInRecordOrder) {
    const auto& all = fields();
    ASSERT_EQ(all.size(), 28U);
    EXPECT_EQ(all[0].name, "date");
    EXPECT_EQ(all[1].name, "time");
    EXPECT_EQ(all[8].name, "a1");
    EXPECT_EQ(all[9].name, "b1");
    EXPECT_EQ(all[10].name, "a2");
    EXPECT_EQ(all[17].name, "b5");
    EXPECT_EQ(all[18].name, "a1_v");
    EXPECT_EQ(all[27].name, "b5_v");
    // The last field's offset plus 8 bytes equals kRecordSize, so the fields end exactly at the
    // record's end.
    EXPECT_EQ(all[27].offset + 8, kRecordSize);
    int scaled = 0;
    for (const Field& field : all)
        scaled += field.scale == kPriceScale;
    // Exactly 13 of the 28 fields carry the price scale, and the other fields are converted
    // without it.
    EXPECT_EQ(scaled, 13);
}

TEST(TickRecord, DividesFloat32InDouble) {
    const std::vector<float> stored{123456.0F, 100001.0F, 10000.0F};
    std::vector<double> out(3);
    const auto bad =
        fill_scaled(column_of(stored, ElementType::float32), 10000.0, FieldType::float64,
                    {reinterpret_cast<std::byte*>(out.data()), sizeof(double)}, 3);
    EXPECT_FALSE(bad.has_value());
    EXPECT_EQ(out[0], 12.3456);
    // The float32 value is widened to double before dividing, so 100001 / 10000 gives the double
    // nearest 10.0001.
    EXPECT_EQ(out[1], 10.0001);  // not 10.000100135803223, the float32 quotient
    EXPECT_EQ(out[2], 1.0);
}

TEST(TickRecord, DividesIntegersInDouble) {
    const std::vector<std::int32_t> stored{123456, -5};
    std::vector<double> out(2);
    fill_scaled(column_of(stored, ElementType::int32), 10000.0, FieldType::float64,
                {reinterpret_cast<std::byte*>(out.data()), sizeof(double)}, 2);
    // Signed integers keep their sign through the division: -5 / 10000 gives -0.0005.
    EXPECT_EQ(out[0], 12.3456);
    EXPECT_EQ(out[1], -0.0005);
}

TEST(TickRecord, Uint32FieldsTakeOnlyWholeNumbersInRange) {
    std::vector<std::uint32_t> out(3);
    const MutableByteColumn dst{reinterpret_cast<std::byte*>(out.data()), sizeof(std::uint32_t)};

    const std::vector<std::int64_t> good{0, 20240102, 4294967295LL};
    // 4294967295, the largest uint32, fits, so the result is empty.
    EXPECT_FALSE(fill_scaled(column_of(good, ElementType::int64), 1.0, FieldType::uint32, dst, 3));
    EXPECT_EQ(out[2], 4294967295U);

    const std::vector<std::int64_t> negative{1, -1, 2};
    // A negative value fails at row 1, and 4294967296, one past the largest uint32, fails at row
    // 2.
    EXPECT_EQ(fill_scaled(column_of(negative, ElementType::int64), 1.0, FieldType::uint32, dst, 3),
              1U);
    const std::vector<std::uint64_t> large{1, 2, 4294967296ULL};
    EXPECT_EQ(fill_scaled(column_of(large, ElementType::uint64), 1.0, FieldType::uint32, dst, 3),
              2U);
    const std::vector<double> nan{std::nan(""), 1, 2};
    // NaN fails at row 0 and a fractional value at row 1, while whole doubles within range convert
    // exactly.
    EXPECT_EQ(fill_scaled(column_of(nan, ElementType::float64), 1.0, FieldType::uint32, dst, 3),
              0U);
    const std::vector<double> fraction{1, 93000000.5, 2};
    EXPECT_EQ(
        fill_scaled(column_of(fraction, ElementType::float64), 1.0, FieldType::uint32, dst, 3), 1U);
    const std::vector<double> whole{20240102.0, 93000500.0, 0.0};
    EXPECT_FALSE(
        fill_scaled(column_of(whole, ElementType::float64), 1.0, FieldType::uint32, dst, 3));
    EXPECT_EQ(out[1], 93000500U);
}

TEST(TickRecord, FillsFieldsBlockByBlockAndReportsTheFirstBadRow) {
    // Two fields over more rows than one block: a time column and a price
    // column stored x 10000.
    constexpr std::size_t kRows = 1000;
    std::vector<std::int64_t> times(kRows), prices(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        times[i] = 93000000 + static_cast<std::int64_t>(i);
        prices[i] = 100000 + static_cast<std::int64_t>(i);
    }
    struct Record {
        std::uint32_t time;
        std::uint32_t pad;
        double price;
    };
    std::vector<Record> out(kRows);
    // Both jobs use the stride of the whole Record, so each writes its own field of every record
    // without touching the other.
    const std::ptrdiff_t stride = sizeof(Record);
    std::vector<FieldJob> jobs{
        {column_of(times, ElementType::int64),
         1.0,
         FieldType::uint32,
         {reinterpret_cast<std::byte*>(&out[0].time), stride}},
        {column_of(prices, ElementType::int64),
         10000.0,
         FieldType::float64,
         {reinterpret_cast<std::byte*>(&out[0].price), stride}},
    };
    EXPECT_FALSE(fill_fields(jobs, kRows).has_value());
    for (std::size_t i = 0; i < kRows; ++i) {
        ASSERT_EQ(out[i].time, 93000000U + i);
        // Each price must equal the double quotient exactly.
        ASSERT_EQ(out[i].price, static_cast<double>(prices[i]) / 10000.0);
    }

    // A single negative time makes the uint32 job fail, which the result reports as job 0, row
    // 700.
    times[700] = -1;
    const auto bad = fill_fields(jobs, kRows);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->job, 0U);
    EXPECT_EQ(bad->row, 700U);
}

TEST(TickRecord, SplitsDatetime64IntoDateAndTimeNumbers) {
    // 2024-01-02 09:30:01.123456789, 1969-12-31 23:59:59.999, 2000-02-29 00:00
    const std::vector<std::int64_t> stamps{1704187801123456789LL, -1000000LL, 951782400000000000LL};
    std::vector<std::uint32_t> dates(3), times(3);
    ASSERT_TRUE(
        split_datetime64({stamps.data(), stamps.size()}, {dates.data(), 3}, {times.data(), 3}));
    EXPECT_EQ(dates, (std::vector<std::uint32_t>{20240102, 19691231, 20000229}));
    EXPECT_EQ(times, (std::vector<std::uint32_t>{93001123, 235959999, 0}));

    // Zero alone would be a valid epoch instant, so the false result comes from the minimum int64
    // value.
    const std::vector<std::int64_t> nat{0, std::numeric_limits<std::int64_t>::min()};
    EXPECT_FALSE(split_datetime64({nat.data(), 2}, {dates.data(), 2}, {times.data(), 2}));
}

}  // namespace
}  // namespace morvane::core::ticks
