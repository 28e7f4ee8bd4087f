"""Cost of one process_batch of the forward-only scorer, beside the same steps written in Python
(tests/support/fwdprobe_reference.py).

A stack of 16 linear layers (32 -> 32), every one selected, scored on a batch of 4 x 32:

    scripts/stage && PYTHONPATH=build/stage .venv/bin/python bench/fwdprobe_batch.py
"""

import copy
import math
import pathlib
import sys
import timeit

import torch
from torch import nn

from vornix_sdk.fast.train.layer_scorer.fwdprobe import ForwardOnlyLayerSelector

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tests"))
from support.fwdprobe_reference import Transcribed  # noqa: E402

LAYERS, WIDTH, ROWS = 16, 32, 4


def main():
    torch.set_num_threads(1)
    model = nn.Sequential(*[nn.Linear(WIDTH, WIDTH) for _ in range(LAYERS)])
    paths = [str(i) for i in range(LAYERS)]
    selectors = {"native": ForwardOnlyLayerSelector(model, paths),
                 "python": Transcribed(copy.deepcopy(model), paths)}
    for selector in selectors.values():
        selector.register_hooks()
    batch = {"input": torch.randn(ROWS, WIDTH)}
    device = torch.device("cpu")
    number = 200
    best = dict.fromkeys(selectors, math.inf)
    for _ in range(15):  # interleaved, best of 15
        for name, selector in selectors.items():
            seconds = timeit.timeit(lambda: selector.process_batch(batch, device), number=number) / number
            best[name] = min(best[name], seconds)
    for name, seconds in best.items():
        print(f"{name:7s} process_batch, {LAYERS} layers, batch {ROWS} x {WIDTH}: {seconds * 1e6:8.1f} us")
    print(f"ratio native / python: {best['native'] / best['python']:.3f}")


if __name__ == "__main__":
    main()
