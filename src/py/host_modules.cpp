/*
 * Looks up built-ins, imported names and module globals through the C API. The dicts hand back
 * borrowed pointers, which become owned pybind11 objects. A missing name raises KeyError or
 * NameError.
 */
#include "py/host_modules.hpp"

#include <string>

#include "py/capi.hpp"

namespace morvane::py {

pb::object builtins(const char* name) {
    // PyDict_GetItemString returns a borrowed pointer and drops lookup errors, so null here means
    // only that the name is absent.
    PyObject* value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (value == nullptr) throw pb::key_error(name);
    return pb::reinterpret_borrow<pb::object>(value);
}

pb::object import_from(const char* module, const char* name) {
    return pb::module_::import(module).attr(name);
}

pb::handle interned(const char* text) {
    return intern(text);  // the new reference is never released
}

void ModuleNamespace::bind(const char* name, const pb::object& value) const {
    if (PyDict_SetItemString(dict_, name, value.ptr()) != 0) throw pb::error_already_set();
}

pb::object ModuleNamespace::operator[](const char* name) const {
    PyObject* value = PyDict_GetItemString(dict_, name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw pb::error_already_set();
    }
    return pb::reinterpret_borrow<pb::object>(value);
}

pb::object ModuleNamespace::operator[](pb::handle name) const {
    PyObject* value = PyDict_GetItemWithError(dict_, name.ptr());
    if (value == nullptr) {
        // PyDict_GetItemWithError leaves an error set when hashing or comparing the key failed.
        // That error is raised as it is, and NameError is set only for a plain miss.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw pb::error_already_set();
    }
    return pb::reinterpret_borrow<pb::object>(value);
}

}  // namespace morvane::py
