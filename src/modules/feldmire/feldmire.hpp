// Shared parts of the module `feldmire`: the remote data source over the
// data client. Each file of this folder holds the operations of one area;
// module.cpp binds the module's names and builds the class in the order of
// its body.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/day_rows.hpp"
#include "core/strided.hpp"
#include "py/capi.hpp"
#include "py/host_modules.hpp"

namespace feldmire {

namespace pb = pybind11;

// The names the module binds at load, looked up at each use.
extern morvane::py::ModuleNamespace names;

// Texts compared against or used as keys on every call; interned at import.
struct Texts {
    PyObject* datetime;
    PyObject* cs;
    PyObject* future;
    PyObject* one_day;
    PyObject* one_week;
    PyObject* one_minute;
    PyObject* history_cache;
    PyObject* history_windows;
    PyObject* minute_bar_cache;
    PyObject* trading_dates;
    PyObject* order_book_id;
    PyObject* type;
    PyObject* listed_date;
    PyObject* trading_date;
    PyObject* index;
    PyObject* columns;
    PyObject* values;
    PyObject* empty;
    PyObject* droplevel;
};
extern Texts texts;

// --- small helpers over the C API --------------------------------------------------

using morvane::py::attr;
using morvane::py::attr_or;
using morvane::py::bar_count_value;
using morvane::py::equals;
using morvane::py::field_names;
using morvane::py::frequency_minutes;
using morvane::py::has_attr;
using morvane::py::index_value;
using morvane::py::item;
using morvane::py::last_rows;
using morvane::py::steal_or_throw;
using morvane::py::truth;

// `value is None or value.empty`: how callers test a data-client answer.
bool no_data(pb::handle value);
// `value.droplevel(0)`
pb::object drop_outer_level(pb::handle frame);
// `[fields]` for one field name, else `fields` itself (a list or None).
pb::object field_list(pb::handle fields);
// A list of `count` False values.
pb::list false_flags(std::size_t count);
[[noreturn]] void raise_not_implemented();

// --- dates (dates.cpp) ---------------------------------------------------------------

// Int64 values kept alive together with the object that owns their memory.
struct Int64Values {
    pb::object owner;
    morvane::core::StridedView<const std::int64_t> view;
    std::size_t size() const { return view.size(); }
    std::int64_t operator[](std::size_t i) const { return view[i]; }
};

// The wall-clock date-times (ns since 1970) of an index, a Series or an
// array of date-times: datetime64[ns] as it is, other units converted, time
// zones dropped (the local time kept). Nothing for values that are not
// date-times.
std::optional<Int64Values> wall_ns(pb::handle values);
// The same, converting anything else through `pd.DatetimeIndex(values)`.
Int64Values wall_ns_of_dates(pb::handle values);
std::vector<std::int64_t> to_vector(const Int64Values& values);
// The calendar day (days since 1970) of each value, NaT kept as NaT.
std::vector<std::int64_t> days_of(const Int64Values& moments);

// The wall-clock moment of one date or date-time as `pd.Timestamp(value)`
// reads it (a date is its midnight); a ValueError for a missing one.
std::int64_t moment_ns(pb::handle value);
// The calendar day of a date given in any of the forms callers use: date,
// date-time, Timestamp, datetime64, a date_number or datetime_number (as an
// integer or as digits), or a date text.
std::int64_t calendar_day(pb::handle value);
// `pd.DatetimeIndex([pd.Timestamp(v) for v in values])`.
pb::object datetime_index(pb::handle values);
// `pd.Timestamp(ns)`: a naive Timestamp.
pb::object timestamp(std::int64_t ns);
// The boolean values of a flag column as bytes (0 or 1).
struct FlagValues {
    pb::object owner;
    morvane::core::StridedView<const std::uint8_t> view;
};
FlagValues flag_values(pb::handle values);

// --- frames to arrays (frames.cpp) ---------------------------------------------------

// `_ndarray_from_df(df, fields)` restricted to the given rows of `df` (all
// rows for nothing): the same array as for `df.iloc[rows]`.
pb::object frame_to_array(pb::handle df, pb::handle fields,
                          std::optional<std::span<const std::int64_t>> rows = std::nullopt);
void remember_original_converter();

// --- suspension windows (day_bars.cpp) -----------------------------------------------

// The trading days of a common stock up to a moment by its suspension
// series, with the arrays they are read from.
class StockWindow {
  public:
    StockWindow(Int64Values dates, FlagValues flags, Int64Values calendar, std::int64_t limit)
        : dates_(std::move(dates)),
          flags_(std::move(flags)),
          calendar_(std::move(calendar)),
          days_(dates_.view, flags_.view, calendar_.view, limit) {}
    morvane::core::ActiveDays& days() { return days_; }

  private:
    Int64Values dates_;
    FlagValues flags_;
    Int64Values calendar_;
    morvane::core::ActiveDays days_;
};
// Nothing when the data client holds no suspension series for the stock.
std::unique_ptr<StockWindow> stock_window(pb::handle self, pb::handle order_book_id,
                                          std::int64_t dt_ns);

// --- the operations of the class, by area ---------------------------------------------

// module functions
pb::object is_suspended_series(pb::handle order_book_id);
pb::object get_tick_size(pb::handle order_book_id);
bool is_valid_order_book_id(pb::handle order_book_id);

// construction, instruments, calendar (module.cpp)
void construct(pb::handle self);
pb::object get_trading_calendars(pb::handle self);
pb::object get_instruments(pb::handle self, pb::handle id_or_syms, pb::handle types);
pb::object get_yield_curve(pb::handle self, pb::handle start_date, pb::handle end_date,
                           pb::handle tenor);
pb::object available_data_range(pb::handle self, pb::handle frequency);

// day bars (day_bars.cpp)
pb::object n_trading_days_before(pb::handle self, pb::handle dt, pb::handle count);
pb::object fetch_day_bars(pb::handle self, pb::handle order_book_id, pb::handle bar_count,
                          pb::handle dt, pb::handle adjust_type);
pb::object get_day_bars(pb::handle self, pb::handle instrument, pb::handle bar_count, pb::handle dt,
                        pb::handle adjust_type);
// The day-bar table after asking the client for the `dates` (trading
// dates) older than any it was asked for, and again for those it lacks
// whose bar the client may have published since (see day_bars.cpp).
pb::object get_day_bars_covering(pb::handle self, pb::handle instrument, pb::handle dates,
                                 pb::handle dt, pb::handle adjust_type);
pb::object history_day_bars(pb::handle self, pb::handle instrument, pb::handle bar_count,
                            pb::handle fields, pb::handle dt, pb::handle skip_suspended,
                            pb::handle adjust_type);

// minute bars (minute_bars.cpp)
pb::object history_bars(pb::handle self, pb::handle instrument, pb::handle bar_count,
                        pb::handle frequency, pb::handle fields, pb::handle dt,
                        pb::handle skip_suspended, pb::handle include_now, pb::handle adjust_type,
                        pb::handle adjust_orig);
pb::object get_minute_bars_of_day(pb::handle self, pb::handle order_book_id, pb::handle day,
                                  pb::handle adjust_type);
pb::object prepare_for(pb::handle self, pb::handle instrument, pb::handle dates,
                       pb::handle adjust_type);

// trading status and corporate actions (status.cpp)
pb::object is_suspended(pb::handle self, pb::handle order_book_id, pb::handle dates);
pb::object is_st_stock(pb::handle self, pb::handle order_book_id, pb::handle dates);
pb::object get_dividend(pb::handle self, pb::handle instrument);
pb::object get_split(pb::handle self, pb::handle instrument);
pb::object get_share_transformation(pb::handle self, pb::handle order_book_id);

// futures costs (costs.cpp)
pb::object get_commission_info(pb::handle self, pb::handle instrument);
pb::object get_future_info(pb::handle self, pb::handle instrument, pb::handle hedge_type);
pb::object get_futures_trading_parameters(pb::handle self, pb::handle instrument, pb::handle dt);

}  // namespace feldmire
