"""Helpers for the shift-detection handler's tests: a recorder for its Rich
lines, a recording fake encoder, recipe directories with reference archives,
PNG data URLs, and waiting for or ending the handler's worker thread.

Plain functions, importable without pytest.
"""

import base64
import io
import json
import os
import threading

import numpy as np


class Lines:
    """Stands in for the module's Rich `print`: records each line's markup text."""

    def __init__(self):
        self.lines = []

    def __call__(self, text, *rest, **options):
        assert not rest and not options
        self.lines.append(text)

    def take(self):
        lines, self.lines = self.lines, []
        return lines


def stop_worker(handler, timeout=10):
    """Ends the handler's worker thread, if one runs: a queued message whose
    `get` raises SystemExit leaves the worker loop (after its acknowledgement)."""
    thread = handler.embedding_thread
    if not isinstance(thread, threading.Thread) or not thread.is_alive():
        return

    class Stop(dict):
        def get(self, *args):
            raise SystemExit

    hook = threading.excepthook

    def quiet(args):  # the worker ends with the SystemExit it was sent
        if args.exc_type is not SystemExit:
            hook(args)

    threading.excepthook = quiet
    try:
        handler.live_messages_queue.put(Stop())
        thread.join(timeout)
    finally:
        threading.excepthook = hook
    assert not thread.is_alive()


def wait_until_done(handler, timeout=10):
    """The queue's join, with a time-out."""
    waiter = threading.Thread(target=handler.live_messages_queue.join, daemon=True)
    waiter.start()
    waiter.join(timeout)
    assert not waiter.is_alive(), "the worker did not acknowledge every message"


class RecordingEncoder:
    """A fake embedding model: records what it encodes and returns a float32
    vector (its length and first value tell the calls apart)."""

    def __init__(self, size=3, error=None):
        self.size, self.error, self.inputs = size, error, []

    def encode(self, item):
        self.inputs.append(item)
        if self.error is not None:
            raise self.error
        return np.full(self.size, float(len(self.inputs)), dtype=np.float32)


def png_data_url(size=(4, 3), colour=(200, 30, 30)):
    from PIL import Image

    buffer = io.BytesIO()
    Image.new("RGB", size, colour).save(buffer, format="PNG")
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode()


def write_recipe(root, *, embeddings=None, train=None, test=None, config_text=None):
    """A recipe directory's shift-detection files under `root`: the
    configuration (`embeddings` as its "embeddings" object, or `config_text`
    as the raw file) and the two archives (mappings of array name to array;
    None leaves the archive out)."""
    distribution = os.path.join(root, "data", "distribution")
    os.makedirs(distribution, exist_ok=True)
    if config_text is None and embeddings is not None:
        config_text = json.dumps({"embeddings": embeddings})
    if config_text is not None:
        with open(os.path.join(distribution, "test_config.json"), "w") as f:
            f.write(config_text)
    for part, arrays in (("train", train), ("test", test)):
        if arrays is not None:
            os.makedirs(os.path.join(distribution, part), exist_ok=True)
            np.savez(os.path.join(distribution, part, "embeddings.npz"), **arrays)
    return str(root)


def reference_arrays(rows=4, dim=3, seed=0, modalities=("text", "image")):
    """Training and test archive arrays for the given modalities."""
    rng = np.random.default_rng(seed)
    train, test = {}, {}
    for modality in modalities:
        train[f"{modality}_embeddings"] = rng.normal(size=(rows, dim)).astype(np.float32)
        train[f"{modality}_roles"] = np.arange(rows) % 3
        test[f"{modality}_embeddings"] = rng.normal(size=(rows + 1, dim)).astype(np.float32)
    return train, test


def exception_lines(stderr):
    """The last line of each traceback printed to standard error ("KeyError: 'x'")."""
    import re

    return [line for line in stderr.splitlines() if re.match(r"[A-Za-z_][\w.]*(: |$)", line)]


# For child interpreters that load the handler module without needing a real
# encoder: a light stand-in for sentence-transformers (whose import alone
# takes seconds) placed first in sys.modules.
LIGHT_SENTENCE_TRANSFORMERS = (
    "import sys, types\n"
    "sys.modules['sentence_transformers'] = types.ModuleType('sentence_transformers')\n"
    "sys.modules['sentence_transformers'].SentenceTransformer = object\n"
)

# Script text that makes `server`, an inference server stand-in on loopback
# (not yet serving) whose every GET answers one running-requests gauge of model "m".
GAUGE_SERVER = """
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Answer(BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'# TYPE vllm:num_requests_running gauge\\nvllm:num_requests_running{model_name="m"} 1.0\\n'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = ThreadingHTTPServer(("127.0.0.1", 0), Answer)
"""
