"""The upload module's trainer hooks and failure method: the interval rule, the process test, the failure
table with its log lines, re-raises and display stop, and what a failing platform call leaves behind."""

import datetime
import logging

import pytest
from transformers import TrainerControl, TrainerState

from vornix_sdk.client import ApiClient
from vornix_sdk.dto.adapter import AdapterMeta
from vornix_sdk.dto.resource import VornixMetaState
from vornix_sdk.fast.train.callbacks import upload

from support.clock import Clock

UTC = datetime.timezone.utc
T0 = datetime.datetime(2026, 12, 26, 12, 0, 0, tzinfo=UTC)


class SaveRecorder:
    """Replaces `save_and_upload` on an instance: records (args, kwargs), raises `error` when given."""

    def __init__(self, error=None):
        self.calls = []
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error


def state(world_zero=True, step=1):
    return TrainerState(global_step=step, max_steps=3, is_world_process_zero=world_zero)


@pytest.mark.parametrize("minutes, elapsed, forced", [
    (5, 300, False),  # the limit itself does not fire
    (5, 300.000001, True),
    (5, 299, False),
    (0, 0, False),
    (0, 0.000001, True),
    (1, -3600, False),  # the clock was set back
    (0, -1, False),
])
def test_interval_rule(make_checkpoint, monkeypatch, minutes, elapsed, forced):
    callback = make_checkpoint(upload_interval_minutes=minutes)
    callback.last_save = T0
    now = T0 + datetime.timedelta(seconds=elapsed)
    later = now + datetime.timedelta(milliseconds=5)
    clock = Clock(now, later)
    monkeypatch.setattr(upload, "datetime", clock)
    control = TrainerControl()
    assert callback.on_step_end(None, state(), control, model="ignored") is None
    assert control.should_evaluate is forced
    assert callback.last_save == (later if forced else T0)
    assert clock.zones == [UTC] * (2 if forced else 1)


def test_a_forced_evaluation_whose_save_fails_waits_a_full_interval(make_checkpoint, monkeypatch, caplog):
    callback = make_checkpoint(upload_interval_minutes=1)
    callback.last_save = T0
    callback.save_and_upload = SaveRecorder(RuntimeError("offline"))
    forcing = T0 + datetime.timedelta(seconds=61)
    monkeypatch.setattr(upload, "datetime", Clock(forcing, forcing, forcing + datetime.timedelta(seconds=60),
                                                  forcing + datetime.timedelta(seconds=61), forcing))
    control = TrainerControl()
    callback.on_step_end(None, state(), control)
    assert control.should_evaluate
    callback.on_evaluate(None, state(), control, {"eval_loss": 1.0})
    assert callback.last_save == forcing
    for should in (False, True):
        control = TrainerControl()
        callback.on_step_end(None, state(), control)
        assert control.should_evaluate is should


def test_other_processes_do_nothing_but_the_failure_method(make_checkpoint, monkeypatch):
    callback = make_checkpoint(upload_interval_minutes=0)
    callback.last_save = T0
    monkeypatch.setattr(upload, "datetime", Clock())  # no reading may happen
    callback.save_and_upload = recorder = SaveRecorder()
    log = callback.stats_callback.display_log
    other = state(world_zero=False)
    control = TrainerControl()
    callback.on_train_begin(None, other, control)
    callback.on_step_end(None, other, control)
    callback.on_evaluate(None, other, control, {})
    callback.on_train_end(None, other, control)
    assert recorder.calls == [] and log.calls == [] and control.should_evaluate is False
    callback.trigger_final_upload_on_error(other)
    assert recorder.calls == [((other,), {"failed_upload": True})]


@pytest.mark.parametrize("hook, call, prefix, raised, stopped", [
    ("on_train_begin", ((), {}), "Could not save initial training state: ", True, False),
    ("on_evaluate", ((), {"final_upload": False}), "Could not save intermediate training state: ", False, False),
    ("on_train_end", ((), {"final_upload": True}), "Could not save final training state: ", True, True),
    ("trigger_final_upload_on_error", ((), {"failed_upload": True}), "Could not save failed training state: ",
     False, False),
])
@pytest.mark.parametrize("text", ["platform said 100% no", ""])
def test_failure_table(make_checkpoint, caplog, hook, call, prefix, raised, stopped, text):
    callback = make_checkpoint()
    error = RuntimeError(text) if text else RuntimeError()
    callback.save_and_upload = recorder = SaveRecorder(error)
    the_state = state()
    method = getattr(callback, hook)
    if hook == "trigger_final_upload_on_error":
        arguments, keywords = (the_state,), {}
    else:  # the hooks take and ignore further keywords
        arguments, keywords = (None, the_state, TrainerControl()), {"model": "ignored"}
    if hook == "on_evaluate":
        arguments += ({"eval_loss": 1.0},)
    with caplog.at_level(logging.ERROR):
        if raised:
            with pytest.raises(RuntimeError) as caught:
                method(*arguments, **keywords)
            assert caught.value is error
        else:
            assert method(*arguments, **keywords) is None
    assert recorder.calls == [((the_state,) + call[0], call[1])]
    assert [(record.name, record.levelno, record.getMessage()) for record in caplog.records] == [
        ("root", logging.ERROR, prefix + text)]
    stops = callback.stats_callback.display_log.of("stop")
    assert len(stops) == (1 if stopped else 0)


@pytest.mark.parametrize("hook", ["on_train_end", "on_evaluate", "trigger_final_upload_on_error"])
def test_interrupts_pass_without_a_log_line(make_checkpoint, caplog, hook):
    callback = make_checkpoint()
    callback.save_and_upload = SaveRecorder(KeyboardInterrupt())
    arguments = (state(),) if hook == "trigger_final_upload_on_error" else (None, state(), TrainerControl())
    if hook == "on_evaluate":
        arguments += ({},)
    with caplog.at_level(logging.DEBUG), pytest.raises(KeyboardInterrupt):
        getattr(callback, hook)(*arguments)
    assert caplog.records == []
    assert len(callback.stats_callback.display_log.of("stop")) == (hook == "on_train_end")


def test_a_failing_log_call_propagates(make_checkpoint, monkeypatch):
    callback = make_checkpoint()
    callback.save_and_upload = SaveRecorder(RuntimeError("offline"))
    monkeypatch.setattr(upload, "logging", object())
    with pytest.raises(AttributeError, match="'error'") as caught:
        callback.on_evaluate(None, state(), TrainerControl(), {})
    assert isinstance(caught.value.__context__, RuntimeError)


def test_a_final_save_stops_a_live_display_twice(make_checkpoint):
    callback = make_checkpoint()
    progress = callback.stats_callback.progress
    progress.start()
    callback.on_train_end(None, state(step=3), TrainerControl())
    assert not progress.live
    assert [name for name, *_ in callback.stats_callback.display_log.of("start", "stop")] == \
        ["start", "stop", "stop"]
    assert b'"state": "finished"' in open(callback.output_dir + "/meta.json", "rb").read()


# ---------------------------------------------------------------------------
# A failing platform call (the loopback platform, through the kit's client)
# ---------------------------------------------------------------------------

# requests of one save of a directory with model.bin and meta.json:
# 1 create, 2-3 the files, 4 finish the revision, 5 update the adapter
@pytest.mark.parametrize("failing, revision_state, files, adapter_marked", [
    (1, None, None, False),
    (2, "pending", [], False),
    (3, "pending", ["model.bin"], False),
    (4, "pending", ["model.bin", "meta.json"], False),
    (5, "ready", ["model.bin", "meta.json"], True),
])
def test_a_failing_platform_call(make_checkpoint, platform, caplog, failing, revision_state, files, adapter_marked):
    platform.add_adapter("a1")
    record = AdapterMeta(id="a1")
    callback = make_checkpoint(client=ApiClient(platform.base_url), adapter=record)
    callback.last_save = T0
    platform.fail_at(failing)
    with caplog.at_level(logging.ERROR):
        assert callback.on_evaluate(None, state(), TrainerControl(), {}) is None
    (message,) = [record.getMessage() for record in caplog.records]
    assert message.startswith("Could not save intermediate training state: 500 Server Error")
    assert callback.last_save == T0
    revisions = platform.published("a1")
    if revision_state is None:
        assert revisions == []
    else:
        (revision,) = revisions
        assert revision.record["state"] == revision_state and sorted(revision.files) == sorted(files)
    # the caller's record is marked only once the revision is finished; the platform's adapter is never updated
    assert callback.adapter is record
    assert (record.state is VornixMetaState.READY) is adapter_marked
    assert platform.adapters["a1"] == {"id": "a1"}
    # the upload task stays with the count reached, once it was opened
    tasks = list(callback.stats_callback.progress.tasks_state.values())
    if failing == 1:
        assert tasks == []
    else:
        (task,) = tasks
        assert task["description"] == "[green]Uploading" and task["completed"] == min(failing - 2, 2)
