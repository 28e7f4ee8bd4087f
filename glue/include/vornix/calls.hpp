// Calls written with the interpreter's unpacking syntax.
#pragma once

#include "vornix/glue.hpp"

namespace glue {

// `callable(**mapping)`, as the interpreter runs that call: the keywords are
// gathered into a new dict (a dict's items; for any other object, its keys()
// and the items they subscript), then the callable is called with them alone.
// An object that is not a mapping (no keys()) fails with the interpreter's
// TypeError "<callable>() argument after ** must be a mapping, not <type>", a
// key that keys() gives twice with "<callable>() got multiple values for
// keyword argument '<key>'"; other errors of the gathering pass unchanged.
py::object call_with_mapping(py::handle callable, py::handle mapping);

}  // namespace glue
