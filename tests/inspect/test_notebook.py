"""Kernel import lines and source retrieval for notebook and file code."""

import ast
import html.parser
import inspect
import json
import sys

import IPython
import pytest

import vornix_sdk.fast.inspect as vi
from support.ipython_shell import run_in_shell
from support.sources import FakeShell, define_under, import_file
from support.namespace_values import GrowsNamespace, Interrupts

FUNC = "def f(x):\n    return x + 1\n"


@pytest.fixture(scope="module")
def baseline_lines():
    """What a fresh shell's own namespace contributes (IPython's helpers, builtins...)."""
    lines, printed = run_in_shell([], "result = vi.get_ipython_imports()")
    assert printed == ""
    return set(lines)


@pytest.fixture
def kernel(monkeypatch):
    """Makes IPython report a running shell with the given user namespace."""

    def use(user_ns):
        monkeypatch.setattr(IPython, "get_ipython", lambda: FakeShell(user_ns))

    return use


# --- get_ipython_imports in a real shell --------------------------------------

CELLS = [
    "import os.path\nimport numpy as np, json",
    "from collections import OrderedDict as OD, deque, Counter",
    "def later():\n"
    "    from ..pkg.sub import thing\n"
    "    from . import sibling\n"
    "    from .mod import *\n"
    "    if True:\n"
    "        import xml.dom as dom\n",
    "def broken(:\n    import shutil\n",
    "import json",
    "from email.mime.text import MIMEText",
]

# Values put into the namespace without a cell, so only their modules count.
NAMESPACE_PROBE = """
import decimal, html.parser, textwrap, _weakrefset
ns["_hidden"] = textwrap.dedent
ns["parser_class"] = html.parser.HTMLParser
ns["weak"] = _weakrefset.WeakSet
ns["amount"] = decimal.Decimal(1)
ns["In"].append(42)
result = vi.get_ipython_imports()
"""

EXPECTED_LINES = {
    # namespace values, by the root package of their module
    "import os",
    "import numpy",
    "import json",
    "import collections",
    "import email",
    "import textwrap",
    "import html",
    "import decimal",
    # cell statements
    "import os.path",
    "import numpy as np",
    "from collections import OrderedDict as OD, deque, Counter",
    "from ..pkg.sub import thing",
    "from .mod import *",
    "import xml.dom as dom",
    "from email.mime.text import MIMEText",
}


def test_kernel_import_lines(baseline_lines):
    lines, printed = run_in_shell(CELLS, NAMESPACE_PROBE)
    assert printed == ""
    assert len(lines) == len(set(lines))
    # Nothing of the broken cell, of "from . import sibling", of "_weakrefset"
    # or of the notebook's own functions.
    assert set(lines) == baseline_lines | EXPECTED_LINES


# --- get_ipython_imports: no kernel and failures -------------------------------


def test_no_kernel_gives_nothing(capsys):
    assert IPython.get_ipython() is None
    assert vi.get_ipython_imports() == []
    assert capsys.readouterr().out == ""


def test_without_ipython(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "IPython", None)
    assert vi.get_ipython_imports() == []
    assert capsys.readouterr().out == (
        "Warning: Error getting IPython imports: import of IPython halted; None in sys.modules\n"
    )


def growing_namespace():
    user_ns = {"In": ["import os"]}
    user_ns["grows"] = GrowsNamespace(user_ns)
    user_ns["after"] = inspect
    return user_ns


def unencodable_cell():
    with pytest.raises(UnicodeEncodeError) as e:
        ast.parse("x = '\udc80'")
    return str(e.value)


@pytest.mark.parametrize(
    "make_namespace, text",
    [
        (growing_namespace, "dictionary changed size during iteration"),
        (lambda: {"In": 5}, "'int' object is not iterable"),
        # Only a syntax error is a cell's own: lone surrogates fail in the encoding, which ends the call.
        (lambda: {"In": ["import os", "x = '\udc80'", "import sys"]}, unencodable_cell()),
    ],
    ids=["namespace-changes-size", "history-not-iterable", "cell-not-encodable"],
)
def test_failures_give_warning_and_nothing(kernel, capsys, make_namespace, text):
    kernel(make_namespace())
    assert vi.get_ipython_imports() == []
    assert capsys.readouterr().out == f"Warning: Error getting IPython imports: {text}\n"


def test_missing_history_gives_the_namespace_lines(kernel, capsys):
    kernel({"enc": json.dumps, "parser": html.parser.HTMLParser})
    assert sorted(vi.get_ipython_imports()) == ["import html", "import json"]
    assert capsys.readouterr().out == ""


def test_interrupt_passes_through(kernel, capsys):
    kernel({"stop": Interrupts()})
    with pytest.raises(KeyboardInterrupt):
        vi.get_ipython_imports()
    assert capsys.readouterr().out == ""


# --- get_full_source_with_imports ----------------------------------------------


@pytest.mark.parametrize("kernel_names", [False, True], ids=["ipython-cell", "jupyter-kernel-cell"])
def test_cell_function_comes_with_kernel_imports(kernel_names):
    cells = ["import json\nfrom os import path as p", "def f(x):\n    return json.dumps(p.join(x))\n"]
    probe = """
import inspect, os
f = ns["f"]
result = {
    "text": vi.get_full_source_with_imports(f),
    "imports": vi.get_ipython_imports(),
    "source": inspect.getsource(f),
    "file": inspect.getfile(f),
    "on_disk": os.path.exists(inspect.getfile(f)),
}
"""
    result, printed = run_in_shell(cells, probe, kernel_names=kernel_names)
    assert printed == ""
    if kernel_names:
        assert "ipykernel_" in result["file"] and not result["on_disk"]
    else:
        assert result["file"].startswith("<ipython-input-")
    head, source = result["text"].split("\n\n", 1)
    assert source == result["source"]
    assert head.split("\n") == result["imports"]
    assert {"import json", "from os import path as p"} <= set(result["imports"])


@pytest.mark.parametrize(
    "file_name",
    [
        "<ipython-input-3-0a1b2c>",
        "<ipython-input-12-ff>, line 4",  # matched at the start only
        "/tmp/ipykernel_4242/2837461.py",
        r"C:\Users\me\AppData\Local\Temp\ipykernel_77\12.py",
    ],
)
@pytest.mark.parametrize("imports", [["import a", "from b import c as d"], []])
def test_notebook_file_names(monkeypatch, capsys, file_name, imports):
    f = define_under(file_name, FUNC, "f", monkeypatch)
    monkeypatch.setattr(vi, "get_ipython_imports", lambda: list(imports))
    expected = "\n".join(imports) + "\n\n" + FUNC if imports else FUNC
    assert vi.get_full_source_with_imports(f) == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("file_name", ["<ipython-input>", "<ipython-input-3>", "<string>", "<ipykernel_5/1.py>"])
def test_other_pseudo_files_give_the_source_alone(monkeypatch, capsys, file_name):
    f = define_under(file_name, FUNC, "f", monkeypatch)
    monkeypatch.setattr(vi, "get_ipython_imports", lambda: pytest.fail("not notebook code"))
    assert vi.get_full_source_with_imports(f) == FUNC
    assert capsys.readouterr().out == ""


def test_kernel_cell_dumped_to_disk_is_still_notebook_code(tmp_path, monkeypatch):
    # A kernel's debugger writes cells to their files; the cell is still notebook code.
    cell_file = tmp_path / "ipykernel_5" / "77.py"
    cell_file.parent.mkdir()
    cell_file.write_text("# another cell\n" + FUNC, encoding="utf-8")
    f = define_under(str(cell_file), FUNC, "f", monkeypatch)
    monkeypatch.setattr(vi, "get_ipython_imports", lambda: ["import a"])
    assert vi.get_full_source_with_imports(f) == "import a\n\n" + FUNC


@pytest.mark.parametrize(
    "relative", ["ipykernel_7/helper.py", "my_ipykernel_7/12.py", "ipykernel_7/12.py/inner.py", "ipykernel_x/12.py"]
)
def test_files_named_almost_like_kernel_cells_are_file_code(tmp_path, monkeypatch, relative):
    path = tmp_path / relative
    path.parent.mkdir(parents=True)
    path.write_text("# the whole file\n" + FUNC, encoding="utf-8")
    f = define_under(str(path), FUNC, "f", monkeypatch)
    monkeypatch.setattr(vi, "get_ipython_imports", lambda: pytest.fail("not notebook code"))
    assert vi.get_full_source_with_imports(f) == "# the whole file\n" + FUNC


def test_file_function_gives_the_whole_file(tmp_path):
    text = '"""A module."""\nimport os\n\nLIMIT = 3\n\n\ndef f(x):\n    return x + LIMIT\n\n\ndef g():\n    return os.sep\n'
    path = tmp_path / "whole_file.py"
    path.write_text(text, encoding="utf-8")
    module = import_file(path, "whole_file")
    assert vi.get_full_source_with_imports(module.f) == text


def test_file_that_is_not_utf8_gives_the_source(tmp_path, capsys):
    path = tmp_path / "latin.py"
    path.write_bytes("# -*- coding: latin-1 -*-\n# caf\xe9\n".encode("latin-1") + FUNC.encode())
    module = import_file(path, "latin")
    assert vi.get_full_source_with_imports(module.f) == FUNC
    out = capsys.readouterr().out
    assert out.startswith("Warning: Error getting source code: 'utf-8' codec can't decode byte 0xe9")
    assert out.count("\n") == 1


def test_file_gone_gives_the_source(tmp_path, monkeypatch, capsys):
    gone = str(tmp_path / "gone.py")
    f = define_under(gone, FUNC, "f", monkeypatch)
    assert vi.get_full_source_with_imports(f) == FUNC
    assert capsys.readouterr().out == (
        f"Warning: Error getting source code: [Errno 2] No such file or directory: '{gone}'\n"
    )


def test_no_source_warns_then_raises(capsys):
    with pytest.raises(TypeError) as expected:
        inspect.getsource(len)
    with pytest.raises(TypeError) as raised:
        vi.get_full_source_with_imports(obj=len)
    assert str(raised.value) == str(expected.value)
    # Raised while the first failure was handled, as an except block does.
    assert isinstance(raised.value.__context__, TypeError)
    assert capsys.readouterr().out == f"Warning: Error getting source code: {expected.value}\n"


def test_failure_of_the_import_lines_falls_back_to_the_source(monkeypatch, capsys):
    f = define_under("<ipython-input-1-aa>", FUNC, "f", monkeypatch)

    def failing():
        raise LookupError("no history")

    monkeypatch.setattr(vi, "get_ipython_imports", failing)
    assert vi.get_full_source_with_imports(f) == FUNC
    assert capsys.readouterr().out == "Warning: Error getting source code: no history\n"


def test_interrupt_during_retrieval_passes_through(monkeypatch, capsys):
    f = define_under("<ipython-input-1-aa>", FUNC, "f", monkeypatch)

    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(vi, "get_ipython_imports", interrupted)
    with pytest.raises(KeyboardInterrupt):
        vi.get_full_source_with_imports(f)
    assert capsys.readouterr().out == ""
