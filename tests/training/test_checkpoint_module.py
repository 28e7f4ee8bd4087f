"""The two checkpoint callback classes as modules define them: the upload module's bindings, both classes'
members, signatures and documentation, and their construction with its refusals."""

import datetime
import glob
import inspect
import json
import logging
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pandas
import pytest
import transformers

from vornix_sdk.dto import adapter as adapter_records, resource
from vornix_sdk.fast.train.callbacks import statistic, upload

UPLOAD_BINDINGS = [
    ("glob", glob.glob), ("os", os), ("datetime", datetime.datetime), ("timezone", datetime.timezone),
    ("logging", logging), ("TrainerCallback", transformers.TrainerCallback),
    ("TrainingArguments", transformers.TrainingArguments), ("TrainerState", transformers.TrainerState),
    ("TrainerControl", transformers.TrainerControl),
    ("StatisticsCollectionCallback", statistic.StatisticsCollectionCallback),
    ("AdapterMeta", adapter_records.AdapterMeta), ("AdapterRevision", adapter_records.AdapterRevision),
    ("VornixMetaState", resource.VornixMetaState), ("VornixRevisionState", resource.VornixRevisionState),
    ("VornixResourceRef", resource.VornixResourceRef), ("pd", pandas), ("json", json),
]


def test_upload_module_bindings():
    for name, value in UPLOAD_BINDINGS:
        assert getattr(upload, name) is value, name


def test_upload_module_does_not_load_without_the_statistics_module():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys
        sys.modules["vornix_sdk.fast.train.callbacks.statistic"] = None
        try:
            import vornix_sdk.fast.train.callbacks.upload
        except ImportError as error:
            print(type(error).__name__, "vornix_sdk.fast.train.callbacks.upload" in sys.modules)
    """)], capture_output=True, text=True, env={**os.environ, "HF_HUB_OFFLINE": "1"})
    assert (done.returncode, done.stdout) == (0, "ModuleNotFoundError False\n"), done.stderr


@pytest.mark.parametrize("cls, members", [
    (upload.CheckpointAndUploadCallback,
     ["__init__", "_update_meta", "on_step_end", "on_evaluate", "on_train_end", "on_train_begin", "save_and_upload",
      "_upload_to_vornix", "trigger_final_upload_on_error"]),
    (statistic.CheckpointAndUploadCallback,
     ["__init__", "_update_meta", "_upload_to_vornix", "save_and_upload", "trigger_final_upload_on_error"]),
])
def test_class_members(cls, members):
    assert cls.__bases__ == (transformers.TrainerCallback,)
    assert [name for name in vars(cls) if not name.startswith("__") or name == "__init__"] == members
    # the hooks it does not override are the base's own
    for hook in ("on_log", "on_epoch_end", "on_prediction_step") + (
            () if cls is upload.CheckpointAndUploadCallback else ("on_train_begin", "on_evaluate", "on_step_end")):
        assert getattr(cls, hook) is getattr(transformers.TrainerCallback, hook)
    assert "meta.json" in cls.__doc__
    assert '"failed"' in cls.trigger_final_upload_on_error.__doc__


HOOK = "self, args: 'TrainingArguments', state: 'TrainerState', control: 'TrainerControl'"
TAIL = ("stats_callback: 'StatisticsCollectionCallback', output_dir: 'str' = './checkpoint', "
        "upload_interval_minutes: 'int' = 5")
SHARED = [
    ("_update_meta", "(self, state_obj, overall_state: 'str', error: 'str' = None)"),
    ("save_and_upload", "(self, state: 'TrainerState', final_upload: 'bool' = False, failed_upload: 'bool' = False)"),
    ("_upload_to_vornix", "(self, final_upload: 'bool' = False)"),
    ("trigger_final_upload_on_error", "(self, state: 'TrainerState')"),
]


@pytest.mark.parametrize("cls, name, signature", [
    (upload.CheckpointAndUploadCallback, "__init__",
     f"(self, client, adapter, recipe_id, recipe_revision, model_id, model_revision, {TAIL})"),
    (upload.CheckpointAndUploadCallback, "on_step_end", f"({HOOK}, **kwargs)"),
    (upload.CheckpointAndUploadCallback, "on_evaluate", f"({HOOK}, metrics, **kwargs)"),
    (upload.CheckpointAndUploadCallback, "on_train_end", f"({HOOK}, **kwargs)"),
    (upload.CheckpointAndUploadCallback, "on_train_begin", "(self, args, state, control, **kwargs)"),
    *[(upload.CheckpointAndUploadCallback, name, signature) for name, signature in SHARED],
    (statistic.CheckpointAndUploadCallback, "__init__", f"(self, client, adapter, recipe_id, recipe_revision, {TAIL})"),
    *[(statistic.CheckpointAndUploadCallback, name, signature) for name, signature in SHARED],
])
def test_signatures(cls, name, signature):
    assert str(inspect.signature(getattr(cls, name))) == signature


def test_on_evaluate_needs_its_metrics(make_checkpoint):
    callback = make_checkpoint()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'metrics'"):
        callback.on_evaluate(None, None, None)


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

def test_upload_construction_stores_its_arguments(make_checkpoint, make_callback):
    before = datetime.datetime.now(datetime.timezone.utc)
    record = adapter_records.AdapterMeta(id="a1")
    callback = make_checkpoint(adapter=record)
    assert list(vars(callback)) == ["client", "adapter", "stats_callback", "output_dir", "upload_interval_minutes",
                                    "last_save", "recipe_id", "recipe_revision", "model_id", "model_revision"]
    assert callback.adapter is record and callback.upload_interval_minutes == 5
    assert (callback.recipe_id, callback.recipe_revision, callback.model_id, callback.model_revision) == \
        ("rc", "rr", "mo", "mr")
    assert callback.last_save.tzinfo is datetime.timezone.utc
    assert before <= callback.last_save <= datetime.datetime.now(datetime.timezone.utc)
    # nothing is created on disk
    assert not os.path.exists(callback.output_dir)

    stats = make_callback()
    default = upload.CheckpointAndUploadCallback("client", record, "rc", "rr", "mo", "mr", stats)
    assert (default.output_dir, default.upload_interval_minutes) == ("./checkpoint", 5)


def test_earlier_construction(make_checkpoint, make_callback):
    callback = make_checkpoint(earlier=True)
    assert list(vars(callback)) == ["client", "adapter", "stats_callback", "output_dir", "upload_interval_minutes",
                                    "last_save", "recipe_id", "recipe_revision"]
    stats = make_callback()
    positional = statistic.CheckpointAndUploadCallback("client", "adapter", "rc", "rr", stats, "out", 7)
    assert (positional.output_dir, positional.upload_interval_minutes) == ("out", 7)
    for keyword in ("model_id", "model_revision"):
        with pytest.raises(TypeError, match=f"got an unexpected keyword argument '{keyword}'"):
            statistic.CheckpointAndUploadCallback("client", "adapter", "rc", "rr", stats, **{keyword: "m"})


class Text(str):
    pass


@pytest.mark.parametrize("cls", [upload.CheckpointAndUploadCallback, statistic.CheckpointAndUploadCallback])
@pytest.mark.parametrize("keyword, value, error, message", [
    ("output_dir", None, TypeError, "Argument 'output_dir' has incorrect type (expected str, got NoneType)"),
    ("output_dir", pathlib.Path("out"), TypeError, "Argument 'output_dir' has incorrect type (expected str, got "
                                                    "PosixPath)"),
    ("output_dir", Text("out"), TypeError, "Argument 'output_dir' has incorrect type (expected str, got Text)"),
    ("output_dir", "", ValueError, "output_dir must not be empty"),
    ("upload_interval_minutes", True, TypeError,
     "Argument 'upload_interval_minutes' has incorrect type (expected int, got bool)"),
    ("upload_interval_minutes", 5.0, TypeError,
     "Argument 'upload_interval_minutes' has incorrect type (expected int, got float)"),
    ("upload_interval_minutes", np.int64(5), TypeError,
     "Argument 'upload_interval_minutes' has incorrect type (expected int, got numpy.int64)"),
    ("upload_interval_minutes", None, TypeError,
     "Argument 'upload_interval_minutes' has incorrect type (expected int, got NoneType)"),
])
def test_construction_refusals_store_nothing(cls, keyword, value, error, message):
    callback = cls.__new__(cls)
    leading = ["client", "adapter", "rc", "rr"] + (["mo", "mr"] if cls is upload.CheckpointAndUploadCallback else [])
    with pytest.raises(error) as raised:
        callback.__init__(*leading, "stats", **{keyword: value})
    assert str(raised.value) == message
    assert vars(callback) == {}
