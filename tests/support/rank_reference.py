"""The rank estimator written out in plain Python, step for step, for bit comparisons.

Every tensor step is the same PyTorch call, in the same order and dtype, with the same Python
scalars as the extension module's; the progress displays and the log lines are left out.
"""

import numpy as np
import torch


def update_stats_diag(count, mean, M2_diag, x):
    n = x.size(0)
    batch_mean = x.mean(dim=0)
    batch_M2 = ((x - batch_mean) ** 2).sum(dim=0)
    N = count + n
    if count == 0:
        return N, batch_mean, batch_M2
    delta = batch_mean - mean
    new_mean = (mean * count + batch_mean * n) / N
    new_M2 = (M2_diag + batch_M2) + delta**2 * (count * n / N)
    return N, new_mean, new_M2


class ReferenceEstimator:
    def __init__(self, model, selected_layers, min_rank=4, max_rank=128, max_activations=10000,
                 accum_dtype=torch.float32):
        self.model = model
        self.selected_layers = selected_layers
        self.min_rank = min_rank
        self.max_rank = max_rank
        self.max_activations = max_activations
        self.accum_dtype = accum_dtype
        self.online_stats = {}
        self.hooks = []

    def _register_hooks(self, module, layer_name):
        def hook_fn(module, _input, output):
            if isinstance(output, tuple):
                output = output[0]
            with torch.no_grad():
                if output.ndim > 2:
                    output = output.view(-1, output.size(-1))
                output = output.detach().float()
                if layer_name not in self.online_stats:
                    d = output.size(1)
                    self.online_stats[layer_name] = {
                        "count": 0,
                        "mean": output.new_zeros(d).to(self.accum_dtype),
                        "M2_diag": output.new_zeros(d).to(self.accum_dtype),
                    }
                stats = self.online_stats[layer_name]
                if stats["count"] >= self.max_activations:
                    return
                room = self.max_activations - stats["count"]
                if output.size(0) > room:
                    output = output[torch.randperm(output.size(0))[:room]]
                self._update_online_stats(layer_name, output)

        self.hooks.append(module.register_forward_hook(hook_fn))

    def register_hooks(self):
        for name in self.selected_layers:
            module = self.model
            for part in name.split("."):
                module = getattr(module, part)
            self._register_hooks(module, name)

    def remove_hooks(self):
        for handle in self.hooks:
            handle.remove()
        self.hooks.clear()

    def _update_online_stats(self, layer_name, x):
        if x.shape[0] == 0:
            return
        x = x.to(self.accum_dtype)
        if layer_name not in self.online_stats:
            d = x.shape[1]
            self.online_stats[layer_name] = {
                "count": 0,
                "mean": x.new_zeros(d).to(self.accum_dtype),
                "M2_diag": x.new_zeros(d).to(self.accum_dtype),
            }
        stats = self.online_stats[layer_name]
        stats["count"], stats["mean"], stats["M2_diag"] = update_stats_diag(
            stats["count"], stats["mean"], stats["M2_diag"], x)

    def process_data(self, feedprep, num_samples):
        self.register_hooks()
        device = next(self.model.parameters()).device
        try:
            for i, batch in enumerate(feedprep):
                if i >= num_samples:
                    break
                for key, value in batch.items():
                    if isinstance(value, torch.Tensor):
                        batch[key] = value.to(device, non_blocking=True)
                with torch.no_grad():
                    self.model(**batch)
        finally:
            self.remove_hooks()

    def _analyze_online_stats(self, stats, eps=1e-8):
        count = stats["count"]
        if count < 2:
            return None
        variance = stats["M2_diag"] / (count - 1)
        d = variance.shape[0]
        sum_var = variance.sum()
        sum_sq = (variance**2).sum()
        dimgauge = (sum_var**2 / (sum_sq + eps)).item()
        ratio = dimgauge / d
        clipped = np.clip(ratio, 0, 1)
        rank = int(round(self.min_rank + clipped * (self.max_rank - self.min_rank)))
        return {"recommended_rank": rank, "dimgauge": dimgauge, "effective_dim_ratio": ratio,
                "rank_90": rank, "rank_95": rank, "rank_99": rank, "eigenvalue_decay": 1.0}

    def estimate_rank(self):
        layers = {}
        for name, stats in self.online_stats.items():
            result = self._analyze_online_stats(stats)
            if result is not None:
                layers[name] = result
        if not layers:
            return {}
        ratios = [r["effective_dim_ratio"] for r in layers.values()]
        ranks = [r["recommended_rank"] for r in layers.values()]
        return {"recommended_rank": int(np.median(ranks)), "avg_dim_ratio": float(np.mean(ratios)),
                "max_dim_ratio": float(np.max(ratios)), "min_dim_ratio": float(np.min(ratios)),
                "num_layers": len(layers) - 1, "layers": layers}


def assert_same_stats(actual, expected):
    """Equal stores: same layers in the same order, same counts, bit-equal tensors."""
    assert list(actual) == list(expected)
    for name, store in expected.items():
        got = actual[name]
        assert list(got) == ["count", "mean", "M2_diag"]
        assert type(got["count"]) is int and got["count"] == store["count"], name
        for key in ("mean", "M2_diag"):
            assert got[key].dtype == store[key].dtype and torch.equal(got[key], store[key]), (name, key)
