"""Host loggers.

Each logger forwards to a standard `logging` logger and also keeps the
finished texts it was given, as (level, text) pairs in `records`, so tests can
look at what was logged. `clear_records()` empties the records of the
module-level loggers below; every `Environment` makes its own `system_log`
(a separate RecordingLogger), which starts empty.
"""

import logging


class RecordingLogger(object):
    def __init__(self, name):
        self.name = name
        self._logger = logging.getLogger("kavrix." + name)
        self.records = []

    def _log(self, level, msg, args, kwargs):
        text = msg.format(*args, **kwargs) if (args or kwargs) else msg
        self.records.append((level, text))
        self._logger.log(getattr(logging, level.upper()), "%s", text)

    def debug(self, msg, *args, **kwargs):
        self._log("debug", msg, args, kwargs)

    def info(self, msg, *args, **kwargs):
        self._log("info", msg, args, kwargs)

    def warning(self, msg, *args, **kwargs):
        self._log("warning", msg, args, kwargs)

    def warn(self, msg, *args, **kwargs):
        self._log("warning", msg, args, kwargs)

    def error(self, msg, *args, **kwargs):
        self._log("error", msg, args, kwargs)

    def critical(self, msg, *args, **kwargs):
        self._log("critical", msg, args, kwargs)

    def exception(self, msg, *args, **kwargs):
        self._log("error", msg, args, kwargs)

    def texts(self, level=None):
        """The logged texts, optionally of one level ("warn" counts as "warning")."""
        if level == "warn":
            level = "warning"
        return [t for lv, t in self.records if level is None or lv == level]

    def clear(self):
        del self.records[:]

    def __repr__(self):
        return "<RecordingLogger %s>" % self.name


system_log = RecordingLogger("system_log")
user_system_log = RecordingLogger("user_system_log")
user_log = RecordingLogger("user_log")
std_log = RecordingLogger("std_log")

ALL_LOGGERS = (system_log, user_system_log, user_log, std_log)


def clear_records():
    for lg in ALL_LOGGERS:
        lg.clear()
