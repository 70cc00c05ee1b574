// The module entry: imports, then each part in turn.

#include "py/module.hpp"

#include <string>

#include "modules/ostrevel/ostrevel.hpp"

namespace morvane::ostrevel {

morvane::py::ModuleNamespace names;

}  // namespace morvane::ostrevel

// An import or host error met while loading (no package module `utils`, say)
// leaves the import as itself.
MORVANE_MODULE(ostrevel, module) {
    namespace py = pybind11;
    using morvane::ostrevel::names;
    using morvane::py::import_from;

    module.doc() =
        "Local data stores: date and time encoders, the HDF5 minute-bar store, the tick "
        "loaders, the algo-order bar store and the auto-updated stores of open-auction "
        "volumes and futures trading parameters.";
    names = morvane::py::ModuleNamespace(module);

    names.bind("os", py::module_::import("os"));
    names.bind("np", py::module_::import("numpy"));
    names.bind("pd", py::module_::import("pandas"));
    names.bind("shutil", py::module_::import("shutil"));
    names.bind("datetime", py::module_::import("datetime"));
    names.bind("h5py", py::module_::import("h5py"));
    // Registers the additional HDF5 compression filters that a build of
    // hdf5plugin carries. Debian's carries none: its filter packages put them
    // in the HDF5 library's plugin folder, from which the library loads a
    // filter when a file first needs it.
    names.bind("hdf5plugin", py::module_::import("hdf5plugin"));
    names.bind("FileLock", import_from("filelock", "FileLock"));
    names.bind("Timeout", import_from("filelock", "Timeout"));
    names.bind("zentripc", py::module_::import("zentripc"));
    // Makes sure the client's errors (its PermissionDenied) are loaded.
    py::module_::import("zentripc.share.errors");
    names.bind("h5_file", import_from("kavrix.data.base_data_source.storages", "h5_file"));
    names.bind("FuturesTradingParameters",
               import_from("kavrix.data.base_data_source.storages", "FuturesTradingParameters"));
    names.bind("system_log", import_from("kavrix.utils.logger", "system_log"));
    names.bind("user_system_log", import_from("kavrix.utils.logger", "user_system_log"));
    names.bind("_", import_from("kavrix.utils.i18n", "gettext"));
    names.bind("ALGO", import_from("kavrix.const", "ALGO"));
    names.bind("COMMISSION_TYPE", import_from("kavrix.const", "COMMISSION_TYPE"));
    names.bind("AutomaticUpdateBundle", import_from("kavrix.data.bundle", "AutomaticUpdateBundle"));
    names.bind("Environment", import_from("kavrix.environment", "Environment"));
    names.bind("lru_cache", import_from("kavrix.utils.functools", "lru_cache"));
    names.bind("safe_div", import_from("kavrix.utils", "safe_div"));

    // The package module `utils` of data_sources; its bar layouts are read now.
    const auto own_name = module.attr("__name__").cast<std::string>();
    const std::string package = own_name.substr(0, own_name.rfind('.'));
    names.bind("utils", py::module_::import((package + ".utils").c_str()));

    morvane::ostrevel::register_encoders(module);
    morvane::ostrevel::register_minute_bar_store(module);
    morvane::ostrevel::register_tick_loaders(module);
    morvane::ostrevel::register_algo_store(module);
    morvane::ostrevel::register_open_auction_volume_store(module);
    morvane::ostrevel::register_futures_trading_parameters_store(module);
}
