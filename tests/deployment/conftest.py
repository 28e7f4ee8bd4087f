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
