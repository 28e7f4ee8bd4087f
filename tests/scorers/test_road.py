"""The training road up to the scores and the rank: a saved chat dataset and its recipe, the collator's
batches of one sample, and the gradient and forward-only scorers and the rank estimator over a tiny causal
language model's linear layers."""

import json
import logging
import math
import types

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader

from support import chat_fixtures
from support.rank_reference import ReferenceEstimator, assert_same_stats
from vornix_sdk.fast.train import dataset
from vornix_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
from vornix_sdk.fast.train.rank.dimgauge import EmpiricalRankEstimator4Bit


@pytest.fixture
def road(tmp_path):
    """A saved chat dataset and its recipe through the dataset module, the collator's batches of one sample over its
    training set, and a tiny causal language model with the paths of its linear layers."""
    tokenizer = chat_fixtures.make_tokenizer(model_max_length=64)
    recipe = chat_fixtures.make_recipe(tmp_path / "recipe")
    saved = chat_fixtures.make_saved_dataset(tmp_path / "dataset")
    train_set, _, collator = dataset.load_dataset(saved, tokenizer, recipe, processor=None)
    model = chat_fixtures.make_causal_lm(len(tokenizer))
    return types.SimpleNamespace(
        loader=DataLoader(train_set, batch_size=1, collate_fn=collator), model=model,
        paths=[name for name, module in model.named_modules() if isinstance(module, nn.Linear)])


def test_every_linear_layer_is_scored_in_the_order_its_hook_first_fired(road):
    loader, model, paths = road.loader, road.model, road.paths
    first_fired = []

    def observe(path):
        def hook(module, grad_input, grad_output):
            if path not in first_fired:
                first_fired.append(path)

        return hook

    observers = [model.get_submodule(path).register_full_backward_hook(observe(path)) for path in paths]
    forwards = []
    observers.append(model.register_forward_pre_hook(lambda module, args: forwards.append(args)))
    scorer = LayerOutputSensitivity(model=model, selected_layers=paths)
    try:
        scorer.process_data(loader, num_samples=3)
    finally:
        scorer.remove_hooks()

    scores = scorer.compute_scores()
    assert list(scores) == first_fired and sorted(scores) == sorted(paths)
    assert first_fired[0] == "lm_head"  # backward starts at the output
    for score in scores.values():
        assert math.isfinite(score["sensitivity"]) and score["sensitivity"] > 0
    assert len(forwards) == 3
    assert scorer.hooks == []
    assert all(len(model.get_submodule(path)._backward_hooks) == 1 for path in paths)  # only the observers
    for observer in observers:
        observer.remove()


def test_forward_only_scores_of_a_language_models_linear_layers_and_its_attention_blocks(road, caplog):
    from vornix_sdk.fast.train.layer_scorer.fwdprobe import ForwardOnlyLayerSelector

    loader, model, paths = road.loader, road.model, road.paths
    model.config._attn_implementation = "eager"

    selector = ForwardOnlyLayerSelector(model=model, selected_layers=paths)
    selector.process_data(loader, num_samples=3)
    scores = selector.compute_scores()
    assert list(scores) == paths and set(selector.metric_counts.values()) == {3}
    for score in scores.values():
        assert math.isfinite(score["sensitivity"]) and score["sensitivity"] > 0
    assert set(selector.layer_attentions.values()) == {None}  # linear layers give no attention weights

    # The model library calls its attention blocks with keywords only: their hook finds no positional input.
    attention = ForwardOnlyLayerSelector(model, ["model.layers.0.self_attn"])
    with pytest.raises(IndexError):
        attention.process_data(loader, num_samples=1)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        "Error during processing: tuple index out of range"]
    assert attention.hooks == [] and not model.model.layers[0].self_attn._forward_hooks


def test_the_rank_estimate_of_every_linear_layer_equals_the_plain_python_estimators(road):
    batches, model, paths = list(road.loader), road.model, road.paths
    cap = sum(batch["input_ids"].shape[1] for batch in batches[:2]) + 3  # reached in the third batch

    runs = []
    for cls in (EmpiricalRankEstimator4Bit, ReferenceEstimator):
        torch.manual_seed(2024)
        estimator = cls(model=model, selected_layers=paths, max_activations=cap)
        estimator.process_data([dict(batch) for batch in batches], num_samples=5)
        runs.append(estimator)
    native, reference = runs

    assert len(paths) >= 8 and list(native.online_stats) == paths  # hooks fire in forward order
    assert all(entry["count"] == cap for entry in native.online_stats.values())
    assert_same_stats(native.online_stats, reference.online_stats)
    estimate = native.estimate_rank()
    assert estimate == reference.estimate_rank()
    assert estimate["num_layers"] == len(paths) - 1 and 4 <= estimate["recommended_rank"] <= 128
    assert json.loads(json.dumps(estimate, indent=4)) == estimate
    assert all(not model.get_submodule(path)._forward_hooks for path in paths)
