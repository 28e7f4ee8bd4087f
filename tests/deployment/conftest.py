import os

import pytest

from support.shift_detection import Lines, stop_worker

os.environ.setdefault("HF_HUB_OFFLINE", "1")


@pytest.fixture(scope="session")
def interceptor():
    import vornix_sdk.fast.deployment.ood.interceptor as module

    return module


@pytest.fixture
def lines(interceptor, monkeypatch):
    """The module's Rich print, recording each line's markup text."""
    recorder = Lines()
    monkeypatch.setattr(interceptor, "print", recorder)
    return recorder


@pytest.fixture
def handler(interceptor):
    """A fresh handler; its worker, if a test started one, is stopped afterwards."""
    made = interceptor.ShiftDetectionRequestHandler()
    yield made
    stop_worker(made)


@pytest.fixture(scope="session")
def collector():
    import vornix_sdk.fast.deployment.collector as module

    return module


@pytest.fixture
def collector_lines(collector, monkeypatch):
    """The collector's Rich print, recording each line's markup text."""
    recorder = Lines()
    monkeypatch.setattr(collector, "print", recorder)
    return recorder


@pytest.fixture
def collector_threads(collector, monkeypatch):
    """Starts collector threads (target, *args) for a test; afterwards the
    module's stop event ends any still running, and is cleared again.  A
    thread ended by its exit request ends quietly, as outside pytest."""
    import threading

    started = []
    hook = threading.excepthook

    def quiet(args):
        if args.exc_type is not SystemExit:
            hook(args)

    monkeypatch.setattr(threading, "excepthook", quiet)

    def start(target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        started.append(thread)
        return thread

    yield start
    collector._collector_stop.set()
    try:
        for thread in started + list(collector._collector_threads):
            thread.join(15)
            assert not thread.is_alive()
    finally:
        collector._collector_stop.clear()
