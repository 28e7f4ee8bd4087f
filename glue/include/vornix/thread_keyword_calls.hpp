// Keyword calls for code that runs on threads of its own, beside the guarded
// calls of thread_calls.hpp (and guarded the same way against the
// interpreter's shutdown):
//
//   glue::guarded_call_kw(callable, kwnames, args...)
//       callable(*args[:-k], **dict(zip(kwnames, args[-k:]))), k = len(kwnames)
#pragma once

#include "vornix/thread_calls.hpp"

namespace glue {

// The last len(kwnames) arguments are passed by keyword, named by the tuple
// `kwnames` (interned texts).
template <class... Args>
py::object guarded_call_kw(py::handle callable, py::handle kwnames, const Args &...args) {
    PyObject *stack[] = {nullptr, py::handle(args).ptr()...};
    const size_t positional = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return checked(detail::vectorcall(callable.ptr(), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames.ptr()));
}

}  // namespace glue
