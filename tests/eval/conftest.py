import os
from types import SimpleNamespace

import pytest
import rich
import torch

from support import chat_fixtures, eval_model
from support.consoles import recording_console

# Nothing here may reach the network; tiny models run fastest on one thread.
os.environ["HF_HUB_OFFLINE"] = "1"
torch.set_num_threads(1)


@pytest.fixture(scope="session")
def run_module():
    import vornix_sdk.fast.eval.run as module

    return module


@pytest.fixture(scope="session")
def eval_files(tmp_path_factory):
    """Paths of the one-word model and its adapter, of the prompt-following model and its
    adapter, a saved dataset (4 training and 8 test rows) and a recipe."""
    directory = tmp_path_factory.mktemp("evaluation")
    model_path, adapter_path = eval_model.save_model_and_adapter(directory)
    following_model, following_adapter = eval_model.save_prompt_following_model_and_adapter(directory / "following")
    return SimpleNamespace(
        model=model_path,
        adapter=adapter_path,
        following_model=following_model,
        following_adapter=following_adapter,
        dataset=chat_fixtures.make_saved_dataset(directory / "data", train_rows=4, test_rows=8),
        recipe=chat_fixtures.make_recipe(directory / "recipe"),
        run_dir=str(directory / "run"),
    )


@pytest.fixture
def console_text(monkeypatch):
    """Rich's default console, which the module prints to, replaced by a recording one (support.consoles);
    console_text() is what it got so far."""
    console = recording_console()
    monkeypatch.setattr(rich, "_console", console)
    return lambda: console.export_text(clear=False)


@pytest.fixture
def exit_handlers(run_module, monkeypatch):
    """The module's exit-handler registrations, collected instead of registered; each
    collected cleanup runs at teardown, so no live display outlives its test."""
    registered = []
    monkeypatch.setattr(run_module, "atexit", SimpleNamespace(register=registered.append))
    yield registered
    for cleanup in registered:
        cleanup()


@pytest.fixture
def eval_args():
    """eval_args(**fields): the kit's evaluation arguments for a quick single-precision run."""
    from vornix_sdk.dto.evaluation import EvalArgs

    def make(**fields):
        return EvalArgs(**{"batch_size": 2, "dtype": None, "num_beams": 1, "max_new_tokens": 30, **fields})

    return make
