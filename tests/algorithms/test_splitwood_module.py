"""The splitwood module as a whole: what it binds, its classes' surface, the exact-type refusals, the demonstration."""

import collections
import inspect
import json
import os
import pathlib
import subprocess
import sys
import tomllib
import typing

import numpy as np
import pytest

from vornix_sdk.fast.algorithms import splitwood
from vornix_sdk.fast.algorithms.splitwood import IsolationForest, IsolationTreeNode

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE = "vornix_sdk.fast.algorithms.splitwood"


def test_module_bindings():
    assert splitwood.np is np and splitwood.json is json and splitwood.Optional is typing.Optional


@pytest.mark.parametrize("cls, members", [
    (IsolationTreeNode, ["__init__", "to_dict", "from_dict"]),
    (IsolationForest, ["__init__", "_sample_feature_range", "_build_tree", "_compute_path_length",
                       "_average_path_length", "fit", "decision_function", "predict", "to_dict", "from_dict"]),
])
def test_classes_are_plain_and_define_their_methods_in_order(cls, members):
    assert cls.__bases__ == (object,) and cls.__doc__ is None and cls.__module__ == MODULE
    assert [name for name in vars(cls) if name in members] == members
    kinds = {name: type(inspect.getattr_static(cls, name)).__name__ for name in members}
    assert kinds.pop("from_dict") == "classmethod"
    if cls is IsolationForest:
        assert kinds.pop("_average_path_length") == "staticmethod"
    assert set(kinds.values()) == {"native_function"}


def test_signatures_defaults_annotations_and_documentation():
    init = IsolationForest.__init__
    assert str(inspect.signature(init)) == ("(self, n_estimators: int = 100, max_samples: Union[int, float] = 256, "
                                            "contamination: float = 0.1, random_state: Optional[int] = None)")
    assert init.__defaults__ == (100, 256, 0.1, None) and init.__doc__ is None
    node_init = IsolationTreeNode.__init__
    assert node_init.__defaults__ == (None, None, None, None, None, 0)
    assert node_init.__annotations__ == {
        "split_feature": typing.Optional[int], "split_value": typing.Optional[float], "size": typing.Optional[int],
        "left": typing.Optional["IsolationTreeNode"], "right": typing.Optional["IsolationTreeNode"], "height": int}
    assert IsolationForest._sample_feature_range.__annotations__ == {
        "X": np.ndarray, "rng": np.random.RandomState, "return": typing.Tuple[int, float, float]}
    assert IsolationForest._build_tree.__annotations__ == {
        "X": np.ndarray, "height": int, "max_height": int, "rng": np.random.RandomState, "return": IsolationTreeNode}
    assert IsolationForest.fit.__annotations__ == {"X": np.ndarray, "return": "IsolationForest"}
    assert IsolationForest.to_dict.__annotations__ == {"return": typing.Dict}
    assert IsolationForest.from_dict.__annotations__ == {"model_dict": typing.Dict, "return": "IsolationForest"}
    assert IsolationTreeNode.from_dict.__annotations__ == {"node_dict": typing.Dict, "return": "IsolationTreeNode"}
    assert str(inspect.signature(IsolationForest._build_tree)).startswith("(self, X: numpy.ndarray, height: int")
    assert str(inspect.signature(IsolationForest._average_path_length)) == "(n_samples)"
    docs = {
        IsolationForest.fit: "Fit the isolation forest using X as training data.",
        IsolationForest._sample_feature_range: "Sample a random feature and its split range.",
        IsolationForest._build_tree: "Recursively build an isolation tree.",
        IsolationForest._average_path_length: "Compute average path length in a tree.",
        IsolationForest._compute_path_length: "Compute the path length for samples in X.",
        IsolationForest.decision_function: "Calculate anomaly score for each sample in X.",
        IsolationForest.predict: "Predict if a particular sample is an outlier or not.",
        IsolationForest.to_dict: "Convert model to dictionary for serialization.",
        IsolationForest.from_dict: "Create model from dictionary representation.",
        IsolationTreeNode.to_dict: "Convert node to dictionary for serialization.",
        IsolationTreeNode.from_dict: "Create node from dictionary representation.",
    }
    assert {f.__doc__ for f in docs} == set(docs.values()) and all(f.__doc__ == d for f, d in docs.items())


def test_constructors_set_their_attributes_in_order():
    forest = IsolationForest(contamination=0)
    assert list(vars(forest)) == ["n_estimators", "max_samples", "contamination", "random_state", "trees",
                                  "threshold_"]
    assert vars(forest) == {"n_estimators": 100, "max_samples": 256, "contamination": 0.0, "random_state": None,
                            "trees": [], "threshold_": None}
    assert type(forest.contamination) is float and IsolationForest().trees is not IsolationForest().trees
    assert IsolationForest(max_samples="many").max_samples == "many"
    node = IsolationTreeNode()
    assert list(vars(node)) == ["split_feature", "split_value", "size", "left", "right", "height"]
    assert vars(node) == dict.fromkeys(["split_feature", "split_value", "size", "left", "right"]) | {"height": 0}
    fitted = IsolationForest(n_estimators=1, max_samples=8, random_state=0).fit(np.random.RandomState(0).randn(20, 2))
    grown = fitted.trees[0]
    assert list(vars(grown)) == list(vars(node)) and list(vars(grown.left)) == list(vars(node))


def test_sample_feature_range_gives_the_maximum_before_the_minimum():
    X = np.array([[3.0], [-1.0], [7.5]])
    feature, x_max, x_min = IsolationForest()._sample_feature_range(X, np.random.RandomState(0))
    assert (feature, x_max, x_min) == (0, 7.5, -1.0) and type(feature) is int and type(x_max) is np.float64


def rng():
    return np.random.RandomState(0)


@pytest.mark.parametrize("call, message", [
    (lambda: IsolationForest(n_estimators=100.0), "Argument 'n_estimators' has incorrect type (expected int, got float)"),
    (lambda: IsolationForest(n_estimators=True), "Argument 'n_estimators' has incorrect type (expected int, got bool)"),
    (lambda: IsolationForest(random_state=1.5), "Argument 'random_state' has incorrect type (expected int, got float)"),
    (lambda: IsolationForest(n_estimators=np.int64(3)),
     "Argument 'n_estimators' has incorrect type (expected int, got numpy.int64)"),
    (lambda: IsolationForest(contamination="x", n_estimators=1.0), "must be real number, not str"),
    (lambda: IsolationTreeNode(split_value=1), "Argument 'split_value' has incorrect type (expected float, got int)"),
    (lambda: IsolationTreeNode(split_value=np.float64(1.0)),
     "Argument 'split_value' has incorrect type (expected float, got numpy.float64)"),
    (lambda: IsolationTreeNode(height=None), "Argument 'height' has incorrect type (expected int, got NoneType)"),
    (lambda: IsolationTreeNode(split_feature=1.0, split_value=1),
     "Argument 'split_feature' has incorrect type (expected int, got float)"),
    (lambda: IsolationTreeNode(size=True), "Argument 'size' has incorrect type (expected int, got bool)"),
    (lambda: IsolationForest()._build_tree(np.zeros((2, 1)), np.int64(0), 3, rng()),
     "Argument 'height' has incorrect type (expected int, got numpy.int64)"),
    (lambda: IsolationForest()._build_tree(np.zeros((2, 1)), 0, 3.0, rng()),
     "Argument 'max_height' has incorrect type (expected int, got float)"),
    (lambda: IsolationForest._average_path_length(256.0),
     "Argument 'n_samples' has incorrect type (expected int, got float)"),
    (lambda: IsolationForest._average_path_length(True), "Argument 'n_samples' has incorrect type (expected int, got bool)"),
    (lambda: IsolationTreeNode.from_dict(None), "Argument 'node_dict' has incorrect type (expected dict, got NoneType)"),
    (lambda: IsolationTreeNode.from_dict(collections.OrderedDict()),
     "Argument 'node_dict' has incorrect type (expected dict, got collections.OrderedDict)"),
    (lambda: IsolationForest.from_dict([]), "Argument 'model_dict' has incorrect type (expected dict, got list)"),
])
def test_exact_type_refusals(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def entry_point():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    return scripts["vornix-splitwood-demo"].split(":")


PROBE = """
import json, sys
from {module} import {function}
{function}()
main = sys.modules["__main__"]
print(json.dumps({{
    "names": [n for n in ("rng", "X", "clf", "predictions", "model_dict", "f", "loaded_dict", "loaded_clf",
                          "new_predictions") if hasattr(main, n)],
    "rows": list(main.X.shape),
    "trees": len(main.clf.trees),
    "outlying": int((main.predictions == 1).sum()),
    "closed": main.f.closed,
    "module": main.IsolationForest.__module__,
    "own": type(main.loaded_clf) is main.IsolationForest,
}}))
"""


def run_probe(tmp_path, *options):
    module, function = entry_point()
    return subprocess.run([sys.executable, *options, "-c", PROBE.format(module=module, function=function)],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path, env={**os.environ})


def test_demonstration_leaves_the_forest_file_and_prints_nothing(tmp_path):
    run = run_probe(tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 1 and run.stderr == ""
    assert json.loads(lines[0]) == {
        "names": ["rng", "X", "clf", "predictions", "model_dict", "f", "loaded_dict", "loaded_clf", "new_predictions"],
        "rows": [110, 2], "trees": 100, "outlying": 11, "closed": True, "module": "__main__", "own": True}
    form = json.loads((tmp_path / "isolation_forest.json").read_text())
    assert list(form) == ["n_estimators", "max_samples", "contamination", "random_state", "threshold_", "trees"]
    assert form["random_state"] == 42 and isinstance(form["threshold_"], float) and len(form["trees"]) == 100

    # The same file as the module's steps give when run here.
    rng = np.random.RandomState(42)
    X = np.concatenate([rng.randn(100, 2), rng.randn(10, 2) * 2 + 3])
    clf = IsolationForest(random_state=42).fit(X)
    clf.predict(X)
    assert (tmp_path / "isolation_forest.json").read_text() == json.dumps(clf.to_dict())


def test_demonstration_fails_on_an_unwritable_folder(tmp_path):
    (tmp_path / "isolation_forest.json").mkdir()
    run = run_probe(tmp_path)
    assert run.returncode != 0 and "IsADirectoryError" in run.stderr
