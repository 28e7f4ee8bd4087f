"""Cost of one call of the rank estimator's capture hook with its merge, beside the same steps in Python.

    scripts/stage && PYTHONPATH=build/stage .venv/bin/python bench/rank_capture_hook.py

The Python side is the plain-Python estimator of tests/support/rank_reference.py.  The row cap is
set out of reach, so every call merges its rows.
"""

import pathlib
import sys
import timeit
import types

import torch

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tests"))
from support.rank_reference import ReferenceEstimator  # noqa: E402
from vornix_sdk.fast.train.rank.dimgauge import EmpiricalRankEstimator4Bit  # noqa: E402

UNREACHABLE = 10**15


def caught_hook(estimator):
    caught = []
    layer = types.SimpleNamespace(register_forward_hook=lambda hook: caught.append(hook) or None)
    estimator._register_hooks(layer, "layer")
    return caught[0]


def main():
    torch.set_num_threads(1)
    torch.manual_seed(0)
    for shape, number in [((1, 8, 16), 300), ((1, 64, 1024), 30)]:
        output = torch.randn(*shape)
        hooks = {"native": caught_hook(EmpiricalRankEstimator4Bit(None, [], max_activations=UNREACHABLE)),
                 "python": caught_hook(ReferenceEstimator(None, [], max_activations=UNREACHABLE))}
        best = dict.fromkeys(hooks, float("inf"))
        for _ in range(100):  # interleaved, best of 100
            for name, hook in hooks.items():
                seconds = timeit.timeit(lambda: hook(None, (), output), number=number) / number
                best[name] = min(best[name], seconds)
        for name, seconds in best.items():
            print(f"{name:7s} output {str(shape):14s} {seconds * 1e6:8.1f} us per call")
        print(f"native / python on {shape}: {best['native'] / best['python']:.3f}")


if __name__ == "__main__":
    main()
