"""Listing the installed packages that code imports, through pipdeptree."""

import ast
import importlib.metadata
import json
import os
import sys

import IPython
import pytest

import vornix_sdk.fast.inspect as vi
from support.ipython_shell import run_in_shell
from support.namespace_values import GrowsNamespace, Interrupts
from support.sources import FakeShell

ENV_BIN = os.path.dirname(sys.executable)

EXAMPLE = """\
import os.path
import numpy as np
from a.b import c
from .local import thing
from . import sibling
"""


def records(packages):
    assert all(isinstance(p, vi.Package) for p in packages)
    return [(p.name, p.version, p.dependencies) for p in packages]


def entry(name, version, *dependencies):
    return {
        "package": {"key": name, "package_name": name, "installed_version": version},
        "dependencies": [{"key": d, "package_name": d, "installed_version": "1"} for d in dependencies],
    }


class FakePipdeptree:
    """A "pipdeptree" first on the search path: records its arguments, writes
    the answer it was given to standard output and ends with the given status."""

    def __init__(self, tmp_path, monkeypatch):
        bin_dir = tmp_path / "fake-bin"
        bin_dir.mkdir()
        script = bin_dir / "pipdeptree"
        script.write_text(
            "#!/bin/sh\n"
            'printf "%s\\n" "$@" > "$FAKE_PIPDEPTREE_ARGS"\n'
            'cat "$FAKE_PIPDEPTREE_OUT"\n'
            'echo "some complaint" >&2\n'
            'exit "$FAKE_PIPDEPTREE_STATUS"\n'
        )
        script.chmod(0o755)
        self._args = tmp_path / "args.txt"
        self._out = tmp_path / "answer.txt"
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("FAKE_PIPDEPTREE_ARGS", str(self._args))
        monkeypatch.setenv("FAKE_PIPDEPTREE_OUT", str(self._out))
        self._monkeypatch = monkeypatch
        self.answer("[]")

    def answer(self, stdout, status=0):
        self._out.write_text(stdout if isinstance(stdout, str) else json.dumps(stdout))
        self._monkeypatch.setenv("FAKE_PIPDEPTREE_STATUS", str(status))

    @property
    def args(self):
        """The arguments of the last run, none when it did not run."""
        return self._args.read_text().splitlines() if self._args.exists() else None

    @property
    def asked(self):
        flag, packages = self.args[:2], self.args[2:]
        assert flag == ["--json", "--packages"] and len(packages) == 1
        return packages[0].split(",")


@pytest.fixture
def pipdeptree(tmp_path, monkeypatch):
    return FakePipdeptree(tmp_path, monkeypatch)


@pytest.fixture
def code_file(tmp_path):
    def write(text):
        path = tmp_path / "code.py"
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write


# --- the real pipdeptree -------------------------------------------------------


def test_real_pipdeptree_gives_installed_versions(code_file, monkeypatch, capsys):
    monkeypatch.setenv("PATH", f"{ENV_BIN}{os.pathsep}{os.environ['PATH']}")
    path = code_file(
        "import os.path\nimport numpy as np\nfrom pydantic import BaseModel\n"
        "from .local import helper\n\ndef later():\n    import black\n"
    )
    packages = vi.find_dependencies(path)
    assert capsys.readouterr().out == ""
    found = {name: (version, deps) for name, version, deps in records(packages)}
    assert {"numpy", "pydantic", "black"} <= set(found)
    for name, (version, deps) in found.items():
        assert version == importlib.metadata.version(name)
        assert all(isinstance(d, str) for d in deps)
    assert "click" in found["black"][1]


# --- which names pipdeptree is asked about --------------------------------------


def test_asks_for_the_root_packages_of_every_import(code_file, pipdeptree):
    assert vi.find_dependencies(code_file(EXAMPLE)) == []
    assert sorted(pipdeptree.asked) == ["a", "local", "numpy", "os"]


def test_nested_imports_count(code_file, pipdeptree):
    vi.find_dependencies(code_file("def f():\n    import json.decoder\n\nif True:\n    from xml.dom import minidom\n"))
    assert sorted(pipdeptree.asked) == ["json", "xml"]


def test_no_imports_runs_nothing(code_file, pipdeptree, capsys):
    path = code_file("x = 1\n")
    assert vi.find_dependencies(code_file=path) == []
    assert pipdeptree.args is None
    assert capsys.readouterr().out == ""


# --- what is made of pipdeptree's answer -----------------------------------------


def json_error(text):
    with pytest.raises(json.JSONDecodeError) as e:
        json.loads(text)
    return str(e.value)


def package_error(**values):
    with pytest.raises(Exception) as e:
        vi.Package(**values)
    return str(e.value)


TWO = [entry("numpy", "2.2.6"), entry("pandas", "2.3.1", "numpy", "pytz", "tzdata")]
TWO_RECORDS = [("numpy", "2.2.6", []), ("pandas", "2.3.1", ["numpy", "pytz", "tzdata"])]


@pytest.mark.parametrize(
    "stdout, status, printed, result",
    [
        (TWO, 0, None, TWO_RECORDS),
        (TWO, 1, None, TWO_RECORDS),
        ("", 1, "Warning: Error running pipdeptree: " + json_error(""), []),
        ("{broken", 0, "Warning: Error running pipdeptree: " + json_error("{broken"), []),
        ([entry("numpy", "2.2.6"), {"package": entry("x", "1")["package"]}], 0,
         "Warning: Error finding dependencies: 'dependencies'", []),
        ([{"package": {"package_name": "x"}, "dependencies": []}], 0,
         "Warning: Error finding dependencies: 'installed_version'", []),
        ([1], 0, "Warning: Error finding dependencies: 'int' object is not subscriptable", []),
        ([{"package": {"package_name": "x", "installed_version": 5}, "dependencies": []}], 0,
         "Warning: Error finding dependencies: " + package_error(name="x", version=5, dependencies=[]), []),
    ],
    ids=["two-entries", "failing-status-valid-answer", "empty-output", "junk", "missing-member",
         "missing-version", "entry-not-an-object", "record-refuses"],
)
def test_answers(code_file, pipdeptree, capsys, stdout, status, printed, result):
    pipdeptree.answer(stdout, status)
    assert records(vi.find_dependencies(code_file(EXAMPLE))) == result
    assert capsys.readouterr().out == (printed + "\n" if printed else "")


def test_pipdeptree_not_installed(code_file, tmp_path, monkeypatch, capsys):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    assert vi.find_dependencies(code_file(EXAMPLE)) == []
    assert capsys.readouterr().out == (
        "Warning: Error finding dependencies: [Errno 2] No such file or directory: 'pipdeptree'\n"
    )


# --- the file itself ----------------------------------------------------------------


def reading_error(path):
    with pytest.raises(Exception) as e:
        with open(path) as f:
            ast.parse(f.read())
    return str(e.value)


@pytest.mark.parametrize(
    "make_path",
    [
        lambda tmp: tmp / "missing.py",
        lambda tmp: tmp,
        lambda tmp: (tmp / "bad.py", (tmp / "bad.py").write_text("import os\ndef f(:\n"))[0],
        lambda tmp: (tmp / "bytes.py", (tmp / "bytes.py").write_bytes(b"import os  # \xff\xfe\n"))[0],
    ],
    ids=["missing", "directory", "syntax-error", "undecodable"],
)
def test_unreadable_code(tmp_path, pipdeptree, capsys, make_path):
    path = str(make_path(tmp_path))
    assert vi.find_dependencies(path) == []
    assert capsys.readouterr().out == f"Warning: Error finding dependencies: {reading_error(path)}\n"
    assert pipdeptree.args is None


def test_code_file_must_be_text():
    with pytest.raises(TypeError, match=r"^Argument 'code_file' has incorrect type \(expected str, got NoneType\)$"):
        vi.find_dependencies(None)


# --- notebook code ---------------------------------------------------------------------


@pytest.mark.parametrize("name", ["<ipython-input>", "<ipython-input-7-abc>"])
def test_notebook_name_outside_a_kernel(pipdeptree, capsys, name):
    assert IPython.get_ipython() is None
    assert vi.find_dependencies(name) == []
    assert capsys.readouterr().out == ""
    assert pipdeptree.args is None


def test_notebook_without_ipython(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "IPython", None)
    assert vi.find_dependencies("<ipython-input>") == []
    assert capsys.readouterr().out == (
        "Warning: Error finding dependencies: import of IPython halted; None in sys.modules\n"
    )


def test_notebook_namespace_changing_size(monkeypatch, capsys):
    user_ns = {"In": ["import os"]}
    user_ns["grows"] = GrowsNamespace(user_ns)
    user_ns["after"] = json
    monkeypatch.setattr(IPython, "get_ipython", lambda: FakeShell(user_ns))
    assert vi.find_dependencies("<ipython-input>") == []
    assert capsys.readouterr().out == "Warning: Error finding dependencies: dictionary changed size during iteration\n"


def test_interrupt_passes_through(monkeypatch, capsys):
    monkeypatch.setattr(IPython, "get_ipython", lambda: FakeShell({"stop": Interrupts()}))
    with pytest.raises(KeyboardInterrupt):
        vi.find_dependencies("<ipython-input>")
    assert capsys.readouterr().out == ""


class UnreadableHistory(list):
    """An input history whose cells can be indexed but not iterated."""

    def __iter__(self):
        raise LookupError("history is being rewritten")


def surrogate_error():
    with pytest.raises(UnicodeEncodeError) as e:
        ast.parse("x = '\udc80'")
    return str(e.value)


@pytest.mark.parametrize(
    "user_ns, asked",
    [
        # The namespace's modules, the kernel's import lines (every cell of the history) and the running cell.
        ({"In": ["", "import numpy as np", "import pandas\nfrom .rel import x",
                 "def g():\n    from xml.dom import minidom\n"], "enc": json.dumps},
         ["json", "numpy", "pandas", "rel", "xml"]),
        # Without a history the running cell is an empty text.
        ({"enc": json.dumps, "dec": ast.literal_eval}, ["ast", "json"]),
    ],
    ids=["history-and-namespace", "no-history"],
)
def test_notebook_code_of_a_fake_kernel(monkeypatch, pipdeptree, capsys, user_ns, asked):
    monkeypatch.setattr(IPython, "get_ipython", lambda: FakeShell(user_ns))
    vi.find_dependencies("<ipython-input-9-ff>")
    assert sorted(pipdeptree.asked) == asked
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "history, text",
    [
        (UnreadableHistory(["import os", "import sys"]), "history is being rewritten"),
        # A cell that fails to parse with an error other than a syntax error (lone surrogates cannot be encoded).
        (["x = '\udc80'", "import os"], surrogate_error()),
    ],
    ids=["history-not-iterable", "cell-not-encodable"],
)
def test_kernel_import_lines_that_cannot_be_listed_end_the_call(monkeypatch, pipdeptree, capsys, history, text):
    monkeypatch.setattr(IPython, "get_ipython", lambda: FakeShell({"In": history, "enc": json.dumps}))
    assert vi.find_dependencies("<ipython-input-9-ff>") == []
    # One line, from the dependency listing itself, and pipdeptree is not asked about the running cell alone.
    assert capsys.readouterr().out == f"Warning: Error finding dependencies: {text}\n"
    assert pipdeptree.args is None


@pytest.mark.parametrize("kernel_names", [False, True], ids=["ipython-cell", "jupyter-kernel-cell"])
def test_notebook_in_a_real_shell(pipdeptree, kernel_names):
    pipdeptree.answer([entry("numpy", "2.2.6")])
    cells = [
        "import numpy as np",
        "from email.mime.text import MIMEText",
        "def g():\n    from xml.dom import minidom\n",
    ]
    probe = """
import inspect
packages = vi.find_dependencies(inspect.getfile(ns["g"]))
result = [[p.name, p.version, p.dependencies] for p in packages]
"""
    result, printed = run_in_shell(cells, probe, kernel_names=kernel_names)
    assert printed == ""
    assert result == [["numpy", "2.2.6", []]]
    # IPython's own namespace values (its helpers, builtins, io) count as well.
    assert {"numpy", "email", "xml", "IPython"} <= set(pipdeptree.asked)
