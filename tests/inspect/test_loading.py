"""Loading a preprocessor out of its source text, and hashing source by its syntax tree."""

import ast
import os
import subprocess
import sys
import textwrap
import traceback
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context

import pytest

from support.stdlib_hash import compare_with_reference, reference_hash, standard_library_files
from vornix_sdk.fast.inspect import hash_code_by_ast, load_code_from_string


def src(text):
    return textwrap.dedent(text).lstrip("\n")


def test_loads_function_with_its_imports_only():
    source = src('''
        """Module docstring."""
        import json
        LIMIT = 3
        print("top-level code must not run")

        def helper():
            return 1

        def preprocess(row, scale=2):
            return json.dumps(row) * scale

        def preprocess(row):
            return "second definition"

        from textwrap import dedent as _dedent
        ''')
    fn = load_code_from_string(source, "preprocess")
    assert fn({"a": 1}) == '{"a": 1}{"a": 1}'
    assert fn.__module__ == "builtins"
    namespace = fn.__globals__
    assert namespace["json"].__name__ == "json" and "_dedent" in namespace  # an import after the function ran too
    assert "LIMIT" not in namespace and "helper" not in namespace
    assert namespace["__builtins__"] is __builtins__ or namespace["__builtins__"] is vars(__import__("builtins"))
    assert namespace["__name__"] == "builtins" and namespace["len"] is len


def test_top_level_code_does_not_run(capsys):
    load_code_from_string("print('ran')\ndef f():\n    return 1\n", "f")
    assert capsys.readouterr().out == ""


def test_function_sees_only_builtins_imports_and_itself():
    source = src("""
        CONSTANT = 1
        def other():
            return 2
        def uses_constant():
            return CONSTANT
        def uses_other():
            return other()
        def factorial(n):
            return 1 if n <= 1 else n * factorial(n - 1)
        """)
    assert load_code_from_string(source, "factorial")(5) == 120
    for name in ("uses_constant", "uses_other"):
        with pytest.raises(NameError):
            load_code_from_string(source, name)()


def test_each_load_has_its_own_namespace():
    source = "counter = 0\ndef bump():\n    global counter\n    counter = counter + 1 if 'counter' in globals() else 1\n    return counter\n"
    first, second = load_code_from_string(source, "bump"), load_code_from_string(source, "bump")
    assert first is not second and first.__globals__ is not second.__globals__
    assert (first(), first(), second()) == (1, 2, 1)
    assert "counter" not in vars(__import__("builtins"))


def test_traceback_names_the_ast_file_with_source_lines():
    fn = load_code_from_string("import os\n\n\ndef boom():\n    raise ValueError('x')\n", "boom")
    with pytest.raises(ValueError) as info:
        fn()
    frame = traceback.extract_tb(info.value.__traceback__)[-1]
    assert (frame.filename, frame.lineno) == ("<ast>", 5)


NOT_FOUND = [
    "",
    "async def f():\n    pass\n",
    "class f:\n    pass\n",
    "f = lambda: 1\n",
    "def g():\n    def f():\n        pass\n",
    "if True:\n    def f():\n        pass\n",
    "def F():\n    pass\n",
]


@pytest.mark.parametrize("source", NOT_FOUND)
def test_no_top_level_plain_definition(source):
    with pytest.raises(ValueError) as info:
        load_code_from_string(source, "f")
    assert str(info.value) == "Function 'f' not found in source code."


def raised(source, name="f"):
    with pytest.raises(Exception) as info:
        load_code_from_string(source, name)
    return info.value


@pytest.mark.parametrize(
    "source, kind, prefix, context, detail",
    [
        ("def f(:\n    pass\n", SyntaxError, "Failed to parse source code: ", SyntaxError, "invalid syntax"),
        ("def f():\n  x = 1\n    y = 2\n", SyntaxError, "Failed to parse source code: ", IndentationError,
         "unexpected indent"),
        ("def f():\n    nonlocal x\n", SyntaxError, "Failed to compile function 'f': ", SyntaxError,
         "no binding for nonlocal 'x' found"),
        ("import vornix_no_such_module\ndef f():\n    pass\n", RuntimeError, "Error executing function 'f': ",
         ModuleNotFoundError, "No module named 'vornix_no_such_module'"),
        ("class Base:\n    pass\ndef f(x=Base()):\n    pass\n", RuntimeError, "Error executing function 'f': ",
         NameError, "name 'Base' is not defined"),
        ("LIMIT = 1\ndef f(x: LIMIT):\n    pass\n", RuntimeError, "Error executing function 'f': ", NameError,
         "name 'LIMIT' is not defined"),
        ("from . import sibling\ndef f():\n    pass\n", RuntimeError, "Error executing function 'f': ", ImportError,
         "import"),
    ],
)
def test_failures_replace_the_caught_error(source, kind, prefix, context, detail):
    error = raised(source)
    assert type(error) is kind
    assert isinstance(error.__context__, context) and error.__cause__ is None and not error.__suppress_context__
    assert str(error) == prefix + str(error.__context__) and detail in str(error)


def test_postponed_annotations_are_not_evaluated():
    fn = load_code_from_string("from __future__ import annotations\nLIMIT = 1\ndef f(x: LIMIT):\n    return x\n", "f")
    assert fn(2) == 2 and fn.__annotations__ == {"x": "LIMIT"}


@pytest.mark.parametrize("result", ["None", "0", "''"])
def test_decorator_that_returns_a_false_value_is_not_loaded(result):
    error = raised(f"@(lambda fn: {result})\ndef f():\n    pass\n")
    assert type(error) is ValueError and str(error) == "Function 'f' was not successfully loaded."


def test_other_parser_failures_pass_unchanged():
    deep = "def f():\n    return " + "+".join(["1"] * 100000) + "\n"
    with pytest.raises(RecursionError) as expected:
        ast.parse(deep)
    error = raised(deep)
    assert type(error) is RecursionError and str(error) == str(expected.value)
    assert error.__context__ is None


def test_interrupts_while_importing_pass_unchanged(tmp_path, monkeypatch):
    (tmp_path / "vornix_interrupting_module.py").write_text("raise KeyboardInterrupt\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(KeyboardInterrupt):
        load_code_from_string("import vornix_interrupting_module\ndef f():\n    pass\n", "f")


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, refused",
    [
        ((None, "f"), "source_code"),
        ((b"def f(): pass", "f"), "source_code"),
        ((Text("def f(): pass"), "f"), "source_code"),
        (("def f(:", b"f"), "function_name"),  # refused before the source is parsed
        (("def f(:", None), "function_name"),
        ((None, None), "source_code"),
    ],
)
def test_exact_text_arguments(args, refused):
    with pytest.raises(TypeError) as info:
        load_code_from_string(*args)
    assert str(info.value).startswith(f"Argument '{refused}' has incorrect type (expected str, got ")


def test_arguments_by_keyword():
    fn = load_code_from_string(function_name="f", source_code="def f():\n    return 'kw'\n")
    assert fn() == "kw"


# --- hashing ------------------------------------------------------------------

BASE = "def area(w, h):\n    # width times height\n    return w * h\n"


@pytest.mark.parametrize(
    "variant",
    [
        "def area(w,h):\n\n\n        return (w)*(h)   # product\n",
        "def area(\n    w,\n    h,\n):\n  return w * h\n",
    ],
)
def test_layout_does_not_change_the_hash(variant):
    assert hash_code_by_ast(variant) == hash_code_by_ast(BASE)


@pytest.mark.parametrize(
    "variant",
    [
        BASE.replace("area", "surface"),
        BASE.replace("w * h", "h * w"),
        BASE.replace("return w * h", "'''Docstring.'''\n    return w * h"),
        "x = 1\n",
    ],
)
def test_meaning_changes_the_hash(variant):
    assert hash_code_by_ast(variant) != hash_code_by_ast(BASE)


def test_literal_forms():
    assert hash_code_by_ast("x = 'a'") == hash_code_by_ast('x = "a"')
    assert hash_code_by_ast("x = 0x10") == hash_code_by_ast("x = 16")
    assert hash_code_by_ast("x = 1") != hash_code_by_ast("x = 1.0")


def test_hash_form_and_errors():
    digest = hash_code_by_ast("")
    assert digest == reference_hash("") == hash_code_by_ast("")
    assert len(digest) == 64 and set(digest) <= set("0123456789abcdef")
    with pytest.raises(SyntaxError) as info:
        hash_code_by_ast("def (")
    with pytest.raises(SyntaxError) as expected:
        ast.parse("def (")
    assert str(info.value) == str(expected.value)
    with pytest.raises(TypeError, match="^Argument 'source_code' has incorrect type \\(expected str, got bytes\\)$"):
        hash_code_by_ast(b"x = 1")


def test_hash_matches_the_reference_on_the_standard_library():
    files = standard_library_files()
    chunks = [files[i::4] for i in range(4)]
    # Fresh interpreters: a fork of this one would inherit the thread pools that other suites' libraries
    # (the ONNX runtime, say) left running.
    with ProcessPoolExecutor(max_workers=min(4, os.cpu_count() or 1), mp_context=get_context("spawn")) as pool:
        results = list(pool.map(compare_with_reference, chunks))
    assert [d for _, differing in results for d in differing] == []
    assert sum(compared for compared, _ in results) > 1000


def test_messages_keep_names_that_are_not_valid_utf8():
    with pytest.raises(ValueError) as info:
        load_code_from_string("def f():\n    pass\n", "name\udcff")
    assert str(info.value) == "Function 'name\udcff' not found in source code."


@pytest.mark.parametrize("missing", ["black", "vornix_sdk.dto.preprocessor"])
def test_module_does_not_load_when_an_import_fails(missing):
    code = (
        f"import sys\nsys.modules[{missing!r}] = None\n"
        "try:\n    import vornix_sdk.fast.inspect\n"
        "except ImportError as e:\n    print(type(e).__name__, e, e.__cause__)\n"
        "print('vornix_sdk.fast.inspect' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.splitlines() == [
        f"ModuleNotFoundError import of {missing} halted; None in sys.modules None", "False"], result.stderr
