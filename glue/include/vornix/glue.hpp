// Interpreter glue shared by every extension module of vornix_sdk.fast.
//
// pybind11 is the object layer (handles, attributes, calls, errors, the GIL).
// This header adds what it lacks for modules that must look and behave like
// the Python code they replace:
//   * functions with a declared Python parameter list (positional, keyword-only,
//     *args, **kwargs, defaults), CPython's own wording for wrong calls, the
//     exact-type argument checks, and the introspection surface of a Python
//     function (__name__, __qualname__, __doc__, __defaults__, __signature__...);
//   * classes built as a `class` statement builds them, on outside bases
//     (generic bases, metaclasses, class keywords, annotated fields);
//   * module definition (GLUE_MODULE), module globals looked up at call time
//     in the namespace of the function's own module object, then in the
//     builtins; `import` and `from ... import` as the statements behave;
//   * raising an error in place of a caught one (implicit context), the
//     best-effort "prefix + exception text" reports, and the `with` and
//     `try ... finally` statements.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace glue {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

// The exact-type check declared for a parameter.  text, integer, list,
// mapping, set and tuple accept exactly that built-in type (none only where
// the default is none); real accepts any real number and converts it to a
// double; real_or_none accepts exactly a float or none.  The real
// conversions run first, then the exact-type checks, each in declaration order.
enum class Check : unsigned char { any, text, integer, list, mapping, set, tuple, real, real_or_none };

struct Param {
    enum class Kind : unsigned char { positional, keyword_only, var_positional, var_keyword, keyword_marker };

    const char *name = nullptr;
    Check check = Check::any;
    Kind kind = Kind::positional;
    py::object default_value;  // null: the parameter is required
    py::object annotation;     // null: no annotation

    // `text("name") = value` gives the parameter a default, as pybind11's py::arg does.
    template <class T>
    Param operator=(T &&value) && {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
            default_value = py::reinterpret_borrow<py::object>(value);
        else
            default_value = py::cast(std::forward<T>(value));
        return std::move(*this);
    }
    Param annotated(py::object a) && {
        annotation = std::move(a);
        return std::move(*this);
    }
};

inline Param any(const char *name) { return {name, Check::any}; }
inline Param text(const char *name) { return {name, Check::text}; }
inline Param integer(const char *name) { return {name, Check::integer}; }
inline Param list(const char *name) { return {name, Check::list}; }
inline Param mapping(const char *name) { return {name, Check::mapping}; }
inline Param set(const char *name) { return {name, Check::set}; }
inline Param tuple(const char *name) { return {name, Check::tuple}; }
inline Param real(const char *name) { return {name, Check::real}; }
inline Param real_or_none(const char *name) { return {name, Check::real_or_none}; }
// The bare `*` of a Python parameter list: every later parameter is keyword-only.
inline Param kw_only() { return {"*", Check::any, Param::Kind::keyword_marker}; }
inline Param star_args(const char *name = "args") { return {name, Check::any, Param::Kind::var_positional}; }
inline Param star_kwargs(const char *name = "kwargs") { return {name, Check::any, Param::Kind::var_keyword}; }

// ---------------------------------------------------------------------------
// Argument slots and their conversion to C++ parameter types
// ---------------------------------------------------------------------------

// One bound argument: a borrowed object (a new tuple/dict for *args/**kwargs)
// and, for real parameters, the converted double.
struct Slot {
    PyObject *object;
    double real;
};

// Arg<T>::get(slot) gives the body's argument of C++ type T;
// Arg<T>::accepts(check) says whether T fits a parameter declared with that
// check; Arg<T>::holds_none, where false, says that T cannot receive none, so
// such a parameter may not default to none (without the member, T can).
template <class T>
struct Arg;

template <class T>
struct HandleArg {
    static T get(const Slot &s) { return py::reinterpret_borrow<T>(s.object); }
};
// A pybind11 handle type for a parameter declared with one exact-type check.
template <class T, Check Declared>
struct ExactArg : HandleArg<T> {
    static constexpr bool accepts(Check c) { return c == Declared; }
    static constexpr bool holds_none = false;
};
template <>
struct Arg<py::handle> {
    static py::handle get(const Slot &s) { return s.object; }
    static constexpr bool accepts(Check c) { return c != Check::real; }
};
template <>
struct Arg<py::object> : HandleArg<py::object> {
    static constexpr bool accepts(Check c) { return c != Check::real; }
};
template <> struct Arg<py::str> : ExactArg<py::str, Check::text> {};
template <> struct Arg<py::int_> : ExactArg<py::int_, Check::integer> {};
template <> struct Arg<py::list> : ExactArg<py::list, Check::list> {};
template <> struct Arg<py::dict> : ExactArg<py::dict, Check::mapping> {};
template <> struct Arg<py::set> : ExactArg<py::set, Check::set> {};
template <> struct Arg<py::tuple> : ExactArg<py::tuple, Check::tuple> {};
// *args and **kwargs (the star parameters carry no check).
template <> struct Arg<py::args> : ExactArg<py::args, Check::any> {};
template <> struct Arg<py::kwargs> : ExactArg<py::kwargs, Check::any> {};
template <>
struct Arg<double> {
    static double get(const Slot &s) { return s.real; }
    static constexpr bool accepts(Check c) { return c == Check::real; }
    static constexpr bool holds_none = false;
};
template <>
struct Arg<std::optional<double>> {
    static std::optional<double> get(const Slot &s) {
        if (s.object == Py_None) return std::nullopt;
        return PyFloat_AS_DOUBLE(s.object);
    }
    static constexpr bool accepts(Check c) { return c == Check::real_or_none; }
};
// Text as UTF-8 bytes.  Lone surrogates, which Python text may hold, pass
// through unchanged (encoded and decoded with "surrogatepass"), so texts built
// in C++ from Python text round-trip exactly.
std::string utf8(py::handle text);
py::str from_utf8(const std::string &utf8);

template <>
struct Arg<std::string> {
    static std::string get(const Slot &s) { return utf8(s.object); }
    static constexpr bool accepts(Check c) { return c == Check::text; }
    static constexpr bool holds_none = false;
};
// Truth value of any object, as `if value:` reads it.
bool truthy(py::handle value);

template <>
struct Arg<bool> {  // the parameter's truth value
    static bool get(const Slot &s) { return truthy(s.object); }
    static constexpr bool accepts(Check c) { return c == Check::any; }
};
template <class T>
struct Arg<std::optional<T>> {  // a checked parameter whose default is none
    static std::optional<T> get(const Slot &s) {
        if (s.object == Py_None) return std::nullopt;
        return Arg<T>::get(s);
    }
    static constexpr bool accepts(Check c) { return Arg<T>::accepts(c); }
    static constexpr bool holds_none = true;
};

template <class T>
constexpr bool holds_none() {
    if constexpr (requires { Arg<T>::holds_none; })
        return Arg<T>::holds_none;
    else
        return true;
}

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

namespace detail {

using Erased = void (*)();
using Invoker = PyObject *(*)(Erased fn, const Slot *slots);

// How the body's C++ parameter type fits its declared parameter.
struct ParamFit {
    bool accepts;     // the type fits the declared check
    bool holds_none;  // the type can receive none
};

struct FunctionDefinition {
    std::string name;
    std::string qualname;
    const char *doc = nullptr;
    std::vector<Param> params;
    py::object return_annotation;
    py::object globals;  // the defining module's namespace; null: the one global() reads now
    Erased fn = nullptr;
    Invoker invoke = nullptr;
    std::vector<ParamFit> (*fits)(const std::vector<Param> &) = nullptr;  // empty: arity mismatch
};

template <class R, class... A, std::size_t... I>
PyObject *invoke_unpacked(R (*fn)(A...), const Slot *slots, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        fn(Arg<std::decay_t<A>>::get(slots[I])...);
        Py_RETURN_NONE;
    } else if constexpr (std::is_base_of_v<py::object, R>) {
        return fn(Arg<std::decay_t<A>>::get(slots[I])...).release().ptr();
    } else if constexpr (std::is_same_v<R, py::handle>) {
        return fn(Arg<std::decay_t<A>>::get(slots[I])...).inc_ref().ptr();
    } else {
        return py::cast(fn(Arg<std::decay_t<A>>::get(slots[I])...)).release().ptr();
    }
}

template <class R, class... A>
void describe(FunctionDefinition &definition, R (*fn)(A...)) {
    definition.fn = reinterpret_cast<Erased>(fn);
    definition.invoke = [](Erased f, const Slot *slots) -> PyObject * {
        return invoke_unpacked(reinterpret_cast<R (*)(A...)>(f), slots, std::index_sequence_for<A...>{});
    };
    definition.fits = [](const std::vector<Param> &params) {
        std::vector<ParamFit> fits;
        if (params.size() != sizeof...(A)) return fits;
        std::size_t i = 0;
        (fits.push_back({Arg<std::decay_t<A>>::accepts(params[i++].check), holds_none<std::decay_t<A>>()}), ...);
        return fits;
    };
}

// A built-in method's entry point, one per body (see Class::def_builtin):
// calls reach the body through `binder`, the glue function of the method's
// declaration, which binds keyword calls and words the errors.
using BuiltinCall = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *call_builtin(PyObject *binder, PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

template <auto Body>
struct BuiltinMethod {
    static inline PyObject *binder = nullptr;  // kept for the process
    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        return call_builtin(binder, self, args, nargs, kwnames);
    }
};

// The method definition of a built-in method whose declaration `binder`
// holds, entered through `call`; `slot` is the body's binder (a second
// class with the same body must declare the same method).
PyMethodDef *builtin_method(py::object binder, PyObject *&slot, BuiltinCall call);

// Builds the function object (a vectorcall type of this module).  The
// declaration is checked first: a fault in it (a parameter list Python would
// not compile, a C++ type that does not fit its parameter, a none default
// the body cannot receive) is a std::logic_error naming the function.
py::object make_function(FunctionDefinition definition, py::handle module_name);

template <class F>
py::object function_in(py::object globals, py::handle module_name, std::string name, std::string qualname, F fn,
                       std::vector<Param> params, const char *doc, py::object return_annotation) {
    FunctionDefinition definition;
    definition.name = std::move(name);
    definition.qualname = std::move(qualname);
    definition.doc = doc;
    definition.params = std::move(params);
    definition.return_annotation = std::move(return_annotation);
    definition.globals = std::move(globals);
    describe(definition, +fn);
    return make_function(std::move(definition), module_name);
}

}  // namespace detail

// A function object with a Python parameter list whose body is `fn`.  `fn` is
// a plain function or a captureless lambda whose parameters follow the
// declared list one to one (py::str for text, double for real, py::object
// for anything, std::optional<...> where the default is none, py::args and
// py::kwargs for the star parameters).  Not bound anywhere.  Like a nested
// `def`, it takes as its globals the namespace global() reads where it is
// made (that of the function or module code running).
template <class F>
py::object function(py::handle module_name, std::string name, std::string qualname, F fn, std::vector<Param> params,
                    const char *doc = nullptr, py::object return_annotation = {}) {
    return detail::function_in({}, module_name, std::move(name), std::move(qualname), fn, std::move(params), doc,
                               std::move(return_annotation));
}

// Defines `name` in module `m`, like a `def` at module level: its body's
// global() lookups read `m`'s namespace.
template <class F>
py::object def(py::module_ &m, const char *name, F fn, std::vector<Param> params, const char *doc = nullptr,
               py::object return_annotation = {}) {
    py::object f = detail::function_in(m.attr("__dict__"), m.attr("__name__"), name, name, fn, std::move(params), doc,
                                       std::move(return_annotation));
    m.attr(name) = f;
    return f;
}

// ---------------------------------------------------------------------------
// Classes on outside bases
// ---------------------------------------------------------------------------

// The builtins module's `name`, read at call time.
py::object builtin(const char *name);

// Builds a class as a `class` statement does:
//     glue::Class cls(m, "VornixDataset", py::make_tuple(torch_dataset));
//     cls.def("__len__", &dataset_len, {glue::any("self")});
//     py::object VornixDataset = cls.finish();
// The bases go through their __mro_entries__ (types.resolve_bases; when that
// changes them, the bases as given are kept as __orig_bases__, so generic
// bases such as typing.Generic[T] work); the metaclass is the one given as the
// keyword "metaclass" or else the most derived of the bases' metaclasses; its
// __prepare__ makes the namespace that collects the body in definition order;
// the other keywords reach the metaclass and __init_subclass__, as the
// keywords of a class statement do.
class Class {
public:
    Class(py::module_ &module, const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr,
          py::dict keywords = py::dict());

    template <class F>
    Class &def(const char *name, F fn, std::vector<Param> params, const char *doc = nullptr,
               py::object return_annotation = {}) {
        return attr(name, method(name, fn, std::move(params), doc, std::move(return_annotation)));
    }
    template <class F>
    Class &def_static(const char *name, F fn, std::vector<Param> params, const char *doc = nullptr) {
        return attr(name, builtin("staticmethod")(method(name, fn, std::move(params), doc)));
    }
    // A function of the class body (qualified name "Class.name", the class's
    // module as its globals) that is not entered yet: for a decorated method,
    //     cls.attr("check", field_validator("name")(glue::builtin("classmethod")(cls.method("check", ...))));
    template <class F>
    py::object method(const char *name, F fn, std::vector<Param> params, const char *doc = nullptr,
                      py::object return_annotation = {}) {
        py::object made = detail::function_in(module_.attr("__dict__"), module_.attr("__name__"), name,
                                              name_ + "." + name, fn, std::move(params), doc,
                                              std::move(return_annotation));
        methods_.push_back(made);
        return made;
    }
    // A method that the interpreter calls as it calls a method of a built-in
    // type, for the few methods that run once per element of a long stream.
    // It is a method descriptor (as list.append is), whose calls the
    // interpreter specialises to reach the body directly, where a glue
    // function's call takes the generic path.  The parameters are required
    // ones, self first; calls bind and check them as for def, with the same
    // errors.  Unlike a def method it has no __defaults__ or __dict__, gives
    // its signature as __text_signature__, refuses a self that is not an
    // instance of the class, and its body has neither module globals (global()
    // raises RuntimeError) nor a defining class, as a built-in has neither.
    //     cls.def_builtin<add>("add", {glue::any("self"), glue::mapping("log_entry")}, doc);
    template <auto Body>
    Class &def_builtin(const char *name, std::vector<Param> params, const char *doc = nullptr) {
        py::object binder = detail::function_in(module_.attr("__dict__"), module_.attr("__name__"), name,
                                                name_ + "." + name, Body, std::move(params), doc, {});
        using Entry = detail::BuiltinMethod<Body>;
        builtins_.push_back(detail::builtin_method(std::move(binder), Entry::binder, &Entry::call));
        return attr(name, py::none());  // holds the method's place in the body until finish()
    }

    // Any other entry of the class body (a constant, a property, a decorated method).
    Class &attr(const char *name, py::object value);

    // Creates the class, binds it in the module and returns it.  Each
    // function the body made learns the class, as its __class__ cell
    // (glue::defining_class(), glue::super(self)).
    py::object finish();

    // The class's qualified name, for names made inside its methods.
    const std::string &qualname() const { return name_; }

private:
    py::module_ module_;
    std::string name_;
    py::tuple given_bases_;
    py::tuple bases_;
    py::object meta_;
    py::object namespace_;
    py::dict keywords_;
    std::vector<py::object> methods_;  // the functions made for the body
    std::vector<PyMethodDef *> builtins_;  // its built-in methods, made into descriptors by finish()
};

// The class whose body made the running method (its `__class__`): each
// module object's class, also after the module is imported again.
// RuntimeError "super(): __class__ cell not found" outside such a method.
py::object defining_class();

// super() in the running method: super(__class__, self), for methods that
// extend their outside base.
py::object super(py::handle self);

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

// Defines the extension module `name` (exports PyInit_name):
//     GLUE_MODULE(inspect, m) { m.attr("ast") = glue::import("ast"); ... }
// Like PYBIND11_MODULE, but an error raised while the module loads (an
// import that fails, say) reaches the importer unchanged, as it does for a
// Python module.  The module is defined in multiple phases, so importing it
// again (after removing it from sys.modules) runs the body again on a new
// module object; each function keeps the namespace of the module object it
// was defined in.
#define GLUE_MODULE(name, variable)                                                                 \
    static void glue_init_##name(::pybind11::module_ &);                                            \
    static int glue_exec_##name(PyObject *module) { return ::glue::detail::exec_module(module, &glue_init_##name); } \
    PYBIND11_PLUGIN_IMPL(name) { return ::glue::detail::module_definition(PYBIND11_TOSTRING(name), &glue_exec_##name); } \
    void glue_init_##name(::pybind11::module_ &variable)

namespace detail {
int exec_module(PyObject *module, void (*init)(py::module_ &));
PyObject *module_definition(const char *name, int (*exec)(PyObject *));
}  // namespace detail

// While it lives, module code runs in `module`'s namespace (a module or a
// namespace mapping): global() reads it and the functions and classes made
// meanwhile belong to it.
class ModuleScope {
public:
    explicit ModuleScope(py::handle module);
    ~ModuleScope();
    ModuleScope(const ModuleScope &) = delete;
    ModuleScope &operator=(const ModuleScope &) = delete;

private:
    py::object namespace_;
    PyObject *previous_;
};

// Makes `m`'s namespace the one global() reads outside any glue function or
// module body (GLUE_MODULE does it for the module object being loaded).
void init_module(py::module_ &m);

// A module-level name looked up at call time (so a rebinding takes effect),
// then in the builtins, as a Python global lookup does; NameError as the
// interpreter raises it when the name is in neither.  The namespace read:
// while a glue function runs, that of the module object it was defined in;
// while a module body runs (GLUE_MODULE, or a ModuleScope), that module's;
// elsewhere (a thread of the module's own, say) that of the module object of
// this extension loaded last.
py::object global(const char *name);

// The module named `name`, imported when needed; for a dotted name the
// submodule itself (as importlib.import_module gives it, not the top-level
// package that the statement `import a.b` binds).
py::object import(const char *name);

// `from module import name`, with the interpreter's ImportError ("cannot
// import name ...") when the module has no such name or submodule.
py::object import_from(const char *module, const char *name);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// The exception being handled in a `catch (...)` block, as a Python error
// (C++ exceptions are translated the way pybind11 translates them).  A
// forced unwind (the interpreter ending this thread) passes on.
py::error_already_set caught();

// An exception taken out of its `catch` block, so that the code acting on it
// (any call into Python) runs after the handler has ended:
//     std::optional<glue::Escaped> escaped;
//     try { body(); } catch (...) { escaped.emplace(); }
//     if (escaped) { ...escaped->error()...; escaped->rethrow(); }
// The interpreter may end a thread by a forced unwind inside any call into
// Python, and one that starts while a handler is active terminates the process.
class Escaped {
public:
    Escaped() : error_(caught()), exception_(std::current_exception()) {}  // inside a catch block only
    const py::error_already_set &error() const { return error_; }
    // The exception as it was thrown.
    [[noreturn]] void rethrow() const { std::rethrow_exception(exception_); }

private:
    py::error_already_set error_;
    std::exception_ptr exception_;
};

// True when the caught error belongs to the `Exception` family (interrupts and
// exit requests do not).
bool is_exception(const py::error_already_set &e);

// `try: body()` / `except Exception as e`: the error of the Exception family
// that the body raised, none when it ran to its end; interrupts and exit
// requests pass on as they were thrown.  The C++ handler has ended when this
// returns, so the caller may act on the error.
template <class Body>
std::optional<py::error_already_set> exception_from(Body &&body) {
    std::optional<Escaped> escaped;
    try {
        body();
    } catch (...) {
        escaped.emplace();
    }
    if (!escaped) return std::nullopt;
    if (!is_exception(escaped->error())) escaped->rethrow();
    return escaped->error();
}

// Raises `type(prefix + str(caught))` with the caught error as its implicit
// context: `raise type(prefix + str(e))` inside `except ... as e`.
[[noreturn]] void raise_with_text_of(const py::error_already_set &caught, py::handle type, std::string_view prefix);

// Raises `type(message)` outside any handler.
[[noreturn]] void raise(py::handle type, const std::string &message);

// The interpreter's print(text), looked up at call time.
void print(py::handle text);
void print(std::string_view text);

// `item in container` (membership as the `in` operator tests it).
bool contains(py::handle container, py::handle item);

// Comparisons read for their truth (`op` is Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT
// or Py_GE).  They differ only for == and != between an object and itself:
//   * compare: `if a == b:` as the operator reads it, the operands' own answer
//     (a NaN differs from itself) — what a comparison written in the source needs;
//   * compare_identity_first: the comparison containers and min, max and sorted
//     make of their items (`x in list`, `[a] == [b]`): an object always equals
//     itself, whatever its __eq__ says (PyObject_RichCompareBool; pybind11's
//     `a < b` and `a.equal(b)` on handles are the same).
bool compare(py::handle a, py::handle b, int op);
bool compare_identity_first(py::handle a, py::handle b, int op);

// The new reference that a C API call returned, or the error it raised
// (thrown) when it returned null.
inline py::object checked(PyObject *new_reference) {
    if (!new_reference) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(new_reference);
}

// The caught error's traceback, none when it has none.
py::object traceback_of(const py::error_already_set &e);

// While it lives, `e` is the exception being handled, as inside an `except`
// block: an error raised meanwhile takes it as its context.
class Handling {
public:
    explicit Handling(const py::error_already_set &e);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *trace_ = nullptr;
};

// `try: return body()` / `except <catch_type> as e: raise type(prefix + str(e))`:
// an error of the family `catch_type` (PyExc_Exception: any but interrupts and
// exit requests) that leaves the body is replaced, with it as the context.
template <class Body>
auto replace_error(py::handle catch_type, py::handle type, std::string_view prefix, Body &&body)
    -> decltype(body()) {
    std::optional<Escaped> escaped;
    try {
        return body();
    } catch (...) {
        escaped.emplace();
    }
    if (!escaped->error().matches(catch_type)) escaped->rethrow();
    raise_with_text_of(escaped->error(), type, prefix);
}

// Best-effort report of a caught error: one line "prefix + exception text",
// made and printed (the builtin print) while the error is being handled.
void report(std::string_view prefix, const py::error_already_set &e);
// How a printer reads the line it is given: as plain text (logging, the
// builtin print) or as Rich markup (Rich's print, a console's print).
enum class Printer { plain, rich_markup };

// rich.markup.escape(text): the text as Rich markup that shows it as written.
// Safe on threads that the interpreter's shutdown may end (the calls are guarded).
py::object markup_escaped(py::handle text);

// The same line through any printer: the prefix as given, the error text
// escaped for a Rich printer (the prefix may carry markup of its own; an
// error's text never does), so that a "[/...]" in the text shows as written.
void report_with(py::handle printer, Printer kind, std::string_view prefix, const py::error_already_set &e);

// Runs `body`; an error of the Exception family is reported as the printed
// line "prefix + error text" and `fallback(error)` gives the result, both
// while the error is being handled (as in an `except` block).  Interrupts and
// requests to exit pass through.
template <class Body, class Fallback>
auto best_effort(std::string_view prefix, Body &&body, Fallback &&fallback) -> decltype(body()) {
    std::optional<Escaped> escaped;
    try {
        return body();
    } catch (...) {
        escaped.emplace();
    }
    const py::error_already_set &error = escaped->error();
    if (!is_exception(error)) escaped->rethrow();
    Handling handling(error);
    report(prefix, error);
    return fallback(error);
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------

namespace detail {
// The manager's __enter__ and __exit__, looked up on its type and bound, as
// the with statement takes them; its TypeError when either is missing.
std::pair<py::object, py::object> context_methods(py::handle manager);

// The with statement's steps, each call into the manager made by
// `call(method, args...)` and the truth of __exit__'s answer read by `truth`.
template <class Call, class Truth, class Body>
void with_calls(py::handle manager, Call &&call, Truth &&truth, Body &&body) {
    auto [enter, exit] = context_methods(manager);
    py::object value = call(enter);
    std::optional<Escaped> escaped;
    try {
        if constexpr (std::is_invocable_v<Body &, py::object>)
            body(value);
        else
            body();
    } catch (...) {
        escaped.emplace();
    }
    if (!escaped) {
        py::object none = py::none();
        call(exit, none, none, none);
        return;
    }
    const py::error_already_set &error = escaped->error();
    bool suppressed;
    {
        Handling handling(error);
        suppressed = truth(call(exit, error.type(), error.value(), traceback_of(error)));
    }
    if (!suppressed) throw error;
}
}  // namespace detail

// `with manager: body()`, or `with manager as value: body(value)` for a body
// that takes the value __enter__ returned.  __exit__ gets the error that
// leaves the body (which is being handled meanwhile, so an error of __exit__
// takes it as context), and the error passes unless __exit__ answers true.
template <class Body>
void with_context(py::handle manager, Body &&body) {
    detail::with_calls(
        manager, [](py::handle method, auto &&...args) -> py::object { return method(args...); },
        [](py::handle answer) { return truthy(answer); }, body);
}

// `try: body() finally: final_step()`: while an error leaves the body,
// final_step runs with that error being handled (an error of its own takes
// it as context and replaces it).
template <class Body, class Final>
void try_finally(Body &&body, Final &&final_step) {
    std::optional<Escaped> escaped;
    try {
        body();
    } catch (...) {
        escaped.emplace();
    }
    if (!escaped) {
        final_step();
        return;
    }
    {
        Handling handling(escaped->error());
        final_step();
    }
    throw escaped->error();
}

// `with file: return use(file)` for a file object just opened: the file is
// closed as soon as `use` returns or fails.
template <class Use>
py::object with_file(py::object file, Use &&use) {
    py::object result;
    with_context(file, [&] { result = use(file); });
    return result;
}

}  // namespace glue
