#include "vornix/calls.hpp"

namespace glue {

namespace {

// The interpreter's wording after a failed `**` merge (ceval.c,
// format_kwargs_error): a missing `keys` means no mapping, a KeyError a name
// given twice.  Any other error stays as it is.
[[noreturn]] void raise_merge_error(py::handle fn, py::handle extra) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        py::object where = checked(_PyObject_FunctionStr(fn.ptr()));
        PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", where.ptr(),
                     Py_TYPE(extra.ptr())->tp_name);
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (value && PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 1) {
            py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value, 0));
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
            py::object where = checked(_PyObject_FunctionStr(fn.ptr()));
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", where.ptr(), key.ptr());
        } else {
            PyErr_Restore(type, value, trace);
        }
    }
    throw py::error_already_set();
}

}  // namespace

py::object call_spread(py::handle fn, py::handle args, const py::dict &keywords, py::handle extra) {
    py::object merged = checked(PyDict_Copy(keywords.ptr()));
    // Mode 2: a key already present raises KeyError(key), as the call syntax's merge does.
    if (_PyDict_MergeEx(merged.ptr(), extra.ptr(), 2) < 0) raise_merge_error(fn, extra);
    return checked(PyObject_Call(fn.ptr(), args.ptr(), merged.ptr()));
}

py::object call_with_mapping(py::handle fn, py::handle mapping) {
    return call_spread(fn, py::tuple(), py::dict(), mapping);
}

void require_exact(const char *name, py::handle value, PyTypeObject *type, bool none_allowed) {
    if (Py_IS_TYPE(value.ptr(), type) || (none_allowed && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace glue
