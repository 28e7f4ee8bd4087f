"""A Rich progress display that draws nothing and records how a batch loop used it.

Patch it in for a module's `Progress` (the modules look their globals up at call time):

    record = ProgressRecord()
    monkeypatch.setattr(module, "Progress", record.progress_class())
"""

import contextlib
import logging

import rich.progress


class ProgressRecord:
    def __init__(self):
        self.columns = None  # the columns the display was built with
        self.options = None  # its keyword arguments
        self.display = None  # the last display built
        self.events = []  # "started" / "stopped", in order; tests may add their own

    @property
    def task(self):
        (task,) = self.display.tasks
        return task

    @contextlib.contextmanager
    def logged_lines(self, logger_name):
        """While open, each line the logger emits adds "logged" to the events."""
        record = self

        class Mark(logging.Handler):
            def emit(self, _):
                record.events.append("logged")

        mark = Mark()
        logging.getLogger(logger_name).addHandler(mark)
        try:
            yield
        finally:
            logging.getLogger(logger_name).removeHandler(mark)

    def progress_class(self):
        record = self

        class RecordingProgress(rich.progress.Progress):
            def __init__(self, *columns, **options):
                record.columns, record.options, record.display = columns, options, self
                super().__init__(*columns, disable=True, **options)

            def __enter__(self):
                record.events.append("started")
                return super().__enter__()

            def __exit__(self, *error):
                record.events.append("stopped")
                return super().__exit__(*error)

        return RecordingProgress
