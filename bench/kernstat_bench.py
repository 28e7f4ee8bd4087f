"""Kernel two-sample test: ours beside the one-split NumPy form, in one run.

N = 2,000 rows (1,000 a side), 384 float32 components, 1,000 permutations, a
fixed seed; NumPy's BLAS is held at 2 threads on both sides.  Prints the best
time of each and their ratio.

    PYTHONPATH=build/stage .venv/bin/python bench/kernstat_bench.py
"""

import pathlib
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tests" / "algorithms"))

import vornix_sdk.fast.algorithms.kernstat as ks  # noqa: E402
from kernstat_reference import permutation_test  # noqa: E402


def best(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    # a shifted pair (p at its floor) and an unshifted one (p mid-range)
    for shift in (0.02, 0.0):
        rng = np.random.RandomState(0)
        X = rng.randn(1000, 384).astype(np.float32)
        Y = (rng.randn(1000, 384) + shift).astype(np.float32)
        with threadpool_limits(limits=2):
            ours_time, ours = best(lambda: ks.permutation_test_kernstat(X, Y, random_state=7), 5)
            plain_time, plain = best(lambda: permutation_test(X, Y, random_state=7)[:2], 3)
        print(f"shift {shift}")
        print(f"  ours:  {ours_time * 1e3:8.1f} ms  statistic {ours[0]:.6f}  p {ours[1]:.6f}")
        print(f"  plain: {plain_time * 1e3:8.1f} ms  statistic {plain[0]:.6f}  p {plain[1]:.6f}")
        print(f"  ratio ours/plain: {ours_time / plain_time:.3f}")


if __name__ == "__main__":
    main()
