"""The structural hash checked against its definition over the standard library's source files
(a module of its own, so that worker processes can import it)."""

import ast
import hashlib
import sysconfig
import tokenize
import warnings
from pathlib import Path

from vornix_sdk.fast.inspect import hash_code_by_ast


def reference_hash(source):
    return hashlib.sha256(ast.dump(ast.parse(source), include_attributes=False).encode("utf-8")).hexdigest()


def standard_library_files():
    root = Path(sysconfig.get_paths()["stdlib"])
    return [path for path in sorted(root.rglob("*.py")) if "site-packages" not in path.parts]


def compare_with_reference(paths):
    """(files whose digests were compared, files where ours differs from the reference)."""
    warnings.simplefilter("ignore")  # old escape sequences in a few library files
    compared, differing = 0, []
    for path in paths:
        try:
            with tokenize.open(path) as f:
                source = f.read()
        except (SyntaxError, UnicodeDecodeError):
            continue  # files that are not valid source text on purpose
        try:
            expected = reference_hash(source)
        except (SyntaxError, ValueError) as error:
            try:
                hash_code_by_ast(source)
                differing.append((str(path), "no error"))
            except type(error):
                pass
            continue
        if hash_code_by_ast(source) != expected:
            differing.append((str(path), "digest"))
        compared += 1
    return compared, differing
