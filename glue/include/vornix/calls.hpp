// Calls as Python source writes them, beyond glue.hpp.
//
// Hot paths (hooks, per-layer loops, per-message work) call the way compiled
// Python code does: attribute and method names interned once, arguments
// passed through the interpreter's vectorcall protocol without building
// tuples, methods through its method-call fast path.
//
//     static const glue::Name detach("detach"), to("to");
//     py::object copy = glue::call_method(glue::call_method(tensor, detach), to, dtype);
//     static PyObject *const view = glue::interned("view");       // the same, as a plain pointer
//     py::object rows = glue::call_method(x, view, -1, width);     // x.view(-1, width)
//     static const glue::Keywords dim("dim");
//     py::object sums = glue::call_with_keywords(torch_sum, dim, values, -1);  // torch.sum(values, dim=-1)
//     auto [count, mean, m2] = glue::unpack<3>(store);              // count, mean, m2 = store
//
// Arguments are handles (borrowed for the call), raw object pointers, or C++
// values that pybind11 converts (numbers, texts).
//
// Calls made from the source's argument lists:
//   * call_spread: `fn(*args, **keywords, **extra)`, with the interpreter's
//     own errors when `extra` is no mapping or names a keyword twice, and
//     call_with_mapping: `fn(**mapping)`;
//   * require_exact: the exact-type check for a parameter that the declared
//     checks cannot express (an integer or none whose default is not none).
//
// thread_calls.hpp has the same calls for threads that the interpreter's
// shutdown may end.
#pragma once

#include "vornix/glue.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

namespace glue {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Interned names
// ---------------------------------------------------------------------------

// The interned text `name`, kept for the process.
PyObject *interned(const char *name);

// An attribute name interned for the life of the process: the interned text
// as a value, for the calls below that take a name either way.
class Name {
public:
    explicit Name(const char *name) : name_(interned(name)) {}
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
    operator py::handle() const { return names_; }
    Py_ssize_t size() const { return PyTuple_GET_SIZE(names_); }

private:
    PyObject *names_;
};

// object.name
inline py::object getattr(py::handle object, PyObject *name) { return checked(PyObject_GetAttr(object.ptr(), name)); }
inline py::object getattr(py::handle object, const Name &name) { return getattr(object, name.ptr()); }

// object.name, read once per element of a long stream, for state an instance
// keeps in its __dict__.  As the interpreter's own attribute caches do, the
// reader remembers the value with the versions of the type (which has no
// attribute of that name and reads attributes the default way) and of the
// instance dict, and gives it again while neither has changed; any other read
// is getattr's.  One reader per call site (a static), used with the GIL held:
//     static glue::InstanceAttribute skip_factor("skip_factor");
//     py::object stride = skip_factor.of(self);
// Reading makes the instance keep its attributes in a dict of their own (as
// reading __dict__ does).
class InstanceAttribute {
public:
    explicit InstanceAttribute(const char *name) : name_(name) {}
    py::object of(py::handle object);

private:
    bool type_is_remembered(PyTypeObject *type) const;

    Name name_;
    PyTypeObject *type_ = nullptr;  // a type read by the dict alone, at version type_version_
    unsigned int type_version_ = 0;
    PyObject *dict_ = nullptr;  // the dict last read, at version dict_version_, and its value then (both borrowed)
    std::uint64_t dict_version_ = 0;
    PyObject *value_ = nullptr;
};

// container[key]
inline py::object getitem(py::handle container, py::handle key) {
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

// container[key] = value
inline void setitem(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Vectorcalls
// ---------------------------------------------------------------------------

namespace detail {

// PyObject_Vectorcall (target: the callable) or PyObject_VectorcallMethod
// (target: the method name, the first argument self), or a wrapper of either.
using Vectorcall = PyObject *(*)(PyObject *target, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// An argument as the object the call passes: a handle or object pointer as it
// is, any other value converted by pybind11 (and held for the call).
template <class T>
auto argument(T &&value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_base_of_v<py::handle, D> || std::is_same_v<D, PyObject *>)
        return py::handle(value);
    else
        return py::cast(std::forward<T>(value));
}

// target(*positional, **dict(zip(kwnames, keyword values))) through `call`:
// `args` are the positional values followed by one value per name of the
// tuple `kwnames` (null: none).  The slot before the arguments is left free
// for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
template <class... Args>
py::object vectorcall(Vectorcall call, PyObject *target, PyObject *kwnames, Args &&...args) {
    auto held = std::make_tuple(argument(std::forward<Args>(args))...);
    return std::apply(
        [&](const auto &...objects) {
            PyObject *stack[] = {nullptr, objects.ptr()...};
            const size_t keywords = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
            const size_t positional = sizeof...(Args) - keywords;
            return checked(call(target, stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        },
        held);
}

}  // namespace detail

// self.name(args...)
template <class... Args>
py::object call_method(py::handle self, PyObject *name, Args &&...args) {
    return detail::vectorcall(PyObject_VectorcallMethod, name, nullptr, self, std::forward<Args>(args)...);
}
template <class... Args>
py::object call_method(py::handle self, const Name &name, Args &&...args) {
    return call_method(self, name.ptr(), std::forward<Args>(args)...);
}

// callable(args...)
template <class... Args>
py::object call(py::handle callable, Args &&...args) {
    return detail::vectorcall(PyObject_Vectorcall, callable.ptr(), nullptr, std::forward<Args>(args)...);
}

// callable(positional..., **dict(zip(keywords, keyword values))): `args` are the
// positional values followed by one value per keyword name.
template <class... Args>
py::object call_with_keywords(py::handle callable, const Keywords &keywords, Args &&...args) {
    return detail::vectorcall(PyObject_Vectorcall, callable.ptr(), keywords.ptr(), std::forward<Args>(args)...);
}

// ---------------------------------------------------------------------------
// Assignment to several targets
// ---------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------
// Calls from argument lists
// ---------------------------------------------------------------------------

// fn(*args, **keywords, **extra): the entries of `extra` follow the named
// keywords.  As the interpreter does: an `extra` that is no mapping raises
// "<fn>() argument after ** must be a mapping, not <type>", a name that is
// already among the keywords "<fn>() got multiple values for keyword
// argument '<name>'" (both TypeError).
py::object call_spread(py::handle fn, py::handle args, const py::dict &keywords, py::handle extra);

// fn(**mapping), as the interpreter runs that call: a dict's items, or for any
// other object its keys() and the items they subscript, with the errors above.
py::object call_with_mapping(py::handle fn, py::handle mapping);

// Refuses `value` unless its type is exactly `type`, or it is none and
// `none_allowed`, with the exact-type TypeError of the declared checks
// ("Argument '<name>' has incorrect type (expected <type>, got <type>)").
void require_exact(const char *name, py::handle value, PyTypeObject *type, bool none_allowed);

}  // namespace glue
