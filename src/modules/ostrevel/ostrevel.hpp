// kavrix_mod_morvane_data.data_sources.ostrevel: local data stores.
//
// One extension module made of several parts, one source file each; the
// module entry (module.cpp) binds the names every part looks up and then lets
// each part define its functions and classes, in the module's order.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "py/capi.hpp"
#include "py/function.hpp"
#include "py/host_modules.hpp"

namespace morvane::ostrevel {

namespace py = pybind11;

// The module's namespace: `np`, `pd`, `os`, `shutil`, `datetime`, `h5py`,
// `FileLock`, `Timeout`, `zentripc`, `h5_file`, `system_log`,
// `user_system_log`, `_`, `lru_cache`, `safe_div`, `ALGO`, `COMMISSION_TYPE`,
// `Environment`, `AutomaticUpdateBundle`, `FuturesTradingParameters`,
// `utils` and the module's own functions and constants, looked up at each
// use so that tests can replace them.
extern morvane::py::ModuleNamespace names;

// Parts, in the order the module defines them.
void register_encoders(py::module_& module);
void register_minute_bar_store(py::module_& module);
void register_tick_loaders(py::module_& module);
void register_algo_store(py::module_& module);
void register_open_auction_volume_store(py::module_& module);
void register_futures_trading_parameters_store(py::module_& module);

// --- small helpers shared by the parts -------------------------------------

using morvane::py::Handling;
using morvane::py::steal_or_throw;
using morvane::py::truth;

// A TypeError naming the argument unless `value` is exactly of `type`
// (derived types and None are refused too).
void require_exact(py::handle value, PyTypeObject* type, const char* argument);

inline void require_text(py::handle value, const char* argument) {
    require_exact(value, &PyUnicode_Type, argument);
}

// A TypeError naming the argument unless `value` is text (a str or a type
// derived from it): identifiers that name files and client requests.
inline void require_text_like(py::handle value, const char* argument) {
    if (PyUnicode_Check(value.ptr())) return;
    throw py::type_error(std::string(argument) + " must be str, not " +
                         Py_TYPE(value.ptr())->tp_name);
}

inline void require_integer(py::handle value, const char* argument) {
    require_exact(value, &PyLong_Type, argument);
}

// RuntimeError "Missing data for {}." of an instrument without a file.
py::error_already_set missing_data(const py::handle& order_book_id);

// `str(value)` as UTF-8 for messages, unencodable characters escaped.
std::string display_text(py::handle value);

// `error` is a Python error of class `type` (or of a subclass).
inline bool is_error(const py::error_already_set& error, PyObject* type) {
    return error.matches(py::handle(type));
}

// The Python error of the C++ exception being handled, as an
// error_already_set (pybind11's translation of the standard exceptions).
py::error_already_set current_as_python_error();

// `with manager as value: return body(value)`, with Python's semantics: the
// manager's `__exit__` sees the body's error and may swallow it, in which
// case the block gives None.
template <typename Body>
py::object with_block(const py::object& manager, Body&& body) {
    const py::object manager_type = py::type::of(manager);
    const py::object enter = py::getattr(manager_type, "__enter__");
    const py::object exit = py::getattr(manager_type, "__exit__");
    py::object value = enter(manager);
    py::object result;
    try {
        try {
            result = body(value);
        } catch (const py::error_already_set&) {
            throw;
        } catch (...) {
            // A forced unwind at exit may pass here: check before touching Python.
            morvane::py::ensure_thread_may_touch_python();
            throw current_as_python_error();
        }
    } catch (const py::error_already_set& error) {
        const Handling handling(error);
        const auto or_none = [](const py::object& part) -> py::object {
            return part ? part : py::none();
        };
        const py::object swallow =
            exit(manager, or_none(error.type()), or_none(error.value()), or_none(error.trace()));
        if (truth(swallow)) return py::none();
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

}  // namespace morvane::ostrevel
