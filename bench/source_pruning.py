"""Speed of the source tools' pruning on a large module, beside plain-Python forms of the same steps.

The workload is made when the script runs: a module of 20,000 chained functions
(f_00000 calls f_00001, which calls f_00002, ...; about 4.4 MB of source) with a
few used and unused imports, so the call closure of the first function is every
function of the module.  Printed, each with its ratio ours / Python:

  remove_unused_imports on the parsed module with every function needed,
      against a plain-Python transcription of its steps (which scans the whole
      module body for every needed name) and against plain Python that looks
      the definitions up by name, as ours does;
  get_cleaned_module_source of the first function (source retrieval, parsing,
      closure, pruning, unparsing and Black), against the same steps in plain
      Python with the transcription's pruning.

Both sides must give the same text; the script checks it before it prints.  A
full run takes some ten minutes or more: Black formats 4.4 MB twice, and the
transcription's scan is quadratic in the number of functions (a smaller count,
given as the argument, runs in seconds).

    scripts/stage && PYTHONPATH=build/stage .venv/bin/python bench/source_pruning.py [functions]
"""

import ast
import gc
import importlib.util
import inspect
import pathlib
import re
import sys
import tempfile
import time

import black

import vornix_sdk.fast.inspect as vi

HEADER = '''\
"""A long chain of small steps."""
import collections
import json
import math
import os
import os.path
import sys
from typing import Any, Dict, List as L, Optional
from functools import reduce, partial as bind
'''

STEP = '''

def f_{i:05d}(value, scale=2):
    """Step {i} of the chain."""
    text = json.dumps({{"v": value, "step": {i}}})
    head, tail = os.path.split(text)
    return f_{next:05d}(len(head + tail) * scale + math.floor(value) % 7)
'''

LAST = '''

def f_{i:05d}(value, scale=2, label="last"):
    """The last step."""
    return value * scale
'''


def chained_module(functions):
    parts = [HEADER]
    parts += [STEP.format(i=i, next=i + 1) for i in range(functions - 1)]
    parts.append(LAST.format(i=functions - 1))
    return "".join(parts)


# --- plain-Python forms -------------------------------------------------------------


def get_function_dependencies(tree, func_name):
    func_map = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    to_visit, included = [func_name], set()
    while to_visit:
        current = to_visit.pop()
        if current in included or current not in func_map:
            continue
        included.add(current)
        for node in ast.walk(func_map[current]):
            if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
                name = node.func.id
                if name in func_map and name not in included:
                    to_visit.append(name)
    return included


def _imported_names(body):
    imported_names = {}
    for node in body:
        if isinstance(node, ast.Import):
            imported_names[node] = {(a.asname or a.name): (a.name, a) for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            if any(a.name == "*" for a in node.names):
                imported_names[node] = None
            else:
                imported_names[node] = {(a.asname or a.name): (a.name, a) for a in node.names}
    return imported_names


def _add_names(definition, used_names):
    for node in ast.walk(definition):
        if isinstance(node, ast.Name):
            used_names.add(node.id)
        elif isinstance(node, ast.Attribute):
            parts, current = [], node
            while isinstance(current, ast.Attribute):
                parts.append(current.attr)
                current = current.value
            if isinstance(current, ast.Name):
                parts.append(current.id)
                for start in range(len(parts)):
                    used_names.add(".".join(reversed(parts[start:])))


def _rebuild(tree, imported_names, used_names):
    new_body = []
    for node in tree.body:
        if node not in imported_names or imported_names[node] is None:
            new_body.append(node)
            continue
        used = [alias for visible, (orig, alias) in imported_names[node].items()
                if visible in used_names or orig in used_names]
        if not used:
            continue
        if isinstance(node, ast.Import):
            new_body.append(ast.Import(names=used))
        else:
            new_body.append(ast.ImportFrom(module=node.module, names=used, level=node.level))
    tree.body = new_body


def remove_unused_imports(tree, needed_functions):
    """The steps as written: every needed name scans the whole body."""
    imported_names = _imported_names(tree.body)
    if not imported_names:
        return
    used_names = set()
    for name in needed_functions:
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and node.name == name:
                _add_names(node, used_names)
    _rebuild(tree, imported_names, used_names)


def remove_unused_imports_indexed(tree, needed_functions):
    """The same with the definitions looked up by name."""
    imported_names = _imported_names(tree.body)
    if not imported_names:
        return
    definitions = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            definitions.setdefault(node.name, []).append(node)
    used_names = set()
    for name in needed_functions:
        for node in definitions.get(name, ()):
            _add_names(node, used_names)
    _rebuild(tree, imported_names, used_names)


def get_full_source_with_imports(obj):
    source = inspect.getsource(obj)
    file_name = inspect.getfile(obj)
    if re.match(r"<ipython-input-\d+-\w+>", file_name):
        return source
    if not file_name.startswith("<"):
        with open(file_name, "r", encoding="utf-8") as f:
            return f.read()
    return source


def get_cleaned_module_source(obj):
    source_code = get_full_source_with_imports(obj)
    try:
        file_path = inspect.getfile(obj)
    except TypeError:
        file_path = "<ipython-input>"
    tree = ast.parse(source_code)
    func_name = obj.__name__
    needed_functions = get_function_dependencies(tree, func_name)
    needed_functions.add(func_name)
    filtered_body, docstring_included = [], False
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            filtered_body.append(node)
        elif isinstance(node, ast.FunctionDef) and node.name in needed_functions:
            filtered_body.append(node)
        elif (not docstring_included and isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)
              and isinstance(node.value.value, str)):
            filtered_body.append(node)
            docstring_included = True
    tree.body = filtered_body
    remove_unused_imports(tree, needed_functions)
    cleaned_code = black.format_str(ast.unparse(tree), mode=black.FileMode())
    return file_path, func_name, cleaned_code


# --- measuring -----------------------------------------------------------------------


def seconds(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def pruned(prune, source, needed, repeats=1):
    """Best time of `repeats` prunings of freshly parsed trees (parsing not timed), and the pruned text."""
    best = float("inf")
    for _ in range(repeats):
        tree = ast.parse(source)
        gc.collect()
        elapsed, _ = seconds(prune, tree, set(needed))
        best = min(best, elapsed)
    return best, ast.unparse(tree)


def row(call, ours, other, theirs):
    print(f"{call:26s} ours {ours:7.2f} s   {other:36s} {theirs:7.2f} s   ratio {ours / theirs:.3f}")


def main(functions=20000):
    source = chained_module(functions)
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder, "chained.py")
        path.write_text(source, encoding="utf-8")
        module_spec = importlib.util.spec_from_file_location("chained", path)
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
        first = module.f_00000

        needed = get_function_dependencies(ast.parse(source), "f_00000")
        assert len(needed) == functions
        print(f"module: {functions} chained functions, {len(source.encode()) / 1e6:.1f} MB of source")

        ours, our_text = pruned(vi.remove_unused_imports, source, needed, repeats=3)
        indexed, indexed_text = pruned(remove_unused_imports_indexed, source, needed, repeats=3)
        plain, plain_text = pruned(remove_unused_imports, source, needed)
        assert our_text == plain_text == indexed_text
        row("remove_unused_imports", ours, "plain Python, body scanned per name", plain)
        row("remove_unused_imports", ours, "plain Python, definitions by name", indexed)

        gc.collect()
        ours, our_result = seconds(vi.get_cleaned_module_source, first)
        gc.collect()
        plain, plain_result = seconds(get_cleaned_module_source, first)
        assert our_result == plain_result
        row("get_cleaned_module_source", ours, "plain Python, body scanned per name", plain)

if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 20000)
