// AlgoStore: per trading day, the VWAP, TWAP and volume of an instrument's
// one-minute bars inside an intraday window, kept in one HDF5 file per
// window.
//
// The window's file ("algo_<start>_<end>.h5" in the store's directory) holds
// one dataset per instrument, one 28-byte record per trading day of the
// instrument's minute-bar file, from its first day on. A read first brings
// the instrument's series up to date under the file's lock file: the days
// the minute-bar file gained since are appended, and a series that is not
// the leading days of the minute-bar file is computed again whole. Every
// change is written to a temporary copy that then replaces the file, so a
// writer stopped midway leaves the previous file as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/algo_bars.hpp"
#include "modules/ostrevel/h5_reading.hpp"
#include "modules/ostrevel/ostrevel.hpp"
#include "py/host_class.hpp"
#include "py/numpy_struct.hpp"

namespace morvane::ostrevel {

namespace {

namespace numpy = morvane::py::numpy;
namespace algo = core::algo;
using morvane::py::ClassBuilder;

constexpr const char* kNoMinuteBars =
    "算法单异常：分钟线数据不存在，请更新数据 dorvel update-data --minbar {}";
constexpr const char* kUpdateFailed = "算法单文件更新失败，请检查文件是否被占用: ";
constexpr const char* kComputing = "正在计算算法单数据，请稍后.";

bool path_exists(const py::object& path) {
    return truth(names["os"].attr("path").attr("exists")(path));
}

py::object h5py_file(const py::object& path, const char* mode) {
    return names["h5py"].attr("File")(path, mode);
}

bool holds(const py::object& h5, const py::object& name) {
    const int found = PySequence_Contains(h5.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// `values` as int64 numbers: integers of any width, anything else refused
// with numpy's casting error.
std::vector<std::int64_t> int64_values(const py::object& values) {
    const py::object np = names["np"];
    const py::object converted = np.attr("ascontiguousarray")(np.attr("asarray")(values).attr(
        "astype")(np.attr("int64"), py::arg("casting") = "same_kind"));
    const numpy::Column column = numpy::view_1d(converted, "dates");
    const auto view = column.view<std::int64_t>();
    std::vector<std::int64_t> out(view.size());
    for (std::size_t i = 0; i < view.size(); ++i)
        out[i] = view[i];
    return out;
}

// `value <= date` for a Python integer of any size.
bool not_after(const py::object& value, std::int64_t date) {
    const int result = PyObject_RichCompareBool(value.ptr(), py::int_(date).ptr(), Py_LE);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

[[noreturn]] void raise_index_error(const std::string& message) {
    throw py::index_error(message);
}

// Raises `type(message)` with `cause` as its cause, as `raise ... from cause`
// inside the handler of `cause` does.
[[noreturn]] void raise_from(const py::error_already_set& cause, PyObject* type,
                             const py::object& message) {
    const Handling handling(cause);
    const py::object error = steal_or_throw(PyObject_CallOneArg(type, message.ptr()));
    PyException_SetCause(error.ptr(), py::object(cause.value()).release().ptr());
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// --- construction --------------------------------------------------------------------

// Records every entry named "*.h5" below `directory` (listed as `listing`),
// directories first, then the folders below, depth first. Names beginning
// with a dot are passed over; linked folders are entered, except a folder
// already being walked (a cycle of links ends there). Folders that cannot
// be listed contribute nothing. Sibling folders are walked in name order, so
// that of two files of one name the one in the later folder wins whatever
// order the file system lists them in.
void scan_minute_files(const py::object& directory, const py::object& listing,
                       const py::dict& file_map, std::vector<py::object>& walking) {
    const py::object os = names["os"];
    const py::object join = os.attr("path").attr("join");
    py::object identity;
    try {
        const py::object status = os.attr("stat")(listing);
        identity = py::make_tuple(status.attr("st_dev"), status.attr("st_ino"));
    } catch (const py::error_already_set& error) {
        if (!is_error(error, PyExc_OSError)) throw;
        return;
    }
    for (const py::object& seen : walking) {
        if (seen.equal(identity)) return;
    }
    py::list entries;
    try {
        const py::object scanner = os.attr("scandir")(listing);
        with_block(scanner, [&](const py::object& iterator) -> py::object {
            for (const py::handle entry : iterator)
                entries.append(entry);
            return py::none();
        });
    } catch (const py::error_already_set& error) {
        if (!is_error(error, PyExc_OSError)) throw;
        return;
    }
    const py::str suffix(".h5");
    std::vector<std::pair<py::object, py::object>> folders;  // (name, entry)
    for (const py::handle entry : entries) {
        const py::object name = entry.attr("name");
        if (truth(name.attr("startswith")("."))) continue;
        if (truth(name.attr("endswith")(suffix))) {
            const py::object key = name[py::slice(py::none(), py::int_(-3), py::none())];
            file_map[key] = join(directory, name);
        }
        bool is_folder = false;
        try {
            is_folder = truth(entry.attr("is_dir")());
        } catch (const py::error_already_set& error) {
            if (!is_error(error, PyExc_OSError)) throw;
        }
        if (is_folder) folders.emplace_back(name, py::reinterpret_borrow<py::object>(entry));
    }
    py::list ordered;
    for (const auto& folder : folders)
        ordered.append(folder.first);
    ordered.attr("sort")();
    walking.push_back(identity);
    for (const py::handle name : ordered) {
        const py::object below = join(directory, name);
        const py::object below_listing = join(listing, name);
        scan_minute_files(below, below_listing, file_map, walking);
    }
    walking.pop_back();
}

void init_store(const py::object& self, const py::object& path, const py::object& min_path) {
    self.attr("_path") = path;
    names["os"].attr("makedirs")(path, py::arg("exist_ok") = true);
    const py::dict file_map;
    self.attr("_file_map") = file_map;
    const bool current =
        PyUnicode_Check(min_path.ptr()) && PyUnicode_GET_LENGTH(min_path.ptr()) == 0;
    const py::object listing = current ? py::object(names["os"].attr("curdir")) : min_path;
    std::vector<py::object> walking;
    scan_minute_files(min_path, listing, file_map, walking);
}

py::object get_algo_file_path(const py::object& self, const py::object& start_min,
                              const py::object& end_min) {
    const py::object name = py::str("algo_{}_{}.h5").format(start_min, end_min);
    return names["os"].attr("path").attr("join")(self.attr("_path"), name);
}

// --- update planning -----------------------------------------------------------------

py::object get_update_start_date(const py::object& self, const py::object& order_book_id,
                                 const py::object& start_min, const py::object& end_min) {
    const py::object minute_path =
        steal_or_throw(PyObject_GetItem(self.attr("_file_map").ptr(), order_book_id.ptr()));
    const py::object algo_path = self.attr("_get_algo_file_path")(start_min, end_min);

    const py::object minute_column =
        with_block(h5py_file(minute_path, "r"), [](const py::object& h5) -> py::object {
            const py::object index = DatasetReader(h5, py::str("index")).read_rows();
            return steal_or_throw(PyObject_GetItem(index.ptr(), py::str("date").ptr()));
        });
    const std::vector<std::int64_t> minute = int64_values(minute_column);
    if (minute.empty()) {
        raise_index_error("the minute-bar index of " + display_text(order_book_id) +
                          " holds no dates");
    }
    const py::int_ first(minute.front());
    if (!path_exists(algo_path)) return first;

    const py::object stored_column =
        with_block(h5py_file(algo_path, "r"), [&](const py::object& h5) -> py::object {
            if (!holds(h5, order_book_id)) return py::none();
            const py::object series =
                steal_or_throw(PyObject_GetItem(h5.ptr(), order_book_id.ptr()));
            return steal_or_throw(PyObject_GetItem(series.ptr(), py::str("date").ptr()));
        });
    if (stored_column.is_none()) return first;
    const auto start = algo::update_start(minute, int64_values(stored_column));
    if (!start) return py::none();
    return py::int_(minute[*start]);
}

// --- the series' records ---------------------------------------------------------------

// The record layout: `date`, the VWAP and TWAP fields under the names the
// host's ALGO members carry, `volume`; types from DTYPES.
py::object series_dtype(const py::object& self) {
    const py::object dtypes = self.attr("DTYPES");
    const py::object algo_names = names["ALGO"];
    const py::object vwap = algo_names.attr("VWAP").attr("value");
    const py::object twap = algo_names.attr("TWAP").attr("value");
    py::list fields;
    for (const py::object& name :
         {py::object(py::str("date")), vwap, twap, py::object(py::str("volume"))}) {
        fields.append(py::make_tuple(name, dtypes[name]));
    }
    return names["np"].attr("dtype")(fields);
}

py::object empty_series(const py::object& self) {
    return numpy::empty(0, series_dtype(self));
}

// --- computing a window's days ----------------------------------------------------------

// A field of the minute records as a column the core reads; fields of a type
// it does not read are converted by numpy (kept alive in `keep`).
core::TypedColumn minute_column(const numpy::Records& records, const char* name,
                                const py::object& order_book_id, const char* fallback,
                                std::vector<py::object>& keep) {
    const auto field = records.find(py::str(name));
    if (!field) {
        throw py::value_error("the minute bars of " + display_text(order_book_id) +
                              " have no field '" + name + "'");
    }
    const std::size_t rows = records.memory().length;
    if (field->element_type) {
        return {*field->element_type, records.column(*field, rows).bytes()};
    }
    keep.push_back(names["np"].attr("ascontiguousarray")(records.column_array(*field, rows),
                                                         py::arg("dtype") = fallback));
    const numpy::Column column = numpy::view_1d(keep.back(), name);
    const auto type = numpy::core_element_type(numpy::dtype_of(keep.back()));
    return {*type, column.bytes()};
}

struct MinuteDays {
    std::vector<std::int64_t> dates;   // of the selected index entries, in index order
    std::vector<std::int64_t> starts;  // their first rows in `records`
    std::int64_t first_date = 0;       // the minute file's first date
    py::object records;                // "data" from the first selected day's row on
};

// The index entries dated on or after `since`, and the bars from the first
// of their days on; nothing when no entry is that late.
std::optional<MinuteDays> read_minute_days(const py::object& file, const py::object& order_book_id,
                                           const py::object& since) {
    int overflow = 0;
    const long long since_value = PyLong_AsLongLongAndOverflow(since.ptr(), &overflow);
    if (since_value == -1 && PyErr_Occurred()) throw py::error_already_set();

    std::optional<MinuteDays> days;
    with_block(h5py_file(file, "r"), [&](const py::object& h5) -> py::object {
        const py::object index = DatasetReader(h5, py::str("index")).read_rows();
        const std::vector<std::int64_t> dates =
            int64_values(steal_or_throw(PyObject_GetItem(index.ptr(), py::str("date").ptr())));
        const std::vector<std::int64_t> lines =
            int64_values(steal_or_throw(PyObject_GetItem(index.ptr(), py::str("line_no").ptr())));
        MinuteDays selected;
        for (std::size_t k = 0; k < dates.size(); ++k) {
            const bool late = overflow > 0 ? false : overflow < 0 || dates[k] >= since_value;
            if (!late) continue;
            selected.dates.push_back(dates[k]);
            selected.starts.push_back(lines[k]);
        }
        if (selected.dates.empty()) return py::none();
        selected.first_date = dates.front();

        DatasetReader data(h5, py::str("data"));
        const std::size_t rows = data.rows();
        const std::int64_t first_line = selected.starts.front();
        if (first_line < 0 || static_cast<std::size_t>(first_line) > rows) {
            throw py::value_error("the minute-bar index of " + display_text(order_book_id) +
                                  " points past its bars");
        }
        selected.records = data.read(static_cast<std::size_t>(first_line), rows);
        for (std::int64_t& start : selected.starts)
            start -= first_line;
        days = std::move(selected);
        return py::none();
    });
    return days;
}

py::object float64_array(const std::vector<double>& values) {
    return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

py::object uint64_array(const std::vector<std::uint64_t>& values) {
    return py::array_t<std::uint64_t>(static_cast<py::ssize_t>(values.size()), values.data());
}

py::object build_records(const py::object& self, const std::vector<std::int64_t>& dates,
                         const algo::DayBars& bars) {
    const py::object dtype = series_dtype(self);
    const py::object records = numpy::empty(dates.size(), dtype);
    const py::tuple field_names = dtype.attr("names");
    const py::object columns[] = {numpy::int64_array(dates), float64_array(bars.vwap),
                                  float64_array(bars.twap), uint64_array(bars.volume)};
    for (std::size_t i = 0; i < 4; ++i) {
        if (PyObject_SetItem(records.ptr(), field_names[i].ptr(), columns[i].ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return records;
}

// --- writing a series ----------------------------------------------------------------

// Removes temporary files of the window's file left by writers that were
// stopped midway: the caller holds the lock file, so no live writer has one.
void remove_stale_temporaries(const py::object& algo_file) {
    const py::object os = names["os"];
    const py::object directory = os.attr("path").attr("dirname")(algo_file);
    const py::object listing = truth(directory) ? directory : py::object(os.attr("curdir"));
    const py::object prefix = os.attr("path").attr("basename")(algo_file) + py::str(".");
    py::object entries;
    try {
        entries = os.attr("listdir")(listing);
    } catch (const py::error_already_set& error) {
        if (!is_error(error, PyExc_OSError)) throw;
        return;
    }
    for (const py::handle name : entries) {
        if (!truth(name.attr("startswith")(prefix)) || !truth(name.attr("endswith")(".tmp"))) {
            continue;
        }
        try {
            os.attr("remove")(os.attr("path").attr("join")(directory, name));
        } catch (const py::error_already_set& error) {
            if (!is_error(error, PyExc_OSError)) throw;
        }
    }
}

// A path for a new file beside the window's file, not taken yet.
py::object temporary_path(const py::object& algo_file) {
    const py::object os = names["os"];
    for (int attempt = 0;; ++attempt) {
        const py::object tag = os.attr("urandom")(6).attr("hex")();
        py::object path = py::str("{}.{}-{}.tmp").format(algo_file, os.attr("getpid")(), tag);
        if (!truth(os.attr("path").attr("lexists")(path)) || attempt >= 100) return path;
    }
}

// Brings the instrument's dataset of the window's file to its new state: the
// stored dataset is dropped when the update starts over (on or before the
// minute file's first date, from no stored row, or not after the last
// stored date); then `records`, when given, are appended or make the new
// dataset. The change is made in a temporary copy that replaces the file.
void write_series(const py::object& self, const py::object& algo_file,
                  const py::object& order_book_id, const py::object& records,
                  const py::object& update_start_date, std::int64_t first_date) {
    const py::object os = names["os"];
    const py::object shutil = names["shutil"];
    remove_stale_temporaries(algo_file);
    const py::object temporary = temporary_path(algo_file);
    try {
        const bool copied = path_exists(algo_file);
        if (copied) {
            shutil.attr("copyfile")(algo_file, temporary);
            shutil.attr("copymode")(algo_file, temporary);
        }
        with_block(
            h5py_file(temporary, copied ? "r+" : "w-"), [&](const py::object& h5) -> py::object {
                if (holds(h5, order_book_id)) {
                    const py::object stored =
                        steal_or_throw(PyObject_GetItem(h5.ptr(), order_book_id.ptr()));
                    const Py_ssize_t length = PyObject_Length(stored.ptr());
                    if (length < 0) throw py::error_already_set();
                    bool start_over = length == 0 || not_after(update_start_date, first_date);
                    if (!start_over) {
                        const py::object last =
                            steal_or_throw(PySequence_GetItem(stored.ptr(), length - 1));
                        const py::object last_date =
                            steal_or_throw(PyObject_GetItem(last.ptr(), py::str("date").ptr()));
                        const int later = PyObject_RichCompareBool(last_date.ptr(),
                                                                   update_start_date.ptr(), Py_GE);
                        if (later < 0) throw py::error_already_set();
                        start_over = later == 1;
                    }
                    if (start_over && PyObject_DelItem(h5.ptr(), order_book_id.ptr()) != 0) {
                        throw py::error_already_set();
                    }
                }
                if (records.is_none()) return py::none();
                if (holds(h5, order_book_id)) {
                    self.attr("_append")(
                        steal_or_throw(PyObject_GetItem(h5.ptr(), order_book_id.ptr())), records);
                } else {
                    h5.attr("create_dataset")(
                        order_book_id, py::arg("data") = records, py::arg("chunks") = true,
                        py::arg("maxshape") = py::make_tuple(py::none()),
                        py::arg("compression") = "gzip", py::arg("compression_opts") = 9,
                        py::arg("shuffle") = false);
                }
                return py::none();
            });
        os.attr("replace")(temporary, algo_file);
    } catch (...) {
        // A forced unwind at exit may pass here: check before touching Python.
        morvane::py::ensure_thread_may_touch_python();
        try {
            os.attr("remove")(temporary);
        } catch (const py::error_already_set& error) {
            if (!is_error(error, PyExc_OSError)) throw;
        }
        throw;
    }
}

// Whether the window's file holds a dataset for the instrument.
bool series_stored(const py::object& algo_file, const py::object& order_book_id) {
    if (!path_exists(algo_file)) return false;
    return truth(with_block(h5py_file(algo_file, "r"), [&](const py::object& h5) -> py::object {
        return py::bool_(holds(h5, order_book_id));
    }));
}

// --- AlgoStore methods ----------------------------------------------------------------------

void append(const py::object& origin, const py::object& records) {
    const py::object shape = origin.attr("shape");
    const auto stored = py::reinterpret_borrow<py::tuple>(shape)[0].cast<py::ssize_t>();
    const Py_ssize_t added = PyObject_Length(records.ptr());
    if (added < 0) throw py::error_already_set();
    origin.attr("resize")(stored + added, py::arg("axis") = 0);
    if (added == 0) return;
    const py::object range = steal_or_throw(
        PySlice_New(py::int_(stored).ptr(), py::int_(stored + added).ptr(), nullptr));
    if (PyObject_SetItem(origin.ptr(), range.ptr(), records.ptr()) != 0) {
        throw py::error_already_set();
    }
}

double as_double(const py::handle& value) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// The host's `safe_div(turnover, volume)` over the multiplier: a VWAP that is
// the turnover over the volume (something traded, not at one locked price).
double host_ratio(double turnover, double volume, double multiplier) {
    const py::object ratio = names["safe_div"](turnover, volume);
    const py::object vwap =
        steal_or_throw(PyNumber_TrueDivide(ratio.ptr(), py::float_(multiplier).ptr()));
    return as_double(vwap);
}

py::object calc_vwap(const py::object& /*self*/, const py::object& df,
                     const py::object& contract_multiplier) {
    const double multiplier = as_double(contract_multiplier);
    const py::object np = names["np"];
    std::vector<py::object> keep;
    std::vector<core::TypedColumn> columns;
    std::size_t rows = 0;
    for (const char* name : {"high", "low", "total_turnover", "volume"}) {
        py::object values = np.attr("asarray")(df[py::str(name)]);
        auto type = numpy::core_element_type(numpy::dtype_of(values));
        if (!type || !numpy::is_array(values)) {
            values = np.attr("ascontiguousarray")(values, py::arg("dtype") = "<f8");
            type = core::ElementType::float64;
        }
        keep.push_back(values);
        const numpy::Column column = numpy::view_1d(values, name);
        rows = column.length;
        columns.push_back({*type, column.bytes()});
    }
    std::vector<std::size_t> all(rows);
    for (std::size_t i = 0; i < rows; ++i)
        all[i] = i;
    const algo::VwapColumns vwap{columns[0], columns[1], columns[2], columns[3]};
    const algo::Vwap parts = algo::day_vwap_parts(vwap, all, multiplier);
    if (!parts.by_ratio) return py::float_(parts.value);
    return py::float_(host_ratio(parts.turnover, parts.volume, multiplier));
}

void update(const py::object& self, const py::object& instrument, const py::object& start_min,
            const py::object& end_min, const py::object& update_start_date) {
    require_integer(update_start_date, "update_start_date");
    const py::object order_book_id = instrument.attr("order_book_id");
    const py::object file = self.attr("_file_map").attr("get")(order_book_id);
    if (!truth(file)) return;
    names["user_system_log"].attr("info")(kComputing);

    const auto days = read_minute_days(file, order_book_id, update_start_date);
    const bool start_over = days && not_after(update_start_date, days->first_date);
    const py::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    std::optional<algo::WindowRows> window;
    std::optional<numpy::Records> records;
    std::vector<py::object> keep;
    algo::MinuteColumns columns{};
    if (days) {
        records.emplace(days->records, "minute bars");
        const auto column = [&](const char* name, const char* fallback) {
            return minute_column(*records, name, order_book_id, fallback, keep);
        };
        columns.vwap = {column("high", "<f8"), column("low", "<f8"),
                        column("total_turnover", "<f8"), column("volume", "<f8")};
        columns.close = column("close", "<f8");
        const core::TypedColumn datetime = column("datetime", "<i8");
        const algo::Window bounds{as_double(start_min) * 100.0, as_double(end_min) * 100.0};
        window = algo::window_rows(datetime, records->memory().length, days->starts, bounds);
    }
    if (!window || window->rows.empty()) {
        // Nothing in the window: a series computed again from the start has
        // no day to keep, so a stored one is dropped rather than served.
        if (start_over && series_stored(algo_file, order_book_id)) {
            write_series(self, algo_file, order_book_id, py::none(), update_start_date,
                         days->first_date);
        }
        return;
    }
    const double multiplier = as_double(instrument.attr("contract_multiplier"));
    algo::DayBars bars = algo::day_bars(columns, *window, multiplier);
    for (const auto& day : bars.ratio_days)
        bars.vwap[day.day] = host_ratio(day.turnover, day.volume, multiplier);
    const py::object series = build_records(self, days->dates, bars);
    write_series(self, algo_file, order_book_id, series, update_start_date, days->first_date);
}

// The instrument's stored series; no series (a window without a bar) gives
// zero rows.
py::object read_series(const py::object& self, const py::object& algo_file,
                       const py::object& order_book_id) {
    if (!path_exists(algo_file)) return empty_series(self);
    return with_block(names["h5_file"](algo_file, py::arg("mode") = "r"),
                      [&](const py::object& h5) -> py::object {
                          std::optional<DatasetReader> series;
                          try {
                              series.emplace(h5, order_book_id);
                          } catch (const py::error_already_set& error) {
                              if (is_error(error, PyExc_KeyError)) return empty_series(self);
                              throw;
                          }
                          return series->read_rows();
                      });
}

py::object get_bars(const py::object& self, const py::object& instrument,
                    const py::object& start_min, const py::object& end_min) {
    const py::object order_book_id = instrument.attr("order_book_id");
    const py::object algo_file = self.attr("_get_algo_file_path")(start_min, end_min);
    const py::object minbar = self.attr("_file_map").attr("get")(order_book_id);
    if (!truth(minbar) || !path_exists(minbar)) {
        const py::str message = py::str(kNoMinuteBars).format(order_book_id);
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        throw py::error_already_set();
    }
    try {
        const py::object lock_path =
            steal_or_throw(PyNumber_Add(algo_file.ptr(), py::str(".lock").ptr()));
        const py::object lock = names["FileLock"](lock_path);
        return with_block(lock, [&](const py::object&) -> py::object {
            const py::object start =
                self.attr("_get_update_start_date")(order_book_id, start_min, end_min);
            if (!start.is_none()) self.attr("_update")(instrument, start_min, end_min, start);
            return read_series(self, algo_file, order_book_id);
        });
    } catch (const py::error_already_set& error) {
        if (!is_error(error, PyExc_OSError) && !is_error(error, names["Timeout"].ptr())) throw;
        raise_from(error, PyExc_OSError, py::str(kUpdateFailed) + py::str(algo_file));
    }
}

}  // namespace

void register_algo_store(py::module_& module) {
    py::dict dtypes;
    dtypes["date"] = "<u4";
    dtypes["VWAP"] = "<f8";
    dtypes["TWAP"] = "<f8";
    dtypes["volume"] = "<u8";
    ClassBuilder(module, "AlgoStore")
        .method("__init__", "self, path, min_path", &init_store)
        .method("_get_algo_file_path", "self, start_min, end_min", &get_algo_file_path)
        .method("_get_update_start_date", "self, order_book_id, start_min, end_min",
                &get_update_start_date)
        .attr("DTYPES", dtypes)
        .static_method("_append", "origin, new", &append)
        .method("_calc_vwap", "self, df, contract_multiplier", &calc_vwap)
        .method("_update", "self, instrument, start_min, end_min, update_start_date", &update)
        .cached_method("get_bars", py::int_(1024), "self, instrument, start_min, end_min",
                       &get_bars)
        .build();
}

}  // namespace morvane::ostrevel
