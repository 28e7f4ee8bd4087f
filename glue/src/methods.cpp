/*
 * Makes interned name strings and spreads a Python iterable over a fixed number of targets. An
 * exact tuple of the right length is read directly; everything else, tuples of another length
 * included, goes through the iterator protocol, which also raises the length errors.
 */
#include "vornix/methods.hpp"

namespace glue {

// release() gives up the wrapper's ownership, so the caller holds the returned reference.
PyObject *interned(const char *name) { return checked(PyUnicode_InternFromString(name)).release().ptr(); }

void detail::unpack_into(py::handle value, py::object *targets, std::size_t count) {
    // Subclasses may override __iter__, so they must not take this shortcut.
    if (PyTuple_CheckExact(value.ptr()) && static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())) == count) {
        for (std::size_t i = 0; i < count; ++i)
            targets[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), i));
        return;
    }
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        PyTypeObject *type = Py_TYPE(value.ptr());
        // A TypeError raised inside a type's own __iter__ passes through unreworded.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject *item = PyIter_Next(iterator);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, i);
            throw py::error_already_set();
        }
        targets[i] = py::reinterpret_steal<py::object>(item);
    }
    // With count 2, a three-item list fails here, after both targets were assigned.
    PyObject *extra = PyIter_Next(iterator);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace glue
