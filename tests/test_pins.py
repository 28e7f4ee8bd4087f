"""The pinned environment provides every library API the modules rely on."""

import re
from importlib import metadata
from pathlib import Path

import pytest

REQUIREMENTS = Path(__file__).parents[1] / "requirements.txt"


def pins():
    for line in REQUIREMENTS.read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            name, version = line.split("==")
            yield name, version


@pytest.mark.parametrize("name, version", list(pins()))
def test_installed_versions_match_the_pins(name, version):
    installed = metadata.version(name)
    assert re.sub(r"\+.*$", "", installed) == version


def test_pinned_apis_exist():
    import black
    import IPython  # noqa: F401
    import pipdeptree  # noqa: F401
    import rich.console  # noqa: F401
    import rich.progress  # noqa: F401
    import torch.utils.data  # noqa: F401
    from datasets import load_dataset, load_from_disk  # noqa: F401
    from peft import LoraConfig  # noqa: F401
    from pydantic import BaseModel, Field, model_serializer  # noqa: F401
    from transformers import (  # noqa: F401
        BitsAndBytesConfig, GenerationConfig, PrinterCallback, Qwen2_5_VLProcessor, Seq2SeqTrainer,
        Seq2SeqTrainingArguments, TrainerCallback, TrainerControl, TrainerState, TrainingArguments)
    from trl import DataCollatorForCompletionOnlyLM  # noqa: F401

    assert callable(black.format_str) and black.FileMode is black.Mode
    assert int(metadata.version("pipdeptree").split(".")[1]) < 13 and metadata.version("pipdeptree").startswith("2.")
    assert metadata.version("transformers").startswith("4.")

    import numpy
    import torch

    assert all(callable(getattr(numpy, name)) for name in ("clip", "median", "mean", "max", "min"))
    assert callable(torch.randperm) and callable(torch._C.is_grad_enabled) and callable(torch._C._set_grad_enabled)
    # The rank estimator calls a plain tensor's arithmetic methods in place of its operators: the operators
    # are the methods' own bindings, and ** is Tensor.pow behind a guard.
    assert all(name in vars(torch._C.TensorBase) and name not in vars(torch.Tensor)
               for name in ("__add__", "__sub__", "__mul__", "__truediv__"))
    assert torch.Tensor.__pow__.__wrapped__ is torch._C.TensorBase.pow
