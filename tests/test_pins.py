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
    # The isolation forest draws natively from the legacy generator's bit generator.
    import numpy as np
    bit_generator = np.random.RandomState(0)._bit_generator
    assert type(bit_generator) is np.random.MT19937 and bit_generator.lock is not None
    assert "BitGenerator" in repr(bit_generator.capsule)
    assert (Path(np.get_include()) / "numpy" / "random" / "bitgen.h").is_file()
    assert callable(np.percentile) and isinstance(np.euler_gamma, float)
    assert int(metadata.version("pipdeptree").split(".")[1]) < 13 and metadata.version("pipdeptree").startswith("2.")
    assert metadata.version("transformers").startswith("4.")
