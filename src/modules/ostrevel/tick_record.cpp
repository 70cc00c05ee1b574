// The tick record: class constants, dtype and field filling shared by the
// two tick loaders.

#include "core/tick_record.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "modules/ostrevel/ostrevel.hpp"
#include "modules/ostrevel/ticks.hpp"
#include "py/numpy_struct.hpp"

namespace morvane::ostrevel {

namespace {

namespace numpy = morvane::py::numpy;
namespace ticks = core::ticks;

// Maps the core's field type to a numpy type string: uint32 gives little-endian "<u4", and every
// other type gives "<f8".
const char* type_text(ticks::FieldType type) {
    return type == ticks::FieldType::uint32 ? "<u4" : "<f8";
}

// The record dtype, made once. numpy lets a dtype's field names be
// reassigned in place; should a caller do that to a result's dtype, the
// record dtype is made afresh. References live until the process ends.
PyObject* record_dtype = nullptr;
// A reference to the names tuple that record_dtype had when it was made. tick_dtype compares the
// dtype's current names to it by identity, so renaming the fields in place, which swaps in a new
// tuple, is noticed.
PyObject* record_names = nullptr;

}  // namespace

// The order follows ticks::fields(), so a triple's position is the field index that
// TickFiller::set takes.
py::list tick_field_triples() {
    py::list triples;
    for (const ticks::Field& field : ticks::fields())
        triples.append(py::make_tuple(field.name, type_text(field.type), field.scale));
    return triples;
}

py::list tick_field_pairs() {
    py::list pairs;
    for (const ticks::Field& field : ticks::fields())
        pairs.append(py::make_tuple(field.name, type_text(field.type)));
    return pairs;
}

py::object tick_dtype() {
    // The record is rebuilt on first use and after any rename. The itemsize check keeps the core's
    // byte offsets equal to numpy's layout: a padded dtype throws instead of being filled at the
    // wrong offsets.
    if (record_dtype == nullptr ||
        py::detail::array_descriptor_proxy(record_dtype)->names != record_names) {
        py::object made = names["np"].attr("dtype")(tick_field_pairs());
        if (made.attr("itemsize").cast<std::size_t>() != ticks::kRecordSize) {
            throw std::logic_error("the tick record must be packed");
        }
        Py_XDECREF(record_dtype);
        Py_XDECREF(record_names);
        // Ownership moves from `made` to the static, and the old references were dropped just
        // before.
        record_dtype = made.release().ptr();
        record_names = py::detail::array_descriptor_proxy(record_dtype)->names;
        Py_XINCREF(record_names);
    }
    // The caller gets its own reference, and the static keeps the one it holds.
    return py::reinterpret_borrow<py::object>(record_dtype);
}

TickFiller::TickFiller(std::size_t rows, std::string context)
    : result_(numpy::empty(rows, tick_dtype())), rows_(rows), context_(std::move(context)) {
    // records_ and stride_ point into result_, which the filler holds, so they stay valid until
    // the filler goes.
    const numpy::Column records = numpy::view_1d(result_);
    records_ = records.data;
    stride_ = records.stride;
}

core::MutableByteColumn TickFiller::target(std::size_t field) const {
    // Row r of the field lies at records_ + offset + r * stride_. For example, offset 8 and stride
    // 40 put row 2 at byte 88.
    return {records_ + ticks::fields()[field].offset, stride_};
}

void TickFiller::bad_number(const py::object& column, std::size_t row, std::size_t field) const {
    // The offending value is read back from the source column so the message quotes its repr.
    const py::object value = steal_or_throw(PySequence_GetItem(column.ptr(), row));
    throw BadTickNumber(context_ + ": '" + ticks::fields()[field].name + "' holds " +
                        py::repr(value).cast<std::string>() +
                        ", which is not a whole number from 0 to 4294967295");
}

void TickFiller::zero(std::size_t field) {
    ticks::zero_field(ticks::fields()[field].type, target(field), rows_);
}

void TickFiller::set(std::size_t field, const py::object& column, bool divide) {
    const ticks::Field& layout = ticks::fields()[field];
    const auto scale = static_cast<double>(layout.scale);
    // Only a 1-D array of a core element type and exactly rows_ long is queued. It is kept in
    // job_columns_ so its buffer outlives finish(). Anything else goes to numpy here.
    if (numpy::is_array(column) && py::detail::array_proxy(column.ptr())->nd == 1) {
        const numpy::Column source = numpy::view_1d(column);
        const auto type = numpy::core_element_type(numpy::dtype_of(column));
        if (type && source.length == rows_) {
            jobs_.push_back(
                {{*type, source.bytes()}, divide ? scale : 1.0, layout.type, target(field)});
            job_fields_.push_back(field);
            job_columns_.push_back(column);
            return;
        }
    }

    // numpy does the division and the conversion. Floats narrower than double
    // (float16, float32 of either byte order) are widened first: numpy would
    // divide them in their own precision.
    py::object quotient = column;
    // Widening matters because numpy divides a float32 column by the float scale in float32, while
    // the queued path divides in double.
    if (divide) {
        py::object dividend = column;
        if (numpy::is_array(column)) {
            const py::object dtype = py::reinterpret_borrow<py::object>(numpy::dtype_of(column));
            if (dtype.attr("kind").cast<std::string>() == "f" &&
                dtype.attr("itemsize").cast<std::size_t>() < sizeof(double)) {
                dividend = column.attr("astype")(names["np"].attr("float64"));
            }
        }
        const py::object divisor = py::float_(scale);
        quotient = steal_or_throw(PyNumber_TrueDivide(dividend.ptr(), divisor.ptr()));
    }
    if (layout.type == ticks::FieldType::float64) {
        if (PyObject_SetItem(result_.ptr(), py::str(layout.name).ptr(), quotient.ptr()) != 0) {
            throw py::error_already_set();
        }
        return;
    }
    // A whole-number field: the values as float64 first, checked, then stored.
    const py::object values = numpy::empty(rows_, names["np"].attr("dtype")("<f8"));
    // Assigning into a float64 scratch array turns any input into doubles. fill_scaled at scale
    // 1.0 then checks that each value is a whole number in range, and gives the row of the first
    // one that is not.
    if (PyObject_SetItem(values.ptr(), py::ellipsis().ptr(), quotient.ptr()) != 0) {
        throw py::error_already_set();
    }
    const numpy::Column checked_values = numpy::view_1d(values);
    const auto bad = ticks::fill_scaled({core::ElementType::float64, checked_values.bytes()}, 1.0,
                                        layout.type, target(field), rows_);
    if (bad) bad_number(values, *bad, field);
}

py::object TickFiller::finish() {
    // A failure reports a job index, which the parallel vectors map back to its field and column.
    // The queues are cleared, so a later call returns the same array without filling it again.
    const auto bad = ticks::fill_fields(jobs_, rows_);
    if (bad) bad_number(job_columns_[bad->job], bad->row, job_fields_[bad->job]);
    jobs_.clear();
    job_fields_.clear();
    job_columns_.clear();
    return result_;
}

void register_tick_loaders(py::module_& module) {
    define_h5_ticks_loader(module);
    define_zentrip_ticks_loader(module);
}

}  // namespace morvane::ostrevel
