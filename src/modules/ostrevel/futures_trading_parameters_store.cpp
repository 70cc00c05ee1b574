// FuturesTradingParametersStore: the margin and commission rates of a
// futures contract valid at a date-time, from the host's auto-updated bundle
// "futures_trading_parameters.h5", with the user's overrides applied by
// contract, else by product.
//
// The bundle fills its file through `get_trading_parameters`, which asks the
// data client for a contract's rates over a date range; a continuous
// contract ("88" in its identifier) has none of its own, so its range is cut
// into runs of one dominant contract whose rates are fetched and filed under
// the continuous identifier. The store switches itself off (`init` False,
// no bundle) when the data client is not initialised or the account may not
// read the rates.

#include <string>
#include <vector>

#include "modules/ostrevel/ostrevel.hpp"
#include "py/host_class.hpp"
#include "py/mapping_argument.hpp"

namespace morvane::ostrevel {

namespace {

using morvane::py::ClassBuilder;

// Logged as a warning at init when the data client's version is older than 2.11.12; the store is
// still set up after it.
constexpr const char* kUpgrade =
    "Kavrix already supports backtesting using futures historical margins and rates, please "
    "upgrade Zentripc to version 2.11.12 and above to use it";
// Logged when the probe call raises the client's PermissionDenied; init is then False.
constexpr const char* kNoPermission =
    "Zentripc does not have permission to obtain futures histrical trading parameters, "
    "\"config.base.futures_time_series_trading_parameters\" will be disabled.";
// Filled with the order book id and the date-time when the bundle has no row for them.
constexpr const char* kAbnormal =
    "{}'s trading parameters are abnormal on {}, the lastst parameters will be used for "
    "calculations.";

// Published as FUTURES_TRADING_PARAMETERS_FIELDS and used as the float columns of the record
// dtype, which follow order_book_id and trading_date.
const char* const kParameterFields[] = {"long_margin_ratio",      "short_margin_ratio",
                                        "commission_type",        "open_commission_ratio",
                                        "close_commission_ratio", "close_commission_today_ratio"};

// What the data client calls the six rates.
const char* const kClientFields[] = {"long_margin_ratio", "short_margin_ratio",
                                     "commission_type",   "open_commission",
                                     "close_commission",  "close_commission_today"};

// A new list on each call, passed as the fields argument of every rate request to the client.
py::list client_fields() {
    py::list fields;
    for (const char* name : kClientFields)
        fields.append(name);
    return fields;
}

py::object permission_denied() {
    return names["zentripc"].attr("share").attr("errors").attr("PermissionDenied");
}

// The numbers of a version text, left to right; a part's leading digits
// count (none: 0), so "2.11.12rc1" reads as 2.11.12.
std::vector<long long> version_numbers(const std::string& text) {
    std::vector<long long> numbers;
    std::size_t position = 0;
    while (true) {
        const std::size_t end = text.find('.', position);
        const std::string part = text.substr(position, end - position);
        long long number = 0;
        for (const char c : part) {
            // Reading stops at the first non-digit of a part, so "12rc1" gives 12 and "rc1" gives
            // 0.
            if (c < '0' || c > '9') break;
            // Once past the cap the number stops growing, so a long run of digits cannot overflow
            // long long.
            number = number < 100000000000LL ? number * 10 + (c - '0') : number;
        }
        numbers.push_back(number);
        // A text without dots yields one number, and an empty part, as in "2..1", yields 0.
        if (end == std::string::npos) break;
        position = end + 1;
    }
    return numbers;
}

bool client_older_than_2_11_12() {
    const std::string version = py::str(names["zentripc"].attr("__version__")).cast<std::string>();
    const std::vector<long long> minimum{2, 11, 12};
    return version_numbers(version) < minimum;
}

void init_store(const py::object& self, const py::object& auto_update_bundle_path,
                const py::object& end_date, const py::object& custom_future_info) {
    // The arguments are checked before the environment is read, so bad arguments raise even when
    // the store ends up switched off.
    require_text(auto_update_bundle_path, "auto_update_bundle_path");
    const py::dict overrides =
        morvane::py::mapping_as_dict(custom_future_info, "custom_future_info");
    self.attr("_env") = names["Environment"].attr("get_instance")();
    // When the client is not initialised, neither _auto_update_bundle_module nor _custom_data is
    // set; callers must check init before using them.
    if (!truth(self.attr("_env").attr("zentripc_init"))) {
        self.attr("init") = false;
        return;
    }
    if (client_older_than_2_11_12()) {
        names["user_system_log"].attr("warning")(names["_"](kUpgrade));
    }
    try {
        // A probe call whose result is dropped; only whether it raises matters, so the bundle is
        // built only when the rates can be read.
        names["zentripc"].attr("futures").attr("get_trading_parameters")("A2401");
        self.attr("init") = true;
        // The bundle is handed this instance's bound get_trading_parameters, so filling its file
        // calls back into this class.
        self.attr("_auto_update_bundle_module") = names["AutomaticUpdateBundle"](
            py::arg("path") = auto_update_bundle_path,
            py::arg("filename") = "futures_trading_parameters.h5",
            py::arg("api") = self.attr("get_trading_parameters"),
            py::arg("fields") = names["FUTURES_TRADING_PARAMETERS_FIELDS"],
            py::arg("end_date") = end_date, py::arg("start_date") = 20100401);
        self.attr("_custom_data") = overrides;
    } catch (const py::error_already_set& error) {
        // Only the client's PermissionDenied switches the store off; any other error propagates
        // out of __init__.
        if (!is_error(error, permission_denied().ptr())) throw;
        const Handling handling(error);
        names["user_system_log"].attr("warning")(names["_"](kNoPermission));
        self.attr("init") = false;
    }
}

py::object get_futures_trading_parameters(const py::object& self, const py::object& instrument,
                                          const py::object& dt) {
    py::object data = self.attr("_auto_update_bundle_module").attr("get_data")(instrument, dt);
    // When the bundle returns None, a warning is logged and None is returned without applying
    // overrides.
    if (data.is_none()) {
        const py::object text = names["_"](kAbnormal);
        names["user_system_log"].attr("warn")(
            text.attr("format")(instrument.attr("order_book_id"), dt));
        return py::none();
    }
    const py::object custom_data = self.attr("_custom_data");
    // An entry keyed by the contract's order book id wins; the underlying symbol is tried only
    // when that entry is missing or falsy.
    if (truth(custom_data)) {
        py::object entry = custom_data.attr("get")(instrument.attr("order_book_id"));
        if (!truth(entry)) entry = custom_data.attr("get")(instrument.attr("underlying_symbol"));
        if (truth(entry)) data = self.attr("_set_custom_info")(data, entry);
    }
    return self.attr("_to_namedtuple")(data);
}

py::object set_custom_info(const py::object& /*self*/, const py::object& data,
                           const py::object& custom_info) {
    const py::str commission_type("commission_type");
    const py::object by_money = names["COMMISSION_TYPE"].attr("BY_MONEY");
    // The pairs as they are now: comparing a key runs its own `__eq__`, which
    // may change the mapping.
    for (const py::handle pair : morvane::py::items_of_mapping(custom_info, "custom_info")) {
        const py::object key = steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        const py::object value = steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
        // commission_type is stored as a number: BY_MONEY becomes 0 and any other value becomes 1,
        // the codes COMMISSION_TYPE_MAP turns back into enums. Every other key is written as
        // given.
        if (key.equal(commission_type)) {
            const bool money = value.equal(by_money);
            if (PyObject_SetItem(data.ptr(), commission_type.ptr(),
                                 py::int_(money ? 0 : 1).ptr()) != 0) {
                throw py::error_already_set();
            }
        } else if (PyObject_SetItem(data.ptr(), key.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return data;
}

py::object to_namedtuple(const py::object& self, const py::object& arr) {
    const py::object builtins = py::module_::import("builtins");
    py::dict values =
        builtins.attr("dict")(builtins.attr("zip")(arr.attr("dtype").attr("names"), arr));
    // trading_dt is removed because every remaining field of the row is passed to
    // FuturesTradingParameters as a keyword; a row without trading_dt raises KeyError here.
    if (PyDict_DelItemString(values.ptr(), "trading_dt") != 0) throw py::error_already_set();
    const py::object stored = values["commission_type"];
    // The stored 0.0 or 1.0 finds its enum in COMMISSION_TYPE_MAP, because a float that equals an
    // int hashes the same as that int.
    values["commission_type"] =
        steal_or_throw(PyObject_GetItem(self.attr("COMMISSION_TYPE_MAP").ptr(), stored.ptr()));
    return steal_or_throw(
        PyObject_Call(names["FuturesTradingParameters"].ptr(), py::tuple().ptr(), values.ptr()));
}

// The rates of each run of one dominant contract of the continuous
// contract's product, joined in run order.
py::object get_trading_parameters_of_continuous(const py::object& self,
                                                const py::object& order_book_id,
                                                const py::object& start_date,
                                                const py::object& end_date) {
    require_text(order_book_id, "order_book_id");
    const py::object underlying_symbol =
        self.attr("_env").attr("get_instrument")(order_book_id).attr("underlying_symbol");
    const py::object futures = names["zentripc"].attr("futures");
    const py::object dominant =
        futures.attr("get_dominant")(underlying_symbol, start_date, end_date);
    // If no dominant contracts exist in the range, None is returned, which get_trading_parameters
    // treats as no data.
    if (dominant.is_none() || truth(dominant.attr("empty"))) return py::none();

    // Runs of one contract: (contract, first date, last date), in date order.
    const py::object index = dominant.attr("index");
    const py::object last_date = index[py::int_(-1)].attr("date")();
    py::object current = dominant.attr("iloc")[py::int_(0)];
    py::object run_start = index[py::int_(0)].attr("date")();
    py::object run_end = run_start;
    std::vector<py::dict> segments;
    const auto close_run = [&] {
        py::dict segment;
        segment["order_book_id"] = current;
        segment["start_date"] = run_start;
        segment["end_date"] = run_end;
        segments.push_back(segment);
    };
    // Example: with dominant contracts A, A, B on days one to three, B closes the run (A, day 1,
    // day 2), and the last date closes (B, day 3, day 3).
    for (const py::handle item : dominant.attr("items")()) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        const py::object date = pair[0].attr("date")();
        const py::object contract = pair[1];
        if (contract.not_equal(current)) {
            close_run();
            current = contract;
            run_start = date;
        }
        run_end = date;
        if (run_end.equal(last_date)) close_run();
    }

    py::list parts;
    for (const py::dict& segment : segments) {
        const py::object part = futures.attr("get_trading_parameters")(
            segment["order_book_id"], segment["start_date"], segment["end_date"],
            py::arg("fields") = client_fields());
        // Runs that have no rates are skipped; if none remain, an empty DataFrame is returned,
        // which the caller then turns into None.
        if (part.is_none() || truth(part.attr("empty"))) continue;
        parts.append(part);
    }
    const py::object pd = names["pd"];
    if (parts.empty()) return pd.attr("DataFrame")();
    return pd.attr("concat")(parts);
}

py::object get_trading_parameters(const py::object& self, const py::object& order_book_id,
                                  const py::object& start_date, const py::object& end_date,
                                  const py::object& /*fields*/) {
    require_text(order_book_id, "order_book_id");
    // An identifier containing "88" anywhere counts as continuous; a result of -1 means the
    // containment test itself raised.
    const int continuous = PySequence_Contains(order_book_id.ptr(), py::str("88").ptr());
    if (continuous < 0) throw py::error_already_set();
    py::object source;
    if (continuous == 1) {
        source =
            self.attr("_get_trading_parameters_of_continuous")(order_book_id, start_date, end_date);
    } else {
        source = names["zentripc"].attr("futures").attr("get_trading_parameters")(
            order_book_id, start_date, end_date, py::arg("fields") = client_fields());
    }
    // The fields argument is ignored: both paths always request the six client fields.
    if (source.is_none() || truth(source.attr("empty"))) return py::none();

    const py::object np = names["np"];
    const py::object frame = source.attr("reset_index")();
    const py::str trading_date("trading_date");
    // Each trading date is moved 15 hours later, so a midnight stamp becomes 15:00 of the same
    // day.
    const py::object shifted = steal_or_throw(
        PyNumber_Add(py::object(frame[trading_date]).ptr(),
                     names["datetime"].attr("timedelta")(py::arg("hours") = 15).ptr()));
    frame[trading_date] = shifted;

    // The records start zero-filled, so commission_type is 0 (BY_MONEY in COMMISSION_TYPE_MAP)
    // unless the mask below sets it.
    const py::object records = np.attr("zeros")(
        py::len(frame), py::arg("dtype") = self.attr("futures_trading_parameters_dtype"));
    records[py::str("order_book_id")] = order_book_id;
    // The two arrays pair up by position: the client's commission names map to the _ratio fields.
    // Both must keep six entries to match the loop bound.
    const char* const copied_from[] = {"trading_date",       "long_margin_ratio",
                                       "short_margin_ratio", "open_commission",
                                       "close_commission",   "close_commission_today"};
    const char* const copied_to[] = {"trading_date",           "long_margin_ratio",
                                     "short_margin_ratio",     "open_commission_ratio",
                                     "close_commission_ratio", "close_commission_today_ratio"};
    for (std::size_t i = 0; i < 6; ++i)
        records[py::str(copied_to[i])] = frame[py::str(copied_from[i])];
    // An elementwise comparison gives a boolean mask; only rows whose type is exactly "by_volume"
    // become 1.0, and every other text stays 0.
    const py::object by_volume = np.attr("asarray")(
        frame[py::str("commission_type")].attr("__eq__")("by_volume"), py::arg("dtype") = "bool");
    // Taking a field of a structured array by name gives a view, so the masked assignment writes
    // into records.
    const py::object commission_type = records[py::str("commission_type")];
    commission_type[by_volume] = 1.0;

    py::list index_names;
    index_names.append("order_book_id");
    index_names.append("trading_date");
    // The result is indexed by order_book_id and the shifted trading_date.
    return names["pd"].attr("DataFrame")(records).attr("set_index")(index_names);
}

}  // namespace

// Data built once at registration and shared by every instance: the field list, the map from 0 and
// 1 to commission enums, and the record dtype.
void register_futures_trading_parameters_store(py::module_& module) {
    py::list fields;
    for (const char* name : kParameterFields)
        fields.append(name);
    module.attr("FUTURES_TRADING_PARAMETERS_FIELDS") = fields;

    const py::object commission = names["COMMISSION_TYPE"];
    py::dict commission_map;
    commission_map[py::int_(0)] = commission.attr("BY_MONEY");
    commission_map[py::int_(1)] = commission.attr("BY_VOLUME");

    py::list layout;
    layout.append(py::make_tuple("order_book_id", "O"));
    layout.append(py::make_tuple("trading_date", "<M8[ns]"));
    for (const char* name : kParameterFields)
        layout.append(py::make_tuple(name, "<f8"));

    // get_futures_trading_parameters is registered through cached_method with 128 as its argument;
    // the other methods are registered as plain methods.
    ClassBuilder(module, "FuturesTradingParametersStore")
        .attr("COMMISSION_TYPE_MAP", commission_map)
        .attr("futures_trading_parameters_dtype", names["np"].attr("dtype")(layout))
        .method("__init__", "self, auto_update_bundle_path, end_date, custom_future_info",
                &init_store)
        .cached_method("get_futures_trading_parameters", py::int_(128), "self, instrument, dt",
                       &get_futures_trading_parameters)
        .method("_set_custom_info", "self, data, custom_info", &set_custom_info)
        .method("_to_namedtuple", "self, arr", &to_namedtuple)
        .method("get_trading_parameters", "self, order_book_id, start_date, end_date, fields=None",
                &get_trading_parameters)
        .method("_get_trading_parameters_of_continuous",
                "self, order_book_id, start_date, end_date", &get_trading_parameters_of_continuous)
        .build();
}

}  // namespace morvane::ostrevel
