// Futures costs: commission and margin rates of a contract (looked up once
// per source, contract and hedge type through the host's lru_cache), and the
// rates in force on one day as the host's FuturesTradingParameters.
#include <stdexcept>
#include <string>

#include "feldmire.hpp"

namespace feldmire {

namespace {

// "by_money" (exactly) is by money; any other value, a missing one included,
// by volume.
pb::object commission_type(pb::handle value) {
    // The value is compared as a whole with the Python string "by_money", so any other spelling or
    // case falls to BY_VOLUME.
    const pb::object types = names["COMMISSION_TYPE"];
    const bool by_money = equals(value, pb::str("by_money"));
    return types.attr(by_money ? "BY_MONEY" : "BY_VOLUME");
}

// Takes position 0 through iloc, whatever the frame's index labels are; both callers reach it only
// after no_data has returned false for the answer.
pb::object first_row(pb::handle frame) {
    return item(frame.attr("iloc"), pb::int_(0));
}

}  // namespace

// Commission lookups always use the speculation hedge type and go through the instance's
// _get_future_info attribute, so whatever is bound to that name does the work, not this file's
// function directly.
pb::object get_commission_info(pb::handle self, pb::handle instrument) {
    return self.attr("_get_future_info")(instrument, "speculation");
}

pb::object get_future_info(pb::handle /*self*/, pb::handle instrument, pb::handle hedge_type) {
    const pb::object answer = names["zentripc"].attr("future_commission_margin")(
        attr(instrument, texts.order_book_id), pb::arg("hedge_flag") = hedge_type);
    // No data gives None here, while the trading-parameters lookup below raises instead.
    if (no_data(answer)) return pb::none();
    const pb::object row = first_row(answer);
    pb::dict info;
    info["close_commission_ratio"] = item(row, pb::str("close_commission_ratio"));
    info["close_commission_today_ratio"] = item(row, pb::str("close_commission_today_ratio"));
    info["open_commission_ratio"] = item(row, pb::str("open_commission_ratio"));
    // The raw text becomes a COMMISSION_TYPE member.
    info["commission_type"] = commission_type(item(row, pb::str("commission_type")));
    info["short_margin_ratio"] = item(row, pb::str("short_margin_ratio"));
    info["long_margin_ratio"] = item(row, pb::str("long_margin_ratio"));
    return info;
}

// The same dt is passed as start and end, so the answer covers that one day; its first row becomes
// keyword arguments, with the commission columns (named without _ratio) going to the _ratio
// parameters.
pb::object get_futures_trading_parameters(pb::handle /*self*/, pb::handle instrument,
                                          pb::handle dt) {
    const pb::object order_book_id = attr(instrument, texts.order_book_id);
    const pb::object answer =
        names["zentripc"].attr("futures").attr("get_trading_parameters")(order_book_id, dt, dt);
    if (no_data(answer)) {
        // std::runtime_error reaches Python as RuntimeError through pybind11's exception
        // translation.
        throw std::runtime_error("no futures trading parameters of " +
                                 pb::str(order_book_id).cast<std::string>() + " on " +
                                 pb::str(dt).cast<std::string>());
    }
    const pb::object row = first_row(answer);
    const pb::object close = item(row, pb::str("close_commission"));
    const pb::object close_today = item(row, pb::str("close_commission_today"));
    const pb::object kind = commission_type(item(row, pb::str("commission_type")));
    const pb::object open = item(row, pb::str("open_commission"));
    const pb::object long_margin = item(row, pb::str("long_margin_ratio"));
    const pb::object short_margin = item(row, pb::str("short_margin_ratio"));
    return names["FuturesTradingParameters"](
        pb::arg("close_commission_ratio") = close,
        pb::arg("close_commission_today_ratio") = close_today, pb::arg("commission_type") = kind,
        pb::arg("open_commission_ratio") = open, pb::arg("long_margin_ratio") = long_margin,
        pb::arg("short_margin_ratio") = short_margin);
}

}  // namespace feldmire
