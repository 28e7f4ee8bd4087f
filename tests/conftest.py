import pathlib
import sys

import pytest

# Shared test helpers live in tests/support (import them as `support.<module>`).
sys.path.insert(0, str(pathlib.Path(__file__).parent))

from support.consoles import recording_console  # noqa: E402


@pytest.fixture
def console():
    """A recording Rich console (support.consoles)."""
    return recording_console()
