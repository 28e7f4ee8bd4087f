import pathlib
import sys

# Shared test helpers live in tests/support (import them as `support.<module>`).
sys.path.insert(0, str(pathlib.Path(__file__).parent))
