// Daily bar history: the per-instrument day-bar table kept for the trading
// day and lengthened backwards on demand, the window of trading days a fetch
// asks for, and common-stock history without its suspended days.
#include <algorithm>

#include "core/day_rows.hpp"
#include "core/epoch_time.hpp"
#include "feldmire.hpp"

namespace feldmire {

namespace core = morvane::core;

namespace {

pb::object order_book_id_of(pb::handle instrument) {
    return attr(instrument, texts.order_book_id);
}

Int64Values trading_dates_ns(pb::handle self) {
    return wall_ns_of_dates(attr(self, texts.trading_dates));
}

// The last moment of the calendar day of `ns`.
std::int64_t end_of_day(std::int64_t ns) {
    return (core::epoch_day_of_ns(ns) + 1) * core::kNanosPerDay - 1;
}

// A day-bar table without rows, kept when the data client has no bars at all.
pb::object empty_table() {
    const pb::object pd = names["pd"];
    return pd.attr("DataFrame")(pb::arg("index") = pd.attr("DatetimeIndex")(pb::list()));
}

bool is_key_error(const pb::error_already_set& error) {
    return error.matches(PyExc_KeyError);
}

}  // namespace

pb::object is_suspended_series(pb::handle order_book_id) {
    const pb::object frame = names["zentripc"].attr("is_suspended")(order_book_id);
    // No suspension table at all: no series (the callers then treat the
    // instrument as never suspended).
    if (frame.is_none()) return pb::none();
    return item(frame, order_book_id);
}

std::unique_ptr<StockWindow> stock_window(pb::handle self, pb::handle order_book_id,
                                          std::int64_t dt_ns) {
    const pb::object series = names["_is_suspended"](order_book_id);
    if (series.is_none() || pb::len(series) == 0) return nullptr;
    Int64Values dates = wall_ns_of_dates(attr(series, texts.index));
    FlagValues flags = flag_values(attr(series, texts.values));
    // The calendar is read only when the series ends before `dt`.
    std::int64_t last = core::kNotATime;
    for (std::size_t i = 0; i < dates.size(); ++i)
        last = std::max(last, dates[i]);
    Int64Values calendar;
    if (last != core::kNotATime && last < dt_ns) calendar = trading_dates_ns(self);
    return std::make_unique<StockWindow>(std::move(dates), std::move(flags), std::move(calendar),
                                         dt_ns);
}

pb::object n_trading_days_before(pb::handle self, pb::handle dt, pb::handle count) {
    const pb::object trading_dates = attr(self, texts.trading_dates);
    const Int64Values calendar = wall_ns_of_dates(trading_dates);
    auto position = static_cast<std::int64_t>(core::count_not_after(calendar.view, moment_ns(dt)));
    position -= index_value(count, "count");
    if (position < 0) position = 0;
    return steal_or_throw(PySequence_GetItem(trading_dates.ptr(), position));
}

pb::object fetch_day_bars(pb::handle self, pb::handle order_book_id, pb::handle bar_count,
                          pb::handle dt, pb::handle adjust_type) {
    const pb::object start_dt =
        n_trading_days_before(self, dt, pb::int_(index_value(bar_count, "bar_count") + 1));
    const pb::object frame = names["zentripc"].attr("get_price")(
        order_book_id, start_dt, dt, pb::arg("frequency") = pb::handle(texts.one_day),
        pb::arg("adjust_type") = adjust_type);
    // No answer at all is no rows; the callers keep their table as it is.
    if (frame.is_none()) return pb::none();
    return drop_outer_level(frame);
}

pb::object get_day_bars(pb::handle self, pb::handle instrument, pb::handle bar_count, pb::handle dt,
                        pb::handle adjust_type) {
    const pb::object order_book_id = order_book_id_of(instrument);
    const pb::object key = pb::make_tuple(order_book_id, adjust_type);
    const pb::object cache = attr(self, texts.history_cache);
    try {
        const pb::object table = item(cache, key);
        const std::int64_t wanted = index_value(bar_count, "bar_count");
        const std::size_t length = pb::len(table);
        if (length == 0) return table;
        // Rows after `dt` (the table may have been made for a later moment of
        // the same trading day) are never answered, so they do not count.
        const std::int64_t dt_ns = moment_ns(dt);
        const Int64Values dates = wall_ns_of_dates(attr(table, texts.index));
        const auto usable =
            static_cast<std::int64_t>(core::rows_not_after(dates.view, end_of_day(dt_ns)).size());
        if (usable >= wanted) return table;

        const pb::object oldest =
            steal_or_throw(PySequence_GetItem(attr(table, texts.index).ptr(), 0));
        const pb::object end_dt = self.attr("get_previous_trading_date")(oldest);
        const int older_than_listing = PyObject_RichCompareBool(
            end_dt.ptr(), attr(instrument, texts.listed_date).ptr(), Py_LE);
        if (older_than_listing < 0) throw pb::error_already_set();
        if (older_than_listing) return table;

        // The older window ends on the trading day before the oldest row and
        // reaches back far enough to hold `wanted` rows on or before `dt`.
        std::int64_t count = wanted - usable;
        const std::int64_t end_ns = moment_ns(end_dt);
        if (dt_ns < end_ns) {
            const Int64Values calendar = trading_dates_ns(self);
            count += static_cast<std::int64_t>(core::count_not_after(calendar.view, end_ns)) -
                     static_cast<std::int64_t>(core::count_not_after(calendar.view, dt_ns));
        }
        const pb::object older =
            fetch_day_bars(self, order_book_id, pb::int_(count), end_dt, adjust_type);
        if (older.is_none() || pb::len(older) == 0) return table;
        pb::object longer = names["pd"].attr("concat")(pb::make_tuple(older, table));
        cache[key] = longer;
        return longer;
    } catch (const pb::error_already_set& error) {
        if (!is_key_error(error)) throw;
    }
    pb::object fresh = fetch_day_bars(self, order_book_id, bar_count, dt, adjust_type);
    if (fresh.is_none()) fresh = empty_table();
    cache[key] = fresh;
    return fresh;
}

pb::object history_day_bars(pb::handle self, pb::handle instrument, pb::handle bar_count,
                            pb::handle fields, pb::handle dt, pb::handle skip_suspended,
                            pb::handle adjust_type) {
    const std::int64_t count = bar_count_value(bar_count);
    if (count == 0) return pb::none();  // no bars asked, none answered

    pb::object table;
    std::optional<std::vector<std::int64_t>> rows;
    if (truth(skip_suspended) && equals(attr(instrument, texts.type), texts.cs)) {
        const std::int64_t dt_ns = moment_ns(dt);
        if (auto window = stock_window(self, order_book_id_of(instrument), dt_ns)) {
            core::ActiveDays& active = window->days();
            if (active.size() == 0) return pb::none();
            const std::size_t keep =
                std::min<std::size_t>(static_cast<std::size_t>(count) + 1, active.size());
            const std::size_t first = active.size() - keep;
            table = get_day_bars(self, instrument, pb::int_(active.days_to_limit(first)), dt,
                                 adjust_type);
            if (table.is_none()) return pb::none();
            std::vector<std::int64_t> days;
            for (std::size_t i = first; i < active.size(); ++i)
                days.push_back(core::epoch_day_of_ns(active.day(i)));
            // The rows of those days that the table holds, oldest first.
            const Int64Values dates = wall_ns_of_dates(attr(table, texts.index));
            rows = core::rows_of_days(days_of(dates), days);
        }
    }
    if (!table) table = get_day_bars(self, instrument, bar_count, dt, adjust_type);

    const pb::object fields_list = field_list(fields);
    if (table.is_none() || pb::len(table) == 0) return pb::none();
    if (!rows) {
        const Int64Values dates = wall_ns_of_dates(attr(table, texts.index));
        rows = core::rows_not_after(dates.view, end_of_day(moment_ns(dt)));
    }
    if (rows->empty()) return pb::none();
    const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(count), rows->size());
    const std::span<const std::int64_t> last(rows->data() + rows->size() - keep, keep);
    pb::object result = frame_to_array(table, fields_list, last);
    if (fields.is_none()) return result;
    return item(result, fields);
}

}  // namespace feldmire
