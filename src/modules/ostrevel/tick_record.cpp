// The tick record: class constants, dtype and field filling shared by the
// two tick loaders.

#include "core/tick_record.hpp"

#include <cstring>
#include <string>

#include "modules/ostrevel/ostrevel.hpp"
#include "modules/ostrevel/ticks.hpp"
#include "py/numpy_struct.hpp"

namespace morvane::ostrevel {

namespace {

namespace numpy = morvane::py::numpy;
namespace ticks = core::ticks;

const char* type_text(ticks::FieldType type) {
    return type == ticks::FieldType::uint32 ? "<u4" : "<f8";
}

// The record dtype, made once. numpy lets a dtype's field names be
// reassigned in place; should a caller do that to a result's dtype, the
// record dtype is made afresh. References live until the process ends.
PyObject* record_dtype = nullptr;
PyObject* record_names = nullptr;

[[noreturn]] void raise_bad_number(const py::object& column, std::size_t row,
                                   const ticks::Field& field, const std::string& context) {
    const py::object value = checked(PySequence_GetItem(column.ptr(), row));
    throw BadTickNumber(context + ": '" + field.name + "' holds " +
                        py::repr(value).cast<std::string>() +
                        ", which is not a whole number from 0 to 4294967295");
}

}  // namespace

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
    if (record_dtype == nullptr ||
        py::detail::array_descriptor_proxy(record_dtype)->names != record_names) {
        py::object made = names["np"].attr("dtype")(tick_field_pairs());
        if (made.attr("itemsize").cast<std::size_t>() != ticks::kRecordSize) {
            throw std::logic_error("the tick record must be packed");
        }
        Py_XDECREF(record_dtype);
        Py_XDECREF(record_names);
        record_dtype = made.release().ptr();
        record_names = py::detail::array_descriptor_proxy(record_dtype)->names;
        Py_XINCREF(record_names);
    }
    return py::reinterpret_borrow<py::object>(record_dtype);
}

py::object zeroed_ticks(std::size_t rows) {
    py::object result = numpy::empty(rows, tick_dtype());
    if (rows != 0) std::memset(numpy::view_1d(result).data, 0, rows * ticks::kRecordSize);
    return result;
}

void fill_tick_field(const py::object& result, const ticks::Field& field, const py::object& column,
                     bool divide, const std::string& context) {
    const numpy::Column records = numpy::view_1d(result);
    const core::MutableByteColumn target{records.data + field.offset, records.stride};
    const auto scale = static_cast<double>(field.scale);

    if (numpy::is_array(column) && py::detail::array_proxy(column.ptr())->nd == 1) {
        const numpy::Column source = numpy::view_1d(column);
        const auto type = numpy::core_element_type(source.dtype);
        if (type && source.length == records.length) {
            const auto bad = ticks::fill_scaled({*type, source.bytes()}, divide ? scale : 1.0,
                                                field.type, target, records.length);
            if (bad) raise_bad_number(column, *bad, field, context);
            return;
        }
    }

    // numpy does the division and the conversion.
    py::object quotient = column;
    if (divide) {
        const py::object divisor = py::float_(scale);
        quotient = checked(PyNumber_TrueDivide(column.ptr(), divisor.ptr()));
    }
    const py::str name(field.name);
    if (field.type == ticks::FieldType::float64) {
        if (PyObject_SetItem(result.ptr(), name.ptr(), quotient.ptr()) != 0) {
            throw py::error_already_set();
        }
        return;
    }
    // A whole-number field: the values as float64 first, checked, then stored.
    const py::object values = numpy::empty(records.length, names["np"].attr("dtype")("<f8"));
    if (PyObject_SetItem(values.ptr(), py::ellipsis().ptr(), quotient.ptr()) != 0) {
        throw py::error_already_set();
    }
    const numpy::Column checked_values = numpy::view_1d(values);
    const auto bad = ticks::fill_scaled({core::ElementType::float64, checked_values.bytes()}, 1.0,
                                        field.type, target, records.length);
    if (bad) raise_bad_number(values, *bad, field, context);
}

void register_tick_loaders(py::module_& module) {
    define_h5_ticks_loader(module);
    define_zentrip_ticks_loader(module);
}

}  // namespace morvane::ostrevel
