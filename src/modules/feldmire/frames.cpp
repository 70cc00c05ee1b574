// Data frames of the data client as numpy structured arrays (`BarArray`):
// `datetime` first as the datetime_number of each row's index entry, then
// the asked columns with their own element types. The array is allocated
// once and filled column by column; date-time numbers are computed in the
// core from the index's nanoseconds, without a Python call per row.
#include <pybind11/numpy.h>

#include <numeric>

#include "core/day_rows.hpp"
#include "core/epoch_time.hpp"
#include "feldmire.hpp"
#include "py/numpy_struct.hpp"

namespace feldmire {

namespace np = morvane::py::numpy;
namespace core = morvane::core;

namespace {

// The host's `convert_dt_to_int` as the module first bound it. While the
// module attribute still holds it, date-time numbers are computed here (the
// same numbers); a replacement is called for every row instead.
PyObject* original_converter = nullptr;

PyObject* uint64_dtype() {
    static PyObject* dtype = pb::dtype("uint64").release().ptr();
    return dtype;
}

void fill_datetimes(pb::handle index, const np::Column& out, std::span<const std::int64_t> rows) {
    const pb::object converter = names["convert_dt_to_int"];
    const core::StridedView<std::uint64_t> numbers(out.data, out.stride, out.length);
    if (converter.ptr() == original_converter) {
        const auto moments = wall_ns(index);
        if (moments && core::datetime_numbers(moments->view, rows.data(), rows.size(), numbers)) {
            return;
        }
    }
    // Entries that are not plain date-times (or NaT), or a replaced converter:
    // the converter decides, row by row.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const pb::object entry = steal_or_throw(PySequence_GetItem(index.ptr(), rows[k]));
        const pb::object number = steal_or_throw(PyNumber_Index(converter(entry).ptr()));
        const unsigned long long value = PyLong_AsUnsignedLongLong(number.ptr());
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            throw pb::error_already_set();
        }
        numbers.store(k, value);
    }
}

void fill_column(pb::handle result, const np::Field& field, const np::Column& out,
                 pb::handle column, std::span<const std::int64_t> rows, bool all_rows) {
    const pb::object values = attr(column, texts.values);
    const auto& api = pb::detail::npy_api::get();
    if (np::is_array(values) && pb::detail::array_proxy(values.ptr())->nd == 1 &&
        api.PyArray_EquivTypes_(np::dtype_of(values).ptr(), field.dtype.ptr()) &&
        field.plain_data) {
        const np::Column source = np::view_1d(values);
        core::copy_rows(source.bytes(), out.mutable_bytes(), field.itemsize, rows);
        return;
    }
    // Object columns and whatever numpy must convert: numpy's own assignment.
    const pb::object part =
        all_rows ? values : item(values, np::int64_array({rows.begin(), rows.end()}));
    if (PyObject_SetItem(result.ptr(), field.name.ptr(), part.ptr()) != 0) {
        throw pb::error_already_set();
    }
}

}  // namespace

void remember_original_converter() {
    original_converter = names["convert_dt_to_int"].release().ptr();
}

pb::object frame_to_array(pb::handle df, pb::handle fields,
                          std::optional<std::span<const std::int64_t>> rows) {
    const pb::handle datetime_name(texts.datetime);
    std::vector<pb::object> field_names;
    if (fields.is_none()) {
        field_names.push_back(pb::reinterpret_borrow<pb::object>(datetime_name));
        for (pb::handle name : attr(df, texts.columns))
            field_names.push_back(pb::reinterpret_borrow<pb::object>(name));
    } else {
        for (pb::handle name : fields)
            field_names.push_back(pb::reinterpret_borrow<pb::object>(name));
    }

    // The layout: `datetime` first when asked, then the other names in order,
    // each with the type of its column.
    std::vector<pb::object> columns(field_names.size());
    std::vector<pb::object> column_types;
    std::vector<std::pair<pb::handle, pb::handle>> spec;
    bool has_datetime = false;
    for (const pb::object& name : field_names) {
        if (equals(name, datetime_name)) has_datetime = true;
    }
    if (has_datetime) spec.emplace_back(datetime_name, uint64_dtype());
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        if (equals(field_names[i], datetime_name)) continue;
        columns[i] = item(df, field_names[i]);  // the frame's KeyError for a missing name
        column_types.push_back(columns[i].attr("dtype"));
        spec.emplace_back(field_names[i], column_types.back());
    }
    const pb::object dtype = np::struct_dtype(spec);

    std::vector<std::int64_t> every_row;
    const bool all_rows = !rows.has_value();
    if (all_rows) {
        every_row.resize(static_cast<std::size_t>(pb::len(df)));
        std::iota(every_row.begin(), every_row.end(), std::int64_t{0});
        rows = every_row;
    }
    pb::object result = np::empty(rows->size(), dtype);
    if (rows->empty()) return result;

    const np::Records records(result, "result");
    const pb::object index = attr(df, texts.index);
    for (std::size_t i = 0; i < field_names.size(); ++i) {
        const np::Field field = records.field(field_names[i]);
        const np::Column out = records.column(field, rows->size());
        if (!columns[i]) {
            fill_datetimes(index, out, *rows);
        } else {
            fill_column(result, field, out, columns[i], *rows, all_rows);
        }
    }
    return result;
}

}  // namespace feldmire
