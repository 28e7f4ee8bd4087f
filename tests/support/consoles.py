"""The recording Rich console of the tests."""

import io

from rich.console import Console


def recording_console():
    """A Rich console that is no terminal (a live display prints its last frame at stop) and keeps what is
    printed (`export_text`)."""
    return Console(record=True, width=120, file=io.StringIO())
