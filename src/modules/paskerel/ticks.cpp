// Real-time tick history: the newest ticks of the instrument's tick list,
// those of the current day, each stamped with a date-time, its order-book
// lists completed and wrapped in a host tick object. Ticks no longer in the
// store, or of earlier days, are not returned: there is no remote history.
#include <array>
#include <utility>

#include "paskerel.hpp"
#include "py/capi.hpp"

namespace paskerel {

namespace {

// Each plural order-book key and the singular key it is filled from.
constexpr std::array<std::pair<const char*, const char*>, 4> kDepthKeys{{
    {"asks", "ask"},
    {"bids", "bid"},
    {"ask_vols", "ask_vol"},
    {"bid_vols", "bid_vol"},
}};

pb::object python_floor_div(pb::handle a, long divisor) {
    return steal_or_throw(PyNumber_FloorDivide(a.ptr(), pb::int_(divisor).ptr()));
}

pb::object python_mod(pb::handle a, long divisor) {
    return steal_or_throw(PyNumber_Remainder(a.ptr(), pb::int_(divisor).ptr()));
}

// A non-negative integer below `limit`, or nothing.
bool small_integer(pb::handle value, long long limit, long long& out) {
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw pb::error_already_set();
    return overflow == 0 && out >= 0 && out < limit;
}

// The time stamp of one tick record: "date" with "time", or else its
// millisecond "datetime". Only a missing key leads to the second form.
pb::object tick_datetime(pb::handle self, pb::handle record) {
    const pb::object date = pb::reinterpret_steal<pb::object>(
        morvane::py::get_item_or_missing(record.ptr(), texts.date));
    if (!date && PyErr_Occurred()) throw pb::error_already_set();
    pb::object time;
    if (date) {
        time = pb::reinterpret_steal<pb::object>(
            morvane::py::get_item_or_missing(record.ptr(), texts.time));
        if (!time && PyErr_Occurred()) throw pb::error_already_set();
    }
    if (date && time) {
        if (answers_with(self, texts.convert_tick_datetime, originals.convert_tick_datetime)) {
            return convert_tick_datetime(date, time);
        }
        return attr(self, texts.convert_tick_datetime)(date, time);
    }
    return names["convert_ms_int_to_datetime"](item(record, texts.datetime));
}

void complete_depth(pb::handle record) {
    for (const auto& [plural, singular] : kDepthKeys) {
        const pb::str plural_key(plural);
        if (contains(record, plural_key)) continue;
        const pb::str singular_key(singular);
        const pb::object value =
            contains(record, singular_key) ? item(record, singular_key) : pb::list();
        if (PyObject_SetItem(record.ptr(), plural_key.ptr(), value.ptr()) != 0) {
            throw pb::error_already_set();
        }
    }
}

}  // namespace

pb::object history_ticks(pb::handle self, pb::handle instrument, pb::handle count, pb::handle dt) {
    const pb::object records = self.attr("_redis_ticks_history")(instrument, count, dt);
    pb::object kept;
    if (answers_with(self, texts.filter_out, originals.filter_out)) {
        kept = records_of_day(day_rule(self, instrument, dt), records, RecordKind::tick);
    } else {
        kept = attr(self, texts.filter_out)(instrument, dt, records);
    }
    const pb::object tick_object = names["TickObject"];
    pb::list ticks;
    for (pb::handle record : kept) {
        const pb::object stamp = tick_datetime(self, record);
        if (PyObject_SetItem(record.ptr(), texts.datetime, stamp.ptr()) != 0) {
            throw pb::error_already_set();
        }
        complete_depth(record);
        ticks.append(tick_object(instrument, record));
    }
    return ticks;
}

pb::object redis_ticks_history(pb::handle self, pb::handle instrument, pb::handle ticks_needed,
                               pb::handle dt) {
    const pb::object order_book_id = store_identifier(self, instrument, dt);
    if (order_book_id.is_none()) return pb::list();
    return attr(self, texts.castevor).attr("history_ticks")(order_book_id, ticks_needed);
}

pb::object convert_tick_datetime(pb::handle date, pb::handle time) {
    long long d = 0;
    long long t = 0;
    if (small_integer(date, 1000000000LL, d) && small_integer(time, 10000000000LL, t)) {
        return make_datetime(static_cast<int>(d / 10000), static_cast<int>(d % 10000 / 100),
                             static_cast<int>(d % 100), static_cast<int>(t / 10000000),
                             static_cast<int>(t % 10000000 / 100000),
                             static_cast<int>(t % 100000 / 1000),
                             static_cast<int>(t % 1000 * 1000));
    }
    // Anything else with Python's own arithmetic, so that odd values fail
    // (or not) as they would there.
    const pb::object year = python_floor_div(date, 10000);
    const pb::object month = python_floor_div(python_mod(date, 10000), 100);
    const pb::object day = python_mod(date, 100);
    const pb::object hour = python_floor_div(time, 10000000);
    pb::object rest = python_mod(time, 10000000);
    const pb::object minute = python_floor_div(rest, 100000);
    rest = python_mod(rest, 100000);
    const pb::object second = python_floor_div(rest, 1000);
    const pb::object millisecond = python_mod(rest, 1000);
    const pb::object microsecond =
        steal_or_throw(PyNumber_Multiply(millisecond.ptr(), pb::int_(1000).ptr()));
    return names["datetime"].attr("datetime")(year, month, day, hour, minute, second, microsecond);
}

}  // namespace paskerel
