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
// The operations that may run interpreter code without a call are here too:
// attribute and item access, comparisons, truth and membership tests,
// lengths, text forms, iteration, and any other single C API call
// (guarded_api); and the `try`/`except`, `try`/`finally` and `with`
// statements for such threads.
//
// When the interpreter is shutting down it ends every other thread that asks
// for the interpreter lock again (a daemon thread, say) by unwinding it, and
// that unwinding would run the destructors of every reference on the thread's
// C++ stack without the lock, beside the thread that is finalising.  A thread
// ended that way inside one of these calls stays where it is instead, asleep
// until the process ends, as newer interpreters make such threads do.  So
// every step of such a thread that may run interpreter code (and so let go of
// the interpreter lock) is one of these.
//
// The runtime cannot take that unwinding while a C++ exception is being
// handled (it terminates the process), so such a thread never calls into the
// interpreter inside a `catch` block: the statements below take the error out
// of the handler first and act on it after the handler has ended.
#pragma once

#include "vornix/calls.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace glue {

namespace py = pybind11;

namespace detail {
// PyObject_Vectorcall and PyObject_VectorcallMethod for a thread that the
// shutdown may end.
PyObject *guarded_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames);
PyObject *guarded_vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf, PyObject *kwnames);
// call(context): a C API call giving a new reference (null on error) or a
// status (negative on error), run so that the shutdown may end the thread in it.
PyObject *guarded_reference(PyObject *(*call)(void *), void *context);
int guarded_status(int (*call)(void *), void *context);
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

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// One C API call, `call()`, that gives a new reference or null with the error
// set (thrown): the lambda makes that call and nothing else, so no C++ frame
// with references of its own lies between it and the guard.
template <class Call>
py::object guarded_api(Call &&call) {
    using C = std::remove_reference_t<Call>;
    return checked(detail::guarded_reference([](void *c) -> PyObject * { return (*static_cast<C *>(c))(); },
                                             const_cast<void *>(static_cast<const void *>(&call))));
}

// The same for a call that gives a status, negative with the error set (thrown).
template <class Call>
int guarded_api_status(Call &&call) {
    using C = std::remove_reference_t<Call>;
    int status = detail::guarded_status([](void *c) -> int { return (*static_cast<C *>(c))(); },
                                        const_cast<void *>(static_cast<const void *>(&call)));
    if (status < 0) throw py::error_already_set();
    return status;
}

// object.name (`name` interned)
inline py::object guarded_getattr(py::handle object, PyObject *name) {
    return guarded_api([&] { return PyObject_GetAttr(object.ptr(), name); });
}
// object.name = value
inline void guarded_setattr(py::handle object, PyObject *name, py::handle value) {
    guarded_api_status([&] { return PyObject_SetAttr(object.ptr(), name, value.ptr()); });
}
// container[key]
inline py::object guarded_getitem(py::handle container, py::handle key) {
    return guarded_api([&] { return PyObject_GetItem(container.ptr(), key.ptr()); });
}
// container[key] = value
inline void guarded_setitem(py::handle container, py::handle key, py::handle value) {
    guarded_api_status([&] { return PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()); });
}
// The truth of `a <op> b` (op: Py_EQ, Py_NE, Py_LT...), as the operator and
// then `if` give it (no identity shortcut, so a NaN differs from itself).
inline bool guarded_compare(py::handle a, py::handle b, int op) {
    return guarded_api_status([&] {
               PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
               if (!result) return -1;
               int truth = PyObject_IsTrue(result);
               Py_DECREF(result);
               return truth;
           }) != 0;
}
// `if value:`
inline bool guarded_truthy(py::handle value) {
    return guarded_api_status([&] { return PyObject_IsTrue(value.ptr()); }) != 0;
}
// `item in container`
inline bool guarded_contains(py::handle container, py::handle item) {
    return guarded_api_status([&] { return PySequence_Contains(container.ptr(), item.ptr()); }) != 0;
}
// len(value)
Py_ssize_t guarded_length(py::handle value);
// format(value, format_spec): with the format_spec "", the text form that an f-string field shows.
inline py::object guarded_format(py::handle value, py::handle format_spec) {
    return guarded_api([&] { return PyObject_Format(value.ptr(), format_spec.ptr()); });
}

// `for item in iterable: body(item)`; a body that gives a bool ends the loop
// when it gives false (a `break`).
template <class Body>
void guarded_for_each(py::handle iterable, Body &&body) {
    py::object iterator = guarded_api([&] { return PyObject_GetIter(iterable.ptr()); });
    for (;;) {
        PyObject *next = detail::guarded_reference(
            [](void *it) -> PyObject * { return PyIter_Next(static_cast<PyObject *>(it)); }, iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        py::object item = py::reinterpret_steal<py::object>(next);
        if constexpr (std::is_same_v<decltype(body(item)), bool>) {
            if (!body(item)) return;
        } else {
            body(item);
        }
    }
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------

// `try: body() except Exception as e: on_error(e)`: on_error runs after the
// C++ handler, with the error being handled (as inside an `except` block);
// interrupts and exit requests pass.  True when the body ran to its end.
template <class Body, class OnError>
bool guarded_except(Body &&body, OnError &&on_error) {
    std::optional<py::error_already_set> error = exception_from(body);
    if (!error) return true;
    Handling handling(*error);
    on_error(*error);
    return false;
}

// `with manager: body()`: __exit__ gets the error that leaves the body (being
// handled meanwhile), and the error passes unless __exit__ answers true.
template <class Body>
void guarded_with(py::handle manager, Body &&body) {
    detail::with_calls(
        manager, [](py::handle method, auto &&...args) { return guarded_call(method, args...); },
        [](py::handle answer) { return guarded_truthy(answer); }, body);
}

}  // namespace glue
