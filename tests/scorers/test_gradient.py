"""LayerOutputSensitivity: output-gradient statistics, hooks and their removal."""

import logging
import math
import types

import pytest
import torch
from torch import nn

from vornix_sdk.fast.train.layer_scorer import gradient
from vornix_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
from support.hook_catcher import Catcher

LOGGER = gradient.__name__
WEIGHTS = torch.tensor([1.0, 2.0, 3.0])  # the gradient of the loss with respect to the last output, per row


class Block(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.mlp = nn.Linear(width, 3)


class Known(nn.Module):
    """layers.0.mlp (2 -> 3), layers.1.mlp (3 -> 3, weight 2I) and an unused layer.

    The loss is (last output * WEIGHTS).sum(), so the last output's gradient is WEIGHTS on every
    row (mean square 14/3) and the first output's is 2 * WEIGHTS (mean square 56/3).
    """

    def __init__(self, output="attribute", fail_at=None):
        super().__init__()
        self.layers = nn.ModuleList([Block(2), Block(3)])
        self.unused = nn.Linear(2, 2)
        with torch.no_grad():
            self.layers[1].mlp.weight.copy_(2 * torch.eye(3))
        self.output, self.fail_at, self.calls = output, fail_at, 0

    def forward(self, x, **extra):
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error
        out = self.layers[1].mlp(self.layers[0].mlp(x))
        loss = (out * WEIGHTS).sum()
        if self.output == "attribute":
            return types.SimpleNamespace(loss=loss, logits=out)
        if self.output == "no loss":
            return types.SimpleNamespace(loss=None)
        return (loss, out)


def batches(n, rows=2):
    return [{"x": torch.randn(rows, 2)} for _ in range(n)]


def hooks_on(model):
    return sum(len(module._backward_hooks) for module in model.modules())


PATHS = ["layers.0.mlp", "layers.1.mlp", "unused"]


@pytest.mark.parametrize("output", ["attribute", "tuple"])
@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float64])
def test_scores_are_mean_squared_output_gradients(output, accum_dtype):
    model = Known(output)
    scorer = LayerOutputSensitivity(model, PATHS, accum_dtype=accum_dtype)
    scorer.process_data(batches(3), num_samples=3)

    scores = scorer.compute_scores()
    # in the order the hooks first fired: backward reaches the last layer first; the unused one never
    assert list(scores) == ["layers.1.mlp", "layers.0.mlp"]
    assert scores["layers.1.mlp"]["sensitivity"] == pytest.approx(14 / 3)
    assert scores["layers.0.mlp"]["sensitivity"] == pytest.approx(56 / 3)
    assert all(type(score["sensitivity"]) is float for score in scores.values())
    entry = scorer.gradient_stats["layers.1.mlp"]
    assert list(entry) == ["sum_sq_grad", "count"]
    assert entry["count"] == 3 * 2 * 3
    assert entry["sum_sq_grad"].dtype == accum_dtype and entry["sum_sq_grad"].dim() == 0
    assert entry["sum_sq_grad"].item() == pytest.approx(84)
    assert scorer.hooks == [] and hooks_on(model) == 0


def test_statistics_accumulate_over_calls_and_paths_listed_twice():
    data = batches(2)
    once = LayerOutputSensitivity(Known(), ["layers.1.mlp"])
    once.process_data(data, 2)
    once.process_data(data, 2)
    twice = LayerOutputSensitivity(Known(), ["layers.1.mlp", "layers.1.mlp"])
    twice.process_data(data, 2)

    for scorer in (once, twice):
        assert scorer.gradient_stats["layers.1.mlp"]["count"] == 2 * 2 * 2 * 3
        assert scorer.compute_scores() == {"layers.1.mlp": {"sensitivity": pytest.approx(14 / 3)}}
    assert once.compute_scores() == once.compute_scores()


def test_unresolvable_paths_are_logged_and_skipped(caplog):
    model = Known()
    scorer = LayerOutputSensitivity(model, ["layers.1.mlp", "layers.7", "layers.0.mlp.weight"])
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        scorer.process_data(batches(1), 1)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (LOGGER, logging.ERROR, "Error registering hook for layers.7: 'ModuleList' object has no attribute '7'"),
        (LOGGER, logging.ERROR, "Error registering hook for layers.0.mlp.weight: "
                                "'Parameter' object has no attribute 'register_full_backward_hook'"),
    ]
    assert list(scorer.compute_scores()) == ["layers.1.mlp"]


def test_a_path_that_is_not_text_stops_registration():
    model = Known()
    scorer = LayerOutputSensitivity(model, ["layers.1.mlp", 3, "layers.0.mlp"])
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        scorer.register_hooks()
    assert len(scorer.hooks) == 1 and hooks_on(model) == 1
    scorer.remove_hooks()
    scorer.remove_hooks()
    assert scorer.hooks == [] and hooks_on(model) == 0


def test_batches_move_in_place_and_other_values_pass_unchanged():
    calls = []

    class Tracked(torch.Tensor):
        def to(self, *args, **kwargs):
            calls.append((args, kwargs))
            return self.as_subclass(torch.Tensor).clone()

    received = {}

    class Recorder(Known):
        def forward(self, x, **extra):
            received.update(extra, x=x)
            return super().forward(x)

    original = torch.randn(2, 2).as_subclass(Tracked)
    tags = ["a", "b"]
    batch = {"x": original, "tags": tags, "step": 3}
    LayerOutputSensitivity(Recorder(), []).process_data([batch], 1)

    assert calls == [((torch.device("cpu"),), {"non_blocking": True})]
    assert type(batch["x"]) is torch.Tensor and batch["x"] is not original and received["x"] is batch["x"]
    assert received["tags"] is tags and received["step"] == 3


class ItemsOnly:
    """A batch that lists its items but is no mapping: it has no keys()."""

    def items(self):
        return []


class KeysTwice(ItemsOnly):
    """A mapping whose keys() names one key twice."""

    def keys(self):
        return ["x", "x"]

    def __getitem__(self, key):
        return torch.randn(2, 2)


@pytest.mark.parametrize(
    "batch, wording",
    [
        (ItemsOnly(), " argument after ** must be a mapping, not ItemsOnly"),
        (KeysTwice(), " got multiple values for keyword argument 'x'"),
    ],
    ids=["not-a-mapping", "key-twice"],
)
def test_batches_are_unpacked_as_the_interpreter_unpacks_keywords(batch, wording, caplog):
    model = Known()
    with pytest.raises(TypeError) as expected:
        model(**batch)
    assert str(expected.value) == str(model) + wording  # the interpreter names a module instance by its text
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(TypeError) as raised:
        LayerOutputSensitivity(model, PATHS).process_data([batch], 1)
    assert str(raised.value) == str(expected.value) and raised.value.__context__ is None
    assert [r.getMessage() for r in caplog.records] == ["Error during processing: " + str(expected.value)]



def caught_hook(accum_dtype=torch.float32):
    scorer = LayerOutputSensitivity(None, [], accum_dtype=accum_dtype)
    catcher = Catcher()
    scorer._register_hooks(catcher, "layer")
    (hook,) = catcher.hooks
    return scorer, hook


@pytest.mark.parametrize(
    "grad_output, accum_dtype, stats, score",
    [
        ((None,), torch.float32, None, None),
        ((torch.tensor([1.0, 2.0]), None, torch.tensor([[3.0]])), torch.float32, (14.0, 3), pytest.approx(14 / 3)),
        ((torch.empty(0, 4),), torch.float32, (0.0, 0), 0.0),
        ((torch.full((4,), 300.0),), torch.float16, (math.inf, 4), math.inf),  # beyond half precision
        # Converted to half precision first, then squared: each square (1e-8) underflows to zero there,
        # where squaring before the conversion would keep a sum of 1e-5.
        ((torch.full((1000,), 1e-4),), torch.float16, (0.0, 1000), 0.0),
    ],
)
def test_output_hook_reduces_each_gradient(grad_output, accum_dtype, stats, score):
    scorer, hook = caught_hook(accum_dtype)
    assert hook(None, (), grad_output) is None
    if stats is None:
        assert scorer.gradient_stats == {} and scorer.compute_scores() == {}
        return
    entry = scorer.gradient_stats["layer"]
    assert (entry["sum_sq_grad"].item(), entry["count"]) == stats
    assert entry["sum_sq_grad"].dtype == accum_dtype and entry["sum_sq_grad"].device.type == "cpu"
    assert scorer.compute_scores() == {"layer": {"sensitivity": score}}


def test_output_hook_keeps_one_tensor_per_layer_and_checks_its_tuples():
    scorer, hook = caught_hook()
    hook(None, (), (torch.ones(2),))
    total = scorer.gradient_stats["layer"]["sum_sq_grad"]
    hook(None, (torch.ones(1),), (torch.ones(3),))
    assert scorer.gradient_stats["layer"]["sum_sq_grad"] is total and total.item() == 5.0
    with pytest.raises(TypeError, match=r"Argument 'grad_output' has incorrect type \(expected tuple, got list\)"):
        hook(None, (), [torch.ones(1)])
    with pytest.raises(TypeError, match=r"Argument 'grad_input' has incorrect type \(expected tuple, got NoneType\)"):
        hook(None, None, ())
    with pytest.raises(TypeError):
        hook(None, ())


def test_an_error_of_the_final_removal_keeps_the_batch_error_as_its_context():
    class FailingRemoval(LayerOutputSensitivity):
        def remove_hooks(self):
            super().remove_hooks()
            raise RuntimeError("removal")

    model = Known(fail_at=1)
    model.error = ValueError("boom")
    with pytest.raises(RuntimeError) as raised:
        FailingRemoval(model, PATHS).process_data(batches(1), 1)
    assert type(raised.value.__context__) is ValueError and hooks_on(model) == 0


@pytest.mark.parametrize("accum_dtype, error", [(torch.float32, None), (object(), TypeError)])
@pytest.mark.parametrize("enabled", [True, False])
def test_output_hook_runs_without_grad_and_puts_the_mode_back(accum_dtype, error, enabled):
    seen = []

    class Probe(torch.Tensor):
        def detach(self):
            seen.append(torch.is_grad_enabled())
            return super().detach()

    scorer, hook = caught_hook(accum_dtype)
    with torch.set_grad_enabled(enabled):
        if error is None:
            hook(None, (), (torch.ones(2).as_subclass(Probe),))
        else:
            with pytest.raises(error):
                hook(None, (), (torch.ones(2).as_subclass(Probe),))
        assert torch.is_grad_enabled() is enabled
    assert seen == [False]
