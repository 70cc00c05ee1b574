// The tick record as both tick loaders build it: the class constants that
// describe it, its dtype, and filling its fields from columns.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tick_record.hpp"

namespace morvane::ostrevel {

namespace py = pybind11;

// [(name, type text, scale)] in record order: the local loader's FIELDS.
py::list tick_field_triples();
// [(name, type text)] in record order: DTYPES.
py::list tick_field_pairs();

// The record dtype, `np.dtype(DTYPES)`.
py::object tick_dtype();

// A date or time that is not a whole number from 0 to 2^32 - 1; reaches
// Python as ValueError.
class BadTickNumber : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Fills a new record array field by field, with numpy's results:
// result[field] = column / scale (`divide`, in double), or = column. Columns of the
// element types the core computes on are queued and filled together by
// finish(), a block of records at a time; any other column is handed to
// numpy at once. A date or time that is not a whole number from 0 to
// 2^32 - 1 throws BadTickNumber (`context` begins its message) instead of
// wrapping. Every field must be set or zeroed before finish().
class TickFiller {
  public:
    TickFiller(std::size_t rows, std::string context);

    // `field` indexes core::ticks::fields(). numpy's errors (a ValueError
    // for a column it cannot take) pass as Python errors.
    void set(std::size_t field, const py::object& column, bool divide);
    void zero(std::size_t field);
    // The record array, once the queued columns are in.
    py::object finish();

    std::size_t rows() const { return rows_; }
    core::MutableByteColumn target(std::size_t field) const;

  private:
    [[noreturn]] void bad_number(const py::object& column, std::size_t row,
                                 std::size_t field) const;

    py::object result_;
    std::size_t rows_ = 0;
    std::byte* records_ = nullptr;
    std::ptrdiff_t stride_ = 0;
    std::string context_;
    std::vector<core::ticks::FieldJob> jobs_;
    std::vector<std::size_t> job_fields_;
    std::vector<py::object> job_columns_;  // kept alive until finish()
};

void define_h5_ticks_loader(py::module_& module);
void define_zentrip_ticks_loader(py::module_& module);

}  // namespace morvane::ostrevel
