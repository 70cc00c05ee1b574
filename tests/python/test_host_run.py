"""One-day backtests through the host's run loop, with the mod loaded from its
package: the events the host makes from the bundle, what the strategy is
served at each of them, and the mod's start and stop."""
import datetime

import numpy as np
import pytest

import zentripc
from host_fixtures import reset_host
from kavrix import api
from kavrix.const import RUN_TYPE
from kavrix.core.events import EVENT
from kavrix.main import run
from local_bundle import minute_records, tick_records, write_local_bundle
from zentripc._market import market

DT = datetime.datetime
DAY = datetime.date(2024, 1, 11)
STOCK, COPPER = "000001.XSHE", "CU2402"


@pytest.fixture(scope="module")
def bundle_files(tmp_path_factory):
    path = tmp_path_factory.mktemp("bundle")
    write_local_bundle(path, [STOCK, COPPER], "2024-01-02", "2024-01-11",
                       minute_days=["2024-01-10", "2024-01-11"], tick_days=[DAY])
    return path


@pytest.fixture
def bundle(bundle_files, tmp_path):
    """A fresh copy per test: start-up moves its tick folder."""
    import shutil
    path = tmp_path / "bundle"
    shutil.copytree(bundle_files, path)
    return str(path)


@pytest.fixture(autouse=True)
def host():
    reset_host()
    yield
    reset_host()


def backtest(bundle, frequency, strategy, **mod_settings):
    config = {"base": {"run_type": RUN_TYPE.BACKTEST, "frequency": frequency,
                       "start_date": "2024-01-11", "end_date": "2024-01-11",
                       "data_bundle_path": bundle},
              "mod": {"morvane_data": dict(mod_settings, lib="kavrix_mod_morvane_data")}}
    return run(config, strategy)


class Recorder:
    universe = [STOCK, COPPER]

    def __init__(self):
        self.seen = []

    def before_trading(self, context):
        self.seen.append(("before_trading", context.now))

    def handle_bar(self, context):
        self.seen.append(("bar", context.now, context.last_price(STOCK),
                          context.last_price(COPPER),
                          context.history_bars(STOCK, 2, "5m", "close")))

    def handle_tick(self, context, tick):
        self.seen.append(("tick", context.now, tick.order_book_id, context.last_price(
            tick.order_book_id), context.env.price_board.get_limit_up(tick.order_book_id)))

    def after_trading(self, context):
        self.seen.append(("after_trading", context.now, context.last_price(STOCK)))


def day_close(order_book_id, day=DAY):
    return market.day_frame(order_book_id, day, day)["close"].iloc[0]


def test_day_backtest(bundle):
    strategy = Recorder()
    result = backtest(bundle, "1d", strategy)
    assert type(result.env.data_source).__name__ == "BundleDataSource"
    assert [s[0] for s in strategy.seen] == ["before_trading", "bar", "after_trading"]
    bar = strategy.seen[1]
    assert bar[1:4] == (DT(2024, 1, 11, 15), day_close(STOCK), day_close(COPPER))
    assert api.apis["vavov"] is zentripc.vavov
    assert result.event_counts[EVENT.BAR] == 1


def test_minute_backtest(bundle):
    strategy = Recorder()
    result = backtest(bundle, "1m", strategy)
    assert type(result.env.price_board).__name__ == "MinutePriceBoard"
    minutes = sorted(set(market.session_minutes(STOCK, DAY)) | set(
        market.session_minutes(COPPER, DAY)))
    bars = [s for s in strategy.seen if s[0] == "bar"]
    assert [b[1] for b in bars] == [m.to_pydatetime() for m in minutes]
    stock = minute_records(STOCK, DAY)
    copper = minute_records(COPPER, DAY)
    for _, now, stock_last, copper_last, history in bars[::37]:
        stamp = int(now.strftime("%Y%m%d%H%M%S"))
        in_force = stock[stock["datetime"] <= stamp]
        expected = in_force["close"][-1] if len(in_force) else minute_records(
            STOCK, datetime.date(2024, 1, 10))["close"][-1]
        assert stock_last == expected
        assert copper_last == copper["close"][copper["datetime"] <= stamp][-1]
        assert len(history) == 2
    # The last bar's five-minute history ends with the day's last complete group.
    assert bars[-1][4][-1] == stock["close"][-1]
    # After the close the board answers from the day bar.
    assert strategy.seen[-1] == ("after_trading", DT(2024, 1, 11, 15, 30), day_close(STOCK))


def test_tick_backtest(bundle):
    strategy = Recorder()
    result = backtest(bundle, "tick", strategy)
    assert type(result.env.price_board).__name__ == "TickPriceBoard"
    ticks = [s for s in strategy.seen if s[0] == "tick"]
    stock, copper = tick_records(STOCK, DAY), tick_records(COPPER, DAY)
    assert len(ticks) == len(stock) + len(copper) == result.event_counts[EVENT.TICK]
    assert [t[1] for t in ticks] == sorted(t[1] for t in ticks)
    limit_up = market.day_frame(STOCK, DAY, DAY)["limit_up"].iloc[0]
    stock_ticks = [t for t in ticks if t[2] == STOCK]
    assert [t[3] for t in stock_ticks] == list(stock["last"] / 10000)
    assert {t[4] for t in stock_ticks} == {limit_up}


def test_ticks_from_the_data_client(bundle):
    strategy = Recorder()
    strategy.universe = [STOCK]
    backtest(bundle, "tick", strategy, tick_type="zentripc")
    ticks = [s for s in strategy.seen if s[0] == "tick"]
    assert [t[3] for t in ticks] == list(tick_records(STOCK, DAY)["last"] / 10000)


def test_a_failing_strategy_stops_the_mod_with_the_error(bundle, monkeypatch):
    from kavrix_mod_morvane_data.mod import MorvaneDataMod
    downs = []
    monkeypatch.setattr(MorvaneDataMod, "tear_down",
                        lambda self, success, exception=None: downs.append((success, exception)))

    class Failing(Recorder):
        def handle_bar(self, context):
            raise ValueError("strategy bug")
    with pytest.raises(ValueError, match="strategy bug"):
        backtest(bundle, "1d", Failing())
    assert len(downs) == 1 and downs[0][0] is False and str(downs[0][1]) == "strategy bug"
    backtest(bundle, "1d", Recorder())
    assert downs[1] == (True, None)


def test_the_host_fills_in_the_mods_defaults(bundle):
    result = backtest(bundle, "1d", Recorder())
    section = result.env.config.mod.morvane_data
    assert (section.h5_minbar_path, section.h5_tick_path, section.tick_type,
            section.redis_url) == (None, None, "h5", "redis://127.0.0.1:6379/0")
    assert np.all(result.env.data_source._h5_tick_path.endswith("ticks"))
