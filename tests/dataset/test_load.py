import json
import os
import subprocess
import sys

import pytest

from support import chat_fixtures
from support.chat_fixtures import make_recipe, make_saved_dataset

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


@pytest.fixture(scope="module")
def saved_dataset(tmp_path_factory):
    return make_saved_dataset(tmp_path_factory.mktemp("saved"), train_rows=8, test_rows=4)


def test_module_bindings(dataset_module):
    import rich
    import torch.utils.data
    import trl
    from vornix_sdk.fast.inspect import load_code_from_string
    from vornix_sdk.utils.model import detect_response_template

    assert dataset_module.Dataset is torch.utils.data.Dataset
    assert dataset_module.DataCollatorForCompletionOnlyLM is trl.DataCollatorForCompletionOnlyLM
    assert dataset_module.print is rich.print
    assert dataset_module.load_code_from_string is load_code_from_string
    assert dataset_module.detect_response_template is detect_response_template


@pytest.mark.parametrize("module", ["vornix_sdk.fast.train.dataset", "vornix_sdk.fast.train.feedprep"])
def test_modules_do_not_load_without_the_inspect_module(module):
    # The failed import reaches the importer unchanged, as for a Python module.
    code = (
        "import sys, warnings; warnings.simplefilter('ignore')\n"
        "sys.modules['vornix_sdk.fast.inspect'] = None\n"
        f"try:\n    import {module}\nexcept ImportError as e:\n    print(type(e).__name__, e, e.__cause__)\n"
        f"print({module!r} in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ModuleNotFoundError import of vornix_sdk.fast.inspect halted; None in sys.modules None", "False"]


def test_load_dataset_builds_both_sets_and_the_collator(dataset_module, tokenizer, saved_dataset, tmp_path):
    D = dataset_module
    recipe = make_recipe(tmp_path, meta={"fn_name": "to_chat", "version": 3, "description": "ignored"})
    result = D.load_dataset(saved_dataset, tokenizer, recipe, max_eval_samples=2)
    assert type(result) is tuple and len(result) == 3
    train_set, test_set, collator = result
    assert type(train_set) is D.VornixDataset and type(test_set) is D.VornixDataset
    assert type(collator) is D.VornixDataCollator
    assert (len(train_set), len(test_set)) == (8, 2)
    assert train_set.preprocessor is test_set.preprocessor
    assert train_set.processor is None and train_set.eval_mode is False
    assert collator.response_template == "<|im_start|>assistant\n" and collator.tokenizer is tokenizer

    batch = collator([train_set[i] for i in range(4)])
    assert batch["labels"].shape == batch["input_ids"].shape
    answers = [row[(row != -100) & (row != tokenizer.pad_token_id)].tolist() for row in batch["labels"]]
    assert all(answer and answer[-1] == tokenizer.eos_token_id for answer in answers)


def test_load_dataset_in_evaluation_mode_by_position(dataset_module, tokenizer, saved_dataset, tmp_path):
    train_set, test_set, collator = dataset_module.load_dataset(
        saved_dataset, tokenizer, os.path.join(make_recipe(tmp_path), ""), None, None, True
    )
    assert train_set.eval_mode is True and test_set.eval_mode is True and len(test_set) == 4
    batch = collator([test_set[i] for i in (3, 1)])
    assert batch["labels"][:, 0].tolist() == [3, 1]
    messages, length = test_set.get_sample_by_index(3)
    assert length == int(batch["attention_mask"][0].sum())
    assert messages[-1]["role"] == "assistant"


def test_load_dataset_hands_its_values_on(dataset_module, tokenizer, saved_dataset, tmp_path, monkeypatch):
    calls = []

    class RecordingDataset:
        def __init__(self, *args, **kwargs):
            calls.append(("dataset", args, kwargs))

    class RecordingCollator:
        def __init__(self, *args, **kwargs):
            calls.append(("collator", args, kwargs))

    monkeypatch.setattr(dataset_module, "VornixDataset", RecordingDataset)
    monkeypatch.setattr(dataset_module, "VornixDataCollator", RecordingCollator)
    monkeypatch.setattr(dataset_module, "detect_response_template", lambda tok: f"TEMPLATE:{tok is tokenizer}")
    processor = 0  # false but not none: passed on unchanged
    dataset_module.load_dataset(saved_dataset, tokenizer, make_recipe(tmp_path), processor=processor,
                                max_eval_samples=5, eval_mode="yes")
    (_, train_args, train_kw), (_, test_args, test_kw), (_, collator_args, collator_kw) = calls
    assert [len(train_args[0]), len(test_args[0])] == [8, 4]
    assert train_args[1] is tokenizer and train_args[2] is test_args[2] and callable(train_args[2])
    assert train_kw == {"processor": processor, "eval_mode": "yes"}
    assert list(test_kw) == ["processor", "is_test", "max_eval_samples", "eval_mode"]
    assert test_kw == {"processor": processor, "is_test": True, "max_eval_samples": 5, "eval_mode": "yes"}
    assert collator_args == ()
    assert collator_kw == {"tokenizer": tokenizer, "response_template": "TEMPLATE:True", "processor": processor}


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


@pytest.mark.parametrize(
    "meta, error, message",
    [
        (None, FileNotFoundError, "meta.json"),
        ("not json", json.JSONDecodeError, "Expecting value"),
        ('{"name": "to_chat"}', KeyError, "fn_name"),
        ('["to_chat"]', TypeError, "list indices must be integers"),
        ('{"fn_name": 3}', TypeError, "Argument 'function_name' has incorrect type (expected str, got int)"),
        ('{"fn_name": "missing"}', ValueError, "Function 'missing' not found in source code."),
    ],
)
def test_recipe_failures(dataset_module, tokenizer, saved_dataset, tmp_path, meta, error, message):
    from vornix_sdk.fast.train.feedprep import get_data_loaders

    _write(os.path.join(tmp_path, "preprocessor", "code.py"), chat_fixtures.PREPROCESSOR_SOURCE)
    if meta is not None:
        _write(os.path.join(tmp_path, "preprocessor", "meta.json"), meta)
    for load in (lambda: dataset_module.load_dataset(saved_dataset, tokenizer, str(tmp_path)),
                 lambda: get_data_loaders(saved_dataset, str(tmp_path))):
        with pytest.raises(error) as raised:
            load()
        assert message in str(raised.value)


@pytest.mark.parametrize("meta", ['{"fn_name": "to_chat"}', "not json"])
def test_recipe_files_are_read_in_text_mode_and_closed(dataset_module, tokenizer, saved_dataset, tmp_path, meta,
                                                       monkeypatch):
    import builtins

    from vornix_sdk.fast.train.feedprep import get_data_loaders

    recipe = str(tmp_path / "recipe")
    _write(os.path.join(recipe, "preprocessor", "code.py"), chat_fixtures.PREPROCESSOR_SOURCE)
    _write(os.path.join(recipe, "preprocessor", "meta.json"), meta)
    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        file = real_open(*args, **kwargs)
        if str(args[0]).startswith(recipe):
            opened.append((args, kwargs, file))
        return file

    monkeypatch.setattr(builtins, "open", recording_open)
    for load in (lambda: dataset_module.load_dataset(saved_dataset, tokenizer, recipe),
                 lambda: get_data_loaders(str(tmp_path / "no dataset"), recipe)):
        opened.clear()
        try:
            load()
        except json.JSONDecodeError:
            assert meta == "not json"
        except FileNotFoundError as error:  # the raw loader's dataset path, after the recipe was read
            assert meta != "not json" and "no dataset" in str(error)
        assert [(args, kwargs) for args, kwargs, _ in opened] == [
            ((os.path.join(recipe, "preprocessor", name), "r"), {}) for name in ("code.py", "meta.json")]
        assert all(file.closed for _, _, file in opened)


def test_a_missing_code_file_fails_first(dataset_module, tokenizer, tmp_path):
    from vornix_sdk.fast.train.feedprep import get_data_loaders

    for load in (dataset_module.load_dataset, lambda path, _, recipe: get_data_loaders(path, recipe)):
        with pytest.raises(FileNotFoundError) as raised:
            load(str(tmp_path / "no dataset"), tokenizer, str(tmp_path / "no recipe"))
        assert raised.value.filename.endswith(os.path.join("preprocessor", "code.py"))
        with pytest.raises(TypeError):
            load(str(tmp_path), tokenizer, None)


def probe_recipe(directory):
    """A recipe whose top-level import leaves a marker file when the preprocessor is compiled."""
    marker = os.path.join(directory, "compiled")
    _write(os.path.join(directory, "probe_import", "recipe_probe_marker.py"),
           f"open({marker!r}, 'w').close()\n")
    sys.path.insert(0, os.path.join(directory, "probe_import"))
    source = "import recipe_probe_marker\n" + chat_fixtures.PREPROCESSOR_SOURCE
    return make_recipe(os.path.join(directory, "recipe"), source=source), marker


@pytest.fixture
def probe(tmp_path):
    sys.modules.pop("recipe_probe_marker", None)
    recipe, marker = probe_recipe(str(tmp_path))
    yield recipe, marker
    sys.path.remove(os.path.join(str(tmp_path), "probe_import"))
    sys.modules.pop("recipe_probe_marker", None)


def test_a_wrong_dataset_path_fails_after_the_preprocessor_was_compiled(dataset_module, tokenizer, probe, tmp_path):
    recipe, marker = probe
    with pytest.raises(FileNotFoundError):
        dataset_module.load_dataset(str(tmp_path / "nowhere"), tokenizer, recipe)
    assert os.path.exists(marker)


def test_a_missing_test_split_fails_after_the_training_set(dataset_module, tokenizer, tmp_path, monkeypatch):
    from datasets import Dataset, DatasetDict

    path = str(tmp_path / "train_only")
    DatasetDict({"train": Dataset.from_dict({"question": ["q"], "answer": ["a"]})}).save_to_disk(path)
    built = []

    class RecordingDataset(dataset_module.VornixDataset):
        def __init__(self, data, *args, **kwargs):
            built.append(len(data))
            super().__init__(data, *args, **kwargs)

    monkeypatch.setattr(dataset_module, "VornixDataset", RecordingDataset)
    with pytest.raises(KeyError, match="test"):
        dataset_module.load_dataset(path, tokenizer, make_recipe(tmp_path / "recipe"))
    assert built == [1]
