"""Host storage types: instrument stores, futures trading parameters, HDF5 files."""

from collections import namedtuple
from contextlib import contextmanager

FuturesTradingParameters = namedtuple("FuturesTradingParameters", [
    "close_commission_ratio", "close_commission_today_ratio", "commission_type",
    "open_commission_ratio", "long_margin_ratio", "short_margin_ratio"])


class InstrumentStore(object):
    """The instruments of one type, from the whole instrument list."""

    def __init__(self, instruments, instrument_type):
        self._instrument_type = instrument_type
        self._instruments = {}
        self._sym_id_map = {}
        for ins in instruments:
            if ins.type != instrument_type:
                continue
            self._instruments[ins.order_book_id] = ins
            symbol = getattr(ins, "symbol", None)
            if symbol:
                self._sym_id_map[symbol] = ins.order_book_id

    @property
    def instrument_type(self):
        return self._instrument_type

    @property
    def all_id_and_syms(self):
        return list(self._instruments.keys()) + list(self._sym_id_map.keys())

    def get_instruments(self, id_or_syms):
        if id_or_syms is None:
            return list(self._instruments.values())
        out = []
        for i in id_or_syms:
            if i in self._instruments:
                out.append(self._instruments[i])
            elif i in self._sym_id_map:
                out.append(self._instruments[self._sym_id_map[i]])
        return out


@contextmanager
def h5_file(path, *args, mode="r", **kwargs):
    """Open an HDF5 file for the block (read-only by default)."""
    import h5py
    if args:
        mode = args[0]
    f = h5py.File(path, mode, **kwargs)
    try:
        yield f
    finally:
        f.close()
