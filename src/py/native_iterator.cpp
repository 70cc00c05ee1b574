/*
 * Makes a heap type once per extension module from a slot spec; each instance owns one
 * NativeIterator through a raw pointer. A pull calls the state's next(), turns nullopt into the
 * end of iteration and turns C++ exceptions into Python errors. The collector reaches the state's
 * objects through traverse and breaks cycles through clear. Deallocation clears the state, deletes
 * it, frees the object and drops the type reference.
 */
#include "py/native_iterator.hpp"

#include <cxxabi.h>

#include "py/function.hpp"

namespace morvane::py {

namespace {

struct IteratorObject {
    PyObject_HEAD NativeIterator* state;
};

NativeIterator* state_of(PyObject* self) {
    return reinterpret_cast<IteratorObject*>(self)->state;
}

PyObject* iterator_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* iterator_next(PyObject* self) {
    NativeIterator* state = state_of(self);
    if (state == nullptr) return nullptr;  // cleared: the sequence is over
    try {
        std::optional<pb::object> item = state->next();
        // Returning null with no error set ends iteration without creating a StopIteration object.
        if (!item) return nullptr;
        return item->release().ptr();
    } catch (pb::error_already_set& error) {
        error.restore();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being ended at interpreter exit must unwind
    } catch (...) {
        detail::set_python_error();
    }
    return nullptr;
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type hold a reference to it, so they visit it.
    Py_VISIT(Py_TYPE(self));
    NativeIterator* state = state_of(self);
    return state == nullptr ? 0 : state->traverse(visit, arg);
}

int iterator_clear(PyObject* self) {
    if (NativeIterator* state = state_of(self)) state->clear();
    return 0;
}

void iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked first, so the collector cannot visit it while its state is being
    // torn down.
    PyObject_GC_UnTrack(self);
    auto* object = reinterpret_cast<IteratorObject*>(self);
    // The state's objects go first, from this frame rather than from its
    // destructor (see release_object).
    if (object->state != nullptr) object->state->clear();
    delete object->state;
    object->state = nullptr;
    type->tp_free(self);
    // Drops the reference this instance held on its heap type, after tp_free has used the type.
    Py_DECREF(type);
}

PyType_Slot iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iterator_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(&iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&iterator_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&iterator_dealloc)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {
    .name = "kavrix_mod_morvane_data.native_iterator",
    .basicsize = sizeof(IteratorObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .slots = iterator_slots,
};

PyTypeObject* iterator_type() {
    // One type per extension module (each links the toolkit); never freed.
    static PyObject* type = nullptr;
    // A failed PyType_FromSpec leaves `type` null, so the next call tries again.
    if (type == nullptr) type = PyType_FromSpec(&iterator_spec);
    if (type == nullptr) throw pb::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

pb::object make_iterator(std::unique_ptr<NativeIterator> state) {
    PyTypeObject* type = iterator_type();
    auto* object = PyObject_GC_New(IteratorObject, type);
    if (object == nullptr) throw pb::error_already_set();
    // Ownership leaves the unique_ptr only after allocation succeeded. If allocation fails, the
    // unique_ptr still destroys the state.
    object->state = state.release();
    // Tracking starts only once `state` is set, since traverse reads it.
    PyObject_GC_Track(object);
    return pb::reinterpret_steal<pb::object>(reinterpret_cast<PyObject*>(object));
}

}  // namespace morvane::py
