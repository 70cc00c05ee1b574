// Shared parts of the module `mod`: module.cpp holds the mod object and the
// start-up wiring, tick_move.cpp the move of the bundle's tick folder.
#pragma once

#include <pybind11/pybind11.h>

#include "py/host_modules.hpp"

namespace mod {

namespace pb = pybind11;

// The names the module binds at load (`os`, `shutil`, `RUN_TYPE`,
// `AbstractMod`), looked up at each use.
extern morvane::py::ModuleNamespace names;

// Moves the bundle's tick folder `tick_path` (`h5/ticks` below
// `bundle_path`) to `ticks` below `bundle_path`, replacing an older one.
void migrate_ticks(const pb::object& bundle_path, const pb::object& tick_path);

}  // namespace mod
