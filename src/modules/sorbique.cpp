// sorbique: N-minute bars from one-minute bars, and the bar-field vocabulary.
//
//   FIELD_AGG_FUNCTIONS   how the bars of one group combine, per field
//   resample_bars(instrument, bars, fields, resample, include_last=True)
//   _simple_resample_bars(bars, fields, resample, include_last=True)   by count
//   _resample_future_bars(bars, fields, resample, include_last=True)   by clock
//
// Grouping and combining run in src/core over the strided columns of the
// input; the result is allocated once and filled column by column. Whatever
// the core does not compute exactly as numpy would (other element types,
// other ufuncs, object fields) is left to numpy's own `reduceat` and
// indexing, so the answer is always numpy's.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bar_resample.hpp"
#include "core/session_minutes.hpp"
#include "py/function.hpp"
#include "py/host_modules.hpp"
#include "py/numpy_struct.hpp"

namespace pb = pybind11;
namespace np = morvane::py::numpy;
namespace core = morvane::core;

namespace {

morvane::py::ModuleNamespace module_names;

// Interned texts compared against or looked up on every call; created once
// at import and never released.
struct Texts {
    PyObject* datetime;
    PyObject* future;
    PyObject* cffex;
    PyObject* ccfx;
    PyObject* maximum;
    PyObject* minimum;
    PyObject* add;
    PyObject* reduceat;
};
Texts texts;

// The functions as the module first bound them. While a module attribute
// still holds its original, the call goes straight to C++; a replacement (a
// test's, say) is called instead. Held for the life of the process.
struct Originals {
    PyObject* to_minutes = nullptr;
    PyObject* unique_sorted = nullptr;
    PyObject* count_path = nullptr;
    PyObject* clock_path = nullptr;
};
Originals originals;

bool equals(pb::handle value, PyObject* text) {
    const int result = PyObject_RichCompareBool(value.ptr(), text, Py_EQ);
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

bool truth(pb::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

// `resample` as a C++ integer (anything with __index__).
std::int64_t group_width(pb::handle resample) {
    pb::object index = pb::reinterpret_steal<pb::object>(PyNumber_Index(resample.ptr()));
    if (!index) throw pb::error_already_set();
    int overflow = 0;
    const long long width = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, "resample does not fit in a 64-bit integer");
        throw pb::error_already_set();
    }
    if (width == -1 && PyErr_Occurred()) throw pb::error_already_set();
    return width;
}

[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw pb::error_already_set();
}

// A 1-D int64 copy of what a replaced corvinell function returned.
std::vector<std::int64_t> int64_values(pb::handle values) {
    pb::object array = module_names["np"].attr("asarray")(values, "int64");
    const np::Column column = np::view_1d(array);
    const auto view = column.view<std::int64_t>();
    std::vector<std::int64_t> copy(view.size());
    for (std::size_t i = 0; i < view.size(); ++i)
        copy[i] = view[i];
    return copy;
}

// --- input and field selection ------------------------------------------------------

struct Bars {
    pb::handle array;
    np::Column records;
    np::StructLayout layout;
};

Bars input_bars(pb::handle bars) {
    if (!np::is_array(bars)) {
        throw pb::type_error(std::string("bars must be a numpy structured array, not ") +
                             Py_TYPE(bars.ptr())->tp_name);
    }
    return Bars{bars, np::view_1d(bars, "bars"), np::StructLayout(np::dtype_of(bars))};
}

// The result's fields: its dtype, and for each of its fields (in its order)
// the input field it is made from.
struct Selection {
    pb::object dtype;
    std::vector<pb::object> names;  // keeps the selected names alive
    std::vector<np::Field> sources;
    bool single = false;  // `fields` was one name: answer with its column
};

Selection select_fields(const Bars& bars, pb::handle fields) {
    Selection selection;
    if (fields.is_none()) {
        if (!bars.layout.is_structured()) throw pb::type_error("bars must be a structured array");
        selection.dtype = pb::reinterpret_borrow<pb::object>(np::dtype_of(bars.array));
        for (std::size_t i = 0; i < bars.layout.size(); ++i) {
            selection.sources.push_back(bars.layout.at(i));
        }
        return selection;
    }
    if (PyUnicode_Check(fields.ptr())) {
        selection.single = true;
        selection.names.push_back(pb::reinterpret_borrow<pb::object>(fields));
    } else {
        for (pb::handle name : fields) {
            selection.names.push_back(pb::reinterpret_borrow<pb::object>(name));
        }
    }
    for (const pb::object& name : selection.names) {
        selection.sources.push_back(bars.layout.field(name));  // KeyError when not a field
    }
    selection.dtype = np::selection_dtype(np::dtype_of(bars.array), selection.names);
    return selection;
}

// --- aggregations ---------------------------------------------------------------

// What FIELD_AGG_FUNCTIONS says for one field.
struct Aggregation {
    enum class Kind { first, last, core_reduction, ufunc } kind;
    core::Reduction reduction = core::Reduction::sum;  // for core_reduction
    pb::handle entry;                                  // the table's entry
};

// numpy's maximum, minimum and add through the module's `np`, fetched once per
// call and only when a table entry is not a text.
class NumpyUfuncs {
  public:
    std::optional<core::Reduction> match(pb::handle entry) {
        if (!np_) {
            np_ = module_names["np"];
            maximum_ = np_.attr(texts.maximum);
            minimum_ = np_.attr(texts.minimum);
            add_ = np_.attr(texts.add);
        }
        if (entry.is(maximum_)) return core::Reduction::maximum;
        if (entry.is(minimum_)) return core::Reduction::minimum;
        if (entry.is(add_)) return core::Reduction::sum;
        return std::nullopt;
    }

  private:
    pb::object np_, maximum_, minimum_, add_;
};

Aggregation classify(pb::handle entry, NumpyUfuncs& ufuncs) {
    using Kind = Aggregation::Kind;
    if (PyUnicode_Check(entry.ptr())) {
        if (PyUnicode_CompareWithASCIIString(entry.ptr(), "first") == 0) {
            return {Kind::first, {}, entry};
        }
        if (PyUnicode_CompareWithASCIIString(entry.ptr(), "last") == 0) {
            return {Kind::last, {}, entry};
        }
    } else if (const auto reduction = ufuncs.match(entry)) {
        return {Kind::core_reduction, *reduction, entry};
    }
    return {Kind::ufunc, {}, entry};
}

// Whether the core reduces this column in numpy's order. numpy reduces a
// contiguous floating column with SIMD lanes whose choice between +0.0 and
// -0.0 (and among NaN payloads) differs from its strided loop, which the core
// follows; such columns, rare in bar records, go to numpy.
bool core_reduces(core::Reduction reduction, core::ElementType type, const np::Column& column) {
    const bool floating = type == core::ElementType::float64 || type == core::ElementType::float32;
    if (!floating || reduction == core::Reduction::sum) return true;
    return !column.contiguous() && column.aligned();
}

// --- filling the result -------------------------------------------------------------

// numpy's own operations for what the core does not compute, with the input
// cut, the group starts and the "last" bars made into arrays on first need.
class NumpyFallback {
  public:
    NumpyFallback(const Bars& bars, const core::GroupPlan& plan, pb::handle result)
        : bars_(bars), plan_(plan), result_(result) {}

    // result[name] = ufunc.reduceat(bars[name], starts)
    void reduceat(pb::handle ufunc, pb::handle name) {
        pb::object reduced = ufunc.attr(texts.reduceat)(column(name), starts());
        assign(name, reduced);
    }

    // result[name] = bars[name][rows]
    void take(pb::handle name, std::span<const std::int64_t> rows, bool in_bounds) {
        if (!in_bounds) raise(PyExc_IndexError, "group bar out of bounds of the bars");
        pb::object taken = column(name)[np::int64_array({rows.begin(), rows.end()})];
        assign(name, taken);
    }

  private:
    pb::object column(pb::handle name) {
        if (!cut_) {
            cut_ = plan_.length() < bars_.records.length
                       ? np::head_view(bars_.array, plan_.length())
                       : pb::reinterpret_borrow<pb::object>(bars_.array);
        }
        return np::field_view(cut_, name);
    }

    const pb::object& starts() {
        if (!starts_) starts_ = np::int64_array({plan_.starts().begin(), plan_.starts().end()});
        return starts_;
    }

    void assign(pb::handle name, pb::handle value) {
        if (PyObject_SetItem(result_.ptr(), name.ptr(), value.ptr()) != 0) {
            throw pb::error_already_set();
        }
    }

    const Bars& bars_;
    const core::GroupPlan& plan_;
    pb::handle result_;
    pb::object cut_, starts_;
};

// Allocates the result and fills it field by field, in its layout order, with
// the aggregation FIELD_AGG_FUNCTIONS gives each field at this call. Columns
// numpy fills are filled at their turn; those the core fills are collected
// and filled together afterwards, a block of records at a time. A core
// column that would fail fails at its turn, so errors come in field order.
pb::object aggregate(const Bars& bars, const Selection& selection, const core::GroupPlan& plan) {
    pb::object result = np::empty(plan.rows(), selection.dtype);
    if (plan.rows() == 0) return result;  // structured, even for a single name

    const np::Column out_records = np::view_1d(result);
    np::Column in_records = bars.records;
    in_records.length = plan.length();
    const np::StructLayout out_layout(selection.dtype);
    const pb::object table = module_names["FIELD_AGG_FUNCTIONS"];
    NumpyUfuncs ufuncs;
    NumpyFallback numpy(bars, plan, result);
    std::vector<core::ColumnJob> jobs;
    jobs.reserve(selection.sources.size());

    const auto add_job = [&](core::ColumnJob job) {
        core::check_job(plan, job);
        jobs.push_back(job);
    };
    for (std::size_t i = 0; i < selection.sources.size(); ++i) {
        const np::Field out_field = out_layout.at(i);
        const pb::object entry = table[out_field.name];  // KeyError naming the field
        const Aggregation how = classify(entry, ufuncs);
        const np::Column src = np::field_column(in_records, selection.sources[i]);
        const np::Column dst = np::field_column(out_records, out_field);
        using Kind = core::ColumnJob::Kind;
        switch (how.kind) {
            case Aggregation::Kind::first:
            case Aggregation::Kind::last: {
                const bool first = how.kind == Aggregation::Kind::first;
                if (np::is_plain_data(src.dtype)) {
                    add_job({.kind = first ? Kind::first : Kind::last,
                             .itemsize = src.itemsize,
                             .src = src.bytes(),
                             .dst = dst.mutable_bytes()});
                } else if (first) {
                    numpy.take(out_field.name, plan.starts(), plan.starts_in_bounds());
                } else {
                    numpy.take(out_field.name, plan.lasts(), plan.lasts_in_bounds());
                }
                break;
            }
            case Aggregation::Kind::core_reduction: {
                const auto type = np::core_element_type(src.dtype);
                if (type && core_reduces(how.reduction, *type, src)) {
                    add_job({.kind = Kind::reduce,
                             .reduction = how.reduction,
                             .type = *type,
                             .src = src.bytes(),
                             .dst = dst.mutable_bytes()});
                } else {
                    numpy.reduceat(how.entry, out_field.name);
                }
                break;
            }
            case Aggregation::Kind::ufunc:
                numpy.reduceat(how.entry, out_field.name);
                break;
        }
    }
    core::run_jobs(plan, jobs, static_cast<std::size_t>(std::abs(in_records.stride)));
    if (selection.single) return np::field_view(result, selection.names.front());
    return result;
}

// --- the two paths ------------------------------------------------------------------

// Groups of `resample` consecutive bars.
pb::object simple_resample_bars(pb::handle bars_arg, pb::handle fields, pb::handle resample,
                                pb::handle include_last_arg) {
    const bool include_last = truth(include_last_arg);
    const Bars bars = input_bars(bars_arg);
    const std::int64_t width = group_width(resample);
    if (width == 0) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (width < 0) raise(PyExc_ValueError, "resample must be a positive number of bars");
    const Selection selection = select_fields(bars, fields);
    return aggregate(bars, selection,
                     core::GroupPlan::by_count(bars.records.length, width, include_last));
}

// Minute offsets of the bars from the first bar's clock minute.
std::vector<std::int64_t> minute_offsets(const Bars& bars) {
    const pb::handle name = texts.datetime;
    const auto field = bars.layout.find(name);
    if (!field) raise(PyExc_ValueError, "no field of name datetime");
    const np::Column datetimes = np::field_column(bars.records, *field);
    if (module_names["to_minutes"].ptr() == originals.to_minutes &&
        np::core_element_type(field->dtype) == core::ElementType::uint64) {
        std::vector<std::int64_t> offsets(datetimes.length);
        core::to_minutes(datetimes.view<std::uint64_t>(), offsets);
        return offsets;
    }
    // A replaced function, or a column to_minutes refuses with its own error.
    return int64_values(module_names["to_minutes"](np::field_view(bars.array, name)));
}

// Groups on a grid of `resample` minutes from the first bar's clock minute.
pb::object resample_future_bars(pb::handle bars_arg, pb::handle fields, pb::handle resample,
                                pb::handle include_last_arg) {
    const Bars bars = input_bars(bars_arg);
    const std::vector<std::int64_t> offsets = minute_offsets(bars);
    if (offsets.empty())
        raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    const std::int64_t width = group_width(resample);
    if (width == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    const Selection selection = select_fields(bars, fields);
    const bool include_last = truth(include_last_arg);

    const std::vector<std::int64_t> positions = core::clock_grid_positions(offsets, width);
    std::vector<std::int64_t> starts;
    if (positions.empty()) {
        // No grid point: the plan needs no starts.
    } else if (module_names["unique_sorted"].ptr() == originals.unique_sorted) {
        starts = core::unique_runs({positions.data(), positions.size()});
    } else {
        starts = int64_values(module_names["unique_sorted"](np::int64_array(positions)));
    }
    return aggregate(
        bars, selection,
        core::GroupPlan::by_clock_starts(positions.empty(), std::move(starts), offsets.back(),
                                         bars.records.length, width, include_last));
}

// By clock for futures of every exchange but the two financial futures
// exchanges, by count otherwise. `exchange` is read for futures only.
pb::object resample_bars(pb::handle instrument, pb::handle bars, pb::handle fields,
                         pb::handle resample, pb::handle include_last) {
    bool by_clock = false;
    if (equals(instrument.attr("type"), texts.future)) {
        const pb::object exchange = instrument.attr("exchange");
        by_clock = !equals(exchange, texts.cffex) && !equals(exchange, texts.ccfx);
    }
    const char* name = by_clock ? "_resample_future_bars" : "_simple_resample_bars";
    const pb::object path = module_names[name];
    if (path.ptr() == (by_clock ? originals.clock_path : originals.count_path)) {
        return by_clock ? resample_future_bars(bars, fields, resample, include_last)
                        : simple_resample_bars(bars, fields, resample, include_last);
    }
    return path(bars, fields, resample, include_last);
}

PyObject* interned(const char* text) {
    PyObject* value = PyUnicode_InternFromString(text);
    if (value == nullptr) throw pb::error_already_set();
    return value;
}

// A new reference to the module attribute, kept for identity tests.
PyObject* kept(const pb::module_& m, const char* name) {
    return pb::object(m.attr(name)).release().ptr();
}

}  // namespace

PYBIND11_MODULE(sorbique, m) {
    m.doc() = "N-minute bars from one-minute bars, by count or by clock.";
    module_names = morvane::py::ModuleNamespace(m);
    texts =
        Texts{interned("datetime"), interned("Future"),  interned("CFFEX"), interned("CCFX"),
              interned("maximum"),  interned("minimum"), interned("add"),   interned("reduceat")};

    const pb::module_ numpy = pb::module_::import("numpy");
    const pb::module_ corvinell =
        pb::module_::import("kavrix_mod_morvane_data.data_sources.corvinell");
    module_names.bind("np", numpy);
    module_names.bind("to_minutes", corvinell.attr("to_minutes"));
    module_names.bind("unique_sorted", corvinell.attr("unique_sorted"));

    pb::dict table;
    const pb::object maximum = numpy.attr("maximum");
    const pb::object minimum = numpy.attr("minimum");
    const pb::object add = numpy.attr("add");
    const std::pair<const char*, pb::object> entries[] = {
        {"datetime", pb::str("last")},
        {"open", pb::str("first")},
        {"close", pb::str("last")},
        {"high", maximum},
        {"low", minimum},
        {"limit_up", pb::str("first")},
        {"limit_down", pb::str("first")},
        {"total_turnover", add},
        {"volume", add},
        {"acc_net_value", pb::str("last")},
        {"unit_net_value", pb::str("last")},
        {"discount_rate", pb::str("last")},
        {"settlement", pb::str("last")},
        {"prev_settlement", pb::str("last")},
        {"open_interest", pb::str("last")},
        {"basis_spread", pb::str("last")},
        {"trading_date", pb::str("last")},
    };
    for (const auto& [field, how] : entries)
        table[field] = how;
    module_names.bind("FIELD_AGG_FUNCTIONS", table);

    using morvane::py::def_function;
    def_function(m,
                 {"resample_bars",
                  {"instrument, bars, fields, resample, include_last=True", "",
                   "N-minute bars of one instrument's one-minute bars: by clock for commodity\n"
                   "futures, by count otherwise."}},
                 &resample_bars);
    def_function(m,
                 {"_simple_resample_bars",
                  {"bars, fields, resample, include_last=True", "",
                   "Groups of `resample` consecutive bars from the first."}},
                 &simple_resample_bars);
    def_function(m,
                 {"_resample_future_bars",
                  {"bars, fields, resample, include_last=True", "",
                   "Groups on a grid of `resample` minutes from the first bar's clock minute."}},
                 &resample_future_bars);

    originals = Originals{kept(m, "to_minutes"), kept(m, "unique_sorted"),
                          kept(m, "_simple_resample_bars"), kept(m, "_resample_future_bars")};
}
