// The tick record as both tick loaders build it: the class constants that
// describe it, its dtype, and filling its fields from columns.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/tick_record.hpp"

namespace morvane::ostrevel {

namespace py = pybind11;

// [(name, type text, scale)] in record order: the local loader's FIELDS.
py::list tick_field_triples();
// [(name, type text)] in record order: DTYPES.
py::list tick_field_pairs();

// The record dtype, `np.dtype(DTYPES)`.
py::object tick_dtype();

// A record array of `rows` ticks, every field zero.
py::object zeroed_ticks(std::size_t rows);

// A date or time that is not a whole number from 0 to 2^32 - 1; reaches
// Python as ValueError.
class BadTickNumber : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// result[field] = column / scale when `divide`, else result[field] = column,
// with numpy's results: core kernels for the element types they handle,
// numpy for the rest. A date or time that is not a whole number from 0 to
// 2^32 - 1 throws BadTickNumber (`context` begins its message) instead of
// wrapping. numpy's own errors (a ValueError for a column it cannot take)
// pass through as Python errors.
void fill_tick_field(const py::object& result, const core::ticks::Field& field,
                     const py::object& column, bool divide, const std::string& context);

void define_h5_ticks_loader(py::module_& module);
void define_zentrip_ticks_loader(py::module_& module);

}  // namespace morvane::ostrevel
