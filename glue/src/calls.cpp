#include "vornix/calls.hpp"

namespace glue {

namespace {

// The interpreter's wording for a failed `**` gathering: the AttributeError
// of a missing keys() and the KeyError of a repeated key (whose value is still
// the bare one-key tuple that the merge raised) become TypeErrors naming the
// callable as the interpreter names it; any other error is left as it is.
void explain_failed_gathering(py::handle callable, py::handle mapping) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        py::object name = checked(_PyObject_FunctionStr(callable.ptr()));
        PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", name.ptr(),
                     Py_TYPE(mapping.ptr())->tp_name);
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (value && PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 1) {
            py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value, 0));
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
            py::object name = checked(_PyObject_FunctionStr(callable.ptr()));
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", name.ptr(), key.ptr());
        } else {
            PyErr_Restore(type, value, trace);
        }
    }
}

}  // namespace

py::object call_with_mapping(py::handle callable, py::handle mapping) {
    py::dict keywords;
    // Merging with "override" 2 refuses a key seen before, as the interpreter's ** gathering does.
    if (_PyDict_MergeEx(keywords.ptr(), mapping.ptr(), 2) < 0) {
        explain_failed_gathering(callable, mapping);
        throw py::error_already_set();
    }
    return checked(PyObject_Call(callable.ptr(), py::tuple().ptr(), keywords.ptr()));
}

}  // namespace glue
