"""The statistics module's earlier checkpoint callback: it publishes the recipe as a revision's only
dependency and its failure method swallows what fails, without a report."""

import json
import logging
import os

from transformers import TrainerState

from vornix_sdk.client import ApiClient
from vornix_sdk.dto.adapter import AdapterMeta
from vornix_sdk.dto.resource import VornixMetaState, VornixResourceRef


def test_a_save_publishes_with_the_recipe_alone(make_checkpoint):
    callback = make_checkpoint(earlier=True)
    callback.stats_callback.train_logs.add({"step": 1, "loss": 0.5})
    callback.save_and_upload(TrainerState(global_step=1, max_steps=2), final_upload=True)
    client = callback.client
    assert [name for name, *_ in client.calls] == ["post"] + ["upload_file"] * 3 + ["put", "put"]
    revision = client.calls[-2][1][1]
    assert revision.dependencies == [VornixResourceRef(id="rc", revision="rr", type="recipe")]
    assert callback.adapter.state is VornixMetaState.READY and callback.adapter.last_revision == "r1"
    with open(os.path.join(callback.output_dir, "meta.json")) as file:
        assert json.load(file)["state"] == "finished"


def test_the_failure_method_swallows_a_failing_platform_without_a_report(make_checkpoint, platform, caplog, capsys):
    platform.add_adapter("a1")
    callback = make_checkpoint(earlier=True, client=ApiClient(platform.base_url), adapter=AdapterMeta(id="a1"))
    last_save = callback.last_save
    platform.fail_at(2)  # the first file
    with caplog.at_level(logging.INFO):
        assert callback.trigger_final_upload_on_error(TrainerState(global_step=2, is_world_process_zero=False)) \
            is None
    assert caplog.records == [] and capsys.readouterr() == ("", "")
    # what the failed save left stays: the state file, the unfinished revision, the upload task
    with open(os.path.join(callback.output_dir, "meta.json")) as file:
        assert json.load(file)["state"] == "failed"
    (revision,) = platform.published("a1")
    assert revision.record["state"] == "pending" and callback.last_save == last_save
    (task,) = callback.stats_callback.progress.tasks_state.values()
    assert task["description"] == "[green]Uploading" and task["completed"] == 0
