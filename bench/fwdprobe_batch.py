"""Cost of one process_batch of the forward-only scorer, beside the same steps written in Python.

A stack of 16 linear layers (32 -> 32), every one selected, scored on a batch of 4 x 32:

    scripts/stage && PYTHONPATH=build/stage .venv/bin/python bench/fwdprobe_batch.py
"""

import copy
import math
import timeit

import torch
import torch.nn.functional as F
from torch import nn

from vornix_sdk.fast.train.layer_scorer.fwdprobe import ForwardOnlyLayerSelector

LAYERS, WIDTH, ROWS = 16, 32, 4


class PythonSelector:
    """The batch step and its hooks as plain Python."""

    def __init__(self, model, selected_layers, accum_dtype=torch.float32):
        self.model, self.selected_layers, self.accum_dtype = model, selected_layers, accum_dtype
        self.metric_accum = {layer: 0.0 for layer in selected_layers}
        self.metric_counts = {layer: 0 for layer in selected_layers}
        self.layer_activations, self.layer_attentions, self.hooks = {}, {}, []
        self.noise_std, self.alpha, self.beta, self.gamma = 0.01, 0.5, 0.3, 0.2

    def register_hooks(self):
        for layer_name in self.selected_layers:
            def hook(module, inp, out, layer_name=layer_name):
                input_tensor = inp[0].detach().to(self.accum_dtype)
                output = out if isinstance(out, torch.Tensor) else out[0]
                self.layer_activations[layer_name] = {"input": input_tensor,
                                                      "output": output.detach().to(self.accum_dtype)}
                if isinstance(out, (tuple, list)) and len(out) > 1:
                    self.layer_attentions[layer_name] = out[1]
                else:
                    self.layer_attentions[layer_name] = None

            self.hooks.append(self.model.get_submodule(layer_name).register_forward_hook(hook))

    def compute_cosine_metric(self, layer_name):
        data = self.layer_activations.get(layer_name)
        if data is None:
            return 0.0
        inp, out = data["input"].flatten(1), data["output"].flatten(1)
        min_features = min(inp.size(1), out.size(1))
        inp, out = inp[:, :min_features], out[:, :min_features]
        return 1.0 - F.cosine_similarity(inp, out, dim=1).mean().item()

    def compute_attention_entropy(self, layer_name):
        attn = self.layer_attentions.get(layer_name)
        if attn is None:
            return 0.0
        attn = attn.float()
        entropy = -torch.sum(attn * torch.log(attn + 1e-9), dim=-1)
        mean_entropy = entropy.mean().item()
        max_entropy = math.log(attn.size(-1))
        return 1.0 - (mean_entropy / max_entropy if max_entropy > 0 else mean_entropy)

    def compute_noise_sensitivity(self, layer_name):
        data = self.layer_activations.get(layer_name)
        if data is None:
            return 0.0
        output = data["output"]
        noisy_output = output + torch.randn_like(output) * self.noise_std
        diff = (noisy_output - output).abs().mean().item()
        return diff / (output.abs().mean().item() + 1e-6)

    def process_batch(self, batch, device):
        self.layer_activations.clear()
        self.layer_attentions.clear()
        for key, value in batch.items():
            if isinstance(value, torch.Tensor):
                batch[key] = value.to(device, non_blocking=True)
        with torch.no_grad():
            self.model(**batch)
        for layer_name in self.selected_layers:
            cosine_metric = self.compute_cosine_metric(layer_name)
            attn_metric = self.compute_attention_entropy(layer_name)
            noise_metric = self.compute_noise_sensitivity(layer_name)
            combined = (self.alpha * cosine_metric + self.beta * attn_metric) + self.gamma * noise_metric
            self.metric_accum[layer_name] += combined
            self.metric_counts[layer_name] += 1


def main():
    torch.set_num_threads(1)
    model = nn.Sequential(*[nn.Linear(WIDTH, WIDTH) for _ in range(LAYERS)])
    paths = [str(i) for i in range(LAYERS)]
    selectors = {"native": ForwardOnlyLayerSelector(model, paths),
                 "python": PythonSelector(copy.deepcopy(model), paths)}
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
