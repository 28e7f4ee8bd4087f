import inspect

import pytest

from vornix_sdk.fast import meterprev, progress


@pytest.fixture
def make_display(monkeypatch):
    """make_display(use_tqdm, *args, module=progress, **kwargs): a first construction of the module's
    ProgressWrapper with USE_TQDM set to `use_tqdm` (unset for None); live displays stop at teardown."""
    made = []

    def make(use_tqdm=None, *args, module=progress, **kwargs):
        if use_tqdm is None:
            monkeypatch.delenv("USE_TQDM", raising=False)
        else:
            monkeypatch.setenv("USE_TQDM", use_tqdm)
        monkeypatch.setattr(module.ProgressWrapper, "_instance", None)
        display = module.ProgressWrapper(*args, **kwargs)
        made.append(display)
        return display

    yield make
    for display in made:
        if display.live:
            display.stop()


@pytest.fixture
def rich_display(make_display, console):
    """A Rich-mode display of the task table on the recording console, not started."""
    return make_display("0", console=console)


@pytest.fixture
def bar_display(make_display):
    """A tqdm-mode display of the task table, started."""
    display = make_display("1")
    display.start()
    return display


class RecordingBar:
    """tqdm subclasses for a module's `tqdm` global that record how bars are made and used."""

    def __init__(self, base):
        record = self
        self.bars = []
        self.calls = []  # (bar index, method name, args, kwargs)

        class Bar(base):
            def __init__(self, *args, **kwargs):
                record.bars.append(self)
                self.made_with = kwargs
                super().__init__(*args, **kwargs)

            # The earlier display passes on the keywords that tqdm's signature names.
            __init__.__signature__ = inspect.signature(base.__init__)

            def _note(self, name, args, kwargs):
                record.calls.append((record.bars.index(self), name, args, kwargs))

            def set_postfix(self, *args, **kwargs):
                self._note("set_postfix", args, kwargs)
                return super().set_postfix(*args, **kwargs)

            def refresh(self, *args, **kwargs):
                self._note("refresh", args, kwargs)
                return super().refresh(*args, **kwargs)

            def close(self):
                self._note("close", (), {})
                return super().close()

        self.cls = Bar

    def names(self, index=None):
        return [name for bar, name, _, _ in self.calls if index is None or bar == index]


@pytest.fixture
def recording_tqdm(monkeypatch):
    """recording_tqdm(module): the module's tqdm replaced by a recording subclass; returns the record."""

    def patch(module):
        record = RecordingBar(module.tqdm)
        monkeypatch.setattr(module, "tqdm", record.cls)
        return record

    return patch
