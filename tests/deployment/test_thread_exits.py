"""A serving process whose main thread ends while the modules' threads are in
the middle of their work: the interpreter ends those threads as it shuts
down, and the process must still exit cleanly (status 0, no C++ terminate and
no crash), run after run."""

import subprocess
import sys
import textwrap

import pytest
from support.shift_detection import GAUGE_SERVER, LIGHT_SENTENCE_TRANSFORMERS

RUNS = 5

# The worker of a handler that init_models never configured reports every
# message (a line and a traceback) while the main thread keeps the queue full.
WORKER_REPORTING = """
    import time
    import vornix_sdk.fast.deployment.ood.interceptor as interceptor
    handler = interceptor.vornix_shift_detection_handler
    handler.start_live_embedding_worker()
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        try:
            handler.live_messages_queue.put_nowait({"model": "m", "content": "x"})
        except Exception:
            pass
    print("exiting")
"""

# Eight request threads (daemon threads of the server) on a full queue: every
# message of theirs prints the queue-full line.
REQUESTS_ON_A_FULL_QUEUE = """
    import threading, time, types
    import vornix_sdk.fast.deployment.ood.interceptor as interceptor
    handler = interceptor.vornix_shift_detection_handler
    idle = threading.Event()
    handler.embedding_thread = threading.Thread(target=idle.wait, daemon=True)  # a worker that takes nothing
    handler.embedding_thread.start()
    request = types.SimpleNamespace(model="m", messages=[{"content": "x"} for _ in range(4)])

    def serve():
        while True:
            handler.handle_chat_completion_request(request)

    for _ in range(8):
        threading.Thread(target=serve, daemon=True).start()
    time.sleep(0.3)
    print("exiting")
"""

# A collector thread in the middle of a long shift pass: two million
# reference role codes, all the assistant's, to filter under the lock.
COLLECTOR_MID_PASS = GAUGE_SERVER + textwrap.dedent("""
    import threading, time, types
    import numpy as np
    import vornix_sdk.fast.deployment.collector as collector
    from vornix_sdk.dto.deployment import Deployment
    from vornix_sdk.dto.model import Role2Int

    threading.Thread(target=server.serve_forever, daemon=True).start()
    rows = 2_000_000
    handler = types.SimpleNamespace(
        embedding_lock=threading.Lock(),
        live_embeddings={"m": {"text": {"live": [[float(i)] for i in range(16)]}}},
        train_test_embeddings={"m": {"text": {"train": np.zeros((rows, 1), dtype=np.float32),
                                              "train_roles": np.full(rows, Role2Int.ASSISTANT.value)}}})
    collector.vornix_shift_detection_handler = handler

    class Client:
        def put(self, path, update):
            pass

    threading.Thread(target=collector.collect_metrics_loop,
                     args=(30, Client(), Deployment(id="d", name="m"), None, server.server_address[1]),
                     daemon=True).start()
    while not handler.embedding_lock.locked():  # the pass has begun
        time.sleep(0.001)
    time.sleep(0.05)
    print("exiting")
""")

# script → what its runs must have printed (the path the test is about was taken)
EXITS = {
    "the worker reporting failures": (WORKER_REPORTING, "stderr", "AttributeError"),
    "eight request threads on a full queue": (REQUESTS_ON_A_FULL_QUEUE, "stdout",
                                              "Live messages queue is full. Dropping message."),
    "a collector in the middle of a shift pass": (COLLECTOR_MID_PASS, "stdout", "exiting"),
}


@pytest.mark.parametrize("script, stream, shown", EXITS.values(), ids=EXITS.keys())
def test_the_process_exits_cleanly_while_a_thread_works(script, stream, shown):
    source = LIGHT_SENTENCE_TRANSFORMERS + textwrap.dedent(script)
    runs = [subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(RUNS)]
    ended = []
    for run in runs:
        out, err = run.communicate(timeout=120)
        ended.append((run.returncode, out, err))
    assert [code for code, _, _ in ended] == [0] * RUNS, [err[-2000:] for code, _, err in ended if code]
    for code, out, err in ended:
        assert "terminate" not in err
        assert "exiting" in out
        assert shown in (out if stream == "stdout" else err)
