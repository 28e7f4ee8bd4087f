"""The interpreter glue, through the test-only module glue_probe."""

import builtins
import gc
import importlib
import inspect
import itertools
import json
import pickle
import subprocess
import sys
import types
import typing

import numpy as np
import pytest
import torch
import transformers

from vornix_sdk.fast._testing import glue_probe as probe

CHECKED = dict(text="t", integer=1, list=[], mapping={}, set=set(), tuple=(), real=1.5, real_or_none=None)


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.two_texts("a"), "two_texts() missing 1 required positional argument: 'b'"),
        (lambda: probe.two_texts(), "two_texts() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: probe.echo_checked(), "echo_checked() missing 8 required positional arguments: 'text', 'integer', "
         "'list', 'mapping', 'set', 'tuple', 'real', and 'real_or_none'"),
        (lambda: probe.two_texts("a", "b", "c"), "two_texts() takes 2 positional arguments but 3 were given"),
        (lambda: probe.optional_text("a", "b"), "optional_text() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: probe.keyword_only(1, 2), "keyword_only() takes 1 positional argument but 2 were given"),
        (lambda: probe.keyword_only(1, 2, key=3),
         "keyword_only() takes 1 positional argument but 2 positional arguments (and 1 keyword-only argument) were given"),
        (lambda: probe.two_texts("a", "b", c="x"), "two_texts() got an unexpected keyword argument 'c'"),
        (lambda: probe.two_texts("a", "b", a="x"), "two_texts() got multiple values for argument 'a'"),
        (lambda: probe.parameters(1), "parameters() missing 1 required keyword-only argument: 'c'"),
    ],
)
def test_wrong_calls_raise_cpython_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def keyword_only(a, *, key=None):
    pass


def call_first(fn, value=None, *, key=None):
    pass


def parameters(a, b=1, *args, c, d=2, **kwargs):
    pass


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("keyword_only", (1, 2), {"key": 3}),
        ("keyword_only", (1, 2, 3), {"key": 3}),
        ("call_first", (1, 2, 3), {"key": 4}),
        ("call_first", (), {"key": 4}),
        ("parameters", (), {"d": 1}),
        ("parameters", (), {"a": 1, "b": 2}),
    ],
)
def test_wrong_calls_word_their_error_as_a_python_function_does(name, args, kwargs):
    with pytest.raises(TypeError) as python:
        globals()[name](*args, **kwargs)
    with pytest.raises(TypeError) as glue:
        getattr(probe, name)(*args, **kwargs)
    assert str(glue.value) == str(python.value)


def test_keyword_names_built_at_run_time_bind_like_interned_ones():
    def built(name):
        text = "".join(list(name))
        assert text is not sys.intern(text)
        return text

    assert probe.echo_checked(**{built(k): v for k, v in CHECKED.items()}) == tuple(CHECKED.values())
    assert probe.keyword_only(1, **{built("key"): 2}) == (1, 2)
    assert probe.parameters(1, c=3, **{built("extra"): 4}) == (1, 1, (), 3, 2, {"extra": 4})
    with pytest.raises(TypeError) as info:
        probe.echo_checked("x", **{built("text"): "y"})
    assert str(info.value) == "echo_checked() got multiple values for argument 'text'"


def test_keyword_errors_come_before_positional_count():
    # CPython reports an unknown keyword before the count of positional arguments.
    with pytest.raises(TypeError, match="unexpected keyword argument 'z'"):
        probe.two_texts("a", "b", "c", z=1)


@pytest.mark.parametrize(
    "name, value, got",
    [
        ("text", Text("x"), "Text"),
        ("text", b"x", "bytes"),
        ("text", None, "NoneType"),
        ("integer", True, "bool"),
        ("integer", np.int64(3), "numpy.int64"),
        ("integer", 3.0, "float"),
        ("list", (1,), "tuple"),
        ("mapping", [], "list"),
        ("set", frozenset(), "frozenset"),
        ("tuple", [], "list"),
        ("real_or_none", 1, "int"),
        ("real_or_none", np.float64(1.0), "numpy.float64"),
    ],
)
def test_exact_type_checks_refuse(name, value, got):
    expected = {"text": "str", "integer": "int", "mapping": "dict", "real_or_none": "float"}.get(name, name)
    with pytest.raises(TypeError) as info:
        probe.echo_checked(**{**CHECKED, name: value})
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_exact_type_checks_run_in_declaration_order():
    with pytest.raises(TypeError, match="Argument 'text'"):
        probe.echo_checked(**{**CHECKED, "text": None, "integer": None})


def test_real_conversions_come_before_the_exact_type_checks():
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        probe.echo_checked(**{**CHECKED, "text": None, "real": "1"})


@pytest.mark.parametrize("value, converted", [(2, 2.0), (True, 1.0), (np.float32(0.5), 0.5), (np.int64(7), 7.0)])
def test_real_parameters_convert_any_real_number(value, converted):
    result = probe.echo_checked(**{**CHECKED, "real": value})
    assert type(result[6]) is float and result[6] == converted


def test_real_parameter_refuses_what_is_not_a_number():
    with pytest.raises(TypeError, match="must be real number, not str"):
        probe.echo_checked(**{**CHECKED, "real": "1"})


def test_checked_values_reach_the_body_unchanged():
    values = dict(text="t", integer=5, list=[1], mapping={"a": 1}, set={2}, tuple=(3,), real=2.5, real_or_none=0.25)
    assert probe.echo_checked(**values) == tuple(values.values())


def test_none_is_accepted_only_where_the_default_is_none():
    assert probe.optional_text() is None
    assert probe.optional_text(None) is None
    assert probe.optional_text("x") == "x"
    with pytest.raises(TypeError, match="expected str, got NoneType"):
        probe.two_texts("a", None)


def test_parameter_kinds_and_defaults():
    assert probe.parameters(1, c=3) == (1, 1, (), 3, 2, {})
    assert probe.parameters(1, 2, 5, 6, c=3, d=4, e=7) == (1, 2, (5, 6), 3, 4, {"e": 7})
    assert probe.keyword_only(1) == (1, None)
    assert probe.keyword_only(a=1, key=2) == (1, 2)


def test_introspection_looks_like_a_python_function():
    f = probe.parameters
    assert str(inspect.signature(f)) == "(a, b=1, *args, c, d=2, **kwargs)"
    assert f.__defaults__ == (1,) and f.__kwdefaults__ == {"d": 2}
    assert f.__name__ == f.__qualname__ == "parameters"
    assert f.__module__ == "vornix_sdk.fast._testing.glue_probe"
    assert probe.echo_checked.__doc__ == "Returns its checked arguments."
    assert probe.two_texts.__doc__ is None and probe.two_texts.__defaults__ is None
    assert probe.two_texts.__annotations__ == {}
    assert probe.annotated.__annotations__ == {"a": str, "return": str}
    assert str(inspect.signature(probe.annotated)) == "(a: str, b='x') -> str"
    assert repr(f).startswith("<function parameters at 0x")
    assert pickle.loads(pickle.dumps(f)) is f
    python = python_parameters()
    assert python.__get__(None, int) is python and f.__get__(None, int) is f  # as looked up on a class
    f.note = "functions take attributes"
    assert f.__dict__ == {"note": "functions take attributes"}


@pytest.mark.parametrize("base", [json.JSONEncoder, torch.utils.data.Dataset, transformers.TrainerCallback, object])
def test_class_on_an_outside_base(base):
    Probe = probe.make_class((base,))
    assert Probe.__mro__[1] is base
    assert Probe.__module__ == "vornix_sdk.fast._testing.glue_probe" and Probe.__qualname__ == "Probe"
    assert probe.Probe is Probe
    assert [k for k in vars(Probe) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "bump", "twice", "create", "greeting", "scaled", "peek_global", "LIMIT"]
    item = Probe(start=1)
    item.extra = "instances have a __dict__"
    assert item.bump() == 2 and item.bump(by=3) == 5 and Probe.bump(item, 1) == 6
    assert Probe.twice(4) == 8 and item.twice(1) == 2
    assert Probe.create().count == 10
    assert Probe.bump.__qualname__ == "Probe.bump" and Probe.bump.__doc__ == "Adds to the count."
    assert str(inspect.signature(item.bump)) == "(by=1)"
    with pytest.raises(TypeError, match=r"^Probe.bump\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        item.bump(1, 2)
    with pytest.raises(TypeError, match="Argument 'by' has incorrect type"):
        item.bump(True)


class PlainProbe:  # what the built-in method's errors are worded after
    def scaled(self, by):
        pass


PlainProbe.scaled.__qualname__ = "Probe.scaled"


def test_built_in_method_is_a_method_descriptor_of_the_declared_signature():
    Probe = probe.make_class((object,))
    assert type(Probe.scaled) is type(str.join)  # method_descriptor: the interpreter specialises its calls
    assert str(inspect.signature(Probe.scaled)) == "(self, by)" and Probe.scaled.__qualname__ == "Probe.scaled"
    assert Probe.scaled.__doc__ == "The count times by." and Probe.peek_global.__doc__ is None

    class Sub(Probe):
        pass

    for item in (Probe(start=3), Sub(start=3)):
        assert item.scaled(2) == item.scaled(by=2) == Probe.scaled(item, 2) == 6
    with pytest.raises(TypeError, match=r"^Argument 'by' has incorrect type \(expected int, got bool\)$"):
        Probe(1).scaled(True)
    with pytest.raises(TypeError, match=r"^descriptor 'scaled' for 'Probe' objects doesn't apply to a 'PlainProbe'"):
        Probe.scaled(PlainProbe(), 2)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((1,), {"by": 2}), ((), {"step": 1}),
                                          ((), {"by": 1, "step": 2})])
def test_built_in_method_words_wrong_calls_as_a_python_method(args, kwargs):
    item = probe.make_class((object,))(start=1)
    with pytest.raises(TypeError) as plain:
        PlainProbe().scaled(*args, **kwargs)
    with pytest.raises(TypeError) as error:
        item.scaled(*args, **kwargs)
    assert str(error.value) == str(plain.value)


def test_built_in_method_body_has_no_module_globals():
    item = probe.make_class((object,))()
    with pytest.raises(RuntimeError) as error:
        item.peek_global()
    assert str(error.value) == "Probe.peek_global() is a built-in method: it reads no module globals ('GREETING')"


@pytest.mark.parametrize("fault, message", [
    ("default", "Faulty.scaled: a built-in method takes required parameters only, self first"),
    ("star", "Faulty.peek_global: a built-in method takes required parameters only, self first"),
    ("body of another method", "Faulty.scaled: its body is already the built-in method Probe.scaled"),
])
def test_built_in_method_declarations_are_refused(fault, message):
    probe.make_class((object,))
    with pytest.raises(RuntimeError) as error:
        probe.define_builtin(fault)
    assert str(error.value) == message


class Strided:
    def __init__(self, stride):
        self.stride = stride


class OtherStrided(Strided):
    pass


class Slotted:
    __slots__ = ("stride",)

    def __init__(self, stride):
        self.stride = stride


def test_instance_attribute_reader_follows_every_change():
    first, second, slotted = Strided(1), Strided(2), Slotted(3)

    def rebind():
        first.stride = 5

    def class_property():
        Strided.stride = property(lambda self: "property")

    def class_property_removed():
        del Strided.stride

    def getattr_hook():
        Strided.__getattr__ = lambda self, name: f"missing {name}"

    def getattribute_hook():
        Strided.__getattribute__ = lambda self, name: "always"

    def hooks_removed():
        del Strided.__getattr__, Strided.__getattribute__

    def class_swapped():
        first.__class__ = OtherStrided

    def deleted():
        del first.stride

    steps = [None, rebind, class_property, class_property_removed, getattr_hook, deleted, getattribute_hook,
             hooks_removed, class_swapped]
    try:
        for step in steps:
            if step:
                step()
            for obj in (first, second, slotted, first):  # two instances of one class, and one without a dict
                try:
                    expected = getattr(obj, "stride")
                except AttributeError as missing:
                    with pytest.raises(AttributeError) as error:
                        probe.stride_of(obj)
                    assert str(error.value) == str(missing), step
                else:
                    assert probe.stride_of(obj) == expected, step
            if step is deleted:
                first.stride = 7
    finally:
        for name in ("stride", "__getattr__", "__getattribute__"):
            if name in vars(Strided):
                delattr(Strided, name)


T = typing.TypeVar("T")


def test_each_class_reaches_its_own_class_for_super():
    first = probe.make_class((json.JSONEncoder,))
    later = probe.make_class((json.JSONEncoder,))
    assert first(1).count == 1 and later(2).count == 2 and first().indent is None  # super().__init__() ran
    with pytest.raises(RuntimeError, match=r"^super\(\): __class__ cell not found$"):
        probe.super_outside()


def test_class_on_a_generic_base_keeps_its_original_bases():
    Probe = probe.make_class((typing.Generic[T],))
    assert Probe.__orig_bases__ == (typing.Generic[T],) and Probe.__bases__ == (typing.Generic,)
    assert Probe.__parameters__ == (T,) and Probe[int].__origin__ is Probe
    assert "__orig_bases__" not in vars(probe.make_class((object,)))  # bases left as given


class Namespace(dict):
    """A class body namespace that records the order of its entries."""

    def __init__(self):
        super().__init__()
        self.order = []

    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)


class Recording(type):
    @classmethod
    def __prepare__(mcs, name, bases, **keywords):
        return Namespace()

    def __new__(mcs, name, bases, namespace, **keywords):
        cls = super().__new__(mcs, name, bases, dict(namespace))
        cls.made_with = (type(namespace), namespace.order, keywords)
        return cls

    def __init__(cls, name, bases, namespace, **keywords):
        super().__init__(name, bases, namespace)


class Recorded(metaclass=Recording):
    pass


class Keyed:
    def __init_subclass__(cls, flag=None, **keywords):
        super().__init_subclass__(**keywords)
        cls.flag = flag


BODY = ["__module__", "__qualname__", "__doc__", "__init__", "bump", "twice", "create", "greeting", "scaled",
        "peek_global", "LIMIT"]


@pytest.mark.parametrize(
    "bases, keywords, made_with",
    [
        ((Recorded,), {"flag": 1}, (Namespace, BODY, {"flag": 1})),  # the metaclass of the base
        ((object,), {"metaclass": Recording}, (Namespace, BODY, {})),  # the metaclass given
    ],
)
def test_class_is_made_by_the_metaclass_in_its_prepared_namespace(bases, keywords, made_with):
    Probe = probe.make_class(bases, keywords)
    assert type(Probe) is Recording and Probe.made_with == made_with
    assert Probe(2).bump() == 3


def test_class_keywords_reach_init_subclass():
    assert probe.make_class((Keyed,), {"flag": 7}).flag == 7
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        probe.make_class((object,), {"flag": 7})


def python_parameters():
    """A new Python function declared as probe.parameters is."""

    def parameters(a, b=1, *args, c, d=2, **kwargs):
        return (a, b, args, c, d, kwargs)

    parameters.__qualname__ = "parameters"
    return parameters


DELETE = object()


@pytest.mark.parametrize(
    "name, value",
    [
        ("__defaults__", (5,)),
        ("__defaults__", (7, 8)),
        ("__defaults__", None),
        ("__defaults__", DELETE),
        ("__defaults__", [1]),
        ("__kwdefaults__", {"c": 0, "d": 9}),
        ("__kwdefaults__", None),
        ("__kwdefaults__", 1),
        ("__annotations__", {"a": int, "return": str}),
        ("__annotations__", None),
        ("__annotations__", ()),
        ("__name__", "renamed"),
        ("__name__", 1),
        ("__name__", DELETE),
        ("__qualname__", "Outer.renamed"),
        ("__qualname__", None),
        ("__module__", None),
        ("__module__", 5),
        ("__module__", DELETE),
        ("__doc__", 3),
        ("__doc__", DELETE),
    ],
)
def test_function_attributes_are_written_as_on_a_python_function(name, value):
    def outcome(f):
        try:
            delattr(f, name) if value is DELETE else setattr(f, name, value)
        except TypeError as error:
            return str(error)
        calls = []
        for args, kwargs in [((1,), {"c": 3}), ((), {"c": 3}), ((1, 2, 3), {}), ((), {})]:
            try:
                calls.append(f(*args, **kwargs))
            except TypeError as error:
                calls.append(str(error))
        return getattr(f, name), str(inspect.signature(f)), calls

    expected = outcome(python_parameters())
    assert outcome(probe.make_parameters()) == expected


def test_defaults_rewritten_during_a_call_stay_alive_for_it():
    f = probe.call_first
    kept = f.__defaults__, f.__kwdefaults__

    def rewrite():
        f.__defaults__, f.__kwdefaults__ = (None,), {"key": None}  # the old defaults' last references go
        return [str(n) * 20 for n in range(100)]  # new texts where the old ones were

    try:
        # Texts made at run time, so that nothing else holds them (scripts/sanitize sees a use after free).
        f.__defaults__, f.__kwdefaults__ = ("-".join(["value"] * 4),), {"key": "-".join(["key"] * 4)}
        assert f(rewrite) == ("value-value-value-value", "key-key-key-key")
    finally:
        f.__defaults__, f.__kwdefaults__ = kept


@pytest.mark.parametrize(
    "fault, message",
    [
        ("none for text", "f: parameter 'b' defaults to none, which its C++ type cannot hold (take a std::optional)"),
        ("none for std::string",
         "f: parameter 'a' defaults to none, which its C++ type cannot hold (take a std::optional)"),
        ("none for real", "f: real parameter 'x' cannot default to none (declare it real_or_none)"),
        ("duplicate", "f: duplicate argument 'a' in function definition"),
        ("duplicate star", "f: duplicate argument 'a' in function definition"),
    ],
)
def test_declarations_are_refused_when_the_function_is_defined(fault, message):
    with pytest.raises(RuntimeError) as info:
        probe.define(fault)
    assert str(info.value) == message


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize("handle", [probe.replace_error, probe.best_effort, probe.fallback])
def test_an_error_reading_the_caught_error_takes_it_as_context(handle):
    def fail():
        raise Unprintable()

    with pytest.raises(ValueError, match="^no text$") as info:
        handle(fail)
    assert type(info.value.__context__) is Unprintable and info.value.__traceback__ is not None


def test_best_effort_fallback_runs_while_the_error_is_handled(capsys):
    error = KeyError("k")

    def fail():
        raise error

    assert probe.fallback(fail) is error
    assert capsys.readouterr().out == "Warning: probe failed: 'k'\n"
    assert sys.exc_info() == (None, None, None)  # nothing left behind as handled


def test_replaced_error_keeps_the_caught_one_as_context():
    def fail():
        raise KeyError("k")

    with pytest.raises(RuntimeError) as info:
        probe.replace_error(fail)
    error = info.value
    assert str(error) == "replaced: 'k'"
    assert isinstance(error.__context__, KeyError) and error.__cause__ is None and not error.__suppress_context__
    assert error.__context__.__traceback__ is not None


def test_cpp_exceptions_are_translated_before_replacing():
    with pytest.raises(RuntimeError, match="^replaced: boom$") as info:
        probe.replace_error(lambda: probe.throw_cpp("boom"))
    assert isinstance(info.value.__context__, IndexError)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_and_exit_requests_pass_through(interrupt):
    def fail():
        raise interrupt()

    with pytest.raises(interrupt):
        probe.replace_error(fail)
    with pytest.raises(interrupt):
        probe.best_effort(fail)
    with pytest.raises(interrupt):
        probe.exception_of(fail)


def test_the_exception_a_body_raised_is_taken_out_whole():
    error = KeyError("k")

    def fail():
        raise error

    assert probe.exception_of(fail) is error
    assert probe.exception_of(lambda: None) is None
    assert type(probe.exception_of(lambda: probe.throw_cpp("boom"))) is IndexError  # C++ errors as they translate
    assert sys.exc_info() == (None, None, None)


def test_best_effort_reports_prefix_and_text(capsys):
    def fail():
        raise ValueError("bad value")

    assert probe.best_effort(fail) is None
    assert capsys.readouterr().out == "Warning: probe failed: bad value\n"


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    assert probe.lookup_global("GREETING") == "hello"
    monkeypatch.setattr(probe, "GREETING", "patched")
    assert probe.lookup_global("GREETING") == "patched"
    with pytest.raises(NameError, match="^name 'MISSING' is not defined$") as info:
        probe.lookup_global("MISSING")
    assert info.value.name == "MISSING"


def test_module_globals_fall_back_to_the_builtins(monkeypatch):
    assert probe.lookup_global("len") is len
    monkeypatch.setattr(builtins, "vornix_marker", "late", raising=False)
    assert probe.lookup_global("vornix_marker") == "late"  # read at call time
    monkeypatch.setattr(probe, "len", "shadowed", raising=False)
    assert probe.lookup_global("len") == "shadowed"  # the module's own name first


@pytest.fixture
def second_probe():
    """The probe imported again: a new module object, with the first one put back afterwards."""
    package = sys.modules["vornix_sdk.fast._testing"]
    del sys.modules[probe.__name__]
    try:
        return importlib.import_module(probe.__name__)
    finally:
        sys.modules[probe.__name__] = probe
        package.glue_probe = probe


def test_each_module_object_keeps_its_own_namespace(second_probe):
    assert second_probe is not probe and second_probe.lookup_global is not probe.lookup_global
    second_probe.GREETING = "second"
    for module, greeting in [(probe, "hello"), (second_probe, "second")]:
        assert module.lookup_global("GREETING") == greeting
        assert module.reader()("GREETING") == greeting  # a function made by one of the module's functions
    assert probe.make_class((object,))().greeting() == "hello"  # methods of a class the module made


def test_module_code_runs_in_the_namespace_of_its_scope():
    namespace = {"GREETING": "scoped"}
    greeting, read = probe.run_in(namespace)
    assert greeting == "scoped" and read("GREETING") == "scoped"
    assert probe.lookup_global("GREETING") == "hello"  # the module's own once the scope ends
    with pytest.raises(TypeError, match="^a module namespace must be a module or a dict, not list$"):
        probe.run_in([])


def test_self_calling_partial_of_a_glue_function_raises_recursion_error():
    # No Python frame on the way: only the glue's own guard stops the recursion
    # (without it the interpreter dies of a stack overflow, hence the child).
    code = (
        "import functools\n"
        "from vornix_sdk.fast._testing import glue_probe as probe\n"
        "again = functools.partial(probe.self_call)\n"
        "for call in [lambda: again(again), lambda: probe.self_call(probe.self_call)]:\n"
        "    try:\n"
        "        call()\n"
        "    except RecursionError as error:\n"
        "        print(error)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["maximum recursion depth exceeded while calling a Python object"] * 2


def test_deep_recursion_through_the_glue_raises_recursion_error():
    def again():
        return probe.replace_error(again)

    with pytest.raises((RecursionError, RuntimeError)) as info:
        again()
    error = info.value
    while isinstance(error, RuntimeError) and not isinstance(error, RecursionError):
        error = error.__context__
    assert isinstance(error, RecursionError)


def test_import_from_reads_like_the_statement():
    import json.decoder
    import os.path

    assert probe.import_from("json", "JSONDecodeError") is json.JSONDecodeError
    assert probe.import_from("os", "path") is os.path
    assert probe.import_from("xml", "dom").__name__ == "xml.dom"  # a submodule, imported on the way
    with pytest.raises(ImportError) as info:
        probe.import_from("json", "no_such_name")
    assert type(info.value) is ImportError and info.value.name == "json"
    assert str(info.value) == f"cannot import name 'no_such_name' from 'json' ({json.__file__})"
    with pytest.raises(ModuleNotFoundError, match="No module named 'vornix_missing'"):
        probe.import_from("vornix_missing", "x")


class Manager:
    def __init__(self, suppress=False, fail_on_exit=False):
        self.suppress, self.fail_on_exit, self.calls = suppress, fail_on_exit, []

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, kind, value, trace):
        self.calls.append(("exit", kind, value))
        if self.fail_on_exit:
            raise OSError("exit failed")
        return self.suppress


def test_with_context_behaves_like_the_statement():
    manager = Manager()
    probe.with_manager(manager, lambda: manager.calls.append("body"))
    assert manager.calls == ["enter", "body", ("exit", None, None)]

    error = KeyError("k")

    def fail():
        raise error

    manager = Manager()
    with pytest.raises(KeyError) as info:
        probe.with_manager(manager, fail)
    assert info.value is error and manager.calls == ["enter", ("exit", KeyError, error)]

    probe.with_manager(Manager(suppress=True), fail)  # a true answer of __exit__ swallows the error
    manager = Manager()
    assert probe.entered(manager) is manager and manager.calls == ["enter", ("exit", None, None)]

    with pytest.raises(OSError) as info:
        probe.with_manager(Manager(fail_on_exit=True), fail)
    assert info.value.__context__ is error


class EnterOnly:
    def __enter__(self):
        self.entered = True


@pytest.mark.parametrize(
    "manager",
    [object(), EnterOnly(), types.SimpleNamespace(__enter__=lambda: None, __exit__=lambda *exc: None)],
    ids=["neither", "no __exit__", "on the instance only"],
)
def test_with_context_refuses_what_the_statement_refuses(manager):
    with pytest.raises(TypeError) as statement:
        with manager:
            pass
    with pytest.raises(TypeError) as info:
        probe.with_manager(manager, lambda: pytest.fail("the body ran"))
    assert str(info.value) == str(statement.value) and "context manager protocol" in str(info.value)
    assert not hasattr(manager, "entered")  # both are looked up before __enter__ is called


# --- calls --------------------------------------------------------------------------


def test_interned_names_are_the_interpreters_own():
    text = "".join(["not_", "interned_", "yet"])
    assert probe.interned_names(text) == (text, text)
    assert all(name is sys.intern(text) for name in probe.interned_names(text))


class Recorder:
    def take(self, *args, **kwargs):
        return type(self).__name__, args, kwargs


def test_method_calls_pass_self_and_arguments_as_python_does():
    target = Recorder()
    assert probe.method_calls(target, "take") == (
        ("Recorder", (), {}),
        ("Recorder", (1, 2.5, "x", None, target), {}),
        ("Recorder", (1, "x"), {}),
        ("Recorder", (1,), {"key": 2}),
    )
    # A callable found on the instance is called without self.
    target.take = lambda *args, **kwargs: (args, kwargs)
    assert probe.method_calls(target, "take")[3] == ((1,), {"key": 2})


def test_method_call_errors_reach_the_caller_unchanged():
    with pytest.raises(AttributeError, match="'Recorder' object has no attribute 'missing'"):
        probe.method_calls(Recorder(), "missing")

    failure = ValueError("inside")

    class Failing:
        def take(self, *args, **kwargs):
            raise failure

    with pytest.raises(ValueError) as raised:
        probe.method_calls(Failing(), "take")
    assert raised.value is failure

    class NoKeywords:
        def take(self, *args):
            return args

    with pytest.raises(TypeError, match=r"take\(\) got an unexpected keyword argument 'key'"):
        probe.method_calls(NoKeywords(), "take")


def test_function_calls_with_positional_and_keyword_arguments():
    def fn(*args, **kwargs):
        return args, kwargs

    assert probe.function_calls(fn) == (
        ((), {}), ((1, "x"), {}), ((1,), {"b": 2, "c": "x"}), ((), {}), ((1, "x"), {}))
    # A callable whose signature the keywords do not fit: the interpreter's error.
    with pytest.raises(TypeError, match=r"<lambda>\(\) got an unexpected keyword argument 'b'"):
        probe.function_calls(lambda *args: args)


def four_then_fail():
    yield from (1, 2, 3, 4)
    raise AssertionError("read past the fourth value")  # an assignment of three stops at the fourth


def broken():
    yield 1
    raise KeyError("from the iterator")


class OldSequence:  # iterable through __getitem__ alone
    def __getitem__(self, index):
        if index >= 3:
            raise IndexError(index)
        return index * 10


@pytest.mark.parametrize(
    "make",
    [lambda: (1, 2, 3), lambda: [1, 2, 3], lambda: "abc", lambda: iter(range(3)), lambda: {1: 0, 2: 0, 3: 0},
     OldSequence, lambda: (1, 2), lambda: (1, 2, 3, 4), lambda: [], lambda: [1, 2, 3, 4], four_then_fail, itertools.count, broken,
     lambda: 5, lambda: None],
)
def test_unpack_matches_the_interpreters_assignment(make):
    try:
        a, b, c = make()
    except Exception as e:
        with pytest.raises(type(e)) as raised:
            probe.unpack_three(make())
        assert str(raised.value) == str(e)
    else:
        assert probe.unpack_three(make()) == (a, b, c)


class KeysOnly:  # a mapping to ** by keys() and subscription alone
    def keys(self):
        return ["b", "a"]

    def __getitem__(self, key):
        return key.upper()


@pytest.mark.parametrize(
    "keywords, extra",
    [({"a": 1}, {"b": 2}), ({}, KeysOnly()), ({"z": 0}, KeysOnly()), ({"a": 1}, {"a": 2}), ({"a": 1}, KeysOnly()),
     ({}, [("a", 1)]), ({}, 5)],
)
def test_call_spread_matches_the_call_syntax(keywords, extra):
    def fn(*args, **kwargs):
        return args, list(kwargs.items())

    def outcome(call):
        try:
            return call()
        except TypeError as e:
            return type(e), str(e)

    expected = outcome(lambda: fn(1, **keywords, **extra))
    assert outcome(lambda: probe.spread(fn, (1,), keywords, extra)) == expected
    try:  # the same while another error is being handled
        raise LookupError("handled")
    except LookupError:
        assert outcome(lambda: probe.spread(fn, (1,), keywords, extra)) == expected


# --- the process and the interpreter ------------------------------------------------------


def test_reports_of_threads_ended_by_the_interpreters_exit_do_not_abort_it():
    # Daemon threads inside best_effort reports (the error's text is read slowly, with the
    # interpreter lock let go) when the main thread ends: the interpreter ends each thread that
    # asks for the lock again, which must not happen inside a C++ handler.
    code = (
        "import threading, time\n"
        "from vornix_sdk.fast._testing import glue_probe as probe\n"
        "class Slow(Exception):\n"
        "    def __str__(self):\n"
        "        time.sleep(0.001)\n"
        "        return 'slow'\n"
        "def fail():\n"
        "    raise Slow()\n"
        "def loop():\n"
        "    while True:\n"
        "        probe.fallback(fail)\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=loop, daemon=True).start()\n"
        "time.sleep(0.3)\n"
        "print('main done', flush=True)\n"
    )
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr[-2000:]
        assert "main done" in run.stdout  # the threads' report lines may surround it


def test_import_in_a_sub_interpreter_is_refused():
    code = (
        "import _xxsubinterpreters as interpreters\n"
        "interpreter = interpreters.create()\n"
        "try:\n"
        "    interpreters.run_string(interpreter, 'import vornix_sdk.fast._testing.glue_probe')\n"
        "except interpreters.RunFailedError as error:\n"
        "    print(error)\n"
        "interpreters.run_string(interpreter, 'import json')  # the interpreter goes on\n"
        "from vornix_sdk.fast._testing import glue_probe\n"
        "print(glue_probe.two_texts('main', 'x'))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "<class 'ImportError'>: vornix_sdk.fast._testing.glue_probe: "
        "the modules of vornix_sdk.fast run only in the main interpreter",
        "main",
    ]


def test_functions_made_and_dropped_release_their_parameter_names():
    name = sys.intern("grad_output")
    before = sys.getrefcount(name)
    hooks = [probe.make_hook() for _ in range(2000)]
    assert hooks[0](None, None, 5) == 5 and str(inspect.signature(hooks[0])) == "(module, grad_input, grad_output)"
    del hooks
    gc.collect()
    assert sys.getrefcount(name) == before
