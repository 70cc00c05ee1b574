// One-minute bars with the day's limit prices, in the fixed layout
// `future_min_field_type_list`: the current trading date's limits come from
// the live snapshot, every earlier date's from the remote daily bars.
//
// Each bar takes the limits of its own trading date: for futures the date
// the bar carries (a night session belongs to the next trading day), for
// other instruments the trading date the host's data proxy gives for the
// bar's calendar day.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/epoch_time.hpp"
#include "core/realtime_rows.hpp"
#include "paskerel.hpp"
#include "py/numpy_struct.hpp"

namespace paskerel {

namespace core = morvane::core;
namespace np = morvane::py::numpy;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Limits = std::pair<double, double>;  // up, down

std::string kind_of(pb::handle array) {
    return array.attr("dtype").attr("kind").cast<std::string>();
}

// The values of a one-dimensional array as a contiguous array of `dtype`.
pb::object as_contiguous(pb::handle values, const char* dtype) {
    return names["np"].attr("ascontiguousarray")(values, pb::arg("dtype") = dtype);
}

double as_double(pb::handle value) {
    if (value.is_none()) return kNaN;
    const pb::object number = steal_or_throw(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(number.ptr());
}

// Days since 1970 of the entries of a date-time index or array.
std::vector<std::int64_t> days_of_moments(pb::handle moments) {
    pb::object index = names["pd"].attr("DatetimeIndex")(moments);
    if (!index.attr("tz").is_none()) index = index.attr("tz_localize")(pb::none());
    const pb::object ns = as_contiguous(index.attr("asi8"), "int64");
    const auto values = np::view_1d(ns).view<std::int64_t>();
    std::vector<std::int64_t> days(values.size(), core::kNotATime);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != core::kNotATime) days[i] = core::epoch_day_of_ns(values[i]);
    }
    return days;
}

// The trading day of each bar of a futures contract, from the trading date
// each bar carries.
std::vector<std::int64_t> carried_trading_days(pb::handle column) {
    const std::string kind = kind_of(column);
    if (kind == "M" || kind == "O") {
        if (kind == "O") {
            // Dates, date-times or date numbers: each on its own.
            std::vector<std::int64_t> days;
            for (pb::handle value : column) {
                if (PyNumber_Check(value.ptr()) && !has_attr(value, "year")) {
                    std::int64_t day = 0;
                    if (!core::day_of_date_number(as_double(value), day)) {
                        throw pb::value_error("a bar carries no valid trading date");
                    }
                    days.push_back(day);
                } else {
                    days.push_back(epoch_day_of(value));
                }
            }
            return days;
        }
        std::vector<std::int64_t> days = days_of_moments(column);
        if (std::find(days.begin(), days.end(), core::kNotATime) != days.end()) {
            throw pb::value_error("a bar carries no valid trading date");
        }
        return days;
    }
    const pb::object numbers = as_contiguous(column, "float64");
    const auto values = np::view_1d(numbers).view<double>();
    std::vector<std::int64_t> days(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!core::day_of_date_number(values[i], days[i])) {
            throw pb::value_error("a bar carries no valid trading date");
        }
    }
    return days;
}

// The trading day of each bar, with one question per distinct key (a
// calendar date, or a date-time for futures without a carried date).
template <typename Ask>
std::vector<std::int64_t> asked_trading_days(const std::vector<std::uint64_t>& keys, Ask ask) {
    std::vector<std::uint64_t> asked;
    std::vector<std::int64_t> answers;
    std::vector<std::int64_t> days(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto found = std::find(asked.begin(), asked.end(), keys[i]);
        if (found != asked.end()) {
            days[i] = answers[static_cast<std::size_t>(found - asked.begin())];
            continue;
        }
        asked.push_back(keys[i]);
        answers.push_back(ask(keys[i]));
        days[i] = answers.back();
    }
    return days;
}

// The limit prices of each date of a day-bar table (a date that occurs
// twice keeps its last row's).
std::unordered_map<std::int64_t, Limits> limits_by_day(const pb::object& table) {
    std::unordered_map<std::int64_t, Limits> limits;
    if (table.is_none() || pb::len(table) == 0) return limits;
    const std::vector<std::int64_t> days = days_of_moments(table.attr("index"));
    const pb::object ups = as_contiguous(item(table, texts.limit_up).attr("values"), "float64");
    const pb::object downs = as_contiguous(item(table, texts.limit_down).attr("values"), "float64");
    const auto up = np::view_1d(ups).view<double>();
    const auto down = np::view_1d(downs).view<double>();
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (days[i] != core::kNotATime) limits[days[i]] = {up[i], down[i]};
    }
    return limits;
}

bool is_future(pb::handle instrument) {
    return equals(attr(instrument, texts.type), texts.future);
}

}  // namespace

pb::object add_limit_fields(pb::handle self, pb::handle instrument, pb::handle day,
                            pb::handle adjust_type, pb::handle bars) {
    // Neither the store nor the remote source had a bar.
    if (bars.is_none()) return pb::none();
    const pb::object env_class = names["Environment"];
    const std::int64_t current_day = epoch_day_of(
        names["pd"].attr("Timestamp")(env_class.attr("get_instance")().attr("trading_dt")));
    const pb::object lookup =
        env_class.attr("get_instance")().attr("data_proxy").attr("get_previous_trading_date");

    const pb::object stamps = as_contiguous(item(bars, texts.datetime), "uint64");
    const auto stamp_view = np::view_1d(stamps).view<std::uint64_t>();
    std::vector<std::uint64_t> moments(stamp_view.size());
    for (std::size_t i = 0; i < moments.size(); ++i)
        moments[i] = stamp_view[i];

    const pb::object inner = attr(self, texts.zentrip_source);
    std::vector<std::int64_t> trading_days;
    const pb::object field_names = bars.attr("dtype").attr("names");
    if (is_future(instrument)) {
        if (!field_names.is_none() && contains(field_names, pb::handle(texts.trading_date))) {
            trading_days = carried_trading_days(item(bars, texts.trading_date));
        } else {
            const pb::object to_datetime = names["convert_int_to_datetime"];
            const pb::object future_date = inner.attr("get_future_trading_date");
            trading_days = asked_trading_days(moments, [&](std::uint64_t moment) {
                return epoch_day_of(future_date(to_datetime(pb::int_(moment))));
            });
        }
    } else {
        std::vector<std::uint64_t> dates(moments.size());
        for (std::size_t i = 0; i < dates.size(); ++i)
            dates[i] = moments[i] / 1000000;
        trading_days = asked_trading_days(dates, [&](std::uint64_t date) {
            const pb::str text(std::to_string(date * 1000000));
            return epoch_day_of(lookup(text, pb::arg("n") = 0).attr("date")());
        });
    }

    // The daily bars of every trading date from the oldest bar's to `day`.
    // A date the table lacks is asked for again only when the client may
    // have published its bar since the table was made, at most once every
    // 15 minutes; until the client has it, the date takes NaN limits.
    std::unordered_map<std::int64_t, Limits> limits;
    if (!trading_days.empty()) {
        const std::int64_t oldest = *std::min_element(trading_days.begin(), trading_days.end());
        const std::size_t span =
            pb::len(inner.attr("get_trading_dates")(date_of_epoch_day(oldest), day));
        limits = limits_by_day(inner.attr("_get_day_bars")(
            instrument, pb::int_(std::max<std::size_t>(span, 1)), day, adjust_type));
        pb::list lacking;
        for (const std::int64_t trading_day : trading_days) {
            if (trading_day == current_day || limits.contains(trading_day)) continue;
            limits[trading_day] = {kNaN, kNaN};
            lacking.append(date_of_epoch_day(trading_day));
        }
        if (pb::len(lacking) > 0) {
            for (const auto& [found_day, found] : limits_by_day(
                     inner.attr("_get_day_bars_covering")(instrument, lacking, day, adjust_type))) {
                if (found_day != current_day) limits[found_day] = found;
            }
        }
    }
    // Today's limits from the live quote; without one, the daily bars' (if
    // any), else NaN.
    if (std::find(trading_days.begin(), trading_days.end(), current_day) != trading_days.end()) {
        const pb::object snapshot =
            attr(self, texts.current_snapshot)(instrument, pb::handle(texts.one_minute), day);
        if (!snapshot.is_none()) {
            limits[current_day] = {as_double(item(snapshot, texts.limit_up)),
                                   as_double(item(snapshot, texts.limit_down))};
        } else if (!limits.contains(current_day)) {
            limits[current_day] = {kNaN, kNaN};
        }
    }

    // The list asked for goes to the bars' own code, which may keep it: the
    // copy walks the names themselves.
    constexpr const char* kCopied[] = {"datetime", "low", "open", "high", "volume", "close"};
    pb::list copied;
    for (const char* name : kCopied)
        copied.append(name);
    const pb::object six = item(bars, copied);  // numpy's own error for a missing field
    const pb::object dtype = names["np"].attr("dtype")(self.attr("future_min_field_type_list"));
    pb::object result = np::empty(moments.size(), dtype);
    for (const char* text : kCopied) {
        const pb::str name(text);
        const pb::object column = item(result, name);
        if (PyObject_SetItem(column.ptr(), Py_Ellipsis, item(six, name).ptr()) != 0) {
            throw pb::error_already_set();
        }
    }
    const np::Records records(result, "result");
    const np::Column up = records.column(records.field(pb::str("limit_up")), moments.size());
    const np::Column down = records.column(records.field(pb::str("limit_down")), moments.size());
    const core::StridedView<double> up_view(up.data, up.stride, up.length);
    const core::StridedView<double> down_view(down.data, down.stride, down.length);
    for (std::size_t i = 0; i < trading_days.size(); ++i) {
        const auto [up_limit, down_limit] = limits.at(trading_days[i]);
        up_view.store(i, up_limit);
        down_view.store(i, down_limit);
    }
    return result;
}

}  // namespace paskerel
