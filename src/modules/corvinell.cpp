// corvinell: session minutes and run collapsing for the clock-grid resampler.
//
//   to_minutes(dt_array)  minute offsets of datetime_numbers from the first
//                         one's clock minute, wrapped once across midnight
//   unique_sorted(array)  each run of equal neighbours once
#include <pybind11/pybind11.h>

#include <span>
#include <string>

#include "core/session_minutes.hpp"
#include "py/function.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"
#include "py/numpy_struct.hpp"

namespace pb = pybind11;
namespace np = morvane::py::numpy;
namespace core = morvane::core;
using morvane::py::def_function;

namespace {

// The argument check both functions make: a one-dimensional numpy array of
// `expected` elements. None passes and fails afterwards when its length is
// taken, as it would in a loop over it.
np::Column checked_array(pb::handle array, const char* expected,
                         bool (*is_expected)(pb::handle dtype)) {
    if (array.is_none()) throw pb::type_error("object of type 'NoneType' has no len()");
    if (!np::is_array(array)) {
        throw pb::type_error(std::string("expected a numpy array, not ") +
                             Py_TYPE(array.ptr())->tp_name);
    }
    const pb::handle dtype = np::dtype_of(array);
    if (!is_expected(dtype)) {
        throw pb::value_error(std::string("expected an array of ") + expected + ", not " +
                              pb::str(dtype).cast<std::string>());
    }
    return np::view_1d(array);
}

bool is_uint64(pb::handle dtype) {
    return np::core_element_type(dtype) == core::ElementType::uint64;
}

bool is_int64(pb::handle dtype) {
    return np::core_element_type(dtype) == core::ElementType::int64;
}

pb::object to_minutes(pb::handle dt_array) {
    const np::Column datetimes = checked_array(dt_array, "uint64", is_uint64);
    pb::object result = np::empty_int64(datetimes.length);
    auto* out = reinterpret_cast<std::int64_t*>(pb::detail::array_proxy(result.ptr())->data);
    core::to_minutes(datetimes.view<std::uint64_t>(), std::span(out, datetimes.length));
    return result;
}

pb::object unique_sorted(pb::handle array) {
    const np::Column values = checked_array(array, "int64", is_int64);
    return np::int64_array(core::unique_runs(values.view<std::int64_t>()));
}

}  // namespace

MORVANE_MODULE(corvinell, m) {
    m.doc() = "Session minutes and run collapsing for bar resampling.";
    morvane::py::ModuleNamespace(m).bind("np", pb::module_::import("numpy"));

    def_function(m,
                 {"to_minutes",
                  {"dt_array", "",
                   "Minute offsets (int64) of datetime_numbers from the first one's clock minute,\n"
                   "plus 1440 once when negative; the date and the seconds play no part."}},
                 &to_minutes);
    def_function(
        m,
        {"unique_sorted",
         {"array", "", "Each run of equal neighbouring int64 values once, in input order."}},
        &unique_sorted);
}
