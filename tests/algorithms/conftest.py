import pathlib
import sys

# The plain NumPy forms that the native detectors are checked against.
sys.path.insert(0, str(pathlib.Path(__file__).parent))
