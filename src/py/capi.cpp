#include "py/capi.hpp"

namespace morvane::py {

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw pb::error_already_set();
    return name;
}

pb::object steal_or_throw(PyObject* value) {
    if (value == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(value);
}

PyObject* global(PyObject* namespace_, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(namespace_, name);
    if (value != nullptr) return Py_NewRef(value);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

PyObject* get_attr(PyObject* value, PyObject* name) {
    if (PyModule_CheckExact(value) && PyUnicode_CheckExact(name) &&
        PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) != '_') {
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(value), name);
        if (found != nullptr) return Py_NewRef(found);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(value, name);
}

PyObject* get_item_or_missing(PyObject* container, PyObject* key) {
    if (PyDict_CheckExact(container)) {
        PyObject* value = PyDict_GetItemWithError(container, key);
        return value == nullptr ? nullptr : Py_NewRef(value);
    }
    PyObject* value = PyObject_GetItem(container, key);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return value;
}

bool clear_error_if(PyObject* types) {
    if (!PyErr_ExceptionMatches(types)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace morvane::py
