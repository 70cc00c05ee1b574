// The module entry: imported names, dates and moments, construction, and the
// class in the order of its body.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "modules/pellwick/pellwick.hpp"
#include "py/capi.hpp"
#include "py/datetime_api.hpp"
#include "py/function.hpp"
#include "py/host_class.hpp"
#include "py/mapping_argument.hpp"
#include "py/module.hpp"
#include "py/numpy_struct.hpp"

namespace pellwick {

using morvane::py::ensure_datetime_api;

// Builds the BundleDataSource Python class and the helpers shared with the minute-bar and tick
// code. At import, the module entry binds the standard, host and sibling modules into `names`. It
// then builds the class on BaseDataSource and keeps it in the_class, so that super_of can reach
// the base methods. Construction checks the tick type, fills the store folders from the bundle
// path, runs the base __init__, and sets the instance attributes that the other methods read; the
// caches among them start as None or empty dicts. The overrides answer "1m", "1d" and "tick"
// themselves and pass any other frequency to the base class. The date helpers pack dates and
// moments into decimal integers and unpack them, and trading_dates_back walks the calendar
// backward.
morvane::py::ModuleNamespace names;

namespace {

using morvane::py::ClassBuilder;

// The class, made once at import and kept for the life of the process.
PyObject* the_class = nullptr;

// Index 0 selects the local tick files and index 1 the other loader. construct accepts only these
// two values, and reads_tick_files compares against index 0.
constexpr const char* kTickTypes[] = {"h5", "zentripc"};

// Uses Python's == rather than casting to str, so a value that is not a string compares false
// instead of failing the cast. An exception raised by the comparison or by its truth test
// propagates as error_already_set, and the result object's reference is released before its truth
// value is checked.
bool equals(const pb::handle& a, const char* text) {
    PyObject* result = PyObject_RichCompare(a.ptr(), pb::str(text).ptr(), Py_EQ);
    if (result == nullptr) throw pb::error_already_set();
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) throw pb::error_already_set();
    return truth != 0;
}

// Reaches the base class's version of `name` for this instance; every override that falls back
// uses it. It depends on the_class, which is only set once the module entry has built the class.
pb::object super_of(const pb::object& self, const char* name) {
    return morvane::py::super_attr(data_source_class(), self, name);
}

}  // namespace

pb::object data_source_class() {
    return pb::reinterpret_borrow<pb::object>(the_class);
}

// Reads the `_tick_type` attribute that construct stores, on every call.
bool reads_tick_files(const pb::object& self) {
    return equals(self.attr("_tick_type"), kTickTypes[0]);
}

// Opens the file with h5py.File in mode "r". If the open fails, the constructor throws and no
// destructor runs, so close is only ever called on a file that was opened.
OpenFile::OpenFile(const pb::object& path) : file_(names["h5py"].attr("File")(path, "r")) {}

OpenFile::~OpenFile() {
    morvane::py::ensure_thread_may_touch_python();  // a forced unwind at exit passes here
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);  // closing must not lose an error being raised
    if (PyObject* closed = PyObject_CallMethod(file_.ptr(), "close", nullptr)) {
        Py_DECREF(closed);
    } else {
        // A failed close is dropped. A destructor must not throw, and the error fetched above has
        // to be the one restored, not the close error.
        PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
}

// ---------------------------------------------------------------------------
// Dates and moments

std::int64_t date_number(pb::handle day) {
    // Packs the fields as year*10000 + month*100 + day; month 7 and day 9 add 709, which gives the
    // trailing digits 0709.
    return day.attr("year").cast<std::int64_t>() * 10000 +
           day.attr("month").cast<std::int64_t>() * 100 + day.attr("day").cast<std::int64_t>();
}

namespace {

// Packs the clock as HHMMSS through attr_or with 0 as the default, so an object without hour,
// minute or second (a plain date) counts as midnight. For example, 9:30:05 gives 93005. The
// microsecond is read only when the caller passes a place for it.
std::uint64_t time_of_day(pb::handle moment, std::uint64_t* microsecond) {
    const pb::object zero = pb::int_(0);
    const auto part = [&](const char* name) {
        return morvane::py::attr_or(moment, name, zero).cast<std::uint64_t>();
    };
    if (microsecond != nullptr) *microsecond = part("microsecond");
    return part("hour") * 10000 + part("minute") * 100 + part("second");
}

}  // namespace

std::uint64_t datetime_number(pb::handle moment) {
    // Shifts the date six digits left and adds the clock, so a clock of 93005 fills the last six
    // digits as 093005.
    return static_cast<std::uint64_t>(date_number(moment)) * 1000000 + time_of_day(moment, nullptr);
}

// Appends three digits of milliseconds to the YYYYMMDDHHMMSS number. The millisecond is the
// microsecond divided by 1000, truncated: 250400 µs becomes 250. The 17-digit result fits in
// uint64.
std::uint64_t ms_datetime_number(pb::handle moment) {
    std::uint64_t microsecond = 0;
    const std::uint64_t clock = time_of_day(moment, &microsecond);
    return (static_cast<std::uint64_t>(date_number(moment)) * 1000000 + clock) * 1000 +
           microsecond / 1000;
}

// Inverse of datetime_number without fractions of a second: number/1000000 is YYYYMMDD and the
// remainder is HHMMSS. A field out of range makes the C API raise, and that error is rethrown.
// ensure_datetime_api must run before any PyDateTime_ call.
pb::object datetime_of_number(std::uint64_t number) {
    ensure_datetime_api();
    const auto date = static_cast<int>(number / 1000000);
    const auto clock = static_cast<int>(number % 1000000);
    PyObject* value = PyDateTime_FromDateAndTime(date / 10000, date / 100 % 100, date % 100,
                                                 clock / 10000, clock / 100 % 100, clock % 100, 0);
    if (value == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(value);
}

// Builds a datetime from a tick's YYYYMMDD date and HHMMSSmmm time. time/1000 gives HHMMSS and the
// remainder gives milliseconds, turned into microseconds. For example, 93005250 becomes 9:30:05
// with 250000 µs.
pb::object datetime_of_tick(std::uint32_t date, std::uint32_t time) {
    ensure_datetime_api();
    const auto d = static_cast<int>(date);
    const auto t = static_cast<int>(time / 1000);
    PyObject* value =
        PyDateTime_FromDateAndTime(d / 10000, d / 100 % 100, d % 100, t / 10000, t / 100 % 100,
                                   t % 100, static_cast<int>(time % 1000) * 1000);
    if (value == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(value);
}

// Splits YYYYMMDD into its year, month and day. Invalid values raise from the C API and are
// rethrown.
pb::object date_of_number(std::int64_t number) {
    ensure_datetime_api();
    PyObject* value =
        PyDate_FromDate(static_cast<int>(number / 10000), static_cast<int>(number / 100 % 100),
                        static_cast<int>(number % 100));
    if (value == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(value);
}

std::int64_t trading_date_of(const pb::object& self, const pb::object& moment) {
    // The trading date is the host's get_future_trading_date answer for the moment, packed by
    // date_number.
    return date_number(self.attr("get_future_trading_date")(moment));
}

// The calendar is converted once into an int64 array of YYYYMMDD and stored in
// `_calendar_numbers`, which construct sets to None. The binary search assumes ascending order and
// finds the first entry greater than `last`. Example: with entries 10, 20, 30 and last = 25, low
// stops at the index of 30, and the walk back returns 20 and then 10, as long as they are >=
// first.
std::vector<std::int64_t> trading_dates_back(const pb::object& self, std::int64_t last,
                                             std::int64_t first, std::size_t at_most) {
    pb::object numbers = self.attr("_calendar_numbers");
    if (numbers.is_none()) {
        const pb::object calendar = self.attr("get_trading_calendar")();
        const pb::object year = calendar.attr("year");
        const pb::object month = calendar.attr("month");
        const pb::object day = calendar.attr("day");
        numbers = (year * pb::int_(10000) + month * pb::int_(100) + day)
                      .attr("to_numpy")(pb::arg("dtype") = "int64");
        pb::setattr(self, "_calendar_numbers", numbers);
    }
    const auto column = morvane::py::numpy::view_1d(numbers, "calendar").view<std::int64_t>();
    std::size_t low = 0, high = column.size();  // first entry after `last`
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (column[middle] <= last) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    std::vector<std::int64_t> days;
    // The post-decrement in `i-- > 0` tests before stepping, so the walk starts at low-1 and ends
    // at index 0 without unsigned wrap-around; low = 0 yields nothing.
    for (std::size_t i = low; i-- > 0 && column[i] >= first && days.size() < at_most;) {
        days.push_back(column[i]);
    }
    return days;
}

namespace {

// ---------------------------------------------------------------------------
// Construction

pb::object default_folder(const pb::object& given, const pb::object& bundle, const char* name,
                          const char* setting) {
    // An explicit path always wins. Otherwise the path is the bundle joined with the subfolder
    // name. With neither, a ValueError names the missing setting.
    if (!given.is_none()) return given;
    if (bundle.is_none()) {
        throw pb::value_error(std::string(setting) +
                              " is needed when there is no data bundle path");
    }
    return names["os"].attr("path").attr("join")(bundle, name);
}

// Checks both arguments and resolves both folders before calling the base __init__, so bad
// arguments fail before any base state exists. The attributes are set after that call, and all the
// other methods rely on them being present.
void construct(const pb::object& self, const pb::object& data_bundle_path,
               const pb::object& h5_minbar_path, const pb::object& h5_tick_path,
               const pb::object& tick_type, const pb::object& custom_future_info) {
    const bool h5_ticks = equals(tick_type, kTickTypes[0]);
    // Any value other than the two tick types is rejected with its repr in the message. h5_ticks
    // then chooses between the file loader, which is given the tick folder, and the client loader,
    // which takes no arguments.
    if (!h5_ticks && !equals(tick_type, kTickTypes[1])) {
        throw pb::value_error(pb::str("tick_type must be \"h5\" or \"zentripc\", not {!r}")
                                  .format(tick_type)
                                  .cast<std::string>());
    }
    const pb::dict custom =
        morvane::py::mapping_or_none_as_dict(custom_future_info, "custom_future_info");
    const pb::object minbar_path =
        default_folder(h5_minbar_path, data_bundle_path, "minbars", "h5_minbar_path");
    const pb::object tick_path =
        default_folder(h5_tick_path, data_bundle_path, "ticks", "h5_tick_path");

    super_of(self, "__init__")(data_bundle_path, custom);
    pb::setattr(self, "_data_bundle_path", data_bundle_path);
    pb::setattr(self, "_h5_minbar_path", minbar_path);
    pb::setattr(self, "_h5_tick_path", tick_path);
    pb::setattr(self, "_tick_type", tick_type);
    pb::setattr(self, "_custom_future_info", custom);
    pb::setattr(self, "_minute_bar_store", names["H5MinBarStore"](minbar_path));
    // The folder, when it is not there, until the first minute-bar read
    // that finds no file has said so.
    const bool minute_folder = names["os"].attr("path").attr("isdir")(minbar_path).cast<bool>();
    // None means the folder was present at construction; otherwise the attribute holds the missing
    // path.
    pb::setattr(self, "_missing_minute_folder", minute_folder ? pb::none() : minbar_path);
    pb::setattr(self, "_ticks_loader",
                h5_ticks ? names["H5TicksLoader"](tick_path) : names["ZentripTicksLoader"]());
    // These start empty and are filled lazily: the parameters store by trading_parameters_store,
    // `_calendar_numbers` by trading_dates_back and `_data_ranges` by available_data_range.
    pb::setattr(self, "_futures_trading_parameters_store", pb::none());
    pb::setattr(self, "_calendar_numbers", pb::none());
    pb::setattr(self, "_minute_fields", pb::dict());
    pb::setattr(self, "_minute_ranges", pb::dict());
    pb::setattr(self, "_data_ranges", pb::dict());
}

// ---------------------------------------------------------------------------
// Bars

pb::object get_bar(const pb::object& self, const pb::object& instrument, const pb::object& dt,
                   const pb::object& frequency) {
    // "1m" goes to the minute-bar code, and "1d" goes to the cached `_day_bar` keyed by YYYYMMDD.
    // Every other frequency goes to the base class.
    if (equals(frequency, "1m")) return minute_bar(self, instrument, dt);
    if (equals(frequency, "1d")) {
        const pb::object bar = self.attr("_day_bar")(instrument, date_number(dt));
        return bar.is_none() ? bar : bar.attr("copy")();  // the kept bar stays as read
    }
    return super_of(self, "get_bar")(instrument, dt, frequency);
}

// The bundle's day bar of a trading date (YYYYMMDD), kept by the day cache:
// every tick's day-level fields and every minute day's limits read it.
pb::object day_bar(const pb::object& self, const pb::object& instrument, const pb::object& date) {
    // `date` is a YYYYMMDD int. Multiplying it by 1000000 gives its midnight as YYYYMMDD000000 for
    // datetime_of_number, and the base class is asked for that day's "1d" bar. A negative date
    // fails the uint64 cast.
    return super_of(self, "get_bar")(
        instrument, datetime_of_number(date.cast<std::uint64_t>() * 1000000), "1d");
}

// Any string ending in 'm' counts as a minute frequency, such as "1m" or "5m". Non-strings and the
// empty string do not.
bool is_minute_frequency(const pb::object& frequency) {
    if (!PyUnicode_Check(frequency.ptr())) return false;
    const auto text = frequency.cast<std::string>();
    return !text.empty() && text.back() == 'm';
}

pb::object history_bars(const pb::object& self, const pb::object& instrument,
                        const pb::object& bar_count, const pb::object& frequency,
                        const pb::object& requested_fields, const pb::object& dt,
                        const pb::object& skip_suspended, const pb::object& include_now,
                        const pb::object& adjust_type, const pb::object& adjust_orig) {
    // No bars asked for is no bars: None, as for any history without data.
    if (bar_count.equal(pb::int_(0))) return pb::none();
    // The fields are normalised once, so both the minute path and the base path get the same form.
    // The minute path does not receive skip_suspended or the adjust arguments.
    const pb::object fields = morvane::py::field_names(requested_fields);
    if (is_minute_frequency(frequency)) {
        return minute_history(self, instrument, bar_count, frequency, fields, dt, include_now);
    }
    return super_of(self, "history_bars")(
        instrument, bar_count, frequency, fields, dt, pb::arg("skip_suspended") = skip_suspended,
        pb::arg("include_now") = include_now, pb::arg("adjust_type") = adjust_type,
        pb::arg("adjust_orig") = adjust_orig);
}

pb::object get_trading_minutes_for(const pb::object& self, const pb::object& instrument,
                                   const pb::object& trading_dt) {
    // Delegates unchanged to the minute-bar code's trading_minutes.
    return trading_minutes(self, instrument, trading_dt);
}

// ---------------------------------------------------------------------------
// Snapshots and ticks

pb::object current_snapshot(const pb::object& self, const pb::object& instrument,
                            const pb::object& frequency, const pb::object& dt) {
    // Tick and one-minute snapshots are served from the local stores; other frequencies go to the
    // base class.
    if (equals(frequency, "tick")) return tick_snapshot(self, instrument, dt);
    if (equals(frequency, "1m")) return minute_snapshot(self, instrument, dt);
    return super_of(self, "current_snapshot")(instrument, frequency, dt);
}

// ---------------------------------------------------------------------------
// Data ranges and futures trading parameters

pb::object available_data_range(const pb::object& self, const pb::object& frequency) {
    // `_data_ranges` memoises per frequency only the ranges computed here. When the base class
    // answers, the result is returned without being stored, so it is asked again on every call.
    const pb::dict known = self.attr("_data_ranges");
    if (known.contains(frequency)) return known[frequency];
    pb::object range = pb::none();
    if (equals(frequency, "1m")) {
        range = minute_data_range(self);
    } else if (equals(frequency, "tick") && reads_tick_files(self)) {
        range = tick_file_range(self);
    }
    if (range.is_none()) return super_of(self, "available_data_range")(frequency);
    // Both bounds are YYYYMMDD ints, converted to datetime.date before being cached.
    const auto bounds = range.cast<std::pair<std::int64_t, std::int64_t>>();
    pb::object answer = pb::make_tuple(date_of_number(bounds.first), date_of_number(bounds.second));
    known[frequency] = answer;
    return answer;
}

// The store of historical parameters, made on first use (it asks the data
// client and keeps a file in the bundle); None without a bundle.
pb::object trading_parameters_store(const pb::object& self) {
    // The store is built once and then returned from the attribute. Without a bundle, the result
    // is None on every call and nothing is cached. The end date is the last day of the base
    // class's "1d" range, and os.fspath turns a path object into a string.
    pb::object store = self.attr("_futures_trading_parameters_store");
    if (!store.is_none()) return store;
    const pb::object bundle = self.attr("_data_bundle_path");
    if (bundle.is_none()) return pb::none();
    const pb::object end_date = super_of(self, "available_data_range")("1d")[pb::int_(1)];
    store = names["FuturesTradingParametersStore"](names["os"].attr("fspath")(bundle), end_date,
                                                   self.attr("_custom_future_info"));
    pb::setattr(self, "_futures_trading_parameters_store", store);
    return store;
}

pb::object get_futures_trading_parameters(const pb::object& self, const pb::object& instrument,
                                          const pb::object& dt) {
    const pb::object store = trading_parameters_store(self);
    // The store is used only when it exists and its `init` attribute is truthy. A None answer from
    // the store also falls back to the base class.
    if (!store.is_none() && pb::bool_(store.attr("init"))) {
        pb::object parameters = store.attr("get_futures_trading_parameters")(instrument, dt);
        if (!parameters.is_none()) return parameters;
    }
    return super_of(self, "get_futures_trading_parameters")(instrument, dt);
}

}  // namespace
}  // namespace pellwick

// The entry binds every name before building the class, because construction and the methods look
// names up at call time.
MORVANE_MODULE(pellwick, module) {
    namespace py = pybind11;
    using morvane::py::import_from;
    using pellwick::names;

    module.doc() =
        "BundleDataSource: the data source of backtests, over the data bundle and the local "
        "minute-bar and tick stores.";
    names = morvane::py::ModuleNamespace(module);

    const auto own_name = module.attr("__name__").cast<std::string>();
    // The package is the module name up to its last dot, so siblings resolve next to this module:
    // "a.b.pellwick" gives "a.b.ostrevel". With no dot, rfind returns npos and the whole name is
    // kept.
    const std::string package = own_name.substr(0, own_name.rfind('.'));
    const auto sibling = [&](const char* name, const char* attribute) {
        return import_from((package + "." + name).c_str(), attribute);
    };

    names.bind("os", py::module_::import("os"));
    names.bind("np", py::module_::import("numpy"));
    names.bind("h5py", py::module_::import("h5py"));
    names.bind("BaseDataSource", import_from("kavrix.data.base_data_source", "BaseDataSource"));
    names.bind("TickObject", import_from("kavrix.model.tick", "TickObject"));
    names.bind("lru_cache", import_from("kavrix.utils.functools", "lru_cache"));
    names.bind("system_log", import_from("kavrix.utils.logger", "system_log"));
    names.bind("LazyTick", sibling("morrowick", "LazyTick"));
    names.bind("resample_bars", sibling("sorbique", "resample_bars"));
    names.bind("H5MinBarStore", sibling("ostrevel", "H5MinBarStore"));
    names.bind("H5TicksLoader", sibling("ostrevel", "H5TicksLoader"));
    names.bind("ZentripTicksLoader", sibling("ostrevel", "ZentripTicksLoader"));
    names.bind("FuturesTradingParametersStore",
               sibling("ostrevel", "FuturesTradingParametersStore"));

    using namespace pellwick;
    // Builds the class with BaseDataSource as its only base. `_day_bar`, `_day_minute_bars` and
    // `_day_ticks` are registered as cached methods with sizes 1024, 1024 and 256. release() hands
    // the reference over to the_class.
    pellwick::the_class =
        morvane::py::ClassBuilder(module, "BundleDataSource")
            .doc(
                "The data source of backtests: the data bundle, with minute bars and ticks\n"
                "from the local HDF5 stores (or ticks from the data client).")
            .method("__init__",
                    "self, data_bundle_path, h5_minbar_path=None, h5_tick_path=None, "
                    "tick_type='h5', custom_future_info=None",
                    &construct)
            .method("get_bar", "self, instrument, dt, frequency", &get_bar)
            .cached_method("_day_bar", py::int_(1024), "self, instrument, date", &day_bar)
            .method("history_bars",
                    "self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
                    "include_now=False, adjust_type='pre', adjust_orig=None",
                    &history_bars)
            .cached_method("_day_minute_bars", py::int_(1024), "self, instrument, date",
                           &day_minute_bars)
            .method("get_trading_minutes_for", "self, instrument, trading_dt",
                    &get_trading_minutes_for)
            .method("current_snapshot", "self, instrument, frequency, dt", &current_snapshot)
            .method("history_ticks", "self, instrument, count, dt", &pellwick::history_ticks)
            .generator_method("get_merge_ticks",
                              "self, order_book_id_list, trading_date, last_dt=None",
                              &pellwick::merge_ticks)
            .cached_method("_day_ticks", py::int_(256), "self, order_book_id, date", &day_ticks)
            .method("available_data_range", "self, frequency", &available_data_range)
            .method("get_futures_trading_parameters", "self, instrument, dt",
                    &get_futures_trading_parameters)
            .build(py::make_tuple(names["BaseDataSource"]))
            .release()
            .ptr();
}
