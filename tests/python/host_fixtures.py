"""Fixtures over the host and data-client stand-ins.

`make_env(**config)` builds a fresh Environment:

    env = make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="1m",
                   redis_url="redis://127.0.0.1:6379/0")
    mod_config = env.config.mod.morvane_data

Base keys: run_type (RUN_TYPE.BACKTEST), frequency ("1d"), data_bundle_path
(None), future_info ({}), accounts ({"STOCK": 1000000}), start_date,
end_date. Mod keys: h5_minbar_path, h5_tick_path, tick_type, redis_url (all
None by default). Extra keywords: calendar_dt (with it trading_dt is derived
unless given), trading_dt, universe (an iterable of order_book_ids),
zentripc_init (True), data_source (True: install the synthetic
BaseDataSource; False: none; or a data source object to install).

Teardown forgets the Environment singleton, empties every host lru_cache,
the loggers' records and the API registry, and resets the synthetic market
and the client's call log. `zentripc_market` gives the market object (reset
before and after the test) for tests that change data without an environment;
`zentripc_market.set_now(dt)` sets the data client's clock for one test.
"""

import subprocess
import sys

import pytest

import zentripc
from kavrix import api as _api
from kavrix.const import RUN_TYPE
from kavrix.data.base_data_source import BaseDataSource
from kavrix.environment import AttrDict, Environment
from kavrix.utils import functools as _host_functools
from kavrix.utils import logger as _host_logger

__all__ = ["make_env", "zentripc_market", "build_env", "reset_host", "load_error"]

_BASE_KEYS = ("run_type", "frequency", "data_bundle_path", "future_info", "accounts",
              "start_date", "end_date")
_MOD_KEYS = ("h5_minbar_path", "h5_tick_path", "tick_type", "redis_url")


def build_env(run_type=RUN_TYPE.BACKTEST, frequency="1d", data_bundle_path=None,
              future_info=None, accounts=None, start_date=None, end_date=None,
              h5_minbar_path=None, h5_tick_path=None, tick_type=None, redis_url=None,
              calendar_dt=None, trading_dt=None, universe=None, zentripc_init=True,
              data_source=True):
    config = AttrDict({
        "base": AttrDict({
            "run_type": run_type, "frequency": frequency,
            "data_bundle_path": data_bundle_path,
            "future_info": {} if future_info is None else future_info,
            "accounts": {"STOCK": 1000000} if accounts is None else accounts,
            "start_date": start_date, "end_date": end_date,
        }),
        "mod": AttrDict({"morvane_data": AttrDict({
            "h5_minbar_path": h5_minbar_path, "h5_tick_path": h5_tick_path,
            "tick_type": tick_type, "redis_url": redis_url,
        })}),
    })
    env = Environment(config)
    env.zentripc_init = zentripc_init
    if data_source is True:
        env.set_data_source(BaseDataSource())
    elif data_source:
        env.set_data_source(data_source)
    if calendar_dt is not None:
        env.set_clock(calendar_dt, trading_dt)
    elif trading_dt is not None:
        env.trading_dt = trading_dt
    if universe is not None:
        env.update_universe(universe)
    return env


def reset_host():
    Environment.reset_instance()
    _host_functools.clear_all_caches()
    _host_logger.clear_records()
    _api.apis.clear()
    zentripc.reset()


@pytest.fixture
def make_env():
    reset_host()
    yield build_env
    reset_host()


@pytest.fixture
def zentripc_market():
    zentripc.reset()
    yield zentripc.market
    zentripc.reset()


def load_error(module, missing):
    """"<class name> <message>" of the error that importing `module` raises
    in a new interpreter (an extension module loads once per process) in
    which the module `missing` cannot be imported; "" when it loads."""
    script = (f"import sys; sys.modules[{missing!r}] = None\n"
              "try:\n"
              f"    import {module}\n"
              "except BaseException as error:\n"
              "    print(type(error).__name__, error)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True)
    return done.stdout.strip()


class Recorder(list):
    """A callable standing in a host operation: records each call's arguments
    as (args, kwargs), then answers as the operation it wraps, or with the
    value set by `answer_with`."""

    def __init__(self, wrapped):
        super().__init__()
        self.wrapped = wrapped

    def __call__(self, *args, **kwargs):
        self.append((args, kwargs))
        return self.wrapped(*args, **kwargs)

    def answer_with(self, value):
        self.wrapped = lambda *args, **kwargs: value
