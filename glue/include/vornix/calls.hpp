// Calls and argument checks as Python source writes them, beyond glue.hpp:
//   * call_spread: `fn(*args, **keywords, **extra)`, with the interpreter's
//     own errors when `extra` is no mapping or names a keyword twice, and
//     call_with_mapping: `fn(**mapping)`;
//   * require_exact: the exact-type check for a parameter that the declared
//     checks cannot express (an integer or none whose default is not none).
#pragma once

#include "vornix/glue.hpp"

namespace glue {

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
