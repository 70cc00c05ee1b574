// Daily bar history: the per-instrument day-bar table kept for the trading
// day and lengthened backwards on demand, the window of trading days a fetch
// asks for, and common-stock history without its suspended days.
//
// Beside each table the source keeps, in `_history_windows`, what it has
// asked the client for it: the first trading date of the oldest window, so
// that a longer request asks only for days strictly before it (no date is
// asked twice, none is held twice, and days known to have no bar are not
// asked again), and the moment the newest window ended on, so that a date
// the table lacks is asked again only when the client may have published its
// bar since.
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

std::int64_t rows_on_or_before(pb::handle table, std::int64_t limit) {
    if (pb::len(table) == 0) return 0;
    const Int64Values dates = wall_ns_of_dates(attr(table, texts.index));
    return static_cast<std::int64_t>(core::rows_not_after(dates.view, limit).size());
}

// A table with what has been asked of the client for it.
struct DayTable {
    pb::object table;
    std::int64_t first_asked = core::kNotATime;  // midnight of the oldest window's first date
    std::int64_t asked_until = core::kNotATime;  // the moment the newest window ended on
};

// How far a table is lengthened: one window, for callers that count trading
// days (which may hold no bar) rather than rows; or until enough rows.
enum class Lengthen { once, until_enough };

// The cached table of `key` (a KeyError when there is none). A table whose
// windows were not recorded here (stored by someone else) counts from its
// oldest row and as asked at no known moment.
DayTable cached_table(pb::handle self, const pb::object& key) {
    DayTable found{item(attr(self, texts.history_cache), key)};
    const pb::object windows = attr(self, texts.history_windows);
    PyObject* known = PyDict_GetItemWithError(windows.ptr(), key.ptr());
    if (known == nullptr && PyErr_Occurred()) throw pb::error_already_set();
    if (known != nullptr && PyTuple_GET_ITEM(known, 0) == found.table.ptr()) {
        found.first_asked = PyLong_AsLongLong(PyTuple_GET_ITEM(known, 1));
        found.asked_until = PyLong_AsLongLong(PyTuple_GET_ITEM(known, 2));
    } else if (pb::len(found.table) > 0) {
        found.first_asked = wall_ns_of_dates(attr(found.table, texts.index))[0];
    }
    return found;
}

void store(pb::handle self, const pb::object& key, const DayTable& entry) {
    attr(self, texts.history_cache)[key] = entry.table;
    attr(self, texts.history_windows)[key] =
        pb::make_tuple(entry.table, entry.first_asked, entry.asked_until);
}

// The client's day bars of one instrument from `start_dt` to `end_dt`, or
// None when it answers None.
pb::object client_day_bars(pb::handle order_book_id, pb::handle start_dt, pb::handle end_dt,
                           pb::handle adjust_type) {
    const pb::object frame = names["zentripc"].attr("get_price")(
        order_book_id, start_dt, end_dt, pb::arg("frequency") = pb::handle(texts.one_day),
        pb::arg("adjust_type") = adjust_type);
    if (frame.is_none()) return pb::none();
    return drop_outer_level(frame);
}

// The same, a table without rows when the client has none.
pb::object fetch_window(pb::handle order_book_id, pb::handle start_dt, pb::handle end_dt,
                        pb::handle adjust_type) {
    pb::object rows = client_day_bars(order_book_id, start_dt, end_dt, adjust_type);
    return rows.is_none() ? empty_table() : rows;
}

// A fresh table: the window of bar_count + 1 trading days ending on the last
// trading day on or before `dt`.
DayTable fresh_table(pb::handle self, pb::handle order_book_id, std::int64_t bar_count,
                     pb::handle dt, pb::handle adjust_type) {
    const pb::object start_dt = n_trading_days_before(self, dt, pb::int_(bar_count + 1));
    return DayTable{fetch_window(order_book_id, start_dt, dt, adjust_type), moment_ns(start_dt),
                    moment_ns(dt)};
}

bool not_after_listing(pb::handle day, pb::handle instrument) {
    const int result =
        PyObject_RichCompareBool(day.ptr(), attr(instrument, texts.listed_date).ptr(), Py_LE);
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

// Puts older rows in front of the table until `wanted` rows lie on or before
// `dt`, or nothing older can exist (the trading day before the first date
// asked is the listing date or earlier, or there is none). Each window ends
// on the trading day before the first date asked so far and holds the
// missing number of rows plus one day; after a window that came back short
// (days without bars) the next is at least twice as long, so that a long gap
// costs a few calls. Returns whether the table or its windows changed.
bool lengthen(pb::handle self, pb::handle instrument, pb::handle order_book_id, DayTable& entry,
              std::int64_t wanted, pb::handle dt, pb::handle adjust_type, Lengthen how) {
    const std::int64_t dt_ns = moment_ns(dt);
    const std::int64_t limit = end_of_day(dt_ns);
    std::int64_t usable = rows_on_or_before(entry.table, limit);
    std::int64_t previous = 0;
    bool changed = false;
    while (usable < wanted) {
        const pb::object end_dt =
            self.attr("get_previous_trading_date")(timestamp(entry.first_asked));
        const std::int64_t end_ns = moment_ns(end_dt);
        if (end_ns >= entry.first_asked || not_after_listing(end_dt, instrument)) break;
        // The window reaches back far enough to hold the missing rows on or
        // before `dt` (a table made for a later moment ends after it).
        std::int64_t count = wanted - usable;
        if (dt_ns < end_ns) {
            const Int64Values calendar = trading_dates_ns(self);
            count += static_cast<std::int64_t>(core::count_not_after(calendar.view, end_ns)) -
                     static_cast<std::int64_t>(core::count_not_after(calendar.view, dt_ns));
        }
        count = std::max(count, 2 * previous);
        const pb::object start_dt = n_trading_days_before(self, end_dt, pb::int_(count + 1));
        const std::int64_t start_ns = moment_ns(start_dt);
        if (start_ns >= entry.first_asked) break;  // no trading date is older
        const pb::object older = fetch_window(order_book_id, start_dt, end_dt, adjust_type);
        entry.first_asked = start_ns;
        changed = true;
        if (pb::len(older) > 0) {
            entry.table = names["pd"].attr("concat")(pb::make_tuple(older, entry.table));
            usable += rows_on_or_before(older, limit);
        }
        if (how == Lengthen::once) break;
        previous = count;
    }
    return changed;
}

// `_get_day_bars` with a choice of how far a cached table is lengthened; a
// fresh table is lengthened only `until_enough`.
DayTable day_table(pb::handle self, pb::handle instrument, std::int64_t wanted, pb::handle dt,
                   pb::handle adjust_type, Lengthen how) {
    const pb::object order_book_id = order_book_id_of(instrument);
    const pb::object key = pb::make_tuple(order_book_id, adjust_type);
    try {
        DayTable entry = cached_table(self, key);
        // A table without rows whose windows are not known has nothing to
        // count back from: it is fetched afresh.
        if (entry.first_asked != core::kNotATime) {
            if (lengthen(self, instrument, order_book_id, entry, wanted, dt, adjust_type, how)) {
                store(self, key, entry);
            }
            return entry;
        }
    } catch (const pb::error_already_set& error) {
        if (!is_key_error(error)) throw;
    }
    DayTable entry = fresh_table(self, order_book_id, wanted, dt, adjust_type);
    store(self, key, entry);
    if (how == Lengthen::until_enough &&
        lengthen(self, instrument, order_book_id, entry, wanted, dt, adjust_type, how)) {
        store(self, key, entry);
    }
    return entry;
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
    return client_day_bars(order_book_id, start_dt, dt, adjust_type);
}

pb::object get_day_bars(pb::handle self, pb::handle instrument, pb::handle bar_count, pb::handle dt,
                        pb::handle adjust_type) {
    return day_table(self, instrument, index_value(bar_count, "bar_count"), dt, adjust_type,
                     Lengthen::once)
        .table;
}

pb::object get_day_bars_covering(pb::handle self, pb::handle instrument, pb::handle dates,
                                 pb::handle dt, pb::handle adjust_type) {
    const pb::object order_book_id = order_book_id_of(instrument);
    const pb::object key = pb::make_tuple(order_book_id, adjust_type);
    const std::int64_t dt_ns = moment_ns(dt);
    std::vector<std::int64_t> wanted;
    for (pb::handle date : dates)
        wanted.push_back(calendar_day(date));
    if (wanted.empty()) return get_day_bars(self, instrument, pb::int_(0), dt, adjust_type);
    const std::int64_t oldest = *std::min_element(wanted.begin(), wanted.end());

    DayTable entry;
    try {
        entry = cached_table(self, key);
    } catch (const pb::error_already_set& error) {
        if (!is_key_error(error)) throw;
    }
    if (entry.table && entry.first_asked != core::kNotATime) {
        const std::vector<std::int64_t> held =
            days_of(wall_ns_of_dates(attr(entry.table, texts.index)));
        const std::int64_t last_asked_day = entry.asked_until == core::kNotATime
                                                ? core::kNotATime
                                                : core::epoch_day_of_ns(entry.asked_until);
        // A date the table lacks is worth asking for when it lies before
        // every window asked, or on or after the day the newest window ended
        // on and that window ended before `dt`; any other date the client
        // was asked for after its close and had no bar for.
        const bool worth_asking = std::any_of(wanted.begin(), wanted.end(), [&](std::int64_t day) {
            if (std::find(held.begin(), held.end(), day) != held.end()) return false;
            if (day * core::kNanosPerDay < entry.first_asked) return true;
            return day >= last_asked_day && dt_ns > entry.asked_until;
        });
        if (!worth_asking) return entry.table;
    }
    // One window from the oldest date wanted (or the first date asked
    // before, when older) to `dt` replaces the table.
    std::int64_t start = oldest * core::kNanosPerDay;
    if (entry.first_asked != core::kNotATime) start = std::min(start, entry.first_asked);
    const pb::object start_dt = timestamp(start);
    DayTable refilled{fetch_window(order_book_id, start_dt, dt, adjust_type), start, dt_ns};
    store(self, key, refilled);
    return refilled.table;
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
            // The rows of the newest bar_count + 1 trading days; when some of
            // them have no bar (days after the suspension series that were
            // suspended after all), further days back until bar_count rows
            // are found or every trading day is taken.
            const auto wanted = static_cast<std::size_t>(count);
            std::size_t keep = std::min(wanted + 1, active.size());
            std::size_t step = 0;
            while (true) {
                const std::size_t first = active.size() - keep;
                table = day_table(self, instrument, active.days_to_limit(first), dt, adjust_type,
                                  Lengthen::once)
                            .table;
                std::vector<std::int64_t> days;
                for (std::size_t i = first; i < active.size(); ++i)
                    days.push_back(core::epoch_day_of_ns(active.day(i)));
                // The rows of those days that the table holds, oldest first.
                const Int64Values dates = wall_ns_of_dates(attr(table, texts.index));
                rows = core::rows_of_days(days_of(dates), days);
                if (rows->size() >= wanted || keep == active.size()) break;
                step = std::max(wanted - rows->size(), 2 * step);
                keep = std::min(active.size(), keep + step);
            }
        }
    }
    if (!table) {
        table = day_table(self, instrument, count, dt, adjust_type, Lengthen::until_enough).table;
    }

    const pb::object fields_list = field_list(fields);
    if (pb::len(table) == 0) return pb::none();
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
