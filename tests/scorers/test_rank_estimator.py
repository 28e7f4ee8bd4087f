"""EmpiricalRankEstimator4Bit: module, construction, hooks, the capture hook with its row cap, and the loop."""

import collections
import inspect
import logging
import typing

import numpy as np
import pytest
import torch
from torch import nn

from support import rank_reference
from support.rank_reference import ReferenceEstimator, assert_same_stats
from support.hook_catcher import Catcher
from vornix_sdk.fast.train.rank import dimgauge
from vornix_sdk.fast.train.rank.dimgauge import EmpiricalRankEstimator4Bit

LOGGER = dimgauge.__name__
TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


class Tower(nn.Module):
    """A linear layer fed 3-d inputs, a layer returning a tuple and an unused layer; counts its calls."""

    class Pair(nn.Module):
        def __init__(self):
            super().__init__()
            self.proj = nn.Linear(6, 3)

        def forward(self, x):
            y = self.proj(x)
            return y, y.sum()

    def __init__(self, fail_at=None):
        super().__init__()
        torch.manual_seed(0)
        self.embed = nn.Linear(4, 6)
        self.pair = Tower.Pair()
        self.unused = nn.Linear(2, 2)
        self.fail_at, self.calls, self.grad_modes = fail_at, 0, []

    def forward(self, x, **extra):
        self.calls += 1
        self.grad_modes.append(torch.is_grad_enabled())
        if self.calls == self.fail_at:
            raise self.error
        return self.pair(self.embed(x))[0]


PATHS = ["embed", "pair", "unused"]


def batches(n, rows=2, tokens=5, seed=1):
    generator = torch.Generator().manual_seed(seed)
    return [{"x": torch.randn(rows, tokens, 4, generator=generator)} for _ in range(n)]


def forward_hooks(model):
    return sum(len(module._forward_hooks) for module in model.modules())



def caught_hook(cls=EmpiricalRankEstimator4Bit, **options):
    estimator = cls(None, [], **options)
    catcher = Catcher()
    estimator._register_hooks(catcher, "layer")
    (hook,) = catcher.hooks
    return estimator, hook


# --- the module and the constructor -----------------------------------------------

def test_module_bindings():
    assert dimgauge.torch is torch and dimgauge.nn is nn and dimgauge.np is np
    assert (dimgauge.List, dimgauge.Dict, dimgauge.Optional, dimgauge.Any, dimgauge.Tuple) == (
        typing.List, typing.Dict, typing.Optional, typing.Any, typing.Tuple)
    assert dimgauge.logger is logging.getLogger("vornix_sdk.fast.train.rank.dimgauge")
    assert list(inspect.signature(dimgauge.update_stats_diag).parameters) == ["count", "mean", "M2_diag", "x"]
    cls = EmpiricalRankEstimator4Bit
    assert cls.__bases__ == (object,) and cls.__module__ == dimgauge.__name__
    assert [name for name in vars(cls) if callable(vars(cls)[name])] == [
        "__init__", "_get_module", "_register_hooks", "register_hooks", "remove_hooks", "_update_online_stats",
        "process_data", "_analyze_online_stats", "estimate_rank"]
    _, hook = caught_hook()
    assert str(inspect.signature(hook)) == "(module, _input, output)"
    assert hook.__qualname__ == "EmpiricalRankEstimator4Bit._register_hooks.<locals>.hook_fn"


def test_constructor_defaults_and_attributes():
    assert EmpiricalRankEstimator4Bit.__init__.__defaults__ == (4, 128, 10000, torch.float32)
    assert str(inspect.signature(EmpiricalRankEstimator4Bit)) == (
        "(model, selected_layers, min_rank=4, max_rank=128, max_activations=10000, accum_dtype=torch.float32)")
    model, layers = Tower(), ["embed"]
    estimator = EmpiricalRankEstimator4Bit(model=model, selected_layers=layers)
    assert list(vars(estimator)) == ["model", "selected_layers", "min_rank", "max_rank", "max_activations",
                                     "accum_dtype", "online_stats", "hooks"]
    assert estimator.model is model and estimator.selected_layers is layers
    assert (estimator.min_rank, estimator.max_rank, estimator.max_activations) == (4, 128, 10000)
    assert estimator.accum_dtype is torch.float32
    assert estimator.online_stats == {} and estimator.hooks == [] and forward_hooks(model) == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: EmpiricalRankEstimator4Bit(None, ("a",)), TYPE_ERROR.format("selected_layers", "list", "tuple")),
        (lambda: EmpiricalRankEstimator4Bit(None, None), TYPE_ERROR.format("selected_layers", "list", "NoneType")),
        (lambda: EmpiricalRankEstimator4Bit(None, [], 4.0), TYPE_ERROR.format("min_rank", "int", "float")),
        (lambda: EmpiricalRankEstimator4Bit(None, [], 4, None), TYPE_ERROR.format("max_rank", "int", "NoneType")),
        (lambda: EmpiricalRankEstimator4Bit(None, [], max_activations=True),
         TYPE_ERROR.format("max_activations", "int", "bool")),
        (lambda: EmpiricalRankEstimator4Bit(None, [], max_activations=np.int64(5)),
         TYPE_ERROR.format("max_activations", "int", "numpy.int64")),
        # the first failing check in the order selected_layers, min_rank, max_rank, max_activations
        (lambda: EmpiricalRankEstimator4Bit(None, (), 1.0, True, 2.0), TYPE_ERROR.format("selected_layers", "list",
                                                                                        "tuple")),
        (lambda: EmpiricalRankEstimator4Bit(None, [], 1.0, True, 2.0), TYPE_ERROR.format("min_rank", "int", "float")),
        (lambda: EmpiricalRankEstimator4Bit(None, [], 1, True, 2.0), TYPE_ERROR.format("max_rank", "int", "bool")),
        (lambda: EmpiricalRankEstimator4Bit(None, [])._get_module(None), TYPE_ERROR.format("name", "str",
                                                                                          "NoneType")),
        (lambda: EmpiricalRankEstimator4Bit(None, [])._register_hooks(nn.ReLU(), 0),
         TYPE_ERROR.format("layer_name", "str", "int")),
    ],
)
def test_exact_type_refusals(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


@pytest.mark.parametrize("num_samples, got", [(3.0, "float"), (True, "bool"), (np.int64(3), "numpy.int64")])
def test_a_refused_num_samples_registers_no_hook(num_samples, got):
    model = Tower()
    estimator = EmpiricalRankEstimator4Bit(model, PATHS)
    with pytest.raises(TypeError) as error:
        estimator.process_data(batches(1), num_samples)
    assert str(error.value) == TYPE_ERROR.format("num_samples", "int", got)
    assert estimator.hooks == [] and forward_hooks(model) == 0 and model.calls == 0


# --- hooks ------------------------------------------------------------------------

def test_registration_logs_and_skips_paths_that_do_not_resolve(caplog):
    model = Tower()
    layers = ["embed", "embed.nothing", "embed.weight"]
    estimator = EmpiricalRankEstimator4Bit(model, layers)
    layers.append("pair")  # the caller's own list is walked
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        estimator.register_hooks()
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.ERROR, "Error registering hook for embed.nothing: 'Linear' object has no attribute 'nothing'"),
        (LOGGER, logging.ERROR, "Error registering hook for embed.weight: "
                                "'Parameter' object has no attribute 'register_forward_hook'"),
    ]
    assert len(estimator.hooks) == 2 and forward_hooks(model) == 2
    model(**batches(1)[0])
    assert list(estimator.online_stats) == ["embed", "pair"]
    estimator.remove_hooks()
    estimator.remove_hooks()
    assert estimator.hooks == [] and forward_hooks(model) == 0
    assert list(estimator.online_stats) == ["embed", "pair"]


def merged(paths, *runs):
    estimator = EmpiricalRankEstimator4Bit(Tower(), paths)
    for data in runs:
        estimator.process_data(data, len(data))
    return estimator.online_stats


def test_a_path_listed_twice_feeds_one_store_twice_and_a_second_run_adds_to_the_first():
    first, second = batches(2)
    twice = merged(["embed", "embed"], [first, second])
    assert twice["embed"]["count"] == 2 * 2 * 2 * 5
    assert_same_stats(twice, merged(["embed"], [first, first, second, second]))
    assert_same_stats(merged(["embed"], [first], [second]), merged(["embed"], [first, second]))


# --- the capture hook ---------------------------------------------------------------

@pytest.mark.parametrize(
    "output, rows, width",
    [
        (torch.randn(2, 7, 16), 14, 16),
        (torch.randn(5, 16), 5, 16),
        (torch.randn(2, 3, 4, 5), 24, 5),
        ((torch.randn(3, 8), torch.randn(9, 9)), 3, 8),
        (collections.namedtuple("Out", "hidden extra")(torch.randn(1, 4, 2), None), 4, 2),
    ],
)
def test_the_hook_records_rows_of_the_last_dimension(output, rows, width):
    estimator, hook = caught_hook()
    reference, reference_hook = caught_hook(ReferenceEstimator)
    kept = [t.clone() for t in (output if isinstance(output, tuple) else (output,)) if t is not None]
    assert hook(None, (), output) is None
    reference_hook(None, (), output)
    entry = estimator.online_stats["layer"]
    assert entry["count"] == rows and entry["mean"].shape == (width,)
    assert_same_stats(estimator.online_stats, reference.online_stats)
    # nothing written into the output
    assert all(torch.equal(a, b) for a, b in zip(kept, output if isinstance(output, tuple) else (output,)))


def test_hooked_layers_pass_their_output_on_unchanged():
    model, data = Tower(), batches(1)
    expected = model(**data[0])
    estimator = EmpiricalRankEstimator4Bit(model, PATHS)
    estimator.register_hooks()
    assert torch.equal(model(**data[0]), expected)
    estimator.remove_hooks()


def view_error(tensor):
    """The tensor library's own refusal of tensor.view(-1, last dimension)."""
    with pytest.raises(RuntimeError) as raised:
        tensor.view(-1, tensor.size(-1))
    return str(raised.value)


NOT_CONTIGUOUS = torch.randn(2, 3, 4).transpose(0, 1)  # a layout that no view can merge into rows


@pytest.mark.parametrize(
    "output, error, message",
    [
        ([torch.ones(2, 2)], AttributeError, "'list' object has no attribute 'ndim'"),
        (NOT_CONTIGUOUS, RuntimeError, view_error(NOT_CONTIGUOUS)),  # a view, never a copying reshape
        (torch.ones(3), IndexError, "Dimension out of range (expected to be in range of [-1, 0], but got 1)"),
        ((), IndexError, "tuple index out of range"),
    ],
)
def test_outputs_that_are_not_rows_fail_without_a_store(output, error, message):
    estimator, hook = caught_hook()
    with pytest.raises(error) as raised:
        hook(None, (), output)
    assert str(raised.value) == message and estimator.online_stats == {}


@pytest.mark.parametrize("fails", [False, True])
@pytest.mark.parametrize("enabled", [True, False])
def test_the_hook_runs_without_grad_and_puts_the_mode_back(enabled, fails):
    seen = []

    class Probe(torch.Tensor):
        def detach(self):
            seen.append(torch.is_grad_enabled())
            return super().detach()

    estimator, hook = caught_hook(accum_dtype=object() if fails else torch.float32)
    with torch.set_grad_enabled(enabled):
        if fails:
            with pytest.raises(TypeError):
                hook(None, (), torch.ones(2, 2).as_subclass(Probe))
        else:
            hook(None, (), torch.ones(2, 2).as_subclass(Probe))
        assert torch.is_grad_enabled() is enabled
    assert seen == [False]


def test_rows_are_single_precision_before_the_accumulation_dtype():
    output = torch.tensor([[1 + 2**-40, 3.0], [1.0, 5.0]], dtype=torch.float64)
    estimator, hook = caught_hook(accum_dtype=torch.float64)
    hook(None, (), output)
    entry = estimator.online_stats["layer"]
    assert entry["mean"].dtype == torch.float64
    assert entry["mean"].tolist() == [1.0, 4.0] and entry["M2_diag"].tolist() == [0.0, 2.0]
    half, hook = caught_hook(accum_dtype=torch.float16)
    hook(None, (), torch.randn(3, 4))
    assert all(half.online_stats["layer"][key].dtype == torch.float16 for key in ("mean", "M2_diag"))


# --- the row cap --------------------------------------------------------------------

WIDTH = 3


def rows(n, seed):
    return torch.randn(n, WIDTH, generator=torch.Generator().manual_seed(seed))


def fill(hook, *outputs):
    for output in outputs:
        hook(None, (), output)


def test_an_overflowing_first_batch_keeps_a_random_subset_of_distinct_rows():
    first, later = rows(12000, 1), rows(50, 2)
    estimator, hook = caught_hook()
    reference, reference_hook = caught_hook(ReferenceEstimator)
    torch.manual_seed(11)
    fill(hook, first)
    entry = dict(estimator.online_stats["layer"])
    fill(hook, later)
    torch.manual_seed(11)
    fill(reference_hook, first, later)

    assert estimator.online_stats["layer"]["count"] == 10000
    assert all(estimator.online_stats["layer"][key] is entry[key] for key in ("mean", "M2_diag"))  # nothing more
    assert_same_stats(estimator.online_stats, reference.online_stats)
    torch.manual_seed(11)
    kept = torch.randperm(12000)[:10000]
    assert kept.unique().numel() == 10000
    torch.testing.assert_close(entry["mean"], first[kept].mean(0))


@pytest.mark.parametrize("last, draws", [(10, False), (11, True)])
def test_the_room_left_under_the_cap(last, draws):
    earlier, batch = rows(9990, 3), rows(last, 4)
    estimator, hook = caught_hook()
    fill(hook, earlier)
    torch.manual_seed(5)
    state = torch.get_rng_state()
    fill(hook, batch)
    assert torch.equal(torch.get_rng_state(), state) is not draws

    torch.manual_seed(5)
    merged = batch[torch.randperm(last)[:10]] if draws else batch
    expected = rank_reference.update_stats_diag(0, None, None, earlier)
    expected = rank_reference.update_stats_diag(*expected, merged)
    entry = estimator.online_stats["layer"]
    assert entry["count"] == 10000
    assert torch.equal(entry["mean"], expected[1]) and torch.equal(entry["M2_diag"], expected[2])


@pytest.mark.parametrize(
    "max_activations, output, accum_dtype",
    [(0, rows(4, 5), torch.float32), (-3, rows(4, 5), torch.float16), (10, torch.empty(0, WIDTH), torch.float64)],
)
def test_layers_that_merge_nothing_keep_a_store_of_zeros(max_activations, output, accum_dtype):
    estimator, hook = caught_hook(max_activations=max_activations, accum_dtype=accum_dtype)
    state = torch.get_rng_state()
    fill(hook, output, output)
    entry = estimator.online_stats["layer"]
    assert list(entry) == ["count", "mean", "M2_diag"] and entry["count"] == 0
    for key in ("mean", "M2_diag"):
        assert entry[key].dtype == accum_dtype and entry[key].tolist() == [0.0] * WIDTH
    assert entry["mean"] is not entry["M2_diag"]
    assert torch.equal(torch.get_rng_state(), state)


# --- the sample loop ----------------------------------------------------------------

def test_a_seeded_run_that_reaches_the_cap_midway_equals_the_plain_python_estimator():
    data = batches(6, rows=3, tokens=7)  # 21 rows per batch and layer
    runs = {}
    for cls in (EmpiricalRankEstimator4Bit, ReferenceEstimator):
        torch.manual_seed(123)
        estimator = cls(Tower(), PATHS, min_rank=2, max_rank=9, max_activations=50)
        estimator.process_data([dict(batch) for batch in data], 5)
        runs[cls] = estimator
    native, reference = runs.values()
    assert native.online_stats["embed"]["count"] == 50
    assert_same_stats(native.online_stats, reference.online_stats)
    assert native.estimate_rank() == reference.estimate_rank()
    assert forward_hooks(native.model) == 0


def test_batches_move_in_place_and_the_model_runs_without_grad():
    calls = []

    class Tracked(torch.Tensor):
        def to(self, *args, **kwargs):
            calls.append((args, kwargs))
            return self.as_subclass(torch.Tensor).clone()

    received = {}

    class Recorder(Tower):
        def forward(self, x, **extra):
            received.update(extra, x=x)
            return super().forward(x)

    original = torch.randn(2, 4).as_subclass(Tracked)
    tags = ["a", "b"]
    batch = {"x": original, "tags": tags}
    model = Recorder()
    EmpiricalRankEstimator4Bit(model, PATHS).process_data([batch], 1)

    assert calls == [((torch.device("cpu"),), {"non_blocking": True})]
    assert type(batch["x"]) is torch.Tensor and received["x"] is batch["x"] and received["tags"] is tags
    assert model.grad_modes == [False] and torch.is_grad_enabled()
