// Minute bar history: one-minute bars fetched one trading day at a time and
// kept per day, fetched in bulk beforehand when many recent days are
// missing, walked from the newest day back until enough bars are gathered,
// and resampled day by day into N-minute bars through `resample_bars`.
//
// A day is kept only once it is over: the environment's current trading day
// (and any later one) is fetched afresh on every request, so that bars still
// being published are never frozen into the cache.
#include <algorithm>

#include "core/day_rows.hpp"
#include "core/epoch_time.hpp"
#include "feldmire.hpp"
#include "py/numpy_struct.hpp"

namespace feldmire {

namespace core = morvane::core;
namespace np = morvane::py::numpy;

namespace {

// The window of trading dates (midnights, ns), oldest first: a list, or a
// stock's active days found from the newest back as far as they are read.
// Their Timestamps (the cache keys) are made on first use.
class DayList {
  public:
    explicit DayList(std::vector<std::int64_t> moments) : moments_(std::move(moments)) {}
    explicit DayList(std::unique_ptr<StockWindow> window) : window_(std::move(window)) {}

    std::size_t size() const { return window_ ? window_->days().size() : moments_.size(); }
    std::int64_t moment(std::size_t i) const {
        return window_ ? window_->days().day(i) : moments_[i];
    }
    std::int64_t day(std::size_t i) const { return core::epoch_day_of_ns(moment(i)); }
    pb::object stamp(std::size_t i) const { return timestamp(moment(i)); }

  private:
    std::vector<std::int64_t> moments_;
    std::unique_ptr<StockWindow> window_;
};

// The day of the environment's trading date-time; nothing without one.
std::optional<std::int64_t> current_trading_day() {
    const pb::object env = names["Environment"].attr("get_instance")();
    if (env.is_none()) return std::nullopt;
    const pb::object trading_dt = env.attr("trading_dt");
    if (trading_dt.is_none()) return std::nullopt;
    return calendar_day(trading_dt);
}

bool is_finished(std::int64_t day, const std::optional<std::int64_t>& current) {
    return !current || day < *current;
}

pb::object cache_key(pb::handle order_book_id, pb::handle day, pb::handle adjust_type) {
    return pb::make_tuple(order_book_id, day, adjust_type);
}

pb::object minute_frame(pb::handle order_book_id, pb::handle start, pb::handle end,
                        pb::handle adjust_type) {
    return names["zentripc"].attr("get_price")(order_book_id, start, end,
                                               pb::arg("frequency") = pb::handle(texts.one_minute),
                                               pb::arg("adjust_type") = adjust_type);
}

pb::object bars_of_day(pb::handle self, pb::handle order_book_id, pb::handle day,
                       std::int64_t day_number, pb::handle adjust_type,
                       const std::optional<std::int64_t>& current) {
    const bool finished = is_finished(day_number, current);
    const pb::object cache = attr(self, texts.minute_bar_cache);
    const pb::object key = cache_key(order_book_id, day, adjust_type);
    if (finished) {
        if (PyObject* cached = PyObject_GetItem(cache.ptr(), key.ptr())) {
            return pb::reinterpret_steal<pb::object>(cached);
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw pb::error_already_set();
        PyErr_Clear();
    }
    const pb::object frame = minute_frame(order_book_id, day, day, adjust_type);
    if (no_data(frame)) {
        if (finished) cache[key] = pb::none();
        return pb::none();
    }
    pb::object bars = frame_to_array(drop_outer_level(frame), pb::none());
    if (finished) cache[key] = bars;
    return bars;
}

// Fills the cache in one client call for the uncached days of dates[from:]
// when enough of them are missing, close together.
void prefetch(pb::handle self, pb::handle instrument, const DayList& dates, std::size_t from,
              pb::handle adjust_type, const std::optional<std::int64_t>& current) {
    const pb::object order_book_id = attr(instrument, texts.order_book_id);
    const pb::object cache = attr(self, texts.minute_bar_cache);
    std::vector<std::size_t> missing;
    for (std::size_t i = from; i < dates.size(); ++i) {
        const pb::object key = cache_key(order_book_id, dates.stamp(i), adjust_type);
        const int held = PySequence_Contains(cache.ptr(), key.ptr());
        if (held < 0) throw pb::error_already_set();
        if (held == 0) missing.push_back(i);
    }
    if (missing.size() <= 2 ||
        static_cast<double>(missing.size()) / static_cast<double>(dates.size() - from) < 0.2) {
        return;
    }
    const pb::object first = dates.stamp(missing.front());
    const pb::object last = dates.stamp(missing.back());
    const std::size_t spread = pb::len(self.attr("get_trading_dates")(first, last));
    if (static_cast<double>(spread) / static_cast<double>(missing.size()) > 2.0) return;

    pb::object frame = minute_frame(order_book_id, first, last, adjust_type);
    if (no_data(frame)) return;
    frame = drop_outer_level(frame);

    // Futures bars go under the trading day their `trading_date` names (a
    // night session belongs to the next day); others under their calendar day.
    const bool future = equals(attr(instrument, texts.type), texts.future);
    const pb::object stamps =
        future ? item(frame, pb::handle(texts.trading_date)) : attr(frame, texts.index);
    const std::vector<std::int64_t> row_days = days_of(wall_ns_of_dates(stamps));
    std::vector<std::int64_t> missing_moments;
    for (const std::size_t i : missing)
        missing_moments.push_back(dates.moment(i));
    for (const core::DayGroup& group : core::group_rows_by_day(row_days)) {
        const std::int64_t midnight = group.day * core::kNanosPerDay;
        if (std::find(missing_moments.begin(), missing_moments.end(), midnight) ==
            missing_moments.end()) {
            continue;  // held already: never replaced
        }
        if (!is_finished(group.day, current)) continue;
        cache[cache_key(order_book_id, timestamp(midnight), adjust_type)] =
            frame_to_array(frame, pb::none(), group.rows);
    }
}

// Python's `sequence[-count:]` start for a sequence of `size` entries.
std::size_t tail_start(std::size_t size, std::int64_t count) {
    const std::int64_t start = -count;
    const auto length = static_cast<std::int64_t>(size);
    if (start < 0) return static_cast<std::size_t>(std::max<std::int64_t>(length + start, 0));
    return static_cast<std::size_t>(std::min(start, length));
}

DayList window_of_days(pb::handle self, pb::handle instrument, pb::handle dt,
                       pb::handle skip_suspended) {
    if (truth(skip_suspended) && equals(attr(instrument, texts.type), texts.cs)) {
        if (auto window =
                stock_window(self, attr(instrument, texts.order_book_id), moment_ns(dt))) {
            return DayList(std::move(window));
        }
    }
    // The trading days of the last 365 calendar days, or since listing.
    const pb::object listed_date = attr(instrument, texts.listed_date);
    const pb::object year_ago =
        steal_or_throw(PyNumber_Subtract(dt.ptr(), names["datetime"].attr("timedelta")(365).ptr()));
    const int later = PyObject_RichCompareBool(year_ago.ptr(), listed_date.ptr(), Py_GT);
    if (later < 0) throw pb::error_already_set();
    const pb::object start_date = later ? year_ago : listed_date;
    return DayList(to_vector(wall_ns_of_dates(self.attr("get_trading_dates")(start_date, dt))));
}

// `np.hstack(parts)[-count:]`. Parts of one plain layout (every day of one
// instrument) are copied straight into a new array of the last `count` rows;
// anything else is left to numpy. The result has the layout numpy gives a
// join: a selection of fields (a view with gaps between its fields) comes
// out packed, its fields side by side in the selection's order.
pb::object joined_tail(const pb::list& parts, std::int64_t count) {
    const auto& api = pb::detail::npy_api::get();
    const pb::object first = parts[0];
    bool plain = np::is_array(first) && np::is_plain_data(np::dtype_of(first));
    std::size_t total = 0;
    for (pb::handle part : parts) {
        plain = plain && np::is_array(part) && pb::detail::array_proxy(part.ptr())->nd == 1 &&
                (np::dtype_of(part).is(np::dtype_of(first)) ||
                 api.PyArray_EquivTypes_(np::dtype_of(part).ptr(), np::dtype_of(first).ptr()));
        if (!plain) break;
        total += np::view_1d(part).length;
    }
    const auto numpy_join = [&] { return last_rows(names["np"].attr("hstack")(parts), count); };
    if (!plain) return numpy_join();

    const pb::object part_dtype = pb::reinterpret_borrow<pb::object>(np::dtype_of(first));
    const pb::object dtype = names["np"].attr("result_type")(part_dtype);
    const bool same_layout = dtype.is(part_dtype) || equals(dtype, part_dtype);
    // Field by field into the packed layout: (offset in a part, offset in the
    // result, size) of each field.
    struct FieldMove {
        std::ptrdiff_t from, to;
        std::size_t size;
    };
    std::vector<FieldMove> moves;
    const std::size_t keep = std::min(static_cast<std::size_t>(count), total);
    pb::object result = np::empty(keep, dtype);
    if (!same_layout) {
        const np::Records source(first, "bars");
        const np::Records target(result, "result");
        if (!source.is_structured() || !target.is_structured()) return numpy_join();
        for (std::size_t i = 0; i < target.field_count(); ++i) {
            const np::Field out = target.field_at(i);
            const np::Field in = source.field(out.name);
            if (in.itemsize != out.itemsize || !in.plain_data ||
                !api.PyArray_EquivTypes_(in.dtype.ptr(), out.dtype.ptr())) {
                return numpy_join();
            }
            moves.push_back({in.offset, out.offset, out.itemsize});
        }
    }

    const np::Column out = np::view_1d(result);
    std::size_t skip = total - keep;  // leading rows not kept
    std::size_t filled = 0;
    for (pb::handle part : parts) {
        const np::Column rows = np::view_1d(part);
        const std::size_t skipped = std::min(skip, rows.length);
        skip -= skipped;
        const std::size_t taken = rows.length - skipped;
        std::byte* const from = rows.data + static_cast<std::ptrdiff_t>(skipped) * rows.stride;
        std::byte* const to = out.data + static_cast<std::ptrdiff_t>(filled) * out.stride;
        if (same_layout) {
            core::copy_elements({from, rows.stride}, {to, out.stride}, out.itemsize, taken);
        } else {
            for (const FieldMove& move : moves)
                core::copy_elements({from + move.from, rows.stride}, {to + move.to, out.stride},
                                    move.size, taken);
        }
        filled += taken;
    }
    return result;
}

}  // namespace

pb::object history_bars(pb::handle self, pb::handle instrument, pb::handle bar_count,
                        pb::handle frequency, pb::handle requested_fields, pb::handle dt,
                        pb::handle skip_suspended, pb::handle /*include_now*/,
                        pb::handle adjust_type, pb::handle /*adjust_orig*/) {
    if (equals(frequency, texts.one_day)) {
        return history_day_bars(self, instrument, bar_count, requested_fields, dt, skip_suspended,
                                adjust_type);
    }
    if (equals(frequency, texts.one_week)) raise_not_implemented();
    const pb::object resample_obj = frequency_minutes(frequency);
    const std::int64_t resample = index_value(resample_obj, "resample");
    const pb::object fields = field_names(requested_fields);
    const pb::object fields_list = field_list(fields);
    const std::int64_t count = bar_count_value(bar_count);
    if (count == 0) return pb::none();  // no bars asked, none answered

    DayList days = window_of_days(self, instrument, dt, skip_suspended);
    const std::optional<std::int64_t> current = current_trading_day();
    const std::int64_t n_days = core::floor_div(count * resample, 240) + 1;
    prefetch(self, instrument, days, tail_start(days.size(), n_days), adjust_type, current);

    const pb::object order_book_id = attr(instrument, texts.order_book_id);
    const pb::object resample_bars = names["resample_bars"];
    pb::list results;
    std::int64_t need = count;
    for (std::size_t i = days.size(); i-- > 0;) {
        pb::object bars =
            bars_of_day(self, order_book_id, days.stamp(i), days.day(i), adjust_type, current);
        if (bars.is_none()) continue;
        if (resample != 1) bars = resample_bars(instrument, bars, fields_list, resample_obj);
        results.append(fields.is_none() ? bars : item(bars, fields));
        need -= static_cast<std::int64_t>(pb::len(bars));
        if (need <= 0) break;
    }
    if (pb::len(results) == 0) return pb::none();
    if (PyList_Reverse(results.ptr()) != 0) throw pb::error_already_set();
    return joined_tail(results, count);
}

pb::object get_minute_bars_of_day(pb::handle self, pb::handle order_book_id, pb::handle day,
                                  pb::handle adjust_type) {
    return bars_of_day(self, order_book_id, day, calendar_day(day), adjust_type,
                       current_trading_day());
}

pb::object prepare_for(pb::handle self, pb::handle instrument, pb::handle dates,
                       pb::handle adjust_type) {
    const DayList days(to_vector(wall_ns_of_dates(dates)));
    prefetch(self, instrument, days, 0, adjust_type, current_trading_day());
    return pb::none();
}

}  // namespace feldmire
