/*
 * Makes interned names and keyword-name tuples for calls, throwing the pending Python error when
 * creation fails; each tuple slot takes over the reference of its interned text.
 */
#include "vornix/fastcall.hpp"

namespace glue {

Name::Name(const char *name) : name_(PyUnicode_InternFromString(name)) {
    if (!name_) throw py::error_already_set();
}

Keywords::Keywords(std::initializer_list<const char *> names) : names_(PyTuple_New(names.size())) {
    if (!names_) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char *name : names) {
        PyObject *interned = PyUnicode_InternFromString(name);
        if (!interned) throw py::error_already_set();
        PyTuple_SET_ITEM(names_, i++, interned);
    }
}

}  // namespace glue
