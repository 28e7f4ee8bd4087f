// Calls on hot paths (hooks, per-layer loops) the way compiled Python code
// makes them: attribute and method names interned once, arguments passed
// through the interpreter's vectorcall protocol without building tuples.
//
//     static const glue::Name detach("detach"), to("to");
//     py::object copy = glue::call_method(glue::call_method(tensor, detach), to, dtype);
//     static const glue::Keywords dim("dim");
//     py::object sums = glue::call_with_keywords(torch_sum, dim, values, -1);  // torch.sum(values, dim=-1)
#pragma once

#include "vornix/glue.hpp"

#include <initializer_list>
#include <type_traits>

namespace glue {

namespace py = pybind11;

// An attribute name interned for the life of the process.
class Name {
public:
    explicit Name(const char *name);
    PyObject *ptr() const { return name_; }

private:
    PyObject *name_;
};

// The keyword names of a call, interned, in the order their values follow the
// positional arguments.
class Keywords {
public:
    Keywords(std::initializer_list<const char *> names);
    PyObject *ptr() const { return names_; }
    Py_ssize_t size() const { return PyTuple_GET_SIZE(names_); }

private:
    PyObject *names_;
};

namespace detail {
// An argument as the handle it is, or converted by pybind11 (numbers, texts).
template <class T>
py::object as_argument(T &&value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(value);
    else
        return py::cast(std::forward<T>(value));
}
}  // namespace detail

// object.name
inline py::object getattr(py::handle object, const Name &name) {
    return checked(PyObject_GetAttr(object.ptr(), name.ptr()));
}

// object.name = value
inline void setattr(py::handle object, const Name &name, py::handle value) {
    if (PyObject_SetAttr(object.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// self.name(args...)
template <class... Args>
py::object call_method(py::handle self, const Name &name, Args &&...args) {
    py::object held[] = {py::reinterpret_borrow<py::object>(self), detail::as_argument(std::forward<Args>(args))...};
    PyObject *stack[1 + sizeof...(Args)];
    for (std::size_t i = 0; i < 1 + sizeof...(Args); ++i) stack[i] = held[i].ptr();
    return checked(PyObject_VectorcallMethod(name.ptr(), stack, 1 + sizeof...(Args), nullptr));
}

// callable(args...)
template <class... Args>
py::object call(py::handle callable, Args &&...args) {
    if constexpr (sizeof...(Args) == 0) {
        return checked(PyObject_CallNoArgs(callable.ptr()));
    } else {
        py::object held[] = {detail::as_argument(std::forward<Args>(args))...};
        PyObject *stack[sizeof...(Args)];
        for (std::size_t i = 0; i < sizeof...(Args); ++i) stack[i] = held[i].ptr();
        return checked(PyObject_Vectorcall(callable.ptr(), stack, sizeof...(Args), nullptr));
    }
}

// callable(positional..., **dict(zip(keywords, keyword values))): `args` are the
// positional values followed by one value per keyword name.
template <class... Args>
py::object call_with_keywords(py::handle callable, const Keywords &keywords, Args &&...args) {
    py::object held[] = {detail::as_argument(std::forward<Args>(args))...};
    PyObject *stack[sizeof...(Args)];
    for (std::size_t i = 0; i < sizeof...(Args); ++i) stack[i] = held[i].ptr();
    const Py_ssize_t positional = static_cast<Py_ssize_t>(sizeof...(Args)) - keywords.size();
    return checked(PyObject_Vectorcall(callable.ptr(), stack, positional, keywords.ptr()));
}

}  // namespace glue
