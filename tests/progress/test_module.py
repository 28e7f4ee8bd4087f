"""What the two display modules bind when they load, and how their classes introspect."""

import inspect
import os
import re
import subprocess
import sys
import textwrap

import pytest
import tqdm
from rich.console import Console
from rich.progress import Progress, TextColumn

from vornix_sdk.fast import meterprev, progress


def test_bindings():
    for module in (progress, meterprev):
        assert (module.os, module.re, module.Progress, module.TextColumn, module.Console, module.tqdm) == (
            os, re, Progress, TextColumn, Console, tqdm.tqdm)
        assert module.ProgressWrapper.__bases__ == (object,)
        assert module.CustomLossColumn.__bases__ == (TextColumn,)
        assert module.CustomLossColumn.__doc__ == (
            "Custom column for displaying loss values that works with both Rich and tqdm.")


def test_loading_creates_no_display_and_reads_no_environment():
    code = textwrap.dedent("""
        import logging, os, rich.console, rich.progress, tqdm, typing
        os.environ = None  # from here on any read of the environment fails
        from vornix_sdk.fast import progress, meterprev
        assert progress.ProgressWrapper._instance is None and meterprev.ProgressWrapper._instance is None
        assert logging.getLogger().handlers == []
    """)
    subprocess.run([sys.executable, "-c", code], check=True, env={**os.environ, "USE_TQDM": "1"})


def members(cls):
    return [name for name in vars(cls) if not name.startswith("__") or name in ("__new__", "__init__")]


def test_wrapper_members_docs_and_defaults():
    wrapper = progress.ProgressWrapper
    assert members(wrapper) == ["_instance", "__new__", "__init__", "start", "stop", "_clean_rich_markup",
                                "_ensure_all_fields_present", "add_task", "_recreate_tqdm_if_needed",
                                "_format_description", "update", "_update_display", "get_task_progress",
                                "remove_task"]
    assert wrapper.__doc__ == (
        "\n    A wrapper class that implements Rich Progress API but can fall back to tqdm.\n"
        "    Maintains multiple task states and handles attribute switching correctly.\n"
        "    Automatically discovers and manages additional fields across all tasks.\n    ")
    assert wrapper.add_task.__doc__ == ("\n        Add a new task with the given description and total steps.\n"
                                        "        Automatically handles all fields across tasks.\n        ")
    assert wrapper.update.__doc__ == ("\n        Update task state with improved attribute handling.\n"
                                      "        Automatically discovers and manages new fields across all tasks.\n"
                                      "        ")
    assert wrapper.remove_task.__doc__ == "Remove a task's state and clear the display if it was active."
    assert wrapper._update_display.__doc__ == "Update progress display with improved attribute handling."

    earlier = meterprev.ProgressWrapper
    assert members(earlier) == ["_instance", "__new__", "__init__", "start", "stop", "_clean_rich_markup",
                                "add_task", "update", "remove_task", "get_task_progress"]
    assert earlier.__doc__ == ("A wrapper class that implements Rich Progress API but can fall back to tqdm.\n"
                               "Switch between Rich and tqdm using the USE_TQDM environment variable.")
    assert earlier._clean_rich_markup.__doc__ == "Remove Rich formatting tags and color codes from text."
    assert earlier.get_task_progress.__doc__ == "Get the current progress of a task."


@pytest.mark.parametrize(
    "function, signature",
    [
        (progress.ProgressWrapper.__init__, "(self, *progress_args, console=None, **progress_kwargs)"),
        (progress.ProgressWrapper.__new__, "(cls, *args, **kwargs)"),
        (progress.ProgressWrapper.add_task, "(self, description, total=100, **kwargs)"),
        (progress.ProgressWrapper.update, "(self, task_id, advance=None, **kwargs)"),
        (progress.ProgressWrapper._clean_rich_markup, "(text)"),
        (progress.ProgressWrapper._format_description, "(self, task_state)"),
        (meterprev.ProgressWrapper.__init__, "(self, *progress_args, console=None, **progress_kwargs)"),
        (meterprev.ProgressWrapper.add_task, "(self, description, total=100.0, **kwargs)"),
        (meterprev.ProgressWrapper.update, "(self, task_id, advance=None, **kwargs)"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
