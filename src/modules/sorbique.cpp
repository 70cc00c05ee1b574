// sorbique: N-minute bars from one-minute bars, and the bar-field vocabulary.
//
//   FIELD_AGG_FUNCTIONS   how the bars of one group combine, per field
//   resample_bars(instrument, bars, fields, resample, include_last=True)
//   _simple_resample_bars(bars, fields, resample, include_last=True)   by count
//   _resample_future_bars(bars, fields, resample, include_last=True)   by clock
//
// A call reads its Python arguments into a request in core terms (the input
// records, the result's fields, the groups), then allocates the result once
// and fills it with one core call over the strided columns of the input. What
// the core does not compute (other element types, other ufuncs, object
// fields) is left to numpy's own `reduceat` and indexing. How the core's
// maxima, minima and sums compare with numpy's: src/core/bar_resample.hpp.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bar_resample.hpp"
#include "core/session_minutes.hpp"
#include "py/capi.hpp"
#include "py/function.hpp"
#include "py/host_modules.hpp"
#include "py/module.hpp"
#include "py/numpy_struct.hpp"

namespace pb = pybind11;
namespace np = morvane::py::numpy;
namespace core = morvane::core;
using morvane::py::attr;
using morvane::py::equals;
using morvane::py::intern;
using morvane::py::truth;

namespace {

morvane::py::ModuleNamespace module_names;

// The module attributes a call looks up, as interned texts.
struct AttributeNames {
    PyObject* np;
    PyObject* table;
    PyObject* to_minutes;
    PyObject* unique_sorted;
    PyObject* count_path;
    PyObject* clock_path;
};
AttributeNames attribute_names;

// Interned texts compared against or looked up on every call; created once
// at import and never released.
struct Texts {
    PyObject* type;
    PyObject* exchange;
    PyObject* datetime;
    PyObject* future;
    PyObject* cffex;
    PyObject* ccfx;
    PyObject* first;
    PyObject* last;
    PyObject* reduceat;
    PyObject* asarray;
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

// numpy's ufuncs the core computes; a table entry that is one of these is
// reduced by the core. Held for the life of the process.
struct CoreUfuncs {
    PyObject* maximum = nullptr;
    PyObject* minimum = nullptr;
    PyObject* add = nullptr;
};
CoreUfuncs core_ufuncs;

[[noreturn]] void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw pb::error_already_set();
}

// --- arguments ----------------------------------------------------------------------

// `resample` as a C++ integer (anything with __index__).
std::int64_t group_width(pb::handle resample) {
    pb::object index = pb::reinterpret_steal<pb::object>(PyNumber_Index(resample.ptr()));
    if (!index) throw pb::error_already_set();
    int overflow = 0;
    const long long width = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) raise(PyExc_OverflowError, "resample does not fit in a 64-bit integer");
    if (width == -1 && PyErr_Occurred()) throw pb::error_already_set();
    return width;
}

np::Records input_bars(pb::handle bars) {
    if (!np::is_array(bars)) {
        throw pb::type_error(std::string("bars must be a numpy structured array, not ") +
                             Py_TYPE(bars.ptr())->tp_name);
    }
    return np::Records(bars, "bars");
}

// The result's fields: None selects every field of the bars, a text that one
// field (and the answer is its column), any other iterable those fields.
struct FieldChoice {
    np::Selection selection;
    bool single = false;
};

FieldChoice select_fields(const np::Records& bars, pb::handle fields) {
    if (fields.is_none()) return {np::select_all(bars), false};
    if (PyUnicode_Check(fields.ptr())) {
        PyObject* const name = fields.ptr();
        return {np::select(bars, {&name, 1}), true};
    }
    if (PyList_CheckExact(fields.ptr()) || PyTuple_CheckExact(fields.ptr())) {
        // The items are borrowed; select() holds them before any Python code runs.
        return {
            np::select(bars, {PySequence_Fast_ITEMS(fields.ptr()),
                              static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fields.ptr()))}),
            false};
    }
    std::vector<pb::object> held;
    for (pb::handle name : fields)
        held.push_back(pb::reinterpret_borrow<pb::object>(name));
    std::vector<PyObject*> items;
    for (const pb::object& name : held)
        items.push_back(name.ptr());
    return {np::select(bars, items), false};
}

// A 1-D int64 copy of what a replaced corvinell function returned.
std::vector<std::int64_t> int64_values(pb::handle values) {
    const pb::object np_module = module_names[attribute_names.np];
    const pb::object array = attr(np_module, texts.asarray)(values, "int64");
    const auto view = np::view_1d(array).view<std::int64_t>();
    std::vector<std::int64_t> copy(view.size());
    for (std::size_t i = 0; i < view.size(); ++i)
        copy[i] = view[i];
    return copy;
}

// Everything an answer is made from, in core terms: the input as the call
// took it in, the result's fields and which bars make each result row.
struct Request {
    np::Records bars;
    FieldChoice fields;
    core::GroupPlan plan;
};

// Groups of `resample` consecutive bars.
Request count_request(pb::handle bars_arg, pb::handle fields, pb::handle resample,
                      pb::handle include_last_arg) {
    const bool include_last = truth(include_last_arg);
    np::Records bars = input_bars(bars_arg);
    const std::int64_t width = group_width(resample);
    if (width == 0) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (width < 0) raise(PyExc_ValueError, "resample must be a positive number of bars");
    FieldChoice choice = select_fields(bars, fields);
    core::GroupPlan plan = core::GroupPlan::by_count(bars.memory().length, width, include_last);
    return {std::move(bars), std::move(choice), std::move(plan)};
}

// Minute offsets of the bars from the first bar's clock minute.
std::vector<std::int64_t> minute_offsets(const np::Records& bars) {
    const auto field = bars.find(texts.datetime);
    if (!field) raise(PyExc_ValueError, "no field of name datetime");
    const std::size_t n = bars.memory().length;
    const pb::object to_minutes = module_names[attribute_names.to_minutes];
    if (to_minutes.ptr() == originals.to_minutes &&
        field->element_type == core::ElementType::uint64) {
        std::vector<std::int64_t> offsets(n);
        core::to_minutes(bars.column(*field, n).view<std::uint64_t>(), offsets);
        return offsets;
    }
    // A replaced function, or a column to_minutes refuses with its own error.
    return int64_values(to_minutes(bars.column_array(*field, n)));
}

// Groups on a grid of `resample` minutes from the first bar's clock minute.
Request clock_request(pb::handle bars_arg, pb::handle fields, pb::handle resample,
                      pb::handle include_last_arg) {
    np::Records bars = input_bars(bars_arg);
    const std::vector<std::int64_t> offsets = minute_offsets(bars);
    if (offsets.empty())
        raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    const std::int64_t width = group_width(resample);
    if (width == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    FieldChoice choice = select_fields(bars, fields);
    const bool include_last = truth(include_last_arg);

    const std::vector<std::int64_t> positions = core::clock_grid_positions(offsets, width);
    std::vector<std::int64_t> starts;
    if (positions.empty()) {
        // No grid point: the plan needs no starts.
    } else if (const pb::object unique_sorted = module_names[attribute_names.unique_sorted];
               unique_sorted.ptr() == originals.unique_sorted) {
        starts = core::unique_runs({positions.data(), positions.size()});
    } else {
        starts = int64_values(unique_sorted(np::int64_array(positions)));
    }
    core::GroupPlan plan =
        core::GroupPlan::by_clock_starts(positions.empty(), std::move(starts), offsets.back(),
                                         bars.memory().length, width, include_last);
    return {std::move(bars), std::move(choice), std::move(plan)};
}

// --- the answer ---------------------------------------------------------------------

// What FIELD_AGG_FUNCTIONS says for one field, at this call.
struct Aggregation {
    enum class Kind { first, last, core_reduction, ufunc } kind;
    core::Reduction reduction = core::Reduction::sum;  // for core_reduction
    pb::object entry;                                  // the table's entry
};

// The table's entry for `name` (a KeyError naming the field when it has none).
Aggregation aggregation(pb::handle table, pb::handle name) {
    using Kind = Aggregation::Kind;
    pb::object entry;
    if (PyDict_CheckExact(table.ptr())) {
        PyObject* found = PyDict_GetItemWithError(table.ptr(), name.ptr());
        if (found == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, pb::make_tuple(name).ptr());
            throw pb::error_already_set();
        }
        entry = pb::reinterpret_borrow<pb::object>(found);
    } else {
        entry = pb::reinterpret_steal<pb::object>(PyObject_GetItem(table.ptr(), name.ptr()));
        if (!entry) throw pb::error_already_set();
    }
    PyObject* const e = entry.ptr();
    if (e == texts.first) return {Kind::first, {}, std::move(entry)};
    if (e == texts.last) return {Kind::last, {}, std::move(entry)};
    if (e == core_ufuncs.maximum) return {Kind::core_reduction, core::Reduction::maximum, entry};
    if (e == core_ufuncs.minimum) return {Kind::core_reduction, core::Reduction::minimum, entry};
    if (e == core_ufuncs.add) return {Kind::core_reduction, core::Reduction::sum, entry};
    if (PyUnicode_Check(e)) {  // another text object, equal or not
        if (PyUnicode_Compare(e, texts.first) == 0) return {Kind::first, {}, std::move(entry)};
        if (PyUnicode_Compare(e, texts.last) == 0) return {Kind::last, {}, std::move(entry)};
    }
    return {Kind::ufunc, {}, std::move(entry)};
}

// numpy's own operations for what the core does not compute, with the group
// starts made into an array on first need.
class NumpyFallback {
  public:
    NumpyFallback(const Request& request, pb::handle result) : request_(request), result_(result) {}

    // result[name] = ufunc.reduceat(bars[name][:kept], starts)
    void reduceat(pb::handle ufunc, const np::Field& field) {
        const pb::object method = attr(ufunc, texts.reduceat);
        assign(field.name, method(column(field), starts()));
    }

    // result[name] = bars[name][:kept][rows]
    void take(const np::Field& field, std::span<const std::int64_t> rows, bool in_bounds) {
        if (!in_bounds) raise(PyExc_IndexError, "group bar out of bounds of the bars");
        assign(field.name, column(field)[np::int64_array({rows.begin(), rows.end()})]);
    }

  private:
    pb::object column(const np::Field& field) const {
        return request_.bars.column_array(field, request_.plan.length());
    }

    const pb::object& starts() {
        const auto all = request_.plan.starts();
        if (!starts_) starts_ = np::int64_array({all.begin(), all.end()});
        return starts_;
    }

    void assign(pb::handle name, pb::handle value) {
        if (PyObject_SetItem(result_.ptr(), name.ptr(), value.ptr()) != 0) {
            throw pb::error_already_set();
        }
    }

    const Request& request_;
    pb::handle result_;
    pb::object starts_;
};

// Allocates the result and fills it field by field, in its layout order, with
// the aggregation FIELD_AGG_FUNCTIONS gives each field at this call. Columns
// numpy fills are filled at their turn; those the core fills are collected
// and filled together afterwards by one core call, a block of records at a
// time. A core column that would fail fails at its turn, so errors come in
// field order.
pb::object answer(const Request& request) {
    const np::Selection& selection = request.fields.selection;
    const std::vector<np::SelectedField>& fields = *selection.fields;
    const core::GroupPlan& plan = request.plan;
    pb::object result = np::empty(plan.rows(), selection.dtype);
    if (plan.rows() == 0) return result;  // structured, even for a single name

    const np::Column out = np::view_1d(result);
    const pb::object table = module_names[attribute_names.table];
    NumpyFallback numpy(request, result);
    std::vector<core::ColumnJob> jobs;
    jobs.reserve(fields.size());
    const auto add_job = [&](core::ColumnJob job) {
        core::check_job(plan, job);
        jobs.push_back(job);
    };
    for (const np::SelectedField& selected : fields) {
        const np::Field& field = selected.source;
        const Aggregation how = aggregation(table, field.name);
        const np::Column src = request.bars.column(field, plan.length());
        const core::MutableByteColumn dst{out.data + selected.offset, out.stride};
        using Kind = core::ColumnJob::Kind;
        switch (how.kind) {
            case Aggregation::Kind::first:
            case Aggregation::Kind::last: {
                const bool first = how.kind == Aggregation::Kind::first;
                if (field.plain_data) {
                    add_job({.kind = first ? Kind::first : Kind::last,
                             .itemsize = field.itemsize,
                             .src = src.bytes(),
                             .dst = dst});
                } else if (first) {
                    numpy.take(field, plan.starts(), plan.starts_in_bounds());
                } else {
                    numpy.take(field, plan.lasts(), plan.lasts_in_bounds());
                }
                break;
            }
            case Aggregation::Kind::core_reduction:
                if (field.element_type) {
                    add_job({.kind = Kind::reduce,
                             .reduction = how.reduction,
                             .type = *field.element_type,
                             .src = src.bytes(),
                             .dst = dst});
                } else {
                    numpy.reduceat(how.entry, field);
                }
                break;
            case Aggregation::Kind::ufunc:
                numpy.reduceat(how.entry, field);
                break;
        }
    }
    core::run_jobs(plan, jobs, static_cast<std::size_t>(std::abs(request.bars.memory().stride)));
    if (!request.fields.single) return result;
    PyObject* column = PyObject_GetItem(result.ptr(), fields.front().source.name.ptr());
    if (column == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(column);
}

// --- the module's functions ---------------------------------------------------------

pb::object simple_resample_bars(pb::handle bars, pb::handle fields, pb::handle resample,
                                pb::handle include_last) {
    return answer(count_request(bars, fields, resample, include_last));
}

pb::object resample_future_bars(pb::handle bars, pb::handle fields, pb::handle resample,
                                pb::handle include_last) {
    return answer(clock_request(bars, fields, resample, include_last));
}

// By clock for futures of every exchange but the two financial futures
// exchanges, by count otherwise. `exchange` is read for futures only.
pb::object resample_bars(pb::handle instrument, pb::handle bars, pb::handle fields,
                         pb::handle resample, pb::handle include_last) {
    bool by_clock = false;
    if (equals(attr(instrument, texts.type), texts.future)) {
        const pb::object exchange = attr(instrument, texts.exchange);
        by_clock = !equals(exchange, texts.cffex) && !equals(exchange, texts.ccfx);
    }
    const pb::object path =
        module_names[by_clock ? attribute_names.clock_path : attribute_names.count_path];
    if (path.ptr() == (by_clock ? originals.clock_path : originals.count_path)) {
        return by_clock ? resample_future_bars(bars, fields, resample, include_last)
                        : simple_resample_bars(bars, fields, resample, include_last);
    }
    return path(bars, fields, resample, include_last);
}

// A new reference to the module attribute, kept for identity tests.
PyObject* kept(const pb::module_& m, const char* name) {
    return pb::object(m.attr(name)).release().ptr();
}

}  // namespace

MORVANE_MODULE(sorbique, m) {
    m.doc() = "N-minute bars from one-minute bars, by count or by clock.";
    module_names = morvane::py::ModuleNamespace(m);
    attribute_names = AttributeNames{intern("np"),
                                     intern("FIELD_AGG_FUNCTIONS"),
                                     intern("to_minutes"),
                                     intern("unique_sorted"),
                                     intern("_simple_resample_bars"),
                                     intern("_resample_future_bars")};
    texts = Texts{intern("type"),     intern("exchange"), intern("datetime"), intern("Future"),
                  intern("CFFEX"),    intern("CCFX"),     intern("first"),    intern("last"),
                  intern("reduceat"), intern("asarray")};

    const pb::module_ numpy = pb::module_::import("numpy");
    const pb::module_ corvinell =
        pb::module_::import("kavrix_mod_morvane_data.data_sources.corvinell");
    module_names.bind("np", numpy);
    module_names.bind("to_minutes", corvinell.attr("to_minutes"));
    module_names.bind("unique_sorted", corvinell.attr("unique_sorted"));

    const pb::object maximum = numpy.attr("maximum");
    const pb::object minimum = numpy.attr("minimum");
    const pb::object add = numpy.attr("add");
    core_ufuncs = CoreUfuncs{pb::object(maximum).release().ptr(),
                             pb::object(minimum).release().ptr(), pb::object(add).release().ptr()};

    pb::dict table;
    const pb::handle first = texts.first;
    const pb::handle last = texts.last;
    // clang-format off
    const std::pair<const char*, pb::handle> entries[] = {
        {"datetime", last},
        {"open", first},
        {"close", last},
        {"high", maximum},
        {"low", minimum},
        {"limit_up", first},
        {"limit_down", first},
        {"total_turnover", add},
        {"volume", add},
        {"acc_net_value", last},
        {"unit_net_value", last},
        {"discount_rate", last},
        {"settlement", last},
        {"prev_settlement", last},
        {"open_interest", last},
        {"basis_spread", last},
        {"trading_date", last},
    };
    // clang-format on
    // Interned names: the field names of a dtype made from Python source are
    // interned texts too, which the table's look-ups then find by identity.
    for (const auto& [field, how] : entries)
        table[intern(field)] = how;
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
