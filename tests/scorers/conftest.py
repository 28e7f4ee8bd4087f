import pytest

from support.progress import ProgressRecord


@pytest.fixture
def record_progress(monkeypatch):
    """record_progress(module) replaces the module's Progress and returns the record."""

    def patch(module):
        record = ProgressRecord()
        monkeypatch.setattr(module, "Progress", record.progress_class())
        return record

    return patch
