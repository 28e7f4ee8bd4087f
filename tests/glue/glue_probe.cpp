// Test-only extension module: exercises the interpreter glue directly.
#include "vornix/glue.hpp"

namespace py = pybind11;

namespace {

py::object echo_checked(py::str text, py::int_ integer, py::list list, py::dict mapping, py::set set,
                        py::tuple tuple, double real, std::optional<double> real_or_none) {
    return py::make_tuple(text, integer, list, mapping, set, tuple, real,
                          real_or_none ? py::object(py::float_(*real_or_none)) : py::object(py::none()));
}

py::object optional_text(std::optional<py::str> value) { return value ? py::object(*value) : py::object(py::none()); }

py::object parameters(py::object a, py::object b, py::args args, py::object c, py::object d, py::kwargs kwargs) {
    return py::make_tuple(a, b, args, c, d, kwargs);
}

py::object keyword_only(py::object a, py::object key) { return py::make_tuple(a, key); }

py::str two_texts(py::str a, py::str /*b*/) { return a; }

// Calls fn(); an error of the Exception family is replaced by RuntimeError.
py::object replace_error(py::object fn) {
    try {
        return fn();
    } catch (...) {
        py::error_already_set e = glue::caught();
        if (!glue::is_exception(e)) throw;
        glue::raise_in_except(e, PyExc_RuntimeError, "replaced: " + glue::text_of(e));
    }
}

// Calls fn(); an error of the Exception family is reported and none returned.
py::object best_effort(py::object fn, bool to_log, bool with_traceback) {
    try {
        return fn();
    } catch (...) {
        py::error_already_set e = glue::caught();
        if (!glue::is_exception(e)) throw;
        glue::report("Warning: probe failed: ", e, to_log ? glue::Channel::log_error : glue::Channel::print,
                     with_traceback);
        return py::none();
    }
}

// `with manager: fn()`.
void with_manager(py::object manager, py::object fn) {
    glue::with_context(manager, [&] { fn(); });
}

void throw_cpp(py::str message) { throw std::out_of_range(message.cast<std::string>()); }

py::object lookup_global(py::str name) { return glue::global(name.cast<std::string>().c_str()); }

py::object import_from(std::string module, std::string name) { return glue::import_from(module.c_str(), name.c_str()); }

// --- a class on an outside base ---------------------------------------------

PyObject *probe_class = nullptr;

void probe_init(py::object self, py::object start) {
    glue::super(probe_class, self).attr("__init__")();
    self.attr("count") = start;
}

py::object probe_bump(py::object self, py::int_ by) {
    self.attr("count") = py::object(self.attr("count")) + by;
    return self.attr("count");
}

py::object probe_twice(py::object x) { return x * py::int_(2); }

py::object probe_create(py::object cls) { return cls(py::int_(10)); }

py::object make_class(py::tuple bases) {
    py::module_ m = py::module_::import("vornix_sdk.fast._testing.glue_probe");
    glue::Class cls(m, "Probe", bases, "A class on an outside base.");
    cls.def("__init__", probe_init, {glue::any("self"), glue::any("start") = 0});
    cls.def("bump", probe_bump, {glue::any("self"), glue::integer("by") = 1}, "Adds to the count.");
    cls.def_static("twice", probe_twice, {glue::any("x")});
    cls.def_classmethod("create", probe_create, {glue::any("cls")});
    cls.attr("LIMIT", py::int_(3));
    py::object type = cls.finish();
    Py_XDECREF(probe_class);
    probe_class = type.inc_ref().ptr();
    return type;
}

}  // namespace

GLUE_MODULE(glue_probe, m) {
    m.attr("GREETING") = py::str("hello");
    glue::def(m, "echo_checked", echo_checked,
              {glue::text("text"), glue::integer("integer"), glue::list("list"), glue::mapping("mapping"),
               glue::set("set"), glue::tuple("tuple"), glue::real("real"), glue::real_or_none("real_or_none")},
              "Returns its checked arguments.");
    glue::def(m, "optional_text", optional_text, {glue::text("value") = py::none()});
    glue::def(m, "parameters", parameters,
              {glue::any("a"), glue::any("b") = 1, glue::star_args(), glue::any("c"), glue::any("d") = 2,
               glue::star_kwargs()});
    glue::def(m, "keyword_only", keyword_only, {glue::any("a"), glue::kw_only(), glue::any("key") = py::none()});
    glue::def(m, "annotated", two_texts,
              {glue::text("a").annotated(py::type::of(py::str())), glue::text("b") = "x"}, nullptr,
              py::type::of(py::str()));
    glue::def(m, "two_texts", two_texts, {glue::text("a"), glue::text("b")});
    m.def("two_texts_pybind11", &two_texts, py::arg("a"), py::arg("b"));
    glue::def(m, "replace_error", replace_error, {glue::any("fn")});
    glue::def(m, "best_effort", best_effort,
              {glue::any("fn"), glue::any("to_log") = false, glue::any("with_traceback") = false});
    glue::def(m, "throw_cpp", throw_cpp, {glue::text("message")});
    glue::def(m, "with_manager", with_manager, {glue::any("manager"), glue::any("fn")});
    glue::def(m, "lookup_global", lookup_global, {glue::text("name")});
    glue::def(m, "import_from", import_from, {glue::text("module"), glue::text("name")});
    glue::def(m, "make_class", make_class, {glue::tuple("bases")});
}
