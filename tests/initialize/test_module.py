"""What loading the initialisation and DeepSpeed modules binds."""

import importlib
import inspect
import json
import subprocess
import sys

import pytest
import torch
from peft import LoraConfig
from rich.console import Console
from torch.utils.data import DataLoader
from transformers import BitsAndBytesConfig

from vornix_sdk.dto import adapter
from vornix_sdk.fast.train import dataset, initialize
from vornix_sdk.fast.train.layer_scorer import fwdprobe, gradient, magnitude
from vornix_sdk.fast.train.rank import dimgauge
from vornix_sdk.utils import model as model_utils


def test_module_bindings():
    import gc
    import os
    import typing

    expected = {
        "os": os, "json": json, "torch": torch, "List": typing.List, "Set": typing.Set, "Union": typing.Union,
        "nn": torch.nn, "DataLoader": DataLoader, "BitsAndBytesConfig": BitsAndBytesConfig,
        "LoraConfig": LoraConfig, "Console": Console, "TrainArgs": adapter.TrainArgs,
        "AdapterArgs": adapter.AdapterArgs, "InitArgs": adapter.InitArgs,
        "load_empty_model": model_utils.load_empty_model, "load_model": model_utils.load_model,
        "load_dataset": dataset.load_dataset, "ForwardOnlyLayerSelector": fwdprobe.ForwardOnlyLayerSelector,
        "LayerScorerParamMagnitude": magnitude.LayerScorerParamMagnitude,
        "EmpiricalRankEstimator4Bit": dimgauge.EmpiricalRankEstimator4Bit,
        # the gradient scorer, not the forward-only module's second name for its own class
        "LayerOutputSensitivity": gradient.LayerOutputSensitivity, "gc": gc}
    assert all(getattr(initialize, name) is value for name, value in expected.items())
    assert fwdprobe.LayerOutputSensitivity is not gradient.LayerOutputSensitivity


@pytest.mark.parametrize("name, signature, annotations, doc", [
    ("cleanup_gpu_memory", "()", {}, "Utility function to clean up GPU memory."),
    ("get_linear_module_paths",
     "(model: 'nn.Module', base_path: 'str' = '', exclude_patterns: 'Union[List[str], Set[str]]' = None)"
     " -> 'List[str]'",
     {"model": "nn.Module", "base_path": "str", "exclude_patterns": "Union[List[str], Set[str]]",
      "return": "List[str]"},
     "Retrieves linear/conv1d submodules from the given model."),
    ("initialize_adapter",
     "(args: 'AdapterArgs', train_args: 'TrainArgs', init_args: 'InitArgs', model_path: 'str', "
     "dataset_path: 'str', recipe_path: 'str', run_id: 'str' = None, run_dir: 'str' = None)",
     {"args": "AdapterArgs", "train_args": "TrainArgs", "init_args": "InitArgs", "model_path": "str",
      "dataset_path": "str", "recipe_path": "str", "run_id": "str", "run_dir": "str"},
     "High-level API to set up an adapter for your model with minimal fuss."),
])
def test_functions(name, signature, annotations, doc):
    function = getattr(initialize, name)
    assert str(inspect.signature(function)) == signature
    assert function.__annotations__ == annotations and function.__doc__ == doc


def test_initialize_adapter_takes_at_most_eight_arguments():
    with pytest.raises(TypeError, match=r"takes from 6 to 8 positional arguments but 9 were given"):
        initialize.initialize_adapter(*range(9))


IMPORT_FAILURES = r"""
import sys
for blocked in sys.argv[1:]:
    sys.modules.pop("vornix_sdk.fast.train.initialize", None)
    saved = sys.modules.get(blocked)
    sys.modules[blocked] = None
    try:
        import vornix_sdk.fast.train.initialize
    except ImportError as error:
        print(blocked, type(error).__name__)
    else:
        print(blocked, "loaded")
    if saved is None:
        del sys.modules[blocked]
    else:
        sys.modules[blocked] = saved
import vornix_sdk.fast.train.initialize as initialize
print("loaded", "vornix_sdk.fast.train.layer_scorer.fwdprobe" in sys.modules, initialize.LayerScorerParamMagnitude)
"""


def test_the_module_does_not_load_without_the_kit_or_the_scorer_modules():
    blocked = ["vornix_sdk.dto.adapter", "vornix_sdk.utils.model", "vornix_sdk.fast.train.layer_scorer.fwdprobe",
               "vornix_sdk.fast.train.layer_scorer.magnitude"]
    done = subprocess.run([sys.executable, "-c", IMPORT_FAILURES, *blocked], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:4] == [f"{name} ModuleNotFoundError" for name in blocked]
    assert lines[4].startswith("loaded True <class 'vornix_sdk.fast.train.layer_scorer.magnitude.")


DEEPSPEED1 = {
    "bf16": {"enabled": "auto"},
    "fp16": {"enabled": "auto", "loss_scale": 0, "loss_scale_window": 1000, "initial_scale_power": 16,
             "hysteresis": 2, "min_loss_scale": 1},
    "optimizer": {"type": "AdamW",
                  "params": {"lr": "auto", "weight_decay": "auto", "torch_adam": True, "adam_w_mode": True}},
    "scheduler": {"type": "WarmupDecayLR",
                  "params": {"warmup_min_lr": "auto", "warmup_max_lr": "auto", "warmup_num_steps": "auto",
                             "total_num_steps": "auto"}},
    "zero_optimization": {"stage": 1, "allgather_partitions": True, "allgather_bucket_size": 2e8,
                          "overlap_comm": True, "reduce_scatter": False, "reduce_bucket_size": "auto",
                          "contiguous_gradients": True},
    "gradient_accumulation_steps": "auto",
    "gradient_clipping": "auto",
    "steps_per_print": 2000,
    "train_batch_size": "auto",
    "train_micro_batch_size_per_gpu": "auto",
    "wall_clock_breakdown": False,
}


def leaves(mapping, prefix=()):
    for key, value in mapping.items():
        if isinstance(value, dict):
            yield from leaves(value, prefix + (key,))
        else:
            yield prefix + (key,), value


def test_deepspeed_configuration():
    from vornix_sdk.fast.train.deepspeed import deepspeed1

    deepspeed = importlib.import_module("vornix_sdk.fast.train.deepspeed")
    assert deepspeed.loads is json.loads
    assert type(deepspeed1) is dict and importlib.import_module("vornix_sdk.fast.train.deepspeed").deepspeed1 is deepspeed1
    # Members, their order and their kinds: 2e8 is a float, the integers are integers, the flags booleans.
    assert json.dumps(deepspeed1) == json.dumps(DEEPSPEED1)
    found, expected = list(leaves(deepspeed1)), list(leaves(DEEPSPEED1))
    assert [(path, type(value)) for path, value in found] == [(path, type(value)) for path, value in expected]
    assert len(deepspeed1) == 11 and len(found) == 30 and sum(value == "auto" for _, value in found) == 13
