"""ForwardOnlyLayerSelector: captures, metrics, the batch step, the sample loop and the module itself."""

import ast
import copy
import inspect
import json
import logging
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torch import nn

from support.fwdprobe_reference import Transcribed
from support.hook_catcher import Catcher
from vornix_sdk.fast.train.layer_scorer import fwdprobe
from vornix_sdk.fast.train.layer_scorer.fwdprobe import ForwardOnlyLayerSelector

LOGGER = fwdprobe.__name__
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


# --- models -------------------------------------------------------------------------

class Attention(nn.Module):
    """A projection returning (output, softmax weights of shape (B, H, L, L))."""

    def __init__(self, width, heads=2):
        super().__init__()
        self.q = nn.Linear(width, width)
        self.heads = heads

    def forward(self, x):
        h = self.q(x)
        rows, length, width = h.shape
        q = h.view(rows, length, self.heads, width // self.heads).transpose(1, 2)
        weights = torch.softmax(q @ q.transpose(-1, -2) / math.sqrt(width // self.heads), dim=-1)
        return h, weights


class Widen(nn.Module):
    """Returns a list whose second element is none."""

    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(6, 9)

    def forward(self, x):
        return [self.proj(x), None, x]


class Net(nn.Module):
    """embed (4 -> 6), two attention blocks, a widening list-returning block (6 -> 9), head (9 -> 3)."""

    def __init__(self, fail_at=None):
        super().__init__()
        self.embed = nn.Linear(4, 6)
        self.blocks = nn.ModuleList([Attention(6), Attention(6)])
        self.widen = Widen()
        self.head = nn.Linear(9, 3)
        self.fail_at, self.calls, self.grad_modes = fail_at, 0, []

    def forward(self, x, **extra):
        self.calls += 1
        self.grad_modes.append(torch.is_grad_enabled())
        if self.calls == self.fail_at:
            raise self.error
        h = self.embed(x)
        for block in self.blocks:
            h = block(h)[0] + h
        return self.head(self.widen(h)[0])


PATHS = ["blocks.0", "embed", "widen", "blocks.1.q", "head", "blocks.0", "missing.layer"]


def batches(n):
    return [{"x": torch.randn(2, 5, 4), "note": "kept"} for _ in range(n)]


def hooks_on(model):
    return sum(len(module._forward_hooks) for module in model.modules())


@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float64])
def test_a_seeded_run_equals_the_transcription_bit_for_bit(accum_dtype):
    model = Net()
    data = batches(3)
    reference = Transcribed(copy.deepcopy(model), list(PATHS), accum_dtype)
    selector = ForwardOnlyLayerSelector(model, list(PATHS), accum_dtype=accum_dtype)

    torch.manual_seed(7)
    reference.register_hooks()
    for batch in copy.deepcopy(data):
        reference.process_batch(batch, torch.device("cpu"))
    expected_rng = torch.get_rng_state()
    torch.manual_seed(7)
    selector.process_data(copy.deepcopy(data), 3)

    assert torch.equal(torch.get_rng_state(), expected_rng)  # the same draws, in the same number
    assert selector.metric_accum == reference.metric_accum
    assert selector.metric_counts == reference.metric_counts == {
        "blocks.0": 6, "embed": 3, "widen": 3, "blocks.1.q": 3, "head": 3, "missing.layer": 3}
    assert selector.compute_scores() == reference.compute_scores()
    assert list(selector.compute_scores()) == ["blocks.0", "embed", "widen", "blocks.1.q", "head", "missing.layer"]
    assert selector.compute_scores()["missing.layer"] == {"sensitivity": 0.0}
    assert all(type(value) is float for value in selector.metric_accum.values())
    # the captures of the last batch stay
    assert list(selector.layer_activations) == list(reference.layer_activations)
    assert selector.layer_attentions["widen"] is None and selector.layer_attentions["blocks.0"].shape == (2, 2, 5, 5)


# --- construction, introspection, exact types ----------------------------------------

def test_module_bindings_and_logging():
    assert fwdprobe.F is F and fwdprobe.nn is nn and fwdprobe.math is math
    assert fwdprobe.LayerOutputSensitivity is ForwardOnlyLayerSelector
    assert ForwardOnlyLayerSelector.__name__ == "ForwardOnlyLayerSelector"
    assert ForwardOnlyLayerSelector.__bases__ == (object,) and type(ForwardOnlyLayerSelector) is type
    assert fwdprobe.logger.name == LOGGER


LOAD_PROBE = """
import json, logging, sys
if sys.argv[1] == "configured":
    logging.basicConfig(level=logging.WARNING)
import vornix_sdk.fast.train.layer_scorer.fwdprobe
print(json.dumps([logging.getLogger().level, len(logging.getLogger().handlers)]))
"""


@pytest.mark.parametrize("state, level", [("fresh", logging.INFO), ("configured", logging.WARNING)])
def test_loading_configures_the_root_logger_once(state, level):
    run = subprocess.run([sys.executable, "-c", LOAD_PROBE, state], capture_output=True, text=True, check=True)
    assert json.loads(run.stdout) == [level, 1]


def test_class_shape_for_introspection():
    cls = ForwardOnlyLayerSelector
    assert [name for name in vars(cls) if callable(vars(cls)[name])] == [
        "__init__", "_get_module", "_register_hook", "register_hooks", "remove_hooks", "compute_cosine_metric",
        "compute_attention_entropy", "compute_noise_sensitivity", "process_batch", "process_data", "compute_scores"]
    assert cls.__init__.__defaults__ == (1, torch.float32) and cls.__init__.__kwdefaults__ is None
    assert cls.__init__.__annotations__ == {"model": "nn.Module", "selected_layers": "List[str]",
                                            "batch_size": "int", "accum_dtype": "torch.dtype"}
    assert cls.compute_scores.__annotations__ == {"return": "Dict[str, Dict[str, float]]"}
    assert cls.process_data.__annotations__ == {"feedprep": "Any", "num_samples": "int", "return": "None"}
    assert cls.process_batch.__annotations__ == {"device": "torch.device", "return": "None"}
    assert cls.compute_cosine_metric.__annotations__ == {"layer_name": "str", "return": "float"}
    assert str(inspect.signature(cls.process_batch)) == "(self, batch, device: 'torch.device') -> 'None'"
    assert cls.compute_noise_sensitivity.__doc__ == (
        "Compute a noise sensitivity metric by adding a small amount of noise to the layer output\n"
        "and measuring the relative change.")
    assert cls.process_batch.__doc__ == (
        "Process a single batch: run a forward pass and compute metrics for each selected layer.")
    assert cls.compute_attention_entropy.__doc__.splitlines()[-1] == (
        "Higher values indicate more focused (lower entropy) attention.")
    _, hook = caught_hook()
    assert hook.__qualname__ == "ForwardOnlyLayerSelector._register_hook.<locals>.hook"
    assert str(inspect.signature(hook)) == "(module, inp: 'Tuple[torch.Tensor, ...]', out: 'Any') -> 'None'"


def test_constructor_state():
    layers = ["b", "a", "b"]
    selector = ForwardOnlyLayerSelector(None, layers)
    assert list(vars(selector)) == ["model", "selected_layers", "batch_size", "accum_dtype", "metric_accum",
                                    "metric_counts", "layer_activations", "layer_attentions", "hooks", "noise_std",
                                    "alpha", "beta", "gamma"]
    assert selector.selected_layers is layers and selector.accum_dtype is torch.float32
    assert selector.metric_accum == {"b": 0.0, "a": 0.0} and list(selector.metric_accum) == ["b", "a"]
    assert type(selector.metric_accum["a"]) is float
    assert selector.metric_counts == {"b": 0, "a": 0} and type(selector.metric_counts["a"]) is int
    assert (selector.noise_std, selector.alpha, selector.beta, selector.gamma) == (0.01, 0.5, 0.3, 0.2)
    assert selector.compute_scores() == {"b": {"sensitivity": 0.0}, "a": {"sensitivity": 0.0}}
    assert type(selector.compute_scores()["a"]["sensitivity"]) is float
    assert ForwardOnlyLayerSelector(None, []).compute_scores() == {}
    layers.append("late")  # the shared list grows after construction: no sums for the new path
    with pytest.raises(KeyError) as raised:
        selector.compute_scores()
    assert raised.value.args == ("late",)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        ForwardOnlyLayerSelector(None, [["a"]])


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: ForwardOnlyLayerSelector(None, ("a",)), TYPE_ERROR.format("selected_layers", "list", "tuple")),
        (lambda s: ForwardOnlyLayerSelector(None, None), TYPE_ERROR.format("selected_layers", "list", "NoneType")),
        (lambda s: ForwardOnlyLayerSelector(None, [], True), TYPE_ERROR.format("batch_size", "int", "bool")),
        (lambda s: s.process_data([], True), TYPE_ERROR.format("num_samples", "int", "bool")),
        (lambda s: s.process_data([], 5.0), TYPE_ERROR.format("num_samples", "int", "float")),
        (lambda s: s.process_data([], np.int64(5)), TYPE_ERROR.format("num_samples", "int", "numpy.int64")),
        (lambda s: s.compute_cosine_metric(None), TYPE_ERROR.format("layer_name", "str", "NoneType")),
        (lambda s: s.compute_attention_entropy(Text("embed")), TYPE_ERROR.format("layer_name", "str", "Text")),
        (lambda s: s.compute_noise_sensitivity(1), TYPE_ERROR.format("layer_name", "str", "int")),
        (lambda s: s._register_hook(nn.Linear(1, 1), None), TYPE_ERROR.format("layer_name", "str", "NoneType")),
        (lambda s: s._get_module(None), TYPE_ERROR.format("name", "str", "NoneType")),
    ],
)
def test_exact_type_refusals(call, message):
    selector = ForwardOnlyLayerSelector(Net(), ["embed"])
    with pytest.raises(TypeError) as error:
        call(selector)
    assert str(error.value) == message
    assert selector.hooks == [] and hooks_on(selector.model) == 0


# --- hooks and captures ----------------------------------------------------------------


class Indexable:
    def __init__(self, value):
        self.value = value

    def __getitem__(self, index):
        return [self.value][index]


def caught_hook(accum_dtype=torch.float32):
    selector = ForwardOnlyLayerSelector(None, [], accum_dtype=accum_dtype)
    catcher = Catcher()
    assert selector._register_hook(catcher, "layer") is None
    (hook,) = catcher.hooks
    return selector, hook


X = torch.randn(2, 3)
Y = torch.randn(2, 4)
W = torch.softmax(torch.randn(2, 1, 4, 4), dim=-1)


@pytest.mark.parametrize(
    "out, attention",
    [
        (Y, None),
        ((Y,), None),
        ((Y, W), W),
        ((Y, None, W), None),
        ([Y, W, None], W),
        (type("Pair", (tuple,), {})((Y, "weights")), "weights"),
        (Indexable(Y), None),
    ],
)
def test_captures(out, attention):
    selector, hook = caught_hook()
    assert hook(None, (X, "second"), out) is None
    capture = selector.layer_activations["layer"]
    assert list(capture) == ["input", "output"]
    assert torch.equal(capture["input"], X) and torch.equal(capture["output"], Y)
    assert selector.layer_attentions["layer"] is attention


def test_captures_share_storage_unless_the_dtype_changes():
    half = torch.randn(2, 3).half().requires_grad_()
    selector, hook = caught_hook(torch.float16)
    hook(None, (half,), half * 2)
    shared = selector.layer_activations["layer"]["input"]
    assert shared.data_ptr() == half.data_ptr() and shared is not half and not shared.requires_grad
    selector.accum_dtype = torch.float32  # read at each call
    hook(None, (half,), (half * 2, None))
    copied = selector.layer_activations["layer"]
    assert copied["input"].dtype == torch.float32 and copied["input"].data_ptr() != half.data_ptr()
    assert copied["output"].dtype == torch.float32 and not copied["output"].requires_grad
    selector.layer_activations = {}  # the stores too
    hook(None, (half,), half)
    assert list(selector.layer_activations) == ["layer"]


@pytest.mark.parametrize(
    "inp, out, error, message",
    [
        ((), Y, IndexError, "tuple index out of range"),  # a layer called with keywords only
        ((X,), 5, TypeError, "'int' object is not subscriptable"),
        (("text",), Y, AttributeError, "'str' object has no attribute 'detach'"),
        ([X], Y, TypeError, TYPE_ERROR.format("inp", "tuple", "list")),
    ],
)
def test_hook_failures(inp, out, error, message):
    selector, hook = caught_hook()
    with pytest.raises(error) as raised:
        hook(None, inp, out)
    assert str(raised.value) == message
    assert selector.layer_activations == {}


def test_registration_skips_what_does_not_resolve(caplog):
    model = Net()
    selector = ForwardOnlyLayerSelector(model, ["blocks.1", "blocks.7", "", "embed.weight", "blocks.1"])
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        selector.register_hooks()
        selector.register_hooks()
    assert [r.getMessage() for r in caplog.records] == 2 * [
        "Error registering hook for blocks.7: 'ModuleList' object has no attribute '7'",
        "Error registering hook for : 'Net' object has no attribute ''",
        "Error registering hook for embed.weight: 'Parameter' object has no attribute 'register_forward_hook'",
    ]
    assert len(selector.hooks) == 4 and len(model.blocks[1]._forward_hooks) == 4
    selector.remove_hooks()
    assert selector.hooks == [] and hooks_on(model) == 0
    selector.remove_hooks()
    with pytest.raises(AttributeError):
        selector._register_hook(object(), "x")
    assert selector.hooks == []


# --- metrics -----------------------------------------------------------------------------

def activations(inp, out):
    return {"input": inp, "output": out}


ROW = torch.tensor([[1.0, -2.0, 3.0], [0.5, 4.0, -1.0]])
FIVE = torch.cat([2 * ROW, torch.randn(2, 2)], dim=1)  # 3 -> 5 features: the first 3 follow the input
TWO_POSITIONS_IN = torch.randn(2, 2, 3)
TWO_POSITIONS_OUT = torch.cat([TWO_POSITIONS_IN.flatten(1), -torch.ones(2, 4)], dim=1).view(2, 2, 5)


@pytest.mark.parametrize(
    "capture, expected",
    [
        (activations(ROW, ROW), 0.0),
        (activations(ROW, -ROW), 2.0),
        (activations(ROW, FIVE), 0.0),
        # 6 input entries per sample against the first 6 of 10: the flattened rows are cut, not each position
        (activations(TWO_POSITIONS_IN, TWO_POSITIONS_OUT), 0.0),
        (activations(torch.tensor([[1.0, 0.0]]), torch.tensor([[0.0, 3.0]])), 1.0),
    ],
)
def test_cosine_metric(capture, expected):
    selector = ForwardOnlyLayerSelector(None, [])
    selector.layer_activations["layer"] = capture
    assert selector.compute_cosine_metric(layer_name="layer") == pytest.approx(expected, abs=1e-6)


def one_hot(length):
    return F.one_hot(torch.arange(length) % length, length).float().expand(2, 3, length, length)


@pytest.mark.parametrize(
    "weights, expected",
    [
        (one_hot(4), 1.0),
        (torch.full((2, 3, 5, 5), 0.2), 0.0),
        (torch.full((2, 3, 4, 4), 0.25, dtype=torch.float16), 0.0),  # converted to single precision
        (torch.ones(2, 1, 3, 1), 1.0),  # one key position: not normalised
        (None, 0.0),
    ],
)
def test_attention_metric(weights, expected):
    selector = ForwardOnlyLayerSelector(None, [])
    selector.layer_attentions["layer"] = weights
    result = selector.compute_attention_entropy("layer")
    assert type(result) is float and result == pytest.approx(expected, abs=1e-6)


def test_attention_metric_failures():
    selector = ForwardOnlyLayerSelector(None, [])
    selector.layer_attentions.update(empty=torch.ones(2, 3, 0), text="weights")
    with pytest.raises(ValueError, match="^math domain error$"):
        selector.compute_attention_entropy("empty")
    with pytest.raises(AttributeError):
        selector.compute_attention_entropy("text")


def test_noise_metric_against_its_draws():
    selector = ForwardOnlyLayerSelector(None, [])
    output = torch.randn(3, 4)
    selector.layer_activations.update(zero=activations(None, torch.zeros(3, 4)), some=activations(None, output))
    selector.noise_std = 0.5  # read at each call

    torch.manual_seed(3)
    zero, some, again = (selector.compute_noise_sensitivity(name) for name in ["zero", "some", "some"])
    torch.manual_seed(3)
    noise = [torch.randn(3, 4) * 0.5 for _ in range(3)]

    assert zero == noise[0].abs().mean().item() / 1e-6
    assert some == ((output + noise[1]) - output).abs().mean().item() / (output.abs().mean().item() + 1e-6)
    assert again != some
    assert selector.compute_noise_sensitivity("missing") == 0.0 and selector.compute_cosine_metric("missing") == 0.0


# --- the batch step ------------------------------------------------------------------------

def test_process_batch_runs_without_grad_and_combines_the_weights_read_at_use():
    model = Net()
    selector = ForwardOnlyLayerSelector(model, ["head", "blocks.0", "missing"])
    selector.register_hooks()
    selector.alpha, selector.beta, selector.gamma = 1.0, 0.0, 0.0
    selector.layer_attentions["stale"] = "left over"
    batch = {"x": torch.randn(2, 5, 4), "note": "kept"}
    original = batch["x"]
    with torch.enable_grad():
        assert selector.process_batch(batch, device=torch.device("cpu")) is None
        assert torch.is_grad_enabled()
    assert model.grad_modes == [False]
    assert batch["x"] is original and batch["note"] == "kept"
    assert "stale" not in selector.layer_attentions
    assert selector.metric_accum["head"] == selector.compute_cosine_metric("head")
    assert selector.metric_accum["missing"] == 0.0 and selector.metric_counts == {"head": 1, "blocks.0": 1,
                                                                                 "missing": 1}
    with pytest.raises(AttributeError, match="'list' object has no attribute 'items'"):
        selector.process_batch([], "cpu")
    assert selector.layer_activations == {}


# --- the sample loop ------------------------------------------------------------------------

def counting_source(n):
    drawn = []

    def source():
        for i in range(n):
            drawn.append(i)
            yield {"x": torch.randn(1, 5, 4)}

    return source(), drawn


@pytest.mark.parametrize(
    "num_samples, drawn, processed", [(0, 1, 0), (-3, 1, 0), (4, 5, 4), (10, 10, 10), (20, 10, 10)]
)
def test_at_most_num_samples_batches_and_one_extra_draw(num_samples, drawn, processed, record_progress):
    record = record_progress(fwdprobe)
    model = Net()
    selector = ForwardOnlyLayerSelector(model, ["embed"])
    source, draws = counting_source(10)

    assert selector.process_data(source, num_samples=num_samples) is None

    assert len(draws) == drawn and model.calls == processed
    assert selector.metric_counts == {"embed": processed}
    assert (record.task.total, record.task.completed) == (num_samples, processed)
    assert record.task.description == "[cyan]Computing layer importance metrics..."
    assert record.events == ["started", "stopped"] and record.options == {}
    assert [type(column).__name__ for column in record.columns] == [
        "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"]
    assert selector.hooks == [] and hooks_on(model) == 0


def test_two_calls_accumulate_and_an_override_of_the_step_is_used(record_progress):
    record_progress(fwdprobe)
    model = Net()
    selector = ForwardOnlyLayerSelector(model, ["embed", "embed"])
    data = batches(2)
    selector.process_data(data, 2)
    first = selector.metric_accum["embed"]
    selector.process_data(data, 2)
    assert selector.metric_counts == {"embed": 8} and selector.metric_accum["embed"] > first
    assert hooks_on(model) == 0

    seen = []
    selector.process_batch = lambda batch, device: seen.append((batch, device))
    selector.process_data(data, 5)
    assert seen == [(data[0], torch.device("cpu")), (data[1], torch.device("cpu"))]


# --- the demonstration ---------------------------------------------------------------------

# What the console command's wrapper does, then a look at the main program's namespace.
DEMO_PROBE = """
import json, sys, tomllib
entry = tomllib.loads(open(sys.argv[1]).read())["project"]["scripts"]["vornix-fwdprobe-demo"]
module_name, function = entry.split(":")
module = __import__(module_name, fromlist=[function])
getattr(module, function)()
main = sys.modules["__main__"]
import torch
refused = []
for args in [(2.0, 1), (1, True)]:
    try:
        main.dummy_feedprep(*args)
    except TypeError as error:
        refused.append(str(error))

# dummy_feedprep is a generator function: its call gives a generator, whose batches are made as they are drawn
import collections.abc
generator = main.dummy_feedprep(3, batch_size=2)
state = torch.get_rng_state()
made_at_call = not torch.equal(torch.get_rng_state(), state)
first = next(generator)
made_when_drawn = not torch.equal(torch.get_rng_state(), state)
sent = generator.send(None)
generator.close()
thrown = main.dummy_feedprep(2, batch_size=1)
try:
    thrown.throw(ValueError("stop"))
except ValueError as error:
    thrown_text = str(error)
protocol = [isinstance(generator, collections.abc.Generator), made_at_call, made_when_drawn,
            [list(first), list(sent["x"].shape)], list(generator), thrown_text, list(thrown)]
print(json.dumps({
    "generator": protocol,
    "entry": entry,
    "logger": main.logger.name,
    "package logger": module.logger.name,
    "scorer": [type(main.scorer).__module__, type(main.scorer).__name__, main.scorer.batch_size,
               main.scorer.metric_counts, main.LayerOutputSensitivity is main.ForwardOnlyLayerSelector],
    "last": [main.layer, main.score == main.scores["layer2"]],
    "batches": [list(b["x"].shape) for b in main.dummy_feedprep(3, batch_size=2)],
    "out": [main.DummyModel()(torch.randn(4, 10)).__name__, main.DummyModel()(torch.randn(4, 10)).loss.dim()],
    "refused": refused,
    "package": [hasattr(module, name) for name in ("DummyModel", "dummy_feedprep", "scorer")],
}))
"""


def test_demonstration_prints_the_heading_and_one_line_per_layer():
    root = pathlib.Path(__file__).resolve().parents[2]
    run = subprocess.run([sys.executable, "-c", DEMO_PROBE, str(root / "pyproject.toml")],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    heading = lines.index("Layer Sensitivity Scores:")
    layer_lines, probe = lines[heading + 1:-1], json.loads(lines[-1])

    assert [line.partition(": ")[0] for line in layer_lines] == ["  layer1", "  layer2"]
    for line in layer_lines:
        score = ast.literal_eval(line.partition(": ")[2])
        assert list(score) == ["sensitivity"] and math.isfinite(score["sensitivity"])
    assert probe == {
        "entry": f"{LOGGER}:_main",
        "logger": "__main__",
        "package logger": LOGGER,
        "scorer": ["__main__", "ForwardOnlyLayerSelector", 4, {"layer1": 50, "layer2": 50}, True],
        "last": ["layer2", True],
        "batches": [[2, 10]] * 3,
        "out": ["Out", 0],
        "refused": [TYPE_ERROR.format("num_batches", "int", "float"), TYPE_ERROR.format("batch_size", "int", "bool")],
        "package": [False, False, False],
        "generator": [True, False, True, [["x"], [2, 10]], [], "stop", []],
    }


# Each module object's hooks read that module object's globals, whatever ran before them in the process: the
# demonstration as the main program (whose namespace the program then rebinds), or another module object of the
# same extension (a reimport).
NAMESPACE_PROBE = """
import contextlib, importlib, io, json, sys, tomllib
import torch as real_torch
entry = tomllib.loads(open(sys.argv[1]).read())["project"]["scripts"]["vornix-fwdprobe-demo"]
module_name, function = entry.split(":")
package = importlib.import_module(module_name)
with contextlib.redirect_stdout(io.StringIO()):
    getattr(package, function)()
main = sys.modules["__main__"]
main.torch = "the program's own torch"
model = real_torch.nn.Sequential(real_torch.nn.Linear(2, 2))
batch = {"input": real_torch.ones(3, 2)}

selector = package.ForwardOnlyLayerSelector(model, ["0"])
with contextlib.redirect_stdout(io.StringIO()):
    selector.process_data([dict(batch)], 1)

class Reads:
    "torch, counting the attributes read from it"
    def __init__(self):
        self.names = []
    def __getattr__(self, name):
        self.names.append(name)
        return getattr(real_torch, name)

rank_name = "vornix_sdk.fast.train.rank.dimgauge"
first = importlib.import_module(rank_name)
def estimate(module):
    estimator = module.EmpiricalRankEstimator4Bit(model, ["0"], max_activations=2)
    with contextlib.redirect_stdout(io.StringIO()):
        estimator.process_data([dict(batch)], 1)  # 3 rows over a cap of 2: a random subset is drawn
    return estimator.online_stats["0"]["count"]
first_count = estimate(first)
del sys.modules[rank_name]
second = importlib.import_module(rank_name)
first.torch = "the first module object's torch"
second.torch = reads = Reads()
second_count = estimate(second)
print(json.dumps({
    "selector": [selector.metric_counts["0"], selector.layer_activations["0"]["input"].shape[0]],
    "rank": [second is not first, first_count, second_count, sorted(set(reads.names))],
}))
"""


def test_hooks_read_the_globals_of_their_own_module_object():
    root = pathlib.Path(__file__).resolve().parents[2]
    run = subprocess.run([sys.executable, "-c", NAMESPACE_PROBE, str(root / "pyproject.toml")],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == {
        "selector": [1, 3],
        "rank": [True, 2, 2, ["Tensor", "_C", "no_grad", "randperm"]],
    }
