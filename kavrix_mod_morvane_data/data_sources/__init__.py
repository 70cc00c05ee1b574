"""Data sources, local data stores and the bar and tick helpers.

The data sources are importable from the package itself; each is loaded from
its module on first use, so importing one helper module does not load the
others (nor the host and data client they need).
"""
import importlib

_EXPORTS = {
    "BundleDataSource": "pellwick",
    "PTDataSource": "paskerel",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
    value = getattr(importlib.import_module("." + module, __name__), name)
    globals()[name] = value
    return value
