"""LayerScorerParamMagnitude: parameter norms, without a forward pass."""

import pytest
import torch
from torch import nn

from vornix_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude


class Known(nn.Module):
    """proj: weight [[3, -4]], bias [0] (norm 5, mean |.| 7/3); act: no parameters; blocks.0: proj twice over."""

    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(2, 1)
        with torch.no_grad():
            self.proj.weight.copy_(torch.tensor([[3.0, -4.0]]))
            self.proj.bias.zero_()
        self.act = nn.ReLU()
        self.blocks = nn.ModuleList([nn.Sequential(self.proj, nn.Linear(1, 1, bias=False))])
        with torch.no_grad():
            self.blocks[0][1].weight.fill_(12.0)

    def forward(self, **_):
        raise AssertionError("the magnitude scorer never calls the model")


def test_scores_are_norms_of_each_layers_parameters():
    scorer = LayerScorerParamMagnitude(Known(), ["blocks.0", "proj", "act", "proj"])
    scores = scorer.compute_scores()
    assert list(scores) == ["blocks.0", "proj", "act"]
    assert scores["proj"] == {"l2_norm": 5.0, "mean_abs": pytest.approx(7 / 3)}
    assert list(scores["proj"]) == ["l2_norm", "mean_abs"]
    assert scores["blocks.0"] == {"l2_norm": 13.0, "mean_abs": pytest.approx(19 / 4)}  # shared proj counted once
    assert scores["act"] == {"l2_norm": 0.0, "mean_abs": 0.0}
    assert all(type(value) is float for score in scores.values() for value in score.values())


def test_layers_are_read_afresh_on_every_call():
    model = Known()
    layers = ["proj"]
    scorer = LayerScorerParamMagnitude(model, layers, eps=0)
    assert type(scorer.eps) is float and scorer.eps == 0.0 and scorer.param_stats == {}
    first = scorer.compute_scores()
    layers.append("act")
    with torch.no_grad():
        model.proj.weight.mul_(2)
    assert first == {"proj": {"l2_norm": 5.0, "mean_abs": pytest.approx(7 / 3)}}
    assert scorer.compute_scores() == {"proj": {"l2_norm": 10.0, "mean_abs": pytest.approx(14 / 3)},
                                       "act": {"l2_norm": 0.0, "mean_abs": 0.0}}


@pytest.mark.parametrize(
    "path, error",
    [("proj.weight", AttributeError), ("missing", AttributeError), ("blocks.3", AttributeError), (7, TypeError)],
)
def test_a_bad_path_fails_the_whole_result(path, error):
    with pytest.raises(error):
        LayerScorerParamMagnitude(Known(), ["proj", path]).compute_scores()


def test_hooks_and_batches_change_nothing():
    model = Known()
    scorer = LayerScorerParamMagnitude(model, ["proj"])
    before = dict(vars(scorer))
    assert scorer.register_hooks() is None and scorer.remove_hooks() is None
    assert scorer.process_data([None, "not a batch", 3], 5) is None
    assert vars(scorer) == before
    with pytest.raises(TypeError, match="not iterable"):
        scorer.process_data(None, 1)
