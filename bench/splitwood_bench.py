"""Isolation forest speed against scikit-learn's IsolationForest.

2,000 x 384 float64 training rows, 1,000 rows scored, 100 trees, 256 rows per
tree.  Each run fits a new forest on each side (the two sides in turn), then
times the first scoring call after that fit (our decision_function against
scikit-learn's score_samples) and the best of a few warm calls.  Prints, per
measurement, the median milliseconds of each side and the minimum and median
over the runs of the ratio ours / scikit-learn's.

    python bench/splitwood_bench.py [runs]
"""

import statistics
import sys
import time

import numpy as np
from sklearn.ensemble import IsolationForest as SklearnForest

from vornix_sdk.fast.algorithms.splitwood import IsolationForest

TRAIN_ROWS, FEATURES, SCORED_ROWS, TREES, MAX_SAMPLES = 2000, 384, 1000, 100, 256
WARM_CALLS = 5


def milliseconds(fn):
    start = time.perf_counter()
    result = fn()
    return (time.perf_counter() - start) * 1e3, result


def one_run(seed, X_train, X_score):
    """{measurement: (ours, scikit-learn's)} in milliseconds, and our forest's node count."""
    times = {}
    fit_ours, ours = milliseconds(
        lambda: IsolationForest(n_estimators=TREES, max_samples=MAX_SAMPLES, random_state=seed).fit(X_train))
    first_ours, _ = milliseconds(lambda: ours.decision_function(X_score))
    fit_theirs, theirs = milliseconds(
        lambda: SklearnForest(n_estimators=TREES, max_samples=MAX_SAMPLES, random_state=seed).fit(X_train))
    first_theirs, _ = milliseconds(lambda: theirs.score_samples(X_score))
    times["fit"] = fit_ours, fit_theirs
    times["first score"] = first_ours, first_theirs
    warm = [float("inf")] * 2
    for _ in range(WARM_CALLS):
        for side, fn in enumerate((lambda: ours.decision_function(X_score), lambda: theirs.score_samples(X_score))):
            warm[side] = min(warm[side], milliseconds(fn)[0])
    times["warm score"] = tuple(warm)
    return times, sum(1 for tree in ours.trees for _ in walk(tree))


def main(runs=9):
    rng = np.random.RandomState(0)
    X_train = rng.randn(TRAIN_ROWS, FEATURES)
    X_score = rng.randn(SCORED_ROWS, FEATURES)

    results = []
    for seed in range(runs):
        times, nodes = one_run(seed, X_train, X_score)
        results.append(times)

    print(f"{TRAIN_ROWS} x {FEATURES} training rows, {SCORED_ROWS} rows scored, {TREES} trees of "
          f"{MAX_SAMPLES} rows (last forest: {nodes} nodes), {runs} runs; warm: best of {WARM_CALLS} calls")
    for name, theirs_name in (("fit", "fit"), ("first score", "score_samples"), ("warm score", "score_samples")):
        ours = [r[name][0] for r in results]
        theirs = [r[name][1] for r in results]
        ratios = [a / b for a, b in zip(ours, theirs)]
        print(f"{name:<12} ours {statistics.median(ours):8.3f} ms   scikit-learn {theirs_name:<13} "
              f"{statistics.median(theirs):8.3f} ms   ratio min {min(ratios):.3f} median {statistics.median(ratios):.3f}")


def walk(node):
    stack = [node]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(child for child in (node.left, node.right) if child is not None)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 9)
