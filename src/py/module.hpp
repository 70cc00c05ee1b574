// An extension module whose initialisation fails the way a Python module's
// top-level code does.
//
// PYBIND11_MODULE turns any Python error raised while the module is set up
// into an ImportError("initialization failed") chained to it. A component
// that imports the host and then calls it while loading should fail with
// the error it met (the ModuleNotFoundError of a missing import, the host's
// own exception), so MORVANE_MODULE lets that error leave the import as it
// is. Use it exactly like PYBIND11_MODULE.
#pragma once

#include "py/python.hpp"
// pybind11 only after it, as in every file of the modules (see python.hpp).
#include <pybind11/pybind11.h>

#include <exception>

#define MORVANE_MODULE(name, variable)                                                       \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(pybind11_module_def_, name)       \
        PYBIND11_MAYBE_UNUSED;                                                               \
    PYBIND11_MAYBE_UNUSED                                                                    \
    static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);                 \
    PYBIND11_PLUGIN_IMPL(name) {                                                             \
        PYBIND11_CHECK_PYTHON_VERSION                                                        \
        PYBIND11_ENSURE_INTERNALS_READY                                                      \
        auto m = ::pybind11::module_::create_extension_module(                               \
            PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(pybind11_module_def_, name)); \
        try {                                                                                \
            PYBIND11_CONCAT(pybind11_init_, name)(m);                                        \
            return m.ptr();                                                                  \
        } catch (::pybind11::error_already_set & error) {                                    \
            error.restore();                                                                 \
            return nullptr;                                                                  \
        } catch (const std::exception& error) {                                              \
            PyErr_SetString(PyExc_ImportError, error.what());                                \
            return nullptr;                                                                  \
        }                                                                                    \
    }                                                                                        \
    void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & (variable))
