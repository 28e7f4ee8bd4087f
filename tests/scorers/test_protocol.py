"""What the scorers and the rank estimator share: module loading, construction, path resolution and the
batch loop."""

import inspect
import json
import subprocess
import sys

import numpy as np
import pytest
import torch
from rich.progress import BarColumn, TaskProgressColumn, TextColumn, TimeRemainingColumn
from torch import nn

from vornix_sdk.fast.train.layer_scorer import gradient, magnitude
from vornix_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
from vornix_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude
from vornix_sdk.fast.train.rank import dimgauge
from vornix_sdk.fast.train.rank.dimgauge import EmpiricalRankEstimator4Bit

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.mlp = nn.Linear(2, 2)


class Stack(nn.Module):
    """Two blocks in a module list; counts its forward calls."""

    def __init__(self):
        super().__init__()
        self.layers = nn.ModuleList([Block(), Block()])
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        return (self.layers[1].mlp(self.layers[0].mlp(x)).sum(),)


def counting_source(n):
    drawn = []

    def source():
        for i in range(n):
            drawn.append(i)
            yield {"x": torch.ones(1, 2)}

    return source(), drawn


# --- module loading ---------------------------------------------------------------

LOAD_PROBE = """
import json, logging, sys
if sys.argv[2] == "configured":
    logging.basicConfig(level=logging.WARNING)
import importlib
module = importlib.import_module(sys.argv[1])
root = logging.getLogger()
print(json.dumps({"level": root.level, "handlers": len(root.handlers),
                  "logger": getattr(getattr(module, "logger", None), "name", None)}))
"""


@pytest.mark.parametrize(
    "module, configured, level, logger",
    [
        (gradient.__name__, "fresh", 20, gradient.__name__),
        (gradient.__name__, "configured", 30, gradient.__name__),
        (magnitude.__name__, "fresh", 30, None),
        (dimgauge.__name__, "fresh", 20, dimgauge.__name__),
        (dimgauge.__name__, "configured", 30, dimgauge.__name__),
    ],
)
def test_loading_configures_logging_for_the_modules_that_log(module, configured, level, logger):
    run = subprocess.run(
        [sys.executable, "-c", LOAD_PROBE, module, configured], capture_output=True, text=True, check=True
    )
    state = json.loads(run.stdout)
    assert state["level"] == level
    assert state["logger"] == logger
    assert state["handlers"] == (0 if (configured, module) == ("fresh", magnitude.__name__) else 1)


def test_module_bindings():
    assert gradient.nn is nn and gradient.torch is torch
    assert gradient.logger.name == "vornix_sdk.fast.train.layer_scorer.gradient"
    for module in (gradient, magnitude, dimgauge):
        assert module.Progress.__module__ == "rich.progress"
        assert module.TimeRemainingColumn is TimeRemainingColumn
    assert not hasattr(gradient, "DummyModel") and not hasattr(gradient, "dummy_feedprep")
    assert not hasattr(magnitude, "logger")


@pytest.mark.parametrize(
    "cls, methods, defaults",
    [
        (
            LayerOutputSensitivity,
            ["__init__", "_get_module", "_register_hooks", "register_hooks", "remove_hooks", "process_data",
             "compute_scores"],
            (1, torch.float32),
        ),
        (
            LayerScorerParamMagnitude,
            ["__init__", "_get_module", "register_hooks", "remove_hooks", "process_data", "compute_scores"],
            (1, 1e-8),
        ),
    ],
)
def test_class_shape_and_constructor_defaults(cls, methods, defaults):
    assert cls.__bases__ == (object,)
    assert [name for name in vars(cls) if callable(vars(cls)[name])] == methods
    assert cls.__init__.__defaults__ == defaults
    parameters = inspect.signature(cls).parameters
    assert list(parameters)[:3] == ["model", "selected_layers", "batch_size"]
    assert [p.default for p in parameters.values()][2:] == list(defaults)


@pytest.mark.parametrize("cls", [LayerOutputSensitivity, LayerScorerParamMagnitude])
def test_constructor_keeps_the_callers_objects_and_touches_nothing(cls):
    layers = ["no.such.layer"]
    scorer = cls(model=None, selected_layers=layers)
    assert scorer.model is None and scorer.selected_layers is layers and scorer.batch_size == 1


# --- exact types ------------------------------------------------------------------

def gradient_scorer():
    return LayerOutputSensitivity(Stack(), ["layers.0.mlp"])


def magnitude_scorer():
    return LayerScorerParamMagnitude(Stack(), ["layers.0.mlp"])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: LayerOutputSensitivity(None, ("a",)), TYPE_ERROR.format("selected_layers", "list", "tuple")),
        (lambda: LayerOutputSensitivity(None, None), TYPE_ERROR.format("selected_layers", "list", "NoneType")),
        (lambda: LayerOutputSensitivity(None, [], True), TYPE_ERROR.format("batch_size", "int", "bool")),
        # selected_layers is checked before batch_size
        (lambda: LayerOutputSensitivity(None, (), 1.0), TYPE_ERROR.format("selected_layers", "list", "tuple")),
        (lambda: gradient_scorer().process_data([], 50.0), TYPE_ERROR.format("num_samples", "int", "float")),
        (lambda: gradient_scorer().process_data([], np.int64(5)),
         TYPE_ERROR.format("num_samples", "int", "numpy.int64")),
        (lambda: gradient_scorer()._get_module(b"layers"), TYPE_ERROR.format("name", "str", "bytes")),
        (lambda: gradient_scorer()._register_hooks(nn.Linear(1, 1), 0), TYPE_ERROR.format("layer_name", "str", "int")),
        (lambda: LayerScorerParamMagnitude(None, ("a",)), TYPE_ERROR.format("selected_layers", "list", "tuple")),
        (lambda: LayerScorerParamMagnitude(None, [], True), TYPE_ERROR.format("batch_size", "int", "bool")),
        (lambda: LayerScorerParamMagnitude(None, None, None), TYPE_ERROR.format("selected_layers", "list", "NoneType")),
        (lambda: LayerScorerParamMagnitude(None, [], 1, "x"), "must be real number, not str"),
        (lambda: LayerScorerParamMagnitude(None, [], 1, None), "must be real number, not NoneType"),
        # eps is converted before the other two are checked
        (lambda: LayerScorerParamMagnitude(None, (), True, "x"), "must be real number, not str"),
        (lambda: magnitude_scorer().process_data([], True), TYPE_ERROR.format("num_samples", "int", "bool")),
        (lambda: magnitude_scorer()._get_module(None), TYPE_ERROR.format("name", "str", "NoneType")),
    ],
)
def test_exact_type_refusals(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_refused_num_samples_registers_no_hook():
    scorer = gradient_scorer()
    with pytest.raises(TypeError):
        scorer.process_data([], 1.0)
    assert scorer.hooks == [] and not scorer.model.layers[0].mlp._backward_hooks


# --- layer paths ------------------------------------------------------------------

@pytest.mark.parametrize("cls", [LayerOutputSensitivity, LayerScorerParamMagnitude, EmpiricalRankEstimator4Bit])
def test_layer_paths_walk_attributes(cls):
    model = Stack()
    scorer = cls(model, [])
    assert scorer._get_module("layers.1.mlp") is model.layers[1].mlp
    assert scorer._get_module("layers.0.mlp.weight") is model.layers[0].mlp.weight
    for path in ["layers.2", "layers..mlp", "", "layers.0.mlp."]:
        with pytest.raises(AttributeError):
            scorer._get_module(path)


# --- the batch loop ---------------------------------------------------------------

# Each implementation of the loop: its module, its task's description and the hooks it puts on the
# layers (none: it never runs the model).
LOOPS = {
    LayerOutputSensitivity: (gradient, "[cyan]Computing output sensitivities...", "_backward_hooks"),
    LayerScorerParamMagnitude: (magnitude, "[cyan]Processing (param-based, no actual forward pass)...", None),
    EmpiricalRankEstimator4Bit: (dimgauge, "[cyan]Collecting activation patterns...", "_forward_hooks"),
}


@pytest.mark.parametrize("cls", list(LOOPS))
@pytest.mark.parametrize(
    "num_samples, drawn, processed", [(0, 1, 0), (-3, 1, 0), (4, 5, 4), (10, 10, 10), (20, 10, 10)]
)
def test_at_most_num_samples_batches_and_one_extra_draw(cls, num_samples, drawn, processed, record_progress):
    module, description, hooks = LOOPS[cls]
    record = record_progress(module)
    model = Stack()
    scorer = cls(model, ["layers.0.mlp"])
    source, draws = counting_source(10)

    assert scorer.process_data(source, num_samples) is None

    assert len(draws) == drawn
    assert model.calls == (0 if hooks is None else processed)
    assert (record.task.total, record.task.completed) == (num_samples, processed)
    assert record.events == ["started", "stopped"]
    assert record.task.description == description
    if hooks is not None:
        assert scorer.hooks == [] and not getattr(model.layers[0].mlp, hooks)


@pytest.mark.parametrize("cls", list(LOOPS))
def test_progress_display_columns(cls, record_progress):
    record = record_progress(LOOPS[cls][0])
    cls(Stack(), []).process_data([], 3)
    assert [type(column) for column in record.columns] == [TextColumn, BarColumn, TaskProgressColumn,
                                                          TimeRemainingColumn]
    assert record.columns[0].text_format == "[progress.description]{task.description}"
    assert record.options == {}
