/*
 * Makes C++ bodies look like Python functions, methods, classes and modules. make_function
 * compiles a parameter list into a Signature and stores it in a Function object; a call then binds
 * its arguments to slots, checks them and runs the body through run_as. The thread-local `running`
 * says whose body is executing, and global(), defining_class() and super() depend on it, so
 * whatever sets it must put the earlier value back. Errors travel as C++ exceptions inside and
 * become Python errors at the entry points called by the interpreter.
 */
#include "vornix/glue.hpp"
#include "vornix/thread_calls.hpp"

#include <pybind11/detail/exception_translation.h>
#include <structmember.h>

#include <array>
#include <bit>
#include <cstdint>
#include <stdexcept>

namespace glue {

namespace {

// Each call has an array of this many slots on the stack, and Call marks owned slots in a 64-bit
// mask. compile_signature refuses a list of 49 parameters when the function is defined, so binding
// needs no bounds test.
constexpr std::size_t kMaxSlots = 48;

// Module namespaces (owned by the functions and scopes that set them; the
// one loaded last is kept for the process).
PyObject *loaded_namespace = nullptr;  // of the module object of this library loaded last

// What runs on this thread, kept together so that a call reaches it at one address.
struct Running {
    // Null outside such a body, and then current_namespace falls back to loaded_namespace. The
    // pointer is borrowed: the function or the ModuleScope that set it keeps the dict alive.
    PyObject *globals = nullptr;   // the namespace of the function or module body running
    PyObject *function = nullptr;  // the glue function whose body runs (borrowed)
    PyObject *builtin = nullptr;   // or the binder of the built-in method whose body runs (borrowed)
};
// Each thread starts with three nulls, so C++ code on a new thread that has not entered a glue
// function reads globals from the module loaded last.
thread_local Running running;

PyObject *current_namespace() { return running.globals ? running.globals : loaded_namespace; }

// Tells a default of None from no default at all: the handle is null in the second case and is
// tested first.
bool default_is_none(const Param &p) { return p.default_value && p.default_value.is_none(); }

PyTypeObject *expected_type(Check c) {
    // `real` has an entry here, but compile_signature sends such parameters to conversion instead
    // of the exact check. Null stands for a check that accepts anything.
    switch (c) {
    case Check::text: return &PyUnicode_Type;
    case Check::integer: return &PyLong_Type;
    case Check::list: return &PyList_Type;
    case Check::mapping: return &PyDict_Type;
    case Check::set: return &PySet_Type;
    case Check::tuple: return &PyTuple_Type;
    case Check::real:
    case Check::real_or_none: return &PyFloat_Type;
    case Check::any: break;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The compiled parameter list of one function
// ---------------------------------------------------------------------------

struct Signature {
    std::vector<Param> params;          // declaration order, without the `*` marker
    std::vector<py::object> names;      // interned names, same order (released with the function)
    std::vector<std::size_t> positional;    // declaration indices of positional-or-keyword params
    std::vector<std::size_t> keyword_only;  // declaration indices of keyword-only params
    std::vector<std::size_t> reals;         // declaration indices of real params (converted to doubles)
    std::vector<std::pair<std::size_t, PyTypeObject *>> exact;  // params with an exact-type check, and the type
    // Index into params of the `*args` entry, or -1 when there is none; var_keyword works alike
    // for `**kwargs`.
    std::ptrdiff_t var_positional = -1;
    std::ptrdiff_t var_keyword = -1;
    bool simple = false;                    // positional-or-keyword params only: the fast path applies
};

Signature compile_signature(std::vector<Param> declared, const std::string &qualname) {
    // For `a, b=1, *, c, **kw` the marker is dropped and the indices are a 0, b 1, c 2, kw 3:
    // positional holds {0, 1}, keyword_only {2}, var_keyword is 3 and simple is false. A faulty
    // declaration throws std::logic_error, so it shows up when the function is defined and not at
    // a call.
    Signature sig;
    bool keyword_only = false;
    bool seen_default = false;
    for (auto &p : declared) {
        if (p.kind == Param::Kind::keyword_marker) {
            keyword_only = true;
            continue;
        }
        std::size_t index = sig.params.size();
        switch (p.kind) {
        case Param::Kind::var_positional:
            if (sig.var_positional >= 0 || keyword_only) throw std::logic_error(qualname + ": misplaced *args");
            sig.var_positional = static_cast<std::ptrdiff_t>(index);
            // What follows `*args` can be given by keyword only, just as after a bare `*`.
            keyword_only = true;
            break;
        case Param::Kind::var_keyword:
            if (sig.var_keyword >= 0) throw std::logic_error(qualname + ": duplicate **kwargs");
            sig.var_keyword = static_cast<std::ptrdiff_t>(index);
            break;
        default:
            if (sig.var_keyword >= 0) throw std::logic_error(qualname + ": parameter after **kwargs");
            if (keyword_only) {
                // The kind is rewritten because make_function and get_signature read it later to
                // choose between __defaults__ and __kwdefaults__.
                p.kind = Param::Kind::keyword_only;
                sig.keyword_only.push_back(index);
            } else {
                if (p.default_value) {
                    seen_default = true;
                } else if (seen_default) {
                    throw std::logic_error(qualname + ": non-default parameter follows default parameter");
                }
                sig.positional.push_back(index);
            }
        }
        for (const Param &earlier : sig.params)
            if (std::string_view(earlier.name) == p.name)
                throw std::logic_error(qualname + ": duplicate argument '" + p.name + "' in function definition");
        sig.names.push_back(checked(PyUnicode_InternFromString(p.name)));
        sig.params.push_back(std::move(p));
    }
    if (sig.params.size() > kMaxSlots) throw std::logic_error(qualname + ": too many parameters");
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        Check c = sig.params[i].check;
        // `real` converts, so an int is accepted there. `real_or_none` goes to the exact checks
        // instead and takes a float or None, not an int.
        if (c == Check::real) sig.reals.push_back(i);
        if (c != Check::any && c != Check::real) sig.exact.emplace_back(i, expected_type(c));
    }
    sig.simple = sig.var_positional < 0 && sig.var_keyword < 0 && sig.keyword_only.empty();
    return sig;
}

// ---------------------------------------------------------------------------
// The function object
// ---------------------------------------------------------------------------

struct Function {
    // The header has to come first: as_function and the interpreter treat the same address as a
    // PyObject and as a Function.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Null until something asks for it; the generic `__dict__` code finds this field through the
    // offset published in function_members.
    PyObject *dict;
    PyObject *weakrefs;
    // Introspection, all owned references.
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;     // tuple or null; what calls use, as __defaults__ on a Python function
    PyObject *kwdefaults;   // dict or null
    PyObject *annotations;  // dict or null
    // run_as puts this in `running` for the length of a call, so global() in the body reads the
    // defining module's names whoever the caller is.
    PyObject *globals;      // the namespace of the module object that defined the function
    PyObject *defining_class;  // the class whose body made the function (its __class__), or null
    // Behaviour.
    Signature *sig;
    detail::Erased fn;
    detail::Invoker invoke;
};

Function *as_function(PyObject *o) { return reinterpret_cast<Function *>(o); }

// Counted from the current tuple and not from the Signature, because Python code may assign
// `__defaults__` at run time.
Py_ssize_t default_count(const Function *f) { return f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0; }

// CPython's wording for calls that do not fit the parameter list
// (ceval.c: too_many_positional, missing_arguments, format_missing).

void too_many_positional(const Function *f, Py_ssize_t given, const Slot *slots) {
    // For `f(a, b=1)` called with three values, argcount is 2 and defcount 1, which gives "f()
    // takes from 1 to 2 positional arguments but 3 were given".
    const Signature &s = *f->sig;
    Py_ssize_t argcount = static_cast<Py_ssize_t>(s.positional.size());
    Py_ssize_t defcount = default_count(f);
    Py_ssize_t kwonly_given = 0;
    for (std::size_t i : s.keyword_only)
        if (slots[i].object) ++kwonly_given;
    py::str takes;
    bool plural;
    if (defcount) {
        plural = true;
        takes = py::str("from {} to {}").format(argcount - defcount, argcount);
    } else {
        plural = argcount != 1;
        takes = py::str(std::to_string(argcount));
    }
    std::string kwonly;
    // Keyword-only arguments that were given are mentioned as well: `f(a, *, k)` called as f(1, 2,
    // k=3) ends in "but 2 positional arguments (and 1 keyword-only argument) were given". This is
    // why the caller binds keywords before it reports a surplus.
    if (kwonly_given) {
        kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%s %s given", f->qualname, takes.ptr(),
                 plural ? "s" : "", given, kwonly.c_str(), given == 1 && !kwonly_given ? "was" : "were");
}

void missing_arguments(const Function *f, const std::vector<std::size_t> &indices, const Slot *slots,
                       const char *kind) {
    // Callers come here with at least one empty slot among `indices`, so the list of names is not
    // empty.
    py::list names;
    for (std::size_t i : indices)
        if (!slots[i].object) names.append(py::repr(f->sig->names[i]));
    Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
    py::str listed;
    if (n == 1) {
        listed = names[0];
    } else if (n == 2) {
        listed = py::str("{} and {}").format(names[0], names[1]);
    } else {
        // Three or more names: for a, b and c the tail is ", 'b', and 'c'" and the joined front is
        // "'a'", giving "'a', 'b', and 'c'".
        py::str tail = py::str(", {}, and {}").format(names[n - 2], names[n - 1]);
        listed = py::str(py::str(", ").attr("join")(names[py::slice(0, n - 2, 1)]) + tail);
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, n, kind,
                 n == 1 ? "" : "s", listed.ptr());
}

// Finds the declaration index of a keyword, -1 when the list has no such name.
std::ptrdiff_t keyword_index(const Signature &s, PyObject *key) {
    // Comparing pointers comes first, since keywords written in Python source are normally
    // interned like the names here. A hit on the name of `*args` or `**kwargs` gives -1, because
    // those cannot be passed by their own name. The test relies on the star kinds coming after
    // keyword_only in the enum.
    for (std::size_t i = 0; i < s.names.size(); ++i)
        if (s.names[i].ptr() == key) return s.params[i].kind <= Param::Kind::keyword_only ? std::ptrdiff_t(i) : -1;
    for (std::size_t i = 0; i < s.names.size(); ++i) {
        if (s.params[i].kind > Param::Kind::keyword_only) continue;
        int eq = PyUnicode_Compare(s.names[i].ptr(), key);
        if (eq == 0) return static_cast<std::ptrdiff_t>(i);
        // PyUnicode_Compare returns -1 for "less" as well as for failure, so the error indicator
        // tells them apart. An error is dropped and the search goes on.
        if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    return -1;
}

// A real parameter's value as a double (any real number, integers included).
bool convert_real(Slot &slot) {
    PyObject *v = slot.object;
    // slot.real receives the double while slot.object keeps the original argument, so an int 2 is
    // stored as 2.0 beside the int itself.
    slot.real = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyFloat_AsDouble(v);
    // -1.0 is a legitimate value too. It counts as a failure only with an error set.
    return !(slot.real == -1.0 && PyErr_Occurred());
}

// The exact-type check of one argument.
bool check_type(const Param &p, PyTypeObject *expected, Slot &slot) {
    PyObject *v = slot.object;
    // The type must match exactly: True is refused for an integer parameter, since its type is
    // bool.
    if (Py_IS_TYPE(v, expected)) {
        if (p.check == Check::real_or_none) slot.real = PyFloat_AS_DOUBLE(v);
        return true;
    }
    // None passes when the declared default is None, even if `__defaults__` has been changed
    // since. For None slot.real is not written.
    if (v == Py_None && (p.check == Check::real_or_none || default_is_none(p))) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                 expected->tp_name, Py_TYPE(v)->tp_name);
    return false;
}

// The conversions of the real parameters come first, as part of taking the
// arguments; then the exact-type checks.  Each runs in declaration order.
bool check_arguments(const Signature &s, Slot *slots) {
    // With an integer parameter declared before a real one and wrong values for both, the error is
    // about the real one, because its conversion runs first.
    for (std::size_t i : s.reals)
        if (!convert_real(slots[i])) return false;
    for (auto [i, type] : s.exact)
        if (!check_type(s.params[i], type, slots[i])) return false;
    return true;
}

// The arguments of one call.  Slots the call owns (the new tuple and dict of
// *args and **kwargs, the defaults taken, which the body may replace on the
// function meanwhile) are released with the call; the others are borrowed
// from the caller.
struct Call {
    static_assert(kMaxSlots <= 64, "one bit per slot");
    // Binding fills the entries of the function's own parameters and no others. The destructor
    // goes by `owned` and does not look at the rest.
    std::array<Slot, kMaxSlots> slots;
    std::uint64_t owned = 0;  // bit i: the call holds a reference to slot i

    void own(std::size_t i, PyObject *new_reference) {
        // Takes over the reference without adding one. The slot must not be owned already, or its
        // earlier reference would be lost.
        slots[i].object = new_reference;
        owned |= std::uint64_t{1} << i;
    }
    ~Call() {
        // `bits & (bits - 1)` clears the lowest set bit: with owned = 0b1010 slot 1 is released,
        // then slot 3.
        for (std::uint64_t bits = owned; bits; bits &= bits - 1) Py_XDECREF(slots[std::countr_zero(bits)].object);
    }
};

// Binds the call's arguments to slots in declaration order, the function's
// current __defaults__ and __kwdefaults__ filling what the call leaves out.
// Returns false with a TypeError set when the call does not fit.
bool bind_arguments(const Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Call &call) {
    // Take `f(a, b=2, *args, k=3)` called as f(1, k=5). Slot a borrows 1, args becomes a new empty
    // tuple, k borrows 5 from the keywords, and b takes 2 from `__defaults__` as an owned
    // reference. On a false return the caller's Call still releases whatever was made up to then.
    const Signature &s = *f->sig;
    Slot *slots = call.slots.data();
    const std::size_t n = s.params.size();
    // Null means "not given". The tests for duplicate, absent and defaulted arguments below depend
    // on it.
    for (std::size_t i = 0; i < n; ++i) slots[i].object = nullptr;
    const Py_ssize_t argcount = static_cast<Py_ssize_t>(s.positional.size());

    // Surplus positional values are left aside here. They go into the `*args` tuple, or are
    // reported after the keywords have been bound.
    Py_ssize_t bound = nargs < argcount ? nargs : argcount;
    for (Py_ssize_t i = 0; i < bound; ++i) slots[s.positional[i]].object = args[i];
    if (s.var_positional >= 0) {
        // Made even without surplus values, so the body receives an empty tuple. The tuple needs
        // references of its own, hence the Py_INCREF before each PyTuple_SET_ITEM.
        PyObject *extra = PyTuple_New(nargs > argcount ? nargs - argcount : 0);
        if (!extra) return false;
        for (Py_ssize_t i = argcount; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(extra, i - argcount, args[i]);
        }
        call.own(static_cast<std::size_t>(s.var_positional), extra);
    }
    PyObject *var_keyword = nullptr;
    if (s.var_keyword >= 0) {
        var_keyword = PyDict_New();
        if (!var_keyword) return false;
        // Owned from the start, so the early returns in the keyword loop release the dict.
        call.own(static_cast<std::size_t>(s.var_keyword), var_keyword);
    }

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Keyword values follow the positional ones in the same array: with nargs 2 and
            // kwnames ("k",) the value of k is args[2].
            PyObject *value = args[nargs + k];
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            std::ptrdiff_t i = keyword_index(s, key);
            if (i < 0) {
                if (var_keyword) {
                    if (PyDict_SetItem(var_keyword, key, value) < 0) return false;
                    continue;
                }
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                return false;
            }
            // Catches a parameter filled both by position and by name, as in f(1, a=2) for `f(a)`.
            if (slots[i].object) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                return false;
            }
            slots[i].object = value;
        }
    }

    if (nargs > argcount && s.var_positional < 0) {
        too_many_positional(f, nargs, slots);
        return false;
    }

    // As the interpreter does: the last len(__defaults__) positional
    // parameters have defaults.
    const Py_ssize_t defcount = default_count(f);
    // With three positional parameters and one default, first_default is 2, and parameter 2 takes
    // defaults[0]. If `__defaults__` is longer than the list, say three values for two parameters,
    // it is -1, required is 0, and parameter 0 takes defaults[1].
    const Py_ssize_t first_default = argcount - defcount;  // may be negative
    const std::size_t required = first_default > 0 ? static_cast<std::size_t>(first_default) : 0;
    if (static_cast<std::size_t>(nargs) < required) {
        for (std::size_t k = static_cast<std::size_t>(nargs); k < required; ++k) {
            if (!slots[s.positional[k]].object) {
                // The whole required range is passed on, so the message names each absent argument
                // and not just the first one found.
                std::vector<std::size_t> head(s.positional.begin(), s.positional.begin() + required);
                missing_arguments(f, head, slots, "positional");
                return false;
            }
        }
    }
    // Without defaults `required` equals the number of positional parameters and the loop does not
    // run, so a null f->defaults is not read.
    for (std::size_t k = required; k < s.positional.size(); ++k) {
        std::size_t i = s.positional[k];
        if (!slots[i].object)
            call.own(i, Py_NewRef(PyTuple_GET_ITEM(f->defaults, static_cast<Py_ssize_t>(k) - first_default)));
    }
    bool missing_kwonly = false;
    for (std::size_t i : s.keyword_only) {
        if (slots[i].object) continue;
        // The lookup gives a borrowed reference, and null both for "no such key" and for an error,
        // so the error indicator is asked before the name counts as missing.
        PyObject *value = f->kwdefaults ? PyDict_GetItemWithError(f->kwdefaults, s.names[i].ptr()) : nullptr;
        if (value)
            call.own(i, Py_NewRef(value));
        else if (PyErr_Occurred())
            return false;
        else
            missing_kwonly = true;
    }
    // Reported after the loop so that one message lists the absent keyword-only arguments
    // together. Slots filled from `__kwdefaults__` are no longer empty and are not listed.
    if (missing_kwonly) {
        missing_arguments(f, s.keyword_only, slots, "keyword-only");
        return false;
    }
    return true;
}

PyObject *run_body(const Function *f, const Slot *slots) {
    try {
        // The interpreter's C frames cannot take a C++ exception, so this is where a body's
        // exceptions stop. The unwinding of a thread being ended is the exception: caught() lets
        // that pass.
        return f->invoke(f->fn, slots);
    } catch (...) {
        caught().restore();  // C++ exceptions become the Python error they translate to
        return nullptr;
    }
}

// Runs the body, `context` being what runs on this thread meanwhile.
PyObject *run_as(const Function *f, const Call &call, Running context) {
    // The previous context is copied to the stack and put back, so nested and recursive calls each
    // return to their own caller's context. Plain statements suffice because run_body reports
    // errors by returning null.
    Running &now = running;
    const Running caller = now;
    now = context;
    PyObject *result = run_body(f, call.slots.data());
    now = caller;
    return result;
}

// Binds the arguments to slots: given all by position to a list without
// defaults or star parameters there is nothing to bind.
bool bind(const Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Call &call) {
    // A list with defaults takes this path too when everything is given: for `f(a, b=1)`, f(1, 2)
    // copies two pointers, while f(1) goes to bind_arguments. The slots are borrowed and `owned`
    // stays 0.
    if (f->sig->simple && !kwnames && static_cast<std::size_t>(nargs) == f->sig->params.size()) {
        for (Py_ssize_t i = 0; i < nargs; ++i) call.slots[i].object = args[i];
        return true;
    }
    return bind_arguments(f, args, nargs, kwnames, call);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Function *f = as_function(self);
    Call call;
    // The recursion guard comes last because a successful entry must be matched by
    // Py_LeaveRecursiveCall. A failed bind or check returns before entering. Either way the
    // destructor of `call` releases the owned slots.
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, call) || !check_arguments(*f->sig, call.slots.data()) ||
        Py_EnterRecursiveCall(" while calling a Python object") != 0)
        return nullptr;
    // The body's global() lookups read the namespace of the function's module.
    PyObject *result = run_as(f, call, {f->globals, self});
    Py_LeaveRecursiveCall();
    return result;
}

// --- type slots -------------------------------------------------------------

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Reading the function from its class gives the function itself; reading it from an instance
    // gives a bound method that passes the instance as first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// The references a function may share in a cycle (its __dict__, defaults,
// globals, its class, ...).
constexpr PyObject *Function::*kCollectable[] = {&Function::dict,        &Function::defaults, &Function::kwdefaults,
                                                 &Function::annotations, &Function::doc,      &Function::module,
                                                 &Function::globals,     &Function::defining_class};

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type own a reference to their type, so the collector has to be told of
    // it.
    Py_VISIT(Py_TYPE(self));
    for (auto field : kCollectable) Py_VISIT(as_function(self)->*field);
    return 0;
}

int function_clear(PyObject *self) {
    // Name and qualname are not cleared here: function_repr and the error texts format the
    // qualname without a null test. They go in function_dealloc.
    for (auto field : kCollectable) Py_CLEAR(as_function(self)->*field);
    return 0;
}

void function_dealloc(PyObject *self) {
    Function *f = as_function(self);
    PyTypeObject *type = Py_TYPE(self);
    // Untracking comes first so that the collector does not visit an object being taken apart.
    // Weak references are cleared while the fields are still there, and the type is released last
    // because tp_free is read from it.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->sig;
    type->tp_free(self);
    Py_DECREF(type);
}

// inspect.Signature of the declared list with the function's current
// defaults and annotations, made on each request as inspect does for a
// Python function.
PyObject *get_signature(PyObject *self, void *) {
    const Function *f = as_function(self);
    const Signature &s = *f->sig;
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        // Gives a null object when the mapping is null or has no such key, and callers test for
        // that. A failed lookup throws.
        auto entry = [](PyObject *mapping, PyObject *key) -> py::object {
            if (!mapping) return {};
            PyObject *value = PyDict_GetItemWithError(mapping, key);
            if (!value && PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(value);
        };
        // The same arithmetic as in bind_arguments, so the signature shown agrees with what a call
        // fills in.
        const Py_ssize_t first_default = static_cast<Py_ssize_t>(s.positional.size()) - default_count(f);
        py::list params;
        Py_ssize_t position = 0;
        for (std::size_t i = 0; i < s.params.size(); ++i) {
            const char *kind = "POSITIONAL_OR_KEYWORD";
            py::object default_value;
            switch (s.params[i].kind) {
            case Param::Kind::keyword_only:
                kind = "KEYWORD_ONLY";
                default_value = entry(f->kwdefaults, s.names[i].ptr());
                break;
            case Param::Kind::var_positional: kind = "VAR_POSITIONAL"; break;
            case Param::Kind::var_keyword: kind = "VAR_KEYWORD"; break;
            default:
                // `position` counts positional parameters alone, whereas `i` counts them all.
                // Without defaults first_default equals their number, so this is false throughout
                // and the null tuple is not touched.
                if (position >= first_default)
                    default_value = py::reinterpret_borrow<py::object>(
                        PyTuple_GET_ITEM(f->defaults, position - first_default));
                ++position;
            }
            py::dict kw;
            if (default_value) kw["default"] = default_value;
            if (py::object annotation = entry(f->annotations, s.names[i].ptr())) kw["annotation"] = annotation;
            params.append(Parameter(s.names[i], Parameter.attr(kind), **kw));
        }
        py::dict kw;
        if (py::object ret = entry(f->annotations, py::str("return").ptr())) kw["return_annotation"] = ret;
        return inspect.attr("Signature")(params, **kw).release().ptr();
    } catch (...) {
        caught().restore();
        return nullptr;
    }
}

template <PyObject *Function::*Field>
PyObject *get_field(PyObject *self, void *) {
    // An unset field reads as None: a function without defaults has `__defaults__` None.
    PyObject *v = as_function(self)->*Field;
    return Py_NewRef(v ? v : Py_None);
}

// __annotations__ reads as a new empty mapping when there is none, as on a
// Python function.
PyObject *get_annotations(PyObject *self, void *) {
    Function *f = as_function(self);
    // The new dict is stored before it is returned, so an entry that the caller adds to it stays
    // on the function.
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

// __name__ and __qualname__ take text only (the message is the closure).
template <PyObject *Function::*Field>
int set_text_field(PyObject *self, PyObject *value, void *message) {
    // A null value means `del f.__name__`, which is refused like a value that is not text.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, static_cast<const char *>(message));
        return -1;
    }
    // Py_XSETREF stores the new value before it releases the old one, since the release may run
    // code that reads this field.
    Py_XSETREF(as_function(self)->*Field, Py_NewRef(value));
    return 0;
}

// __module__ and __doc__ take any value; deleting one leaves none.
template <PyObject *Function::*Field>
int set_any_field(PyObject *self, PyObject *value, void *) {
    // Deleting arrives as null and is stored as null, which get_field then shows as None.
    Py_XSETREF(as_function(self)->*Field, Py_XNewRef(value));
    return 0;
}

// __defaults__ (a tuple), __kwdefaults__ and __annotations__ (mappings): none
// or deleting leaves none; anything else is refused (the message is the
// closure).
template <PyObject *Function::*Field, bool Tuple>
int set_optional_field(PyObject *self, PyObject *value, void *message) {
    // None becomes null before the type test, so it passes. Calls read these fields each time they
    // bind, so a new `__defaults__` counts from the next call on.
    if (value == Py_None) value = nullptr;
    if (value && !(Tuple ? PyTuple_Check(value) : PyDict_Check(value))) {
        PyErr_SetString(PyExc_TypeError, static_cast<const char *>(message));
        return -1;
    }
    Py_XSETREF(as_function(self)->*Field, Py_XNewRef(value));
    return 0;
}

PyObject *function_reduce(PyObject *self, PyObject *) {
    // A string result tells pickle to save a reference to the global of that name, so unpickling
    // imports the function instead of rebuilding it.
    return Py_NewRef(as_function(self)->qualname);  // pickled by reference, like a def
}

void *message(const char *text) { return const_cast<char *>(text); }

PyGetSetDef function_getset[] = {
    {"__name__", get_field<&Function::name>, set_text_field<&Function::name>, nullptr,
     message("__name__ must be set to a string object")},
    {"__qualname__", get_field<&Function::qualname>, set_text_field<&Function::qualname>, nullptr,
     message("__qualname__ must be set to a string object")},
    {"__module__", get_field<&Function::module>, set_any_field<&Function::module>, nullptr, nullptr},
    {"__doc__", get_field<&Function::doc>, set_any_field<&Function::doc>, nullptr, nullptr},
    {"__defaults__", get_field<&Function::defaults>, set_optional_field<&Function::defaults, true>, nullptr,
     message("__defaults__ must be set to a tuple object")},
    {"__kwdefaults__", get_field<&Function::kwdefaults>, set_optional_field<&Function::kwdefaults, false>, nullptr,
     message("__kwdefaults__ must be set to a dict object")},
    {"__annotations__", get_annotations, set_optional_field<&Function::annotations, false>, nullptr,
     message("__annotations__ must be set to a dict object")},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these special names and copies the offsets into the type. Without
// them the type would lose its fast call, its instance dict and its weak references.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *native_function_type() {
    // Made on first use. If creation throws, the static stays uninitialised and the next caller
    // tries again.
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
            {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
            {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
            {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
            {Py_tp_getset, function_getset},
            {Py_tp_members, function_members},
            {Py_tp_methods, function_methods},
            {0, nullptr},
        };
        // The method-descriptor flag lets `obj.f(x)` pass obj as first argument without making a
        // bound method, which agrees with function_descr_get. Instantiation from Python is
        // disallowed because such an object would have no Signature or body.
        PyType_Spec type_spec = {
            "vornix_sdk.fast.native_function",
            sizeof(Function),
            0,
            // Immutable, as the interpreter's own function type is: its method
            // loads of these functions are specialised only for immutable types.
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        auto *t = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&type_spec));
        if (!t) throw py::error_already_set();
        return t;  // lives as long as the process
    }();
    return type;
}

}  // namespace

// ---------------------------------------------------------------------------

py::object detail::make_function(FunctionDefinition definition, py::handle module_name) {
    // The declaration is compiled and compared with the C++ body before a Python object exists, so
    // a mismatch throws with nothing to undo but the Signature.
    auto sig = std::make_unique<Signature>(compile_signature(std::move(definition.params), definition.qualname));
    std::vector<ParamFit> fits = definition.fits(sig->params);
    if (fits.size() != sig->params.size())
        throw std::logic_error(definition.qualname + ": the C++ body does not take one argument per parameter");
    for (std::size_t i = 0; i < fits.size(); ++i) {
        const Param &p = sig->params[i];
        // Star parameters are exempt from the checks below, which concern declared checks and
        // defaults.
        if (p.kind >= Param::Kind::var_positional) continue;
        if (!fits[i].accepts)
            throw std::logic_error(definition.qualname + ": C++ type of '" + p.name +
                                   "' does not match its declared check");
        // At a call convert_real would fail on None, so such a default could not be used.
        if (default_is_none(p) && p.check == Check::real)
            throw std::logic_error(definition.qualname + ": real parameter '" + p.name +
                                   "' cannot default to none (declare it real_or_none)");
        if (default_is_none(p) && !fits[i].holds_none)
            throw std::logic_error(definition.qualname + ": parameter '" + p.name +
                                   "' defaults to none, which its C++ type cannot hold (take a std::optional)");
    }

    // Without an explicit namespace the function belongs to the one current at its definition,
    // which during exec_module is that of the module being loaded.
    PyObject *globals = definition.globals ? definition.globals.ptr() : current_namespace();
    PyTypeObject *type = native_function_type();
    auto *f = PyObject_GC_New(Function, type);
    if (!f) throw py::error_already_set();
    // Every field is valid before the first call that may fail.
    f->vectorcall = function_vectorcall;
    f->dict = f->weakrefs = f->name = f->qualname = f->module = f->doc = nullptr;
    f->defaults = f->kwdefaults = f->annotations = nullptr;
    f->globals = Py_XNewRef(globals);
    f->defining_class = nullptr;
    f->sig = nullptr;
    // `result` owns the object from here on. If a later step throws, function_dealloc runs on the
    // half-filled object, which is why its pointers were set to null first.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    f->name = py::str(definition.name).release().ptr();
    f->qualname = py::str(definition.qualname).release().ptr();
    f->module = py::reinterpret_borrow<py::object>(module_name).release().ptr();
    f->doc = definition.doc ? py::str(definition.doc).release().ptr() : Py_NewRef(Py_None);
    f->fn = definition.fn;
    f->invoke = definition.invoke;

    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    for (std::size_t i = 0; i < sig->params.size(); ++i) {
        const Param &p = sig->params[i];
        // `f(a, b=1, *, c=2)` ends up with `__defaults__` (1,) and `__kwdefaults__` {"c": 2}.
        // Empty collections are not stored below, except for the annotations.
        if (p.default_value && p.kind == Param::Kind::positional) defaults.append(p.default_value);
        if (p.default_value && p.kind == Param::Kind::keyword_only) kwdefaults[sig->names[i]] = p.default_value;
        if (p.annotation) annotations[sig->names[i]] = p.annotation;
    }
    if (definition.return_annotation) annotations["return"] = definition.return_annotation;
    if (!defaults.empty()) f->defaults = py::tuple(defaults).release().ptr();
    if (!kwdefaults.empty()) f->kwdefaults = kwdefaults.release().ptr();
    f->annotations = annotations.release().ptr();
    // Handed over after the last step that can throw. Tracking follows, so the collector first
    // meets the function when it is complete.
    f->sig = sig.release();
    PyObject_GC_Track(f);
    return result;
}

// ---------------------------------------------------------------------------
// Built-in methods
// ---------------------------------------------------------------------------

// As the interpreter's own fast-call built-ins, the call takes no recursion
// guard: Python code the body calls guards itself.
PyObject *detail::call_builtin(PyObject *binder, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    const Function *f = as_function(binder);
    // The descriptor passes self apart; the declaration has it first.
    Call call;
    // With self in front, the parameters of `m(self, a, b)` are covered by nargs 2 and no
    // keywords. Slots are borrowed straight from the caller.
    if (!kwnames && static_cast<std::size_t>(nargs) + 1 == f->sig->params.size()) {
        call.slots[0].object = self;
        for (Py_ssize_t i = 0; i < nargs; ++i) call.slots[i + 1].object = args[i];
    } else {
        // Keywords or a wrong count need the general binding, which expects self as the first
        // positional value and the keyword values after the positional ones. The copied pointers
        // are borrowed for this call.
        std::vector<PyObject *> stack{self};
        stack.insert(stack.end(), args, args + nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
        if (!bind_arguments(f, stack.data(), nargs + 1, kwnames, call)) return nullptr;
    }
    if (!check_arguments(*f->sig, call.slots.data())) return nullptr;
    // Globals and function are null and the binder is set, so global() raises in such a body and
    // defining_class() finds no class.
    return run_as(f, call, {nullptr, nullptr, binder});
}

PyMethodDef *detail::builtin_method(py::object binder, PyObject *&slot, BuiltinCall call) {
    const Function *f = as_function(binder.ptr());
    const Signature &s = *f->sig;
    const std::string qualname = py::str(f->qualname);
    // The text signature built below lists bare names, and the short path in call_builtin expects
    // one positional value for each parameter after self.
    if (s.params.empty() || !s.simple || f->defaults)
        throw std::logic_error(qualname + ": a built-in method takes required parameters only, self first");
    // `slot` holds one binder for a body. Defining the same qualname again is accepted and
    // replaces the binder below, as when a module's code runs twice; a different name is refused.
    if (slot && PyUnicode_Compare(as_function(slot)->qualname, f->qualname) != 0)
        throw std::logic_error(qualname + ": its body is already the built-in method " +
                               std::string(py::str(as_function(slot)->qualname)));
    // "name(self, a, b)\n--\n\n" and the doc: inspect reads the signature from it.
    std::string doc = std::string(py::str(f->name)) + "(" + s.params[0].name;
    for (std::size_t i = 1; i < s.params.size(); ++i) doc += std::string(", ") + s.params[i].name;
    doc += ")\n--\n\n";
    if (f->doc != Py_None) doc += std::string(py::str(f->doc));
    // The definition, its texts and the binder live as long as the process, as a
    // built-in type's method table does.
    auto *def = new PyMethodDef{(new std::string(py::str(f->name)))->c_str(),
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)),
                                METH_FASTCALL | METH_KEYWORDS, (new std::string(std::move(doc)))->c_str()};
    Py_XSETREF(slot, binder.release().ptr());
    return def;
}

// ---------------------------------------------------------------------------
// Classes
// ---------------------------------------------------------------------------

Class::Class(py::module_ &module, const char *name, py::tuple bases, const char *doc, py::dict keywords)
    : module_(module), name_(name), given_bases_(std::move(bases)) {
    // Follows the steps of a `class` statement: resolve_bases replaces bases that define
    // `__mro_entries__`, and prepare_class picks the metaclass, calls its `__prepare__` and
    // removes "metaclass" from the keywords.
    py::module_ types = py::module_::import("types");
    bases_ = types.attr("resolve_bases")(given_bases_);
    py::tuple prepared = types.attr("prepare_class")(name, bases_, keywords);
    meta_ = prepared[0];
    namespace_ = prepared[1];
    keywords_ = prepared[2];
    namespace_["__module__"] = module_.attr("__name__");
    namespace_["__qualname__"] = py::str(name_);
    if (doc) namespace_["__doc__"] = py::str(doc);
}

Class &Class::attr(const char *name, py::object value) {
    // Writes to the namespace, since the class itself does not exist before finish(). Setting a
    // name again replaces the earlier value.
    namespace_[py::str(name)] = std::move(value);
    return *this;
}

py::object Class::finish() {
    // resolve_bases returns the same tuple when it replaced nothing, so identity shows whether the
    // bases changed, as with a `Generic[T]` base.
    if (!bases_.is(given_bases_)) namespace_["__orig_bases__"] = given_bases_;
    py::object cls = meta_(py::str(name_), bases_, namespace_, **keywords_);
    // The methods exist before their class and learn of it here. A method that runs while the
    // metaclass is still building the class therefore gets the "__class__ cell not found" error
    // from super(). inc_ref makes the reference that the function keeps.
    for (const py::object &method : methods_) Py_XSETREF(as_function(method.ptr())->defining_class, cls.inc_ref().ptr());
    for (PyMethodDef *def : builtins_) {
        if (!PyType_Check(cls.ptr())) throw std::logic_error(name_ + ": built-in methods need a class that is a type");
        // A method descriptor needs the finished type, so these are added after the metaclass call
        // and not through the namespace.
        py::object descriptor = checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def));
        cls.attr(def->ml_name) = descriptor;
    }
    module_.attr(name_.c_str()) = cls;
    return cls;
}

namespace {
py::handle builtins_module() {
    static py::handle module = py::module_::import("builtins").release();  // lives as long as the interpreter
    return module;
}
}  // namespace

py::object builtin(const char *name) { return builtins_module().attr(name); }

py::object defining_class() {
    // Null in a module body and in a built-in method. A function not made in a class body has no
    // defining class either, and gets the same error.
    PyObject *cls = running.function ? as_function(running.function)->defining_class : nullptr;
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(cls);
}

// Python's `super()` without arguments finds its class in the caller's frame, and a C++ body has
// none, so the class is passed explicitly.
py::object super(py::handle self) { return builtin("super")(defining_class(), self); }

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

namespace {
PyObject *namespace_of(py::handle module) {
    // The result is borrowed: the dict lives as long as the module or dict that was passed.
    if (PyModule_Check(module.ptr())) return PyModule_GetDict(module.ptr());
    if (PyDict_Check(module.ptr())) return module.ptr();
    PyErr_Format(PyExc_TypeError, "a module namespace must be a module or a dict, not %.200s",
                 Py_TYPE(module.ptr())->tp_name);
    throw py::error_already_set();
}

// The builtins a lookup in `globals` falls back to: its "__builtins__" (a
// module or a mapping) when it has one, as for a Python function, else the
// interpreter's.
py::object builtins_of(PyObject *globals) {
    PyObject *found = globals ? PyDict_GetItemWithError(globals, py::str("__builtins__").ptr()) : nullptr;
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    // A module is turned into its dict, so global() receives either a dict or some other mapping.
    py::handle builtins = found ? py::handle(found) : builtins_module();
    if (PyModule_Check(builtins.ptr())) return py::reinterpret_borrow<py::object>(PyModule_GetDict(builtins.ptr()));
    return py::reinterpret_borrow<py::object>(builtins);
}

[[noreturn]] void raise_name_error(const char *name) {
    py::str key(name);
    py::object error = py::handle(PyExc_NameError)(py::str("name '{}' is not defined").format(key));
    error.attr("name") = key;  // as the interpreter's, for its "Did you mean" hint
    PyErr_SetObject(PyExc_NameError, error.ptr());
    throw py::error_already_set();
}
}  // namespace

void init_module(py::module_ &m) { Py_XSETREF(loaded_namespace, Py_NewRef(namespace_of(m))); }

ModuleScope::ModuleScope(py::handle module)
    : namespace_(py::reinterpret_borrow<py::object>(namespace_of(module))), previous_(running.globals) {
    // `running` is thread-local and the previous pointer is put back as it was, so scopes must end
    // on the thread that opened them, in reverse order. Function and builtin are left as they are.
    running.globals = namespace_.ptr();
}

ModuleScope::~ModuleScope() { running.globals = previous_; }

namespace {
// pybind11 keeps its state for the main interpreter alone (and waits
// forever for it in any other): an import elsewhere is refused before
// anything touches that state.
bool refused_outside_main_interpreter(PyObject *module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyObject *name = PyModule_GetNameObject(module);
    // If even the name cannot be read, that error is already set and the import is refused with
    // it.
    if (!name) return true;
    PyObject *message =
        PyUnicode_FromFormat("%U: the modules of vornix_sdk.fast run only in the main interpreter", name);
    if (message) PyErr_SetImportError(message, name, nullptr);
    Py_XDECREF(message);
    Py_DECREF(name);
    return true;
}
}  // namespace

int detail::exec_module(PyObject *module, void (*init)(py::module_ &)) {
    if (refused_outside_main_interpreter(module)) return -1;
    try {
        // The order matters: pybind11's state must exist before its types are used, and the scope
        // must be open before `init` defines functions, which take the current namespace as their
        // globals. init_module's setting stays after the scope has closed.
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        init_module(m);
        ModuleScope scope(m);
        init(m);
        return 0;
    } catch (...) {
        caught().restore();
        return -1;
    }
}

PyObject *detail::module_definition(const char *name, int (*exec)(PyObject *)) {
    // One extension module per shared library: the definition is this library's.
    static PyModuleDef_Slot slots[] = {{Py_mod_exec, nullptr}, {0, nullptr}};
    static PyModuleDef definition = {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    slots[0].value = reinterpret_cast<void *>(exec);
    // Returns the definition, not a module: the interpreter then creates the module and runs the
    // exec slot on it. The statics and the text of `name` have to outlive this call.
    return PyModuleDef_Init(&definition);
}

py::object global(const char *name) {
    // Refused before the lookup: a built-in body has no namespace, and current_namespace would
    // otherwise answer with that of the module loaded last.
    if (running.builtin) {
        PyErr_Format(PyExc_RuntimeError, "%U() is a built-in method: it reads no module globals ('%s')",
                     as_function(running.builtin)->qualname, name);
        throw py::error_already_set();
    }
    PyObject *ns = current_namespace();
    py::str key(name);
    PyObject *value = ns ? PyDict_GetItemWithError(ns, key.ptr()) : nullptr;
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object builtins = builtins_of(ns);
    // A dict gives a borrowed reference and null without an error for an absent key. Another
    // mapping gives a new reference or raises KeyError, so that error alone is cleared before the
    // NameError.
    if (PyDict_Check(builtins.ptr())) {
        value = PyDict_GetItemWithError(builtins.ptr(), key.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        value = PyObject_GetItem(builtins.ptr(), key.ptr());
        if (value) return py::reinterpret_steal<py::object>(value);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    raise_name_error(name);
}

py::object import(const char *name) { return py::module_::import(name); }

py::object import_from(const char *module, const char *name) {
    // A non-empty fromlist makes the import return `a.b` for "a.b" instead of the top package `a`,
    // and lets a package import the submodule `name`.
    py::tuple fromlist = py::make_tuple(py::str(name));
    py::object m = checked(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject *value = PyObject_GetAttrString(m.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Only an absent attribute leads on to the sys.modules lookup; an error raised by a module's
    // own `__getattr__` passes unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // As the interpreter's IMPORT_FROM: a submodule already imported under that name.
    std::string full = std::string(module) + "." + name;
    PyObject *submodule = PyDict_GetItemString(PyImport_GetModuleDict(), full.c_str());
    if (submodule) return py::reinterpret_borrow<py::object>(submodule);
    py::object file = py::getattr(m, "__file__", py::none());
    py::str where = file.is_none() ? py::str("unknown location") : py::str(file);
    py::str message = py::str("cannot import name '{}' from '{}' ({})").format(name, module, where);
    PyErr_SetImportError(message.ptr(), py::str(module).ptr(), file.is_none() ? nullptr : file.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

py::error_already_set caught() {
    try {
        // Throws the current exception again to learn its type, so this must run inside a `catch`
        // block; elsewhere the program would terminate.
        throw;
    } catch (py::error_already_set &e) {
        return e;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind &) {
        // The runtime aborts the process when this unwinding is swallowed, so it has to go on.
        throw;
#endif
    } catch (...) {
        // The registered translators turn the C++ exception into a pending Python error, which the
        // new error_already_set then takes over.
        py::detail::try_translate_exceptions();
        return py::error_already_set();
    }
}

// False for KeyboardInterrupt and SystemExit, which do not derive from Exception.
bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

std::string utf8(py::handle text) {
    // "surrogatepass" lets lone surrogates through, which strict UTF-8 refuses. from_utf8 uses the
    // same handler, so such text survives the way there and back.
    py::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str from_utf8(const std::string &utf8) {
    PyObject *s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

namespace {
// Raises type(message()) with message() made while `caught` is being handled;
// the interpreter sets `caught` as the new error's context (and as the
// context of an error that making the message raises).
template <class Message>
[[noreturn]] void raise_while_handling(const py::error_already_set &caught, py::handle type, Message &&message) {
    {
        // The error is set while the other one counts as being handled, which gives it its
        // `__context__`. The block ends before the throw, so the thread's handled exception is
        // restored by then.
        Handling handling(caught);
        PyErr_SetObject(type.ptr(), message().ptr());
    }
    throw py::error_already_set();
}
}  // namespace

[[noreturn]] void raise_with_text_of(const py::error_already_set &caught, py::handle type, std::string_view prefix) {
    raise_while_handling(caught, type,
                         [&] { return py::str(from_utf8(std::string(prefix)) + py::str(caught.value())); });
}

[[noreturn]] void raise(py::handle type, const std::string &message) {
    PyErr_SetObject(type.ptr(), from_utf8(message).ptr());
    throw py::error_already_set();
}

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// A rich comparison may return any object, so its truth is taken afterwards. A NaN compared with
// itself by Py_EQ is false here.
bool compare(py::handle a, py::handle b, int op) { return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }

bool compare_identity_first(py::handle a, py::handle b, int op) {
    // The same object counts as equal without calling `__eq__`, as in list membership, so a NaN
    // equals itself here.
    int answer = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (answer < 0) throw py::error_already_set();
    return answer != 0;
}

py::object traceback_of(const py::error_already_set &e) {
    return e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
}

Handling::Handling(const py::error_already_set &e) {
    // Saves what the thread was handling, as owned references that the destructor gives back.
    // Objects of this type must therefore end in reverse order.
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    py::object value = e.value();
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(value));
    py::object trace = traceback_of(e);
    // The traceback is put on the exception object as well, so that code reading `__traceback__`
    // sees it. PyErr_SetExcInfo takes over the three references released to it.
    if (e.trace()) PyException_SetTraceback(value.ptr(), trace.ptr());
    PyErr_SetExcInfo(type.release().ptr(), value.release().ptr(), trace.release().ptr());
}

Handling::~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }

void print(py::handle text) { builtin("print")(text); }
void print(std::string_view text) { print(py::str(text.data(), text.size())); }

py::object markup_escaped(py::handle text) {
    // Imported on first use, so a program that prints no markup does not need the library.
    // Escaping makes a text like "[red]" print as written.
    static PyObject *const escape = guarded_import_from("rich.markup", "escape").release().ptr();  // kept for the process
    return guarded_call(escape, text);
}

void report_with(py::handle printer, Printer kind, std::string_view prefix, const py::error_already_set &e) {
    // The error counts as being handled while the text is made and printed, so sys.exc_info()
    // works in the printer. The prefix is not escaped and may hold markup; the error's own text
    // is.
    Handling handling(e);
    py::object text = guarded_call(reinterpret_cast<PyObject *>(&PyUnicode_Type), e.value());
    if (kind == Printer::rich_markup) text = markup_escaped(text);
    guarded_call(printer, from_utf8(std::string(prefix)) + text);
}

void report(std::string_view prefix, const py::error_already_set &e) {
    report_with(builtin("print"), Printer::plain, prefix, e);
}

// ---------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------

namespace {
// The special method `name` of obj, looked up on its type and bound to it
// (the interpreter's lookup of special methods); null when the type has none.
py::object special_method(py::handle obj, const char *name) {
    // The instance is not consulted: an `__enter__` set on the object itself is ignored, as in a
    // `with` statement.
    PyObject *found = _PyType_Lookup(Py_TYPE(obj.ptr()), py::str(name).ptr());
    if (!found) return {};
    py::object method = py::reinterpret_borrow<py::object>(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    // A value that is no descriptor, such as a callable object stored on the class, is used
    // unbound.
    if (!get) return method;
    return checked(get(method.ptr(), obj.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))));
}
}  // namespace

std::pair<py::object, py::object> detail::context_methods(py::handle manager) {
    const char *type_name = Py_TYPE(manager.ptr())->tp_name;
    py::object enter = special_method(manager, "__enter__");
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol", type_name);
        throw py::error_already_set();
    }
    // Both methods are looked up before either is called, so a manager without `__exit__` fails
    // before its `__enter__` has had an effect.
    py::object exit = special_method(manager, "__exit__");
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     type_name);
        throw py::error_already_set();
    }
    return {std::move(enter), std::move(exit)};
}

}  // namespace glue
