"""What the statistics module binds when it loads, and how its callback class introspects."""

import collections
import datetime
import glob
import inspect
import json
import math
import os
import subprocess
import sys
import textwrap
import typing

import pandas
import pytest
import rich.console
import rich.panel
import rich.progress
import transformers

from vornix_sdk.dto import adapter, resource
from vornix_sdk.fast import progress
from vornix_sdk.fast.train import stepthin
from vornix_sdk.fast.train.callbacks import statistic
from vornix_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from vornix_sdk.utils import trainlogs

BINDINGS = [
    ("TrainerCallback", transformers.TrainerCallback), ("TrainerState", transformers.TrainerState),
    ("TrainerControl", transformers.TrainerControl), ("TrainingArguments", transformers.TrainingArguments),
    ("Console", rich.console.Console), ("Panel", rich.panel.Panel),
    ("ProgressWrapper", progress.ProgressWrapper), ("CustomLossColumn", progress.CustomLossColumn),
    *[(name, getattr(rich.progress, name)) for name in ("SpinnerColumn", "TextColumn", "TimeElapsedColumn",
                                                          "TimeRemainingColumn", "BarColumn", "TaskProgressColumn")],
    ("AdaptiveLogBuffer", stepthin.AdaptiveLogBuffer), ("defaultdict", collections.defaultdict),
    ("datetime", datetime.datetime), ("timezone", datetime.timezone),
    ("log_gpu_utilization", trainlogs.log_gpu_utilization), ("Dict", typing.Dict), ("Any", typing.Any),
    ("math", math), ("AdapterMeta", adapter.AdapterMeta), ("AdapterRevision", adapter.AdapterRevision),
    ("VornixMetaState", resource.VornixMetaState), ("VornixRevisionState", resource.VornixRevisionState),
    ("VornixResourceRef", resource.VornixResourceRef), ("glob", glob.glob), ("os", os), ("pd", pandas),
    ("json", json),
]


def test_bindings():
    for name, value in BINDINGS:
        assert getattr(statistic, name) is value, name


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env={**os.environ, "HF_HUB_OFFLINE": "1"})


def test_loading_prints_nothing_and_creates_no_display():
    done = run_python("""
        import os
        from vornix_sdk.fast.train.callbacks import statistic
        assert statistic.ProgressWrapper._instance is None
        print("loaded")
    """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "loaded\n", "")


def test_a_failed_import_stops_the_module_with_its_own_error():
    # one interpreter for every case: after each failure the module is imported afresh
    done = run_python("""
        import importlib, sys
        def attempt():
            try:
                importlib.import_module("vornix_sdk.fast.train.callbacks.statistic")
            except ImportError as error:
                assert "vornix_sdk.fast.train.callbacks.statistic" not in sys.modules
                print(type(error).__name__, error)
        for blocked in ["vornix_sdk.utils.trainlogs", "vornix_sdk.dto.resource", "pandas"]:
            kept = sys.modules.pop(blocked, None)
            sys.modules[blocked] = None
            attempt()
            del sys.modules[blocked]
            if kept is not None:
                sys.modules[blocked] = kept
        import vornix_sdk.dto.adapter as adapter
        del adapter.AdapterRevision
        attempt()
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        *[f"ModuleNotFoundError import of {name} halted; None in sys.modules"
          for name in ("vornix_sdk.utils.trainlogs", "vornix_sdk.dto.resource", "pandas")],
        "ImportError cannot import name 'AdapterRevision' from 'vornix_sdk.dto.adapter' "
        f"({os.path.abspath(adapter.__file__)})",
    ]


def test_class_members_and_doc():
    cls = StatisticsCollectionCallback
    assert cls.__bases__ == (transformers.TrainerCallback,)
    assert cls.__module__ == "vornix_sdk.fast.train.callbacks.statistic"
    assert [name for name in vars(cls) if not name.startswith("__") or name == "__init__"] == [
        "__init__", "_should_skip_log_entry", "_should_log_entry_in_buffer", "on_train_begin", "on_step_end",
        "on_log", "on_evaluate", "on_prediction_step", "on_train_end", "get_all_metrics"]
    assert cls.__doc__ == (
        "\n    Collects training, evaluation, GPU usage, and (optionally) layer stats in adaptive log buffers.\n"
        "    Displays a progress bar showing training progress and loss.\n"
        "    All timestamps are in UTC.\n    ")
    # the hooks it does not override are the base's own
    assert cls.on_epoch_end is transformers.TrainerCallback.on_epoch_end


HOOK = "self, args: 'TrainingArguments', state: 'TrainerState', control: 'TrainerControl'"


@pytest.mark.parametrize("name, signature", [
    ("__init__", "(self, model, track_layer_stats: 'bool' = True, log_layer_stats_every: 'int' = 200, "
                 "log_gpu_every: 'int' = 50, max_train_logs: 'int' = 4000, max_eval_logs: 'int' = 500, "
                 "max_layer_logs: 'int' = 500, max_gpu_logs: 'int' = 2000, console: 'Console' = None)"),
    ("_should_skip_log_entry", "(self, log_entry)"),
    ("_should_log_entry_in_buffer", "(self, log_entry, buffer)"),
    ("on_train_begin", f"({HOOK}, **kwargs)"),
    ("on_step_end", f"({HOOK}, **kwargs)"),
    ("on_log", f"({HOOK}, logs=None, **kwargs)"),
    ("on_evaluate", f"({HOOK}, metrics, **kwargs)"),
    ("on_prediction_step", f"({HOOK}, eval_dataloader, **kwargs)"),
    ("on_train_end", f"({HOOK}, **kwargs)"),
    ("get_all_metrics", "(self) -> 'Dict[str, Any]'"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(StatisticsCollectionCallback, name))) == signature
