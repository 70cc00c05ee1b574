// Shared parts of the module `paskerel`: the paper-trading data source,
// which joins the real-time store's bars, ticks and quotes to the history of
// its own remote data source. Each file of this folder holds the operations
// of one area; module.cpp binds the module's names and builds the class in
// the order of its body.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "py/capi.hpp"
#include "py/host_modules.hpp"

namespace paskerel {

namespace pb = pybind11;

// The names the module binds at load, looked up at each use.
extern morvane::py::ModuleNamespace names;

// Texts used as names, keys or compared against on every call; interned at
// import and kept for the life of the process.
struct Texts {
    PyObject* type;
    PyObject* order_book_id;
    PyObject* underlying_symbol;
    PyObject* future;
    PyObject* suffix_88;
    PyObject* zentrip_source;
    PyObject* castevor;
    PyObject* datetime;
    PyObject* trading_date;
    PyObject* date;
    PyObject* time;
    PyObject* last;
    PyObject* close;
    PyObject* limit_up;
    PyObject* limit_down;
    PyObject* one_day;
    PyObject* one_minute;
    PyObject* one_week;
    PyObject* dominant_future;
    PyObject* history_bars;
    PyObject* history_bars_minute;  // `_history_bars`
    PyObject* redis_history;
    PyObject* filter_out;
    PyObject* convert_tick_datetime;
    PyObject* is_suspended;
    PyObject* get_previous_trading_date;
    PyObject* current_snapshot;
    PyObject* tick_dict;
};
extern Texts texts;

// The functions the class body defines, kept to tell whether an instance
// still answers with them (not replaced on the instance or in a subclass).
struct Originals {
    PyObject* history_bars_minute = nullptr;
    PyObject* redis_history = nullptr;
    PyObject* filter_out = nullptr;
    PyObject* convert_tick_datetime = nullptr;  // the staticmethod object
};
extern Originals originals;

// --- small helpers over the C API (support.cpp) --------------------------------------

using morvane::py::attr;
using morvane::py::attr_or;
using morvane::py::bar_count_value;
using morvane::py::contains;
using morvane::py::equals;
using morvane::py::field_names;
using morvane::py::frequency_minutes;
using morvane::py::has_attr;
using morvane::py::index_value;
using morvane::py::item;
using morvane::py::last_rows;
using morvane::py::steal_or_throw;
using morvane::py::truth;

// A one-element list.
pb::list list_of(pb::handle value);
// Whether `self.<name>` still finds `original`: the class attribute found
// through the type is that object and the instance holds no attribute of
// that name.
bool answers_with(pb::handle self, PyObject* name, PyObject* original);
// `value.date()` for a date-time, the value itself for a date, else
// `pd.Timestamp(value).date()`: the calendar day as days since 1970-01-01.
std::int64_t epoch_day_of(pb::handle value);
// A `datetime.date` of days since 1970-01-01.
pb::object date_of_epoch_day(std::int64_t day);
// 23:59:59 of the day of a date or date-time (a Timestamp stays one).
pb::object end_of_day(pb::handle value);
// `datetime.datetime(year, month, day, hour, minute, second, microsecond)`,
// with the constructor's own errors for components out of range.
pb::object make_datetime(int year, int month, int day, int hour, int minute, int second,
                         int microsecond);

// --- the dominant-contract rule (module.cpp) ------------------------------------------

// Whether the instrument is a continuous futures contract: type "Future" and
// an identifier ending in "88".
bool is_continuous_future(pb::handle instrument);
// The identifier the store is read under: the dominant contract of a
// continuous futures contract at `date` (None when there is none), else the
// instrument's own identifier.
pb::object store_identifier(pb::handle self, pb::handle instrument, pb::handle date);

// --- the operations of the class, by area ------------------------------------------------

// construction, delegation, costs, dominant contract (module.cpp)
void construct(pb::handle self, pb::handle castevor, pb::handle future_info);
pb::object get_commission_info(pb::handle self, pb::handle instrument);
pb::object available_data_range(pb::handle self, pb::handle frequency);
pb::object dominant_future(pb::handle self, pb::handle underlying_symbol, pb::handle date);

// real-time quotes (quotes.cpp)
pb::object get_bar(pb::handle self, pb::handle instrument, pb::handle dt, pb::handle frequency);
pb::object get_settle_price(pb::handle self, pb::handle instrument, pb::handle date);
pb::object current_snapshot(pb::handle self, pb::handle instrument, pb::handle frequency,
                            pb::handle dt);
pb::object get_open_auction_bar(pb::handle self, pb::handle instrument, pb::handle dt);

// tick history (ticks.cpp)
pb::object history_ticks(pb::handle self, pb::handle instrument, pb::handle count, pb::handle dt);
pb::object redis_ticks_history(pb::handle self, pb::handle instrument, pb::handle ticks_needed,
                               pb::handle dt);
pb::object convert_tick_datetime(pb::handle date, pb::handle time);

// merged bar history (history.cpp)
pb::object history_bars(pb::handle self, pb::handle instrument, pb::handle bar_count,
                        pb::handle frequency, pb::handle fields, pb::handle dt,
                        pb::handle skip_suspended, pb::handle include_now, pb::handle adjust_type,
                        pb::handle adjust_orig);
pb::object history_bars_minute(pb::handle self, pb::handle instrument, pb::handle bar_count,
                               pb::handle frequency, pb::handle fields, pb::handle dt,
                               pb::handle skip_suspended, pb::handle include_now,
                               pb::handle adjust_type, pb::handle adjust_orig);
pb::object redis_history(pb::handle self, pb::handle instrument, pb::handle bars_needed,
                         pb::handle dt);

// minute bars with limit prices (limits.cpp)
pb::object add_limit_fields(pb::handle self, pb::handle instrument, pb::handle day,
                            pb::handle adjust_type, pb::handle bars);

// current-day filter and snapshot row (day_filter.cpp)
enum class RecordKind { bar, tick, by_content };
// What decides whether a record belongs to the current day of `dt`.
struct DayRule {
    bool future = false;
    // For futures the date_number of the futures trading date of `dt`; for
    // other instruments the datetime_number of midnight of `dt`'s day.
    pb::object bound;
};
DayRule day_rule(pb::handle self, pb::handle instrument, pb::handle dt);
// The records of the current day, in order (a new list).
pb::list records_of_day(const DayRule& rule, pb::handle records, RecordKind kind);
pb::object filter_out(pb::handle self, pb::handle instrument, pb::handle dt, pb::handle bars);
pb::object append_snapshot(pb::handle self, pb::handle bars, pb::handle fields,
                           pb::handle snapshot);
pb::object get_item(pb::handle obj, pb::handle key, pb::handle default_value);

}  // namespace paskerel
