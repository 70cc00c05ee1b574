// Daily bar history: the per-instrument day-bar table kept for the trading
// day and lengthened backwards on demand, the window of trading days a fetch
// asks for, and common-stock history without its suspended days.
//
// Beside each table the source keeps, in `_history_windows`, what it has
// asked the client for it: the first date of the oldest window, the moment
// of the request that made the table and the moment the newest window ended
// on. A table changes in two ways only:
// - it is covered back to a date: one window from that date to the trading
//   day before the oldest date asked so far, unless that day lies before the
//   listing date (nothing older exists; the listing day itself does);
// - its newest end is refreshed: the days from a date it lacks up to the
//   request's moment are asked again (from the day of the table's end when
//   that date lies past it, so that a table never holds a date without the
//   trading days between it and the table's end). Only a date from the
//   trading day before the day the table was made on is worth it (the client
//   may have published its bar since: the previous day's may come late the
//   next morning), and at most once every 15 minutes of the requests'
//   moments; the refresh always ends later than the newest window did, so
//   the table's end never moves back.
// So a date is asked again only by a refresh, and none is held twice unless
// the client's answer repeats it. One exception: a KeyError raised while
// `day_table` lengthens a table is taken as a cache miss, and the table is
// made afresh for that request's moment, which may end earlier than the table
// did. A `_history_windows` entry that is not what `store` writes counts as
// no entry.
#include <algorithm>
#include <array>
#include <optional>

#include "core/day_rows.hpp"
#include "core/epoch_time.hpp"
#include "feldmire.hpp"

namespace feldmire {

namespace core = morvane::core;

namespace {

// How long a refresh of a table's newest end keeps the next one away.
constexpr std::int64_t kRefreshInterval = 15 * 60 * core::kNanosPerSecond;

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

// Whether the frame's index has a level in front of the dates.
bool has_outer_level(pb::handle frame) {
    const pb::object levels = attr(frame, texts.index).attr("nlevels");
    return index_value(levels, "nlevels") > 1;
}

// The errors of a number that is no 64-bit integer.
PyObject* malformed_number_errors() {
    static PyObject* errors =
        steal_or_throw(PyTuple_Pack(3, PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError))
            .release()
            .ptr();
    return errors;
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
    std::int64_t made_at = core::kNotATime;      // the moment of the request that made it
    std::int64_t asked_until = core::kNotATime;  // the moment the newest window ended on
};

// How far a request needs its table to reach back: over the trading days
// its count names, ending on its moment (callers that count trading days,
// some of which may hold no bar); or until its count of rows lie on or
// before its moment.
enum class Reach { trading_days, rows };

// The recorded windows of `table`: the three moments of its `_history_windows`
// entry, or nothing when there is no such entry, it was recorded for another
// table, or it is not a (table, first_asked, made_at, asked_until) tuple of
// 64-bit integers (written by someone else: as good as no entry).
std::optional<std::array<std::int64_t, 3>> recorded_windows(pb::handle self, const pb::object& key,
                                                            const pb::object& table) {
    const pb::object windows = attr(self, texts.history_windows);
    // Held: converting a number may run Python code that drops the entry.
    const pb::object entry = pb::reinterpret_steal<pb::object>(
        morvane::py::get_item_or_missing(windows.ptr(), key.ptr()));
    if (!entry) {
        if (PyErr_Occurred()) throw pb::error_already_set();
        return std::nullopt;
    }
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 4 ||
        PyTuple_GET_ITEM(entry.ptr(), 0) != table.ptr()) {
        return std::nullopt;
    }
    std::array<std::int64_t, 3> moments{};
    for (std::size_t i = 0; i < moments.size(); ++i) {
        const long long value =
            PyLong_AsLongLong(PyTuple_GET_ITEM(entry.ptr(), static_cast<Py_ssize_t>(i + 1)));
        if (value == -1 && PyErr_Occurred()) {
            if (morvane::py::clear_error_if(malformed_number_errors())) return std::nullopt;
            throw pb::error_already_set();
        }
        moments[i] = value;
    }
    return moments;
}

// The cached table of `key` (a KeyError when there is none). A table whose
// windows were not recorded here (stored by someone else) counts as asked
// from its oldest row to its newest, at no known moment.
DayTable cached_table(pb::handle self, const pb::object& key) {
    DayTable found{item(attr(self, texts.history_cache), key)};
    if (const auto moments = recorded_windows(self, key, found.table)) {
        found.first_asked = (*moments)[0];
        found.made_at = (*moments)[1];
        found.asked_until = (*moments)[2];
    } else if (pb::len(found.table) > 0) {
        const Int64Values dates = wall_ns_of_dates(attr(found.table, texts.index));
        found.first_asked = dates[0];
        found.asked_until = dates[dates.size() - 1];
    }
    return found;
}

void store(pb::handle self, const pb::object& key, const DayTable& entry) {
    attr(self, texts.history_cache)[key] = entry.table;
    attr(self, texts.history_windows)[key] =
        pb::make_tuple(entry.table, entry.first_asked, entry.made_at, entry.asked_until);
}

// The client's day bars of one instrument from `start_dt` to `end_dt`, or
// None when it answers None. An answer without rows may come as a plain
// empty frame, without the identifier's index level: a table without rows.
pb::object client_day_bars(pb::handle order_book_id, pb::handle start_dt, pb::handle end_dt,
                           pb::handle adjust_type) {
    const pb::object frame = names["zentripc"].attr("get_price")(
        order_book_id, start_dt, end_dt, pb::arg("frequency") = pb::handle(texts.one_day),
        pb::arg("adjust_type") = adjust_type);
    if (frame.is_none()) return pb::none();
    if (pb::len(frame) == 0 && !has_outer_level(frame)) return empty_table();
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
    const std::int64_t dt_ns = moment_ns(dt);
    return DayTable{fetch_window(order_book_id, start_dt, dt, adjust_type), moment_ns(start_dt),
                    dt_ns, dt_ns};
}

// The last trading date before the moment `ns`; None at the calendar's start.
pb::object trading_day_before(pb::handle self, std::int64_t ns) {
    const pb::object trading_dates = attr(self, texts.trading_dates);
    const Int64Values calendar = wall_ns_of_dates(trading_dates);
    const std::size_t before = core::count_not_after(calendar.view, ns - 1);
    if (before == 0) return pb::none();
    return steal_or_throw(
        PySequence_GetItem(trading_dates.ptr(), static_cast<Py_ssize_t>(before - 1)));
}

bool before_listing(pb::handle day, pb::handle instrument) {
    const int result =
        PyObject_RichCompareBool(day.ptr(), attr(instrument, texts.listed_date).ptr(), Py_LT);
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

// Covers the table back to `start_ns`: the client's rows from that date to
// the trading day before the oldest date asked go in front of it. Nothing
// is asked when no trading day lies in between, or that day is before the
// listing date. Returns the rows asked for (a table without rows when the
// client has none), or nothing when nothing was asked.
std::optional<pb::object> cover_back(pb::handle self, pb::handle instrument,
                                     pb::handle order_book_id, DayTable& entry,
                                     std::int64_t start_ns, pb::handle adjust_type) {
    if (start_ns >= entry.first_asked) return std::nullopt;
    const pb::object end_dt = trading_day_before(self, entry.first_asked);
    if (end_dt.is_none() || moment_ns(end_dt) < start_ns || before_listing(end_dt, instrument)) {
        return std::nullopt;
    }
    pb::object older = fetch_window(order_book_id, timestamp(start_ns), end_dt, adjust_type);
    entry.first_asked = start_ns;
    if (pb::len(older) > 0) {
        entry.table = names["pd"].attr("concat")(pb::make_tuple(older, entry.table));
    }
    return older;
}

// Covers the table back until `wanted` of its rows lie on or before `dt`,
// or nothing older can exist. Each window holds the missing number of rows
// plus one day (plus the trading days between `dt` and the oldest date
// asked, for a table made for a later moment: their rows do not count);
// after a window that came back short (days without bars) the next holds at
// least twice as many rows plus one day (5 missing: 6, 11, 21... days), so
// that a long gap costs a few calls. Returns whether the table's record
// changed.
bool lengthen_to_rows(pb::handle self, pb::handle instrument, pb::handle order_book_id,
                      DayTable& entry, std::int64_t wanted, pb::handle dt, pb::handle adjust_type) {
    const std::int64_t dt_ns = moment_ns(dt);
    const std::int64_t limit = end_of_day(dt_ns);
    std::int64_t usable = rows_on_or_before(entry.table, limit);
    std::int64_t previous = 0;
    bool changed = false;
    while (usable < wanted) {
        const Int64Values calendar = trading_dates_ns(self);
        const auto before =
            static_cast<std::int64_t>(core::count_not_after(calendar.view, entry.first_asked - 1));
        const auto up_to_dt =
            static_cast<std::int64_t>(core::count_not_after(calendar.view, dt_ns));
        std::int64_t count = wanted - usable + std::max<std::int64_t>(before - up_to_dt, 0);
        count = std::max(count, 2 * previous);
        const std::int64_t start =
            calendar[static_cast<std::size_t>(std::max<std::int64_t>(before - count - 1, 0))];
        const std::optional<pb::object> older =
            cover_back(self, instrument, order_book_id, entry, start, adjust_type);
        if (!older) break;
        changed = true;
        usable += rows_on_or_before(*older, limit);
        previous = count;
    }
    return changed;
}

// Brings the table as far back as the request needs (see `Reach`); returns
// whether its record changed.
bool reach_back(pb::handle self, pb::handle instrument, pb::handle order_book_id, DayTable& entry,
                std::int64_t wanted, pb::handle dt, pb::handle adjust_type, Reach reach) {
    if (reach == Reach::rows) {
        return lengthen_to_rows(self, instrument, order_book_id, entry, wanted, dt, adjust_type);
    }
    const std::int64_t start = moment_ns(n_trading_days_before(self, dt, pb::int_(wanted + 1)));
    return cover_back(self, instrument, order_book_id, entry, start, adjust_type).has_value();
}

// The table of the instrument and adjustment, made or brought back as far as
// the request needs.
DayTable day_table(pb::handle self, pb::handle instrument, std::int64_t wanted, pb::handle dt,
                   pb::handle adjust_type, Reach reach) {
    const pb::object order_book_id = order_book_id_of(instrument);
    const pb::object key = pb::make_tuple(order_book_id, adjust_type);
    try {
        DayTable entry = cached_table(self, key);
        // A table without rows whose windows are not known has nothing to
        // count back from: it is fetched afresh.
        if (entry.first_asked != core::kNotATime) {
            if (reach_back(self, instrument, order_book_id, entry, wanted, dt, adjust_type,
                           reach)) {
                store(self, key, entry);
            }
            return entry;
        }
    } catch (const pb::error_already_set& error) {
        if (!is_key_error(error)) throw;
    }
    DayTable entry = fresh_table(self, order_book_id, wanted, dt, adjust_type);
    store(self, key, entry);
    if (reach_back(self, instrument, order_book_id, entry, wanted, dt, adjust_type, reach)) {
        store(self, key, entry);
    }
    return entry;
}

// The first day whose lacking bar is worth asking again: the trading day
// before the day the table was made (the client may publish a day's bar
// late, into the next morning), or that day itself at the calendar's start.
// Any day for a table made at no known moment.
std::int64_t first_day_worth_asking_again(pb::handle self, const DayTable& entry) {
    if (entry.made_at == core::kNotATime) return core::kNotATime;
    const std::int64_t made_day = core::epoch_day_of_ns(entry.made_at);
    const Int64Values calendar = trading_dates_ns(self);
    const std::size_t before =
        core::count_not_after(calendar.view, made_day * core::kNanosPerDay - 1);
    if (before == 0) return made_day;
    return core::epoch_day_of_ns(calendar[before - 1]);
}

// The oldest of the `wanted` days that the table lacks and that are worth
// asking again at `dt_ns`: days from the trading day before the day the
// table was made on, once 15 minutes have passed since its newest end was
// asked. Nothing when there is none.
std::optional<std::int64_t> refresh_start(pb::handle self, const DayTable& entry,
                                          const std::vector<std::int64_t>& wanted,
                                          std::int64_t dt_ns) {
    if (entry.asked_until != core::kNotATime && dt_ns < entry.asked_until + kRefreshInterval) {
        return std::nullopt;
    }
    const std::int64_t first_day = first_day_worth_asking_again(self, entry);
    std::vector<std::int64_t> held;
    if (pb::len(entry.table) > 0) held = days_of(wall_ns_of_dates(attr(entry.table, texts.index)));
    std::optional<std::int64_t> start;
    for (const std::int64_t day : wanted) {
        if (day < first_day || day * core::kNanosPerDay < entry.first_asked) continue;
        if (std::find(held.begin(), held.end(), day) != held.end()) continue;
        if (!start || day < *start) start = day;
    }
    return start;
}

// The table's rows of dates that `rows` does not hold, and `rows`, in date order.
pb::object merged(const pb::object& table, const pb::object& rows) {
    if (pb::len(rows) == 0) return table;
    const pb::object kept = table.attr("drop")(pb::arg("index") = attr(rows, texts.index),
                                               pb::arg("errors") = "ignore");
    if (pb::len(kept) == 0) return rows;
    return names["pd"].attr("concat")(pb::make_tuple(kept, rows)).attr("sort_index")();
}

// Asks the client again for the days from `start_day` to `dt` and merges the
// answer in: its rows replace the table's of the same dates, and a row it
// no longer holds is kept.
void refresh_newest_end(pb::handle order_book_id, DayTable& entry, std::int64_t start_day,
                        pb::handle dt, pb::handle adjust_type) {
    const pb::object rows =
        fetch_window(order_book_id, timestamp(start_day * core::kNanosPerDay), dt, adjust_type);
    entry.table = merged(entry.table, rows);
    entry.asked_until = moment_ns(dt);
}

}  // namespace

pb::object is_suspended_series(pb::handle order_book_id) {
    const pb::object frame = names["zentripc"].attr("is_suspended")(order_book_id);
    // No suspension table, or one without rows (which may lack the
    // identifier's column): no series (the callers then treat the instrument
    // as never suspended).
    if (no_data(frame)) return pb::none();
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
                     Reach::trading_days)
        .table;
}

pb::object get_day_bars_covering(pb::handle self, pb::handle instrument, pb::handle dates,
                                 pb::handle dt, pb::handle adjust_type) {
    std::vector<std::int64_t> wanted;
    for (pb::handle date : dates)
        wanted.push_back(calendar_day(date));
    if (wanted.empty()) return get_day_bars(self, instrument, pb::int_(0), dt, adjust_type);
    const std::int64_t oldest = *std::min_element(wanted.begin(), wanted.end());
    const pb::object order_book_id = order_book_id_of(instrument);
    const pb::object key = pb::make_tuple(order_book_id, adjust_type);
    const std::int64_t dt_ns = moment_ns(dt);

    DayTable entry;
    try {
        entry = cached_table(self, key);
    } catch (const pb::error_already_set& error) {
        if (!is_key_error(error)) throw;
    }
    if (!entry.table || entry.first_asked == core::kNotATime) {
        // A new table: one window from the oldest date wanted to `dt`.
        const std::int64_t start = oldest * core::kNanosPerDay;
        entry = DayTable{fetch_window(order_book_id, timestamp(start), dt, adjust_type), start,
                         dt_ns, dt_ns};
        store(self, key, entry);
        return entry.table;
    }
    bool changed =
        cover_back(self, instrument, order_book_id, entry, oldest * core::kNanosPerDay, adjust_type)
            .has_value();
    if (std::optional<std::int64_t> start = refresh_start(self, entry, wanted, dt_ns)) {
        // Dates past the table's end are covered from that end's day, so
        // that no trading day between them is left out.
        *start = std::min(*start, core::epoch_day_of_ns(entry.asked_until));
        refresh_newest_end(order_book_id, entry, *start, dt, adjust_type);
        changed = true;
    }
    if (changed) store(self, key, entry);
    return entry.table;
}

pb::object history_day_bars(pb::handle self, pb::handle instrument, pb::handle bar_count,
                            pb::handle requested_fields, pb::handle dt, pb::handle skip_suspended,
                            pb::handle adjust_type) {
    const std::int64_t count = bar_count_value(bar_count);
    if (count == 0) return pb::none();  // no bars asked, none answered
    const pb::object fields = field_names(requested_fields);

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
                                  Reach::trading_days)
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
        table = day_table(self, instrument, count, dt, adjust_type, Reach::rows).table;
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
