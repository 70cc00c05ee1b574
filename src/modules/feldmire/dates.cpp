// Dates and date-times as callers and the data client hand them over, read
// as wall-clock nanoseconds or calendar days.
#include <pybind11/numpy.h>

#include <cstring>
#include <unordered_map>

#include "core/epoch_time.hpp"
#include "feldmire.hpp"
#include "py/datetime_api.hpp"
#include "py/numpy_struct.hpp"

namespace feldmire {

namespace np = morvane::py::numpy;
namespace core = morvane::core;
using morvane::py::ensure_datetime_api;

namespace {

// datetime64[ns], made once and kept for the life of the process.
PyObject* nanosecond_dtype() {
    // release() moves the reference into the static, so it is never decremented and the pointer
    // stays valid for every later call.
    static PyObject* dtype = pb::dtype("M8[ns]").release().ptr();
    return dtype;
}

// The array travels with the span, so its buffer stays alive while the int64 values are read.
Int64Values int64_view(pb::object array) {
    const np::Column column = np::view_1d(array, "date-times");
    return Int64Values{std::move(array), column.view<std::int64_t>()};
}

}  // namespace

// Gives nullopt for anything not date-time typed; numpy datetime64 arrays of any unit, zoned
// pandas objects (made naive by tz_localize(None), which keeps local wall times) and
// datetime64-typed index or Series objects come out as nanosecond int64 values.
std::optional<Int64Values> wall_ns(pb::handle values) {
    const auto is_datetime64 = [](pb::handle dtype) {
        return pb::detail::array_descriptor_proxy(dtype.ptr())->kind == 'M';
    };
    pb::object array;
    if (np::is_array(values)) {
        if (!is_datetime64(np::dtype_of(values))) return std::nullopt;
        array = pb::reinterpret_borrow<pb::object>(values);
    } else {
        const pb::object dtype = attr_or(values, "dtype", pb::none());
        if (!pb::isinstance<pb::dtype>(dtype)) {
            // A date-time type with a time zone: its local times.
            if (dtype.is_none() || attr_or(dtype, "tz", pb::none()).is_none()) {
                return std::nullopt;
            }
            const pb::object accessor = has_attr(values, "dt")
                                            ? pb::object(values.attr("dt"))
                                            : pb::reinterpret_borrow<pb::object>(values);
            // After tz_localize(None) the dtype is a plain numpy datetime64, so the recursive call
            // takes the numpy-dtype branch.
            return wall_ns(accessor.attr("tz_localize")(pb::none()));
        }
        if (!is_datetime64(dtype)) return std::nullopt;
        // An index's or a Series' own array (cheaper than np.asarray).
        array = attr_or(values, "values", pb::none());
        if (!np::is_array(array)) array = names["np"].attr("asarray")(values);
    }
    // Only a different unit costs a cast: an M8[s] value of 1 becomes 1000000000, while an M8[ns]
    // array is used as it stands.
    if (!pb::detail::npy_api::get().PyArray_EquivTypes_(np::dtype_of(array).ptr(),
                                                        nanosecond_dtype())) {
        array = array.attr("astype")(pb::handle(nanosecond_dtype()));
    }
    return int64_view(std::move(array));
}

// Values that wall_ns turns down, such as a list of strings, are parsed by pd.DatetimeIndex, whose
// dtype is either datetime64 or zoned, and wall_ns accepts both.
Int64Values wall_ns_of_dates(pb::handle values) {
    if (auto moments = wall_ns(values)) return std::move(*moments);
    return *wall_ns(names["pd"].attr("DatetimeIndex")(values));
}

// An owned copy, so the numbers outlive the array behind the view.
std::vector<std::int64_t> to_vector(const Int64Values& values) {
    std::vector<std::int64_t> copy(values.size());
    for (std::size_t i = 0; i < copy.size(); ++i)
        copy[i] = values[i];
    return copy;
}

std::vector<std::int64_t> days_of(const Int64Values& moments) {
    std::vector<std::int64_t> days(moments.size());
    for (std::size_t i = 0; i < days.size(); ++i) {
        const std::int64_t ns = moments[i];
        // The not-a-time marker passes through unchanged instead of being turned into a day.
        days[i] = ns == core::kNotATime ? core::kNotATime : core::epoch_day_of_ns(ns);
    }
    return days;
}

namespace {

// The wall-clock moment of a date or date-time object, from its fields.
std::optional<std::int64_t> moment_of_date_object(pb::handle value) {
    ensure_datetime_api();
    PyObject* v = value.ptr();
    if (!PyDate_Check(v)) return std::nullopt;
    if (value.is(names["pd"].attr("NaT"))) return std::nullopt;  // a date-time without fields
    // Any tzinfo is ignored, so the fields give the wall clock: 3:04:05.000006 adds
    // (3*3600+4*60+5)*10^9 + 6*1000 ns, and nanoseconds below the microsecond field are not read.
    std::int64_t ns = core::days_from_civil(PyDateTime_GET_YEAR(v),
                                            static_cast<unsigned>(PyDateTime_GET_MONTH(v)),
                                            static_cast<unsigned>(PyDateTime_GET_DAY(v))) *
                      core::kNanosPerDay;
    if (PyDateTime_Check(v)) {
        ns += (PyDateTime_DATE_GET_HOUR(v) * std::int64_t{3600} +
               PyDateTime_DATE_GET_MINUTE(v) * std::int64_t{60} + PyDateTime_DATE_GET_SECOND(v)) *
                  core::kNanosPerSecond +
              PyDateTime_DATE_GET_MICROSECOND(v) * std::int64_t{1000};
    }
    return ns;
}

[[noreturn]] void not_a_date(pb::handle value) {
    throw pb::value_error("not a date: " + pb::repr(value).cast<std::string>());
}

// An unusable number raises the same ValueError as any other non-date.
std::int64_t day_of_number(pb::handle value, std::uint64_t number) {
    if (auto day = core::epoch_day_of_number(number)) return *day;
    not_a_date(value);
}

}  // namespace

// Anything that is not a date object, a string for instance, goes through pd.Timestamp; when that
// gives NaT, which has no fields, ValueError is raised.
std::int64_t moment_ns(pb::handle value) {
    if (auto ns = moment_of_date_object(value)) return *ns;
    const pb::object stamp = names["pd"].attr("Timestamp")(value);
    if (auto ns = moment_of_date_object(stamp)) return *ns;
    not_a_date(value);  // NaT
}

std::int64_t calendar_day(pb::handle value) {
    if (auto ns = moment_of_date_object(value)) return core::epoch_day_of_ns(*ns);
    if (value.is(names["pd"].attr("NaT"))) not_a_date(value);
    PyObject* v = value.ptr();
    // bool is excluded though it is an int subclass, so True does not stand for the number 1;
    // negative ints are rejected before the unsigned conversion.
    if (PyLong_Check(v) && !PyBool_Check(v)) {
        const std::int64_t number = index_value(value, "date");
        if (number < 0) not_a_date(value);
        return day_of_number(value, static_cast<std::uint64_t>(number));
    }
    if (PyUnicode_Check(v)) {
        const std::string text = value.cast<std::string>();
        // At most 17 digits keeps stoull below 2^64; longer, empty or signed texts fall through to
        // moment_ns.
        const bool digits = !text.empty() && text.size() <= 17 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        if (digits) return day_of_number(value, std::stoull(text));
    } else if (pb::isinstance(value, names["np"].attr("integer"))) {
        // A numpy integer is turned into a Python int and goes through the integer branch.
        return calendar_day(pb::int_(pb::reinterpret_borrow<pb::object>(value)));
    }
    return core::epoch_day_of_ns(moment_ns(value));
}

pb::object datetime_index(pb::handle values) {
    // Dates and naive date-times are read from their fields; anything else
    // goes through pd.Timestamp, element by element, as before.
    std::vector<std::int64_t> moments;
    bool plain = true;
    for (pb::handle value : values) {
        const auto ns = moment_of_date_object(value);
        // A zoned datetime leaves the fast path because reading its fields would drop the zone.
        if (!ns || (PyDateTime_Check(value.ptr()) && !pb::getattr(value, "tzinfo").is_none())) {
            plain = false;
            break;
        }
        moments.push_back(*ns);
    }
    const pb::object pd = names["pd"];
    if (!plain) {
        pb::list stamps;
        for (pb::handle value : values)
            stamps.append(pd.attr("Timestamp")(value));
        return pd.attr("DatetimeIndex")(stamps);
    }
    // The int64 nanoseconds are reinterpreted as datetime64[ns] without conversion.
    const pb::object array = np::int64_array(moments).attr("view")(pb::handle(nanosecond_dtype()));
    return pd.attr("DatetimeIndex")(array);
}

pb::object timestamp(std::int64_t ns) {
    // Timestamps are immutable and cost microseconds to make, and the same
    // trading days are asked for again and again: each is made once. The
    // table is emptied when it grows large (entries live until then).
    static std::unordered_map<std::int64_t, PyObject*> made;
    // A hit returns a new reference to the stored object; the table keeps its own.
    if (const auto found = made.find(ns); found != made.end()) {
        return pb::reinterpret_borrow<pb::object>(found->second);
    }
    pb::object stamp = names["pd"].attr("Timestamp")(ns);
    // When the table is full it is emptied completely, with each entry's reference released, and
    // then the new stamp is added.
    if (made.size() >= 8192) {
        for (auto& entry : made)
            Py_DECREF(entry.second);
        made.clear();
    }
    // The copy adds a reference, and release() hands it to the table.
    made.emplace(ns, pb::object(stamp).release().ptr());
    return stamp;
}

FlagValues flag_values(pb::handle values) {
    pb::object array = names["np"].attr("asarray")(values);
    // Non-bool arrays are cast, so nonzero becomes True; the one-byte bools are then read as uint8
    // values 0 or 1.
    if (pb::detail::array_descriptor_proxy(np::dtype_of(array).ptr())->kind != 'b') {
        array = array.attr("astype")("bool");
    }
    const np::Column column = np::view_1d(array, "flags");
    return FlagValues{std::move(array), column.view<std::uint8_t>()};
}

}  // namespace feldmire
