"""Registration and start of the deployment monitor, the GPU memory probe,
the instance identifier, and a serving process's exit while its collector runs."""

import json
import re
import subprocess
import sys
import textwrap
import threading
import time
import types
from types import SimpleNamespace

import pytest
from support.platform_client import RecordingClient
from support.shift_detection import GAUGE_SERVER, LIGHT_SENTENCE_TRANSFORMERS

from vornix_sdk.dto.deployment import Deployment, DeploymentArgs, DeploymentInit

FOUND = "[yellow]🤖 Deployment found in your vornix instance. Connect to existing one..."
NOT_FOUND = "[yellow]🤖 Deployment not found in your vornix instance. Create a new one...[/yellow]"
LOOKUP = "tenants/7/projects/12/deployments/chat-a"
GIB = 1 << 30


def launcher_args(**changes):
    values = {"deployment_name": "chat-a", "recipe_paths": '{"chat-a": "/recipes/a"}',
              "deployment_structure": '{"replicas": [1, {"gpu": null}]}', "adapter_paths": '{"chat-a": "/adapters/a"}'}
    values.update(changes)
    return SimpleNamespace(**values)


@pytest.fixture
def start(collector, collector_lines, monkeypatch):
    """start_collector with a recorded handler, probe and thread target; gives
    what happened, in order, and the thread's arguments."""
    seen = SimpleNamespace(steps=[], thread_args=queue_of_one(), thread=None)
    release = threading.Event()

    def target(*args):
        seen.thread = threading.current_thread()
        seen.thread_args.put(args)
        release.wait(10)

    monkeypatch.setattr(collector, "vornix_shift_detection_handler",
                        SimpleNamespace(init_models=lambda paths: seen.steps.append(("init_models", paths))))
    monkeypatch.setattr(collector, "get_gpu_free_memory_percentage_torch",
                        lambda: seen.steps.append("probe") or seen.free_share)
    monkeypatch.setattr(collector, "wait_start_collector_thread", target)
    seen.free_share = 0.75
    yield seen
    release.set()
    for thread in list(collector._collector_threads):
        thread.join(10)


def queue_of_one():
    import queue

    return queue.Queue(maxsize=1)


RECORD = Deployment(id="d-9", name="chat-a")
REGISTRATION = {
    "found": (RECORD, None, [FOUND], []),
    "created": (None, RECORD, [NOT_FOUND],
                [("post", ("deployments", DeploymentInit(name="chat-a")), {"response_class": Deployment})]),
}


@pytest.mark.parametrize("found, created, printed, posts", REGISTRATION.values(), ids=REGISTRATION.keys())
def test_registration_and_start(collector, collector_lines, start, found, created, printed, posts):
    client = RecordingClient(found=found, created=created)
    deployment_args = DeploymentArgs(port=8123, max_memory_utilization=0.9)
    assert collector.start_collector(launcher_args(), deployment_args, client) is None
    assert client.calls == [("get", (LOOKUP,), {"response_class": Deployment, "scope": "names"})] + posts

    args = start.thread_args.get(timeout=10)
    assert args == (8123, client, RECORD, {"replicas": [1, {"gpu": None}]}, 10)
    assert args[2] is RECORD and args[1] is client
    assert start.thread.daemon and start.thread in collector._collector_threads
    assert start.steps == [("init_models", {"chat-a": "/recipes/a"}), "probe"]
    assert deployment_args.max_memory_utilization == 0.9 * 0.75
    assert collector_lines.take() == printed


def test_interval_and_an_unmeasured_share(collector, collector_lines, start):
    start.free_share = None
    deployment_args = DeploymentArgs(port=1, max_memory_utilization=0.9)
    collector.start_collector(launcher_args(), deployment_args, RecordingClient(found=RECORD), interval_seconds=0.5)
    assert start.thread_args.get(timeout=10)[4] == 0.5
    assert deployment_args.max_memory_utilization == 0.9
    assert collector_lines.take() == [
        FOUND, "[yellow]GPU memory share not measured: max_memory_utilization stays at 0.9[/yellow]"]


@pytest.mark.parametrize("field", ["adapter_paths", "recipe_paths", "deployment_structure"])
def test_arguments_that_are_not_json_fail_after_the_lookup(collector, collector_lines, start, field):
    client = RecordingClient(found=None, created=RECORD)
    with pytest.raises(json.JSONDecodeError):
        collector.start_collector(launcher_args(**{field: "{not json"}), DeploymentArgs(port=1), client)
    assert [call[0] for call in client.calls] == ["get", "post"]
    assert start.steps == [] and start.thread_args.empty()
    assert collector_lines.take() == [NOT_FOUND]


def test_other_lookup_failures_pass_unreported(collector, collector_lines, start):
    client = RecordingClient()

    def refusing(*args, **keywords):
        raise PermissionError("denied")

    client.get = refusing
    with pytest.raises(PermissionError):
        collector.start_collector(launcher_args(), DeploymentArgs(port=1), client)
    assert collector_lines.take() == [] and start.steps == []


def fake_torch(available=True, total=24 * GIB, reserved=6 * GIB, error=None):
    torch = types.ModuleType("torch")
    properties = SimpleNamespace(total_memory=total)

    def get_device_properties(device):
        assert device == 3
        if error is not None:
            raise error
        return properties

    torch.cuda = SimpleNamespace(is_available=lambda: available, current_device=lambda: 3,
                                 get_device_properties=get_device_properties,
                                 memory_reserved=lambda device: reserved if device == 3 else 0)
    return torch


PROBES = {
    "a quarter reserved": (fake_torch(), 0.75, []),
    "nothing reserved": (fake_torch(reserved=0), 1.0, []),
    "a total of 0": (fake_torch(total=0, reserved=0), None, ["Error: Total GPU memory is 0"]),
    "no CUDA": (fake_torch(available=False), None, ["CUDA not available"]),
    "a failing query": (fake_torch(error=RuntimeError("[bold] no device")), None,
                        [r"Error getting GPU memory via PyTorch: \[bold] no device"]),
    "no PyTorch": (None, None, ["PyTorch not installed"]),
}


@pytest.mark.parametrize("torch, share, printed", PROBES.values(), ids=PROBES.keys())
def test_the_gpu_memory_probe(collector, collector_lines, monkeypatch, torch, share, printed):
    monkeypatch.setitem(sys.modules, "torch", torch)
    result = collector.get_gpu_free_memory_percentage_torch()
    assert result == share and (share is None or type(result) is float)
    assert collector_lines.take() == printed


def test_the_probe_on_this_host(collector, collector_lines):
    import torch

    if torch.cuda.is_available():
        pytest.skip("a CUDA host")
    assert collector.get_gpu_free_memory_percentage_torch() is None
    assert collector_lines.take() == ["CUDA not available"]


def test_the_instance_identifier(collector):
    import importlib
    import uuid

    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", collector.INSTANCE_ID)
    assert str(uuid.UUID(collector.INSTANCE_ID)) == collector.INSTANCE_ID
    assert importlib.import_module("vornix_sdk.fast.deployment.collector").INSTANCE_ID is collector.INSTANCE_ID
    other = child([LIGHT_SENTENCE_TRANSFORMERS + "import vornix_sdk.fast.deployment.collector as c; print(c.INSTANCE_ID)"])
    assert other.returncode == 0, other.stderr
    assert re.fullmatch(r"[0-9a-f-]{36}", other.stdout.strip()) and other.stdout.strip() != collector.INSTANCE_ID


def child(argv, timeout=120):
    return subprocess.run([sys.executable, "-c", *argv], capture_output=True, text=True, timeout=timeout)


# A serving process: it starts the collector, does a little work and lets its
# main thread end.  With a server (in the process) the collector is in its
# interval pause by then; without one it is in the health wait.
SERVING = LIGHT_SENTENCE_TRANSFORMERS + textwrap.dedent("""
    import atexit, sys, threading, time

    def after_the_collectors_stop():  # registered first, so it runs after the collector's own handler
        threads = sys.modules["vornix_sdk.fast.deployment.collector"]._collector_threads
        print("collector ended:", len(threads) == 1 and not threads[0].is_alive())

    atexit.register(after_the_collectors_stop)
    from types import SimpleNamespace
    import vornix_sdk.fast.deployment.collector as collector
    from vornix_sdk.dto.deployment import Deployment, DeploymentArgs
""") + GAUGE_SERVER + textwrap.dedent("""
    port = server.server_address[1]
    if sys.argv[1] == "server":
        threading.Thread(target=server.serve_forever, daemon=True).start()
    else:
        server.server_close()
    sent = threading.Event()

    class Client:
        _tenant = _project = SimpleNamespace(id=1)
        def get(self, path, **keywords):
            return Deployment(id="d", name="m")
        def put(self, path, update):
            sent.set()

    lines = []
    collector.print = lines.append
    collector.get_gpu_free_memory_percentage_torch = lambda: 1.0
    args = SimpleNamespace(deployment_name="m", recipe_paths="{}", deployment_structure="null", adapter_paths="{}")
    started = time.monotonic()
    collector.start_collector(args, DeploymentArgs(port=port), Client())
    if sys.argv[1] == "server":
        assert sent.wait(10)
    else:
        time.sleep(0.3)
    print("exiting", lines[1:])
""")


@pytest.mark.parametrize("server, printed", [("server", "['Starting collector']"), ("no server", "[]")])
def test_a_serving_process_exits_while_its_collector_runs(server, printed):
    started = time.monotonic()
    done = child([SERVING, server], timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == ["exiting " + printed, "collector ended: True"]
    assert done.stderr == ""
    assert time.monotonic() - started < 30
