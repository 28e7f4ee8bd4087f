"""The isolation forest written out in plain Python and NumPy, step by step as the
module's behaviour is described: the oracle the native module is compared with.

Only the training and scoring steps are here (what decides trees and scores),
with the one argument check that scoring meets (an exact integer node size);
no other argument checks and no mapping form."""

import numpy as np


class PlainNode:
    def __init__(self, split_feature=None, split_value=None, size=None, left=None, right=None, height=0):
        self.split_feature = split_feature
        self.split_value = split_value
        self.size = size
        self.left = left
        self.right = right
        self.height = height

    def to_dict(self):
        return {
            "split_feature": self.split_feature,
            "split_value": self.split_value,
            "size": self.size,
            "height": self.height,
            "left": self.left.to_dict() if self.left else None,
            "right": self.right.to_dict() if self.right else None,
        }


class PlainForest:
    def __init__(self, n_estimators=100, max_samples=256, contamination=0.1, random_state=None):
        self.n_estimators = n_estimators
        self.max_samples = max_samples
        self.contamination = float(contamination)
        self.random_state = random_state
        self.trees = []
        self.threshold_ = None

    def _sample_feature_range(self, X, rng):
        n_features = X.shape[1]
        feature = rng.randint(0, n_features)
        x_max = np.max(X[:, feature])
        x_min = np.min(X[:, feature])
        return feature, x_max, x_min

    def _build_tree(self, X, height, max_height, rng):
        n_samples = X.shape[0]
        if height >= max_height or n_samples <= 1:
            return PlainNode(size=n_samples, height=height)
        feature, x_max, x_min = self._sample_feature_range(X, rng)
        if x_max == x_min:
            return PlainNode(size=n_samples, height=height)
        split_value = rng.uniform(x_min, x_max)
        mask = X[:, feature] < split_value
        X_left = X[mask]
        X_right = X[~mask]
        if X_left.shape[0] == 0 or X_right.shape[0] == 0:
            return PlainNode(size=n_samples, height=height)
        left = self._build_tree(X_left, height + 1, max_height, rng)
        right = self._build_tree(X_right, height + 1, max_height, rng)
        return PlainNode(split_feature=feature, split_value=split_value, size=n_samples, left=left, right=right,
                         height=height)

    def fit(self, X):
        rng = np.random.RandomState(self.random_state)
        n_samples = X.shape[0]
        if isinstance(self.max_samples, float):
            n_samples_draw = int(self.max_samples * n_samples)
        else:
            n_samples_draw = n_samples if n_samples < self.max_samples else self.max_samples
        max_height = int(np.ceil(np.log2(n_samples_draw)))
        self.trees = []
        for _ in range(self.n_estimators):
            sample_idx = rng.choice(n_samples, n_samples_draw, replace=False)
            X_sample = X[sample_idx]
            tree = self._build_tree(X_sample, 0, max_height, rng)
            self.trees.append(tree)
        return self

    @staticmethod
    def _average_path_length(n_samples):
        if type(n_samples) is not int:
            kind = type(n_samples)
            name = kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"
            raise TypeError(f"Argument 'n_samples' has incorrect type (expected int, got {name})")
        if n_samples <= 1:
            return 0.0
        return 2.0 * (np.log(n_samples - 1) + np.euler_gamma) - 2.0 * (n_samples - 1) / n_samples

    def _compute_path_length(self, X, tree):
        n_samples = X.shape[0]
        paths = np.zeros(n_samples)
        for i in range(n_samples):
            node = tree
            path_length = node.height
            while node.left is not None and node.right is not None:
                if X[i, node.split_feature] < node.split_value:
                    node = node.left
                else:
                    node = node.right
                path_length = node.height
            correction = self._average_path_length(node.size)
            paths[i] = path_length + correction
        return paths

    def decision_function(self, X):
        if len(self.trees) == 0:
            raise ValueError("Call fit() before decision_function()")
        n_samples = X.shape[0]
        scores = np.zeros(n_samples)
        for tree in self.trees:
            scores += self._compute_path_length(X, tree)
        scores = scores / len(self.trees)
        # A float share is normalised by the rows each tree was grown on.
        if isinstance(self.max_samples, float):
            divisor = self._average_path_length(self.trees[0].size)
        else:
            divisor = self._average_path_length(self.max_samples)
        scores = scores / divisor
        return -scores

    def predict(self, X):
        scores = self.decision_function(X)
        if self.threshold_ is None:
            self.threshold_ = np.percentile(scores, 100 * (1 - self.contamination))
        return np.where(scores <= self.threshold_, -1, 1)
