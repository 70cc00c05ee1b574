// Small C-API helpers for calls made per instrument on every bar or tick,
// where pybind11's conveniences (a new str per attribute name, a C++
// exception per expected Python error) would cost more than the work.
//
// Functions here follow the C-API convention: a new reference, or nullptr
// with a Python error set.
#pragma once

#include <pybind11/pybind11.h>

namespace morvane::py {

namespace pb = pybind11;

// An interned str made once and kept to the end of the process (never
// released, so it stays valid however late it is used).
PyObject* intern(const char* text);

// Takes ownership of `value`; nullptr raises the Python error set as a C++
// exception, for returning from a native body.
pb::object steal_or_throw(PyObject* value);

// `namespace_[name]` of a module's dict as a new reference, or nullptr with a
// NameError set, as a global name look-up fails.
PyObject* global(PyObject* namespace_, PyObject* name);

// `getattr(value, name)`. A plain module's global is read straight from the
// module's dict: the module type defines only dunder names, so for any other
// name its dict is where attribute access finds it.
PyObject* get_attr(PyObject* value, PyObject* name);

// `container[key]`, with an exact dict read without raising: nullptr and no
// error set when the key is missing. Any other failure: nullptr with the
// error set.
PyObject* get_item_or_missing(PyObject* container, PyObject* key);

// True when the Python error set is an instance of one of `types` (a class
// or a tuple of classes); the error is then cleared.
bool clear_error_if(PyObject* types);

}  // namespace morvane::py
