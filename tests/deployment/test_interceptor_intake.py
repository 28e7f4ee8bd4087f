"""Request intake and the worker start."""

import threading
import time
import types

import pytest
from support.shift_detection import exception_lines
from vllm.entrypoints.openai.protocol import ChatCompletionRequest

FULL = "[red]Live messages queue is full. Dropping message.[/red]"


class ThreadRecord:
    """Stands in for the module's `threading`: Thread records how it was made
    and started, and runs nothing."""

    def __init__(self, slow_is_alive=0.0, failing_start=False):
        self.made, record = [], self

        class Thread:
            def __init__(self, **options):
                self.options, self.started = options, False
                record.made.append(self)

            def start(self):
                if failing_start:
                    raise RuntimeError("can't start new thread")
                self.started = True

            def is_alive(self):
                time.sleep(slow_is_alive)
                return self.started

        self.module = types.SimpleNamespace(Thread=Thread)


@pytest.fixture
def threads(interceptor, monkeypatch):
    record = ThreadRecord()
    monkeypatch.setattr(interceptor, "threading", record.module)
    return record


def request(messages, model="served"):
    return ChatCompletionRequest.model_validate({"model": model, "messages": messages})


def queued(handler):
    items = []
    while not handler.live_messages_queue.empty():
        items.append(handler.live_messages_queue.get_nowait())
    return items


def test_twenty_messages_without_a_consumer(handler, threads, lines):
    chat = request([{"role": "user", "content": f"question {i}", "model": "old"} for i in range(20)])
    handler.handle_chat_completion_request(chat)
    assert lines.take() == [FULL] * 4
    (worker,) = threads.made
    assert worker.options == {"target": handler.live_embedding_worker, "daemon": True} and worker.started
    assert handler.embedding_thread is worker
    taken = queued(handler)
    assert [m["content"] for m in taken] == [f"question {i}" for i in range(16)]
    assert all(m["model"] == "served" for m in taken)
    assert taken[0] is chat.messages[0] and chat.messages[19]["model"] == "served"

    handler.handle_chat_completion_request(request([]))
    assert len(threads.made) == 1 and lines.take() == []


@pytest.mark.parametrize("message, expected", [
    (None, "NoneType"), (type("Message", (dict,), {})(), "Message"), ([("role", "user")], "list"),
])
def test_add_live_message_takes_exactly_a_mapping(handler, lines, message, expected):
    with pytest.raises(TypeError) as refused:
        handler.add_live_message(message)
    assert str(refused.value) == f"Argument 'message' has incorrect type (expected dict, got {expected})"
    assert lines.take() == [] and handler.live_messages_queue.empty()


def test_a_refused_message_ends_the_request(handler, threads, lines, capsys):
    class Message(dict):
        pass

    refused = Message(role="user", content="b")
    third = {"role": "user", "content": "c"}
    chat = types.SimpleNamespace(model="served", messages=[{"role": "user", "content": "a"}, refused, third])
    handler.handle_chat_completion_request(chat)
    assert lines.take() == ["[red]Error handling chat completion request:[/red] Argument 'message' has incorrect type "
                            "(expected dict, got Message)"]
    assert exception_lines(capsys.readouterr().err) == [
        "TypeError: Argument 'message' has incorrect type (expected dict, got Message)"]
    assert [m["content"] for m in queued(handler)] == ["a"]
    assert refused["model"] == "served" and "model" not in third
    assert threads.made == []


@pytest.mark.parametrize("chat, text", [
    (types.SimpleNamespace(model="m", messages=None), "'NoneType' object is not iterable"),
    (types.SimpleNamespace(messages=[{"content": "x"}]), "'types.SimpleNamespace' object has no attribute 'model'"),
    (types.SimpleNamespace(model="m", messages=[("content", "x")]),
     "'tuple' object does not support item assignment"),
])
def test_a_failing_request_is_reported(handler, threads, lines, chat, text):
    handler.handle_chat_completion_request(chat)
    assert lines.take() == ["[red]Error handling chat completion request:[/red] " + text]
    assert handler.live_messages_queue.empty() and threads.made == []


def test_queue_errors_are_reported(handler, lines, capsys):
    class Broken:
        def put_nowait(self, item):
            raise RuntimeError("queue [bold]closed[/bold]")

    handler.live_messages_queue = Broken()
    handler.add_live_message({"content": "x"})
    assert lines.take() == [r"[red]Error adding live message:[/red] queue \[bold]closed\[/bold]"]
    assert exception_lines(capsys.readouterr().err) == ["RuntimeError: queue [bold]closed[/bold]"]


def test_a_dead_or_unstartable_worker_is_started_again(handler, interceptor, monkeypatch, lines, capsys):
    failing = ThreadRecord(failing_start=True)
    monkeypatch.setattr(interceptor, "threading", failing.module)
    handler.handle_chat_completion_request(request([{"role": "user", "content": "a"}]))
    assert lines.take() == ["[red]Error starting live embedding worker:[/red] can't start new thread"]
    assert handler.embedding_thread is failing.made[0] and len(queued(handler)) == 1

    working = ThreadRecord()
    monkeypatch.setattr(interceptor, "threading", working.module)
    handler.handle_chat_completion_request(request([]))
    assert handler.embedding_thread is working.made[0] and working.made[0].started
    working.made[0].started = False  # it has ended
    handler.start_live_embedding_worker()
    assert len(working.made) == 2 and handler.embedding_thread is working.made[1]


def test_overlapping_starts_give_one_worker(handler, interceptor, monkeypatch, lines):
    record = ThreadRecord(slow_is_alive=0.05)
    monkeypatch.setattr(interceptor, "threading", record.module)
    handler.embedding_thread = ended = record.module.Thread()  # never started: every caller waits in is_alive
    callers = [threading.Thread(target=handler.handle_chat_completion_request, args=(request([]),))
               for _ in range(8)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(30)
    assert record.made[0] is ended and len(record.made) == 2 and handler.embedding_thread is record.made[1]
    assert lines.take() == []


def test_a_real_worker_starts_once_and_again_after_it_ended(handler, lines):
    from support.shift_detection import stop_worker, wait_until_done

    handler.handle_chat_completion_request(request([{"role": "user", "content": "a"}]))
    first = handler.embedding_thread
    assert isinstance(first, threading.Thread) and first.daemon and first.is_alive()
    wait_until_done(handler)
    handler.handle_chat_completion_request(request([]))
    assert handler.embedding_thread is first
    stop_worker(handler)
    handler.handle_chat_completion_request(request([]))
    assert handler.embedding_thread is not first and handler.embedding_thread.is_alive()


def test_a_process_exits_cleanly_while_its_worker_is_busy():
    # The interpreter ends a daemon thread at exit when it next asks for the
    # interpreter lock; the worker must neither crash nor hold the exit up.
    import subprocess
    import sys
    import textwrap

    from support.shift_detection import LIGHT_SENTENCE_TRANSFORMERS

    script = LIGHT_SENTENCE_TRANSFORMERS + textwrap.dedent("""
        import time
        import vornix_sdk.fast.deployment.ood.interceptor as interceptor
        interceptor.print = lambda text: None
        handler = interceptor.vornix_shift_detection_handler
        handler.text_prefixes = {}
        handler.vllm_to_embedding_model_map = {"m": {"text": "t", "image": None}}
        class Busy:
            def encode(self, text):
                return [float(sum(range(20000)))]
        handler.embedding_models = {"t": Busy()}
        for _ in range(16):
            handler.add_live_message({"model": "m", "content": "x"})
        handler.start_live_embedding_worker()
        time.sleep(0.05)
        print("exiting")
    """)
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
