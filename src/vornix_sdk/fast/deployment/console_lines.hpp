// The console lines of the serving-side modules (interceptor and collector):
// one Rich `print` per line, pieces joined, inserted texts with Rich's markup
// escaped so names and error texts show as written.
//
// Compiled into both modules; it reads the loading module's `print` (Rich's)
// at call time (glue::global).  Every step that may run interpreter code is a
// guarded one (thread_calls.hpp), as both modules print from threads that the
// interpreter's shutdown may end.
#pragma once

#include "vornix/glue.hpp"

#include <initializer_list>

namespace console_lines {

namespace py = pybind11;

// A fixed piece of a line.
py::object text(const char *literal);

// The text form of a value, as an f-string field shows it: format(value, "").
py::object text_form(py::handle value);

// The text form with Rich's markup escaped, for text inserted into a line.
py::object shown(py::handle value);

// The pieces of one line joined.
py::object line(std::initializer_list<py::handle> pieces);

// Rich's print of one line, markup interpreted.
void show(py::handle text);

// The report of a caught error: the line prefix + the error's text, escaped
// (the prefix is markup as given).
void report(py::handle prefix, const py::error_already_set &e);

}  // namespace console_lines
