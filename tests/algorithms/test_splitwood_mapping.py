"""Isolation forest mapping forms: to_dict / from_dict, JSON round trips, refusals, deep and cyclic structures."""

import collections
import json

import numpy as np
import pytest

from vornix_sdk.fast.algorithms import splitwood
from vornix_sdk.fast.algorithms.splitwood import IsolationForest, IsolationTreeNode

Node = IsolationTreeNode
NODE_KEYS = ["split_feature", "split_value", "size", "height", "left", "right"]


@pytest.fixture(scope="module")
def X():
    rng = np.random.RandomState(3)
    return np.concatenate([rng.randn(120, 3), rng.randn(8, 3) * 2 + 3])


def test_forms_hold_the_attributes_in_order(X):
    forest = IsolationForest(n_estimators=3, max_samples=32, contamination=0.2, random_state=4).fit(X)
    form = forest.to_dict()
    assert list(form) == ["n_estimators", "max_samples", "contamination", "random_state", "threshold_", "trees"]
    assert form["n_estimators"] == 3 and form["max_samples"] == 32 and form["contamination"] == 0.2
    assert form["random_state"] == 4 and form["threshold_"] is None and type(form["trees"]) is list
    root = form["trees"][0]
    assert list(root) == NODE_KEYS and list(root["left"]) == NODE_KEYS
    assert type(root["split_feature"]) is int and type(root["split_value"]) is float
    leaf = root
    while leaf["left"] is not None:
        leaf = leaf["left"]
    assert leaf["split_feature"] is leaf["split_value"] is leaf["right"] is None
    assert type(leaf["size"]) is int and type(leaf["height"]) is int
    assert form["trees"][1] == forest.trees[1].to_dict()
    assert IsolationForest().to_dict() == {"n_estimators": 100, "max_samples": 256, "contamination": 0.1,
                                           "random_state": None, "threshold_": None, "trees": []}


def test_a_json_round_trip_scores_and_labels_alike(X, tmp_path):
    forest = IsolationForest(n_estimators=20, random_state=1).fit(X)
    labels = forest.predict(X)
    path = tmp_path / "forest.json"
    with open(path, "w") as f:
        json.dump(forest.to_dict(), f)
    text = path.read_text()
    assert "\n" not in text and text.startswith('{"n_estimators": 20, "max_samples": 256, "contamination": 0.1, ')
    restored = IsolationForest.from_dict(json.loads(text))
    assert type(restored) is IsolationForest and type(restored.trees) is list
    assert restored.threshold_ == forest.threshold_
    other = np.random.RandomState(0).randn(50, 3)
    assert np.array_equal(restored.decision_function(other), forest.decision_function(other))
    assert np.array_equal(restored.predict(X), labels)
    assert restored.to_dict() == json.loads(text)

    unfitted = IsolationForest.from_dict(IsolationForest(random_state=5).to_dict())
    with pytest.raises(ValueError, match=r"Call fit\(\) before decision_function\(\)"):
        unfitted.decision_function(X)


def test_a_float_share_survives_the_form(X):
    forest = IsolationForest(n_estimators=10, max_samples=0.5, random_state=2).fit(X)
    restored = IsolationForest.from_dict(json.loads(json.dumps(forest.to_dict())))
    assert restored.max_samples == 0.5
    assert np.array_equal(restored.decision_function(X), forest.decision_function(X))


LEAF = {"split_feature": None, "split_value": None, "size": 3, "height": 1, "left": None, "right": None}


def inner(**changes):
    form = {"split_feature": 0, "split_value": 0.5, "size": 6, "height": 0, "left": dict(LEAF), "right": dict(LEAF)}
    form.update(changes)
    return form


@pytest.mark.parametrize("form, outcome", [
    (inner(left=None), "no left"),
    (inner(left={}), "no left"),
    (inner(left=0), "no left"),
    (inner(extra="ignored"), "both"),
    (inner(left=[1]), (TypeError, "Argument 'node_dict' has incorrect type (expected dict, got list)")),
    (inner(left=collections.OrderedDict(LEAF)),
     (TypeError, "Argument 'node_dict' has incorrect type (expected dict, got collections.OrderedDict)")),
    ({k: v for k, v in inner().items() if k != "left"}, (KeyError, "'left'")),
    ({k: v for k, v in inner().items() if k != "size"}, (KeyError, "'size'")),
    (inner(split_value=3), (TypeError, "Argument 'split_value' has incorrect type (expected float, got int)")),
    (inner(height=None), (TypeError, "Argument 'height' has incorrect type (expected int, got NoneType)")),
    (inner(right=inner(left={**LEAF, "size": 2.0})),
     (TypeError, "Argument 'size' has incorrect type (expected int, got float)")),
])
def test_node_forms_rebuild_or_are_refused(form, outcome):
    if isinstance(outcome, tuple):
        error, message = outcome
        with pytest.raises(error) as info:
            Node.from_dict(form)
        assert str(info.value) == message
        return
    node = Node.from_dict(form)
    assert type(node) is Node and node.split_value == 0.5 and type(node.right) is Node
    assert node.right.to_dict() == LEAF
    assert (node.left is None) == (outcome == "no left")


def test_forest_forms_rebuild_or_are_refused():
    form = IsolationForest(random_state=1).to_dict()
    form.update(contamination=0, trees=(inner(), LEAF), threshold_=-0.5)
    forest = IsolationForest.from_dict(form)
    assert forest.contamination == 0.0 and type(forest.contamination) is float and forest.threshold_ == -0.5
    assert type(forest.trees) is list and [t.to_dict() for t in forest.trees] == [inner(), LEAF]
    for changes, error, message in [
        ({"trees": [None]}, TypeError, "Argument 'node_dict' has incorrect type (expected dict, got NoneType)"),
        ({"trees": 5}, TypeError, "'int' object is not iterable"),
        ({"n_estimators": 1.0}, TypeError, "Argument 'n_estimators' has incorrect type (expected int, got float)"),
        ({"random_state": "1"}, TypeError, "Argument 'random_state' has incorrect type (expected int, got str)"),
        ({"contamination": "x"}, TypeError, "must be real number, not str"),
    ]:
        with pytest.raises(error) as info:
            IsolationForest.from_dict({**form, **changes})
        assert str(info.value) == message
    for key in ["n_estimators", "threshold_", "trees"]:
        with pytest.raises(KeyError) as info:
            IsolationForest.from_dict({k: v for k, v in form.items() if k != key})
        assert info.value.args == (key,)


def test_subclasses_get_instances_of_themselves_and_their_own_from_dict():
    calls = []

    class Custom(Node):
        @classmethod
        def from_dict(cls, node_dict):
            calls.append(node_dict["height"])
            return super().from_dict(node_dict)

    node = Custom.from_dict(inner())
    assert type(node) is Custom and type(node.left) is Custom and calls == [0, 1, 1]

    class Plain(Node):
        pass

    node = Node().from_dict.__func__(Plain, inner(right=inner(height=1)))
    assert type(node.right.left) is Plain

    class Forest(IsolationForest):
        pass

    assert type(Forest.from_dict(IsolationForest().to_dict())) is Forest


def test_a_rebound_node_class_rebuilds_the_trees(monkeypatch):
    seen = []

    class Recording:
        @staticmethod
        def from_dict(node_dict):
            seen.append(node_dict)
            return "tree"

    monkeypatch.setattr(splitwood, "IsolationTreeNode", Recording)
    form = {**IsolationForest().to_dict(), "trees": [LEAF, 7]}
    assert IsolationForest.from_dict(form).trees == ["tree", "tree"] and seen == [LEAF, 7]


def test_children_with_their_own_to_dict_and_falsy_children():
    class Other:
        def to_dict(self):
            return "other"

    class Falsy:
        def __bool__(self):
            return False

    node = Node(split_feature=0, split_value=1.0, size=2, left=Other(), right=Falsy())
    assert node.to_dict() == {"split_feature": 0, "split_value": 1.0, "size": 2, "height": 0, "left": "other",
                              "right": None}
    node.left = object()
    with pytest.raises(AttributeError):
        node.to_dict()
    forest = IsolationForest()
    forest.trees = (Other(), Node(size=1))
    assert forest.to_dict()["trees"] == ["other", {**LEAF, "size": 1, "height": 0}]


def nested_form(depth):
    form = dict(LEAF)
    for level in range(depth):
        form = {**inner(), "left": form}
    return form


def test_deep_and_cyclic_structures_raise_recursion_error():
    assert Node.from_dict(nested_form(200)).to_dict() == nested_form(200)
    with pytest.raises(RecursionError):
        Node.from_dict(nested_form(150_000))
    with pytest.raises(RecursionError):
        IsolationForest.from_dict({**IsolationForest().to_dict(), "trees": [nested_form(150_000)]})

    root = node = Node(split_feature=0, split_value=0.0, size=2)
    for _ in range(150_000):
        node.left = Node(split_feature=0, split_value=0.0, size=2)
        node = node.left
    with pytest.raises(RecursionError):
        root.to_dict()
    cycle = Node(split_feature=0, split_value=0.0, size=2)
    cycle.right = cycle
    with pytest.raises(RecursionError):
        cycle.to_dict()
    forest = IsolationForest()
    forest.trees = [cycle]
    with pytest.raises(RecursionError):
        forest.to_dict()
