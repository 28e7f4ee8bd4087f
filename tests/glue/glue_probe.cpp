// Test-only extension module: exercises the interpreter glue directly.
#include "vornix/calls.hpp"
#include "vornix/glue.hpp"
#include "vornix/thread_calls.hpp"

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
py::object best_effort(py::object fn) {
    std::optional<glue::Escaped> escaped;
    try {
        return fn();
    } catch (...) {
        escaped.emplace();
    }
    const py::error_already_set &e = escaped->error();
    if (!glue::is_exception(e)) escaped->rethrow();
    glue::report("Warning: probe failed: ", e);
    return py::none();
}

// Calls fn(): the error of the Exception family it raised, none when it ran
// to its end.
py::object exception_of(py::object fn) {
    std::optional<py::error_already_set> error = glue::exception_from([&] { fn(); });
    return error ? py::object(error->value()) : py::object(py::none());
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

// A new hook function, as a module that registers one per layer makes them:
// def hook(module, grad_input, grad_output): return grad_output
py::object make_hook() {
    return glue::function(glue::global("__name__"), "hook", "make_hook.<locals>.hook",
                          [](py::object, py::object, py::object grad_output) { return grad_output; },
                          {glue::any("module"), glue::any("grad_input"), glue::any("grad_output")});
}

// super() called by a function that no class body made.
py::object super_outside() { return glue::super(py::none()); }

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

void probe_init(py::object self, py::object start) {
    glue::super(self).attr("__init__")();
    self.attr("count") = start;
}

py::object probe_bump(py::object self, py::int_ by) {
    self.attr("count") = py::object(self.attr("count")) + by;
    return self.attr("count");
}

py::object probe_twice(py::object x) { return x * py::int_(2); }

py::object probe_create(py::object cls) { return cls(py::int_(10)); }

py::object probe_greeting(py::object /*self*/) { return glue::global("GREETING"); }

// Built-in methods: the count times `by`, and a body that reads a module global.
py::object probe_scaled(py::object self, py::int_ by) { return py::object(self.attr("count")) * by; }

py::object probe_peek_global(py::object /*self*/) { return glue::global("GREETING"); }

py::module_ this_module() { return py::module_::import("sys").attr("modules")[glue::global("__name__")]; }

py::object make_class(py::tuple bases, py::dict keywords) {
    py::module_ m = this_module();
    glue::Class cls(m, "Probe", bases, "A class on an outside base.", keywords);
    cls.def("__init__", probe_init, {glue::any("self"), glue::any("start") = 0});
    cls.def("bump", probe_bump, {glue::any("self"), glue::integer("by") = 1}, "Adds to the count.");
    cls.def_static("twice", probe_twice, {glue::any("x")});
    cls.attr("create", glue::builtin("classmethod")(cls.method("create", probe_create, {glue::any("cls")})));
    cls.def("greeting", probe_greeting, {glue::any("self")});
    cls.def_builtin<probe_scaled>("scaled", {glue::any("self"), glue::integer("by")}, "The count times by.");
    cls.def_builtin<probe_peek_global>("peek_global", {glue::any("self")});
    cls.attr("LIMIT", py::int_(3));
    return cls.finish();
}

// Built-in method declarations the glue refuses.
void define_builtin(std::string fault) {
    py::module_ m = this_module();
    glue::Class cls(m, "Faulty");
    if (fault == "default")
        cls.def_builtin<probe_scaled>("scaled", {glue::any("self"), glue::integer("by") = 1});
    if (fault == "star")
        cls.def_builtin<probe_peek_global>("peek_global", {glue::star_args("args")});
    if (fault == "body of another method")
        cls.def_builtin<probe_scaled>("scaled", {glue::any("self"), glue::integer("by")});
}

// obj.stride through one reader kept for the process.
py::object stride_of(py::object obj) {
    static glue::InstanceAttribute stride("stride");
    return stride.of(obj);
}

// --- module namespaces ------------------------------------------------------------

// A function made by this one's body: def reader(): def read(name): return globals()[name]; return read
py::object reader() {
    return glue::function(glue::global("__name__"), "read", "reader.<locals>.read",
                          [](py::str name) { return glue::global(glue::utf8(name).c_str()); }, {glue::text("name")});
}

// Module code run in the namespace `ns`: what global() reads there, and a
// function made there.
py::object run_in(py::object ns) {
    glue::ModuleScope scope(ns);
    return py::make_tuple(glue::global("GREETING"), reader());
}

// --- calls --------------------------------------------------------------------------

// The interned text of `text`, by either spelling.
py::tuple interned_names(py::str text) {
    std::string name = glue::utf8(text);
    glue::Name as_name(name.c_str());
    return py::make_tuple(py::handle(glue::interned(name.c_str())), py::handle(as_name.ptr()));
}

// target.<name>(...) through the method-call path, each spelling and kind of argument:
// (target.name(), target.name(1, 2.5, "x", None, target), the same guarded,
// target.name(1, key=2) guarded).
py::tuple method_calls(py::object target, py::str name) {
    std::string text = glue::utf8(name);
    glue::Name method(text.c_str());
    PyObject *interned = glue::interned(text.c_str());
    static const glue::Keywords key{"key"};
    return py::make_tuple(glue::call_method(target, method),
                          glue::call_method(target, interned, 1, 2.5, "x", py::none(), target),
                          glue::guarded_call_method(target, interned, 1, py::str("x")),
                          glue::guarded_call_method_kw(target, interned, key, 1, 2));
}

// (fn(), fn(1, "x"), fn(1, b=2, c="x"), the first and the last guarded).
py::tuple function_calls(py::object fn) {
    static const glue::Keywords b_c{"b", "c"};
    return py::make_tuple(glue::call(fn), glue::call(fn, 1, "x"), glue::call_with_keywords(fn, b_c, 1, 2, "x"),
                          glue::guarded_call(fn), glue::guarded_call(fn, py::int_(1), py::str("x")));
}

// a, b, c = value
py::tuple unpack_three(py::object value) {
    auto [a, b, c] = glue::unpack<3>(value);
    return py::make_tuple(a, b, c);
}

// fn(*args, **keywords, **extra)
py::object spread(py::object fn, py::tuple args, py::dict keywords, py::object extra) {
    return glue::call_spread(fn, args, keywords, extra);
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
    glue::def(m, "fallback", fallback, {glue::any("fn")});
    glue::def(m, "self_call", self_call, {glue::any("fn")});
    glue::def(m, "entered", entered, {glue::any("manager")});
    glue::def(m, "make_parameters", make_parameters, {});
    glue::def(m, "make_hook", make_hook, {});
    glue::def(m, "super_outside", super_outside, {});
    glue::def(m, "define", define, {glue::text("fault")});
    glue::def(m, "call_first", call_first,
              {glue::any("fn"), glue::any("value") = py::none(), glue::kw_only(), glue::any("key") = py::none()});
    glue::def(m, "best_effort", best_effort, {glue::any("fn")});
    glue::def(m, "exception_of", exception_of, {glue::any("fn")});
    glue::def(m, "throw_cpp", throw_cpp, {glue::text("message")});
    glue::def(m, "with_manager", with_manager, {glue::any("manager"), glue::any("fn")});
    glue::def(m, "lookup_global", lookup_global, {glue::text("name")});
    glue::def(m, "import_from", import_from, {glue::text("module"), glue::text("name")});
    glue::def(m, "define_builtin", define_builtin, {glue::text("fault")});
    glue::def(m, "stride_of", stride_of, {glue::any("obj")});
    glue::def(m, "make_class", make_class, {glue::tuple("bases"), glue::mapping("keywords") = py::dict()});
    glue::def(m, "reader", reader, {});
    glue::def(m, "run_in", run_in, {glue::any("ns")});
    glue::def(m, "interned_names", interned_names, {glue::text("text")});
    glue::def(m, "method_calls", method_calls, {glue::any("target"), glue::text("name")});
    glue::def(m, "function_calls", function_calls, {glue::any("fn")});
    glue::def(m, "unpack_three", unpack_three, {glue::any("value")});
    glue::def(m, "spread", spread,
              {glue::any("fn"), glue::tuple("args"), glue::mapping("keywords"), glue::any("extra")});
}
