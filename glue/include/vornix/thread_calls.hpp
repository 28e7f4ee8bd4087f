// Calls into the interpreter for code that runs on threads of its own.
//
//   glue::guarded_call(callable, args...)          callable(*args)
//   glue::guarded_call_method(self, name, args...) self.name(*args)
//   glue::guarded_call_method_kw(self, name, kwnames, args...)
//                                                  self.name(*args[:-k], **dict(zip(kwnames, args[-k:])))
//
// `name` is an interned attribute name (glue::interned), so a method call goes
// through the interpreter's method-call fast path as compiled Python does.
//
// When the interpreter is shutting down it ends every other thread that asks
// for the interpreter lock again (a daemon thread, say) by unwinding it, and
// that unwinding would run the destructors of every reference on the thread's
// C++ stack without the lock, beside the thread that is finalising.  A thread
// ended that way inside one of these calls stays where it is instead, asleep
// until the process ends, as newer interpreters make such threads do.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "vornix/methods.hpp"  // interned

namespace glue {

namespace py = pybind11;

namespace detail {
// Runs one vectorcall-style call; the result or the error it raised (thrown).
PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames);
PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf, PyObject *kwnames);
}  // namespace detail

template <class... Args>
py::object guarded_call(py::handle callable, const Args &...args) {
    PyObject *stack[] = {nullptr, py::handle(args).ptr()...};
    return checked(
        detail::vectorcall(callable.ptr(), stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... Args>
py::object guarded_call_method(py::handle self, PyObject *name, const Args &...args) {
    PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
    return checked(detail::vectorcall_method(name, stack, 1 + sizeof...(Args), nullptr));
}

// The last len(kwnames) arguments are passed by keyword, named by the tuple
// `kwnames` (interned texts).
template <class... Args>
py::object guarded_call_method_kw(py::handle self, PyObject *name, py::handle kwnames, const Args &...args) {
    PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
    const size_t positional = 1 + sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return checked(detail::vectorcall_method(name, stack, positional, kwnames.ptr()));
}

}  // namespace glue
