"""Call closure over top-level functions and pruning of top-level imports."""

import ast
import textwrap

import pytest

import vornix_sdk.fast.inspect as vi


def tree_of(source):
    return ast.parse(textwrap.dedent(source))


# --- get_function_dependencies ---------------------------------------------------

CLOSURE_CASES = [
    ("chain", "def f(): g()\ndef g(): h()\ndef h(): pass\ndef k(): f()\n", "f", {"f", "g", "h"}),
    ("missing-name", "def g(): pass\n", "f", set()),
    ("async", "async def f(): g()\ndef g(): pass\n", "f", set()),
    ("class", "class f:\n    def g(self): pass\n", "f", set()),
    ("method", "class C:\n    def f(self): g()\ndef g(): pass\n", "f", set()),
    ("nested", "def outer():\n    def f(): g()\ndef g(): pass\n", "f", set()),
    ("in-if-block", "if True:\n    def f(): g()\ndef g(): pass\n", "f", set()),
    ("mutual-recursion", "def a(): b()\ndef b(): a()\n", "a", {"a", "b"}),
    ("self-recursion", "def f(n): return f(n - 1)\n", "f", {"f"}),
    ("cycle-of-three", "def a(): b()\ndef b(): c()\ndef c(): a(); b()\n", "b", {"a", "b", "c"}),
    (
        "not-calls",
        "import mod\n"
        "def g(): pass\n"
        "@g\n"
        "def f(self):\n"
        "    self.g()\n"
        "    mod.g()\n"
        "    map(g, [])\n"
        "    x = g\n",
        "f",
        {"f"},
    ),
    ("decorator-call", "def g(): return lambda fn: fn\n@g()\ndef f(): pass\n", "f", {"f", "g"}),
    ("in-nested-function", "def g(): pass\ndef f():\n    def inner(): g()\n", "f", {"f", "g"}),
    ("in-lambda", "def g(): pass\ndef f(): return lambda: g()\n", "f", {"f", "g"}),
    ("in-default", "def g(): pass\ndef f(x=g()): pass\n", "f", {"f", "g"}),
    ("in-annotation", "def g(): pass\ndef f(x: g()) -> g(): pass\n", "f", {"f", "g"}),
    ("shadowed-locally", "def g(): pass\ndef f():\n    g = print\n    g()\n", "f", {"f", "g"}),
    ("last-definition-wins", "def g(): h()\ndef f(): g()\ndef g(): k()\ndef h(): pass\ndef k(): pass\n", "f",
     {"f", "g", "k"}),
]


@pytest.mark.parametrize("source, start, expected", [c[1:] for c in CLOSURE_CASES], ids=[c[0] for c in CLOSURE_CASES])
def test_call_closure(source, start, expected):
    result = vi.get_function_dependencies(tree_of(source), start)
    assert type(result) is set
    assert result == expected


def test_closure_by_keyword_leaves_the_tree_alone():
    tree = tree_of("def f(): g()\ndef g(): pass\n")
    before = ast.dump(tree)
    assert vi.get_function_dependencies(func_name="f", tree=tree) == {"f", "g"}
    assert ast.dump(tree) == before


@pytest.mark.parametrize("func_name, got", [(b"f", "bytes"), (None, "NoneType")])
def test_func_name_must_be_text(func_name, got):
    with pytest.raises(TypeError, match=rf"^Argument 'func_name' has incorrect type \(expected str, got {got}\)$"):
        vi.get_function_dependencies(tree_of("def f(): pass\n"), func_name)


# --- remove_unused_imports -----------------------------------------------------------

PRUNING_CASES = [
    (
        "split-statement",
        "import os, sys\ndef f(): return os.sep\n",
        {"f"},
        "import os\ndef f(): return os.sep\n",
    ),
    ("both-kept", "import os, sys\ndef f(): return os.sep + sys.platform\n", {"f"},
     "import os, sys\ndef f(): return os.sep + sys.platform\n"),
    ("alias", "import numpy as np\ndef f(): return np.zeros(3)\n", {"f"}, "import numpy as np\ndef f(): return np.zeros(3)\n"),
    ("from-alias-by-alias", "from m import x as y, z\ndef f(): return y\n", {"f"}, "from m import x as y\ndef f(): return y\n"),
    ("from-alias-by-name", "from m import x as y\ndef f(): return x\n", {"f"}, "from m import x as y\ndef f(): return x\n"),
    ("dotted-used", "import a.b\ndef f(): return a.b.c()\n", {"f"}, "import a.b\ndef f(): return a.b.c()\n"),
    ("dotted-unused", "import a.b\ndef f(): return a.x\n", {"f"}, "def f(): return a.x\n"),
    ("chain-through-call", "import a.b\ndef f(): return g().a.b\n", {"f"}, "def f(): return g().a.b\n"),
    ("star-stays", "from m import *\nimport os\ndef f(): pass\n", {"f"}, "from m import *\ndef f(): pass\n"),
    ("relative-no-module", "from . import x\ndef f(): return x\n", {"f"}, "from . import x\ndef f(): return x\n"),
    ("relative-level-two", "from ..pkg import x, y\ndef f(): return x\n", {"f"}, "from ..pkg import x\ndef f(): return x\n"),
    ("future-dropped", "from __future__ import annotations\ndef f(x: int): pass\n", {"f"}, "def f(x: int): pass\n"),
    (
        "nothing-needed",
        '"""doc"""\nimport os\nfrom m import *\nX = os.sep\ndef f(): return os\n',
        set(),
        '"""doc"""\nfrom m import *\nX = os.sep\ndef f(): return os\n',
    ),
    ("needed-not-defined", "import os\ndef f(): return os\n", {"g"}, "def f(): return os\n"),
    (
        "inner-imports-untouched",
        "def f():\n    import os\nif True:\n    import sys\ntry:\n    import json\nexcept ImportError:\n    pass\n",
        {"f"},
        "def f():\n    import os\nif True:\n    import sys\ntry:\n    import json\nexcept ImportError:\n    pass\n",
    ),
    ("local-assignment-counts", "import json\ndef f():\n    json = 1\n", {"f"}, "import json\ndef f():\n    json = 1\n"),
    ("dropped-function-import", "import os\nimport sys\ndef f(): return os\ndef g(): return sys\n", {"f"},
     "import os\ndef f(): return os\ndef g(): return sys\n"),
    (
        "both-definitions-read",
        "import os\nimport sys\ndef f(): return os\ndef f(): return 1\n",
        {"f"},
        "import os\ndef f(): return os\ndef f(): return 1\n",
    ),
    ("repeated-visible-name", "import a as x, b as x\ndef f(): return x\n", {"f"}, "import b as x\ndef f(): return x\n"),
    ("decorators-and-defaults", "import functools, os\n@functools.cache\ndef f(p=os.sep): pass\n", {"f"},
     "import functools, os\n@functools.cache\ndef f(p=os.sep): pass\n"),
]


@pytest.mark.parametrize(
    "source, needed, expected", [c[1:] for c in PRUNING_CASES], ids=[c[0] for c in PRUNING_CASES]
)
def test_import_pruning(source, needed, expected):
    tree = tree_of(source)
    assert vi.remove_unused_imports(tree, needed) is None
    assert ast.unparse(tree) == ast.unparse(ast.parse(expected))


def test_rebuilt_statements_are_new_nodes_without_positions():
    tree = tree_of("import os, sys\nfrom ..pkg import x as y\nfrom m import *\nX = 1\ndef f(): return os, sys, y\n")
    old_body = tree.body
    old_import, old_from, star, assign, func = old_body
    old_aliases = list(old_import.names)
    vi.remove_unused_imports(tree=tree, needed_functions={"f"})

    new_import, new_from, *rest = tree.body
    assert tree.body is not old_body and old_body == [old_import, old_from, star, assign, func]
    assert rest == [star, assign, func] and all(a is b for a, b in zip(rest, [star, assign, func]))
    # Rebuilt even though every alias stays; the alias nodes are the old ones.
    assert new_import is not old_import and new_from is not old_from
    assert new_import.names == old_aliases and all(a is b for a, b in zip(new_import.names, old_aliases))
    assert (new_from.module, new_from.level, new_from.names) == ("pkg", 2, old_from.names)
    for node in (new_import, new_from):
        assert not hasattr(node, "lineno") and not hasattr(node, "col_offset")
    # The old statements are untouched.
    assert old_import.names == old_aliases and old_import.lineno == 1


def test_without_imports_the_body_stays_the_same_list():
    tree = tree_of("X = 1\ndef f(): pass\n")
    body = tree.body
    assert vi.remove_unused_imports(tree, {"f"}) is None
    assert tree.body is body


def test_failure_leaves_the_body_as_it_was():
    tree = tree_of("import os\ndef f(): return os\n")
    body = list(tree.body)
    tree.body[0].names.append("not an alias")
    with pytest.raises(AttributeError):
        vi.remove_unused_imports(tree, {"f"})
    assert tree.body == body


@pytest.mark.parametrize("needed, got", [(frozenset({"f"}), "frozenset"), (["f"], "list"), (None, "NoneType")])
def test_needed_functions_must_be_a_set(needed, got):
    with pytest.raises(
        TypeError, match=rf"^Argument 'needed_functions' has incorrect type \(expected set, got {got}\)$"
    ):
        vi.remove_unused_imports(tree_of("import os\n"), needed)


class NodeList(list):
    pass


def test_trees_built_by_hand_are_walked_like_ast_walk():
    # Nodes made without some of their fields (no decorators, no returns), a
    # list subclass as a field and a value that is not a node: the walk reads
    # what is there, as ast.walk does.
    call_g = ast.Expr(value=ast.Call(func=ast.Name(id="g"), args=[], keywords=[]))
    f = ast.FunctionDef(name="f", args=ast.arguments(args=[], defaults=[]), body=NodeList([call_g]))
    f.returns = "not a node"
    g = ast.FunctionDef(name="g", body=[ast.Return(value=ast.Attribute(value=ast.Name(id="os"), attr="sep"))])
    tree = ast.Module(body=[ast.Import(names=[ast.alias(name="os"), ast.alias(name="sys")]), f, g], type_ignores=[])
    assert {type(node).__name__ for node in ast.walk(f)} == {"FunctionDef", "arguments", "Expr", "Call", "Name"}

    needed = vi.get_function_dependencies(tree, "f")
    assert needed == {"f", "g"}
    vi.remove_unused_imports(tree, needed)
    assert [alias.name for alias in tree.body[0].names] == ["os"]
