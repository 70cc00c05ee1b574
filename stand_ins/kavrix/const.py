"""Enumerations of the host."""

from enum import Enum


class CustomEnum(Enum):
    def __repr__(self):
        return "%s.%s" % (self.__class__.__name__, self._name_)


class StrEnum(str, CustomEnum):
    """Members compare equal to their text value ("CS" == INSTRUMENT_TYPE.CS)."""

    def __str__(self):
        return str(self.value)

    def __hash__(self):
        return hash(self._value_)


class RUN_TYPE(CustomEnum):
    BACKTEST = "BACKTEST"
    PAPER_TRADING = "PAPER_TRADING"
    LIVE_TRADING = "LIVE_TRADING"


class DEFAULT_ACCOUNT_TYPE(StrEnum):
    STOCK = "STOCK"
    FUTURE = "FUTURE"
    BOND = "BOND"


class COMMISSION_TYPE(CustomEnum):
    BY_MONEY = "BY_MONEY"
    BY_VOLUME = "BY_VOLUME"


class TRADING_CALENDAR_TYPE(CustomEnum):
    EXCHANGE = "EXCHANGE"
    INTER_BANK = "INTERBANK"


class INSTRUMENT_TYPE(StrEnum):
    CS = "CS"
    FUTURE = "Future"
    OPTION = "Option"
    ETF = "ETF"
    LOF = "LOF"
    INDX = "INDX"
    FENJI_MU = "FenjiMu"
    FENJI_A = "FenjiA"
    FENJI_B = "FenjiB"
    PUBLIC_FUND = "PublicFund"
    BOND = "Bond"
    CONVERTIBLE = "Convertible"
    SPOT = "Spot"
    REPO = "Repo"
    REITs = "REITs"


class ALGO(CustomEnum):
    VWAP = "VWAP"
    TWAP = "TWAP"


class EXECUTION_PHASE(CustomEnum):
    GLOBAL = "[全局]"
    ON_INIT = "[程序初始化]"
    BEFORE_TRADING = "[日内交易前]"
    OPEN_AUCTION = "[集合竞价]"
    ON_BAR = "[盘中 handle_bar 函数]"
    ON_TICK = "[盘中 handle_tick 函数]"
    AFTER_TRADING = "[日内交易后]"
    FINALIZED = "[程序结束]"
    SCHEDULED = "[scheduler函数内]"


class FRONT_VALIDATOR_TYPE(CustomEnum):
    SUBMISSION = "SUBMISSION"
    CANCELLATION = "CANCELLATION"


class SIDE(CustomEnum):
    BUY = "BUY"
    SELL = "SELL"


class POSITION_EFFECT(CustomEnum):
    OPEN = "OPEN"
    CLOSE = "CLOSE"
    CLOSE_TODAY = "CLOSE_TODAY"


class ORDER_TYPE(CustomEnum):
    MARKET = "MARKET"
    LIMIT = "LIMIT"


class ORDER_STATUS(CustomEnum):
    PENDING_NEW = "PENDING_NEW"
    ACTIVE = "ACTIVE"
    FILLED = "FILLED"
    REJECTED = "REJECTED"
    CANCELLED = "CANCELLED"


class HEDGE_TYPE(CustomEnum):
    HEDGE = "hedge"
    SPECULATION = "speculation"
    ARBITRAGE = "arbitrage"
