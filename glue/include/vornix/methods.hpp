// Method calls for code that runs once per forward or backward pass of a
// layer: through the interpreter's method-call fast path with interned names,
// as compiled Python code makes them, and the unpacking of an assignment to
// several targets.
//
//     static PyObject *const view = glue::interned("view");
//     py::object rows = glue::call_method(x, view, minus_one, width);   // x.view(-1, width)
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

#include "vornix/glue.hpp"

namespace glue {

// The interned text `name`, kept for the process.
PyObject *interned(const char *name);

// self.name(args...)
template <class... Args>
py::object call_method(py::handle self, PyObject *name, Args... args) {
    PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
    return checked(PyObject_VectorcallMethod(name, stack, 1 + sizeof...(Args), nullptr));
}

namespace detail {
void unpack_into(py::handle value, py::object *targets, std::size_t count);
}

// `a, b, c = value`: exactly N values out of any iterable, with the
// interpreter's errors ("cannot unpack non-iterable ... object", "not enough
// values to unpack (expected N, got M)", "too many values to unpack (expected N)").
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> values;
    detail::unpack_into(value, values.data(), N);
    return values;
}

}  // namespace glue
