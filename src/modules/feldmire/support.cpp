// Small helpers over the C API shared by the files of the module.
#include "feldmire.hpp"

namespace feldmire {

morvane::py::ModuleNamespace names;
Texts texts;

pb::object checked(PyObject* result) {
    if (result == nullptr) throw pb::error_already_set();
    return pb::reinterpret_steal<pb::object>(result);
}

bool truth(pb::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

bool equals(pb::handle a, pb::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw pb::error_already_set();
    return result != 0;
}

pb::object attr(pb::handle object, PyObject* name) {
    return checked(PyObject_GetAttr(object.ptr(), name));
}

pb::object item(pb::handle object, pb::handle key) {
    return checked(PyObject_GetItem(object.ptr(), key.ptr()));
}

bool no_data(pb::handle value) {
    return value.is_none() || truth(attr(value, texts.empty));
}

pb::object drop_outer_level(pb::handle frame) {
    return attr(frame, texts.droplevel)(0);
}

pb::object last_rows(pb::handle sequence, std::int64_t count) {
    const pb::object start = pb::int_(-count);
    const pb::object slice = checked(PySlice_New(start.ptr(), nullptr, nullptr));
    return item(sequence, slice);
}

std::int64_t index_value(pb::handle value, const char* what) {
    const pb::object index = checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) throw pb::value_error(std::string(what) + " is out of range");
    if (result == -1 && PyErr_Occurred()) throw pb::error_already_set();
    return result;
}

std::int64_t bar_count_value(pb::handle value) {
    const std::int64_t count = index_value(value, "bar_count");
    if (count < 0) throw pb::value_error("bar_count must not be negative");
    return count;
}

pb::object field_list(pb::handle fields) {
    if (!PyUnicode_Check(fields.ptr())) return pb::reinterpret_borrow<pb::object>(fields);
    pb::list one;
    one.append(fields);
    return one;
}

pb::list false_flags(std::size_t count) {
    pb::list flags(count);
    for (std::size_t i = 0; i < count; ++i)
        flags[i] = pb::bool_(false);
    return flags;
}

void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw pb::error_already_set();
}

}  // namespace feldmire
