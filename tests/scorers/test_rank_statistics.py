"""The rank estimator's online statistics: update_stats_diag and _update_online_stats."""

import random

import numpy as np
import pytest
import torch

from support import rank_reference
from vornix_sdk.fast.train.rank import dimgauge
from vornix_sdk.fast.train.rank.dimgauge import EmpiricalRankEstimator4Bit, update_stats_diag

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def merge_all(batches, dtype=torch.float32):
    count, mean, m2 = 0, None, None
    steps = []
    for batch in batches:
        count, mean, m2 = update_stats_diag(count, mean, m2, torch.tensor(batch, dtype=dtype))
        steps.append((count, mean.tolist(), m2.tolist()))
    return steps


def same_entry(entry, before):
    return list(entry) == list(before) and all(entry[key] is before[key] for key in before)


@pytest.mark.parametrize(
    "batches, steps",
    [
        ([[[1, 2], [3, 6]]], [(2, [2, 4], [2, 8])]),
        ([[[1, 2]], [[3, 6]]], [(1, [1, 2], [0, 0]), (2, [2, 4], [2, 8])]),
        ([[[1], [2]], [[4]]], [(2, [1.5], [0.5]), (3, [7 / 3], [14 / 3])]),
    ],
)
def test_merges_give_the_statistics_of_all_rows(batches, steps):
    got = merge_all(batches, torch.float64)
    assert [count for count, _, _ in got] == [count for count, _, _ in steps]
    for (_, mean, m2), (_, want_mean, want_m2) in zip(got, steps):
        assert mean == pytest.approx(want_mean, rel=1e-15) and m2 == pytest.approx(want_m2, rel=1e-15)


def test_a_merge_returns_new_values_and_leaves_its_inputs_alone():
    mean, m2, x = torch.tensor([1.0, 2.0]), torch.zeros(2), torch.tensor([[3.0, 6.0]])
    before = [t.clone() for t in (mean, m2, x)]
    result = update_stats_diag(count=1, mean=mean, M2_diag=m2, x=x)
    assert type(result) is tuple and type(result[0]) is int
    assert result[1] is not mean and result[2] is not m2
    assert all(torch.equal(t, b) for t, b in zip((mean, m2, x), before))
    # the first merge reads nothing of the placeholders
    assert update_stats_diag(0, "unused", None, x)[0] == 1


@pytest.mark.parametrize(
    "count, got", [(True, "bool"), (None, "NoneType"), (np.int64(1), "numpy.int64"), (torch.tensor(1), "Tensor")]
)
def test_count_must_be_exactly_an_integer(count, got):
    with pytest.raises(TypeError) as error:
        update_stats_diag(count, torch.zeros(1), torch.zeros(1), torch.ones(1, 1))
    assert str(error.value) == TYPE_ERROR.format("count", "int", got)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16])
def test_random_splits_equal_one_pass_and_the_plain_python_bits(dtype):
    generator = torch.Generator().manual_seed(7)
    rows = (torch.randn(1000, 24, generator=generator) * 3 + 1).to(dtype)
    split = random.Random(5)
    for _ in range(6):
        native = (0, None, None)
        reference = (0, None, None)
        start = 0
        while start < len(rows):
            size = split.randint(1, 129)
            batch = rows[start:start + size]
            native = update_stats_diag(native[0], native[1], native[2], batch)
            reference = rank_reference.update_stats_diag(*reference, batch)
            start += size
        assert native[0] == reference[0] == len(rows)
        assert native[1].dtype == dtype
        assert torch.equal(native[1], reference[1]) and torch.equal(native[2], reference[2])
        exact = rows.double()
        tolerance = {torch.float16: 2e-2, torch.float32: 1e-5, torch.float64: 1e-12}[dtype]
        torch.testing.assert_close(native[1].double(), exact.mean(0), rtol=tolerance, atol=tolerance)
        torch.testing.assert_close(native[2].double(), ((exact - exact.mean(0)) ** 2).sum(0), rtol=tolerance,
                                   atol=tolerance * len(rows))


# --- _update_online_stats -----------------------------------------------------------

@pytest.mark.parametrize("accum_dtype", [torch.float32, torch.float16, torch.float64])
def test_updates_make_the_store_and_merge_in_the_accumulation_dtype(accum_dtype):
    estimator = EmpiricalRankEstimator4Bit(None, [], accum_dtype=accum_dtype)
    first, second = torch.randn(3, 5), torch.randn(4, 5)
    assert estimator._update_online_stats("layer", first) is None
    entry = estimator.online_stats["layer"]
    estimator._update_online_stats(layer_name="layer", x=second)
    assert estimator.online_stats["layer"] is entry and list(entry) == ["count", "mean", "M2_diag"]

    expected = rank_reference.update_stats_diag(0, None, None, first.to(accum_dtype))
    expected = rank_reference.update_stats_diag(*expected, second.to(accum_dtype))
    assert entry["count"] == 7
    assert entry["mean"].dtype == accum_dtype
    assert torch.equal(entry["mean"], expected[1]) and torch.equal(entry["M2_diag"], expected[2])


def test_a_batch_without_rows_changes_nothing():
    estimator = EmpiricalRankEstimator4Bit(None, [])
    estimator._update_online_stats("layer", torch.empty(0, 3))
    assert estimator.online_stats == {}
    estimator._update_online_stats("layer", torch.ones(2, 3))
    entry = dict(estimator.online_stats["layer"])
    estimator._update_online_stats("layer", torch.empty(0, 3))
    assert same_entry(estimator.online_stats["layer"], entry)


def test_the_merge_is_looked_up_in_the_module_at_call_time(monkeypatch):
    calls = []

    def recording(count, mean, M2_diag, x):
        calls.append((count, mean.tolist(), M2_diag.tolist(), x.tolist()))
        return count + 1, mean + 1, M2_diag + 2

    monkeypatch.setattr(dimgauge, "update_stats_diag", recording)
    estimator = EmpiricalRankEstimator4Bit(None, [])
    estimator._update_online_stats("layer", torch.ones(2, 2))
    estimator._update_online_stats("layer", torch.ones(1, 2))
    assert calls == [(0, [0, 0], [0, 0], [[1, 1], [1, 1]]), (1, [1, 1], [2, 2], [[1, 1]])]
    assert estimator.online_stats["layer"]["count"] == 2


def unpacking_error(result):
    try:
        _, _, _ = result
    except (TypeError, ValueError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("make", [lambda: (1, 2), lambda: [1, 2, 3, 4], lambda: 5, lambda: iter([1])])
def test_a_merge_result_that_is_not_three_values_leaves_the_store_as_it_was(make, monkeypatch):
    estimator = EmpiricalRankEstimator4Bit(None, [])
    monkeypatch.setattr(dimgauge, "update_stats_diag", lambda *args: make())
    with pytest.raises((TypeError, ValueError)) as raised:
        estimator._update_online_stats("layer", torch.ones(2, 3))
    assert (type(raised.value), str(raised.value)) == unpacking_error(make())
    entry = estimator.online_stats["layer"]  # made before the merge, left at zero
    assert entry["count"] == 0 and not entry["mean"].any() and not entry["M2_diag"].any()


def test_a_batch_of_another_width_fails_and_keeps_the_store():
    estimator = EmpiricalRankEstimator4Bit(None, [])
    estimator._update_online_stats("layer", torch.ones(2, 3))
    entry = dict(estimator.online_stats["layer"])
    with pytest.raises(RuntimeError):
        estimator._update_online_stats("layer", torch.ones(2, 4))
    assert same_entry(estimator.online_stats["layer"], entry)


@pytest.mark.parametrize("layer_name, got", [(None, "NoneType"), (b"layer", "bytes")])
def test_the_layer_name_must_be_exactly_text(layer_name, got):
    estimator = EmpiricalRankEstimator4Bit(None, [])
    with pytest.raises(TypeError) as error:
        estimator._update_online_stats(layer_name, torch.ones(1, 1))
    assert str(error.value) == TYPE_ERROR.format("layer_name", "str", got)
    assert estimator.online_stats == {}
