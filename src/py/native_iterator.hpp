// Iterators whose steps run in C++.
//
// A component's endless event sequence keeps its state (subscriptions, the
// batch being handled, the position in it) between pulls. `NativeIterator`
// holds that state; `make_iterator` wraps it in a Python iterator object that
// a generator function can delegate to, so each pull runs one `next()` call.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace morvane::py {

namespace pb = pybind11;

class NativeIterator {
  public:
    virtual ~NativeIterator() = default;

    // The next item, or nullopt when the sequence is over. Errors are thrown
    // (pb::error_already_set or C++ exceptions with registered translators).
    virtual std::optional<pb::object> next() = 0;

    // Every Python object the state holds, for the cycle collector.
    virtual int traverse(visitproc visit, void* arg) = 0;
    // Drops every Python object the state holds, each through
    // `release_object`. The iterator runs it before the state is destroyed,
    // so the destructor releases nothing.
    virtual void clear() = 0;
};

// Visits one held object (pb::object or pb::handle) when it is set.
template <typename T>
int visit_object(const T& object, visitproc visit, void* arg) {
    PyObject* pointer = object.ptr();
    return pointer == nullptr ? 0 : visit(pointer, arg);
}

// Visits each held object that is set; the first nonzero answer ends the walk.
inline int visit_objects(std::initializer_list<const pb::object*> held, visitproc visit,
                         void* arg) {
    for (const pb::object* object : held) {
        if (const int r = visit_object(*object, visit, arg)) return r;
    }
    return 0;
}

// Drops a held object. The reference is released outside any noexcept
// frame (a pb::object's destructor and move assignment are noexcept): the
// object's finaliser may give up the GIL (a subscription's `__del__` closes
// its socket), and a thread the interpreter ends there at exit must unwind
// out of this call as out of plain Python code.
inline void release_object(pb::object& object) {
    Py_XDECREF(object.release().ptr());
}

// Drops each held object.
inline void clear_objects(std::initializer_list<pb::object*> held) {
    for (pb::object* object : held)
        release_object(*object);
}

// Drops every object of a list the state holds.
inline void clear_objects(std::vector<pb::object>& held) {
    for (pb::object& object : held)
        release_object(object);
    held.clear();
}

// A Python iterator (`iter(it) is it`) running `state->next()` at each pull.
pb::object make_iterator(std::unique_ptr<NativeIterator> state);

}  // namespace morvane::py
