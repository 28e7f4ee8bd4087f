"""The forward-only scorer written out in plain Python: its hooks, metrics, batch step and scores,
to compare a seeded run and the benchmark's costs against."""

import functools
import math

import torch
import torch.nn.functional as F


class Transcribed:
    """The selector's state, hooks and batch step as plain Python."""

    def __init__(self, model, selected_layers, accum_dtype=torch.float32):
        self.model, self.selected_layers, self.accum_dtype = model, selected_layers, accum_dtype
        self.metric_accum = {layer: 0.0 for layer in selected_layers}
        self.metric_counts = {layer: 0 for layer in selected_layers}
        self.layer_activations, self.layer_attentions, self.hooks = {}, {}, []
        self.noise_std, self.alpha, self.beta, self.gamma = 0.01, 0.5, 0.3, 0.2

    def register_hooks(self):
        for layer_name in self.selected_layers:
            try:
                module = functools.reduce(getattr, layer_name.split("."), self.model)

                def hook(module, inp, out, layer_name=layer_name):
                    captured = out if isinstance(out, torch.Tensor) else out[0]
                    self.layer_activations[layer_name] = {"input": inp[0].detach().to(self.accum_dtype),
                                                          "output": captured.detach().to(self.accum_dtype)}
                    several = isinstance(out, (tuple, list)) and len(out) > 1
                    self.layer_attentions[layer_name] = out[1] if several else None

                self.hooks.append(module.register_forward_hook(hook))
            except AttributeError:
                pass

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
        mean_entropy = (-torch.sum(attn * torch.log(attn + 1e-9), dim=-1)).mean().item()
        max_entropy = math.log(attn.size(-1))
        return 1.0 - (mean_entropy / max_entropy if max_entropy > 0 else mean_entropy)

    def compute_noise_sensitivity(self, layer_name):
        data = self.layer_activations.get(layer_name)
        if data is None:
            return 0.0
        output = data["output"]
        noisy_output = output + torch.randn_like(output) * self.noise_std
        diff = torch.mean(torch.abs(noisy_output - output)).item()
        return diff / (torch.mean(torch.abs(output)).item() + 1e-6)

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

    def compute_scores(self):
        scores = {}
        for layer in self.selected_layers:
            count = self.metric_counts[layer]
            scores[layer] = {"sensitivity": self.metric_accum[layer] / count if count > 0 else 0.0}
        return scores
