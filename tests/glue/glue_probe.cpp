// Test-only extension module: exercises the interpreter glue directly.
#include "vornix/glue.hpp"

namespace py = pybind11;
using namespace py::literals;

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
    return glue::replace_error(PyExc_Exception, PyExc_RuntimeError, "replaced: ", [&] { return fn(); });
}

// The same, spelled out with raise_in_except and text_of.
py::object replace_in_except(py::object fn) {
    try {
        return fn();
    } catch (...) {
        py::error_already_set e = glue::caught();
        if (!glue::is_exception(e)) throw;
        glue::raise_in_except(e, PyExc_RuntimeError, "replaced: " + glue::text_of(e));
    }
}

// Calls fn(); on an error of the Exception family, reports it and returns the
// error being handled while the fallback runs (sys.exc_info()[1]).
py::object fallback(py::object fn) {
    return glue::best_effort(
        "Warning: probe failed: ", [&] { return fn(); },
        [](const py::error_already_set &) -> py::object { return glue::import("sys").attr("exc_info")()[py::int_(1)]; });
}

// fn(fn): a call that goes on calling itself when fn is this function or a
// partial of it, with no Python frame in between.
py::object self_call(py::object fn) { return fn(fn); }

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

// `with manager as value: return value`.
py::object entered(py::object manager) {
    py::object result;
    glue::with_context(manager, [&](py::object value) { result = value; });
    return result;
}

// A new function declared as `parameters` is.
py::object make_parameters() {
    return glue::function(glue::global("__name__"), "parameters", "parameters", parameters,
                          {glue::any("a"), glue::any("b") = 1, glue::star_args(), glue::any("c"), glue::any("d") = 2,
                           glue::star_kwargs()});
}

// fn(), then the other arguments (borrowed from the call, as py::handle
// parameters are).
py::object call_first(py::object fn, py::handle value, py::handle key) {
    fn();
    return py::make_tuple(value, key);
}

// Declarations the glue refuses when the function is defined.
double take_real(double x) { return x; }

py::object define(std::string fault) {
    py::object name = glue::global("__name__");
    if (fault == "none for text")
        return glue::function(name, "f", "f", two_texts, {glue::text("a"), glue::text("b") = py::none()});
    if (fault == "none for std::string")
        return glue::function(name, "f", "f", [](std::string a) { return a; }, {glue::text("a") = py::none()});
    if (fault == "none for real")
        return glue::function(name, "f", "f", take_real, {glue::real("x") = py::none()});
    if (fault == "duplicate")
        return glue::function(name, "f", "f", two_texts, {glue::text("a"), glue::kw_only(), glue::text("a")});
    if (fault == "duplicate star")
        return glue::function(name, "f", "f", parameters,
                              {glue::any("a"), glue::any("b"), glue::star_args("a"), glue::any("c"), glue::any("d"),
                               glue::star_kwargs()});
    return py::none();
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

py::object probe_greeting(py::object /*self*/) { return glue::global("GREETING"); }

py::module_ this_module() { return py::module_::import("sys").attr("modules")[glue::global("__name__")]; }

py::object make_class(py::tuple bases, py::dict keywords) {
    py::module_ m = this_module();
    glue::Class cls(m, "Probe", bases, "A class on an outside base.", keywords);
    cls.def("__init__", probe_init, {glue::any("self"), glue::any("start") = 0});
    cls.def("bump", probe_bump, {glue::any("self"), glue::integer("by") = 1}, "Adds to the count.");
    cls.def_static("twice", probe_twice, {glue::any("x")});
    cls.def_classmethod("create", probe_create, {glue::any("cls")});
    cls.def("greeting", probe_greeting, {glue::any("self")});
    cls.attr("LIMIT", py::int_(3));
    py::object type = cls.finish();
    Py_XDECREF(probe_class);
    probe_class = type.inc_ref().ptr();
    return type;
}

// --- a pydantic record ---------------------------------------------------------

py::object record_strip(py::object /*cls*/, py::object value) { return value.attr("strip")(); }

py::object record_dump(py::object self) {
    py::dict out;
    out["name"] = self.attr("name");
    out["total"] = self.attr("count");
    return out;
}

py::object record_label(py::object self) { return py::str("{}#{}").format(self.attr("name"), self.attr("count")); }

// class Record(BaseModel):
//     model_config = ConfigDict(ignored_types=(<the glue's function type>,))
//     name: str
//     count: int = 0
//     @field_validator("name") @classmethod def strip_name(cls, value): return value.strip()
//     @model_serializer def dump(self): return {"name": self.name, "total": self.count}
//     def label(self): return f"{self.name}#{self.count}"
py::object make_record() {
    py::module_ m = this_module();
    py::object pydantic = glue::import("pydantic");
    glue::Class cls(m, "Record", py::make_tuple(pydantic.attr("BaseModel")));
    cls.attr("model_config", pydantic.attr("ConfigDict")("ignored_types"_a = py::make_tuple(glue::function_type())));
    cls.field("name", glue::builtin("str"));
    cls.field("count", glue::builtin("int"), py::int_(0));
    cls.attr("strip_name", pydantic.attr("field_validator")("name")(glue::builtin("classmethod")(
                               cls.method("strip_name", record_strip, {glue::any("cls"), glue::any("value")}))));
    cls.attr("dump", pydantic.attr("model_serializer")(cls.method("dump", record_dump, {glue::any("self")})));
    cls.def("label", record_label, {glue::any("self")});
    return cls.finish();
}

// --- module namespaces ------------------------------------------------------------

// A function made by this one's body: def reader(): def read(name): return globals()[name]; return read
py::object reader() {
    return glue::function(glue::global("__name__"), "read", "reader.<locals>.read",
                          [](py::str name) { return glue::global(glue::utf8(name).c_str()); }, {glue::text("name")});
}

// Module code run in the namespace `ns`: what global() and globals() read
// there, and a function made there.
py::object run_in(py::object ns) {
    glue::ModuleScope scope(ns);
    return py::make_tuple(glue::global("GREETING"), glue::globals(), reader());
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
    glue::def(m, "replace_in_except", replace_in_except, {glue::any("fn")});
    glue::def(m, "fallback", fallback, {glue::any("fn")});
    glue::def(m, "self_call", self_call, {glue::any("fn")});
    glue::def(m, "entered", entered, {glue::any("manager")});
    glue::def(m, "make_parameters", make_parameters, {});
    glue::def(m, "define", define, {glue::text("fault")});
    glue::def(m, "call_first", call_first,
              {glue::any("fn"), glue::any("value") = py::none(), glue::kw_only(), glue::any("key") = py::none()});
    glue::def(m, "best_effort", best_effort,
              {glue::any("fn"), glue::any("to_log") = false, glue::any("with_traceback") = false});
    glue::def(m, "throw_cpp", throw_cpp, {glue::text("message")});
    glue::def(m, "with_manager", with_manager, {glue::any("manager"), glue::any("fn")});
    glue::def(m, "lookup_global", lookup_global, {glue::text("name")});
    glue::def(m, "import_from", import_from, {glue::text("module"), glue::text("name")});
    glue::def(m, "make_class", make_class, {glue::tuple("bases"), glue::mapping("keywords") = py::dict()});
    glue::def(m, "make_record", make_record, {});
    glue::def(m, "reader", reader, {});
    glue::def(m, "run_in", run_in, {glue::any("ns")});
}
