"""The order validator of tick paper trading: continuous trading windows of
exchange stocks, judged by the calendar clock."""
import datetime
import inspect

import pytest

from kavrix.const import RUN_TYPE
from kavrix.interface import AbstractFrontendValidator
from kavrix.model.order import Order
from kavrix.utils import i18n
from kavrix_mod_morvane_data import wardelby
from kavrix_mod_morvane_data.wardelby import TickPTIsTradingValidator
from host_fixtures import load_error

DT = datetime.datetime
SHANGHAI, SHENZHEN = "600000.XSHG", "000001.XSHE"
REASON = "Not supported trading period for {order_book_id} on {date}"


@pytest.fixture
def env(make_env):
    return make_env(run_type=RUN_TYPE.PAPER_TRADING, frequency="tick")


@pytest.fixture
def validator(env):
    return TickPTIsTradingValidator(env)


def submit(env, validator, order_book_id, hour, minute, second=0, microsecond=0):
    env.set_clock(DT(2024, 1, 2, hour, minute, second, microsecond))
    return validator.validate_submission(Order(order_book_id))


def test_module_and_class():
    public = [name for name in vars(wardelby) if not name.startswith("__")]
    assert public == ["datetime", "Optional", "AbstractFrontendValidator", "Order", "Account", "_",
                      "TickPTIsTradingValidator"]
    assert TickPTIsTradingValidator.__bases__ == (AbstractFrontendValidator,)
    members = [n for n in vars(TickPTIsTradingValidator)
               if not n.startswith("__") and n != "_abc_impl"]
    assert members == ["validate_submission", "validate_cancellation"]
    for hook in (TickPTIsTradingValidator.validate_submission,
                 TickPTIsTradingValidator.validate_cancellation):
        assert str(inspect.signature(hook)) == (
            "(self, order: 'Order', account: 'Optional[Account]' = None) -> 'Optional[str]'")


def test_keeps_only_the_environment(env, validator):
    assert vars(validator) == {"_env": env}


# (hour, minute, second, microsecond, Shanghai allowed, Shenzhen allowed)
WINDOWS = [
    (9, 29, 59, 999999, False, False),
    (9, 30, 0, 0, True, True),
    (11, 29, 59, 500000, True, True),
    (11, 29, 59, 999999, True, True),
    (11, 30, 0, 0, False, False),
    (12, 59, 59, 0, False, False),
    (13, 0, 0, 0, True, True),
    (14, 46, 59, 500000, True, True),
    (14, 46, 59, 999999, True, True),
    (14, 47, 0, 0, True, False),
    (14, 50, 0, 0, True, False),
    (14, 57, 0, 0, True, False),
    (14, 59, 59, 999999, True, False),
    (15, 0, 0, 0, False, False),
    (21, 0, 0, 0, False, False),
    (2, 0, 0, 0, False, False),
    (8, 0, 0, 0, False, False),
]


@pytest.mark.parametrize("hour, minute, second, microsecond, shanghai, shenzhen", WINDOWS)
def test_windows(env, validator, hour, minute, second, microsecond, shanghai, shenzhen):
    for order_book_id, allowed in ((SHANGHAI, shanghai), (SHENZHEN, shenzhen)):
        reason = submit(env, validator, order_book_id, hour, minute, second, microsecond)
        assert (reason is None) is allowed, order_book_id


@pytest.mark.parametrize("order_book_id", [
    "510050.XSHG",  # an ETF
    "000001.XSHG",  # an index
    "IF2401",       # a future
])
def test_other_instruments_are_allowed_at_any_time(env, validator, order_book_id):
    assert submit(env, validator, order_book_id, 21, 0) is None


def test_common_stock_with_another_suffix_is_allowed(env, validator, monkeypatch):
    from kavrix.model.instrument import Instrument
    stock = Instrument({"order_book_id": "600000.xshg", "type": "CS"})
    monkeypatch.setattr(env.data_proxy, "instruments", lambda order_book_id: stock)
    for order_book_id in ("600000.xshg", "000001.xshe", "AAPL.XNAS"):
        assert submit(env, validator, order_book_id, 21, 0) is None


def test_reason_shows_the_trading_date_time(env, validator):
    # A night moment: the calendar clock decides, the reason names the trading date-time.
    env.set_clock(DT(2024, 1, 2, 10, 0), trading_dt=DT(2024, 1, 3, 21, 0))
    assert validator.validate_submission(Order(SHENZHEN)) is None
    env.set_clock(DT(2024, 1, 2, 21, 0), trading_dt=DT(2024, 1, 3, 21, 0))
    assert validator.validate_submission(Order(SHENZHEN)) == (
        "Not supported trading period for 000001.XSHE on 2024-01-03 21:00:00")


def test_reason_is_translated_before_it_is_filled(env, validator, monkeypatch):
    monkeypatch.setitem(i18n.translations, REASON, "{date} / {order_book_id}: closed")
    env.set_clock(DT(2024, 1, 2, 12, 0))
    assert validator.validate_submission(Order(SHANGHAI), None) == (
        "2024-01-02 12:00:00 / 600000.XSHG: closed")


def test_account_does_not_change_the_answer(env, validator):
    env.set_clock(DT(2024, 1, 2, 12, 0))
    answers = {validator.validate_submission(Order(SHANGHAI)),
               validator.validate_submission(Order(SHANGHAI), object()),
               validator.validate_submission(order=Order(SHANGHAI), account=object())}
    assert len(answers) == 1 and None not in answers


def test_cancellation_is_always_allowed(env, validator):
    env.set_clock(DT(2024, 1, 2, 21, 0))
    assert validator.validate_cancellation(Order(SHANGHAI)) is None
    assert validator.validate_cancellation(Order("UNKNOWN.XSHG"), account=None) is None
    assert validator.validate_cancellation(None) is None


def test_unknown_instrument_raises(env, validator):
    env.set_clock(DT(2024, 1, 2, 10, 0))
    with pytest.raises(AttributeError):
        validator.validate_submission(Order("UNKNOWN.XSHG"))


def test_bad_calls_raise_type_error(validator):
    with pytest.raises(TypeError):
        validator.validate_submission()
    with pytest.raises(TypeError):
        validator.validate_submission(Order(SHANGHAI), None, None)
    with pytest.raises(TypeError):
        validator.validate_cancellation(Order(SHANGHAI), acount=None)


@pytest.mark.parametrize("missing", [
    "kavrix.interface", "kavrix.model.order", "kavrix.portfolio.account", "kavrix.utils.i18n"])
def test_a_host_without_an_import_fails_the_import_with_its_error(missing):
    assert load_error("kavrix_mod_morvane_data.wardelby", missing) == (
        f"ModuleNotFoundError import of {missing} halted; None in sys.modules")