// Minute-bar and tick files that cannot be read: the error of a read, and the
// warning of a file left out of a data range.
#include <pybind11/pybind11.h>

#include "modules/pellwick/pellwick.hpp"
#include "py/capi.hpp"

namespace pellwick {

namespace {

// h5py's own message: the argument of its error (a KeyError's str() would
// quote it).
pb::str detail_of(const pb::error_already_set& error) {
    const pb::object value = error.value();
    if (!value) return pb::str("");
    const pb::object args = morvane::py::attr_or(value, "args", pb::tuple());
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1) {
        return pb::str(pb::reinterpret_borrow<pb::tuple>(args)[0]);
    }
    return pb::str(value);
}

}  // namespace

bool is_unreadable(const pb::error_already_set& error) {
    return error.matches(PyExc_OSError) || error.matches(PyExc_KeyError);
}

void raise_unreadable(pb::error_already_set& error, const char* kind, const pb::object& path,
                      const pb::handle& order_book_id) {
    const pb::object message = pb::str("Cannot read the {} file {} of {}: {}")
                                   .format(kind, path, order_book_id, detail_of(error));
    const pb::object& cause = error.value();
    if (error.trace()) PyException_SetTraceback(cause.ptr(), error.trace().ptr());
    const pb::object replacement = error.type()(message);
    // Both steal a reference.
    PyException_SetCause(replacement.ptr(), pb::object(cause).release().ptr());
    PyException_SetContext(replacement.ptr(), pb::object(cause).release().ptr());
    PyErr_SetObject(error.type().ptr(), replacement.ptr());
    throw pb::error_already_set();
}

void warn_left_out(const pb::error_already_set& error, const char* kind, const pb::object& path) {
    names["system_log"].attr("warning")(
        pb::str("The {} file {} cannot be read and is left out of the data range: {}")
            .format(kind, path, detail_of(error)));
}

}  // namespace pellwick
