import json
import os
import re

import pytest

from support import chat_fixtures
from support.chat_fixtures import make_recipe


@pytest.fixture
def feedprep():
    import vornix_sdk.fast.train.feedprep as module

    return module


@pytest.fixture
def raw_dataset(tmp_path, monkeypatch):
    """A directory of JSON-lines files that datasets.load_dataset reads offline, with its cache in tmp."""
    import datasets

    monkeypatch.setattr(datasets.config, "HF_DATASETS_CACHE", str(tmp_path / "cache"))
    directory = tmp_path / "raw"
    directory.mkdir()
    with open(directory / "train.jsonl", "w", encoding="utf-8") as f:
        for row in chat_fixtures.chat_rows(3):
            f.write(json.dumps(row) + "\n")
    return str(directory)


def test_module_bindings(feedprep):
    import datasets
    from vornix_sdk.fast.inspect import load_code_from_string

    assert feedprep.load_dataset is datasets.load_dataset
    assert feedprep.load_code_from_string is load_code_from_string


def test_a_good_recipe_and_dataset_give_none(feedprep, raw_dataset, tmp_path, monkeypatch):
    calls = []
    real = feedprep.load_code_from_string

    def recording(*args, **kwargs):
        calls.append((args, sorted(kwargs)))
        return real(*args, **kwargs)

    monkeypatch.setattr(feedprep, "load_code_from_string", recording)
    recipe = make_recipe(tmp_path / "recipe", meta={"fn_name": "to_chat", "other": [1, 2]})
    assert feedprep.get_data_loaders(raw_dataset, recipe) is None
    assert feedprep.get_data_loaders(dataset_path=raw_dataset, recipe_path=recipe) is None
    assert calls == [((), ["function_name", "source_code"])] * 2


def test_a_dataset_path_that_is_not_accepted_fails_after_compiling(feedprep, tmp_path, monkeypatch):
    compiled = []
    real = feedprep.load_code_from_string
    monkeypatch.setattr(feedprep, "load_code_from_string", lambda **kw: compiled.append(real(**kw)))
    empty = tmp_path / "empty"
    empty.mkdir()
    from datasets.data_files import EmptyDatasetError

    message = re.escape(f"The directory at {empty} doesn't contain any data files")
    with pytest.raises(EmptyDatasetError, match=f"^{message}$") as raised:
        feedprep.get_data_loaders(str(empty), make_recipe(tmp_path / "recipe"))
    assert type(raised.value) is EmptyDatasetError  # the loader's own error, unchanged
    assert len(compiled) == 1 and callable(compiled[0])
