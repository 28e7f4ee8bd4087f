"""A real Trainer run of a tiny Llama with a PEFT LoRA adapter (three CPU steps, evaluations forced at every
step end by an upload interval of 0) publishing its checkpoints through the kit's client to the loopback
platform."""

import io
import json
import os

import pandas

from vornix_sdk.dto.resource import VornixMetaState


def meta_of(revision):
    return json.loads(revision.files["meta.json"])


def test_five_revisions_from_start_to_end(checkpoint_run_result):
    revisions = checkpoint_run_result.platform.published("adapter-1")
    # training start, the evaluations forced after steps 1, 2 and 3, training end
    assert [meta_of(revision)["state"] for revision in revisions] == ["training"] * 4 + ["finished"]
    assert [meta_of(revision)["completed_steps"] for revision in revisions] == [0, 1, 2, 3, 3]
    assert all(meta_of(revision)["total_steps"] == 3 for revision in revisions)
    for revision in revisions:
        assert revision.record["state"] == "ready"
        assert revision.record["dependencies"] == [{"id": "base-model", "revision": "7", "type": "model"},
                                                   {"id": "recipe-1", "revision": "3", "type": "recipe"}]
    # the adapter points at the last revision, on the platform and in the callback
    last_id = revisions[-1].record["id"]
    assert checkpoint_run_result.platform.adapters["adapter-1"]["last_revision"] == last_id
    assert checkpoint_run_result.checkpoint.adapter.last_revision == last_id
    assert checkpoint_run_result.checkpoint.adapter.state is VornixMetaState.READY
    assert checkpoint_run_result.adapter.last_revision == revisions[0].record["id"]


def test_the_last_revision_carries_the_adapter_and_both_metrics_files(checkpoint_run_result):
    last = checkpoint_run_result.platform.published("adapter-1")[-1]
    assert {"adapter_model.safetensors", "adapter_config.json", "README.md", "meta.json",
            "_vornix/metrics/train_metrics.parquet", "_vornix/metrics/eval_metrics.parquet"} <= set(last.files)
    config = json.loads(last.files["adapter_config.json"])
    assert config["r"] == 2 and sorted(config["target_modules"]) == ["q_proj", "v_proj"]
    train = pandas.read_parquet(io.BytesIO(last.files["_vornix/metrics/train_metrics.parquet"]))
    evaluation = pandas.read_parquet(io.BytesIO(last.files["_vornix/metrics/eval_metrics.parquet"]))
    assert train["step"].tolist() == [1, 2, 3]
    assert evaluation["step"].tolist() == [1, 2, 3] and evaluation["eval_loss"].notna().all()
    # the first revision was saved before any entry existed
    first = checkpoint_run_result.platform.published("adapter-1")[0]
    assert not any(path.startswith("_vornix/") for path in first.files)


def test_each_upload_showed_its_task_and_the_display_ended_stopped(checkpoint_run_result):
    log = checkpoint_run_result.display_log
    uploading = [call for call in log.of("add_task") if call[1][0] == "[green]Uploading"]
    assert len(uploading) == 5
    removed = {call[1][0] for call in log.of("remove_task")}
    assert {call[3] for call in uploading} <= removed
    assert not checkpoint_run_result.stats.progress.live


def test_the_earlier_callback_does_nothing_during_training(checkpoint_run_result):
    assert checkpoint_run_result.earlier_client.calls == []
    assert not os.path.exists(checkpoint_run_result.earlier.output_dir)
