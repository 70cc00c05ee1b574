"""Stand-in for the host framework `kavrix` (plain Python, for tests and demos).

Module paths and what they hold:

- kavrix                                  export_as_api
- kavrix.api                              register_api, export_as_api, apis (registry), get_api
- kavrix.const                            RUN_TYPE, COMMISSION_TYPE, TRADING_CALENDAR_TYPE,
                                          INSTRUMENT_TYPE, ALGO, EXECUTION_PHASE,
                                          DEFAULT_ACCOUNT_TYPE, SIDE, POSITION_EFFECT, ...
- kavrix.main                             run (the host's run loop: mods loaded from their
                                          packages by `load_mod()` with `__config__`
                                          defaults, start_up, events to the bus and a
                                          strategy, tear_down), load_mod, StrategyContext
- kavrix.core.events                      EVENT, Event, EventBus
- kavrix.core.backtest_event_source       BacktestEventSource (the host's own backtest
                                          events at 1d, 1m and tick)
- kavrix.core.execution_context           ExecutionContext (enforce_phase), PhaseError
- kavrix.environment                      Environment (get_instance, reset_instance; its
                                          own recording `system_log`, distinct from the
                                          module logger), AttrDict
- kavrix.interface                        AbstractMod (start_up, tear_down(success,
                                          exception=None), both abstract),
                                          AbstractDataSource, AbstractPriceBoard,
                                          AbstractEventSource, AbstractFrontendValidator
- kavrix.data.trading_dates_mixin         TradingDatesMixin (get_future_trading_date and
                                          get_trading_dt read the time of 14- and 17-digit
                                          numbers; RuntimeError outside the calendar)
- kavrix.data.data_proxy                  DataProxy (get_trading_dt among them)
- kavrix.data.base_data_source            BaseDataSource
- kavrix.data.base_data_source.data_source  BaseDataSource (DEFAULT_INS_TYPES,
                                          OPEN_AUCTION_BAR_FIELDS; a synthetic source)
- kavrix.data.base_data_source.storages   InstrumentStore, FuturesTradingParameters, h5_file
- kavrix.data.bar_dict_price_board        BarDictPriceBoard
- kavrix.data.bundle                      AutomaticUpdateBundle
- kavrix.data.day_bundle                  write_bundle, DayBundle (the bundle's
                                          instruments, calendar, day bars and futures
                                          costs; BaseDataSource(path) reads them)
- kavrix.model.instrument                 Instrument
- kavrix.model.tick                       TickObject (every key of its mapping as an
                                          attribute; class properties win)
- kavrix.model.bar                        NANDict, BarObject
- kavrix.model.order                      Order
- kavrix.portfolio.account                Account
- kavrix.utils                            TimeRange, is_trading, get_trading_period,
                                          is_night_trading, parse_trading_hours, safe_div,
                                          zq_json
- kavrix.utils.zq_json                    convert_dict_to_json, convert_json_to_dict
- kavrix.utils.functools                  lru_cache, clear_all_caches
- kavrix.utils.logger                     system_log, user_system_log, user_log, std_log,
                                          clear_records (each logger keeps `records`),
                                          RecordingLogger
- kavrix.utils.i18n                       gettext, translations, set_translations
- kavrix.utils.datetime_func              convert_dt_to_int, convert_int_to_datetime,
                                          convert_ms_int_to_datetime, convert_date_to_int, ...
- kavrix.utils.arg_checker                apply_rules, verify_that, InvalidArgument
"""

from kavrix.api import export_as_api  # noqa: F401

__version__ = "0.0.0-stand-in"
