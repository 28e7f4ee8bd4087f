"""StatisticsCollectionCallback driven by hand: construction, the NaN filter and entry gate, the trainer hooks
with real TrainerState/TrainerControl, the evaluation panel and the metrics export."""

import datetime
import io
import math

import numpy as np
import pytest
import torch
from rich.console import Console
from rich.progress import BarColumn, SpinnerColumn, TaskProgressColumn, TextColumn, TimeElapsedColumn, \
    TimeRemainingColumn
from transformers import TrainerControl, TrainerState, TrainingArguments

from vornix_sdk.fast import progress
from vornix_sdk.fast.train.callbacks import statistic
from vornix_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from vornix_sdk.fast.train.stepthin import AdaptiveLogBuffer

from support.clock import Clock

NAN = float("nan")


@pytest.fixture(scope="module")
def args(tmp_path_factory):
    return TrainingArguments(output_dir=str(tmp_path_factory.mktemp("args")), report_to=[], use_cpu=True)


def state(step=0, max_steps=10, world_zero=True, local_zero=True, total_flos=123.0):
    return TrainerState(global_step=step, max_steps=max_steps, total_flos=total_flos,
                        is_world_process_zero=world_zero, is_local_process_zero=local_zero)


MOMENT = datetime.datetime(2026, 12, 26, 12, 0, 5, 250000, tzinfo=datetime.timezone.utc)


@pytest.fixture
def clock(monkeypatch):
    fixed = Clock(MOMENT)
    monkeypatch.setattr(statistic, "datetime", fixed)
    return fixed


def task_state(callback, task_id):
    return callback.progress.tasks_state[task_id]


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

def test_defaults(make_callback, console):
    model = object()
    callback = make_callback(model)
    assert list(vars(callback))[:13] == [
        "model", "track_layer_stats", "log_layer_stats_every", "log_gpu_every", "console", "train_logs",
        "eval_logs", "layer_logs", "gpu_logs", "progress", "train_task", "eval_task", "current_step"]
    assert callback.model is model and callback.console is console
    assert (callback.track_layer_stats, callback.log_layer_stats_every, callback.log_gpu_every) == (True, 200, 50)
    assert (callback.train_task, callback.eval_task, callback.current_step) == (None, None, 0)
    assert (callback.train_logs.max_size, callback.eval_logs.max_size) == (4000, 500)
    assert type(callback.train_logs) is AdaptiveLogBuffer and callback.train_logs.logs == []
    assert callback.progress is progress.ProgressWrapper._instance and not callback.progress.live


def test_buffers_are_created_on_lookup(make_callback, monkeypatch):
    callback = make_callback(max_layer_logs=7, max_gpu_logs=9)
    assert dict(callback.gpu_logs) == {} and dict(callback.layer_logs) == {}
    made = []
    # the missing-key functions look the buffer class up when they run
    monkeypatch.setattr(statistic, "AdaptiveLogBuffer", lambda max_size: made.append(max_size) or AdaptiveLogBuffer(
        max_size=max_size))
    gpu, layer = callback.gpu_logs[0], callback.layer_logs["model.layers.0.q_proj"]
    assert (gpu.max_size, layer.max_size, made) == (9, 7, [9, 7])
    assert callback.gpu_logs[0] is gpu and list(callback.gpu_logs) == [0]
    assert list(callback.layer_logs) == ["model.layers.0.q_proj"]
    with pytest.raises(TypeError):
        callback.gpu_logs.default_factory(5)  # it takes no argument


@pytest.mark.parametrize("given", [None, False, 0, ""])
def test_a_false_console_gives_a_new_one(make_callback, monkeypatch, given):
    made = []
    monkeypatch.setattr(statistic, "Console", lambda: made.append(Console(file=io.StringIO())) or made[-1])
    callback = make_callback(console=given, track_layer_stats="anything")
    assert made and callback.console is made[0] and callback.progress.progress.console is made[0]
    assert callback.track_layer_stats == "anything"


def test_the_first_callback_builds_the_display(make_callback, console):
    callback = make_callback()
    rich_progress = callback.progress.progress
    assert rich_progress.console is console and rich_progress.expand is True
    columns = list(rich_progress.columns)
    assert [type(column) for column in columns] == [SpinnerColumn, TextColumn, BarColumn, TaskProgressColumn,
                                                    statistic.CustomLossColumn, TimeElapsedColumn,
                                                    TimeRemainingColumn]
    text, bar, percentage = columns[1], columns[2], columns[3]
    assert (text.text_format, text.justify, text.style) == ("[progress.description]{task.description}", "right",
                                                            "bold green")
    assert bar.bar_width is None
    assert (percentage.text_format, percentage.justify) == (
        "[progress.percentage]{task.percentage:>3.0f}% - Step: {task.completed}/{task.total}", "right")


def test_a_second_callback_shares_the_display(make_callback):
    first = make_callback()
    other_console = Console(file=io.StringIO())
    second = StatisticsCollectionCallback(None, console=other_console)
    assert second.progress is first.progress and first.progress.progress.console is first.console
    assert second.console is other_console  # its own panels still go to its own console


@pytest.mark.parametrize("keywords, name, got", [
    ({"log_layer_stats_every": None}, "log_layer_stats_every", "NoneType"),
    ({"log_gpu_every": True}, "log_gpu_every", "bool"),
    ({"max_train_logs": 4000.0}, "max_train_logs", "float"),
    ({"max_eval_logs": np.int64(5)}, "max_eval_logs", "numpy.int64"),
    ({"max_layer_logs": "5"}, "max_layer_logs", "str"),
    ({"max_gpu_logs": None}, "max_gpu_logs", "NoneType"),
    ({"max_gpu_logs": 1.0, "log_gpu_every": False}, "log_gpu_every", "bool"),  # table order decides
    ({"max_gpu_logs": 1.0, "log_layer_stats_every": 2.5, "max_train_logs": None}, "log_layer_stats_every", "float"),
])
def test_integer_parameters_are_checked_first_in_order(make_callback, keywords, name, got):
    with pytest.raises(TypeError) as error:
        make_callback(**keywords)
    assert str(error.value) == f"Argument '{name}' has incorrect type (expected int, got {got})"
    assert progress.ProgressWrapper._instance is None  # no display was touched


def test_every_parameter_by_position(make_callback, console):
    callback = make_callback("model", False, 1, 2, 3, 4, 5, 6, console)
    assert (callback.model, callback.track_layer_stats, callback.log_layer_stats_every, callback.log_gpu_every,
            callback.train_logs.max_size, callback.eval_logs.max_size, callback.layer_logs["x"].max_size,
            callback.gpu_logs[0].max_size, callback.console) == ("model", False, 1, 2, 3, 4, 5, 6, console)


# ---------------------------------------------------------------------------
# NaN filter and entry gate
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("entry, last, skipped, passes", [
    # empty buffer: any step passes, a NaN anywhere but under "step" refuses the entry
    ({"step": 3, "loss": 1.0}, None, False, True),
    ({"loss": 1.0}, None, False, True),
    ({"step": NAN}, None, False, True),
    ({"step": 3, "loss": NAN}, None, True, False),
    ({"loss": 1.0, "grad": np.float64("nan")}, None, True, False),
    ({"step": 3, "loss": math.inf, "lr": None, "x": "nan", "n": 2}, None, False, True),
    ({"step": 3, "loss": np.float32("nan"), "t": torch.tensor(NAN)}, None, False, True),
    # behind a stored step of 10 the step must rise strictly; a missing step counts as 0
    ({"step": 10}, {"step": 10}, False, False),
    ({"step": 11}, {"step": 10}, False, True),
    ({"step": 9}, {"step": 10}, False, False),
    ({"loss": 1.0}, {"step": 10}, False, False),
    ({"step": 0}, {"loss": 1.0}, False, False),
    ({"step": 1}, {"loss": 1.0}, False, True),
    ({"step": 11, "loss": NAN}, {"step": 10}, True, False),
])
def test_nan_filter_and_gate(make_callback, entry, last, skipped, passes):
    callback = make_callback()
    buffer = AdaptiveLogBuffer(max_size=10)
    if last is not None:
        buffer.add(last)
    assert callback._should_skip_log_entry(entry) is skipped
    assert callback._should_log_entry_in_buffer(entry, buffer) is passes
    assert buffer.logs == ([] if last is None else [last])


def test_the_gate_knows_nothing_of_the_stride(make_callback):
    callback = make_callback()
    buffer = AdaptiveLogBuffer(max_size=1)
    for step in (2, 4):
        buffer.add({"step": step})  # stride 2 now, entries [2, 4]
    assert buffer.skip_factor == 2
    assert callback._should_log_entry_in_buffer({"step": 5}, buffer) is True
    buffer.add({"step": 5})  # passes the gate, dropped by the stride
    assert callback._should_log_entry_in_buffer({"step": 5}, buffer) is True


@pytest.mark.parametrize("call, error, message", [
    (lambda cb: cb._should_skip_log_entry(None), TypeError, "Argument 'log_entry' has incorrect type"),
    (lambda cb: cb._should_log_entry_in_buffer({"step": 1}.items(), AdaptiveLogBuffer()), TypeError,
     "Argument 'log_entry' has incorrect type"),
    (lambda cb: cb._should_log_entry_in_buffer({"step": 1}, []), AttributeError, "to_list"),
    (lambda cb: cb._should_log_entry_in_buffer({"step": None}, buffer_with({"step": 1})), TypeError, "<="),
])
def test_gate_errors(make_callback, call, error, message):
    with pytest.raises(error, match=message):
        call(make_callback())


def buffer_with(*entries):
    buffer = AdaptiveLogBuffer()
    for entry in entries:
        buffer.add(entry)
    return buffer


# ---------------------------------------------------------------------------
# Training hooks
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("max_steps, total", [(12, 12), (0, 1)])
def test_train_begin_adds_the_training_task_once_and_starts(make_callback, args, max_steps, total):
    callback = make_callback()
    log = callback.display_log
    assert callback.on_train_begin(args, state(max_steps=max_steps), TrainerControl()) is None
    task = callback.train_task
    assert task == "0" and task_state(callback, task)["description"] == "[green]Training"
    assert task_state(callback, task)["total"] == total and callback.progress.live
    callback.on_train_begin(args, state(max_steps=99), TrainerControl())
    assert callback.train_task == task and list(callback.progress.tasks_state) == [task]
    assert [call[0] for call in log.of("add_task", "start")] == ["add_task", "start", "start"]


def test_step_end_sets_the_completed_count(make_callback, args):
    callback = make_callback()
    callback.on_train_begin(args, state(max_steps=10), TrainerControl())
    for step in (3, 2):
        callback.on_step_end(args, state(step), TrainerControl())
        assert callback.current_step == step and task_state(callback, callback.train_task)["completed"] == step


def test_log_records_a_training_entry(make_callback, args, clock, gpu_sampler):
    callback = make_callback()
    callback.on_train_begin(args, state(), TrainerControl())
    logs = {"loss": 1.25, "grad_norm": 0.5, "learning_rate": 1e-4, "epoch": 0.5, "other": 1}
    callback.on_log(args, state(7, total_flos=9.5), TrainerControl(), logs=logs, model=None, eval_dataloader=None)
    (entry,) = callback.train_logs.logs
    assert list(entry.items()) == [("step", 7), ("loss", 1.25), ("epoch", 0.5), ("learning_rate", 1e-4),
                                   ("flos", 9.5), ("timestamp", MOMENT.timestamp())]
    assert clock.zones == [datetime.timezone.utc]
    # evaluation results reach on_log too: no loss, no learning rate
    callback.on_log(args, state(8), TrainerControl(), logs={"eval_loss": 2.0, "epoch": 1.0})
    assert callback.train_logs.logs[1] == {"step": 8, "loss": None, "epoch": 1.0, "learning_rate": None,
                                           "flos": 123.0, "timestamp": MOMENT.timestamp()}
    # a second log at one step is refused, and its loss still shows
    callback.on_log(args, state(8), TrainerControl(), logs={"loss": 0.75})
    assert [entry["step"] for entry in callback.train_logs.logs] == [7, 8]
    assert task_state(callback, callback.train_task)["fields"]["current_loss"] == "0.7500"


@pytest.mark.parametrize("losses, shown", [
    ([1.5], "1.5000"), ([2], "2.0000"), ([0.123456], "0.1235"), ([math.inf], "inf"),
    ([1.5, NAN], "1.5000"), ([1.5, None], "1.5000"), ([None], None),
])
def test_loss_field(make_callback, args, losses, shown):
    callback = make_callback()
    callback.on_train_begin(args, state(), TrainerControl())
    for step, loss in enumerate(losses, start=1):
        callback.on_log(args, state(step), TrainerControl(), logs={"loss": loss} if loss is not None else {"x": 1})
    assert task_state(callback, callback.train_task)["fields"].get("current_loss") == shown
    stored = [entry["loss"] for entry in callback.train_logs.logs]
    assert stored == [loss for loss in losses if not (isinstance(loss, float) and math.isnan(loss))]


@pytest.mark.parametrize("logs", [None, {}])
def test_empty_logs_change_nothing(make_callback, args, gpu_sampler, logs):
    callback = make_callback(log_gpu_every=1)
    callback.on_train_begin(args, state(), TrainerControl())
    before = len(callback.display_log.calls)
    callback.on_log(args, state(3), TrainerControl(), logs=logs)
    assert callback.train_logs.logs == [] and gpu_sampler.steps == [] and dict(callback.gpu_logs) == {}
    assert len(callback.display_log.calls) == before


def test_gpu_sampling_at_multiples_of_the_interval(make_callback, args, gpu_sampler):
    gpu_sampler.gpus = (0, 1)
    callback = make_callback(log_gpu_every=3)
    callback.on_train_begin(args, state(), TrainerControl())
    for step in range(8):
        callback.on_log(args, state(step), TrainerControl(), logs={"loss": 1.0})
    callback.on_log(args, state(6), TrainerControl(), logs={"loss": 1.0})  # a second log at step 6
    assert gpu_sampler.steps == [0, 3, 6, 6]
    assert list(callback.gpu_logs) == [0, 1]
    for gpu in (0, 1):
        stored = callback.gpu_logs[gpu].logs
        assert [entry["step"] for entry in stored] == [0, 3, 6]
        assert stored[0] == {"step": 0, "memory_allocated": 1024 * (gpu + 1), "utilization": 0.5}


def test_gpu_entries_that_are_refused_still_list_their_gpu(make_callback, args, monkeypatch):
    monkeypatch.setattr(statistic, "log_gpu_utilization", lambda step: {"cuda:0": {"step": step, "temp": NAN}})
    callback = make_callback(log_gpu_every=1)
    callback.on_train_begin(args, state(), TrainerControl())
    callback.on_log(args, state(1), TrainerControl(), logs={"loss": 1.0})
    assert callback.get_all_metrics()["gpu"] == {"cuda:0": []}


# ---------------------------------------------------------------------------
# Evaluation hooks
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("loader, total", [(list(range(3)), 3), (None, 1), ([], 1)])
def test_prediction_steps_count_on_a_task_per_evaluation(make_callback, args, loader, total):
    callback = make_callback()
    for evaluation in range(2):
        for _ in range(2):
            callback.on_prediction_step(args, state(), TrainerControl(), eval_dataloader=loader)
        task = callback.eval_task
        assert task_state(callback, task)["description"] == "[yellow]Evaluating"
        assert task_state(callback, task)["total"] == total
        assert task_state(callback, task)["completed"] == min(2, total)
        callback.on_evaluate(args, state(evaluation + 1), TrainerControl(), metrics={})
        assert callback.eval_task is None and task not in callback.progress.tasks_state
    adds = callback.display_log.of("add_task")
    assert [(call[1], call[2]) for call in adds] == [(("[yellow]Evaluating",), {"total": total})] * 2
    assert len({call[3] for call in adds}) == 2  # a new task each time


def test_a_process_that_is_not_local_zero_counts_nothing(make_callback, args):
    callback = make_callback()
    callback.on_prediction_step(args, state(local_zero=False), TrainerControl(), eval_dataloader=[1, 2])
    assert callback.eval_task is None and callback.display_log.calls == []


def test_evaluate_records_an_evaluation_entry(make_callback, args, clock):
    callback = make_callback()
    metrics = {"eval_loss": 0.5, "eval_runtime": 1.5, "eval_samples_per_second": 4.0,
               "eval_steps_per_second": 2.0, "epoch": 1.0, "eval_accuracy": 0.9}
    callback.on_evaluate(args, state(4), TrainerControl(), metrics=metrics)
    callback.on_evaluate(args, state(4), TrainerControl(), metrics=metrics)  # the same step again: refused
    (entry,) = callback.eval_logs.logs
    assert list(entry.items()) == [("step", 4), ("eval_loss", 0.5), ("eval_runtime", 1.5),
                                   ("eval_samples_per_second", 4.0), ("eval_steps_per_second", 2.0),
                                   ("epoch", 1.0), ("timestamp", MOMENT.timestamp())]
    callback.on_evaluate(args, state(5), TrainerControl(), metrics={})
    assert callback.eval_logs.logs[1] == {"step": 5, "eval_loss": None, "eval_runtime": None,
                                          "eval_samples_per_second": None, "eval_steps_per_second": None,
                                          "epoch": None, "timestamp": MOMENT.timestamp()}


def panel_lines(console):
    return [line.strip("│ ").rstrip() for line in console.export_text(clear=False).splitlines()]


def test_the_panel_shows_metric_texts_as_they_are(make_callback, args, console):
    callback = make_callback()
    metrics = {"eval_loss": 0.25, "note": "[/x]", "odd": "a[b]c", "[red]key": None, "path\\": 3, "ratio": 0.1 + 0.2}
    callback.on_evaluate(args, state(12), TrainerControl(), metrics=metrics)
    lines = panel_lines(console)
    assert "Evaluation Results (Step 12)" in lines[0]
    assert lines[1:-1] == ["eval_loss: 0.25", "note: [/x]", "odd: a[b]c", "[red]key: None", "path\\: 3",
                           "ratio: 0.30000000000000004"]
    # the keys are bold, the values plain, the border yellow
    styled = console.export_text(styles=True)
    assert "\x1b[1mnote\x1b[0m: [/x]" in styled and "\x1b[1m[red]key\x1b[0m: None" in styled
    assert "\x1b[33m╭" in styled


def test_an_empty_evaluation_prints_an_empty_panel(make_callback, args, console):
    callback = make_callback()
    callback.on_evaluate(args, state(3), TrainerControl(), metrics={})
    lines = panel_lines(console)
    assert "Evaluation Results (Step 3)" in lines[0] and lines[1:-1] == [""]


def test_the_panel_is_made_through_the_module(make_callback, args, monkeypatch):
    made = []
    monkeypatch.setattr(statistic, "Panel", lambda *a, **k: made.append((a, k)) or "panel")
    callback = make_callback()
    printed = []
    callback.console = type("Printer", (), {"print": lambda self, value: printed.append(value)})()
    callback.on_evaluate(args, state(2), TrainerControl(), metrics={"a": 1, "b": "x"})
    assert made == [(("[bold]a[/bold]: 1\n[bold]b[/bold]: x",),
                     {"title": "Evaluation Results (Step 2)", "border_style": "yellow"})]
    assert printed == ["panel"]


def test_train_end_removes_the_training_task(make_callback, args):
    callback = make_callback()
    callback.on_train_begin(args, state(), TrainerControl())
    task = callback.train_task
    callback.on_train_end(args, state(), TrainerControl())
    assert callback.train_task == task and task not in callback.progress.tasks_state
    assert callback.progress.live  # stopping the display is the checkpoint callback's part


HOOK_CALLS = {
    "on_train_begin": {},
    "on_step_end": {},
    "on_log": {"logs": {"loss": 1.0}},
    "on_evaluate": {"metrics": {"eval_loss": 1.0}},
    "on_prediction_step": {"eval_dataloader": [1]},
    "on_train_end": {},
}


@pytest.mark.parametrize("hook", HOOK_CALLS)
def test_other_processes_change_nothing(make_callback, args, gpu_sampler, console, hook):
    callback = make_callback(log_gpu_every=1)
    before = dict(vars(callback))
    result = getattr(callback, hook)(args, state(5, world_zero=False), TrainerControl(), **HOOK_CALLS[hook])
    assert result is None and vars(callback) == before
    assert callback.display_log.calls == [] and gpu_sampler.steps == [] and console.export_text() == ""
    assert callback.get_all_metrics() == {"train": [], "eval": [], "gpu": {}, "layers": {}}


@pytest.mark.parametrize("setup, hook, keywords, error", [
    # no training task yet: the display refuses the none identifier
    (None, "on_step_end", {}, TypeError),
    (None, "on_log", {"logs": {"loss": 1.0}}, TypeError),
    ("begin", "on_log", {"logs": {"loss": "high"}}, ValueError),
    ("sampler-none", "on_log", {"logs": {"loss": 1.0}}, AttributeError),
    ("begin", "on_evaluate", {"metrics": None}, AttributeError),
    ("begin", "on_prediction_step", {"eval_dataloader": iter([1])}, TypeError),
])
def test_errors_reach_the_trainer(make_callback, args, monkeypatch, setup, hook, keywords, error):
    callback = make_callback(log_gpu_every=1)
    monkeypatch.setattr(statistic, "log_gpu_utilization", lambda step: None if setup == "sampler-none" else {})
    if setup:
        callback.on_train_begin(args, state(), TrainerControl())
    with pytest.raises(error):
        getattr(callback, hook)(args, state(1), TrainerControl(), **keywords)
    if hook == "on_log":  # the entry was handled before the failure
        assert [entry["step"] for entry in callback.train_logs.logs] == [1]
    if hook == "on_prediction_step":
        assert callback.eval_task is None


def test_log_gpu_every_zero_fails_at_the_first_log(make_callback, args):
    callback = make_callback(log_gpu_every=0)
    callback.on_train_begin(args, state(), TrainerControl())
    with pytest.raises(ZeroDivisionError):
        callback.on_log(args, state(1), TrainerControl(), logs={"loss": 1.0})


# ---------------------------------------------------------------------------
# Metrics export and the kit's sampler
# ---------------------------------------------------------------------------

def test_get_all_metrics_hands_out_the_live_lists(make_callback, args, gpu_sampler):
    callback = make_callback(log_gpu_every=1)
    assert callback.get_all_metrics() == {"train": [], "eval": [], "gpu": {}, "layers": {}}
    assert dict(callback.gpu_logs) == {}  # iterating creates no buffer
    callback.on_train_begin(args, state(), TrainerControl())
    callback.on_log(args, state(1), TrainerControl(), logs={"loss": 1.0})
    callback.on_evaluate(args, state(1), TrainerControl(), metrics={"eval_loss": 2.0})
    callback.layer_logs["layer"].add({"step": 1, "norm": 3.0})
    bundle = callback.get_all_metrics()
    assert list(bundle) == ["train", "eval", "gpu", "layers"]
    assert bundle["train"] is callback.train_logs.logs and bundle["eval"] is callback.eval_logs.logs
    assert bundle["gpu"] == {0: callback.gpu_logs[0].logs} and bundle["gpu"][0] is callback.gpu_logs[0].logs
    assert bundle["layers"]["layer"] is callback.layer_logs["layer"].logs
    # a consumer's change to an entry is the buffered entry's change
    bundle["gpu"][0][0]["gpu_index"] = 0
    assert callback.gpu_logs[0].logs[0]["gpu_index"] == 0
    again = callback.get_all_metrics()
    assert again is not bundle and again["gpu"] is not bundle["gpu"] and again["train"] is bundle["train"]


def test_the_kit_sampler_samples_nothing_without_cuda(make_callback, args):
    callback = make_callback(log_gpu_every=1)
    callback.on_train_begin(args, state(), TrainerControl())
    callback.on_log(args, state(0), TrainerControl(), logs={"loss": 1.0})
    assert not torch.cuda.is_available() and callback.get_all_metrics()["gpu"] == {}
