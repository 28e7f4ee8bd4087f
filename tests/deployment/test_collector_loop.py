"""The collector thread over a real local server: the health wait, one
combined update per pass, the shift pass under the handler's lock, and how
failures end a pass, a test or the thread."""

import io
import json
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest
from support.inference_server import ScriptedServer
from support.platform_client import RecordingClient

from vornix_sdk.dto.deployment import Deployment

INTERVAL = 0.05
ASSISTANT = 2
DEPLOYMENT = Deployment(id="d-1", name="chat-a")
SCRAPE = """\
# HELP vllm:num_requests_running Number of requests running.
# TYPE vllm:num_requests_running gauge
vllm:num_requests_running{model_name="chat-a"} 2.0
vllm:num_requests_running{model_name="chat-b"} 0.0
# TYPE vllm:prompt_tokens_total counter
vllm:prompt_tokens_total{model_name="chat-a"} 7.0
# TYPE vllm:e2e_request_latency_seconds histogram
vllm:e2e_request_latency_seconds_bucket{model_name="chat-a",le="0.5"} 1.0
vllm:e2e_request_latency_seconds_bucket{model_name="chat-a",le="+Inf"} 2.0
vllm:e2e_request_latency_seconds_sum{model_name="chat-a"} 1.5
vllm:e2e_request_latency_seconds_count{model_name="chat-a"} 2.0
"""
BROKEN = '# TYPE vllm:num_requests_running gauge\nvllm:num_requests_running{model_name="m"} x\n'
ENDING = (500, "[/bold] gone [red]")
UNHEALTHY = r"Error collecting metrics: \[/bold] gone \[red]. System is unhealthy"


def live(count, width=4, first=0.0):
    """A live ring entry: `count` vectors of `width` floats, as plain lists."""
    return {"live": [[first + i] * width for i in range(count)]}


def reference(rows, assistant=(), width=4, first=0.0):
    """A reference entry: `rows` rows (row i starts at first + 10 i) and their
    role codes, the assistant's at the positions `assistant`."""
    train = (first + np.arange(rows * width, dtype=np.float32).reshape(rows, width) * 10 / width)
    roles = np.array([ASSISTANT if i in assistant else 1 for i in range(rows)])
    return {"train": train, "train_roles": roles, "test": train[:1]}


def stores(live_embeddings, train_test_embeddings):
    return SimpleNamespace(embedding_lock=threading.Lock(), live_embeddings=live_embeddings,
                           train_test_embeddings=train_test_embeddings)


class Result:
    def __init__(self, dump):
        self.dump = dump

    def model_dump(self):
        return self.dump


@pytest.fixture
def pipeline(collector, monkeypatch):
    """A recording shift pipeline in place of OODPipeline: each test records
    (rows, live, lock held); one whose first reference value is -1 fails."""

    class RecordingPipeline:
        tests = []
        handler = None

        def __init__(self, rows):
            if float(rows[0][0]) == -1:
                raise RuntimeError("[/red] no pipeline")
            self.rows = rows

        def detect_shift(self, live_vectors):
            held = RecordingPipeline.handler.embedding_lock.locked()
            RecordingPipeline.tests.append((self.rows, live_vectors, held))
            return Result({"rows": len(self.rows), "live": len(live_vectors)})

    monkeypatch.setattr(collector, "OODPipeline", RecordingPipeline)
    return RecordingPipeline


@pytest.fixture
def serve(collector, collector_threads, monkeypatch):
    """Runs a collector thread against a scripted server until it ends;
    gives the client, the thread and the server."""
    servers = []

    def run(handler, metrics, health=((200, ""),), structure=None, client=None):
        monkeypatch.setattr(collector, "vornix_shift_detection_handler", handler)
        server = ScriptedServer(health=health, metrics=metrics)
        servers.append(server)
        client = client or RecordingClient()
        thread = collector_threads(collector.wait_start_collector_thread, server.port, client, DEPLOYMENT,
                                   structure, INTERVAL)
        thread.join(20)
        assert not thread.is_alive()
        return client, server

    yield run
    for server in servers:
        server.close()


def test_a_pass_sends_the_completed_metrics_and_the_shift_results(collector, collector_lines, pipeline, serve):
    handler = stores(
        {"chat-a": {"text": live(16), "image": live(15)},
         "chat-b": {"text": live(16), "image": live(20)},
         "chat-c": {"text": live(30)}},
        {"chat-a": {"text": reference(20, assistant={0, 5, 7, 19}), "image": reference(20)},
         "chat-b": {"text": reference(20, assistant={1, 2, 3, 4, 5})}})
    pipeline.handler = handler
    structure = {"replicas": [1, 2]}
    client, server = serve(handler, [(200, SCRAPE), ENDING], health=[(503, "starting"), (200, "")],
                           structure=structure)

    (path, update), = client.sent()
    assert path == f"deployments/d-1/instance/{collector.INSTANCE_ID}"
    assert type(update.metrics).__name__ == "VLLMStats"
    counters = {model: update.metrics.models[model].metrics["counter"] for model in ("chat-a", "chat-b")}
    assert counters["chat-a"]["prompt_tokens_total"].value == 7.0
    assert counters["chat-a"]["generation_tokens_total"] == {"value": 0}
    assert counters["chat-b"] == {"prompt_tokens_total": {"value": 0}, "generation_tokens_total": {"value": 0}}
    assert all(type(value) is dict and type(value["value"]) is int
               for value in (counters["chat-a"]["generation_tokens_total"], *counters["chat-b"].values()))
    assert update.deployment_structure == [structure]
    assert update.shift_detection == {"chat-a": {"text": {"rows": 16, "live": 16}}}

    (rows, live_vectors, held), = pipeline.tests
    assert type(rows) is list and all(isinstance(row, np.ndarray) and row.ndim == 1 for row in rows)
    kept = [i for i in range(20) if i not in {0, 5, 7, 19}]
    np.testing.assert_array_equal(np.array(rows), handler.train_test_embeddings["chat-a"]["text"]["train"][kept])
    assert isinstance(live_vectors, np.ndarray) and live_vectors.shape == (16, 4)
    np.testing.assert_array_equal(live_vectors, handler.live_embeddings["chat-a"]["text"]["live"])
    assert type(handler.live_embeddings["chat-a"]["text"]["live"]) is list
    assert held and not handler.embedding_lock.locked()

    assert collector_lines.take() == [
        "Starting collector",
        "[yellow]Skipping image shift detection for chat-a: only 15/16 samples[/yellow]",
        "[yellow]Skipping text shift detection for chat-b: only 15/16 training samples[/yellow]",
        UNHEALTHY,
    ]
    health = server.times("/health")
    assert len(health) == 2 and health[1] - health[0] >= 0.9  # a 503 is asked again after a pause
    metrics = server.times("/metrics")
    assert len(metrics) == 2 and metrics[1] - metrics[0] >= INTERVAL
    assert [call[0] for call in client.calls] == ["put"]


def test_a_refused_health_request_is_tried_again_each_second(collector, collector_lines, collector_threads):
    closed = ScriptedServer()
    port = closed.port
    closed.close()
    client = RecordingClient()
    collector_threads(collector.wait_start_collector_thread, port, client, DEPLOYMENT, None, 30)
    time.sleep(1.5)
    assert collector_lines.take() == [] and client.updates.empty()
    server = ScriptedServer(port=port)
    try:
        client.updates.get(timeout=10)
        assert len(server.times("/health")) == 1 and collector_lines.take() == ["Starting collector"]
    finally:
        server.close()


def test_the_update_dumps_through_the_records_and_the_kit_pipeline(collector, collector_lines, serve):
    handler = stores({"m": {"text": live(16, width=3)}}, {"m": {"text": reference(16, width=3)}})
    client, _ = serve(handler, [(200, SCRAPE.replace("chat-a", "m")), ENDING], structure=[{"name": "m"}])
    (_, update), = client.sent()
    dumped = update.model_dump(mode="json")
    assert dumped["metrics"]["models"]["m"]["metrics"] == {
        "gauge": {"num_requests_running": {"value": 2.0}},
        "counter": {"prompt_tokens_total": {"value": 7.0}, "generation_tokens_total": {"value": 0}},
        "histogram": {"e2e_request_latency_seconds": {"buckets": {"0.5": 1.0, "+Inf": 2.0}, "sum": 1.5,
                                                      "count": 2.0}},
    }
    assert dumped["deployment_structure"] == [[{"name": "m"}]]
    shift = dumped["shift_detection"]["m"]["text"]
    assert (shift["reference_size"], shift["live_size"]) == (16, 16) and shift["mean_distance"] > 0
    assert json.loads(update.model_dump_json()) == dumped


# stores → (shift_detection sent, lines between "Starting collector" and the end)
FAILURES = {
    "a pipeline failing for one model": (
        {"bad": {"text": live(16)}, "good": {"text": live(16)}},
        {"bad": {"text": reference(16, first=-1)}, "good": {"text": reference(16)}},
        {"good": {"text": {"rows": 16, "live": 16}}},
        [r"Error in shift detection for text of bad: \[/red] no pipeline"]),
    "more role codes than reference rows": (
        {"m": {"text": live(16), "image": live(16)}},
        {"m": {"text": reference(16) | {"train_roles": np.ones(17, dtype=int)}, "image": reference(16)}},
        {"m": {"image": {"rows": 16, "live": 16}}},
        ["Error in shift detection for text of m: index 16 is out of bounds for axis 0 with size 16"]),
    "live vectors of different lengths": (
        {"m": {"text": {"live": [[1.0, 2.0]] * 15 + [[1.0]]}}},
        {"m": {"text": reference(16)}},
        {},
        ["Error in shift detection for text of m: setting an array element with a sequence. The requested array "
         "has an inhomogeneous shape after 1 dimensions. The detected shape was (16,) + inhomogeneous part."]),
    "a model entry that is not a mapping": (
        {"m": 5}, {"m": {"text": reference(16)}}, None,
        ["Error in shift detection: argument of type 'int' is not iterable"]),
    "a live-only model before a tested one": (
        {"live only": {"text": live(16)}, "m": {"text": live(16)}}, {"m": {"text": reference(16)}},
        {"m": {"text": {"rows": 16, "live": 16}}}, []),
    "nothing to test: an empty mapping": ({"m": {"text": live(3)}}, {"m": {"text": reference(16)}}, {},
                                          ["[yellow]Skipping text shift detection for m: only 3/16 samples[/yellow]"]),
}


@pytest.mark.parametrize("live_embeddings, train_test_embeddings, sent, printed", FAILURES.values(), ids=FAILURES.keys())
def test_a_failing_shift_test_costs_no_metrics(collector, collector_lines, pipeline, serve, live_embeddings,
                                               train_test_embeddings, sent, printed):
    handler = stores(live_embeddings, train_test_embeddings)
    pipeline.handler = handler
    client, _ = serve(handler, [(200, SCRAPE), ENDING])
    (_, update), = client.sent()
    assert update.shift_detection == sent
    assert update.metrics.models["chat-b"].metrics["counter"]
    assert not handler.embedding_lock.locked()
    assert collector_lines.take() == ["Starting collector", *printed, UNHEALTHY]


def test_without_a_handler_no_shift_pass_runs(collector, collector_lines, serve):
    client, _ = serve(None, [(200, SCRAPE), ENDING])
    (_, update), = client.sent()
    assert update.shift_detection is None and "chat-a" in update.metrics.models
    assert collector_lines.take() == ["Starting collector", UNHEALTHY]


def test_a_failed_pass_is_reported_and_the_next_one_runs(collector, collector_lines, pipeline, serve):
    handler = stores({}, {})
    pipeline.handler = handler
    client = RecordingClient()
    client.put_errors = [ConnectionError("platform [down]")]
    _, server = serve(handler, [(200, SCRAPE), (200, BROKEN), (200, SCRAPE), ENDING],
                      client=client)
    assert [path for path, _ in client.sent()] == [f"deployments/d-1/instance/{collector.INSTANCE_ID}"]
    assert [call[0] for call in client.calls] == ["put", "put"]
    assert collector_lines.take() == [
        "Starting collector",
        r"Error in metrics collection loop: platform \[down]",
        "Error in metrics collection loop: could not convert string to float: 'x'",
        UNHEALTHY,
    ]
    times = server.times("/metrics")
    assert len(times) == 4 and all(b - a >= INTERVAL for a, b in zip(times, times[1:]))


def test_inserted_texts_show_literally_through_rich(collector, pipeline, serve, monkeypatch):
    from rich.console import Console

    out = io.StringIO()
    monkeypatch.setattr(collector, "print", Console(file=out, width=400, color_system=None).print)
    handler = stores({"[/red]m": {"text": live(16)}}, {"[/red]m": {"text": reference(16, first=-1)}})
    pipeline.handler = handler
    serve(handler, [(200, SCRAPE), ENDING])
    assert out.getvalue().splitlines() == [
        "Starting collector",
        "Error in shift detection for text of [/red]m: [/red] no pipeline",
        "Error collecting metrics: [/bold] gone [red]. System is unhealthy",
    ]


def test_a_stop_ends_the_thread_at_its_next_pause(collector, collector_lines, collector_threads):
    server = ScriptedServer(metrics=[(200, SCRAPE)])
    try:
        client = RecordingClient()  # the module's own handler, with empty stores
        thread = collector_threads(collector.wait_start_collector_thread, server.port, client, DEPLOYMENT, None, 30)
        path, update = client.updates.get(timeout=10)
        assert update.shift_detection == {}
        started = time.monotonic()
        collector._collector_stop.set()
        thread.join(5)
        assert not thread.is_alive() and time.monotonic() - started < 2
        assert client.sent() == [] and collector_lines.take() == ["Starting collector"]
    finally:
        collector._collector_stop.clear()
        server.close()


def sleep_refusal(value):
    """time.sleep's own refusal text for `value`."""
    try:
        time.sleep(value)
    except (TypeError, ValueError) as refused:
        return str(refused)
    raise AssertionError(f"time.sleep took {value!r}")


@pytest.mark.parametrize("interval, error", [(-1, "sleep length must be non-negative"),
                                             (float("nan"), "Invalid value NaN (not a number)"),
                                             *[(value, sleep_refusal(value)) for value in (None, "1", [1], 1j)]])
def test_an_interval_sleep_refuses_fails_the_pass_and_ends_the_thread(collector, collector_lines, monkeypatch,
                                                                      interval, error):
    ended = []
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.append(str(args.exc_value)))
    monkeypatch.setattr(collector, "vornix_shift_detection_handler", None)
    server = ScriptedServer(metrics=[(200, SCRAPE)])
    try:
        client = RecordingClient()
        thread = threading.Thread(target=collector.collect_metrics_loop, args=(interval, client, DEPLOYMENT, None, server.port))
        thread.start()
        thread.join(10)
        assert not thread.is_alive()
        assert len(client.sent()) == 1 and ended == [error]
        assert collector_lines.take() == ["Error in metrics collection loop: " + error]
    finally:
        server.close()


@pytest.mark.parametrize("interval", [0, 0.0])
def test_an_interval_of_zero_runs_the_next_pass_at_once(collector, collector_lines, collector_threads, monkeypatch,
                                                        interval):
    monkeypatch.setattr(collector, "vornix_shift_detection_handler", None)
    server = ScriptedServer(metrics=[(200, SCRAPE), (200, SCRAPE), ENDING])
    try:
        client = RecordingClient()
        thread = collector_threads(collector.collect_metrics_loop, interval, client, DEPLOYMENT, None, server.port)
        thread.join(20)
        assert not thread.is_alive()
        assert len(client.sent()) == 2 and collector_lines.take() == [UNHEALTHY]
    finally:
        server.close()


def test_both_requests_are_bounded_by_ten_seconds(collector, collector_lines, collector_threads, monkeypatch):
    asked = []

    def get(*args, **keywords):
        asked.append((args, keywords))
        return SimpleNamespace(status_code=200 if args[0].endswith("/health") else 500, text="down")

    monkeypatch.setattr(collector, "requests", SimpleNamespace(get=get))
    thread = collector_threads(collector.wait_start_collector_thread, 8123, RecordingClient(), DEPLOYMENT, None, 30)
    thread.join(10)
    assert not thread.is_alive()
    assert asked == [(("http://localhost:8123/health",), {"timeout": 10}),
                     (("http://localhost:8123/metrics",), {"timeout": 10})]
    assert collector_lines.take() == ["Starting collector", "Error collecting metrics: down. System is unhealthy"]
