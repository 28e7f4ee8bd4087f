"""Isolation forest speed against scikit-learn's IsolationForest.

2,000 x 384 float64 training rows, 1,000 rows scored, 100 trees, 256 rows per
tree.  Times our fit against scikit-learn's fit and our decision_function
against its score_samples, the two sides interleaved, and prints the best
time of each side and both ratios (ours / scikit-learn's).

    python bench/splitwood_bench.py [runs]
"""

import sys
import time

import numpy as np
from sklearn.ensemble import IsolationForest as SklearnForest

from vornix_sdk.fast.algorithms.splitwood import IsolationForest

TRAIN_ROWS, FEATURES, SCORED_ROWS, TREES, MAX_SAMPLES = 2000, 384, 1000, 100, 256


def best_times(pairs, runs):
    """Best milliseconds of each callable of each pair, the pair's sides run in turn."""
    best = [[float("inf")] * 2 for _ in pairs]
    for _ in range(runs):
        for slot, pair in zip(best, pairs):
            for side, fn in enumerate(pair):
                start = time.perf_counter()
                result = fn()
                slot[side] = min(slot[side], (time.perf_counter() - start) * 1e3)
                del result  # its release is not part of the call
    return best


def main(runs=15):
    rng = np.random.RandomState(0)
    X_train = rng.randn(TRAIN_ROWS, FEATURES)
    X_score = rng.randn(SCORED_ROWS, FEATURES)

    ours = IsolationForest(n_estimators=TREES, max_samples=MAX_SAMPLES, random_state=0).fit(X_train)
    theirs = SklearnForest(n_estimators=TREES, max_samples=MAX_SAMPLES, random_state=0).fit(X_train)
    nodes = sum(1 for tree in ours.trees for _ in walk(tree))

    (fit_ours, fit_theirs), (score_ours, score_theirs) = best_times(
        [(lambda: IsolationForest(n_estimators=TREES, max_samples=MAX_SAMPLES, random_state=0).fit(X_train),
          lambda: SklearnForest(n_estimators=TREES, max_samples=MAX_SAMPLES, random_state=0).fit(X_train)),
         (lambda: ours.decision_function(X_score), lambda: theirs.score_samples(X_score))],
        runs)

    print(f"{TRAIN_ROWS} x {FEATURES} training rows, {SCORED_ROWS} rows scored, {TREES} trees of "
          f"{MAX_SAMPLES} rows ({nodes} nodes), best of {runs} runs")
    print(f"fit    ours {fit_ours:8.3f} ms   scikit-learn fit           {fit_theirs:8.3f} ms   "
          f"ratio {fit_ours / fit_theirs:.3f}")
    print(f"score  ours {score_ours:8.3f} ms   scikit-learn score_samples {score_theirs:8.3f} ms   "
          f"ratio {score_ours / score_theirs:.3f}")


def walk(node):
    stack = [node]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(child for child in (node.left, node.right) if child is not None)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 15)
