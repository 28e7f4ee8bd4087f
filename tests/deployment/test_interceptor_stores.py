"""The handler's stores as the module binds them, and the live rings."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from support.shift_detection import LIGHT_SENTENCE_TRANSFORMERS


def test_the_module_binds_one_handler_with_empty_stores(interceptor):
    import importlib
    import queue

    handler = interceptor.vornix_shift_detection_handler
    assert type(handler) is interceptor.ShiftDetectionRequestHandler
    assert interceptor.ShiftDetectionRequestHandler.__bases__ == (object,)
    assert importlib.import_module("vornix_sdk.fast.deployment.ood.interceptor").vornix_shift_detection_handler is handler

    fresh = interceptor.ShiftDetectionRequestHandler()
    assert list(vars(fresh)) == ["embedding_models", "train_test_embeddings", "live_embeddings", "embedding_indices",
                                 "MAX_EMBEDDINGS", "live_messages_queue", "embedding_lock", "embedding_thread",
                                 "vllm_to_embedding_model_map"]
    for name in ("embedding_models", "train_test_embeddings", "live_embeddings", "embedding_indices",
                 "vllm_to_embedding_model_map"):
        assert type(getattr(fresh, name)) is dict and not getattr(fresh, name)
    assert fresh.MAX_EMBEDDINGS == 1000 and fresh.embedding_thread is None
    assert type(fresh.live_messages_queue) is queue.Queue
    assert fresh.live_messages_queue.maxsize == 16 and fresh.live_messages_queue.empty()
    assert type(fresh.embedding_lock) is type(threading.Lock()) and not fresh.embedding_lock.locked()
    with pytest.raises(AttributeError, match="text_prefixes"):
        fresh.text_prefixes
    assert fresh.live_messages_queue is not handler.live_messages_queue


def test_the_class_defines_its_methods_in_order(interceptor):
    import inspect

    cls = interceptor.ShiftDetectionRequestHandler
    methods = [name for name, value in vars(cls).items() if callable(value)]
    assert methods == ["__init__", "init_models", "add_embedding", "live_embedding_worker",
                       "start_live_embedding_worker", "add_live_message", "handle_chat_completion_request"]
    signatures = {name: str(inspect.signature(getattr(cls, name))) for name in methods}
    assert signatures["init_models"] == "(self, recipe_paths)"
    assert signatures["add_embedding"] == "(self, vllm_model_name, modal_type, embedding)"
    assert signatures["add_live_message"] == "(self, message)"
    parameter = inspect.signature(cls.handle_chat_completion_request).parameters["request"]
    assert parameter.annotation is interceptor.ChatCompletionRequest
    from vllm.entrypoints.openai.protocol import ChatCompletionRequest

    assert interceptor.ChatCompletionRequest is ChatCompletionRequest


# Each step: ("add", modality, value) or ("reset",) (what init_models does to the
# positions); then the text ring, image ring (first element of each vector),
# positions and the lines printed by that step.
GREEN = "[green]Model: m | Text: {} embeddings | Image: {} embeddings[/green]"
REPLACED = "[yellow]Round-robin replacement for {} embedding at index {} for model m.[/yellow]"
RING_CASES = {
    "fill and wrap": (3, [
        (("add", "text", 1), [1], [], {"text": 1, "image": 0}, [GREEN.format(1, 0)]),
        (("add", "text", 2), [1, 2], [], {"text": 2, "image": 0}, [GREEN.format(2, 0)]),
        (("add", "text", 3), [1, 2, 3], [], {"text": 0, "image": 0}, [GREEN.format(3, 0)]),
        (("add", "text", 4), [4, 2, 3], [], {"text": 1, "image": 0}, [REPLACED.format("text", 0), GREEN.format(3, 0)]),
        (("add", "image", 5), [4, 2, 3], [5], {"text": 1, "image": 1}, [GREEN.format(3, 1)]),
        (("add", "text", 6), [4, 6, 3], [5], {"text": 2, "image": 1}, [REPLACED.format("text", 1), GREEN.format(3, 1)]),
    ]),
    "positions emptied keep the vectors": (5, [
        (("add", "image", 1), [], [1], {"text": 0, "image": 1}, [GREEN.format(0, 1)]),
        (("add", "image", 2), [], [1, 2], {"text": 0, "image": 2}, [GREEN.format(0, 2)]),
        (("reset",), [], [1, 2], None, []),
        (("add", "image", 3), [], [1, 2, 3], {"text": 0, "image": 1}, [GREEN.format(0, 3)]),
        (("add", "image", 4), [], [1, 2, 3, 4], {"text": 0, "image": 2}, [GREEN.format(0, 4)]),
        (("add", "image", 5), [], [1, 2, 3, 4, 5], {"text": 0, "image": 3}, [GREEN.format(0, 5)]),
        (("add", "image", 6), [], [1, 2, 3, 6, 5], {"text": 0, "image": 4},
         [REPLACED.format("image", 3), GREEN.format(0, 5)]),
    ]),
}


@pytest.mark.parametrize("capacity, steps", RING_CASES.values(), ids=RING_CASES.keys())
def test_ring_appends_then_overwrites_in_ring_order(handler, lines, capacity, steps):
    handler.MAX_EMBEDDINGS = capacity
    for step, text, image, positions, printed in steps:
        if step[0] == "reset":
            handler.embedding_indices = {}
        else:
            handler.add_embedding("m", step[1], np.array([step[2]], dtype=np.float64))
        rings = handler.live_embeddings["m"]
        assert ([v[0] for v in rings["text"]["live"]], [v[0] for v in rings["image"]["live"]]) == (text, image)
        assert handler.embedding_indices.get("m") == positions
        assert lines.take() == printed


def test_a_full_ring_of_a_thousand_then_round_robin(handler, lines):
    for k in range(1002):
        handler.add_embedding(model := "served/model-1", "text", np.array([k], dtype=np.float32))
    printed = lines.take()
    assert len(printed) == 1004
    green = "[green]Model: served/model-1 | Text: {} embeddings | Image: 0 embeddings[/green]"
    assert printed[998:] == [
        green.format(999),
        green.format(1000),
        "[yellow]Round-robin replacement for text embedding at index 0 for model served/model-1.[/yellow]",
        green.format(1000),
        "[yellow]Round-robin replacement for text embedding at index 1 for model served/model-1.[/yellow]",
        green.format(1000),
    ]
    ring = handler.live_embeddings[model]["text"]["live"]
    assert len(ring) == 1000 and ring[:3] == [[1000.0], [1001.0], [2.0]] and ring[-1] == [999.0]
    assert type(ring[0][0]) is float
    assert handler.embedding_indices[model] == {"text": 2, "image": 0}
    assert handler.live_embeddings[model]["image"] == {"live": []}


def test_stored_vector_forms(handler, lines):
    as_list = [0.5, 0.25]
    handler.add_embedding("m", "text", as_list)
    handler.add_embedding(vllm_model_name="m", modal_type="image", embedding=np.array([[1, 2]], dtype=np.int64))

    class Odd:
        @property
        def tolist(self):
            raise RuntimeError("no list form")

    odd = Odd()
    handler.add_embedding("m", "text", odd)
    text, image = (handler.live_embeddings["m"][k]["live"] for k in ("text", "image"))
    assert text[0] is as_list and text[1] is odd
    assert image == [[[1, 2]]] and type(image[0][0][0]) is int


def test_ring_errors_reach_the_caller(handler, lines):
    with pytest.raises(KeyError, match="audio"):
        handler.add_embedding("m", "audio", [1.0])
    assert handler.live_embeddings == {"m": {"text": {"live": []}, "image": {"live": []}}}
    assert handler.embedding_indices == {"m": {"text": 0, "image": 0}}
    with pytest.raises(TypeError, match="unhashable"):
        handler.add_embedding(["m"], "text", [1.0])

    class Failing:
        def tolist(self):
            raise ValueError("cannot convert")

    with pytest.raises(ValueError, match="cannot convert"):
        handler.add_embedding("m", "text", Failing())
    assert handler.live_embeddings["m"]["text"]["live"] == [] and handler.embedding_indices["m"]["text"] == 0
    assert lines.take() == []
    assert not handler.embedding_lock.locked()


class RecordingLock:
    """An embedding_lock that records when it is held."""

    def __init__(self):
        self.held, self.events = False, []

    def __enter__(self):
        self.held = True
        self.events.append("enter")

    def __exit__(self, *error):
        self.held = False
        self.events.append(("exit", error[0]))


def test_the_lock_is_held_for_the_conversion_and_the_lines_and_released_on_error(handler, interceptor, monkeypatch):
    lock = RecordingLock()
    handler.embedding_lock = lock
    seen = []
    monkeypatch.setattr(interceptor, "print", lambda text: seen.append(("print", lock.held)))

    class Vector:
        def __init__(self, error=None):
            self.error = error

        def tolist(self):
            seen.append(("tolist", lock.held))
            if self.error:
                raise self.error
            return [1.0]

    handler.add_embedding("m", "text", Vector())
    assert seen == [("tolist", True), ("print", True)]
    assert lock.events == ["enter", ("exit", None)]
    with pytest.raises(OverflowError):
        handler.add_embedding("m", "text", Vector(OverflowError("too big")))
    assert lock.events[2:] == ["enter", ("exit", OverflowError)]
    # the lock is looked up on the handler at each call
    handler.embedding_lock = threading.Lock()
    handler.add_embedding("m", "text", Vector())
    assert len(lock.events) == 4


def test_an_add_waiting_for_the_lock_lets_other_threads_run(tmp_path):
    # In a child interpreter, so that a wait holding the interpreter lock
    # would time out instead of freezing the suite.
    script = LIGHT_SENTENCE_TRANSFORMERS + textwrap.dedent("""
        import threading, time
        import vornix_sdk.fast.deployment.ood.interceptor as interceptor
        interceptor.print = lambda text: None
        handler = interceptor.ShiftDetectionRequestHandler()
        handler.embedding_lock.acquire()
        adder = threading.Thread(target=handler.add_embedding, args=("m", "text", [1.0]))
        adder.start()
        ticks = 0
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            ticks += 1
        assert adder.is_alive() and "m" not in handler.live_embeddings
        handler.embedding_lock.release()
        adder.join(5)
        assert not adder.is_alive() and handler.live_embeddings["m"]["text"]["live"] == [[1.0]]
        print("ticks", ticks)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) > 1000
