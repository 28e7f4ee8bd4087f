"""Cost of one call of the gradient scorer's output hook, beside the same steps written in Python.

Two measurements, each printed for ours (the native hook) and for a Python closure
doing the same steps:

  the hook called directly on one gradient, per call;
  the hook inside real backward passes of a stack of linear layers, with a float32
      and a float16 accumulator: the time a pass takes with one hook per layer,
      less the time it takes with an empty Python hook on every layer (the
      tensor library's own full-backward-hook machinery), per hook call; and,
      for the setting, what a pass costs without any hook.

    scripts/stage && PYTHONPATH=build/stage .venv/bin/python bench/gradient_output_hook.py
"""

import copy
import statistics
import time
import timeit
import types

import torch
from torch import nn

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


def direct_calls():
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
            print(f"called directly  {name:15s} gradient {str(shape):15s} {seconds * 1e6:9.1f} us per call")


LAYERS, WIDTH, ROWS = 32, 64, 16


def hooked_models(accum_dtype):
    """Copies of one model: without hooks, with empty hooks, with ours and with the Python closure."""
    base = nn.Sequential(*[nn.Linear(WIDTH, WIDTH) for _ in range(LAYERS)])
    models = {name: copy.deepcopy(base) for name in ("no hooks", "empty hooks", "native", "python closure")}
    for layer in models["empty hooks"]:
        layer.register_full_backward_hook(lambda module, grad_input, grad_output: None)
    for name, make in [("native", None), ("python closure", python_hook)]:
        scorer = LayerOutputSensitivity(models[name], [], accum_dtype=accum_dtype)
        for index, layer in enumerate(models[name]):
            if make is None:
                scorer._register_hooks(layer, str(index))
            else:
                layer.register_full_backward_hook(make(scorer, str(index)))
    return models


def backward_passes(accum_dtype, passes=200):
    x = torch.randn(ROWS, WIDTH)
    models = hooked_models(accum_dtype)
    times = {name: [] for name in models}
    for _ in range(passes + 5):  # interleaved; the first five warm up
        for name, model in models.items():
            start = time.perf_counter()
            model(x).pow(2).mean().backward()
            times[name].append(time.perf_counter() - start)
    median = {name: statistics.median(t[5:]) for name, t in times.items()}
    dtype = str(accum_dtype).removeprefix("torch.")
    print(f"in backward      {dtype} accumulator: a pass takes {median['no hooks'] * 1e6:.0f} us without hooks, "
          f"{median['empty hooks'] * 1e6:.0f} us with empty hooks")
    per_call = {name: (median[name] - median["empty hooks"]) / LAYERS for name in ("native", "python closure")}
    for name, seconds in per_call.items():
        print(f"in backward      {name:15s} {dtype:7s} accumulator {seconds * 1e6:9.1f} us per hook call")
    print(f"in backward      {dtype} accumulator: ratio native / python closure "
          f"{per_call['native'] / per_call['python closure']:.3f}")


def main():
    torch.set_num_threads(1)
    direct_calls()
    print(f"backward passes of {LAYERS} linear layers {WIDTH} wide on a ({ROWS}, {WIDTH}) batch, "
          "median of 200 interleaved passes, one hook per layer")
    for accum_dtype in (torch.float32, torch.float16):
        backward_passes(accum_dtype)


if __name__ == "__main__":
    import warnings

    warnings.simplefilter("ignore")  # the full backward hooks' note that the input needs no gradient
    main()
