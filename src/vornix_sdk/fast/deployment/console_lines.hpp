// The console lines of the serving-side modules (interceptor and collector):
// one Rich `print` per line, pieces joined, inserted texts with Rich's markup
// escaped so names and error texts show as written.
//
// Compiled into both modules; it reads the loading module's globals at call
// time (glue::global): `print` (Rich's) and `escape` (rich.markup's).  Every
// call into the interpreter is a guarded one, as both modules print from
// threads of their own.
#pragma once

#include "vornix/glue.hpp"

#include <initializer_list>

namespace console_lines {

namespace py = pybind11;

// The text form of a value, as an f-string field shows it: format(value, "").
py::object text_form(py::handle value);

// The text form with Rich's markup escaped, for text inserted into a line.
py::object shown(py::handle value);

// The pieces of one line joined.
py::object line(std::initializer_list<py::handle> pieces);

// Rich's print of one line, markup interpreted.
void show(py::handle text);

}  // namespace console_lines
