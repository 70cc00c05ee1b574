"""Child processes of the algo-order cache tests, started with the "spawn"
method: each builds its own AlgoStore over the shared folders."""
import os
import time


def instrument(order_book_id):
    from kavrix.model.instrument import Instrument
    return Instrument({"order_book_id": order_book_id, "type": "CS", "contract_multiplier": 1.0})


def read_bars(algo_dir, min_dir, order_book_id, window, ready, go, results):
    """Signals `ready`, waits for `go`, then reads the window's bars and puts
    (order_book_id, rows, whether this process computed them) on `results`."""
    from kavrix.utils import logger
    from kavrix_mod_morvane_data.data_sources import ostrevel
    store = ostrevel.AlgoStore(algo_dir, min_dir)
    ready.set()
    go.wait()
    bars = store.get_bars(instrument(order_book_id), *window)
    computed = bool(logger.user_system_log.texts("info"))
    results.put((order_book_id, bars.tolist(), computed))


class _StallingOs(object):
    """The os module, except that `replace` announces itself and then hangs."""

    def __init__(self, writing):
        self._writing = writing

    def __getattr__(self, name):
        return getattr(os, name)

    def replace(self, *args):
        self._writing.set()
        while True:
            time.sleep(1)


def hang_while_writing(algo_dir, min_dir, order_book_id, window, stage, writing):
    """Starts an update that hangs midway, after signalling `writing`:
    "append" halfway through appending the new days, "replace" with the
    updated copy written but not yet in place. The test then kills it."""
    from kavrix_mod_morvane_data.data_sources import ostrevel
    if stage == "append":
        def half_append(origin, new):
            half = len(new) // 2
            origin.resize(len(origin) + half, axis=0)
            origin[len(origin) - half:] = new[:half]
            origin.file.flush()
            writing.set()
            while True:
                time.sleep(1)
        ostrevel.AlgoStore._append = staticmethod(half_append)
    else:
        ostrevel.os = _StallingOs(writing)
    store = ostrevel.AlgoStore(algo_dir, min_dir)
    store.get_bars(instrument(order_book_id), *window)


def hold_lock(lock_path, held, release):
    """Holds the lock file until `release` is set."""
    import filelock
    with filelock.FileLock(lock_path):
        held.set()
        release.wait()
