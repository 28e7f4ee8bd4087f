// Method calls for code that runs once per forward or backward pass of a
// layer: through the interpreter's method-call fast path with interned names,
// as compiled Python code makes them, and the unpacking of an assignment to
// several targets.
//
//     static PyObject *const mean = glue::interned("mean");
//     static PyObject *const dim = glue::keywords({"dim"});
//     py::object batch_mean = glue::call_method_kw(x, mean, dim, zero);   // x.mean(dim=0)
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>

#include "vornix/glue.hpp"

namespace glue {

// The interned text `name`, kept for the process.
PyObject *interned(const char *name);

// A tuple of interned keyword names, kept for the process.
PyObject *keywords(std::initializer_list<const char *> names);

// self.name(args...)
template <class... Args>
py::object call_method(py::handle self, PyObject *name, Args... args) {
    PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
    return checked(PyObject_VectorcallMethod(name, stack, 1 + sizeof...(Args), nullptr));
}

// self.name(positional..., k1=v1, ...): the last len(keyword_names) values go
// to the keywords of `keyword_names` (made by keywords()).
template <class... Args>
py::object call_method_kw(py::handle self, PyObject *name, PyObject *keyword_names, Args... args) {
    PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
    const std::size_t positional = 1 + sizeof...(Args) - static_cast<std::size_t>(PyTuple_GET_SIZE(keyword_names));
    return checked(PyObject_VectorcallMethod(name, stack, positional, keyword_names));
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
