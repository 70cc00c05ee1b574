// Trading status and corporate actions: suspension and special-treatment
// flags over a run of dates, the dividend and split tables, and share
// transformations, each asked of the data client afresh.
//
// Flags are answered one per asked date, in the order of the dates: the
// client is asked for the range from the earliest to the latest date, its
// rows are matched to the dates by calendar day, whatever form the dates
// come in, and a date the client has no row for is False.
#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/day_rows.hpp"
#include "core/epoch_time.hpp"
#include "feldmire.hpp"
#include "py/numpy_struct.hpp"

namespace feldmire {

namespace np = morvane::py::numpy;
namespace core = morvane::core;

namespace {

pb::object bool_array(const std::vector<std::uint8_t>& flags) {
    static PyObject* bool_dtype = pb::dtype("bool").release().ptr();
    pb::object array = np::empty(flags.size(), bool_dtype);
    if (!flags.empty()) {
        std::memcpy(np::view_1d(array).data, flags.data(), flags.size());
    }
    return array;
}

// The flags of `column` (a Series by date) for each of `dates`.
pb::object flags_for_dates(pb::handle column, pb::handle dates) {
    const std::vector<std::int64_t> data_days =
        days_of(wall_ns_of_dates(attr(column, texts.index)));
    const FlagValues flags = flag_values(attr(column, texts.values));
    std::vector<std::int64_t> wanted;
    for (pb::handle date : dates)
        wanted.push_back(calendar_day(date));
    return bool_array(core::flags_by_day(wanted, data_days, flags.view));
}

// A date as it is sent to the client: unchanged, except that a number (or a
// text of digits) goes as the text of its date_number, the only number form
// the client reads as a date (a datetime_number of 14 digits or an
// ms_datetime_number of 17 is not).
pb::object client_date(pb::handle date, std::int64_t day) {
    PyObject* value = date.ptr();
    bool number = (PyLong_Check(value) && !PyBool_Check(value)) ||
                  pb::isinstance(date, names["np"].attr("integer"));
    if (PyUnicode_Check(value)) {
        const std::string text = date.cast<std::string>();
        number = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    }
    if (number) return pb::str(std::to_string(core::date_number_of_day(day)));
    return pb::reinterpret_borrow<pb::object>(date);
}

// The earliest and the latest of `dates` (by calendar day, whatever their
// order and form), as they are sent to the client; `as_text` sends each as
// its ordinary text. The two are held: an index or an array hands out a new
// object per step, freed at the next.
std::pair<pb::object, pb::object> date_range(pb::handle dates, bool as_text) {
    pb::object earliest, latest;
    std::int64_t earliest_day = 0, latest_day = 0;
    for (pb::handle date : dates) {
        const std::int64_t day = calendar_day(date);
        if (!earliest || day < earliest_day) {
            earliest = pb::reinterpret_borrow<pb::object>(date);
            earliest_day = day;
        }
        if (!latest || day > latest_day) {
            latest = pb::reinterpret_borrow<pb::object>(date);
            latest_day = day;
        }
    }
    pb::object first = client_date(earliest, earliest_day);
    pb::object last = client_date(latest, latest_day);
    if (as_text) return {pb::str(first), pb::str(last)};
    return {std::move(first), std::move(last)};
}

pb::object element(pb::handle sequence, Py_ssize_t index) {
    return item(sequence, pb::int_(index));
}

// The date_number of each moment (0 for a missing one).
void store_date_numbers(const Int64Values& moments, std::span<const std::int64_t> rows,
                        const np::Column& out, std::uint64_t scale) {
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::int64_t ns = moments[static_cast<std::size_t>(rows[k])];
        const std::uint64_t number =
            ns == core::kNotATime ? 0 : core::date_number_of_day(core::epoch_day_of_ns(ns));
        if (out.itemsize == 4) {
            const auto value = static_cast<std::uint32_t>(number * scale);
            std::memcpy(out.data + static_cast<std::ptrdiff_t>(k) * out.stride, &value, 4);
        } else {
            const auto value = static_cast<std::int64_t>(number * scale);
            std::memcpy(out.data + static_cast<std::ptrdiff_t>(k) * out.stride, &value, 8);
        }
    }
}

void assign_field(pb::handle table, const char* name, pb::handle values) {
    if (PyObject_SetItem(table.ptr(), pb::str(name).ptr(), values.ptr()) != 0) {
        throw pb::error_already_set();
    }
}

pb::object dividend_dtype() {
    static PyObject* dtype = [] {
        const pb::object float64 = names["np"].attr("float64");
        pb::list spec;
        spec.append(pb::make_tuple("announcement_date", "<u4"));
        spec.append(pb::make_tuple("book_closure_date", "<u4"));
        spec.append(pb::make_tuple("ex_dividend_date", "<u4"));
        spec.append(pb::make_tuple("payable_date", "<u4"));
        spec.append(pb::make_tuple("dividend_cash_before_tax", float64));
        spec.append(pb::make_tuple("round_lot", "<u4"));
        return names["np"].attr("dtype")(spec).release().ptr();
    }();
    return pb::reinterpret_borrow<pb::object>(dtype);
}

pb::object split_dtype() {
    static PyObject* dtype = [] {
        pb::list spec;
        spec.append(pb::make_tuple("ex_date", names["np"].attr("int64")));
        spec.append(pb::make_tuple("split_factor", names["np"].attr("float64")));
        return names["np"].attr("dtype")(spec).release().ptr();
    }();
    return pb::reinterpret_borrow<pb::object>(dtype);
}

}  // namespace

pb::object is_suspended(pb::handle /*self*/, pb::handle order_book_id, pb::handle dates) {
    const pb::object env = names["Environment"].attr("get_instance")();
    const pb::object instrument = env.attr("get_instrument")(order_book_id);
    if (!equals(attr(instrument, texts.type), texts.cs)) return false_flags(pb::len(dates));

    element(dates, 0);  // an empty `dates` fails here, as no flags can be answered
    pb::object answer;
    try {
        const auto [earliest, latest] = date_range(dates, true);
        answer = names["zentripc"].attr("is_suspended")(order_book_id, earliest, latest);
    } catch (const pb::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        answer = pb::none();  // dates or answer the client cannot read: no data
    }
    if (no_data(answer)) return false_flags(pb::len(dates));
    return flags_for_dates(item(answer, order_book_id), dates);
}

pb::object is_st_stock(pb::handle /*self*/, pb::handle order_book_id, pb::handle dates) {
    const pb::object zentripc = names["zentripc"];
    if (pb::len(dates) == 1) {
        pb::list one;
        one.append(zentripc.attr("_is_st_stock")(order_book_id, element(dates, 0)));
        return one;
    }
    element(dates, 0);  // an empty `dates` fails here, as no flags can be answered
    const auto [earliest, latest] = date_range(dates, false);
    const pb::object answer = zentripc.attr("is_st_stock")(order_book_id, earliest, latest);
    if (no_data(answer)) return false_flags(pb::len(dates));
    // One column per identifier: the one asked for (or the only one).
    pb::object column = answer;
    if (has_attr(answer, "columns")) {
        const pb::object columns = attr(answer, texts.columns);
        const int named = PySequence_Contains(columns.ptr(), order_book_id.ptr());
        if (named < 0) throw pb::error_already_set();
        column = named ? item(answer, order_book_id)
                       : item(answer.attr("iloc"),
                              pb::make_tuple(pb::slice(pb::none(), pb::none(), pb::none()), 0));
    }
    return flags_for_dates(column, dates);
}

pb::object get_dividend(pb::handle /*self*/, pb::handle instrument) {
    const pb::object frame = names["zentripc"].attr("get_dividend")(
        attr(instrument, texts.order_book_id), pb::arg("adjusted") = false);
    if (no_data(frame)) return pb::none();

    // Announcements up to now (local wall clock, read once).
    const std::int64_t now = moment_ns(names["datetime"].attr("datetime").attr("now")());
    const Int64Values announced = wall_ns_of_dates(attr(frame, texts.index));
    const std::vector<std::int64_t> rows = core::rows_not_after(announced.view, now);

    const pb::object dtype = dividend_dtype();
    pb::object table = np::empty(rows.size(), dtype);
    const np::Records records(table, "table");
    const auto field = [&](const char* name) {
        return records.column(records.field(pb::str(name)), rows.size());
    };
    store_date_numbers(announced, rows, field("announcement_date"), 1);
    for (const char* name : {"book_closure_date", "ex_dividend_date", "payable_date"}) {
        store_date_numbers(wall_ns_of_dates(item(frame, pb::str(name))), rows, field(name), 1);
    }
    const pb::object positions = np::int64_array(rows);
    for (const char* name : {"dividend_cash_before_tax", "round_lot"}) {
        assign_field(table, name, item(attr(item(frame, pb::str(name)), texts.values), positions));
    }
    return table;
}

pb::object get_split(pb::handle /*self*/, pb::handle instrument) {
    const pb::object frame =
        names["zentripc"].attr("get_split")(attr(instrument, texts.order_book_id));
    if (no_data(frame)) return pb::none();

    const Int64Values ex_dates = wall_ns_of_dates(attr(frame, texts.index));
    std::vector<std::int64_t> rows(ex_dates.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<std::int64_t>(i);
    const pb::object dtype = split_dtype();
    pb::object table = np::empty(rows.size(), dtype);
    const np::Records records(table, "table");
    store_date_numbers(ex_dates, rows,
                       records.column(records.field(pb::str("ex_date")), rows.size()), 1000000);
    const pb::object factor =
        steal_or_throw(PyNumber_TrueDivide(item(frame, pb::str("split_coefficient_to")).ptr(),
                                           item(frame, pb::str("split_coefficient_from")).ptr()));
    assign_field(table, "split_factor", attr(factor, texts.values));
    return table;
}

pb::object get_share_transformation(pb::handle /*self*/, pb::handle order_book_id) {
    pb::object answer;
    try {
        answer = names["zentripc"].attr("get_share_transformation")(order_book_id);
    } catch (const pb::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        const std::string text = "zentripc no api get_share_transformation for get " +
                                 pb::str(order_book_id).cast<std::string>();
        names["system_log"].attr("debug")(text);
        return pb::none();
    }
    if (no_data(answer)) return pb::none();
    const pb::object rows = answer.attr("loc");
    return pb::make_tuple(item(rows, pb::make_tuple(0, "successor")),
                          item(rows, pb::make_tuple(0, "share_conversion_ratio")));
}

}  // namespace feldmire
