// Small C-API helpers for calls made per instrument on every bar or tick,
// where pybind11's conveniences (a new str per attribute name, a C++
// exception per expected Python error) would cost more than the work.
//
// The look-ups follow the C-API convention: a new reference, or nullptr with
// a Python error set. The throwing forms further down are for native bodies:
// a Python error leaves them as pb::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace morvane::py {

namespace pb = pybind11;

// An interned str made once and kept to the end of the process (never
// released, so it stays valid however late it is used).
PyObject* intern(const char* text);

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

// Clears the Python error set when it is an ordinary one (an Exception);
// anything else (KeyboardInterrupt from a signal handler that ran inside the
// failed call, SystemExit) is thrown on as error_already_set, never lost.
void clear_ordinary_error();

// --- throwing forms -----------------------------------------------------------------

// Takes ownership of `value`; nullptr raises the Python error set as a C++
// exception, for returning from a native body.
inline pb::object steal_or_throw(PyObject* value) {
    if (value == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(value);
}

// `bool(value)`
inline bool truth(pb::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

// `a == b`, an object being equal to itself without asking it.
inline bool equals(pb::handle a, pb::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

// `getattr(object, name)`
inline pb::object attr(pb::handle object, PyObject* name) {
    return steal_or_throw(PyObject_GetAttr(object.ptr(), name));
}

// `object[key]`
inline pb::object item(pb::handle object, pb::handle key) {
    return steal_or_throw(PyObject_GetItem(object.ptr(), key.ptr()));
}

// `key in container`
inline bool contains(pb::handle container, pb::handle key) {
    const int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

// `getattr(object, name, fallback)`: the fallback only for a missing
// attribute (an AttributeError). pybind11's getattr with a default clears any
// error; here every other one, an interrupt among them, is thrown.
pb::object attr_or(pb::handle object, PyObject* name, pb::handle fallback);
pb::object attr_or(pb::handle object, const char* name, pb::handle fallback);

// `hasattr(object, name)`: false only for an AttributeError, as above.
bool has_attr(pb::handle object, const char* name);

// `sequence[-count:]` with Python's slice rules.
pb::object last_rows(pb::handle sequence, std::int64_t count);

// `operator.index(value)` as a 64-bit integer; a ValueError "<what> is out of
// range" beyond it.
std::int64_t index_value(pb::handle value, const char* what);

// A `bar_count` argument: an integer 0 or more; a ValueError for a negative one.
std::int64_t bar_count_value(pb::handle value);

// The `fields` argument of a bar history as its steps take it: None and a
// single name (a str, answered by a plain column) as they are, names in any
// other container (a tuple, an array, a pandas Index or Series) as a list,
// so that every step reads the names themselves: numpy's `bars[fields]`
// takes a list but not a tuple, and `name in fields` asks a Series' index.
pb::object field_names(pb::handle fields);

// The number of minutes of a frequency text such as "5m": `int(frequency[:-1])`,
// whatever its last character. A ValueError naming the frequency when that
// number is not positive: no bar spans zero or fewer minutes.
pb::object frequency_minutes(pb::handle frequency);

// `loads(raw.decode("utf-8"))`: a JSON record of a Redis reply, bytes decoded
// strictly in place of the method call.
pb::object decode_json_record(pb::handle loads, pb::handle raw);

// While alive, `error` is the exception being handled, as inside an `except`
// block: whatever is raised meanwhile gets it as its `__context__`.
class Handling {
  public:
    explicit Handling(const pb::error_already_set& error);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

}  // namespace morvane::py
