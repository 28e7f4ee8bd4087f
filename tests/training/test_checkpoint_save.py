"""One checkpoint save: the model, the metrics files (read back with pandas), the state file's exact bytes,
the overall state and display stop for each combination of flags, and a state file that is either whole or
untouched."""

import datetime
import logging
import os
import types

import pandas
import pytest
from transformers import TrainerState

from vornix_sdk.fast.train.callbacks import statistic, upload

from support.clock import Clock


MOMENT = datetime.datetime(2026, 12, 26, 12, 0, 5, 250000)


def metrics_dir(callback):
    return os.path.join(callback.output_dir, "_vornix", "metrics")


def frame(callback, name):
    return pandas.read_parquet(os.path.join(metrics_dir(callback), name))


def meta_bytes(callback):
    with open(os.path.join(callback.output_dir, "meta.json"), "rb") as file:
        return file.read()


class Recorder:
    """Replaces `_upload_to_vornix` on an instance: records its keywords."""

    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)


@pytest.fixture
def saving(make_checkpoint):
    """A checkpoint callback of the upload module whose upload is recorded, not made."""
    callback = make_checkpoint()
    callback._upload_to_vornix = Recorder()
    return callback


def test_save_writes_the_model_and_the_metrics_files(saving):
    stats = saving.stats_callback
    stats.train_logs.add({"step": 1, "loss": 0.5, "timestamp": 1.0})
    stats.train_logs.add({"step": 2, "loss": 0.25, "extra": "x", "timestamp": 2.0})
    stats.eval_logs.add({"step": 2, "eval_loss": 0.75})
    stats.gpu_logs[1].add({"step": 2, "memory": 10, "gpu_index": "stale"})
    stats.gpu_logs[0].add({"step": 2, "memory": 20})
    stats.layer_logs["model.q_proj"].add({"step": 2, "norm": 1.5})

    saving.save_and_upload(TrainerState(global_step=2, max_steps=4))

    assert stats.model.saved_to == [saving.output_dir]
    assert os.path.isfile(os.path.join(saving.output_dir, "model.bin"))
    train = frame(saving, "train_metrics.parquet")
    assert list(train.columns) == ["step", "loss", "timestamp", "extra"]  # union of keys, as pandas builds it
    assert train["step"].tolist() == [1, 2] and train["extra"].isna().tolist() == [True, False]
    assert frame(saving, "eval_metrics.parquet").to_dict("records") == [{"step": 2, "eval_loss": 0.75}]
    # GPU entries in the mapping's order, the key set (or overwritten) on the stored entries themselves
    gpu = frame(saving, "gpu_metrics.parquet")
    assert gpu.to_dict("records") == [{"step": 2, "memory": 10, "gpu_index": 1},
                                      {"step": 2, "memory": 20, "gpu_index": 0}]
    assert [list(entry) for entry in stats.gpu_logs[0].to_list()] == [["step", "memory", "gpu_index"]]
    assert list(frame(saving, "layer_metrics.parquet").columns) == ["step", "norm", "layer_name"]
    assert stats.layer_logs["model.q_proj"].to_list()[0]["layer_name"] == "model.q_proj"

    saving.save_and_upload(TrainerState(global_step=3, max_steps=4))
    assert list(frame(saving, "gpu_metrics.parquet").columns) == ["step", "memory", "gpu_index"]


def test_files_are_written_only_for_entries_and_earlier_files_stay(saving, monkeypatch):
    stats = saving.stats_callback
    stats.train_logs.add({"step": 1, "loss": 0.5})
    saving.save_and_upload(TrainerState(global_step=1))
    assert sorted(os.listdir(metrics_dir(saving))) == ["train_metrics.parquet"]
    before = frame(saving, "train_metrics.parquet")

    # a bundle without train entries and without the "gpu" and "layers" members
    monkeypatch.setattr(stats, "get_all_metrics", lambda: {"train": [], "eval": None})
    saving.save_and_upload(TrainerState(global_step=2))
    assert sorted(os.listdir(metrics_dir(saving))) == ["train_metrics.parquet"]
    assert frame(saving, "train_metrics.parquet").equals(before)
    assert b'"completed_steps": 2' in meta_bytes(saving)


def state_without_max_steps():
    return types.SimpleNamespace(global_step=1)


class RaisingMaxSteps:
    global_step = 1

    @property
    def max_steps(self):
        raise RuntimeError("no plan")


@pytest.mark.parametrize("state_obj, overall, error, moment, expected", [
    (TrainerState(global_step=2, max_steps=3), "training", None, MOMENT,
     b'{"state": "training", "timestamp": "2026-12-26T12:00:05.250000+00:00", "completed_steps": 2, '
     b'"total_steps": 3}'),
    (TrainerState(global_step=0, max_steps=0), "finished", "", MOMENT.replace(microsecond=0),
     b'{"state": "finished", "timestamp": "2026-12-26T12:00:05+00:00", "completed_steps": 0, "total_steps": 0}'),
    (TrainerState(global_step=1, max_steps=None), "failed", "caf\u00e9 \U0001f600", MOMENT,
     b'{"state": "failed", "timestamp": "2026-12-26T12:00:05.250000+00:00", "completed_steps": 1, '
     b'"total_steps": "unknown", "error": "caf\\u00e9 \\ud83d\\ude00"}'),
    (state_without_max_steps(), "training", None, MOMENT,
     b'{"state": "training", "timestamp": "2026-12-26T12:00:05.250000+00:00", "completed_steps": 1, '
     b'"total_steps": "unknown"}'),
    (RaisingMaxSteps(), "training", None, MOMENT,
     b'{"state": "training", "timestamp": "2026-12-26T12:00:05.250000+00:00", "completed_steps": 1, '
     b'"total_steps": "unknown"}'),
])
@pytest.mark.parametrize("earlier", [False, True])
def test_state_file_bytes(make_checkpoint, monkeypatch, earlier, state_obj, overall, error, moment, expected):
    callback = make_checkpoint(earlier=earlier)
    monkeypatch.setattr(statistic if earlier else upload, "datetime", Clock(moment))
    os.makedirs(callback.output_dir)
    assert callback._update_meta(state_obj, overall, error) is None
    assert meta_bytes(callback) == expected
    assert os.listdir(callback.output_dir) == ["meta.json"]


class Text(str):
    pass


@pytest.mark.parametrize("overall, error", [(None, None), (Text("training"), None), ("training", b"bytes")])
def test_state_file_arguments_are_exact_texts(saving, overall, error):
    with pytest.raises(TypeError, match="has incorrect type"):
        saving._update_meta(TrainerState(), overall, error)
    assert not os.path.exists(saving.output_dir)


@pytest.mark.parametrize("final_upload, failed_upload, state, stopped", [
    (False, False, "training", False),
    (True, False, "finished", True),
    (False, True, "failed", False),
    (True, True, "failed", True),
    (1, False, "finished", True),
])
def test_flags(saving, final_upload, failed_upload, state, stopped):
    progress = saving.stats_callback.progress
    progress.start()
    before = datetime.datetime.now(datetime.timezone.utc)
    saving.save_and_upload(TrainerState(global_step=1), final_upload=final_upload, failed_upload=failed_upload)
    assert f'"state": "{state}"'.encode() in meta_bytes(saving)
    (received,) = saving._upload_to_vornix.calls
    assert received == {"final_upload": final_upload} and type(received["final_upload"]) is type(final_upload)
    assert progress.live is not stopped
    assert [name for name, *_ in saving.stats_callback.display_log.of("stop")] == (["stop"] if stopped else [])
    assert saving.last_save >= before


def test_a_failed_step_ends_the_save(saving, monkeypatch):
    saving.stats_callback.train_logs.add({"step": 1, "loss": 0.5})
    saving.save_and_upload(TrainerState(global_step=1))
    old_meta, last_save = meta_bytes(saving), saving.last_save

    def refuse(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(pandas.DataFrame, "to_parquet", refuse)
    with pytest.raises(OSError, match="disk full"):
        saving.save_and_upload(TrainerState(global_step=2))
    assert meta_bytes(saving) == old_meta and saving.last_save == last_save
    assert len(saving._upload_to_vornix.calls) == 1


# ---------------------------------------------------------------------------
# The state file is whole or untouched
# ---------------------------------------------------------------------------

def unencodable_state():
    return types.SimpleNamespace(global_step=object(), max_steps=3, is_world_process_zero=True)


def test_a_state_file_that_cannot_be_encoded_publishes_nothing(make_checkpoint, caplog):
    callback = make_checkpoint()
    callback.save_and_upload(TrainerState(global_step=1, max_steps=3))
    old_meta, last_save, calls = meta_bytes(callback), callback.last_save, list(callback.client.calls)

    with caplog.at_level(logging.ERROR):
        assert callback.on_evaluate(None, unencodable_state(), None, {}) is None
    assert meta_bytes(callback) == old_meta
    assert not [name for name in os.listdir(callback.output_dir) if name.startswith(".")]
    assert callback.client.calls == calls and callback.last_save == last_save
    text = "Object of type object is not JSON serializable"
    assert [(record.name, record.levelno, record.getMessage()) for record in caplog.records] == [
        ("root", logging.ERROR, f"Failed to write meta.json: {text}"),
        ("root", logging.ERROR, f"Could not save intermediate training state: {text}"),
    ]


def test_a_state_file_that_cannot_replace_the_old_one(saving, caplog):
    os.makedirs(os.path.join(saving.output_dir, "meta.json", "in_the_way"))
    with caplog.at_level(logging.ERROR), pytest.raises(OSError) as raised:
        saving.save_and_upload(TrainerState(global_step=1))
    assert saving._upload_to_vornix.calls == []
    assert sorted(os.listdir(saving.output_dir)) == ["_vornix", "meta.json", "model.bin"]
    assert [record.getMessage() for record in caplog.records] == [f"Failed to write meta.json: {raised.value}"]


def test_the_earlier_callback_stops_a_failed_state_file_without_a_report(make_checkpoint, caplog, capsys):
    callback = make_checkpoint(earlier=True)
    with caplog.at_level(logging.DEBUG), pytest.raises(TypeError, match="not JSON serializable"):
        callback.save_and_upload(unencodable_state())
    assert callback.client.calls == [] and not os.path.exists(os.path.join(callback.output_dir, "meta.json"))
    assert sorted(os.listdir(callback.output_dir)) == ["_vornix", "model.bin"]
    assert caplog.records == [] and capsys.readouterr() == ("", "")
