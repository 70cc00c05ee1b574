// kavrix_mod_morvane_data.data_sources.pellwick: BundleDataSource, the data
// source of backtests.
//
// It is the host's base data source over the data bundle (instruments, the
// trading calendar, day bars, suspensions, futures costs) with what a backtest
// at minute or tick frequency needs on top, from the local stores of
// `ostrevel`: minute bars from the HDF5 minute-bar files (N-minute bars
// through `sorbique`), ticks from the HDF5 tick files or the data client, and
// futures trading parameters with the user's overrides.
//
// Files: module.cpp (names, construction, the class), minute_bars.cpp,
// ticks.cpp, unreadable_files.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "py/host_modules.hpp"

namespace pellwick {

namespace pb = pybind11;

// The module's imported names, looked up at each use.
extern morvane::py::ModuleNamespace names;

// The class, once made (for super()).
pb::object data_source_class();

// Ticks come from the local tick files (tick type "h5"), not the data client.
bool reads_tick_files(const pb::object& self);

// An HDF5 file opened for reading, closed when the block is left.
class OpenFile {
  public:
    explicit OpenFile(const pb::object& path);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    const pb::object& file() const { return file_; }

  private:
    pb::object file_;
};

// ---------------------------------------------------------------------------
// Files that cannot be read (unreadable_files.cpp)
//
// The data ranges read the file of every instrument: a minute-bar or tick
// file that cannot be read is left out of them, with a warning. A read of the
// instrument's own data raises h5py's error again, of the same class, with a
// message that names the file and the instrument.

// h5py's errors for a file that cannot be opened or read (OSError) and for an
// object in it that cannot be opened (KeyError).
bool is_unreadable(const pb::error_already_set& error);

// Raises `error` again, of its class and chained to it, with the message
// "Cannot read the <kind> file <path> of <order_book_id>: <h5py's message>".
[[noreturn]] void raise_unreadable(pb::error_already_set& error, const char* kind,
                                   const pb::object& path, const pb::handle& order_book_id);

// A warning through the host's system_log that the file is left out of the
// data range.
void warn_left_out(const pb::error_already_set& error, const char* kind, const pb::object& path);

// `read()`; an unreadable file is reported by raise_unreadable, with its path
// from `path()`.
template <typename Read, typename Path>
auto read_instrument_file(const char* kind, const pb::handle& order_book_id, Path&& path,
                          Read&& read) {
    try {
        return read();
    } catch (pb::error_already_set& error) {
        if (!is_unreadable(error)) throw;
        raise_unreadable(error, kind, path(), order_book_id);
    }
}

// ---------------------------------------------------------------------------
// Dates and moments

// YYYYMMDD of a date, date-time or Timestamp.
std::int64_t date_number(pb::handle day);
// YYYYMMDDHHMMSS of a date-time (a date counts as its midnight).
std::uint64_t datetime_number(pb::handle moment);
// YYYYMMDDHHMMSSmmm of a date-time.
std::uint64_t ms_datetime_number(pb::handle moment);
// A datetime.datetime of a YYYYMMDDHHMMSS number, and of YYYYMMDD, HHMMSSmmm.
pb::object datetime_of_number(std::uint64_t number);
pb::object datetime_of_tick(std::uint32_t date, std::uint32_t time);
// A datetime.date of YYYYMMDD.
pb::object date_of_number(std::int64_t number);

// The trading date (YYYYMMDD) that a moment belongs to, by the calendar.
std::int64_t trading_date_of(const pb::object& self, const pb::object& moment);
// The trading dates (YYYYMMDD) of the calendar from `last` back to `first`,
// both included, newest first; at most `at_most` of them.
std::vector<std::int64_t> trading_dates_back(const pb::object& self, std::int64_t last,
                                             std::int64_t first, std::size_t at_most = SIZE_MAX);

// ---------------------------------------------------------------------------
// Minute bars (minute_bars.cpp)

pb::object day_minute_bars(const pb::object& self, const pb::object& instrument,
                           const pb::object& date);
pb::object minute_history(const pb::object& self, const pb::object& instrument,
                          const pb::object& bar_count, const pb::object& frequency,
                          const pb::object& fields, const pb::object& dt,
                          const pb::object& include_now);
pb::object minute_bar(const pb::object& self, const pb::object& instrument, const pb::object& dt);
pb::object minute_snapshot(const pb::object& self, const pb::object& instrument,
                           const pb::object& dt);
pb::object trading_minutes(const pb::object& self, const pb::object& instrument,
                           const pb::object& trading_dt);
// (first, last) YYYYMMDD of the minute bars of every instrument, or None.
pb::object minute_data_range(const pb::object& self);

// ---------------------------------------------------------------------------
// Ticks (ticks.cpp)

pb::object day_ticks(const pb::object& self, const pb::object& order_book_id,
                     const pb::object& date);
pb::object tick_snapshot(const pb::object& self, const pb::object& instrument,
                         const pb::object& dt);
pb::object history_ticks(const pb::object& self, const pb::object& instrument,
                         const pb::object& count, const pb::object& dt);
pb::object merge_ticks(const pb::object& self, const pb::object& order_book_id_list,
                       const pb::object& trading_date, const pb::object& last_dt);
// (first, last) YYYYMMDD of the datasets of the tick files, or None.
pb::object tick_file_range(const pb::object& self);

}  // namespace pellwick
