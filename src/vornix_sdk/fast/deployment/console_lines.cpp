/*
 * Turns values into Python str pieces, which line joins into one str for show to print, while
 * report hands a caught error straight to the glue reporter.
 */
#include "vornix_sdk/fast/deployment/console_lines.hpp"

#include "vornix/thread_calls.hpp"

namespace console_lines {

namespace {
PyObject *empty() {
    // Made on the first call, then shared by text_form and line.
    static PyObject *const text = glue::interned("");
    return text;
}
}  // namespace

py::object text(const char *literal) { return py::str(literal); }

py::object text_form(py::handle value) { return glue::guarded_format(value, empty()); }

py::object shown(py::handle value) { return glue::markup_escaped(text_form(value)); }

py::object line(std::initializer_list<py::handle> pieces) {
    py::tuple parts(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) parts[i++] = piece;
    // PyUnicode_Join raises TypeError for an item that isn't a str, so other values must go
    // through text_form or shown first.
    return glue::checked(PyUnicode_Join(empty(), parts.ptr()));
}

void show(py::handle text) { glue::guarded_call(glue::global("print"), text); }

void report(py::handle prefix, const py::error_already_set &e) {
    glue::report_with(glue::global("print"), glue::Printer::rich_markup, glue::utf8(prefix), e);
}

}  // namespace console_lines
