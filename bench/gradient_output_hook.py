"""Cost of one call of the gradient scorer's output hook, beside the same steps written in Python.

    scripts/stage && PYTHONPATH=build/stage .venv/bin/python bench/gradient_output_hook.py
"""

import timeit
import types

import torch

from vornix_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity


def python_hook(scorer, layer_name):
    def output_hook(module, grad_input, grad_output):
        with torch.no_grad():
            for grad in grad_output:
                if grad is None:
                    continue
                grad_flat = grad.detach().to(scorer.accum_dtype).view(-1)
                grad_sq = grad_flat.pow(2).sum().cpu()
                numel = grad_flat.numel()
                if layer_name not in scorer.gradient_stats:
                    scorer.gradient_stats[layer_name] = {
                        "sum_sq_grad": torch.tensor(0.0, dtype=scorer.accum_dtype), "count": 0}
                scorer.gradient_stats[layer_name]["sum_sq_grad"] += grad_sq.to(scorer.accum_dtype)
                scorer.gradient_stats[layer_name]["count"] += numel

    return output_hook


def native_hook(scorer, layer_name):
    caught = []
    layer = types.SimpleNamespace(register_full_backward_hook=lambda hook: caught.append(hook) or None)
    scorer._register_hooks(layer, layer_name)
    return caught[0]


def main():
    torch.set_num_threads(1)
    for shape, number in [((1, 16), 1000), ((1, 64, 1024), 100)]:
        grad_output = (torch.randn(*shape),)
        hooks = {"native": native_hook(LayerOutputSensitivity(None, []), "layer"),
                 "python closure": python_hook(LayerOutputSensitivity(None, []), "layer")}
        best = dict.fromkeys(hooks, float("inf"))
        for _ in range(20):  # interleaved, best of 20
            for name, hook in hooks.items():
                seconds = timeit.timeit(lambda: hook(None, (), grad_output), number=number) / number
                best[name] = min(best[name], seconds)
        for name, seconds in best.items():
            print(f"{name:15s} gradient {str(shape):15s} {seconds * 1e6:9.1f} us per call")


if __name__ == "__main__":
    main()
