/*
 * Implements the helpers declared in capi.hpp. The C-API look-ups return a new reference, or
 * nullptr with a Python error set. Some return nullptr with no error for a missing key. The
 * throwing forms and argument converters raise any set error as pb::error_already_set. Handling
 * swaps the interpreter's handled-exception slot in and out around its lifetime.
 */
#include "py/capi.hpp"

#include <string>

namespace morvane::py {

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw pb::error_already_set();
    return name;
}

PyObject* global(PyObject* namespace_, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(namespace_, name);
    if (value != nullptr) return Py_NewRef(value);
    // Only a plain miss becomes NameError; an error already raised while hashing or comparing the
    // key is passed on unchanged.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

PyObject* get_attr(PyObject* value, PyObject* name) {
    // The length test keeps the first-character read in bounds. Names starting with '_' take the
    // full attribute path, and so does any non-module value.
    if (PyModule_CheckExact(value) && PyUnicode_CheckExact(name) &&
        PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) != '_') {
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(value), name);
        if (found != nullptr) return Py_NewRef(found);
        // A name absent from the dict falls through to PyObject_GetAttr, so the usual
        // AttributeError, or a module-level __getattr__, still applies.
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
    // Only KeyError is cleared, so a non-dict container such as a Series also answers nullptr with
    // no error for a missing key.
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return value;
}

bool clear_error_if(PyObject* types) {
    if (!PyErr_ExceptionMatches(types)) return false;
    PyErr_Clear();
    return true;
}

void clear_ordinary_error() {
    if (!clear_error_if(PyExc_Exception)) throw pb::error_already_set();
}

pb::object attr_or(pb::handle object, PyObject* name, pb::handle fallback) {
    if (PyObject* value = PyObject_GetAttr(object.ptr(), name)) {
        return pb::reinterpret_steal<pb::object>(value);
    }
    if (!clear_error_if(PyExc_AttributeError)) throw pb::error_already_set();
    return pb::reinterpret_borrow<pb::object>(fallback);
}

pb::object attr_or(pb::handle object, const char* name, pb::handle fallback) {
    return attr_or(object, pb::str(name).ptr(), fallback);
}

bool has_attr(pb::handle object, const char* name) {
    if (PyObject* value = PyObject_GetAttrString(object.ptr(), name)) {
        Py_DECREF(value);
        return true;
    }
    if (!clear_error_if(PyExc_AttributeError)) throw pb::error_already_set();
    return false;
}

pb::object last_rows(pb::handle sequence, std::int64_t count) {
    // For count 3 over ten rows the slice is slice(-3, None), giving rows 7, 8 and 9.
    const pb::object start = pb::int_(-count);
    const pb::object slice = steal_or_throw(PySlice_New(start.ptr(), nullptr, nullptr));
    return item(sequence, slice);
}

std::int64_t index_value(pb::handle value, const char* what) {
    const pb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) throw pb::value_error(std::string(what) + " is out of range");
    // -1 is also a valid result, so only a set error marks failure.
    if (result == -1 && PyErr_Occurred()) throw pb::error_already_set();
    return result;
}

std::int64_t bar_count_value(pb::handle value) {
    const std::int64_t count = index_value(value, "bar_count");
    // Zero passes; only negatives are refused.
    if (count < 0) throw pb::value_error("bar_count must not be negative");
    return count;
}

pb::object field_names(pb::handle fields) {
    // A str is kept whole so that PySequence_List does not split it into characters. An exact list
    // is returned as the same object, not copied. A tuple ("open", "close") becomes ["open",
    // "close"].
    if (fields.is_none() || PyUnicode_Check(fields.ptr()) || PyList_CheckExact(fields.ptr())) {
        return pb::reinterpret_borrow<pb::object>(fields);
    }
    return steal_or_throw(PySequence_List(fields.ptr()));
}

pb::object frequency_minutes(pb::handle frequency) {
    // "15m" slices to "15" and converts to 15. "0m" gives 0 and the ValueError below.
    const pb::object number = steal_or_throw(PySequence_GetSlice(frequency.ptr(), 0, -1));
    pb::object minutes = steal_or_throw(PyNumber_Long(number.ptr()));
    const int positive = PyObject_RichCompareBool(minutes.ptr(), pb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw pb::error_already_set();
    if (positive == 0) {
        PyErr_Format(PyExc_ValueError, "frequency must be a positive number of minutes, got %R",
                     frequency.ptr());
        throw pb::error_already_set();
    }
    return minutes;
}

pb::object decode_json_record(pb::handle loads, pb::handle raw) {
    pb::object text;
    // Bytes are decoded strictly in place. Any other object, a bytearray for one, is asked through
    // its own decode method.
    if (PyBytes_Check(raw.ptr())) {
        text = steal_or_throw(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.ptr()),
                                                   PyBytes_GET_SIZE(raw.ptr()), "strict"));
    } else {
        text = raw.attr("decode")("utf-8");
    }
    return steal_or_throw(PyObject_CallOneArg(loads.ptr(), text.ptr()));
}

Handling::Handling(const pb::error_already_set& error) {
    // The exception handled before is saved first; each release hands SetExcInfo the new reference
    // it takes over.
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    PyErr_SetExcInfo(pb::object(error.type()).release().ptr(),
                     pb::object(error.value()).release().ptr(),
                     pb::object(error.trace()).release().ptr());
}

Handling::~Handling() {
    ensure_thread_may_touch_python();  // a forced unwind at exit passes here
    // SetExcInfo takes over the references saved by the constructor, putting back the earlier
    // handled exception.
    PyErr_SetExcInfo(type_, value_, trace_);
}

}  // namespace morvane::py
