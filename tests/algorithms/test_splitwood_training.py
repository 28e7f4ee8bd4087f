"""Isolation forest training: the trees of a seed, node for node, against the plain NumPy form."""

import gc

import numpy as np
import pytest

from support.plain_forest import PlainForest, PlainNode
from vornix_sdk.fast.algorithms import splitwood
from vornix_sdk.fast.algorithms.splitwood import IsolationForest, IsolationTreeNode


def data(kind, dtype):
    rng = np.random.RandomState(5)
    if kind == "gaussian":
        X = rng.randn(300, 5)
    elif kind == "ties":
        X = rng.randint(0, 4, size=(200, 4)).astype(float)
    elif kind == "constant columns":
        X = rng.randn(180, 4)
        X[:, 1] = 7.0
        X[:, 3] = 0.0
    else:  # outliers
        X = rng.randn(150, 3)
        X[::25] *= 50
    return X.astype(dtype)


def forms(trees):
    return [tree.to_dict() for tree in trees]


def built_in_values(form):
    """Every value of a node form is a built-in int, float or None (children are forms)."""
    stack = [form]
    while stack:
        node = stack.pop()
        for key in ("split_feature", "split_value", "size", "height"):
            if type(node[key]) not in (int, float, type(None)):
                return False
        stack.extend(child for child in (node["left"], node["right"]) if child is not None)
    return True


DATA = [(kind, dtype) for kind in ("gaussian", "ties", "constant columns", "outliers")
        for dtype in (np.float64, np.float32)]


@pytest.mark.parametrize("kind, dtype", DATA)
@pytest.mark.parametrize("max_samples", [64, 256, 0.5, 2])
def test_fit_grows_the_plain_forms_trees(kind, dtype, max_samples):
    X = data(kind, dtype)
    for seed in (0, 12345):
        ours = IsolationForest(n_estimators=8, max_samples=max_samples, random_state=seed).fit(X)
        plain = PlainForest(n_estimators=8, max_samples=max_samples, random_state=seed).fit(X)
        assert type(ours.trees) is list and len(ours.trees) == 8
        assert all(type(tree) is IsolationTreeNode for tree in ours.trees)
        assert forms(ours.trees) == forms(plain.trees)
        assert all(built_in_values(form) for form in forms(ours.trees))


def float32_steps(rows, seed):
    """float32 columns whose values lie a few float32 steps apart: around 1, around -7.5, among subnormals."""
    rng = np.random.RandomState(seed)
    columns = []
    for base in (np.float32(1.0), np.float32(-7.5), np.float32(3e-44)):
        steps = rng.randint(0, 4, size=rows).astype(np.float32)
        columns.append(base + steps * np.spacing(base))
    return np.stack(columns, axis=1)


def splits_at_data_values(trees, X):
    """How many splits round, in float32, to a value of their column among the node's rows."""
    count = 0
    stack = [(tree, X) for tree in trees]
    while stack:
        node, rows = stack.pop()
        if node.left is None:
            continue
        column = rows[:, node.split_feature]
        count += np.float32(node.split_value) in column
        below = column < node.split_value
        stack += [(node.left, rows[below]), (node.right, rows[~below])]
    return count


def test_float32_values_a_few_steps_apart_split_as_the_plain_form():
    for seed in range(4):
        X = float32_steps(120, seed)
        ours = IsolationForest(n_estimators=25, max_samples=64, random_state=seed).fit(X)
        plain = PlainForest(n_estimators=25, max_samples=64, random_state=seed).fit(X)
        assert forms(ours.trees) == forms(plain.trees)
        assert np.array_equal(ours.decision_function(X), plain.decision_function(X))
        # Both cases occur: splits that round to a data value (which goes right), and roots left
        # a leaf because their split rounded to the column's minimum (no row below it).
        assert splits_at_data_values(plain.trees, X) > 0
        assert any(tree.left is None and tree.size == 64 for tree in plain.trees)


def test_defaults_on_110_rows_draw_every_row_and_limit_the_height_to_7():
    X = data("gaussian", np.float64)[:110]
    forest = IsolationForest(random_state=3).fit(X)
    assert len(forest.trees) == 100
    assert {tree.size for tree in forest.trees} == {110}
    assert forms(forest.trees) == forms(PlainForest(random_state=3).fit(X).trees)
    heights = []
    stack = list(forest.trees)
    while stack:
        node = stack.pop()
        if node.left is None:
            heights.append(node.height)
        else:
            stack += [node.left, node.right]
    assert max(heights) == 7


@pytest.mark.parametrize("max_samples, rows, size, deepest", [(0.5, 7, 3, 2), (2, 50, 2, 1), (1, 50, 1, 0), (1.0, 9, 9, 4)])
def test_rows_per_tree_and_height_limit(max_samples, rows, size, deepest):
    X = data("gaussian", np.float64)[:rows]
    forest = IsolationForest(n_estimators=20, max_samples=max_samples, random_state=1).fit(X)
    assert {tree.size for tree in forest.trees} == {size}
    assert forms(forest.trees) == forms(PlainForest(n_estimators=20, max_samples=max_samples, random_state=1).fit(X).trees)
    stack = list(forest.trees)
    while stack:
        node = stack.pop()
        assert node.height <= deepest
        stack += [child for child in (node.left, node.right) if child is not None]


def test_refits_replace_the_trees_list_keep_the_threshold_and_reproduce_the_seed():
    X = data("gaussian", np.float64)
    forest = IsolationForest(n_estimators=5, random_state=9)
    assert forest.fit(X) is forest
    first_list, first = forest.trees, forms(forest.trees)
    forest.predict(X)
    threshold = forest.threshold_
    forest.fit(X)
    assert forest.trees is not first_list and forms(first_list) == first
    assert forms(forest.trees) == first
    assert forest.threshold_ is threshold
    forest.fit(X[::-1].copy())
    assert forms(forest.trees) != first and forest.threshold_ is threshold


def test_identical_rows_give_single_leaves():
    X = np.ones((40, 3))
    forest = IsolationForest(n_estimators=4, max_samples=16, random_state=0).fit(X)
    assert forms(forest.trees) == [{"split_feature": None, "split_value": None, "size": 16, "height": 0,
                                    "left": None, "right": None}] * 4


class Recording(np.random.RandomState):
    """A legacy generator that notes each call it gets."""

    def __init__(self, seed):
        super().__init__(seed)
        self.calls = []

    def randint(self, *args, **kwargs):
        self.calls.append(("randint", args, kwargs))
        return super().randint(*args, **kwargs)

    def uniform(self, *args, **kwargs):
        self.calls.append(("uniform", args, kwargs))
        return super().uniform(*args, **kwargs)

    def choice(self, *args, **kwargs):
        self.calls.append(("choice", args, kwargs))
        return super().choice(*args, **kwargs)


def described(calls):
    return [(name, [(type(a).__name__, a) for a in args], kwargs) for name, args, kwargs in calls]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_another_generator_is_called_through_the_interpreter_in_the_plain_order(dtype):
    X = data("outliers", dtype)[:60]
    ours_rng, plain_rng = Recording(4), Recording(4)
    ours = IsolationForest()._build_tree(X, 0, 6, ours_rng)
    plain = PlainForest()._build_tree(X, 0, 6, plain_rng)
    assert ours.to_dict() == plain.to_dict()
    assert described(ours_rng.calls) == described(plain_rng.calls)
    assert ours_rng.calls[0][0] == "randint" and ours_rng.calls[1][0] == "uniform"
    assert type(ours_rng.calls[1][1][0]) is np.dtype(dtype).type  # the column's minimum, then its maximum
    assert ours_rng.calls[1][1][0] <= ours_rng.calls[1][1][1]


@pytest.mark.parametrize("bit_generator", [None, "PCG64"])
def test_native_draws_leave_the_generator_where_its_own_methods_would(bit_generator):
    def generator():
        if bit_generator is None:
            return np.random.RandomState(77)
        return np.random.RandomState(getattr(np.random, bit_generator)(77))

    X = data("gaussian", np.float64)
    ours_rng, plain_rng = generator(), generator()
    for _ in range(3):  # enough draws to pass MT19937's 624-word refills
        ours = IsolationForest()._build_tree(X, 0, 12, ours_rng)
        plain = PlainForest()._build_tree(X, 0, 12, plain_rng)
        assert ours.to_dict() == plain.to_dict()
    # Both generators go on with the same stream (past a refill of MT19937's words).
    assert np.array_equal(ours_rng.random_sample(700), plain_rng.random_sample(700))


def test_build_tree_from_a_height_and_the_height_limit():
    X = data("gaussian", np.float64)[:30]
    rng = np.random.RandomState(0)
    before = rng.get_state()[2]
    leaf = IsolationForest()._build_tree(X, 5, 5, rng)
    assert leaf.to_dict() == {"split_feature": None, "split_value": None, "size": 30, "height": 5,
                              "left": None, "right": None}
    assert rng.get_state()[2] == before  # nothing drawn
    ours = IsolationForest()._build_tree(X, -3, 2, np.random.RandomState(8))
    assert ours.to_dict() == PlainForest()._build_tree(X, -3, 2, np.random.RandomState(8)).to_dict()


def test_subclass_methods_take_effect_inside_the_training():
    seen = []

    class Forest(IsolationForest):
        def _sample_feature_range(self, X, rng):
            seen.append(X.shape[0])
            return super()._sample_feature_range(X, rng)

        def _build_tree(self, X, height, max_height, rng):
            seen.append(("node", height))
            return super()._build_tree(X, height, max_height, rng)

    X = data("gaussian", np.float64)
    forest = Forest(n_estimators=3, max_samples=32, random_state=2).fit(X)
    assert forms(forest.trees) == forms(PlainForest(n_estimators=3, max_samples=32, random_state=2).fit(X).trees)
    nodes = sum(1 for tree in forms(forest.trees) for _ in walk_forms(tree))
    assert sum(1 for s in seen if isinstance(s, tuple)) == nodes
    assert all(isinstance(s, tuple) or s >= 2 for s in seen)


def walk_forms(form):
    stack = [form]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(child for child in (node["left"], node["right"]) if child is not None)


def test_a_rebound_node_class_is_called_with_the_plain_forms_keywords(monkeypatch):
    calls = []

    class Node(PlainNode):
        def __init__(self, **kwargs):
            calls.append(list(kwargs))
            super().__init__(**kwargs)

    monkeypatch.setattr(splitwood, "IsolationTreeNode", Node)
    X = data("ties", np.float32)
    forest = IsolationForest(n_estimators=4, max_samples=50, random_state=6).fit(X)
    assert all(type(tree) is Node for tree in forest.trees)
    assert forms(forest.trees) == forms(PlainForest(n_estimators=4, max_samples=50, random_state=6).fit(X).trees)
    leaf, inner = ["size", "height"], ["split_feature", "split_value", "size", "left", "right", "height"]
    assert {tuple(c) for c in calls} == {tuple(leaf), tuple(inner)}
    assert len(calls) == sum(1 for tree in forms(forest.trees) for _ in walk_forms(tree))


@pytest.mark.parametrize("X", [np.arange(24).reshape(8, 3), np.arange(24, dtype=np.float16).reshape(8, 3),
                               np.asfortranarray(np.random.RandomState(0).randn(40, 3))[::2],
                               np.random.RandomState(1).randn(30, 4)[::-1, ::-2],
                               np.random.RandomState(2).randn(30, 3).astype(">f8")])
def test_other_matrices_train_like_the_plain_form(X):
    ours = IsolationForest(n_estimators=5, max_samples=8, random_state=0).fit(X)
    assert forms(ours.trees) == forms(PlainForest(n_estimators=5, max_samples=8, random_state=0).fit(X).trees)


def test_failures_before_the_trees_leave_the_forest_as_it_was():
    X = data("gaussian", np.float64)
    forest = IsolationForest(n_estimators=3, random_state=0).fit(X)
    trees = forest.trees
    with pytest.warns(RuntimeWarning), pytest.raises(OverflowError):
        forest.fit(np.zeros((0, 3)))
    forest.random_state = -1
    with pytest.raises(ValueError):
        forest.fit(X)
    forest.random_state, forest.max_samples = 0, "many"
    with pytest.raises(TypeError):
        forest.fit(X)
    assert forest.trees is trees and len(trees) == 3


def test_failures_while_growing_keep_the_completed_trees():
    X = data("gaussian", np.float64)[:10]
    forest = IsolationForest(n_estimators=3, max_samples=1.5, random_state=0)
    with pytest.raises(ValueError, match="Cannot take a larger sample"):
        forest.fit(X)
    assert forest.trees == []

    X = data("gaussian", np.float64)
    X[[10, 200], 2] = np.nan  # a tree fails once it draws column 2 at a node holding such a row
    ours = IsolationForest(n_estimators=30, max_samples=64, random_state=1)
    plain = PlainForest(n_estimators=30, max_samples=64, random_state=1)
    with pytest.raises(OverflowError, match="^Range exceeds valid bounds$"):
        ours.fit(X)
    with pytest.raises(OverflowError, match="^Range exceeds valid bounds$"):
        plain.fit(X)
    assert 0 < len(ours.trees) < 30 and forms(ours.trees) == forms(plain.trees)


def test_a_one_dimensional_or_columnless_matrix_fails_where_the_plain_form_does():
    with pytest.raises(IndexError):
        IsolationForest(n_estimators=2, random_state=0).fit(np.arange(10.0))
    with pytest.raises(ValueError, match="high <= 0"):
        IsolationForest(n_estimators=2, random_state=0).fit(np.zeros((10, 0)))


def test_fit_leaves_the_collector_as_it_found_it():
    X = data("gaussian", np.float64)
    assert gc.isenabled()
    IsolationForest(n_estimators=3, random_state=0).fit(X)
    assert gc.isenabled()
    gc.disable()
    try:
        IsolationForest(n_estimators=3, random_state=0).fit(X)
        assert not gc.isenabled()
    finally:
        gc.enable()
