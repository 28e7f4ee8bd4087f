import os
from dataclasses import dataclass

import pytest
import torch

from support import chat_fixtures

os.environ["HF_HUB_OFFLINE"] = "1"


@pytest.fixture(scope="session", autouse=True)
def two_torch_threads():
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(before)


@dataclass
class Road:
    """A saved base model, a saved chat dataset (8 training rows) and its recipe; the
    same dataset with an empty training split."""

    model_path: str
    dataset_path: str
    recipe_path: str
    empty_dataset_path: str


@pytest.fixture(scope="session")
def road(tmp_path_factory):
    root = tmp_path_factory.mktemp("road")
    return Road(
        model_path=chat_fixtures.save_causal_lm(root / "model"),
        dataset_path=chat_fixtures.make_saved_dataset(root / "dataset", train_rows=8),
        recipe_path=chat_fixtures.make_recipe(root / "recipe"),
        empty_dataset_path=chat_fixtures.make_saved_dataset(root / "empty", train_rows=0),
    )
