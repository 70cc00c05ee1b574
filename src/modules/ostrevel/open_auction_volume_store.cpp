// OpenAuctionVolumeStore: the opening call-auction volume of an instrument,
// from the host's auto-updated bundle "open_auction_volume.h5".
//
// The bundle fills its file through `get_open_auction_info`, which asks the
// data client and completes its records with zero rows stamped 09:00 for the
// trading dates the client has no record of. The store switches itself off
// (`init` False, no bundle) when the data client is not initialised or the
// account may not read open-auction data.

#include "modules/ostrevel/ostrevel.hpp"
#include "py/host_class.hpp"

namespace morvane::ostrevel {

namespace {

using morvane::py::ClassBuilder;

constexpr const char* kNoPermission =
    "Zentripc does not have permission to obtain open auction info data, daily bundle will be "
    "used for calculation.";

py::object permission_denied() {
    return names["zentripc"].attr("share").attr("errors").attr("PermissionDenied");
}

void init_store(const py::object& self, const py::object& auto_update_bundle_path,
                const py::object& end_date) {
    require_text(auto_update_bundle_path, "auto_update_bundle_path");
    const py::object env = names["Environment"].attr("get_instance")();
    if (!truth(env.attr("zentripc_init"))) {
        self.attr("init") = false;
        return;
    }
    try {
        const py::object date = names["datetime"].attr("date");
        const py::object today = date.attr("today")();
        const py::object again = date.attr("today")();
        names["zentripc"].attr("get_open_auction_info")("000001.XSHE", today, again);
        self.attr("init") = true;
        py::list fields;
        fields.append("volume");
        self.attr("_auto_update_bundle_module") = names["AutomaticUpdateBundle"](
            py::arg("path") = auto_update_bundle_path,
            py::arg("filename") = "open_auction_volume.h5",
            py::arg("api") = self.attr("get_open_auction_info"), py::arg("fields") = fields,
            py::arg("end_date") = end_date);
    } catch (const py::error_already_set& error) {
        if (!is_error(error, permission_denied().ptr())) throw;
        const Handling handling(error);
        names["user_system_log"].attr("warn")(names["_"](kNoPermission));
        self.attr("init") = false;
    }
}

py::object get_open_auction_volume(const py::object& self, const py::object& instrument,
                                   const py::object& dt) {
    const py::object data =
        self.attr("_auto_update_bundle_module").attr("get_data")(instrument, dt);
    if (data.is_none()) return py::int_(0);
    const Py_ssize_t length = PyObject_Length(data.ptr());
    if (length < 0) throw py::error_already_set();
    if (length == 0) return py::int_(0);
    return steal_or_throw(PyObject_GetItem(data.ptr(), py::str("volume").ptr()));
}

// The client's records, plus a zero record stamped 09:00 for every trading
// date of the range without one, sorted; the client's frame itself when its
// rows' trading dates are as many as the calendar's and none is missing.
py::object get_open_auction_info(const py::object& /*self*/, const py::object& order_book_id,
                                 const py::object& start_date, const py::object& end_date,
                                 const py::object& fields) {
    require_text(order_book_id, "order_book_id");
    require_exact(fields, &PyList_Type, "fields");
    const py::object frame = names["zentripc"].attr("get_open_auction_info")(
        order_book_id, start_date, end_date, fields);
    if (frame.is_none() || truth(frame.attr("empty"))) return py::none();

    const py::object env = names["Environment"].attr("get_instance")();
    const py::object instrument = env.attr("get_instrument")(order_book_id);
    const auto data_source = [&] { return env.attr("data_proxy").attr("_data_source"); };
    const py::object rows = frame.attr("loc")[order_book_id];
    const py::object row_dates = data_source().attr("batch_get_trading_date")(rows.attr("index"));
    const py::object calendar = data_source().attr("get_trading_dates")(start_date, end_date);

    // As many trading dates as the calendar's is not enough to be complete:
    // night auctions can give one date two rows while another date has none.
    const py::object missing =
        steal_or_throw(PyNumber_Subtract(py::set(calendar).ptr(), py::set(row_dates).ptr()));
    if (py::len(row_dates) == py::len(calendar) && !truth(missing)) return frame;

    const py::object pd = names["pd"];
    const py::object np = names["np"];
    const py::object stamps = pd.attr("DatetimeIndex")(py::list(missing)) +
                              names["datetime"].attr("timedelta")(py::arg("hours") = 9);
    const py::object records = frame.attr("to_records")();
    const py::object block =
        np.attr("zeros")(py::len(stamps), py::arg("dtype") = records.attr("dtype"));
    block[py::str("datetime")] = stamps;
    block[py::str("order_book_id")] = instrument.attr("order_book_id");
    const py::object joined =
        np.attr("sort")(np.attr("concatenate")(py::make_tuple(records, block)));
    py::list index_names;
    index_names.append("order_book_id");
    index_names.append("datetime");
    return pd.attr("DataFrame")(joined).attr("set_index")(index_names);
}

}  // namespace

void register_open_auction_volume_store(py::module_& module) {
    ClassBuilder(module, "OpenAuctionVolumeStore")
        .method("__init__", "self, auto_update_bundle_path, end_date", &init_store)
        .method("get_open_auction_volume", "self, instrument, dt", &get_open_auction_volume)
        .method("get_open_auction_info", "self, order_book_id, start_date, end_date, fields",
                &get_open_auction_info)
        .build();
}

}  // namespace morvane::ostrevel
