"""The kernel two-sample test against the one-split NumPy form, its ties, refusals and draws."""

import inspect

import numpy as np
import pytest

import vornix_sdk.fast.algorithms.kernstat as ks

import kernstat_reference
from kernstat_reference import kernstat_sq_from_labels as reference_sq
from kernstat_reference import permutation_test as reference_test


def sets(seed, n_x, n_y, d, shift=0.0, dtype=np.float32):
    rng = np.random.RandomState(seed)
    return rng.randn(n_x, d).astype(dtype), (rng.randn(n_y, d) + shift).astype(dtype)


def rbf(Z):
    squared = np.sum(Z.astype(np.float64) ** 2, axis=1)
    return np.exp(-(squared[:, None] + squared[None, :] - 2 * Z.astype(np.float64) @ Z.astype(np.float64).T) / 16)


def near_ties(observed, permuted, rtol=1e-5):
    return sum(abs(float(s) - float(observed)) <= rtol * max(abs(float(observed)), 1e-12) for s in permuted)


CASES = {
    "unshifted": (sets(0, 40, 30, 8), {"random_state": 1, "n_permutations": 300}),
    "slightly-shifted": (sets(1, 60, 50, 8, 0.05), {"random_state": 2, "n_permutations": 400}),
    "shifted": (sets(2, 30, 30, 16, 0.4), {"random_state": 3, "n_permutations": 200}),
    "more-rows-than-columns": (sets(3, 120, 90, 4, 0.03), {"random_state": 4, "n_permutations": 600}),
    "more-columns-than-rows": (sets(4, 10, 12, 64, 0.1), {"random_state": 5}),
    "float64": (sets(5, 50, 45, 8, 0.05, np.float64), {"random_state": 6, "dtype": np.float64}),
    "float64-labels-float32-data": (sets(6, 30, 35, 8, 0.05), {"random_state": 7, "dtype": np.float64}),
    "float16-labels": (sets(7, 20, 20, 8, 0.1), {"random_state": 8, "n_permutations": 50, "dtype": np.float16}),
    "subsample-both": (sets(8, 80, 70, 8, 0.05), {"random_state": 9, "subsample": 25}),
    "subsample-one-side": (sets(9, 80, 20, 8, 0.05), {"random_state": 10, "subsample": 30}),
    "subsample-above-both": (sets(10, 20, 20, 8, 0.05), {"random_state": 11, "subsample": 50}),
    "callable-kernel": (sets(11, 40, 40, 6, 0.1), {"random_state": 12, "kernel": rbf}),
    "unseeded": (sets(12, 30, 30, 8, 0.05), {"n_permutations": 100}),
    "more-blocks-than-are-drawn-ahead": (sets(13, 30, 30, 8, 0.05), {"random_state": 14, "n_permutations": 1400}),
    "more-blocks-float64": (sets(14, 30, 25, 8, 0.05, np.float64), {"random_state": 15, "n_permutations": 1100,
                                                                      "dtype": np.float64}),
}


@pytest.mark.parametrize("name", list(CASES))
def test_agrees_with_the_one_split_form(name):
    (X, Y), options = CASES[name]
    np.random.seed(1234)
    statistic, p_value = ks.permutation_test_kernstat(X, Y, **options)
    after_ours = np.random.random(3)
    np.random.seed(1234)
    expected_statistic, expected_p, permuted = reference_test(X, Y, **options)
    after_reference = np.random.random(3)

    assert np.array_equal(after_ours, after_reference)
    assert type(statistic) is type(expected_statistic)
    assert statistic == pytest.approx(expected_statistic, rel=1e-5, abs=1e-7)
    assert type(p_value) is float
    assert p_value == expected_p


def linear(Z):
    return Z @ Z.T


def asymmetric(Z):
    K = Z @ Z.T
    return K + 0.25 * np.triu(K, 1)


# Few rows a side: many permutations give the observed split itself or (equal
# sides) its complement, which the one-split form rounds as it rounds the
# observed value, so they tie with it and count.
SMALL_FAMILIES = {
    "4v4-384-float32": (4, 4, 384, np.float32, "cosine"),
    "3v3-300-float32": (3, 3, 300, np.float32, "cosine"),
    "3v3-300-float64": (3, 3, 300, np.float64, "cosine"),
    "3v4-40-float32": (3, 4, 40, np.float32, "cosine"),
    "4v4-64-linear-float32": (4, 4, 64, np.float32, linear),
    "3v3-300-linear-float64": (3, 3, 300, np.float64, linear),
    "4v4-32-asymmetric-float32": (4, 4, 32, np.float32, asymmetric),
    "3v5-32-asymmetric-float64": (3, 5, 32, np.float64, asymmetric),
}


@pytest.mark.parametrize("family", list(SMALL_FAMILIES))
def test_small_cases_give_the_p_value_of_the_one_split_form(family):
    n_x, n_y, d, dtype, kernel = SMALL_FAMILIES[family]
    for seed in range(30):
        rng = np.random.RandomState(seed)
        X, Y = rng.randn(n_x, d).astype(dtype), rng.randn(n_y, d).astype(dtype)
        options = {"kernel": kernel, "n_permutations": 60, "random_state": seed, "dtype": dtype}
        ours = ks.permutation_test_kernstat(X, Y, **options)
        assert ours == reference_test(X, Y, **options)[:2], seed


def test_observed_split_ties_count_as_the_one_split_form_counts_them():
    rng = np.random.RandomState(2)
    X, Y = rng.randn(3, 500), rng.randn(3, 500)
    statistic, p_value, permuted = reference_test(X, Y, n_permutations=200, random_state=1)
    assert sum(s >= statistic for s in permuted) == 54  # the observed split and its complement among them
    assert ks.permutation_test_kernstat(X, Y, n_permutations=200, random_state=1) == (statistic, p_value)


@pytest.mark.parametrize(
    "kernel, copies_x, copies_y, dtype",
    [("cosine", (3, 1), (1, 3), np.float32), ("cosine", (3, 1), (1, 3), np.float64), (linear, (3, 1), (1, 3), np.float32),
     ("cosine", (4, 2, 1), (1, 2, 4), np.float32), (linear, (6, 2), (2, 6), np.float32)],
    ids=["cosine-float32", "cosine-float64", "linear", "three-rows", "more-copies"],
)
def test_near_ties_of_other_splits_are_decided_by_the_one_split_form(kernel, copies_x, copies_y, dtype):
    # Rows copied from a few vectors: every split with as many copies of each
    # on the X side as the observed one (or the mirror of it) has exactly its
    # value, and the one-split form rounds each a little apart from it.
    for seed in range(20):
        rows = np.random.RandomState(seed).randn(len(copies_x), 16).astype(dtype)
        X, Y = np.repeat(rows, copies_x, axis=0), np.repeat(rows, copies_y, axis=0)
        options = {"kernel": kernel, "n_permutations": 100, "random_state": seed, "dtype": dtype}
        assert ks.permutation_test_kernstat(X, Y, **options) == reference_test(X, Y, **options)[:2], seed


def test_a_rebound_squared_value_is_called_for_every_permutation(monkeypatch):
    X, Y = sets(62, 12, 12, 6, 0.1)
    calls = []

    def rebound(K, lab_x, n_x, lab_y, n_y):
        calls.append(n_x)
        value = reference_sq(K, lab_x, n_x, lab_y, n_y)
        return value * (4.0 if lab_x[0] == 1.0 else 0.25)

    monkeypatch.setattr(ks, "kernstat_sq_from_labels", rebound)
    ours = ks.permutation_test_kernstat(X, Y, n_permutations=80, random_state=3)
    assert len(calls) == 81
    monkeypatch.setattr(kernstat_reference, "kernstat_sq_from_labels", rebound)
    assert ours == reference_test(X, Y, n_permutations=80, random_state=3)[:2]


@pytest.mark.parametrize("rows_x, rows_y, subsample, cut", [(15, 15, 15, ()), (20, 12, 12, (20,)), (12, 20, 12, (20,))])
def test_subsample_at_a_sides_row_count_leaves_that_side_undrawn(rows_x, rows_y, subsample, cut):
    X, Y = sets(63, rows_x, rows_y, 6, 0.1)
    np.random.seed(9)
    ks.permutation_test_kernstat(X, Y, n_permutations=0, subsample=subsample)
    expected = np.random.RandomState(9)
    for rows in cut:
        expected.choice(rows, subsample, replace=False)
    assert np.random.random() == expected.random_sample()
    if not cut:
        options = {"random_state": 4, "n_permutations": 50}
        assert ks.permutation_test_kernstat(X, Y, subsample=subsample, **options) == ks.permutation_test_kernstat(
            X, Y, **options)


def test_p_values_span_the_range_over_seeds():
    p_values = set()
    for seed in range(12):
        X, Y = sets(20 + seed, 25, 25, 8)
        p_value = ks.permutation_test_kernstat(X, Y, n_permutations=99, random_state=seed)[1]
        assert p_value == reference_test(X, Y, n_permutations=99, random_state=seed)[1]
        p_values.add(p_value)
    assert len(p_values) > 3


def test_large_test_matches_the_one_split_form():
    X, Y = sets(21, 300, 260, 24, 0.02)
    ours = ks.permutation_test_kernstat(X, Y, n_permutations=300, random_state=5)
    statistic, p_value, permuted = reference_test(X, Y, n_permutations=300, random_state=5)
    assert ours[0] == pytest.approx(statistic, rel=1e-5)
    assert 0.01 < p_value < 0.99 and near_ties(statistic, permuted) == 0
    assert ours[1] == p_value


def test_ties():
    X, _ = sets(30, 12, 1, 6)
    # the same rows on both sides: clamped to 0.0, every split reaches it
    assert ks.permutation_test_kernstat(X, X.copy(), random_state=0, n_permutations=50) == (0.0, 1.0)
    # one row a side: both splits give the same value
    one, other = sets(31, 1, 1, 6)
    statistic, p_value = ks.permutation_test_kernstat(one, other, random_state=0, n_permutations=40)
    assert p_value == 1.0 and statistic == pytest.approx(np.sqrt(max(0.0, -2 * float(ks.cosine_kernel(np.vstack([one, other]))[0, 1]))))
    # no permutations: the statistic still, and p = 1
    A, B = sets(32, 10, 10, 6, 0.5)
    statistic, p_value = ks.permutation_test_kernstat(A, B, n_permutations=0, random_state=0)
    assert p_value == 1.0 and statistic > 0
    # smallest p-value: nothing reaches a clear shift
    A, B = sets(33, 20, 20, 6, 3.0)
    assert ks.permutation_test_kernstat(A, B, n_permutations=99, random_state=0)[1] == 0.01


def test_squared_value_from_labels():
    K = ks.cosine_kernel(sets(40, 7, 0, 5)[0])
    lab = np.zeros(7, dtype=np.float32)
    lab[:3] = 1.0
    ours = ks.kernstat_sq_from_labels(K, lab, 3, 1.0 - lab, 4)
    assert type(ours) is type(reference_sq(K, lab, 3, 1.0 - lab, 4)) and ours == reference_sq(K, lab, 3, 1.0 - lab, 4)
    skipped = ks.kernstat_sq_from_labels(K, lab, 0, 1.0 - lab, 0)
    assert type(skipped) is float and skipped == 0.0
    one_each = ks.kernstat_sq_from_labels(K[:2, :2], lab[:2], 1, 1.0 - lab[:2], 1)
    assert one_each == reference_sq(K[:2, :2], lab[:2], 1, 1.0 - lab[:2], 1)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda X, Y: ks.permutation_test_kernstat(X, Y, kernel="Cosine"), ValueError, "Unknown kernel specified."),
        (lambda X, Y: ks.permutation_test_kernstat(X, Y, kernel=None), ValueError, "Unknown kernel specified."),
        (lambda X, Y: ks.permutation_test_kernstat(np.vstack([X, np.zeros((1, 4), np.float32)]), Y),
         ValueError, "Cosine kernel: row 5 has zero norm"),
        (lambda X, Y: ks.permutation_test_kernstat(X, Y, kernel=lambda Z: np.full((len(Z), len(Z)), np.nan)),
         ValueError, "The kernel statistic is not a number"),
        (lambda X, Y: ks.permutation_test_kernstat(np.where(X > 0, np.nan, X), Y),
         ValueError, "The kernel statistic is not a number"),
        (lambda X, Y: ks.permutation_test_kernstat(X, Y, n_permutations=-1), ValueError,
         "n_permutations must not be negative, got -1"),
        (lambda X, Y: ks.permutation_test_kernstat(X, Y, n_permutations=-2), ValueError,
         "n_permutations must not be negative, got -2"),
        (lambda X, Y: ks.permutation_test_kernstat(X[:0], Y), ValueError,
         "The kernel two-sample test needs rows on both sides (X has 0, Y has 6)"),
        (lambda X, Y: ks.permutation_test_kernstat(X, Y[:0]), ValueError,
         "The kernel two-sample test needs rows on both sides (X has 5, Y has 0)"),
        (lambda X, Y: ks.permutation_test_kernstat(X, Y, subsample=0), ValueError,
         "The kernel two-sample test needs rows on both sides (X has 0, Y has 0)"),
        (lambda X, Y: ks.permutation_test_kernstat(X, Y, n_permutations=10.0), TypeError,
         "'float' object cannot be interpreted as an integer"),
        (lambda X, Y: ks.kernstat_test_with_effect_size(X, Y, "cosine"), TypeError,
         "kernstat_test_with_effect_size() takes 2 positional arguments but 3 were given"),
        (lambda X, Y: ks.kernstat_test_with_effect_size(X, Y, alpha=0.05), TypeError,
         "permutation_test_kernstat() got an unexpected keyword argument 'alpha'"),
    ],
    ids=["case", "none", "zero-row", "nan-kernel", "nan-values", "minus-one", "minus-two", "x-empty", "y-empty",
         "subsample-zero", "float-count", "third-positional", "unknown-keyword"],
)
def test_refusals(call, error, text):
    X, Y = sets(50, 5, 6, 4)
    with pytest.raises(error) as raised:
        call(X, Y)
    assert str(raised.value) == text


def test_refusals_leave_the_generator_where_the_steps_before_them_left_it():
    X, Y = sets(51, 8, 9, 4)
    np.random.seed(7)
    with pytest.raises(ValueError):
        ks.permutation_test_kernstat(X, Y, n_permutations=-2, random_state=3)
    assert np.random.random() == np.random.RandomState(7).random_sample()
    with pytest.raises(ValueError, match="Unknown kernel"):
        ks.permutation_test_kernstat(X, Y, kernel="rbf", random_state=3, subsample=4)
    expected = np.random.RandomState(3)
    expected.choice(8, 4, replace=False)
    expected.choice(9, 4, replace=False)
    assert np.random.random() == expected.random_sample()


@pytest.mark.parametrize("advance", [0, 1, 311, 623])
def test_draws_continue_the_generator_from_anywhere_in_its_key(advance):
    X, Y = sets(64, 700, 650, 4, 0.02)  # 1,350 rows: the permutations run across the key's end
    outcomes = []
    for run in (lambda: ks.permutation_test_kernstat(X, Y, n_permutations=30),
                lambda: reference_test(X, Y, n_permutations=30)[:2]):
        np.random.seed(11)
        np.random.randint(0, 2**31, size=advance)  # one output of the generator each
        outcomes.append((run(), np.random.random(3).tolist()))
    assert outcomes[0] == outcomes[1]


def test_draws_through_a_replaced_generator_function(monkeypatch):
    X, Y = sets(60, 30, 30, 8, 0.05)
    calls = []
    original = np.random.permutation

    def permutation(n):
        calls.append(n)
        return original(n)

    monkeypatch.setattr(np.random, "permutation", permutation)
    ours = ks.permutation_test_kernstat(X, Y, n_permutations=120, random_state=2)
    monkeypatch.undo()
    assert calls == [60] * 120
    assert ours == reference_test(X, Y, n_permutations=120, random_state=2)[:2]


def test_module_globals_are_read_at_call_time(monkeypatch):
    X, Y = sets(61, 20, 20, 8, 0.1)
    seen = []

    def kernel(Z, dtype):
        seen.append(dtype)
        return rbf(Z).astype(dtype)

    monkeypatch.setattr(ks, "cosine_kernel", kernel)
    ours = ks.permutation_test_kernstat(X, Y, n_permutations=60, random_state=4)
    assert seen == [np.float32]
    assert ours == reference_test(X, Y, kernel=lambda Z: rbf(Z).astype(np.float32), n_permutations=60, random_state=4)[:2]
    wrapped = ks.kernstat_test_with_effect_size(X, Y, kernel="cosine", n_permutations=30, random_state=4)
    assert wrapped == ks.permutation_test_kernstat(X, Y, n_permutations=30, random_state=4)


def test_bindings():
    assert ks.permutation_test_kernstat.__defaults__ == ("cosine", 1000, None, None, np.float32)
    assert ks.cosine_kernel.__defaults__ == (np.float32,)
    assert ks.permutation_test_kernstat.__kwdefaults__ is None
    assert str(inspect.signature(ks.kernstat_sq_from_labels)) == "(K, lab_x, n_x, lab_y, n_y)"
    assert str(inspect.signature(ks.kernstat_test_with_effect_size)) == "(X, Y, **kwargs)"
    assert ks.cosine_kernel.__doc__.startswith("Compute the cosine similarity kernel for the rows of Z.")
    K = ks.cosine_kernel(np.arange(12, dtype=np.int64).reshape(4, 3) + 1)
    assert K.dtype == np.float32 and np.allclose(np.diag(K), 1.0)
