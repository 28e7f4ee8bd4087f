// Calls into the interpreter for code that runs on threads of its own.
//
//   glue::guarded_call(callable, args...)          callable(*args)
//   glue::guarded_call_kw(callable, kwnames, args...)
//                                                  callable(*args[:-k], **dict(zip(kwnames, args[-k:])))
//   glue::guarded_call_method(self, name, args...) self.name(*args)
//   glue::guarded_call_method_kw(self, name, kwnames, args...)
//                                                  self.name(*args[:-k], **dict(zip(kwnames, args[-k:])))
//   glue::guarded_import_from(module, name)        from module import name
//
// They are calls.hpp's calls: `name` is an interned attribute name
// (glue::interned, or a glue::Name's ptr()), `kwnames` a tuple of interned texts
// (glue::Keywords), and the arguments are taken as call_method takes them.
//
// When the interpreter is shutting down it ends every other thread that asks
// for the interpreter lock again (a daemon thread, say) by unwinding it, and
// that unwinding would run the destructors of every reference on the thread's
// C++ stack without the lock, beside the thread that is finalising.  A thread
// ended that way inside one of these calls stays where it is instead, asleep
// until the process ends, as newer interpreters make such threads do.
#pragma once

#include "vornix/calls.hpp"

#include <utility>

namespace glue {

namespace py = pybind11;

namespace detail {
// PyObject_Vectorcall and PyObject_VectorcallMethod for a thread that the
// shutdown may end.
PyObject *guarded_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames);
PyObject *guarded_vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf, PyObject *kwnames);
}  // namespace detail

// `from module import name` (the attribute of the imported module).
py::object guarded_import_from(const char *module, const char *name);

template <class... Args>
py::object guarded_call(py::handle callable, Args &&...args) {
    return detail::vectorcall(detail::guarded_vectorcall, callable.ptr(), nullptr, std::forward<Args>(args)...);
}

// The last len(kwnames) arguments are passed by keyword, named by the tuple
// `kwnames` (interned texts).
template <class... Args>
py::object guarded_call_kw(py::handle callable, py::handle kwnames, Args &&...args) {
    return detail::vectorcall(detail::guarded_vectorcall, callable.ptr(), kwnames.ptr(), std::forward<Args>(args)...);
}

template <class... Args>
py::object guarded_call_method(py::handle self, PyObject *name, Args &&...args) {
    return detail::vectorcall(detail::guarded_vectorcall_method, name, nullptr, self, std::forward<Args>(args)...);
}

// The last len(kwnames) arguments are passed by keyword, named by the tuple
// `kwnames` (interned texts).
template <class... Args>
py::object guarded_call_method_kw(py::handle self, PyObject *name, py::handle kwnames, Args &&...args) {
    return detail::vectorcall(detail::guarded_vectorcall_method, name, kwnames.ptr(), self,
                              std::forward<Args>(args)...);
}

}  // namespace glue
