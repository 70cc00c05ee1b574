"""Helpers of the data sources: the bar layouts of the local minute-bar files.

`DTYPE_MAP` maps an instrument type to its `BarLayout`: `layout.dtype` is the
full one-minute bar record of that type, and `layout[name]` the type of one
of its fields (KeyError for a name the record does not have).
"""

import numpy as np

__all__ = ["BarLayout", "DTYPE_MAP"]


class BarLayout(object):
    """The one-minute bar record of one instrument type."""

    def __init__(self, fields):
        self.dtype = np.dtype(fields)

    def __getitem__(self, name):
        if self.dtype.names is None or name not in self.dtype.names:
            raise KeyError(name)
        return self.dtype.fields[name][0]

    def __repr__(self):
        return "BarLayout(%s)" % ", ".join(self.dtype.names)


_PRICE_FIELDS = [
    ("datetime", "<u8"),
    ("open", "<f8"),
    ("close", "<f8"),
    ("high", "<f8"),
    ("low", "<f8"),
    ("limit_up", "<f8"),
    ("limit_down", "<f8"),
    ("total_turnover", "<f8"),
    ("volume", "<f8"),
]

_STOCK = BarLayout(_PRICE_FIELDS)
_FUND = BarLayout(_PRICE_FIELDS + [("acc_net_value", "<f8"), ("unit_net_value", "<f8"),
                                   ("discount_rate", "<f8")])
_DERIVATIVE = BarLayout(_PRICE_FIELDS + [("open_interest", "<f8"), ("basis_spread", "<f8")])

DTYPE_MAP = {
    "CS": _STOCK,
    "INDX": _STOCK,
    "Convertible": _STOCK,
    "Bond": _STOCK,
    "REPO": _STOCK,
    "ETF": _FUND,
    "LOF": _FUND,
    "FenjiMu": _FUND,
    "FenjiA": _FUND,
    "FenjiB": _FUND,
    "Future": _DERIVATIVE,
    "Option": _DERIVATIVE,
}
