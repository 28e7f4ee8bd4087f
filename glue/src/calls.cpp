#include "vornix/calls.hpp"

#include <unistd.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace glue {

PyObject *interned(const char *name) {
    PyObject *text = PyUnicode_InternFromString(name);
    if (!text) throw py::error_already_set();
    return text;  // kept for the process
}

namespace detail {

namespace {

// The thread is being ended by the interpreter's shutdown: it holds no lock
// and must not run its callers' destructors, so it sleeps until the process
// exits.
[[noreturn]] void stay_until_exit() {
    for (;;) pause();
}

template <class Call>
PyObject *guarded(Call &&call) {
#ifdef __GLIBCXX__
    try {
        return call();
    } catch (abi::__forced_unwind &) {
        stay_until_exit();
    }
#else
    return call();
#endif
}

}  // namespace

PyObject *guarded_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return guarded([&] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
}

PyObject *guarded_method_call(PyObject *name, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return guarded([&] { return PyObject_VectorcallMethod(name, args, nargsf, kwnames); });
}

py::object result_of(PyObject *new_reference) {
    if (!new_reference) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(new_reference);
}

}  // namespace detail

}  // namespace glue
