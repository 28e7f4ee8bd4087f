"""A real in-process IPython shell, run in a child interpreter.

The shell is a process-wide singleton, so every session gets a fresh
interpreter: the cells are run with ``run_cell`` (kept in the input history),
then ``probe`` runs outside the history with ``shell``, ``ns`` (the shell's
user namespace) and ``vi`` (``vornix_sdk.fast.inspect``) in scope and leaves a
JSON-serialisable value in ``result``.  What the probe prints is captured.

With ``kernel_names`` the shell's compiler names each cell the way a Jupyter
kernel (ipykernel 6 and later) does: a file "<digits>.py" in the folder
"ipykernel_<pid>" of the temporary directory, which is not written to disk.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

_HARNESS = r"""
import contextlib, io, json, os, sys, tempfile, zlib
from IPython.core.compilerop import CachingCompiler
from IPython.core.interactiveshell import InteractiveShell


class KernelStyleCompiler(CachingCompiler):
    def get_code_name(self, raw_code, transformed_code, number):
        folder = os.path.join(tempfile.gettempdir(), "ipykernel_%d" % os.getpid())
        return os.path.join(folder, "%d.py" % zlib.crc32(raw_code.encode()))


session = json.loads(open(sys.argv[1], encoding="utf-8").read())
options = {"compiler_class": KernelStyleCompiler} if session["kernel_names"] else {}
shell = InteractiveShell.instance(**options)
for cell in session["cells"]:
    shell.run_cell(cell, store_history=True)

import vornix_sdk.fast.inspect as vi

scope = {"shell": shell, "ns": shell.user_ns, "vi": vi, "result": None}
printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    exec(session["probe"], scope)
with open(sys.argv[2], "w", encoding="utf-8") as out:
    json.dump({"result": scope["result"], "printed": printed.getvalue()}, out)
"""


def run_in_shell(cells, probe, *, kernel_names=False, env=None):
    """Runs the cells in a fresh shell, then the probe; returns (result, printed)."""
    with tempfile.TemporaryDirectory() as tmp:
        spec_file = pathlib.Path(tmp, "session.json")
        out_file = pathlib.Path(tmp, "out.json")
        spec_file.write_text(json.dumps({"cells": list(cells), "probe": probe, "kernel_names": kernel_names}))
        child_env = dict(os.environ, **(env or {}))
        done = subprocess.run(
            [sys.executable, "-c", _HARNESS, str(spec_file), str(out_file)],
            capture_output=True,
            text=True,
            env=child_env,
            timeout=120,
        )
        if done.returncode != 0 or not out_file.exists():
            raise AssertionError(f"shell session failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
        answer = json.loads(out_file.read_text(encoding="utf-8"))
    return answer["result"], answer["printed"]
