"""The interpreter glue, through the test-only module glue_probe."""

import inspect
import json
import logging
import pickle

import numpy as np
import pytest
import torch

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
    f.note = "functions take attributes"
    assert f.__dict__ == {"note": "functions take attributes"}


@pytest.mark.parametrize("base", [json.JSONEncoder, torch.utils.data.Dataset, object])
def test_class_on_an_outside_base(base):
    Probe = probe.make_class((base,))
    assert Probe.__mro__[1] is base
    assert Probe.__module__ == "vornix_sdk.fast._testing.glue_probe" and Probe.__qualname__ == "Probe"
    assert probe.Probe is Probe
    assert [k for k in vars(Probe) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "bump", "twice", "create", "LIMIT"]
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


def test_best_effort_reports_prefix_and_text(capsys, caplog):
    def fail():
        raise ValueError("bad value")

    assert probe.best_effort(fail) is None
    assert capsys.readouterr().out == "Warning: probe failed: bad value\n"
    with caplog.at_level(logging.ERROR):
        probe.best_effort(fail, to_log=True)
    assert caplog.records[-1].getMessage() == "Warning: probe failed: bad value"
    probe.best_effort(fail, with_traceback=True)
    captured = capsys.readouterr()
    assert captured.out == "Warning: probe failed: bad value\n"
    assert "Traceback" in captured.err and "ValueError: bad value" in captured.err


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    assert probe.lookup_global("GREETING") == "hello"
    monkeypatch.setattr(probe, "GREETING", "patched")
    assert probe.lookup_global("GREETING") == "patched"
    with pytest.raises(NameError, match="^name 'MISSING' is not defined$"):
        probe.lookup_global("MISSING")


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

    with pytest.raises(OSError) as info:
        probe.with_manager(Manager(fail_on_exit=True), fail)
    assert info.value.__context__ is error
