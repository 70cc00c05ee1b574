"""The futures-cost overrides of the configuration (`future_info`) as the three
places that take them receive them: `BundleDataSource(custom_future_info=…)`,
`FuturesTradingParametersStore` and `PTDataSource`. Each takes any mapping and
applies it: the two backtest stores keep a plain dict as it is and any other
mapping as a dict of the same entries, and refuse anything else (the store
None too) with a TypeError naming the argument before anything is made;
`PTDataSource` keeps whatever it is given."""
import collections
import collections.abc
import datetime

import pytest

import zentripc
from kavrix.const import RUN_TYPE
from kavrix_mod_morvane_data.castevor import RedisStore
from kavrix_mod_morvane_data.data_sources import BundleDataSource, PTDataSource
from kavrix_mod_morvane_data.data_sources.ostrevel import FuturesTradingParametersStore

COPPER = "CU2402"
MOMENT = datetime.datetime(2023, 12, 4, 10, 0)
UNUSED_REDIS = "redis://127.0.0.1:1/0"  # the store sends no command at construction


class Settings(dict):
    """A dict subclass, as configuration objects often are."""


class ReadOnlySettings(collections.abc.Mapping):
    """A mapping that is no dict at all."""

    def __init__(self, values):
        self._values = dict(values)

    def __getitem__(self, key):
        return self._values[key]

    def __iter__(self):
        return iter(self._values)

    def __len__(self):
        return len(self._values)


# Each kind makes the whole configuration value, its entries included, as a
# configuration loader of that kind would.
MAPPINGS = {
    "dict": dict,
    "OrderedDict": collections.OrderedDict,
    "dict subclass": Settings,
    "non-dict mapping": ReadOnlySettings,
}


def overrides(kind):
    make = MAPPINGS[kind]
    return make({"CU": make({"long_margin_ratio": 0.5})})


def bundle_source(info, tmp_path):
    return BundleDataSource(None, str(tmp_path / "minbars"), str(tmp_path / "ticks"),
                            custom_future_info=info)


def paper_source(info, tmp_path):
    return PTDataSource(RedisStore(UNUSED_REDIS), info)


def parameters_store(info, tmp_path):
    return FuturesTradingParametersStore(str(tmp_path / "bundle"), datetime.date(2024, 1, 31),
                                         info)


def bundle_margin(made, env):
    return made.get_commission_info(env.get_instrument(COPPER))["long_margin_ratio"]


def paper_margin(made, env):
    entry = made.get_commission_info(env.get_instrument(COPPER))
    if entry is made._customized_future_info.get("CU"):
        return entry["long_margin_ratio"]
    return None  # the remote answer: no override


def store_margin(made, env):
    return made.get_futures_trading_parameters(env.get_instrument(COPPER),
                                               MOMENT).long_margin_ratio


# (maker, the argument's name, where the kept mapping is, the overridden
# margin, whether any mapping is kept as it is)
SOURCES = {
    "BundleDataSource": (bundle_source, "custom_future_info", "_custom_future_info",
                         bundle_margin, False),
    "PTDataSource": (paper_source, "future_info", "_customized_future_info", paper_margin,
                     True),
    "FuturesTradingParametersStore": (parameters_store, "custom_future_info", "_custom_data",
                                      store_margin, False),
}

@pytest.fixture
def env(make_env):
    return make_env(run_type=RUN_TYPE.PAPER_TRADING, calendar_dt=MOMENT)


@pytest.mark.parametrize("source", list(SOURCES))
@pytest.mark.parametrize("kind", list(MAPPINGS))
def test_any_mapping_is_taken(env, tmp_path, source, kind):
    make, _, kept_as, margin, kept_as_given = SOURCES[source]
    info = overrides(kind)
    made = make(info, tmp_path)
    kept = getattr(made, kept_as)
    if kept_as_given or type(info) is dict:
        assert kept is info
    else:
        assert type(kept) is dict and kept == dict(info)
        assert kept["CU"] is info["CU"]  # the entries themselves
    assert margin(made, env) == 0.5


def test_none_is_no_overrides_of_the_bundle_source(env, tmp_path):
    made = bundle_source(None, tmp_path)
    assert made._custom_future_info == {}
    assert bundle_margin(made, env) != 0.5


BAD = [([("CU", {"long_margin_ratio": 0.5})], "list"), ("CU", "str"), (7, "int")]


@pytest.mark.parametrize("source, bad, type_name, accepted", [
    *[("BundleDataSource", bad, name, "a mapping or None") for bad, name in BAD],
    *[("FuturesTradingParametersStore", bad, name, "a mapping")
      for bad, name in BAD + [(None, "NoneType")]],
])
def test_anything_else_is_refused_before_anything_is_made(env, tmp_path, source, bad, type_name,
                                                          accepted):
    make, argument, _, _, _ = SOURCES[source]
    zentripc.call_log.clear()
    with pytest.raises(TypeError, match="^%s must be %s, not %s$" % (argument, accepted,
                                                                     type_name)):
        make(bad, tmp_path)
    assert zentripc.call_log == []
    assert list(tmp_path.iterdir()) == []
