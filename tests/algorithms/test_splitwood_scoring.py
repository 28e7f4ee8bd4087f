"""Isolation forest scoring: exact float64 scores of the plain NumPy form, labels and thresholds."""

import math
import sys
import threading

import numpy as np
import pytest

from support.plain_forest import PlainForest
from vornix_sdk.fast.algorithms import splitwood
from vornix_sdk.fast.algorithms.splitwood import IsolationForest, IsolationTreeNode

Node = IsolationTreeNode


def plain_c(n):
    return PlainForest._average_path_length(n)


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.RandomState(11)
    X = np.concatenate([rng.randn(400, 6), rng.randn(20, 6) * 3 + 4])
    return X, rng.randn(300, 6) * 1.5


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("max_samples", [256, 100, 0.25])
def test_scores_labels_and_threshold_are_the_plain_forms(fitted, dtype, max_samples):
    X, other = (a.astype(dtype) for a in fitted)
    ours = IsolationForest(n_estimators=40, max_samples=max_samples, random_state=2).fit(X)
    plain = PlainForest(n_estimators=40, max_samples=max_samples, random_state=2).fit(X)
    for rows in (X, other, other[::-3, ::-1][:, ::-1], other[:0]):
        scores = ours.decision_function(rows)
        assert scores.dtype == np.float64 and scores.shape == (rows.shape[0],)
        assert np.array_equal(scores, plain.decision_function(rows))
        assert np.array_equal(ours._compute_path_length(rows, ours.trees[7]),
                              plain._compute_path_length(rows, plain.trees[7]))
    labels = ours.predict(X)
    assert np.array_equal(labels, plain.predict(X)) and labels.dtype == np.int_
    assert type(ours.threshold_) is np.float64 and ours.threshold_ == plain.threshold_
    assert np.array_equal(ours.predict(other), plain.predict(other))


def test_scoring_a_forest_from_several_threads_gives_the_same_scores(fitted):
    X, other = fitted
    forest = IsolationForest(n_estimators=30, random_state=1).fit(X)
    expected = forest.decision_function(other)
    results = [None] * 6

    def score(k):
        results[k] = forest.decision_function(other)

    threads = [threading.Thread(target=score, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)


def two_trees():
    """The worked example: a row stops at (height 2, size 3) in one tree and (4, 1) in the other."""
    first = Node(split_feature=0, split_value=0.5, size=10, height=0, left=Node(size=3, height=2),
                 right=Node(size=7, height=1))
    return [first, Node(size=1, height=4)]


def test_the_worked_example_and_rows_that_go_right():
    forest = IsolationForest(max_samples=8)
    forest.trees = two_trees()
    X = np.array([[0.0], [0.5], [np.nan], [0.7]])
    scores = forest.decision_function(X)
    assert scores[0] == pytest.approx(-1.093271, abs=1e-6)
    assert forest._compute_path_length(X, forest.trees[0])[0] == pytest.approx(3.207392, abs=1e-6)
    right = -((1 + plain_c(7)) + 4.0) / 2 / plain_c(8)
    assert scores[1] == scores[2] == scores[3] == right  # equal and not-a-number values go right
    plain = PlainForest(max_samples=8)
    plain.trees = forest.trees
    assert np.array_equal(scores, plain.decision_function(X))


def test_float32_data_compare_with_the_split_in_float32():
    # 1.00000001 is 1.0 in float32: a float32 1.0 is not below it, a float64 1.0 is.
    tree = Node(split_feature=0, split_value=1.00000001, size=4, height=0, left=Node(size=1, height=1),
                right=Node(size=3, height=1))
    forest = IsolationForest(max_samples=4)
    forest.trees = [tree]
    left, right = 1 + plain_c(1), 1 + plain_c(3)
    assert forest._compute_path_length(np.array([[1.0]], dtype=np.float32), tree)[0] == right
    assert forest._compute_path_length(np.array([[1.0]]), tree)[0] == left
    plain = PlainForest(max_samples=4)
    plain.trees = [tree]
    for dtype in (np.float32, np.float64, np.int64, np.float16):
        X = np.array([[1.0], [0.0], [2.0]], dtype=dtype)
        assert np.array_equal(forest.decision_function(X), plain.decision_function(X))


@pytest.mark.parametrize("n, expected", [(1, 0.0), (0, 0.0), (-5, 0.0), (2, 0.15443132980306573),
                                         (3, 1.207392), (8, 3.296252), (110, 8.555309), (256, 10.244771)])
def test_average_path_length(n, expected):
    value = IsolationForest._average_path_length(n)
    assert value == pytest.approx(expected, abs=1e-6, rel=0)
    assert value == plain_c(n) and type(value) is (float if n <= 1 else np.float64)
    assert IsolationForest()._average_path_length(n) == value


def test_corrections_use_numpys_log_also_where_the_c_library_differs():
    # On machines whose NumPy log is vectorised (AVX-512), np.log(9170) is not the C library's value.
    n = 9171
    numpy_value = 2.0 * (np.log(n - 1) + np.euler_gamma) - 2.0 * (n - 1) / n
    assert IsolationForest._average_path_length(n) == numpy_value
    tree = Node(size=n, height=3)
    forest = IsolationForest(max_samples=n)
    forest.trees = [tree]
    assert forest._compute_path_length(np.zeros((2, 1)), tree)[0] == 3 + numpy_value
    assert forest.decision_function(np.zeros((1, 1)))[0] == -((3 + numpy_value) / 1 / numpy_value)
    if float(np.log(n - 1)) != math.log(n - 1):
        assert 3 + numpy_value != 3 + 2.0 * (math.log(n - 1) + np.euler_gamma) - 2.0 * (n - 1) / n


def test_a_rebound_numpy_log_takes_effect(monkeypatch):
    tree = Node(size=20, height=0)
    forest = IsolationForest(max_samples=20)
    forest.trees = [tree]
    X = np.zeros((1, 1))
    before = forest._compute_path_length(X, tree)[0]
    monkeypatch.setattr(splitwood.np, "log", lambda value: np.float64(1.0))
    assert forest._compute_path_length(X, tree)[0] == 2.0 * (1.0 + np.euler_gamma) - 2.0 * 19 / 20 != before


def test_unfitted_forests_refuse_scoring_before_looking_at_X():
    forest = IsolationForest()
    for method in (forest.decision_function, forest.predict):
        with pytest.raises(ValueError, match=r"^Call fit\(\) before decision_function\(\)$"):
            method(None)
    assert forest.threshold_ is None
    forest.n_estimators = 0
    with pytest.raises(ValueError):
        forest.fit(np.zeros((5, 2))).decision_function(np.zeros((5, 2)))


def test_the_first_predict_fixes_the_threshold_the_later_ones_keep_it(fitted):
    X, other = fitted
    X = X[:110]
    forest = IsolationForest(random_state=0).fit(X)
    labels = forest.predict(X)
    assert sorted(set(labels.tolist())) == [-1, 1] and (labels == 1).sum() == 11
    threshold = forest.threshold_
    scores = forest.decision_function(other)
    assert np.array_equal(forest.predict(other), np.where(scores <= threshold, -1, 1))
    assert forest.threshold_ is threshold
    forest.fit(other)
    assert forest.threshold_ is threshold

    for contamination, expected in [(0.0, {-1}), (1.0, None)]:
        forest = IsolationForest(contamination=contamination, random_state=0).fit(X)
        labels = forest.predict(X)
        if expected:
            assert set(labels.tolist()) == expected
        else:
            scores = forest.decision_function(X)
            assert np.array_equal(labels == -1, scores == scores.min())
    forest = IsolationForest(contamination=1.5, random_state=0).fit(X)
    with pytest.raises(ValueError):
        forest.predict(X)
    assert forest.threshold_ is None


class NoHeight:
    left = right = None


# Hand-made trees: (tree, rows, what the plain form gives: "scores" or an exception type).
def malformed():
    leaf = Node(size=2, height=1)
    return [
        ("unreached bad node", Node(split_feature=0, split_value=0.0, size=4, left=Node(size=None, height=1),
                                    right=leaf), [[1.0, 0.0]], "scores"),
        ("reached size none", Node(split_feature=0, split_value=0.0, size=4, left=Node(size=None, height=1),
                                   right=leaf), [[1.0, 0.0], [-1.0, 0.0]], TypeError),
        ("integer split value", tree_with(split_value=3), [[1.0, 0.0], [4.0, 0.0]], "scores"),
        ("numpy split value", tree_with(split_value=np.float32(0.25)), [[0.2, 0.0], [0.3, 0.0]], "scores"),
        ("numpy feature", tree_with(split_feature=np.int64(1)), [[0.0, -1.0], [0.0, 1.0]], "scores"),
        ("negative feature", tree_with(split_feature=-1), [[0.0, -1.0], [0.0, 1.0]], "scores"),
        ("feature out of range", tree_with(split_feature=2), [[0.0, 0.0]], IndexError),
        ("feature none", tree_with(split_feature=None), [[0.0, 0.0]], ValueError),  # X[i, None] is an array
        ("split value none", tree_with(split_value=None), [[0.0, 0.0]], TypeError),
        ("child without height", tree_with(left=NoHeight()), [[1.0, 1.0], [-1.0, 0.0]], AttributeError),
        ("one child only", Node(split_feature=0, split_value=0.0, size=5, height=2, left=leaf), [[1.0, 1.0]], "scores"),
        ("boolean height", assigned(Node(size=3), height=True), [[1.0, 1.0]], "scores"),
        ("huge size", Node(size=2 ** 70, height=0), [[1.0, 1.0]], TypeError),
        ("shared leaf", Node(split_feature=0, split_value=0.0, size=4, left=leaf, right=leaf), [[1.0, 0.0]], "scores"),
    ]


def assigned(node, **values):
    for name, value in values.items():
        setattr(node, name, value)
    return node


def tree_with(**changes):
    values = dict(split_feature=0, split_value=0.0, size=4, left=Node(size=2, height=1), right=Node(size=2, height=1))
    values.update(changes)
    node = Node(split_feature=0, split_value=0.0, size=4, left=values["left"], right=values["right"])
    node.split_feature, node.split_value = values["split_feature"], values["split_value"]
    return node


@pytest.mark.parametrize("name, tree, rows, outcome", malformed(), ids=[case[0] for case in malformed()])
def test_hand_made_trees_score_or_fail_as_the_plain_form(name, tree, rows, outcome):
    X = np.array(rows)
    forest, plain = IsolationForest(max_samples=4), PlainForest(max_samples=4)
    forest.trees = plain.trees = [Node(size=4, height=0), tree]
    if outcome == "scores":
        with np.errstate(all="ignore"):
            assert np.array_equal(forest.decision_function(X), plain.decision_function(X))
        return
    with pytest.raises(outcome) as ours:
        forest.decision_function(X)
    with pytest.raises(outcome) as theirs:
        plain.decision_function(X)
    assert str(ours.value) == str(theirs.value)


def test_the_first_error_in_tree_then_row_order_is_raised():
    first = tree_with(split_feature=5)  # reached by every row
    second = Node(size=None, height=0)      # reached by every row too
    forest = IsolationForest(max_samples=4)
    forest.trees = [Node(size=2, height=0), first, second]
    with pytest.raises(IndexError):
        forest.decision_function(np.zeros((3, 2)))
    forest.trees = [second, first]
    with pytest.raises(TypeError, match="n_samples"):
        forest.decision_function(np.zeros((3, 2)))


def test_a_float32_split_beyond_float32_warns_as_numpy_does():
    tree = tree_with(split_value=1e300)
    forest, plain = IsolationForest(max_samples=4), PlainForest(max_samples=4)
    forest.trees = plain.trees = [tree]
    X = np.array([[1.0, 0.0]], dtype=np.float32)
    with pytest.warns(RuntimeWarning, match="overflow"):
        scores = forest.decision_function(X)
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert np.array_equal(scores, plain.decision_function(X))


def chain(depth):
    root = node = Node(split_feature=0, split_value=1.0, size=2, height=0)
    for level in range(1, depth):
        child = Node(split_feature=0, split_value=1.0, size=2, height=level)
        node.left, node.right = child, Node(size=1, height=level)
        node = child
    node.left, node.right = Node(size=1, height=depth), Node(size=1, height=depth)
    return root


def test_walks_deeper_than_the_recursion_limit_raise_recursion_error():
    forest, plain = IsolationForest(max_samples=2), PlainForest(max_samples=2)
    forest.trees = plain.trees = [chain(300)]
    X = np.zeros((2, 1))
    assert np.array_equal(forest.decision_function(X), plain.decision_function(X))
    forest.trees = [chain(150_000)]
    with pytest.raises(RecursionError):
        forest.decision_function(X)
    cycle = Node(split_feature=0, split_value=1.0, size=2)
    cycle.left = cycle.right = cycle
    for trees in ([cycle], [Node(size=3), cycle]):
        forest.trees = trees
        with pytest.raises(RecursionError):
            forest.decision_function(X)
        with pytest.raises(RecursionError):
            forest._compute_path_length(X, cycle)
    assert sys.getrecursionlimit() >= 1000


def test_overridden_scoring_methods_take_effect():
    calls = []

    class Forest(IsolationForest):
        def _compute_path_length(self, X, tree):
            calls.append(tree)
            return super()._compute_path_length(X, tree)

        @staticmethod
        def _average_path_length(n_samples):
            return 1.0 if n_samples > 1 else 0.0

    forest = Forest(max_samples=8)
    forest.trees = two_trees()
    scores = forest.decision_function(np.array([[0.0]]))
    assert calls == forest.trees
    assert scores[0] == -((2 + 1.0) + 4.0) / 2 / 1.0


def test_scores_for_other_inputs_follow_the_plain_form():
    forest, plain = IsolationForest(max_samples=8), PlainForest(max_samples=8)
    forest.trees = plain.trees = two_trees()
    for X in ([[0.0], [1.0]], np.array([[0.0], [1.0]], dtype=object), np.array([[0, 1]], dtype=np.int32).T):
        assert np.array_equal(forest.decision_function(X) if not isinstance(X, list) else forest.decision_function(np.array(X)),
                              plain.decision_function(np.array(X)))
    with pytest.raises(AttributeError):
        forest.decision_function([[0.0]])
    with pytest.raises(IndexError):
        forest.decision_function(np.zeros(3))


# Scoring a forest again after its trees changed from Python: the next scoring
# sees every change, whether the trees came from fit or from the mapping form.

def stop_of(tree, row):
    """The node where `row` ends its walk down `tree`, and the inner node above it."""
    parent, node = None, tree
    while node.left is not None and node.right is not None:
        parent, node = node, node.left if row[node.split_feature] < node.split_value else node.right
    return node, parent


class FixedSize(IsolationTreeNode):
    size = property(lambda self: 5)


def set_split_value(forest, X):
    root = forest.trees[0]
    root.split_value = float(np.median(X[:, root.split_feature]))


def set_split_feature(forest, X):
    root = forest.trees[0]
    root.split_feature = (root.split_feature + 1) % X.shape[1]


def set_leaf_size(forest, X):
    stop_of(forest.trees[0], X[0])[0].size = 150


def set_leaf_height(forest, X):
    stop_of(forest.trees[0], X[0])[0].height = 30


def swap_children(forest, X):
    root = forest.trees[0]
    root.left, root.right = root.right, root.left


def cut_a_child(forest, X):
    stop_of(forest.trees[0], X[0])[1].right = None


def replace_the_attributes(forest, X):
    leaf = stop_of(forest.trees[0], X[0])[0]
    leaf.__dict__ = dict(vars(leaf), size=90)


def change_the_class(forest, X):
    stop_of(forest.trees[0], X[0])[0].__class__ = FixedSize


def append_a_tree(forest, X):
    forest.trees.append(forest.trees[1])


def replace_a_tree(forest, X):
    forest.trees[3] = IsolationTreeNode(size=1, height=0)


def pop_a_tree(forest, X):
    forest.trees.pop()


def assign_a_tuple(forest, X):
    forest.trees = tuple(forest.trees[:7])


def assign_a_reversed_list(forest, X):
    forest.trees = forest.trees[::-1][:-1]


MUTATIONS = [set_split_value, set_split_feature, set_leaf_size, set_leaf_height, swap_children, cut_a_child,
             replace_the_attributes, change_the_class, append_a_tree, replace_a_tree, pop_a_tree, assign_a_tuple,
             assign_a_reversed_list]


def scored_forest(origin):
    X = np.random.RandomState(3).randn(200, 4)
    forest = IsolationForest(n_estimators=20, max_samples=128, random_state=4).fit(X)
    if origin == "from_dict":
        forest = IsolationForest.from_dict(forest.to_dict())
    return forest, X


@pytest.mark.parametrize("origin", ["fit", "from_dict"])
@pytest.mark.parametrize("mutate", MUTATIONS, ids=[m.__name__ for m in MUTATIONS])
def test_the_next_scoring_sees_changed_nodes_and_tree_lists(origin, mutate):
    forest, X = scored_forest(origin)
    before = forest.decision_function(X)
    assert np.array_equal(forest.decision_function(X), before)
    mutate(forest, X)
    plain = PlainForest(max_samples=128)
    plain.trees = forest.trees
    after = forest.decision_function(X)
    assert np.array_equal(after, plain.decision_function(X))
    assert not np.array_equal(after, before)
    assert np.array_equal(forest._compute_path_length(X, forest.trees[0]), plain._compute_path_length(X, plain.trees[0]))


@pytest.mark.parametrize("change", ["node class", "numpy log"])
def test_the_next_scoring_sees_a_changed_node_class_or_numpy_log(monkeypatch, change):
    forest, X = scored_forest("fit")
    before = forest.decision_function(X)
    if change == "node class":
        monkeypatch.setattr(IsolationTreeNode, "height", property(lambda self: 2), raising=False)
    else:
        monkeypatch.setattr(splitwood.np, "log", lambda value: np.float64(1.0))
    plain = PlainForest(max_samples=128)
    plain.trees = forest.trees
    after = forest.decision_function(X)
    assert np.array_equal(after, plain.decision_function(X)) and not np.array_equal(after, before)


@pytest.mark.parametrize("origin", ["fit", "from_dict"])
def test_a_bad_node_made_after_a_scoring_raises_only_when_a_row_reaches_it(origin):
    forest, X = scored_forest(origin)
    forest.decision_function(X)
    bad = stop_of(forest.trees[2], X[0])[0]
    bad.size = None
    elsewhere = X[[stop_of(forest.trees[2], row)[0] is not bad for row in X]]
    assert 0 < len(elsewhere) < len(X)
    plain = PlainForest(max_samples=128)
    plain.trees = forest.trees
    assert np.array_equal(forest.decision_function(elsewhere), plain.decision_function(elsewhere))
    with pytest.raises(TypeError) as ours:
        forest.decision_function(X)
    with pytest.raises(TypeError) as theirs:
        plain.decision_function(X)
    assert str(ours.value) == str(theirs.value)
    bad.size = 4
    assert np.array_equal(forest.decision_function(X), plain.decision_function(X))


def test_the_next_scoring_walks_within_the_recursion_limit_of_its_time():
    forest = IsolationForest.from_dict({"n_estimators": 1, "max_samples": 2, "contamination": 0.1,
                                        "random_state": None, "threshold_": None, "trees": [chain(300).to_dict()]})
    X = np.zeros((2, 1))
    expected = forest.decision_function(X)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(250)
    try:
        with pytest.raises(RecursionError):
            forest.decision_function(X)
    finally:
        sys.setrecursionlimit(limit)
    assert np.array_equal(forest.decision_function(X), expected)


@pytest.mark.parametrize("sizes", [(10, 40, 3), (40, 10, 3), (3, 40, 10)])
def test_a_float_share_divides_by_the_first_roots_size(sizes):
    # Hand-made trees whose roots hold different row counts: the first one's stands for the share.
    X = np.array([[0.2], [0.7], [np.nan]])
    trees = [Node(split_feature=0, split_value=0.5, size=size, height=0, left=Node(size=size // 3, height=1),
                  right=Node(size=size - size // 3, height=1)) for size in sizes]
    for share in (0.5, 1.0):
        forest, plain = IsolationForest(max_samples=share), PlainForest(max_samples=share)
        forest.trees = plain.trees = trees
        scores = forest.decision_function(X)
        assert np.array_equal(scores, plain.decision_function(X))
        mean = np.mean([[1 + plain_c(tree.left.size), 1 + plain_c(tree.right.size), 1 + plain_c(tree.right.size)]
                        for tree in trees], axis=0)
        assert np.array_equal(scores, -(mean / plain_c(sizes[0])))
