/*
 * Unpacks a Python iterable into exactly count targets by iteration alone, turning a wrong length
 * into ValueError. Targets are filled as items arrive, so a failure leaves the earlier ones
 * assigned.
 */
#include "vornix/unpack.hpp"

namespace glue {

void detail::unpack_into(py::handle value, py::object *targets, std::size_t count) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    // Owns the iterator, so each throw below releases it.
    py::object held = py::reinterpret_steal<py::object>(iterator);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject *item = PyIter_Next(iterator);
        if (!item) {
            // A null item means exhaustion or an error; only exhaustion is a length mismatch, such
            // as expected 3, got 2.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, i);
            throw py::error_already_set();
        }
        targets[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(iterator);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
        throw py::error_already_set();
    }
    // Exhaustion is success, but an exception from the extra step must still propagate.
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace glue
