"""Classes of a module object imported earlier keep working after the module is imported again.

Each case runs in a child process: importing a module again makes its new module object the one
the extension's own threads read their globals from, which must not leak into other tests."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

TESTS = pathlib.Path(__file__).parent.parent

# Statements run with `first` (the module object imported first) and `second` (the one imported
# after removing it from sys.modules); each uses a class of `first` whose methods call super().
CASES = {
    "vornix_sdk.fast.progress": "assert first.CustomLossColumn().text_format.startswith('[bold red]Loss')",
    "vornix_sdk.fast.meterprev": "assert first.CustomLossColumn('{task}').text_format == '{task}'",
    "vornix_sdk.fast.train.callbacks.statistic": """
        stats = first.StatisticsCollectionCallback(model=None)
        assert stats.current_step == 0
        assert first.CheckpointAndUploadCallback(None, None, "rc", "rr", stats, "out").recipe_id == "rc"
        """,
    "vornix_sdk.fast.train.callbacks.upload": """
        checkpoint = first.CheckpointAndUploadCallback(None, None, "rc", "rr", "mo", "mr", None, "out")
        assert checkpoint.recipe_id == "rc"
        """,
    "vornix_sdk.fast.train.dataset": """
        from support import chat_fixtures
        collator = first.VornixDataCollator(chat_fixtures.make_tokenizer(), chat_fixtures.RESPONSE_TEMPLATE)
        assert collator.response_template == chat_fixtures.RESPONSE_TEMPLATE
        """,
    # a built-in method of each module object's class, a shared stride cache, each pass's own globals
    "vornix_sdk.fast.train.stepthin": """
        old, new = first.AdaptiveLogBuffer(max_size=2), second.AdaptiveLogBuffer(max_size=5)
        for step in range(8):
            old.add({"step": step})
            new.add({"step": step})
        assert [e["step"] for e in old.logs] == [0, 4] and old.skip_factor == 4
        assert [e["step"] for e in new.logs] == [0, 2, 4, 6] and new.skip_factor == 2
        """,
}

# The scorers' DummyModel is made by their demonstration, the module's code run as the main
# program: run twice, the first run's class is used.
DEMONSTRATION = """
    import contextlib, io, torch
    main = sys.modules["__main__"]
    with contextlib.redirect_stdout(io.StringIO()):
        first._main()
        earlier = main.DummyModel
        second._main()
    assert main.DummyModel is not earlier
    out = earlier()(torch.ones(2, 10))
    assert out.__module__ == "__main__" and out.loss.dim() == 0
    """
CASES["vornix_sdk.fast.train.layer_scorer.gradient"] = DEMONSTRATION
CASES["vornix_sdk.fast.train.layer_scorer.fwdprobe"] = DEMONSTRATION


@pytest.mark.parametrize("module", CASES)
def test_classes_of_the_first_module_object_work_after_a_second_import(module, tmp_path):
    code = "\n".join([
        "import importlib, sys",
        f"sys.path.insert(0, {str(TESTS)!r})",
        f"first = importlib.import_module({module!r})",
        f"del sys.modules[{module!r}]",
        f"second = importlib.import_module({module!r})",
        "assert second is not first",
        textwrap.dedent(CASES[module]).strip(),
        "print('used')",
    ])
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=180, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "used"
