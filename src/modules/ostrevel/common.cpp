/*
 * Shared helpers for the module's bindings. One is an exact-type check that raises TypeError
 * naming both the expected and the actual type. Two build a pending Python error and return it as
 * error_already_set for the caller to throw. One turns any object's str() into UTF-8 text.
 */
#include <string>

#include "modules/ostrevel/ostrevel.hpp"

namespace morvane::ostrevel {

void require_exact(py::handle value, PyTypeObject* type, const char* argument) {
    // Only the exact type passes, so an instance of a subclass is rejected.
    if (Py_TYPE(value.ptr()) == type) return;
    throw py::type_error(std::string(argument) + " must be " + type->tp_name + ", not " +
                         Py_TYPE(value.ptr())->tp_name);
}

py::error_already_set missing_data(const py::handle& order_book_id) {
    const py::str message = py::str("Missing data for {}.").format(order_book_id);
    // The error indicator is set first, because error_already_set picks up whatever error is
    // pending when it is built.
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    return py::error_already_set();
}

std::string display_text(py::handle value) {
    const py::str text(value);
    // With backslashreplace, lone surrogates show up as escapes instead of making the encode fail.
    const py::object bytes =
        steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return {PyBytes_AS_STRING(bytes.ptr()),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

py::error_already_set current_as_python_error() {
    morvane::py::detail::set_python_error();
    return py::error_already_set();
}

}  // namespace morvane::ostrevel
