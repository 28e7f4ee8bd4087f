"""The gradient scorer's demonstration, run through its console command's entry point."""

import ast
import json
import pathlib
import subprocess
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = "vornix-gradient-demo"

# What the console command's wrapper does, then a look at the main program's namespace.
PROBE = """
import json, sys
from {module} import {function}
{function}()
main = sys.modules["__main__"]
import torch
batches = list(main.dummy_feedprep(3, batch_size=1))
out = main.DummyModel()(torch.randn(4, 10))
refused = []
for args in [(2.0, 1), (1, True), (None, 1)]:
    try:
        main.dummy_feedprep(*args)
    except TypeError as error:
        refused.append(str(error))

import collections.abc

# Once the run is over, the imported module reads its own globals again, not the program's.
import contextlib, io, logging
package = sys.modules["{module}"]
logger_name = main.logger.name
main.logger = main.Progress = None
logged = []
package.logger.addHandler(type("Keep", (logging.Handler,), {{"emit": lambda self, record: logged.append(record.name)}})())
with contextlib.redirect_stdout(io.StringIO()):
    package.LayerOutputSensitivity(main.DummyModel(), ["missing"]).process_data([{{"x": torch.randn(1, 10)}}], 1)

stats = main.estimator.gradient_stats
print(json.dumps({{
    "counts": {{layer: entry["count"] for layer, entry in stats.items()}},
    "score_lines": ["  " + layer + ": " + str(score) for layer, score in main.scores.items()],
    "means": [main.scores[layer]["sensitivity"] == (entry["sum_sq_grad"] / entry["count"]).item()
              for layer, entry in stats.items()],
    "logged": logged,
    "logger": logger_name,
    "estimator": [type(main.estimator).__module__, main.estimator.selected_layers, str(main.estimator.accum_dtype)],
    "empty": list(main.dummy_feedprep(0, batch_size=4)),
    "shapes": [list(b["x"].shape) for b in batches] + [list(b) for b in batches],
    "out": [out.__name__, isinstance(out, type), out.__bases__ == (object,), out.loss.dim()],
    "fresh": main.DummyModel()(torch.randn(1, 10)) is not main.DummyModel()(torch.randn(1, 10)),
    "generator": isinstance(main.dummy_feedprep(1, batch_size=1), collections.abc.Generator),
    "refused": refused,
}}))
"""


def entry_point():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    return scripts[COMMAND].split(":")


def test_demonstration_prints_the_heading_and_one_line_per_layer():
    module, function = entry_point()
    run = subprocess.run([sys.executable, "-c", PROBE.format(module=module, function=function)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    *printed, probe = run.stdout.splitlines()
    probe = json.loads(probe)

    # The finished progress display, the heading, then one line per layer in the order their
    # statistics were first made: backward reaches layer2 first.
    heading = printed.index("Layer Sensitivity Scores:")
    progress, layer_lines = printed[:heading], printed[heading + 1:]
    assert progress[0].startswith("Computing output sensitivities...") and "100%" in progress[-1]
    assert layer_lines == probe.pop("score_lines")
    assert [line.partition(":")[0] for line in layer_lines] == ["  layer2", "  layer1"]
    for line in layer_lines:
        score = ast.literal_eval(line.partition(": ")[2])
        assert list(score) == ["sensitivity"] and score["sensitivity"] > 0
    assert probe.pop("means") == [True, True]
    # 50 batches of 4 rows: 4 x 5 output-gradient elements of layer2 per batch, 4 x 20 of layer1.
    assert probe.pop("counts") == {"layer2": 50 * 4 * 5, "layer1": 50 * 4 * 20}

    assert probe == {
        "logged": [module],
        "logger": "__main__",
        "estimator": ["__main__", ["layer1", "layer2"], "torch.float16"],
        "empty": [],
        "shapes": [[1, 10]] * 3 + [["x"]] * 3,
        "out": ["Out", True, True, 0],
        "fresh": True,
        "generator": True,
        "refused": [
            "Argument 'num_batches' has incorrect type (expected int, got float)",
            "Argument 'batch_size' has incorrect type (expected int, got bool)",
            "Argument 'num_batches' has incorrect type (expected int, got NoneType)",
        ],
    }
