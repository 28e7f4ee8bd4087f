/*
 * Does the work behind attribute reads, unpacking and `**` calls made from C++. Objects go in
 * borrowed and come back as owned py::object; a failing C API call leaves the Python error set,
 * and it is thrown as py::error_already_set. InstanceAttribute carries state between calls (a
 * type, a dict and a value), while the other functions keep nothing. call_with_mapping goes
 * through call_spread, which merges first and calls afterwards.
 */
#include "vornix/calls.hpp"

namespace glue {

PyObject *interned(const char *name) { return checked(PyUnicode_InternFromString(name)).release().ptr(); }

Keywords::Keywords(std::initializer_list<const char *> names)
    : names_(checked(PyTuple_New(static_cast<Py_ssize_t>(names.size()))).release().ptr()) {
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference that interned() gives, so nothing is released
    // here.
    for (const char *name : names) PyTuple_SET_ITEM(names_, i++, interned(name));
}

// Versions are never reused: a type or dict changed, or a new one at the same
// address, has another.
bool InstanceAttribute::type_is_remembered(PyTypeObject *type) const {
    // The flag is tested beside the number because changing a type clears the flag.
    return type == type_ && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == type_version_;
}

py::object InstanceAttribute::of(py::handle object) {
    PyTypeObject *type = Py_TYPE(object.ptr());
    if (!type_is_remembered(type)) {
        // Emptied before the tests below, so a type that fails them leaves nothing remembered. A
        // null dict_ cannot match a real dict later.
        type_ = nullptr;
        dict_ = nullptr;
        // The short path reads the instance dict alone, which is right only if the type uses the
        // generic lookup and has no attribute of this name itself: a property, say, would win over
        // the dict.
        if (type->tp_getattro != PyObject_GenericGetAttr || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
            _PyType_Lookup(type, name_.ptr()))  // the lookup gives the type a version where it can
            return getattr(object, name_);
        type_ = type;
        type_version_ = type->tp_version_tag;
    }
    py::object dict = checked(PyObject_GenericGetDict(object.ptr(), nullptr));
    // Read before the lookup: if comparing keys changes the dict, the stored number is already old
    // and the next call looks again.
    const std::uint64_t version = reinterpret_cast<PyDictObject *>(dict.ptr())->ma_version_tag;
    // value_ holds no reference of its own; the same dict at the same version still holds the
    // value. Setting another attribute changes the version too and costs one new lookup.
    if (dict.ptr() == dict_ && version == dict_version_) return py::reinterpret_borrow<py::object>(value_);
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), name_.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return getattr(object, name_);  // its AttributeError
    }
    dict_ = dict.ptr();
    dict_version_ = version;
    value_ = value;
    return py::reinterpret_borrow<py::object>(value);
}

void detail::unpack_into(py::handle value, py::object *targets, std::size_t count) {
    if (PyTuple_CheckExact(value.ptr()) && static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())) == count) {
        for (std::size_t i = 0; i < count; ++i)
            targets[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(value.ptr(), i));
        return;
    }
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        PyTypeObject *type = Py_TYPE(value.ptr());
        // Reworded only when the type itself cannot be iterated. A TypeError raised inside an
        // `__iter__` keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject *item = PyIter_Next(iterator);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, i);
            throw py::error_already_set();
        }
        targets[i] = py::reinterpret_steal<py::object>(item);
    }
    // One item more is asked for to tell an exact fit from a surplus. Unpacking a generator of
    // five into two names takes three items from it, then raises.
    PyObject *extra = PyIter_Next(iterator);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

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
        // The merge raised KeyError(key); inside an `except` block the
        // interpreter has already made the error an instance, so it is read
        // as one either way.
        PyObject *type, *value, *trace;
        // The fetch hands over three references: they are dropped once the key is held, or given
        // back by PyErr_Restore.
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        py::object args = py::reinterpret_steal<py::object>(value ? PyObject_GetAttrString(value, "args") : nullptr);
        if (args && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1) {
            py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
            py::object where = checked(_PyObject_FunctionStr(fn.ptr()));
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", where.ptr(), key.ptr());
        } else {
            PyErr_Clear();
            PyErr_Restore(type, value, trace);
        }
    }
    throw py::error_already_set();
}

}  // namespace

py::object call_spread(py::handle fn, py::handle args, const py::dict &keywords, py::handle extra) {
    // The copy keeps the caller's dict unchanged. With keywords {a: 1} and extra {a: 2} the merge
    // stops and fn is not called.
    py::object merged = checked(PyDict_Copy(keywords.ptr()));
    // Mode 2: a key already present raises KeyError(key), as the call syntax's merge does.
    if (_PyDict_MergeEx(merged.ptr(), extra.ptr(), 2) < 0) raise_merge_error(fn, extra);
    return checked(PyObject_Call(fn.ptr(), args.ptr(), merged.ptr()));
}

py::object call_with_mapping(py::handle fn, py::handle mapping) {
    return call_spread(fn, py::tuple(), py::dict(), mapping);
}

void require_exact(const char *name, py::handle value, PyTypeObject *type, bool none_allowed) {
    // Subclasses are refused: True for an int parameter gives "expected int, got bool".
    if (Py_IS_TYPE(value.ptr(), type) || (none_allowed && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace glue
