// The date-time C API for a source file that uses its macros.
//
// datetime.h gives every file that includes it a pointer of its own to the
// API, filled by PyDateTime_IMPORT in that file, so the helper here is
// compiled into each file too (an unnamed namespace) and fills that file's
// pointer.
#pragma once

// clang-format off
#include <pybind11/pybind11.h>
#include <datetime.h>  // needs Python.h, which pybind11 includes
// clang-format on

namespace morvane::py {
namespace {

// Imports the API on first use; an error leaves as error_already_set. The
// module is imported the ordinary way first: the API's own import replaces
// any error of the module's import (a KeyboardInterrupt included) with an
// ImportError.
inline void ensure_datetime_api() {
    if (PyDateTimeAPI == nullptr) {
        pybind11::module_::import("datetime");
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw pybind11::error_already_set();
    }
}

}  // namespace
}  // namespace morvane::py
