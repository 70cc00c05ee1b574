"""`zentripc.fund`: small deterministic fund tables."""

import pandas as pd

import zentripc

_FUNDS = [
    {"order_book_id": "000001", "symbol": "Growth Fund", "type": "Stock", "listed_date": "2001-12-18"},
    {"order_book_id": "110011", "symbol": "Blue Chip Fund", "type": "Hybrid", "listed_date": "2006-09-26"},
]


@zentripc._recorded("fund.all_instruments")
def all_instruments(date=None, market_="cn"):
    return pd.DataFrame(_FUNDS)


class FundInstrument(object):
    def __init__(self, fields):
        self.__dict__.update(fields)


@zentripc._recorded("fund.instruments")
def instruments(order_book_ids, market_="cn"):
    ids = [order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)
    found = [FundInstrument(f) for f in _FUNDS if f["order_book_id"] in ids]
    if isinstance(order_book_ids, str):
        return found[0] if found else None
    return found


def _table(query, **columns):
    frame = pd.DataFrame(columns)
    frame.attrs["query"] = query
    return frame


@zentripc._recorded("fund.get_holdings")
def get_holdings(order_book_id, date=None, market_="cn"):
    return _table("get_holdings", order_book_id=[order_book_id] * 2,
                  holding="000001.XSHE 600000.XSHG".split(), weight=[0.06, 0.04])


@zentripc._recorded("fund.get_asset_allocation")
def get_asset_allocation(order_book_id, date=None, market_="cn"):
    return _table("get_asset_allocation", order_book_id=[order_book_id], stock=[0.8], bond=[0.15],
                  cash=[0.05])


@zentripc._recorded("fund.get_dividend")
def get_dividend(order_book_id, market_="cn"):
    return _table("get_dividend", order_book_id=[order_book_id], dividend_before_tax=[0.05])


@zentripc._recorded("fund.get_split")
def get_split(order_book_id, market_="cn"):
    return _table("get_split", order_book_id=[order_book_id], split_ratio=[1.02])


@zentripc._recorded("fund.get_manager")
def get_manager(order_book_ids, market_="cn"):
    ids = [order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)
    return _table("get_manager", order_book_id=ids, name=["Manager %d" % i for i in range(len(ids))])


@zentripc._recorded("fund.get_nav")
def get_nav(order_book_ids, start_date=None, end_date=None, fields=None, market_="cn"):
    ids = [order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)
    return _table("get_nav", order_book_id=ids, unit_net_value=[1.0 + 0.1 * i for i in range(len(ids))],
                  acc_net_value=[1.5 + 0.1 * i for i in range(len(ids))])


@zentripc._recorded("fund.get_ratings")
def get_ratings(order_book_id, date=None, market_="cn"):
    return _table("get_ratings", order_book_id=[order_book_id], rating=[4])


@zentripc._recorded("fund.get_units_change")
def get_units_change(order_book_id, date=None, market_="cn"):
    return _table("get_units_change", order_book_id=[order_book_id], units_change=[1.0e6])
