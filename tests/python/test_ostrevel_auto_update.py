"""The auto-updated stores: OpenAuctionVolumeStore and FuturesTradingParametersStore
over the host's bundle stand-in (a real HDF5 file in a temporary folder) and the
data-client stand-in."""
import datetime
import inspect
import pathlib

import numpy as np
import pandas as pd
import pytest

import zentripc
from debug_allocator import run_under_debug_allocator
from kavrix.const import COMMISSION_TYPE
from kavrix.data.base_data_source import storages
from kavrix.data.bundle import AutomaticUpdateBundle
from kavrix.utils import logger as host_logger
from kavrix.utils.i18n import set_translations
from kavrix_mod_morvane_data.data_sources import ostrevel
from kavrix_mod_morvane_data.data_sources.ostrevel import FuturesTradingParametersStore, \
    OpenAuctionVolumeStore
from zentripc.share.errors import PermissionDenied

END = datetime.date(2024, 1, 31)
AUCTION_DENIED = ("Zentripc does not have permission to obtain open auction info data, daily "
                  "bundle will be used for calculation.")
PARAMETERS_DENIED = ("Zentripc does not have permission to obtain futures histrical trading "
                     "parameters, \"config.base.futures_time_series_trading_parameters\" will be "
                     "disabled.")
UPGRADE = ("Kavrix already supports backtesting using futures historical margins and rates, "
           "please upgrade Zentripc to version 2.11.12 and above to use it")
CLIENT_FIELDS = ["long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission",
                 "close_commission", "close_commission_today"]


class RecordingBundle(AutomaticUpdateBundle):
    """The bundle stand-in, remembering how it was built and what it was asked."""
    made = []

    def __init__(self, **kwargs):
        RecordingBundle.made.append(kwargs)
        super().__init__(**kwargs)
        self.asked = []

    def get_data(self, instrument, dt):
        self.asked.append((instrument.order_book_id, dt))
        return super().get_data(instrument, dt)


class DeniedBundle(object):
    def __init__(self, **kwargs):
        raise PermissionDenied("bundle")


@pytest.fixture
def env(make_env, monkeypatch):
    RecordingBundle.made = []
    monkeypatch.setattr(ostrevel, "AutomaticUpdateBundle", RecordingBundle)
    return make_env()


@pytest.fixture
def bundle_dir(tmp_path):
    return str(tmp_path / "bundle")


def warnings():
    return host_logger.user_system_log.texts("warning")


# --- shared by both stores: type checks and the switch-off ------------------------------------

STORES = [(OpenAuctionVolumeStore, (END,), "get_open_auction_info"),
          (FuturesTradingParametersStore, (END, {}), "futures.get_trading_parameters")]


@pytest.mark.parametrize("store_class, rest, probe", STORES)
@pytest.mark.parametrize("path", [None, b"/tmp", pathlib.Path("/tmp"),
                                  type("Text", (str,), {})("/tmp")])
def test_the_bundle_folder_must_be_text(make_env, store_class, rest, probe, path):
    make_env(zentripc_init=False)
    with pytest.raises(TypeError, match="auto_update_bundle_path"):
        store_class(path, *rest)


@pytest.mark.parametrize("store_class, rest, probe", STORES)
def test_without_the_data_client_the_store_is_off(make_env, bundle_dir, store_class, rest, probe):
    env = make_env(zentripc_init=False)
    store = store_class(bundle_dir, *rest)
    assert store.init is False
    assert not hasattr(store, "_auto_update_bundle_module")
    assert zentripc.calls() == [] and host_logger.user_system_log.records == []
    if store_class is FuturesTradingParametersStore:
        assert store._env is env and not hasattr(store, "_custom_data")


@pytest.mark.parametrize("store_class, rest, probe", STORES)
@pytest.mark.parametrize("denied_by", ["probe", "bundle"])
def test_missing_permission_switches_the_store_off(env, bundle_dir, monkeypatch, store_class, rest,
                                                   probe, denied_by):
    if denied_by == "probe":
        zentripc.market.permission_denied.add(probe)
    else:
        monkeypatch.setattr(ostrevel, "AutomaticUpdateBundle", DeniedBundle)
    store = store_class(bundle_dir, *rest)
    assert store.init is False
    assert not hasattr(store, "_auto_update_bundle_module")
    denied = AUCTION_DENIED if store_class is OpenAuctionVolumeStore else PARAMETERS_DENIED
    assert warnings() == [denied]
    assert RecordingBundle.made == []
    with pytest.raises(AttributeError):
        (store.get_open_auction_volume if store_class is OpenAuctionVolumeStore
         else store.get_futures_trading_parameters)(env.get_instrument("CU2402"),
                                                    datetime.datetime(2024, 1, 2, 10))


@pytest.mark.parametrize("store_class, rest, probe", STORES)
def test_other_errors_of_the_probe_pass(env, bundle_dir, monkeypatch, store_class, rest, probe):
    def broken(*args, **kwargs):
        raise ConnectionError("down")

    owner = zentripc.futures if "." in probe else zentripc
    monkeypatch.setattr(owner, probe.split(".")[-1], broken)
    with pytest.raises(ConnectionError):
        store_class(bundle_dir, *rest)


class MethodLog(object):
    """A logger that keeps which of its methods was called with which text."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, method):
        return lambda text: self.calls.append((method, text))


@pytest.mark.parametrize("store_class, rest, probe, method", [
    (OpenAuctionVolumeStore, (END,), "get_open_auction_info", "warn"),
    (FuturesTradingParametersStore, (END, {}), "futures.get_trading_parameters", "warning"),
])
def test_the_permission_warning_method(env, bundle_dir, monkeypatch, store_class, rest, probe,
                                       method):
    log = MethodLog()
    monkeypatch.setattr(ostrevel, "user_system_log", log)
    zentripc.market.permission_denied.add(probe)
    store_class(bundle_dir, *rest)
    assert [m for m, _ in log.calls] == [method]


def test_messages_are_translated(env, bundle_dir):
    set_translations({AUCTION_DENIED: "no auction data"})
    try:
        zentripc.market.permission_denied.add("get_open_auction_info")
        OpenAuctionVolumeStore(bundle_dir, END)
        assert warnings() == ["no auction data"]
    finally:
        set_translations({})


# --- OpenAuctionVolumeStore -------------------------------------------------------------------

def test_open_auction_store_construction(env, bundle_dir, monkeypatch):
    probes = []
    monkeypatch.setattr(zentripc, "get_open_auction_info", lambda *a: probes.append(a))
    store = OpenAuctionVolumeStore(bundle_dir, END)
    assert store.init is True  # a probe answering None passed
    today = datetime.date.today()
    assert probes == [("000001.XSHE", today, today)]
    [made] = RecordingBundle.made
    assert list(made) == ["path", "filename", "api", "fields", "end_date"]
    assert made["path"] == bundle_dir and made["filename"] == "open_auction_volume.h5"
    assert made["fields"] == ["volume"] and made["end_date"] is END
    assert made["api"].__self__ is store
    assert made["api"].__func__ is OpenAuctionVolumeStore.get_open_auction_info
    assert store._auto_update_bundle_module is not None
    assert str(inspect.signature(OpenAuctionVolumeStore.get_open_auction_info)) == (
        "(self, order_book_id, start_date, end_date, fields)")


class AnswerBundle(object):
    def __init__(self, answer):
        self.answer = answer

    def get_data(self, instrument, dt):
        return self.answer


@pytest.mark.parametrize("answer, volume", [
    (None, 0),
    (np.zeros(0, dtype=[("volume", "<f8")]), 0),  # an answer of length 0
    (np.array((20240102092500, 1234.0), dtype=[("trading_dt", "<i8"), ("volume", "<f8")])[()],
     1234.0),
])
def test_volume_lookup(env, bundle_dir, answer, volume):
    store = OpenAuctionVolumeStore(bundle_dir, END)
    store._auto_update_bundle_module = AnswerBundle(answer)
    assert store.get_open_auction_volume(env.get_instrument("000001.XSHE"),
                                         datetime.datetime(2024, 1, 2, 9, 31)) == volume


def test_volumes_through_the_bundle_file(env, bundle_dir):
    store = OpenAuctionVolumeStore(bundle_dir, datetime.date(2023, 12, 29))
    ins = env.get_instrument("000002.XSHE")
    client = zentripc.get_open_auction_info("000002.XSHE", datetime.date(2023, 12, 19),
                                            datetime.date(2023, 12, 19), ["volume"])
    assert store.get_open_auction_volume(ins, datetime.datetime(2023, 12, 19, 9, 31)) == \
        client["volume"].iloc[0]
    # suspended on 2023-12-20: the completed zero row, stamped 09:00
    assert store.get_open_auction_volume(ins, datetime.datetime(2023, 12, 20, 9, 31)) == 0.0
    assert pathlib.Path(bundle_dir, "open_auction_volume.h5").exists()


@pytest.fixture
def auction_store(env, bundle_dir):
    return OpenAuctionVolumeStore(bundle_dir, END)


def test_completion_fills_missing_trading_dates(auction_store):
    # 000002.XSHE is suspended on 2023-12-20 and 2023-12-21
    start, end = datetime.date(2023, 12, 18), datetime.date(2023, 12, 22)
    client = zentripc.get_open_auction_info("000002.XSHE", start, end, ["volume"])
    frame = auction_store.get_open_auction_info("000002.XSHE", start, end, ["volume"])
    assert frame.index.names == ["order_book_id", "datetime"]
    assert list(frame.columns) == ["volume"] and frame["volume"].dtype == client["volume"].dtype
    assert list(frame.index.get_level_values("order_book_id")) == ["000002.XSHE"] * 5
    assert list(frame.index.get_level_values("datetime")) == [
        pd.Timestamp("2023-12-18 09:25"), pd.Timestamp("2023-12-19 09:25"),
        pd.Timestamp("2023-12-20 09:00"), pd.Timestamp("2023-12-21 09:00"),
        pd.Timestamp("2023-12-22 09:25")]
    assert list(frame["volume"].iloc[[0, 1, 4]]) == list(client["volume"])
    assert list(frame["volume"].iloc[2:4]) == [0.0, 0.0]


def test_a_complete_answer_is_the_clients_frame(auction_store, monkeypatch):
    start, end = datetime.date(2023, 12, 18), datetime.date(2023, 12, 22)
    shuffled = zentripc.get_open_auction_info("000001.XSHE", start, end, ["volume"]).iloc[::-1]
    monkeypatch.setattr(zentripc, "get_open_auction_info", lambda *args: shuffled)
    assert auction_store.get_open_auction_info("000001.XSHE", start, end, ["volume"]) is shuffled


def frame_of(stamps, volumes, dtype="<f8"):
    index = pd.MultiIndex.from_arrays([["IF2402"] * len(stamps), pd.DatetimeIndex(stamps)],
                                      names=["order_book_id", "datetime"])
    return pd.DataFrame({"volume": np.array(volumes, dtype=dtype)}, index=index)


@pytest.mark.parametrize("stamps, filled", [
    # two records of one trading date, none of another: as many dates as the
    # calendar's, yet one missing
    (["2024-01-02 09:25", "2024-01-02 09:26", "2024-01-04 09:25"], ["2024-01-03 09:00"]),
    # more records than trading dates, none missing: rebuilt and sorted, nothing filled
    (["2024-01-04 09:25", "2024-01-03 09:26", "2024-01-03 09:25", "2024-01-02 09:25"], []),
])
def test_completion_compares_the_dates(auction_store, monkeypatch, stamps, filled):
    answer = frame_of(stamps, range(1, len(stamps) + 1), dtype="<i8")
    monkeypatch.setattr(zentripc, "get_open_auction_info", lambda *args: answer)
    frame = auction_store.get_open_auction_info("IF2402", datetime.date(2024, 1, 2),
                                                datetime.date(2024, 1, 4), ["volume"])
    assert frame is not answer
    assert len(frame) == len(stamps) + len(filled)
    new = frame[frame["volume"] == 0]
    assert list(new.index.get_level_values("datetime")) == list(pd.DatetimeIndex(filled))
    assert frame["volume"].dtype == np.int64
    assert frame.index.get_level_values("datetime").is_monotonic_increasing


@pytest.mark.parametrize("answer", [None, frame_of([], [])])
def test_no_client_records_give_none(make_env, bundle_dir, monkeypatch, answer):
    make_env(data_source=False)  # no calendar to ask: it is not asked
    store = OpenAuctionVolumeStore(bundle_dir, END)
    monkeypatch.setattr(zentripc, "get_open_auction_info", lambda *args: answer)
    assert store.get_open_auction_info("IF2402", END, END, ["volume"]) is None


def test_completion_arguments(auction_store):
    with pytest.raises(TypeError, match="order_book_id"):
        auction_store.get_open_auction_info(None, END, END, ["volume"])
    for fields in [None, ("volume",), type("Names", (list,), {})(["volume"])]:
        with pytest.raises(TypeError, match="fields"):
            auction_store.get_open_auction_info("000001.XSHE", END, END, fields)
    assert zentripc.calls("get_open_auction_info") == [
        ("get_open_auction_info", ("000001.XSHE", datetime.date.today(), datetime.date.today()),
         {})]  # only the probe
    frame = auction_store.get_open_auction_info(order_book_id="000001.XSHE", start_date=END,
                                                end_date=END, fields=["volume"])
    assert frame is None or len(frame) == 1
    assert zentripc.calls("get_open_auction_info")[-1][1] == ("000001.XSHE", END, END, ["volume"])


# --- FuturesTradingParametersStore: the fetch side --------------------------------------------

def test_futures_module_and_class_surface():
    assert ostrevel.FUTURES_TRADING_PARAMETERS_FIELDS == [
        "long_margin_ratio", "short_margin_ratio", "commission_type", "open_commission_ratio",
        "close_commission_ratio", "close_commission_today_ratio"]
    assert ostrevel.FuturesTradingParameters is storages.FuturesTradingParameters
    assert FuturesTradingParametersStore.COMMISSION_TYPE_MAP == {
        0: COMMISSION_TYPE.BY_MONEY, 1: COMMISSION_TYPE.BY_VOLUME}
    dtype = FuturesTradingParametersStore.futures_trading_parameters_dtype
    assert dtype.names == ("order_book_id", "trading_date") + tuple(
        ostrevel.FUTURES_TRADING_PARAMETERS_FIELDS)
    assert [dtype[n].str for n in dtype.names] == ["|O", "<M8[ns]"] + ["<f8"] * 6
    assert [k for k in vars(FuturesTradingParametersStore) if not k.startswith("__")] == [
        "COMMISSION_TYPE_MAP", "futures_trading_parameters_dtype",
        "get_futures_trading_parameters", "_set_custom_info", "_to_namedtuple",
        "get_trading_parameters", "_get_trading_parameters_of_continuous"]
    assert str(inspect.signature(FuturesTradingParametersStore.get_trading_parameters)) == (
        "(self, order_book_id, start_date, end_date, fields=None)")
    assert FuturesTradingParametersStore.get_futures_trading_parameters.cache_info().maxsize == 128


@pytest.fixture
def futures_store(env, bundle_dir):
    return FuturesTradingParametersStore(bundle_dir, END, {})


def test_a_contracts_parameters(futures_store):
    start, end = datetime.date(2023, 11, 29), datetime.date(2023, 12, 4)
    zentripc.call_log.clear()
    frame = futures_store.get_trading_parameters("CU2402", start, end, fields=["ignored"])
    assert zentripc.calls() == [("futures.get_trading_parameters", ("CU2402", start, end),
                                 {"fields": CLIENT_FIELDS})]
    assert frame.index.names == ["order_book_id", "trading_date"]
    assert list(frame.columns) == ostrevel.FUTURES_TRADING_PARAMETERS_FIELDS
    assert all(frame[c].dtype == np.float64 for c in frame.columns)
    assert list(frame.index.get_level_values("trading_date")) == [
        pd.Timestamp(d) + pd.Timedelta(hours=15) for d in
        ["2023-11-29", "2023-11-30", "2023-12-01", "2023-12-04"]]
    assert list(frame["long_margin_ratio"]) == [0.1, 0.1, 0.12, 0.12]
    assert list(frame["commission_type"]) == [1.0] * 4  # by volume
    assert list(frame["open_commission_ratio"]) == [3.0] * 4
    if_frame = futures_store.get_trading_parameters("IF2401", start, end)
    assert set(if_frame["commission_type"]) == {0.0}  # by money
    assert set(if_frame["close_commission_today_ratio"]) == {0.00023}


def test_a_continuous_contracts_parameters(futures_store):
    start, end = datetime.date(2023, 11, 28), datetime.date(2023, 12, 5)
    zentripc.call_log.clear()
    frame = futures_store.get_trading_parameters("CU88", start, end)
    assert [c[:2] for c in zentripc.calls()] == [
        ("futures.get_dominant", ("CU", start, end)),
        ("futures.get_trading_parameters", ("CU2401", start, datetime.date(2023, 11, 30))),
        ("futures.get_trading_parameters", ("CU2402", datetime.date(2023, 12, 1), end))]
    assert set(frame.index.get_level_values("order_book_id")) == {"CU88"}
    assert len(frame) == 6
    assert list(frame["long_margin_ratio"]) == [0.1] * 3 + [0.12] * 3


@pytest.mark.parametrize("contracts, runs", [
    ("AABBB", [("A", 1, 2), ("B", 3, 5)]),
    ("ABA", [("A", 1, 1), ("B", 2, 2), ("A", 3, 3)]),
    ("A", [("A", 1, 1)]),
])
def test_dominant_runs(futures_store, monkeypatch, contracts, runs):
    days = pd.DatetimeIndex([f"2024-01-{d:02d}" for d in range(1, len(contracts) + 1)])
    monkeypatch.setattr(zentripc.futures, "get_dominant",
                        lambda *args: pd.Series(list(contracts), index=days))
    asked = []
    monkeypatch.setattr(zentripc.futures, "get_trading_parameters",
                        lambda oid, s, e, fields: asked.append((oid, s, e)))
    assert futures_store.get_trading_parameters("CU88", END, END) is None
    assert asked == [(c, datetime.date(2024, 1, s), datetime.date(2024, 1, e)) for c, s, e in runs]


@pytest.mark.parametrize("order_book_id, continuous", [("A88X", True), ("CU88", True),
                                                       ("A2401", False)])
def test_which_identifiers_are_continuous(futures_store, monkeypatch, order_book_id, continuous):
    taken = []
    futures_store._get_trading_parameters_of_continuous = lambda *a: taken.append(a)
    monkeypatch.setattr(zentripc.futures, "get_trading_parameters", lambda *a, **k: None)
    assert futures_store.get_trading_parameters(order_book_id, END, END) is None
    assert bool(taken) == continuous


def test_no_rates_give_none(futures_store, monkeypatch):
    assert futures_store.get_trading_parameters("CU2402", datetime.date(2024, 3, 1),
                                                datetime.date(2024, 3, 5)) is None  # delisted
    monkeypatch.setattr(zentripc.futures, "get_trading_parameters",
                        lambda *a, **k: pd.DataFrame())
    assert futures_store.get_trading_parameters("CU88", END, END) is None
    monkeypatch.setattr(zentripc.futures, "get_dominant", lambda *a: None)
    assert futures_store._get_trading_parameters_of_continuous("CU88", END, END) is None


def test_fetch_arguments(futures_store):
    for call in (futures_store.get_trading_parameters,
                 futures_store._get_trading_parameters_of_continuous):
        with pytest.raises(TypeError, match="order_book_id"):
            call(None, END, END)


# --- FuturesTradingParametersStore: construction and look-ups ---------------------------------

def test_futures_store_construction(env, bundle_dir):
    info = {"CU": {"long_margin_ratio": 0.5}}
    store = FuturesTradingParametersStore(bundle_dir, END, info)
    assert store.init is True and store._env is env and store._custom_data is info
    assert zentripc.calls("futures.get_trading_parameters")[0][1] == ("A2401",)
    [made] = RecordingBundle.made
    assert list(made) == ["path", "filename", "api", "fields", "end_date", "start_date"]
    assert made["filename"] == "futures_trading_parameters.h5"
    assert made["fields"] is ostrevel.FUTURES_TRADING_PARAMETERS_FIELDS
    assert made["end_date"] is END and made["start_date"] == 20100401
    assert made["api"].__self__ is store
    assert made["api"].__func__ is FuturesTradingParametersStore.get_trading_parameters
    assert warnings() == []
    for bad in [None, [], "CU"]:  # any mapping is taken (test_future_cost_overrides.py)
        with pytest.raises(TypeError, match="custom_future_info"):
            FuturesTradingParametersStore(bundle_dir, END, bad)


@pytest.mark.parametrize("version, warned", [("2.11.12", False), ("2.11.13", False),
                                             ("10.0.0", False), ("2.12", False),
                                             ("2.11.2", True), ("2.9.0", True), ("2.11", True)])
def test_an_old_client_is_told_to_upgrade(env, bundle_dir, monkeypatch, version, warned):
    monkeypatch.setattr(zentripc, "__version__", version)
    store = FuturesTradingParametersStore(bundle_dir, END, {})
    assert warnings() == ([UPGRADE] if warned else [])
    assert store.init is True


AT = datetime.datetime(2023, 12, 4, 10)


def lookup(store, env, order_book_id="CU2402", dt=AT):
    return store.get_futures_trading_parameters(env.get_instrument(order_book_id), dt)


def test_stored_parameters(futures_store, env):
    answer = lookup(futures_store, env)
    assert answer == storages.FuturesTradingParameters(
        close_commission_ratio=3.0, close_commission_today_ratio=0.0,
        commission_type=COMMISSION_TYPE.BY_VOLUME, open_commission_ratio=3.0,
        long_margin_ratio=0.12, short_margin_ratio=0.12)
    assert lookup(futures_store, env, dt=datetime.datetime(2023, 11, 30, 10)).long_margin_ratio \
        == 0.1
    assert lookup(futures_store, env, "IF2402", datetime.datetime(2024, 1, 2, 10)).commission_type \
        == COMMISSION_TYPE.BY_MONEY


@pytest.mark.parametrize("custom, expected", [
    ({}, {}),
    ({"CU2402": {"long_margin_ratio": 0.3}, "CU": {"short_margin_ratio": 0.4}},
     {"long_margin_ratio": 0.3}),
    ({"CU2402": {}, "CU": {"short_margin_ratio": 0.4}}, {"short_margin_ratio": 0.4}),
    ({"CU": {"commission_type": COMMISSION_TYPE.BY_MONEY, "open_commission_ratio": 0.001}},
     {"commission_type": COMMISSION_TYPE.BY_MONEY, "open_commission_ratio": 0.001}),
    ({"CU": {"commission_type": "anything else"}}, {"commission_type": COMMISSION_TYPE.BY_VOLUME}),
])
def test_user_overrides(env, bundle_dir, custom, expected):
    store = FuturesTradingParametersStore(bundle_dir, END, custom)
    plain = FuturesTradingParametersStore(bundle_dir, END, {})
    assert lookup(store, env) == lookup(plain, env)._replace(**expected)


def test_an_override_must_be_a_dict(env, bundle_dir):
    store = FuturesTradingParametersStore(bundle_dir, END, {"CU": [("long_margin_ratio", 1.0)]})
    with pytest.raises(TypeError, match="custom_info"):
        lookup(store, env)


class ChangingName(str):
    """A field name whose comparison changes the override entry that holds it."""
    change = None

    def __eq__(self, other):
        self.change(self.entry)
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def overrides_changed_while_read(change):
    name = ChangingName("long_margin_ratio")
    # Numbers made at run time: the entry holds their only reference.
    entry = {name: float("0.3"), "short_margin_ratio": float("0.4")}
    name.entry, name.change = entry, change
    return {"CU": entry}


@pytest.mark.parametrize("change", [
    dict.clear,  # frees every name and number the entry held
    lambda entry: entry.update(("field%d" % i, 1.0) for i in range(64)),  # grows its table
], ids=["emptied", "grown"])
def test_overrides_changed_while_they_are_applied(env, bundle_dir, change):
    # The entry is applied as it was when the walk began.
    store = FuturesTradingParametersStore(bundle_dir, END, overrides_changed_while_read(change))
    plain = FuturesTradingParametersStore(bundle_dir, END, {})
    assert lookup(store, env) == lookup(plain, env)._replace(long_margin_ratio=0.3,
                                                             short_margin_ratio=0.4)


def test_overrides_changed_while_applied_under_the_debug_allocator():
    # Python's debug allocator overwrites freed memory: a name or number still
    # used after the entry dropped it fails at once.
    run_under_debug_allocator(__file__, "test_overrides_changed_while_they_are_applied")


def test_lookups_are_memoised_missing_records_included(futures_store, env):
    ins = env.get_instrument("CU2402")
    early = datetime.datetime(2010, 1, 4, 10)  # before the first stored record
    for _ in range(2):
        assert futures_store.get_futures_trading_parameters(ins, early) is None
        futures_store.get_futures_trading_parameters(ins, AT)
    assert futures_store._auto_update_bundle_module.asked == [("CU2402", early), ("CU2402", AT)]
    assert warnings() == ["CU2402's trading parameters are abnormal on 2010-01-04 10:00:00, the "
                          "lastst parameters will be used for calculations."]


@pytest.mark.parametrize("record, error", [
    (np.array((1, 0.1, 2.0), dtype=[("trading_dt", "<i8"), ("long_margin_ratio", "<f8"),
                                     ("commission_type", "<f8")])[()], KeyError),
    (np.array((0.1, 1.0), dtype=[("long_margin_ratio", "<f8"),
                                 ("commission_type", "<f8")])[()], KeyError),
])
def test_malformed_records(futures_store, record, error):
    with pytest.raises(error):
        futures_store._to_namedtuple(record)


# --- the bundle stand-in ----------------------------------------------------------------------

def test_bundle_fills_reads_back_and_extends_its_file(make_env, tmp_path):
    env = make_env()
    calls = []

    def api(order_book_id, start_date, end_date, fields):
        calls.append((order_book_id, start_date, end_date))
        days = pd.bdate_range(pd.Timestamp(start_date) if not isinstance(start_date, int)
                              else pd.Timestamp(str(start_date)), end_date)
        index = pd.MultiIndex.from_arrays([[order_book_id] * len(days), days + pd.Timedelta("9h")])
        return pd.DataFrame({"volume": np.arange(len(days), dtype=float)}, index=index)

    ins = env.get_instrument("000001.XSHE")
    first = AutomaticUpdateBundle(path=str(tmp_path), filename="b.h5", api=api, fields=["volume"],
                                  end_date=datetime.date(2024, 1, 5), start_date=20240101)
    assert first.get_data(ins, datetime.datetime(2024, 1, 3, 10))["volume"] == 2.0
    assert first.get_data(ins, datetime.datetime(2024, 1, 1, 8)) is None
    again = AutomaticUpdateBundle(path=str(tmp_path), filename="b.h5", api=api, fields=["volume"],
                                  end_date=datetime.date(2024, 1, 5), start_date=20240101)
    assert again.get_data(ins, datetime.datetime(2024, 1, 4, 10))["volume"] == 3.0
    later = AutomaticUpdateBundle(path=str(tmp_path), filename="b.h5", api=api,
                                  fields=["volume"], end_date=datetime.date(2024, 1, 9),
                                  start_date=20240101)
    assert later.get_data(ins, datetime.datetime(2024, 1, 9, 10))["volume"] == 1.0
    assert calls == [("000001.XSHE", 20240101, datetime.date(2024, 1, 5)),
                     ("000001.XSHE", datetime.date(2024, 1, 6), datetime.date(2024, 1, 9))]
