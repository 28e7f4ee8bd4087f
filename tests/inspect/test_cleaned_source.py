"""The smallest module text that defines a function, formatted by Black."""

import ast
import inspect
import math

import black
import pytest

import vornix_sdk.fast.inspect as vi
from support.ipython_shell import run_in_shell
from support.sources import import_file

SHAPES = '''\
"""Tools for shapes."""
import math
import os, sys
from json import dumps as to_json, loads
from string import *
import collections.abc

SCALE = 2


class Box:
    def method(self):
        return loads("1")


def h(r):
    return math.pi * r ** 2


async def a():
    return sys.argv


def g(r):
    return to_json(h(r))


"""A second bare string."""


def k():
    return os.getcwd()


def f(r):
    return g(r) + str(SCALE) + str(Box)


if __name__ == "__main__":
    print(f(1))
'''

SHAPES_FOR_F = '''\
"""Tools for shapes."""
import math
from json import dumps as to_json
from string import *

def h(r):
    return math.pi * r ** 2

def g(r):
    return to_json(h(r))

def f(r):
    return g(r) + str(SCALE) + str(Box)
'''


def formatted(text):
    return black.format_str(text, mode=black.FileMode())


@pytest.fixture
def module_from(tmp_path):
    def load(text, name):
        path = tmp_path / f"{name}.py"
        path.write_text(text, encoding="utf-8")
        return import_file(path, name)

    return load


def test_function_with_helpers(module_from):
    shapes = module_from(SHAPES, "shapes")
    file_path, func_name, cleaned_code = vi.get_cleaned_module_source(shapes.f)
    assert (file_path, func_name) == (inspect.getfile(shapes.f), "f")
    assert cleaned_code == formatted(SHAPES_FOR_F)
    # The text loads; f itself only runs with its helpers beside it.
    assert callable(vi.load_code_from_string(cleaned_code, "f"))


@pytest.mark.parametrize("target", ["method", "a"])
def test_target_that_is_not_a_top_level_function(module_from, target):
    shapes = module_from(SHAPES, f"shapes_{target}")
    obj = shapes.Box.method if target == "method" else shapes.a
    file_path, func_name, cleaned_code = vi.get_cleaned_module_source(obj)
    assert func_name == target
    assert cleaned_code == formatted('"""Tools for shapes."""\nfrom string import *\n')


@pytest.mark.parametrize(
    "text, expected",
    [
        ('import os\nimport sys\n"first"\n\n\ndef f():\n    return os.sep\n\n\n"second"\n',
         'import os\n"first"\n\n\ndef f():\n    return os.sep\n'),
        # Constants that are not text, and formatted strings, are not the module's string.
        ('42\nb"bytes"\nf"{len}"\n"""The docstring."""\nimport os\n\n\ndef f():\n    return os.sep\n',
         '"""The docstring."""\nimport os\n\n\ndef f():\n    return os.sep\n'),
    ],
    ids=["after-the-imports", "after-other-constants"],
)
def test_first_bare_string_is_kept_where_it_stands(module_from, text, expected):
    module = module_from(text, "bare_strings")
    assert vi.get_cleaned_module_source(obj=module.f)[2] == formatted(expected)


def test_function_without_helpers_runs_after_loading(module_from):
    module = module_from("import math\nimport os\n\n\ndef area(r):\n    return math.pi * r * r\n", "area")
    _, name, cleaned_code = vi.get_cleaned_module_source(module.area)
    assert cleaned_code == formatted("import math\n\n\ndef area(r):\n    return math.pi * r * r\n")
    assert vi.load_code_from_string(cleaned_code, name)(2) == math.pi * 4


def test_object_without_a_file(monkeypatch):
    # inspect.getfile refuses a built-in; the source comes from the rebound retrieval.
    monkeypatch.setattr(vi, "get_full_source_with_imports", lambda obj: "import os, sys\ndef len(x):\n    return os.sep\n")
    assert vi.get_cleaned_module_source(len) == (
        "<ipython-input>",
        "len",
        formatted("import os\ndef len(x):\n    return os.sep\n"),
    )


def test_pruning_helpers_are_taken_from_the_module_namespace(module_from, monkeypatch):
    module = module_from("import os\nimport sys\n\n\ndef f():\n    return g()\n\n\ndef g():\n    return os.sep\n", "rebound")
    calls = []

    def only_f(tree, func_name):
        calls.append("get_function_dependencies")
        return {func_name}

    def keep_everything(tree, needed_functions):
        calls.append(("remove_unused_imports", needed_functions))

    monkeypatch.setattr(vi, "get_function_dependencies", only_f)
    monkeypatch.setattr(vi, "remove_unused_imports", keep_everything)
    cleaned_code = vi.get_cleaned_module_source(module.f)[2]
    assert calls == ["get_function_dependencies", ("remove_unused_imports", {"f"})]
    assert cleaned_code == formatted("import os\nimport sys\n\n\ndef f():\n    return g()\n")


def test_object_without_source(capsys):
    with pytest.raises(TypeError):
        vi.get_cleaned_module_source(len)
    assert capsys.readouterr().out.startswith("Warning: Error getting source code: ")


@pytest.mark.parametrize("kernel_names", [False, True], ids=["ipython-cell", "jupyter-kernel-cell"])
def test_function_of_a_notebook_cell(kernel_names):
    cells = [
        "import json\nimport os\nfrom os import path as p",
        "def helper(x):\n    return x\n",
        "def f(x):\n    return helper(json.dumps(x))\n",
    ]
    probe = """
import inspect
result = [list(vi.get_cleaned_module_source(ns["f"])), inspect.getfile(ns["f"])]
"""
    (file_path, func_name, cleaned_code), cell_file = run_in_shell(cells, probe, kernel_names=kernel_names)[0]
    assert (file_path, func_name) == (cell_file, "f")
    # Of the kernel's import lines only the used one stays; the helper of
    # another cell is not part of the text.
    assert cleaned_code == formatted("import json\n\n\ndef f(x):\n    return helper(json.dumps(x))\n")
    ast.parse(cleaned_code)
