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
    from prometheus_client.parser import text_string_to_metric_families  # noqa: F401
    from pydantic import BaseModel, Field, model_serializer  # noqa: F401
    from transformers import (  # noqa: F401
        BitsAndBytesConfig, GenerationConfig, PrinterCallback, Qwen2_5_VLProcessor, Seq2SeqTrainer,
        Seq2SeqTrainingArguments, TrainerCallback, TrainerControl, TrainerState, TrainingArguments)
    from trl import DataCollatorForCompletionOnlyLM  # noqa: F401

    assert callable(black.format_str) and black.FileMode is black.Mode
    assert int(metadata.version("pipdeptree").split(".")[1]) < 13 and metadata.version("pipdeptree").startswith("2.")
    assert metadata.version("transformers").startswith("4.")
