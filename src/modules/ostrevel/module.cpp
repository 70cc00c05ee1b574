// The module entry: imports, then each part in turn.

#include <string>

#include "modules/ostrevel/ostrevel.hpp"

namespace morvane::ostrevel {

morvane::py::ModuleNamespace names;

}  // namespace morvane::ostrevel

PYBIND11_MODULE(ostrevel, module) {
    namespace py = pybind11;
    using morvane::ostrevel::names;
    using morvane::py::import_from;

    module.doc() =
        "Local data stores: date and time encoders, the HDF5 minute-bar store and the tick "
        "loaders.";
    names = morvane::py::ModuleNamespace(module);

    names.bind("os", py::module_::import("os"));
    names.bind("np", py::module_::import("numpy"));
    names.bind("h5py", py::module_::import("h5py"));
    // Registers the additional HDF5 compression filters the files may use.
    names.bind("hdf5plugin", py::module_::import("hdf5plugin"));
    names.bind("zentripc", py::module_::import("zentripc"));
    names.bind("h5_file", import_from("kavrix.data.base_data_source.storages", "h5_file"));
    names.bind("system_log", import_from("kavrix.utils.logger", "system_log"));
    names.bind("lru_cache", import_from("kavrix.utils.functools", "lru_cache"));

    // The package module `utils` of data_sources; its bar layouts are read now.
    const auto own_name = module.attr("__name__").cast<std::string>();
    const std::string package = own_name.substr(0, own_name.rfind('.'));
    names.bind("utils", py::module_::import((package + ".utils").c_str()));

    morvane::ostrevel::register_encoders(module);
    morvane::ostrevel::register_minute_bar_store(module);
    morvane::ostrevel::register_tick_loaders(module);
}
