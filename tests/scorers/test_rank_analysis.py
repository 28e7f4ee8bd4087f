"""The rank estimator's analysis: one layer's participation ratio and rank, and the aggregated estimate."""

import collections
import logging
import math

import pytest
import torch

from support.rank_reference import ReferenceEstimator
from vornix_sdk.fast.train.rank import dimgauge
from vornix_sdk.fast.train.rank.dimgauge import EmpiricalRankEstimator4Bit

LOGGER = dimgauge.__name__
TOO_FEW = "Not enough samples for analysis."
NONE_FOUND = "No valid layer results found for rank estimation."
KEYS = ["recommended_rank", "dimgauge", "effective_dim_ratio", "rank_90", "rank_95", "rank_99", "eigenvalue_decay"]


def store(variances, count=2, dtype=torch.float32):
    """An entry whose per-feature variances are `variances` (M2_diag = variances * (count - 1))."""
    m2 = torch.tensor(variances, dtype=dtype) * (count - 1)
    return {"count": count, "mean": torch.zeros_like(m2), "M2_diag": m2}


@pytest.mark.parametrize(
    "variances, dtype, bounds, dimgauge_value, ratio, rank",
    [
        ([0.0] * 5, torch.float32, (4, 128), 0.0, 0.0, 4),
        ([2.5] * 8, torch.float32, (4, 128), pytest.approx(8), pytest.approx(1), 128),
        ([1.0, 1.0, 0.0, 0.0], torch.float32, (4, 128), 2.0, 0.5, 66),
        ([1.0, 1.0, 0.0, 0.0], torch.float64, (4, 128), pytest.approx(2, abs=1e-7), pytest.approx(0.5), 66),
        ([1.0, 0.0, 0.0, 0.0], torch.float32, (4, 6), 1.0, 0.25, 4),  # 4.5 rounds to even
        ([1.0, 1.0, 1.0, 0.0], torch.float32, (4, 6), 3.0, 0.75, 6),  # 5.5 rounds to even
        ([0.8847743272781372] * 3, torch.float32, (4, 128), 3.000000238418579, 1.0000000794728596, 128),
        ([6e18] * 4, torch.float32, (4, 128), math.inf, math.inf, 128),  # the squared sum overflows
    ],
)
def test_one_layer(variances, dtype, bounds, dimgauge_value, ratio, rank):
    entry = store(variances, count=3, dtype=dtype)
    estimator = EmpiricalRankEstimator4Bit(None, [], *bounds)
    result = estimator._analyze_online_stats(entry)
    assert list(result) == KEYS
    assert result["dimgauge"] == dimgauge_value and result["effective_dim_ratio"] == ratio
    assert result["recommended_rank"] == result["rank_90"] == result["rank_95"] == result["rank_99"] == rank
    assert result["eigenvalue_decay"] == 1.0
    assert [type(value) for value in result.values()] == [int, float, float, int, int, int, float]
    assert result == ReferenceEstimator(None, [], *bounds)._analyze_online_stats(entry)


@pytest.mark.parametrize(
    "entry, eps, outcome",
    [
        (store([1.0, 1.0, 0.0, 0.0]), 0, 2.0),  # eps 0 taken as 0.0
        (store([3.0, 1.0]), 1, (16 / 11, "approx")),  # eps added once, to the summed squares
        ({"count": 1}, 1e-8, None),
        ({"count": 0, "M2_diag": torch.zeros(2)}, 1e-8, None),
        ({"M2_diag": torch.zeros(2)}, 1e-8, KeyError("count")),
        ({"count": 2}, 1e-8, KeyError("M2_diag")),
        (store([float("nan"), 1.0]), 1e-8, ValueError("cannot convert float NaN to integer")),
        # half precision: eps vanishes beside zero summed squares, 0 / 0
        (store([0.0, 0.0], dtype=torch.float16), 1e-8, ValueError("cannot convert float NaN to integer")),
        (store([1.0, 1.0]), "x", TypeError("must be real number, not str")),
        ([1, 2], 1e-8, TypeError("Argument 'stats' has incorrect type (expected dict, got list)")),
        (collections.OrderedDict(count=2), 1e-8,
         TypeError("Argument 'stats' has incorrect type (expected dict, got collections.OrderedDict)")),
        (None, 1e-8, TypeError("Argument 'stats' has incorrect type (expected dict, got NoneType)")),
    ],
)
def test_one_layer_edges(entry, eps, outcome, caplog):
    estimator = EmpiricalRankEstimator4Bit(None, [])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        if isinstance(outcome, Exception):
            with pytest.raises(type(outcome)) as raised:
                estimator._analyze_online_stats(entry, eps)
            assert str(raised.value) == str(outcome)
        else:
            result = estimator._analyze_online_stats(stats=entry, eps=eps)
            if outcome is None:
                assert result is None
            else:
                expected = pytest.approx(outcome[0]) if isinstance(outcome, tuple) else outcome
                assert result["dimgauge"] == expected
    assert [r.getMessage() for r in caplog.records] == ([TOO_FEW] if outcome is None else [])


# --- the estimate -------------------------------------------------------------------

def layer_of_rank(k):
    """With min_rank 0 and max_rank 10: k of ten features vary equally, so the layer's rank is k."""
    return store([1.0] * k + [0.0] * (10 - k))


@pytest.mark.parametrize(
    "entries, rank, num_layers",
    [
        ({"a": layer_of_rank(4), "b": layer_of_rank(9)}, 6, 1),  # median 6.5, truncated
        ({"a": layer_of_rank(4), "b": layer_of_rank(9), "c": layer_of_rank(10)}, 9, 2),
        ({"a": layer_of_rank(7)}, 7, 0),
        ({"few": {"count": 1, "M2_diag": torch.ones(10)}, "a": layer_of_rank(2), "none": store([0.0] * 10, count=0),
          "b": layer_of_rank(5)}, 3, 1),
    ],
)
def test_the_estimate_aggregates_the_analysed_layers(entries, rank, num_layers, caplog, record_progress):
    record = record_progress(dimgauge)
    estimator = EmpiricalRankEstimator4Bit(None, [], 0, 10)
    estimator.online_stats.update(entries)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        estimate = estimator.estimate_rank()

    analysed = [name for name, entry in entries.items() if entry["count"] >= 2]
    ratios = [estimate["layers"][name]["effective_dim_ratio"] for name in analysed]
    assert list(estimate) == ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio", "num_layers",
                              "layers"]
    assert list(estimate["layers"]) == analysed
    assert estimate["recommended_rank"] == rank and estimate["num_layers"] == num_layers
    assert estimate["avg_dim_ratio"] == pytest.approx(sum(ratios) / len(ratios))
    assert (estimate["max_dim_ratio"], estimate["min_dim_ratio"]) == (max(ratios), min(ratios))
    assert [type(estimate[key]) for key in list(estimate)[:5]] == [int, float, float, float, int]
    assert [r.getMessage() for r in caplog.records] == [TOO_FEW] * (len(entries) - len(analysed))
    assert (record.task.description, record.task.total, record.task.completed) == (
        "[cyan]Compute effective adapter size...", len(entries), len(entries))
    assert record.events == ["started", "stopped"]
    reference = ReferenceEstimator(None, [], 0, 10)
    reference.online_stats.update(entries)
    assert estimate == reference.estimate_rank() == estimator.estimate_rank()
    assert estimator.online_stats == entries


@pytest.mark.parametrize("entries", [{}, {"a": {"count": 1}, "b": {"count": 0, "M2_diag": torch.zeros(1)}}])
def test_without_analysed_layers_the_estimate_is_empty(entries, caplog, record_progress):
    record = record_progress(dimgauge)
    estimator = EmpiricalRankEstimator4Bit(None, [])
    estimator.online_stats.update(entries)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert estimator.estimate_rank() == {}
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == (
        [(logging.WARNING, TOO_FEW)] * len(entries) + [(logging.ERROR, NONE_FOUND)])
    assert (record.task.total, record.task.completed) == (len(entries), len(entries))
    assert record.events == ["started", "stopped"]


def test_an_analysis_error_stops_the_display_and_leaves_the_estimate(record_progress):
    record = record_progress(dimgauge)
    estimator = EmpiricalRankEstimator4Bit(None, [])
    estimator.online_stats.update(a=store([1.0, 2.0]), b=collections.OrderedDict(count=2))
    with pytest.raises(TypeError, match="Argument 'stats' has incorrect type"):
        estimator.estimate_rank()
    assert record.events == ["started", "stopped"] and record.task.completed == 1


def test_the_analysis_of_each_layer_is_looked_up_on_the_instance(record_progress):
    record_progress(dimgauge)
    seen = []

    class Recording(EmpiricalRankEstimator4Bit):
        def _analyze_online_stats(self, stats, eps=1e-8):
            seen.append(stats)
            return super()._analyze_online_stats(stats, eps)

    estimator = Recording(None, [])
    estimator.online_stats.update(a=store([1.0, 2.0]))
    assert list(estimator.estimate_rank()["layers"]) == ["a"] and seen == [estimator.online_stats["a"]]
