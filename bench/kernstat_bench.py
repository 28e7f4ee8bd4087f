"""Kernel two-sample test: ours beside the one-split NumPy form.

N = 2,000 rows (1,000 a side), 384 float32 components, 1,000 permutations, a
fixed seed; NumPy's BLAS is held at 2 threads on both sides.  The two run in
pairs, one after the other, so that a busy machine slows both alike; prints,
for a shifted and an unshifted pair of sets, the times and the ratio
ours/plain of each run pair: their minimum and median.

    PYTHONPATH=build/stage .venv/bin/python bench/kernstat_bench.py [runs]
"""

import pathlib
import statistics
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tests" / "algorithms"))

import vornix_sdk.fast.algorithms.kernstat as ks  # noqa: E402
from kernstat_reference import permutation_test  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    # a shifted pair (p at its floor) and an unshifted one (p mid-range)
    for shift in (0.02, 0.0):
        rng = np.random.RandomState(0)
        X = rng.randn(1000, 384).astype(np.float32)
        Y = (rng.randn(1000, 384) + shift).astype(np.float32)
        ours_times, plain_times, ratios = [], [], []
        with threadpool_limits(limits=2):
            ks.permutation_test_kernstat(X, Y, random_state=7)  # warm-up
            for _ in range(runs):
                ours_time, ours = timed(lambda: ks.permutation_test_kernstat(X, Y, random_state=7))
                plain_time, plain = timed(lambda: permutation_test(X, Y, random_state=7)[:2])
                ours_times.append(ours_time)
                plain_times.append(plain_time)
                ratios.append(ours_time / plain_time)
        print(f"shift {shift}: statistic {ours[0]:.6f}  p {ours[1]:.6f}  (plain: {plain[0]:.6f}, {plain[1]:.6f})")
        print(f"  ours:  min {min(ours_times) * 1e3:7.1f} ms  median {statistics.median(ours_times) * 1e3:7.1f} ms")
        print(f"  plain: min {min(plain_times) * 1e3:7.1f} ms  median {statistics.median(plain_times) * 1e3:7.1f} ms")
        print(f"  ratio ours/plain: min {min(ratios):.3f}  median {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
