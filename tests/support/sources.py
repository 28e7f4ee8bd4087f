"""Functions compiled under chosen file names, for the source tools."""

import importlib.util
import linecache


def define_under(file_name, source, name, monkeypatch):
    """Compiles `source` as if it came from `file_name` and returns its `name`.

    The text is registered with linecache the way IPython registers a cell
    (no modification time), so its source is retrievable although no such
    file exists on disk.
    """
    namespace = {"__name__": "__main__"}
    exec(compile(source, file_name, "exec"), namespace)
    entry = (len(source), None, source.splitlines(keepends=True), file_name)
    monkeypatch.setitem(linecache.cache, file_name, entry)
    return namespace[name]


def import_file(path, module_name):
    """Imports the source file at `path` as a module of that name."""
    module_spec = importlib.util.spec_from_file_location(module_name, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


class FakeShell:
    """Stands for a running kernel's shell: only its user namespace is read."""

    def __init__(self, user_ns):
        self.user_ns = user_ns
