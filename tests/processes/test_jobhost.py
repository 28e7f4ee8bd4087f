"""Runs on real pseudo-terminals, the process handle, and the script runner (also in a real IPython shell)."""

import io
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import vornix_sdk.fast.processes.jobhost as jobhost
from support.ipython_shell import run_in_shell

PY = sys.executable
IGNORES_TERM = ["sh", "-c", 'trap "" TERM; exec sleep 30']


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture
def capture(monkeypatch):
    """capture() puts in a standard output with a byte buffer (inside the test, after pytest's own
    capture is in place) and gives the bytes the reader writes to it."""
    kept = []

    def start():
        raw = io.BytesIO()
        kept.append(io.TextIOWrapper(raw, encoding="utf-8"))
        monkeypatch.setattr(sys, "stdout", kept[-1])
        return raw

    return start


@pytest.mark.parametrize(
    "command, code, output",
    [
        ('sh -c "echo out; echo err >&2; echo out2; exit 3"', 3, b"out\r\nerr\r\nout2\r\n"),
        (["sh", "-c", "kill -TERM $$"], -15, b""),
        ([PY, "-c", "import sys; print(sys.argv[1:])", "a b", "|", "$HOME"], 0, b"['a b', '|', '$HOME']\r\n"),
        (PY + " -c 'import sys; print(sys.argv[1:])' 'a b' | wc", 0, b"['a b', '|', 'wc']\r\n"),
    ],
    ids=["both-streams-exit-3", "signal", "list", "text-split"],
)
def test_attached_runs(capture, command, code, output):
    captured = capture()
    assert jobhost.run_with_live_output(command) == code
    assert captured.getvalue() == output


def test_environment_of_the_child(capture, monkeypatch):
    captured = capture()
    monkeypatch.setenv("JOBHOST_MARK", "inherited")
    show = [PY, "-c", "import os; print(sorted(k for k in os.environ if k != 'LC_CTYPE'), os.environ.get('JOBHOST_MARK'))"]
    assert jobhost.run_with_live_output(show, env={}) == 0
    assert jobhost.run_with_live_output(show, False, None) == 0
    lines = captured.getvalue().decode().splitlines()
    assert lines[0] == "[] None" and lines[1].endswith(" inherited")


def test_detached_run_and_its_return_code_file(capture):
    captured = capture()
    before = open_descriptors()
    handle = jobhost.run_with_live_output([PY, "-c", "import time; time.sleep(0.5); print('late'); raise SystemExit(7)"],
                                          daemon="yes")
    assert isinstance(handle, jobhost.VornixProcess) and handle.thread.daemon == "yes"
    assert (handle.log_file, handle.ipython_mode, handle.pid) == (None, False, handle.process.pid)
    assert open(handle.return_code_path).read() == ""
    assert str(handle) == repr(handle) == f"VornixProcess(pid={handle.pid}, status=running)"
    handle.thread.join(10)
    assert open(handle.return_code_path).read() == "7"
    assert str(handle) == f"VornixProcess(pid={handle.pid}, status=completed (return code: 7))"
    assert captured.getvalue() == b"late\r\n"
    assert open_descriptors() == before
    os.remove(handle.return_code_path)


def test_no_descriptor_is_left_behind(capture, tmp_path, monkeypatch):
    captured = capture()
    before = open_descriptors()
    for _ in range(5):
        jobhost.run_with_live_output("true")
    assert open_descriptors() == before
    leftovers = set(os.listdir(tmp_path))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(jobhost.tempfile, "tempdir", None)
    with pytest.raises(FileNotFoundError):
        jobhost.run_with_live_output(["no-such-program-here"], daemon=True)
    with pytest.raises(ValueError, match="No closing quotation"):
        jobhost.run_with_live_output("echo 'unbalanced", daemon=True)
    assert open_descriptors() == before
    assert set(os.listdir(tmp_path)) == leftovers  # the return-code files went with the failed starts


@pytest.mark.parametrize(
    "command, text",
    [
        ([PY, "-c", "import sys; sys.stdout.write('é' * 150000); sys.stdout.flush()"], "é" * 150000),
        (["printf", "abc\\342\\202"], "abc\ufffd"),  # a final partial character
    ],
    ids=["characters-split-between-reads", "final-partial-character"],
)
def test_text_only_standard_output_gets_everything(monkeypatch, command, text):
    class TextOnly:
        def __init__(self):
            self.parts = []

        def write(self, text):
            if not isinstance(text, str):
                raise TypeError("write() argument must be str, not bytes")
            self.parts.append(text)

        def flush(self):
            pass

    out = TextOnly()
    monkeypatch.setattr(sys, "stdout", out)
    assert jobhost.run_with_live_output(command) == 0
    assert "".join(out.parts) == text


def test_a_failing_write_loses_one_chunk_and_the_terminal_is_drained(monkeypatch):
    class Flaky(io.StringIO):
        calls = 0

        @property
        def buffer(self):
            raise RuntimeError("no buffer today")

        def write(self, data):
            Flaky.calls += 1
            if Flaky.calls == 1:
                raise RuntimeError("disk on fire")
            return 0

    monkeypatch.setattr(sys, "stdout", Flaky())
    script = "import sys, time\nfor i in range(3):\n  sys.stdout.write('x' * 200000); sys.stdout.flush(); time.sleep(0.05)"
    assert jobhost.run_with_live_output([PY, "-c", script]) == 0
    assert Flaky.calls >= 2


ODD_STANDARD_OUTPUT = r"""
import sys
import vornix_sdk.fast.processes.jobhost as jobhost

class Odd:
    received = 0

    @property
    def buffer(self):
        raise SystemExit("no buffer")

    def write(self, data):
        if sys.argv[1] == "write" and not Odd.received:
            Odd.received = -1
            raise SystemExit("no more")
        Odd.received += len(data)

    def flush(self):
        pass

sys.stdout = Odd()
code = jobhost.run_with_live_output([sys.executable, "-c", "import sys; sys.stdout.write('y' * 300000)"])
sys.__stdout__.write(repr((code, Odd.received)))
"""


@pytest.mark.parametrize("failing, received", [("buffer", 300000), ("write", -1)])
def test_an_exit_request_from_standard_output_leaves_the_terminal_drained(failing, received):
    # 300000 bytes overfill the terminal: a reader that stopped would leave the run blocked for ever.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([PY, "-c", ODD_STANDARD_OUTPUT, failing], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.stdout == repr((0, received)), done.stderr


def test_a_plain_dict_environment_is_copied(tmp_path, monkeypatch):
    script = tmp_path / "s.py"
    script.write_text("")
    plain = {"PATH": os.environ["PATH"], "KEPT": "1"}
    monkeypatch.setattr(os, "environ", plain)
    given = []
    monkeypatch.setattr(jobhost, "run_with_live_output", lambda command, daemon, env: given.append(env) or 0)
    assert jobhost.run_script(str(script), env_vars={"ADDED": "2"}) == 0
    assert plain == {"PATH": os.environ["PATH"], "KEPT": "1"}
    assert given == [dict(plain, ADDED="2")]


# --- the handle ---------------------------------------------------------------------------------------------


def test_handle_without_a_target():
    handle = jobhost.VornixProcess()
    assert [handle.is_running(), handle.get_return_code(), handle.terminate(), handle.wait()] == [False, None, True, None]
    assert str(handle) == "VornixProcess(pid=None, status=completed (return code: None))"
    assert vars(handle) == {"process": None, "thread": None, "return_code_path": None, "log_file": None, "pid": None,
                            "ipython_mode": False, "_is_running": True}
    assert jobhost.VornixProcess.terminate.__defaults__ == (5,)
    assert jobhost.VornixProcess.wait.__defaults__ == (None,)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda h: h.terminate(5.0), "Argument 'timeout' has incorrect type (expected int, got float)"),
        (lambda h: h.terminate(timeout=None), "Argument 'timeout' has incorrect type (expected int, got NoneType)"),
        (lambda h: h.terminate(True), "Argument 'timeout' has incorrect type (expected int, got bool)"),
        (lambda h: h.wait(5), "Argument 'timeout' has incorrect type (expected float, got int)"),
    ],
)
def test_exact_types_of_the_timeouts(call, text):
    with pytest.raises(TypeError) as raised:
        call(jobhost.VornixProcess())
    assert str(raised.value) == text


@pytest.mark.parametrize("content, code", [("-15", -15), ("3\n", 3), ("", None), ("letters", None), (" 12 ", 12)])
def test_code_from_the_return_code_file(tmp_path, content, code):
    path = tmp_path / "rc"
    path.write_text(content)
    handle = jobhost.VornixProcess(return_code_path=str(path))
    assert handle.get_return_code() == code and handle.wait() == code
    assert jobhost.VornixProcess(return_code_path=str(tmp_path / "missing")).get_return_code() is None


def test_declared_results():
    class OddChild:
        returncode = 3.0
        pid = 1

        def poll(self):
            return 3.0

        def wait(self, timeout=None):
            return "3"

    handle = jobhost.VornixProcess(process=OddChild())
    with pytest.raises(TypeError, match="^Expected int, got float$"):
        handle.get_return_code()
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        handle.wait()

    class Shouting(jobhost.VornixProcess):
        def __str__(self):
            return 42

    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        repr(Shouting())


def test_child_mode_wait_and_terminate():
    child = subprocess.Popen(["sleep", "30"])
    handle = jobhost.VornixProcess(process=child, pid=child.pid)
    assert handle.wait(0.1) is None and handle.is_running()
    assert handle.terminate() is True and handle._is_running is False
    assert handle.get_return_code() == -signal.SIGTERM
    assert handle.terminate() is True  # already stopped: no signal

    stubborn = subprocess.Popen(IGNORES_TERM)
    time.sleep(0.2)
    handle = jobhost.VornixProcess(process=stubborn)
    assert handle.terminate(1) is True and stubborn.returncode == -signal.SIGKILL


def test_notebook_mode_handle():
    stubborn = subprocess.Popen(IGNORES_TERM)
    time.sleep(0.2)
    handle = jobhost.VornixProcess(pid=stubborn.pid, ipython_mode=True)
    assert handle.is_running() and handle.get_return_code() is None
    started = time.monotonic()
    assert handle.terminate(0) is True
    assert time.monotonic() - started < 0.9  # no sleep, no probe before the forced kill
    assert stubborn.wait(5) == -signal.SIGKILL
    assert handle.is_running() is False and handle.wait() is None and handle.wait(1.0) is None
    assert str(handle) == f"VornixProcess(pid={stubborn.pid}, status=completed (return code: None))"



def test_notebook_mode_terminate_ends_at_the_first_probe_that_finds_the_child_gone(monkeypatch):
    polite = subprocess.Popen(["sleep", "30"])
    reaper = threading.Thread(target=polite.wait)  # reaped at once, so the probe can find it gone
    reaper.start()
    sleeps = []
    monkeypatch.setattr(jobhost, "time", types.SimpleNamespace(sleep=lambda s: sleeps.append(s) or time.sleep(s),
                                                               time=time.time))
    handle = jobhost.VornixProcess(pid=polite.pid, ipython_mode=True)
    assert handle.wait(0.0) is None
    assert handle.terminate(3) is True
    reaper.join(5)
    assert sleeps == [1] and polite.returncode == -signal.SIGTERM and handle._is_running is False


# --- the script runner --------------------------------------------------------------------------------------

SHOW = textwrap.dedent(
    """
    import json, os, sys
    print(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(), "mark": os.environ.get("JOBHOST_MARK")}))
    """
)


def test_run_script_command_environment_and_directory(tmp_path, capture, monkeypatch):
    captured = capture()
    script = tmp_path / "show.py"
    script.write_text(SHOW)
    work = tmp_path / "work"
    work.mkdir()
    here = os.getcwd()
    code = jobhost.run_script(str(script), {"a": 1, "b": "é"}, ["--verbose", "it's"], PY,
                              {"JOBHOST_MARK": "set"}, working_dir=str(work))
    assert code == 0 and os.getcwd() == here and "JOBHOST_MARK" not in os.environ
    shown = json.loads(captured.getvalue().decode())
    assert shown == {"argv": ["--args", '{"a": 1, "b": "\\u00e9"}', "--verbose", "it's"], "cwd": str(work),
                     "mark": "set"}

    calls = []
    monkeypatch.setattr(jobhost, "run_with_live_output", lambda *a, **k: calls.append((a, k)) or 9)
    assert jobhost.run_script(str(script), {}, python_executable="py3", daemon=0) == 9
    (command,), options = calls[0]
    assert command == ["py3", str(script), "--args", "{}"] and options["daemon"] == 0
    assert options["env"] == dict(os.environ)

    def failing(*a, **k):
        raise RuntimeError("start failed")

    monkeypatch.setattr(jobhost, "run_with_live_output", failing)
    with pytest.raises(RuntimeError, match="start failed"):
        jobhost.run_script(str(script), working_dir=str(work))
    assert os.getcwd() == here


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ((None,), TypeError, "Argument 'script_path' has incorrect type (expected str, got NoneType)"),
        (("x.py", [("a", 1)]), TypeError, "Argument 'args' has incorrect type (expected dict, got list)"),
        (("x.py", None, ("a",)), TypeError, "Argument 'script_args' has incorrect type (expected list, got tuple)"),
        (("x.py", None, None, None), TypeError, "Argument 'python_executable' has incorrect type (expected str, got NoneType)"),
        (("x.py", None, None, "py", []), TypeError, "Argument 'env_vars' has incorrect type (expected dict, got list)"),
        (("x.py", None, None, "py", None, 1, b"/"), TypeError, "Argument 'working_dir' has incorrect type (expected str, got bytes)"),
        (("x.py", 5, None, "py", None, 1, None, 7), TypeError, "Argument 'args' has incorrect type (expected dict, got int)"),
        (("/no/such/script.py",), FileNotFoundError, "Script not found: /no/such/script.py"),
    ],
)
def test_run_script_refusals(arguments, error, text):
    with pytest.raises(error) as raised:
        jobhost.run_script(*arguments)
    assert str(raised.value) == text


NOTEBOOK_PROBE = textwrap.dedent(
    """
    import glob, os, tempfile
    import vornix_sdk.fast.processes.jobhost as jobhost
    work = os.environ["WORK"]
    os.chdir(work)
    failing = os.path.join(work, "fail.py")
    open(failing, "w").write("import sys; print('about to fail'); sys.exit(3)")
    codes = [jobhost.run_script(failing, python_executable=os.environ["PY"]),
             jobhost.run_script(failing, script_args=["--ok"], python_executable="true")]

    sleeper = os.path.join(work, "sleep er.py")
    open(sleeper, "w").write("print('background says hi')")
    odd_log = os.path.join(work, "odd log; $(touch PWNED).log")
    handle = jobhost.run_script(sleeper, python_executable=os.environ["PY"], daemon=True, log_file=odd_log)
    handle.wait(10.0)

    # a link planted at the old predictable name must not be followed
    tempfile.tempdir = work
    target = os.path.join(work, "victim.txt")
    open(target, "w").write("precious")
    import time
    for second in range(int(time.time()), int(time.time()) + 5):
        os.symlink(target, os.path.join(work, "sleep er.py_%d.log" % second))
    first = jobhost.run_script(sleeper, python_executable=os.environ["PY"], daemon=True)
    second = jobhost.run_script(sleeper, python_executable=os.environ["PY"], daemon=True)
    first.wait(10.0); second.wait(10.0)
    time.sleep(0.5)
    result = {
        "codes": codes,
        "pid_read": handle.pid is not None,
        "odd_log": open(odd_log).read(),
        "pwned": os.path.exists(os.path.join(work, "PWNED")),
        "logs": [first.log_file, second.log_file],
        "log_texts": [open(first.log_file).read(), open(second.log_file).read()],
        "victim": open(target).read(),
        "log_mode": oct(os.stat(first.log_file).st_mode & 0o777),
        "mode": [first.ipython_mode, first.process],
    }
    """
)


def test_notebook_paths(tmp_path):
    result, printed = run_in_shell([], NOTEBOOK_PROBE, env={"WORK": str(tmp_path), "PY": PY})
    assert result["codes"] == [3, 0]
    assert result["pid_read"] and result["odd_log"] == "background says hi\n" and not result["pwned"]
    first, second = result["logs"]
    assert first != second and os.path.dirname(first) == str(tmp_path)
    assert os.path.basename(first).startswith("sleep er.py_") and first.endswith(".log")
    assert result["log_texts"] == ["background says hi\n"] * 2 and result["victim"] == "precious"
    assert result["log_mode"] == "0o600" and result["mode"] == [True, None]
    lines = [line for line in printed.splitlines() if line.startswith(("Detected", "Started"))]
    assert lines[0] == f"Detected IPython/Colab environment. Running command: {PY} {tmp_path}/fail.py"
    assert lines[1] == f"Detected IPython/Colab environment. Running command: true {tmp_path}/fail.py --ok"
    assert lines[2] == "Detected IPython/Colab environment with daemon=True. Using background execution."
    assert lines[3].startswith("Started daemon process with PID: ") and lines[3].endswith(
        f" (log: {tmp_path}/odd log; $(touch PWNED).log)")


def test_notebook_background_without_a_readable_pid(tmp_path):
    probe = textwrap.dedent(
        """
        import os
        import vornix_sdk.fast.processes.jobhost as jobhost
        script = os.path.join(os.environ["WORK"], "s.py")
        open(script, "w").write("")
        shell.getoutput = lambda line: []
        handle = jobhost.run_script(script, daemon=True, log_file=os.path.join(os.environ["WORK"], "l.log"))
        shell.getoutput = lambda line: ["12 34"]
        other = jobhost.run_script(script, daemon=True, log_file=os.path.join(os.environ["WORK"], "m.log"))
        result = [handle.pid, handle.log_file, other.pid]
        """
    )
    result, printed = run_in_shell([], probe, env={"WORK": str(tmp_path)})
    assert result == [None, f"{tmp_path}/l.log", None]
    assert printed.splitlines()[1] == f"Warning: Could not determine PID of daemon process (log: {tmp_path}/l.log)"


# Items that the notebook shell would expand: "{...}" as Python, "$name" from the user's namespace.
EXPANDABLE = ["{secret}", '{__import__("pathlib").Path("PWNED").touch()}', "$secret", "$$secret", "${secret}",
              "'{secret}'", "a}b{c", "{{secret}}", "it's $secret", "100%"]
EXPANDABLE_ARGS = {"path": "$secret/{secret}", "quote": "it's"}

SHOW_ARGV = """import json, os, sys
with open(os.path.join(os.environ["WORK"], "argv.jsonl"), "a") as out:
    out.write(json.dumps(sys.argv[1:]) + "\\n")
"""

EXIT_AS_TOLD = """import os, signal, sys
code = int(sys.argv[1])
if code < 0:
    os.kill(os.getpid(), -code)
sys.exit(code)
"""

NOTEBOOK_TEXTS_PROBE = textwrap.dedent(
    """
    import json, os, time
    import vornix_sdk.fast.processes.jobhost as jobhost
    work, py = os.environ["WORK"], os.environ["PY"]
    os.chdir(work)
    show, exits = os.path.join(work, "show.py"), os.path.join(work, "exits.py")
    expandable, expandable_args = json.loads(os.environ["EXPANDABLE"]), json.loads(os.environ["EXPANDABLE_ARGS"])
    codes = [jobhost.run_script(show, expandable_args, expandable, python_executable=py)]
    log = os.path.join(work, "log {secret}.txt")
    handle = jobhost.run_script(show, None, expandable, python_executable=py, daemon=True, log_file=log)
    deadline = time.time() + 20
    while time.time() < deadline and len(open("argv.jsonl").read().splitlines()) < 2:
        time.sleep(0.1)
    codes += [jobhost.run_script(exits, script_args=[str(code)], python_executable=py)
              for code in (0, 1, 129, 255, -15)]
    codes.append(jobhost.run_script(exits, script_args=["0"], python_executable="no-such-program-here"))
    result = {
        "argv": [json.loads(line) for line in open("argv.jsonl")],
        "codes": codes,
        "log_file": handle.log_file,
        "files": sorted(os.listdir(work)),
    }
    """
)


def test_notebook_paths_run_the_text_given_and_give_the_exit_status(tmp_path):
    (tmp_path / "show.py").write_text(SHOW_ARGV)
    (tmp_path / "exits.py").write_text(EXIT_AS_TOLD)
    env = {"WORK": str(tmp_path), "PY": PY, "EXPANDABLE": json.dumps(EXPANDABLE),
           "EXPANDABLE_ARGS": json.dumps(EXPANDABLE_ARGS)}
    result, printed = run_in_shell(['secret = "LEAKED"'], NOTEBOOK_TEXTS_PROBE, env=env)
    assert result["argv"] == [["--args", json.dumps(EXPANDABLE_ARGS)] + EXPANDABLE, EXPANDABLE]
    assert result["log_file"] == f"{tmp_path}/log {{secret}}.txt"
    assert result["files"] == ["argv.jsonl", "exits.py", "log {secret}.txt", "show.py"]
    assert result["codes"] == [0, 0, 1, 129, 255, -15, 127]
    assert "LEAKED" not in printed
