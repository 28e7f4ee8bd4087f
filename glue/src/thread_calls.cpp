#include "vornix/thread_calls.hpp"

#include <unistd.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace glue {

namespace detail {

namespace {

// The thread is being ended by the interpreter's shutdown: it holds no lock
// and must not run its callers' destructors, so it sleeps until the process
// exits.
[[noreturn]] void stay_until_exit() {
    for (;;) pause();
}

// The shutdown's unwinding carries no exception object, so the handler's
// reference is bound to none.  It is never read; the undefined-behaviour
// sanitizer, which would report the binding, is left out of the functions the
// handler stands in (this one and those it is inlined into), while the calls
// they guard, in their own lambdas, stay checked.
#define GLUE_UNWIND_HANDLER __attribute__((no_sanitize_undefined))

template <class Call>
GLUE_UNWIND_HANDLER auto guarded(Call &&call) -> decltype(call()) {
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

GLUE_UNWIND_HANDLER PyObject *guarded_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                                 PyObject *kwnames) {
    return guarded([&] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
}

GLUE_UNWIND_HANDLER PyObject *guarded_vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf,
                                                        PyObject *kwnames) {
    return guarded([&] { return PyObject_VectorcallMethod(name, args, nargsf, kwnames); });
}

GLUE_UNWIND_HANDLER PyObject *guarded_reference(PyObject *(*call)(void *), void *context) {
    return guarded([&] { return call(context); });
}

GLUE_UNWIND_HANDLER int guarded_status(int (*call)(void *), void *context) {
    return guarded([&] { return call(context); });
}

}  // namespace detail

GLUE_UNWIND_HANDLER py::object guarded_import_from(const char *module, const char *name) {
    return checked(detail::guarded([&]() -> PyObject * {
        PyObject *imported = PyImport_ImportModule(module);
        if (!imported) return nullptr;
        PyObject *value = PyObject_GetAttrString(imported, name);
        Py_DECREF(imported);
        return value;
    }));
}

GLUE_UNWIND_HANDLER Py_ssize_t guarded_length(py::handle value) {
    const Py_ssize_t length = detail::guarded([&] { return PyObject_Length(value.ptr()); });
    if (length < 0) throw py::error_already_set();
    return length;
}

}  // namespace glue
