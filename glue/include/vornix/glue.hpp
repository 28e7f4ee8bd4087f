// Interpreter glue shared by every extension module of vornix_sdk.fast.
//
// pybind11 is the object layer (handles, attributes, calls, errors, the GIL).
// This header adds what it lacks for modules that must look and behave like
// the Python code they replace:
//   * functions with a declared Python parameter list (positional, keyword-only,
//     *args, **kwargs, defaults), CPython's own wording for wrong calls, the
//     exact-type argument checks, and the introspection surface of a Python
//     function (__name__, __qualname__, __doc__, __defaults__, __signature__...);
//   * classes built through the interpreter on outside bases;
//   * module definition (GLUE_MODULE), module globals looked up at call time,
//     `import` and `from ... import` as the statements behave;
//   * raising an error in place of a caught one (implicit context), the
//     best-effort "prefix + exception text" reports, and the `with` statement.
#pragma once

#include <pybind11/pybind11.h>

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

template <class T>
struct Arg;  // Arg<T>::get(slot) and Arg<T>::accepts(check, default_is_none)

template <class T>
struct HandleArg {
    static T get(const Slot &s) { return py::reinterpret_borrow<T>(s.object); }
};
// A pybind11 handle type for a parameter declared with one exact-type check.
template <class T, Check Declared>
struct ExactArg : HandleArg<T> {
    static constexpr bool accepts(Check c) { return c == Declared; }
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
};
// Truth value of any object, as `if value:` reads it.
bool truthy(py::handle value);

template <>
struct Arg<bool> {  // truthiness of any value, as `if x:` reads it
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
};

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

namespace detail {

using Erased = void (*)();
using Invoker = PyObject *(*)(Erased fn, const Slot *slots);

struct FunctionDefinition {
    std::string name;
    std::string qualname;
    const char *doc = nullptr;
    std::vector<Param> params;
    py::object return_annotation;
    Erased fn = nullptr;
    Invoker invoke = nullptr;
    std::vector<bool> (*accepts)(const std::vector<Param> &) = nullptr;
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
    definition.accepts = [](const std::vector<Param> &params) {
        std::vector<bool> ok;
        if (params.size() != sizeof...(A)) return ok;  // empty: arity mismatch
        std::size_t i = 0;
        (ok.push_back(Arg<std::decay_t<A>>::accepts(params[i++].check)), ...);
        return ok;
    };
}

// Builds the function object (a vectorcall type of this module).
py::object make_function(FunctionDefinition definition, py::handle module_name);

}  // namespace detail

// A function object with a Python parameter list whose body is `fn`.  `fn` is
// a plain function or a captureless lambda whose parameters follow the
// declared list one to one (py::str for text, double for real, py::object
// for anything, std::optional<...> where the default is none, py::args and
// py::kwargs for the star parameters).  Not bound anywhere.
template <class F>
py::object function(py::handle module_name, std::string name, std::string qualname, F fn, std::vector<Param> params,
                    const char *doc = nullptr, py::object return_annotation = {}) {
    detail::FunctionDefinition definition;
    definition.name = std::move(name);
    definition.qualname = std::move(qualname);
    definition.doc = doc;
    definition.params = std::move(params);
    definition.return_annotation = std::move(return_annotation);
    detail::describe(definition, +fn);
    return detail::make_function(std::move(definition), module_name);
}

// Defines `name` in module `m`, like a `def` at module level.
template <class F>
py::object def(py::module_ &m, const char *name, F fn, std::vector<Param> params, const char *doc = nullptr,
               py::object return_annotation = {}) {
    py::object f = function(m.attr("__name__"), name, name, fn, std::move(params), doc, std::move(return_annotation));
    m.attr(name) = f;
    return f;
}

// ---------------------------------------------------------------------------
// Classes on outside bases
// ---------------------------------------------------------------------------

// Collects a class body in definition order and builds the class through its
// metaclass, as a `class` statement does:
//     glue::Class cls(m, "VornixDataset", py::make_tuple(torch_dataset));
//     cls.def("__len__", &dataset_len, {glue::any("self")});
//     py::object VornixDataset = cls.finish();
class Class {
public:
    Class(py::module_ &module, const char *name, py::tuple bases = py::tuple(), const char *doc = nullptr);

    template <class F>
    Class &def(const char *name, F fn, std::vector<Param> params, const char *doc = nullptr,
               py::object return_annotation = {}) {
        return attr(name, method(name, fn, std::move(params), doc, std::move(return_annotation)));
    }
    template <class F>
    Class &def_static(const char *name, F fn, std::vector<Param> params, const char *doc = nullptr) {
        return attr(name, builtin("staticmethod")(method(name, fn, std::move(params), doc)));
    }
    template <class F>
    Class &def_classmethod(const char *name, F fn, std::vector<Param> params, const char *doc = nullptr) {
        return attr(name, builtin("classmethod")(method(name, fn, std::move(params), doc)));
    }
    // Any other entry of the class body (a constant, a property, an annotation mapping).
    Class &attr(const char *name, py::object value);

    // Creates the class, binds it in the module and returns it.
    py::object finish();

    const std::string &qualname() const { return name_; }

private:
    template <class F>
    py::object method(const char *name, F fn, std::vector<Param> params, const char *doc, py::object ret = {}) {
        return function(module_.attr("__name__"), name, name_ + "." + name, fn, std::move(params), doc, std::move(ret));
    }
    static py::object builtin(const char *name);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::object namespace_;
    py::dict keywords_;
};

// super(cls, self), for methods that extend their outside base.
py::object super(py::handle cls, py::handle self);

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

// Defines the extension module `name` (exports PyInit_name):
//     GLUE_MODULE(inspect, m) { m.attr("ast") = glue::import("ast"); ... }
// Like PYBIND11_MODULE, but an error raised while the module loads (an
// import that fails, say) reaches the importer unchanged, as it does for a
// Python module, and the module's namespace is remembered for global().
#define GLUE_MODULE(name, variable)                                                                 \
    static void glue_init_##name(::pybind11::module_ &);                                            \
    static int glue_exec_##name(PyObject *module) { return ::glue::detail::exec_module(module, &glue_init_##name); } \
    PYBIND11_PLUGIN_IMPL(name) { return ::glue::detail::module_definition(PYBIND11_TOSTRING(name), &glue_exec_##name); } \
    void glue_init_##name(::pybind11::module_ &variable)

namespace detail {
int exec_module(PyObject *module, void (*init)(py::module_ &));
PyObject *module_definition(const char *name, int (*exec)(PyObject *));
}  // namespace detail

// Makes `m`'s namespace the one global() reads (GLUE_MODULE does it for the
// module being loaded).
void init_module(py::module_ &m);

// A module-level name looked up at call time (so a rebinding takes effect);
// NameError as the interpreter raises it when the name is missing.
py::object global(const char *name);

// `import name` (absolute import).
py::object import(const char *name);

// `from module import name`, with the interpreter's ImportError ("cannot
// import name ...") when the module has no such name or submodule.
py::object import_from(const char *module, const char *name);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// The exception being handled in a `catch (...)` block, as a Python error
// (C++ exceptions are translated the way pybind11 translates them).
py::error_already_set caught();

// True when the caught error belongs to the `Exception` family (interrupts and
// exit requests do not).
bool is_exception(const py::error_already_set &e);

// str() of the caught error's value.
std::string text_of(const py::error_already_set &e);

// Raises `type(message)` with the caught error as its implicit context, as a
// `raise` inside an `except` block does.
[[noreturn]] void raise_in_except(const py::error_already_set &caught, py::handle type, const std::string &message);

// Raises `type(message)` outside any handler.
[[noreturn]] void raise(py::handle type, const std::string &message);

// The interpreter's print(text), looked up at call time.
void print(py::handle text);
void print(std::string_view text);

// `item in container` (membership as the `in` operator tests it).
bool contains(py::handle container, py::handle item);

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

// Best-effort report of a caught error: one line "prefix + exception text".
enum class Channel { print, log_error };
void report(std::string_view prefix, const py::error_already_set &e, Channel channel = Channel::print,
            bool with_traceback = false);
// The same line through any printer (a Rich console's print, say).
void report_with(py::handle printer, std::string_view prefix, const py::error_already_set &e);

// Runs `body`; an error of the Exception family is reported as the printed
// line "prefix + error text" and `fallback(error)` gives the result.
// Interrupts and requests to exit pass through.
template <class Body, class Fallback>
auto best_effort(std::string_view prefix, Body &&body, Fallback &&fallback) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        py::error_already_set e = caught();
        if (!is_exception(e)) throw;
        report(prefix, e);
        return fallback(e);
    }
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------

// `with manager: body()`: __exit__ gets the error that leaves the body (which
// is being handled meanwhile, so an error of __exit__ takes it as context), and
// the error passes unless __exit__ answers true.
template <class Body>
void with_context(py::handle manager, Body &&body) {
    py::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    try {
        body();
    } catch (...) {
        py::error_already_set error = caught();
        bool suppressed;
        {
            Handling handling(error);
            suppressed = truthy(exit(error.type(), error.value(), traceback_of(error)));
        }
        if (!suppressed) throw error;
        return;
    }
    exit(py::none(), py::none(), py::none());
}

// `try: body() finally: final_step()`: while an error leaves the body,
// final_step runs with that error being handled (an error of its own takes
// it as context and replaces it).
template <class Body, class Final>
void try_finally(Body &&body, Final &&final_step) {
    try {
        body();
    } catch (...) {
        py::error_already_set error = caught();
        {
            Handling handling(error);
            final_step();
        }
        throw error;
    }
    final_step();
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
