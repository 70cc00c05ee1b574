"""The market-data mod of kavrix.

The host takes the mod from here: `load_mod()` gives the mod object, and
`__config__` holds the defaults of the mod's configuration section:

- `h5_minbar_path`: the folder of the HDF5 minute-bar files of backtests;
  None for the folder "minbars" in the data bundle.
- `h5_tick_path`: the folder of the HDF5 tick files of backtests; None for
  the folder "ticks" in the data bundle (where start-up moves "h5/ticks").
- `tick_type`: where backtests read ticks: "h5" (the tick files) or
  "zentripc" (the data client).
- `redis_url`: the Redis server that the market-data publisher fills, for
  every run but backtests.

Importing the package loads none of its modules; `load_mod` loads the mod's.
"""

__config__ = {
    "h5_minbar_path": None,
    "h5_tick_path": None,
    "tick_type": "h5",
    "redis_url": "redis://127.0.0.1:6379/0",
}


def load_mod():
    from .mod import MorvaneDataMod

    return MorvaneDataMod()
