"""What the scorers and the rank estimator share: module loading, construction, path resolution and the
batch loop."""

import inspect
import json
import logging
import subprocess
import sys
import types

import numpy as np
import pytest
import torch
from rich.progress import BarColumn, TaskProgressColumn, TextColumn, TimeRemainingColumn
from torch import nn

from support.hook_catcher import Catcher
from vornix_sdk.fast.train.layer_scorer import fwdprobe, gradient, magnitude
from vornix_sdk.fast.train.layer_scorer.fwdprobe import ForwardOnlyLayerSelector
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
    """Two blocks in a module list; counts its forward calls.  Its call number `fail_at` raises `error`; with
    `loss=False` it returns an output whose loss is none."""

    def __init__(self, fail_at=None, error=None, loss=True):
        super().__init__()
        self.layers = nn.ModuleList([Block(), Block()])
        self.calls = 0
        self.fail_at, self.error, self.loss = fail_at, error, loss

    def forward(self, x):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error
        out = self.layers[1].mlp(self.layers[0].mlp(x)).sum()
        return (out,) if self.loss else types.SimpleNamespace(loss=None)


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


# --- the hooked loops' failures ------------------------------------------------------

# The implementations that run the model under hooks: their module, the prefix of their failure line, the hooks
# they put on a layer, and what a batch left in the statistics of the layer "layers.0.mlp" (one batch of one row
# of two features: two output-gradient elements, one scored batch, one activation row).
HOOKED = {
    LayerOutputSensitivity: (gradient, "Error during processing: ", "_backward_hooks",
                             lambda scorer: scorer.gradient_stats["layers.0.mlp"]["count"] // 2),
    ForwardOnlyLayerSelector: (fwdprobe, "Error during processing: ", "_forward_hooks",
                               lambda scorer: scorer.metric_counts["layers.0.mlp"]),
    EmpiricalRankEstimator4Bit: (dimgauge, "Error during data processing: ", "_forward_hooks",
                                 lambda scorer: scorer.online_stats["layers.0.mlp"]["count"]),
}


def ones(n):
    return [{"x": torch.ones(1, 2)} for _ in range(n)]


# The model (its call number 2 raises the error given), the source, the error's type, the logged text (none: no
# line), and the scorers that fail this way (none: all).
FAILURES = {
    "error": (lambda: Stack(2, ValueError("boom")), ones(3), ValueError, "boom", None),
    "interrupt": (lambda: Stack(2, KeyboardInterrupt()), ones(3), KeyboardInterrupt, None, None),
    "batch not a mapping": (Stack, [None], AttributeError, "'NoneType' object has no attribute 'items'", None),
    "source not iterable": (Stack, 5, TypeError, "'int' object is not iterable", None),
    "wrong shape": (Stack, [{"x": torch.ones(2, 3)}], RuntimeError,
                    "mat1 and mat2 shapes cannot be multiplied (2x3 and 2x2)", None),
    "no loss": (lambda: Stack(loss=False), ones(1), AttributeError, "'NoneType' object has no attribute 'backward'",
                [LayerOutputSensitivity]),
}


@pytest.mark.parametrize(
    "cls, failure",
    [(cls, name) for name, case in FAILURES.items() for cls in HOOKED if case[4] is None or cls in case[4]],
)
def test_failures_are_logged_after_the_display_stops_and_hooks_are_removed(cls, failure, caplog, record_progress):
    module, prefix, hooks, batches_left = HOOKED[cls]
    make_model, source, error_type, logged, _ = FAILURES[failure]
    model = make_model()
    record = record_progress(module)
    scorer = cls(model, ["layers.0.mlp", "layers.1.mlp"])
    logger = module.logger.name

    with (record.logged_lines(logger), caplog.at_level(logging.ERROR, logger=logger),
          pytest.raises(error_type) as raised):
        scorer.process_data(source, 3)

    if model.error is not None:
        assert raised.value is model.error
    if logged is None:
        assert caplog.records == [] and record.events == ["started", "stopped"]
    else:
        assert [(r.name, r.getMessage()) for r in caplog.records] == [(logger, prefix + logged)]
        assert record.events == ["started", "stopped", "logged"]
    assert scorer.hooks == [] and not any(getattr(m, hooks) for m in model.modules())
    if model.fail_at == 2:  # the batch before the failure still counts
        assert batches_left(scorer) == 1


@pytest.mark.parametrize("cls", list(HOOKED))
def test_a_model_without_parameters_fails_before_the_loop_and_keeps_its_hooks(cls, caplog):
    module, _, hooks, _ = HOOKED[cls]
    model = nn.Sequential(nn.ReLU())
    scorer = cls(model, ["0"])
    with caplog.at_level(logging.ERROR, logger=module.logger.name), pytest.raises(StopIteration):
        scorer.process_data(ones(1), 1)
    assert caplog.records == [] and len(scorer.hooks) == 1
    scorer.remove_hooks()
    assert not getattr(model[0], hooks)


# --- hook functions called from Python -------------------------------------------------

REGISTER = {LayerOutputSensitivity: "_register_hooks", ForwardOnlyLayerSelector: "_register_hook",
            EmpiricalRankEstimator4Bit: "_register_hooks"}
X = torch.ones(2, 2)


@pytest.mark.parametrize("cls", list(REGISTER))
def test_a_hook_function_refuses_anything_but_its_scorer_and_layer_path(cls):
    scorer = cls(None, [])
    catcher = Catcher()
    getattr(scorer, REGISTER[cls])(catcher, "layer")
    (hook,) = catcher.hooks
    assert hook.__self__ == (scorer, "layer")
    for pair in [(scorer,), (), (scorer, "layer", "extra"), (scorer, 3), (scorer, b"layer")]:
        with pytest.raises(TypeError) as raised:
            hook.__func__(pair, None, (X,), (X,))
        assert str(raised.value) == "a hook function must be bound to a (scorer, layer path) pair"
    with pytest.raises(TypeError, match="Argument 'bound' has incorrect type"):
        hook.__func__([scorer, "layer"], None, (X,), (X,))
    # the pair the registration made, given again by hand
    assert hook.__func__((scorer, "layer"), None, (X,), (X,)) is None
