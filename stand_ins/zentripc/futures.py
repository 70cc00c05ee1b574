"""`zentripc.futures`: dominant contracts and historical trading parameters."""

import numpy as np
import pandas as pd

import zentripc
from zentripc._market import market, to_date

TRADING_PARAMETER_FIELDS = ["long_margin_ratio", "short_margin_ratio", "commission_type",
                            "open_commission", "close_commission", "close_commission_today"]


@zentripc._recorded("futures.get_dominant")
def get_dominant(underlying_symbol, start_date=None, end_date=None, rule=0, rank=1,
                 market_="cn", **kwargs):
    return zentripc._dominant(underlying_symbol, start_date, end_date)


@zentripc._recorded("futures.get_trading_parameters")
def get_trading_parameters(order_book_ids, start_date=None, end_date=None, fields=None,
                           market_="cn", **kwargs):
    """Frame indexed by (order_book_id, trading_date) with the six cost columns."""
    parts = []
    for oid in zentripc._ids(order_book_ids):
        info = market.commission_of(oid)
        if info is None:
            continue
        days = market.listed_days(oid, to_date(start_date), to_date(end_date))
        if len(days) == 0:
            continue
        bump = np.where(days.date >= market.margin_change_date, 0.02, 0.0)
        cols = {
            "long_margin_ratio": np.round(info["long_margin_ratio"] + bump, 6),
            "short_margin_ratio": np.round(info["short_margin_ratio"] + bump, 6),
            "commission_type": [info["commission_type"]] * len(days),
            "open_commission": np.full(len(days), info["open_commission_ratio"]),
            "close_commission": np.full(len(days), info["close_commission_ratio"]),
            "close_commission_today": np.full(len(days), info["close_commission_today_ratio"]),
        }
        index = pd.MultiIndex.from_arrays([[oid] * len(days), days],
                                          names=["order_book_id", "trading_date"])
        parts.append(pd.DataFrame(cols, index=index))
    if not parts:
        return None
    frame = pd.concat(parts)
    return frame if fields is None else frame[list(fields)]
