// Minute bars of backtests, from the HDF5 minute-bar store.
//
// A day's bars are read whole once (and kept by the day cache); a query at a
// moment takes the bars stamped up to it, so a backtest never sees a bar
// before its minute has passed. Bars carry the day's limit prices: those the
// file stores, else those of the day bar.
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/day_rows.hpp"
#include "modules/pellwick/pellwick.hpp"
#include "py/capi.hpp"
#include "py/numpy_struct.hpp"

namespace pellwick {

namespace {

namespace numpy = morvane::py::numpy;

constexpr std::int64_t kNoMinuteData = 19800101;  // the store's date range without a file
constexpr const char* kLimitFields[] = {"limit_up", "limit_down"};

constexpr const char* kMinuteFile = "minute-bar";

pb::object minute_file_path(const pb::object& self, const pb::handle& order_book_id) {
    return self.attr("_minute_bar_store").attr("_get_h5_file_path")(order_book_id);
}

// A minute-bar folder that is not there (none in the bundle, a mistyped
// path) leaves every instrument without a file: the first read that finds
// none says so once, through the host's system_log, naming the folder.
void report_missing_minute_folder(const pb::object& self) {
    const pb::object folder = self.attr("_missing_minute_folder");
    if (folder.is_none()) return;
    pb::setattr(self, "_missing_minute_folder", pb::none());
    names["system_log"].attr("warning")(
        pb::str("There is no minute-bar folder at {}: no minute bars are read").format(folder));
}

// The field names of the instrument's minute-bar file, in stored order, or
// None when it has no file (remembered per instrument).
pb::object stored_fields(const pb::object& self, const pb::object& order_book_id) {
    const pb::dict known = self.attr("_minute_fields");
    if (known.contains(order_book_id)) return known[order_book_id];
    pb::object path;
    try {
        path = minute_file_path(self, order_book_id);
    } catch (pb::error_already_set& error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
        known[order_book_id] = pb::none();
        report_missing_minute_folder(self);
        return pb::none();
    }
    pb::object fields = read_instrument_file(
        kMinuteFile, order_book_id, [&] { return path; },
        [&] {
            const OpenFile file(path);
            return pb::object(pb::list(file.file()[pb::str("data")].attr("dtype").attr("names")));
        });
    known[order_book_id] = fields;
    return fields;
}

// (first, last) YYYYMMDD of the instrument's bars (remembered per instrument),
// with h5py's error for a file that cannot be read.
std::pair<std::int64_t, std::int64_t> stored_minute_range(const pb::object& self,
                                                          const pb::handle& order_book_id) {
    const pb::dict known = self.attr("_minute_ranges");
    if (!known.contains(order_book_id)) {
        known[order_book_id] = self.attr("_minute_bar_store").attr("get_date_range")(order_book_id);
    }
    const auto range = known[order_book_id].cast<std::pair<std::int64_t, std::int64_t>>();
    if (range.first == kNoMinuteData && range.second == kNoMinuteData) {
        report_missing_minute_folder(self);
    }
    return range;
}

// The same, with a file that cannot be read named in the error.
std::pair<std::int64_t, std::int64_t> minute_range(const pb::object& self,
                                                   const pb::object& order_book_id) {
    return read_instrument_file(
        kMinuteFile, order_book_id, [&] { return minute_file_path(self, order_book_id); },
        [&] { return stored_minute_range(self, order_book_id); });
}

// How many of the bars are stamped at or before `limit` (bars in time order).
std::size_t rows_not_after(const pb::object& bars, std::uint64_t limit) {
    const numpy::Records records(bars, "bars");
    const numpy::Field stamp = records.field(pb::str("datetime"));
    const numpy::Column column = records.column(stamp, records.memory().length);
    if (stamp.element_type == morvane::core::ElementType::uint64 ||
        stamp.element_type == morvane::core::ElementType::int64) {
        const morvane::core::StridedView<const std::int64_t> stamps(column.data, column.stride,
                                                                    column.length);
        return morvane::core::count_not_after(stamps, static_cast<std::int64_t>(limit));
    }
    return names["np"]
        .attr("searchsorted")(records.column_array(stamp, column.length), limit, "right")
        .cast<std::size_t>();
}

pb::object day_bars(const pb::object& self, const pb::object& instrument, std::int64_t date) {
    return self.attr("_day_minute_bars")(instrument, date);
}

std::size_t length(const pb::object& array) {
    return pb::len(array);
}

pb::object head(const pb::object& bars, std::size_t rows) {
    return bars[pb::slice(0, static_cast<pb::ssize_t>(rows), 1)];
}

// The day's bars stamped up to `moment`, or nothing.
std::optional<pb::object> bars_until(const pb::object& self, const pb::object& instrument,
                                     std::int64_t date, std::uint64_t moment) {
    const pb::object bars = day_bars(self, instrument, date);
    if (bars.is_none()) return std::nullopt;
    const std::size_t rows = rows_not_after(bars, moment);
    if (rows == 0) return std::nullopt;
    return head(bars, rows);
}

pb::object field_or_nan(const pb::object& record, const char* name) {
    if (record.is_none()) return pb::float_(std::numeric_limits<double>::quiet_NaN());
    const pb::object field_names = record.attr("dtype").attr("names");
    if (field_names.is_none() || !field_names.contains(name)) {
        return pb::float_(std::numeric_limits<double>::quiet_NaN());
    }
    return record[pb::str(name)];
}

}  // namespace

pb::object day_minute_bars(const pb::object& self, const pb::object& instrument,
                           const pb::object& date) {
    const pb::object order_book_id = instrument.attr("order_book_id");
    const pb::object fields = stored_fields(self, order_book_id);
    if (fields.is_none()) return pb::none();
    pb::object bars = read_instrument_file(
        kMinuteFile, order_book_id, [&] { return minute_file_path(self, order_book_id); },
        [&] {
            return self.attr("_minute_bar_store")
                .attr("get_minute_bar")(order_book_id, date, fields);
        });
    if (bars.is_none() || bars.attr("dtype").attr("names").is_none()) return pb::none();
    // The store leaves the limit fields it does not read unwritten.
    pb::object day_bar;
    for (const char* name : kLimitFields) {
        if (fields.contains(name)) continue;
        if (!day_bar) {
            day_bar = self.attr("get_bar")(
                instrument, datetime_of_number(date.cast<std::uint64_t>() * 1000000), "1d");
        }
        bars[pb::str(name)] = field_or_nan(day_bar, name);
    }
    return bars;
}

pb::object minute_history(const pb::object& self, const pb::object& instrument,
                          const pb::object& bar_count, const pb::object& frequency,
                          const pb::object& fields, const pb::object& dt,
                          const pb::object& include_now) {
    const auto resample = morvane::py::frequency_minutes(frequency).cast<long long>();
    const pb::object fields_ =
        PyUnicode_Check(fields.ptr()) ? pb::object(pb::make_tuple(fields)) : fields;
    const auto wanted = bar_count.cast<long long>();

    const auto [first, last] = minute_range(self, instrument.attr("order_book_id"));
    if (first == kNoMinuteData && last == kNoMinuteData) return pb::none();
    const std::int64_t today = trading_date_of(self, dt);
    const std::uint64_t moment = datetime_number(dt);

    pb::list parts;  // newest day first
    long long need = wanted;
    for (const std::int64_t date : trading_dates_back(self, today, first)) {
        std::optional<pb::object> bars;
        if (date == today) {
            bars = bars_until(self, instrument, date, moment);
        } else {
            const pb::object whole = day_bars(self, instrument, date);
            if (!whole.is_none() && length(whole) > 0) bars = whole;
        }
        if (!bars) continue;
        if (resample != 1) {
            // A day still going on keeps its incomplete last bar only when asked to.
            const bool include_last = date != today || pb::bool_(include_now);
            bars = names["resample_bars"](instrument, *bars, fields_, resample, include_last);
        }
        const pb::object part = fields.is_none() ? *bars : pb::object((*bars)[fields]);
        parts.append(part);
        need -= static_cast<long long>(length(part));
        if (need <= 0) break;
    }
    if (parts.empty()) return pb::none();
    parts.attr("reverse")();
    const pb::object joined = names["np"].attr("hstack")(parts);
    const auto rows = static_cast<long long>(length(joined));
    if (rows == 0 || wanted <= 0) return pb::none();
    return joined[pb::slice(std::max(0LL, rows - wanted), rows, 1)];
}

pb::object minute_bar(const pb::object& self, const pb::object& instrument, const pb::object& dt) {
    const std::int64_t today = trading_date_of(self, dt);
    const std::uint64_t moment = datetime_number(dt);
    // The bar in force at `dt`: today's latest so far, else the previous
    // trading day's last one (before today's first bar).
    for (const std::int64_t date : trading_dates_back(self, today, 0, 2)) {
        if (std::optional<pb::object> bars = bars_until(self, instrument, date, moment)) {
            return (*bars)[pb::int_(-1)].attr("copy")();  // the day's bars stay as read
        }
        if (date != today) break;
    }
    return pb::none();
}

pb::object minute_snapshot(const pb::object& self, const pb::object& instrument,
                           const pb::object& dt) {
    const std::int64_t today = trading_date_of(self, dt);
    const std::optional<pb::object> bars = bars_until(self, instrument, today, datetime_number(dt));
    if (!bars) return pb::none();
    const pb::object last = (*bars)[pb::int_(-1)];
    const pb::object field_names = bars->attr("dtype").attr("names");
    const auto column = [&](const char* name) { return (*bars)[pb::str(name)]; };
    pb::dict snapshot;
    snapshot["datetime"] = datetime_of_number(last[pb::str("datetime")].cast<std::uint64_t>());
    snapshot["trading_date"] = date_of_number(today);
    if (field_names.contains("open")) snapshot["open"] = column("open")[pb::int_(0)];
    if (field_names.contains("close")) snapshot["last"] = last[pb::str("close")];
    if (field_names.contains("high")) snapshot["high"] = column("high").attr("max")();
    if (field_names.contains("low")) snapshot["low"] = column("low").attr("min")();
    for (const char* name : {"volume", "total_turnover"}) {
        if (field_names.contains(name)) snapshot[name] = column(name).attr("sum")();
    }
    for (const char* name : {"limit_up", "limit_down", "open_interest"}) {
        if (field_names.contains(name)) snapshot[name] = last[pb::str(name)];
    }
    return names["TickObject"](instrument, snapshot);
}

pb::object trading_minutes(const pb::object& self, const pb::object& instrument,
                           const pb::object& trading_dt) {
    pb::list minutes;
    const pb::object bars = day_bars(self, instrument, date_number(trading_dt));
    if (bars.is_none()) return minutes;
    const numpy::Records records(bars, "bars");
    const numpy::Field stamp = records.field(pb::str("datetime"));
    const numpy::Column column = records.column(stamp, records.memory().length);
    const morvane::core::StridedView<const std::uint64_t> stamps(column.data, column.stride,
                                                                 column.length);
    for (std::size_t i = 0; i < stamps.size(); ++i)
        minutes.append(datetime_of_number(stamps[i]));
    return minutes;
}

pb::object minute_data_range(const pb::object& self) {
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    for (const pb::handle instrument : self.attr("get_instruments")()) {
        const pb::object order_book_id = instrument.attr("order_book_id");
        std::pair<std::int64_t, std::int64_t> bounds;
        try {
            bounds = stored_minute_range(self, order_book_id);
        } catch (pb::error_already_set& error) {
            if (!is_unreadable(error)) throw;
            warn_left_out(error, kMinuteFile, minute_file_path(self, order_book_id));
            continue;
        }
        const auto [first, last] = bounds;
        if (first == kNoMinuteData && last == kNoMinuteData) continue;
        if (!range) {
            range.emplace(first, last);
        } else {
            range->first = std::min(range->first, first);
            range->second = std::max(range->second, last);
        }
    }
    if (!range) return pb::none();
    return pb::make_tuple(range->first, range->second);
}

}  // namespace pellwick
