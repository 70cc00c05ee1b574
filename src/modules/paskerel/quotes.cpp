// Real-time quotes: the newest minute bar, the settlement price, the latest
// quote as a host tick object and the opening call-auction bar, each read
// from the store under the instrument's identifier or, for a continuous
// futures contract, under the day's dominant contract.
#include "paskerel.hpp"

namespace paskerel {

namespace {

pb::object store(pb::handle self) {
    return attr(self, texts.castevor);
}

}  // namespace

pb::object get_bar(pb::handle self, pb::handle instrument, pb::handle dt, pb::handle frequency) {
    if (equals(frequency, texts.one_day)) {
        PyErr_SetString(PyExc_RuntimeError, "get current day bar in pt");
        throw pb::error_already_set();
    }
    const pb::object order_book_id = store_identifier(self, instrument, dt);
    if (order_book_id.is_none()) return pb::none();
    pb::object bar = store(self).attr("get_current_bar")(order_book_id);
    if (!truth(bar)) return pb::none();
    const pb::object stamp = names["convert_int_to_datetime"](item(bar, texts.datetime));
    const int current = PyObject_RichCompareBool(stamp.ptr(), dt.ptr(), Py_GE);
    if (current < 0) throw pb::error_already_set();
    return current ? bar : pb::none();
}

pb::object get_settle_price(pb::handle self, pb::handle instrument, pb::handle date) {
    const pb::object order_book_id = store_identifier(self, instrument, date);
    if (order_book_id.is_none()) return names["np"].attr("nan");
    return store(self).attr("get_settle_price")(order_book_id);
}

pb::object current_snapshot(pb::handle self, pb::handle instrument, pb::handle /*frequency*/,
                            pb::handle dt) {
    const pb::object order_book_id = store_identifier(self, instrument, dt);
    if (order_book_id.is_none()) return pb::none();
    const pb::object snapshot = store(self).attr("get_snapshot")(order_book_id);
    if (snapshot.is_none()) return pb::none();
    // The tick object carries the instrument asked for: a continuous
    // contract keeps its own identity with the dominant contract's values.
    return names["TickObject"](instrument, snapshot);
}

pb::object get_open_auction_bar(pb::handle self, pb::handle instrument, pb::handle dt) {
    const pb::object frequency =
        names["Environment"].attr("get_instance")().attr("config").attr("base").attr("frequency");
    const pb::object tick = attr(self, texts.current_snapshot)(instrument, frequency, dt);
    // Without a quote there is no auction bar to answer.
    if (tick.is_none()) return pb::none();
    pb::dict bar;
    for (pb::handle name : self.attr("OPEN_AUCTION_BAR_FIELDS")) {
        bar[name] = steal_or_throw(PyObject_GetAttr(tick.ptr(), name.ptr()));
    }
    return bar;
}

}  // namespace paskerel
