"""Shared pieces of the zentripc stand-in (errors)."""
from zentripc.share import errors  # noqa: F401
