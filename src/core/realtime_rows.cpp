/*
 * Selects row positions of a real-time list by date-time or by trading date, derives the calendar
 * dates of those rows, and removes rows by date. dates_of and drop_dates work on a row vector and
 * a date vector in the same order, with one date per row. day_of_date_number reads a date_number
 * held as a double.
 */
#include "core/realtime_rows.hpp"

#include <algorithm>
#include <cmath>

#include "core/epoch_time.hpp"

namespace morvane::core {

std::vector<std::size_t> rows_from(std::span<const std::int64_t> datetimes,
                                   std::int64_t day_start) {
    std::vector<std::size_t> rows;
    rows.reserve(datetimes.size());
    for (std::size_t i = 0; i < datetimes.size(); ++i) {
        if (datetimes[i] >= day_start) rows.push_back(i);
    }
    return rows;
}

std::vector<std::size_t> rows_of_trading_date(std::span<const std::int64_t> trading_dates,
                                              std::int64_t trading_date) {
    std::vector<std::size_t> rows;
    rows.reserve(trading_dates.size());
    for (std::size_t i = 0; i < trading_dates.size(); ++i) {
        if (trading_dates[i] == trading_date) rows.push_back(i);
    }
    return rows;
}

std::vector<std::int64_t> dates_of(std::span<const std::int64_t> datetimes,
                                   std::span<const std::size_t> rows) {
    std::vector<std::int64_t> dates;
    dates.reserve(rows.size());
    for (const std::size_t row : rows)
        dates.push_back(floor_div(datetimes[row], 1000000));
    return dates;
}

std::vector<std::int64_t> distinct_in_order(std::span<const std::int64_t> values) {
    std::vector<std::int64_t> distinct;
    for (const std::int64_t value : values) {
        // Few distinct values (one to three dates): a linear look-up is fastest.
        if (distinct.empty() || distinct.back() != value) {
            if (std::find(distinct.begin(), distinct.end(), value) == distinct.end()) {
                distinct.push_back(value);
            }
        }
    }
    return distinct;
}

void drop_dates(std::vector<std::size_t>& rows, std::vector<std::int64_t>& row_dates,
                std::span<const std::int64_t> dropped) {
    if (dropped.empty()) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Compacts in place, with rows and row_dates moving together, so row_dates must hold at
        // least as many entries as rows. Rows 0 1 2 dated d1 d1 d2, with d1 dropped, leave only
        // row 2.
        if (std::find(dropped.begin(), dropped.end(), row_dates[i]) != dropped.end()) continue;
        rows[kept] = rows[i];
        row_dates[kept] = row_dates[i];
        ++kept;
    }
    rows.resize(kept);
    row_dates.resize(kept);
}

bool day_of_date_number(double value, std::int64_t& epoch_day) {
    // The range check comes before the cast, so only whole, non-negative values up to 99991231 are
    // converted to an unsigned integer. epoch_day is left unchanged when the function returns
    // false.
    if (!std::isfinite(value) || value != std::floor(value) || value < 0 || value > 99991231) {
        return false;
    }
    const auto number = static_cast<std::uint64_t>(value);
    const auto day = epoch_day_of_number(number);
    if (!day) return false;
    epoch_day = *day;
    return true;
}

}  // namespace morvane::core
