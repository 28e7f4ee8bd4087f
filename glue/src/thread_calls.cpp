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

// The forced unwind carries no exception object, so the handler's reference
// binds to none: the undefined-behaviour sanitizer would report that binding,
// which the C++ library itself documents as the way to catch it.
template <class Call>
__attribute__((no_sanitize("undefined"))) PyObject *guarded(Call &&call) {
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

PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return guarded([&] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
}

PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return guarded([&] { return PyObject_VectorcallMethod(name, args, nargsf, kwnames); });
}

}  // namespace detail

}  // namespace glue
