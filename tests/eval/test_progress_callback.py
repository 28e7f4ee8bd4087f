"""DistributedEvaluationProgressCallback: construction from the environment, the display
start and its banner, the step hook's rate rewrites and barrier, the end-of-evaluation
averaging, and the exit-time cleanup."""

from datetime import datetime, timedelta
from types import SimpleNamespace

import numpy as np
import pytest
import torch

START = datetime(2026, 3, 4, 5, 6, 7)


class Clock:
    """A stand-in for the module's `datetime`: now() gives the start, then each offset in turn (seconds)."""

    def __init__(self, *offsets):
        self.times = [START] + [START + timedelta(seconds=s) for s in offsets]

    def now(self):
        return self.times.pop(0)


class FakeGroup:
    """A stand-in for the module's `dist`: an initialised group (or not) of `size` processes that
    records every call; its all-reduce leaves the tensor as it is."""

    ReduceOp = torch.distributed.ReduceOp

    def __init__(self, ready=True, size=4):
        self.ready, self.size, self.calls = ready, size, []

    def is_initialized(self):
        self.calls.append("is_initialized")
        return self.ready

    def barrier(self):
        self.calls.append("barrier")

    def get_world_size(self):
        return self.size

    def all_reduce(self, tensor, op):
        assert op == self.ReduceOp.SUM
        self.calls.append(("all_reduce", tensor.item()))

    def destroy_process_group(self):
        self.calls.append("destroy_process_group")
        self.ready = False


@pytest.fixture
def make(run_module, monkeypatch, exit_handlers, console_text):
    """make(total, batch, local_rank=None, world_size=None): a callback built in that environment
    (None: the variable unset)."""

    def build(total=100, batch=8, local_rank=None, world_size=None):
        for name, value in (("LOCAL_RANK", local_rank), ("WORLD_SIZE", world_size)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        return run_module.DistributedEvaluationProgressCallback(total_eval_samples=total, eval_batch_size=batch)

    return build


def test_the_main_process_starts_the_display_with_its_banner(run_module, make, monkeypatch, exit_handlers,
                                                            console_text):
    monkeypatch.setattr(run_module, "datetime", Clock())
    callback = make(1234, 8, world_size="2")

    assert isinstance(callback, run_module.TrainerCallback)
    assert vars(callback).keys() == {"total_eval_samples", "eval_batch_size", "current_step", "start_time",
                                     "last_update_time", "task_id", "progress", "live", "is_main_process",
                                     "world_size"}
    assert (callback.is_main_process, callback.world_size, callback.current_step) == (True, 2, 0)
    assert callback.start_time == callback.last_update_time == START
    (task,) = callback.progress.tasks
    assert (task.id, task.description, task.total) == (callback.task_id, "[cyan]Evaluating (2 processes)", 155)
    assert callback.live.is_started and callback.live.renderable is callback.progress
    assert console_text().splitlines() == ["", "Starting distributed evaluation at 2026-03-04 05:06:07",
                                           "Total samples: 1,234", "Processes: 2", "Batch size per process: 8",
                                           "Total steps: 155"]
    assert exit_handlers == [callback.cleanup]


@pytest.mark.parametrize("total, batch, steps", [(100, 8, 13), (96, 8, 12), (0, 8, 0)])
def test_the_task_counts_steps_of_one_process(make, total, batch, steps):
    (task,) = make(total, batch).progress.tasks
    assert (task.total, task.description) == (steps, "[cyan]Evaluating (1 processes)")


@pytest.mark.parametrize("local_rank", ["1", "00", " 0"])
def test_other_processes_show_nothing_but_still_clean_up_at_exit(make, exit_handlers, console_text, local_rank):
    callback = make(local_rank=local_rank, world_size="3")
    assert (callback.is_main_process, callback.world_size) == (False, 3)
    assert (callback.progress, callback.live, callback.task_id, callback.start_time) == (None,) * 4
    callback.on_prediction_step(None, None, None)
    assert callback.current_step == 0 and console_text() == ""
    assert exit_handlers == [callback.cleanup]


def test_a_world_size_that_is_no_number_stops_construction(make, exit_handlers, console_text):
    with pytest.raises(ValueError, match="invalid literal for int"):
        make(world_size="two")
    assert exit_handlers == [] and console_text() == ""


@pytest.mark.parametrize("total, batch, name, got", [
    (True, 8, "total_eval_samples", "bool"),
    (10.0, 8, "total_eval_samples", "float"),
    (None, None, "total_eval_samples", "NoneType"),
    (10, np.int64(8), "eval_batch_size", "numpy.int64"),
])
def test_counts_must_be_plain_integers(make, exit_handlers, total, batch, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got {got}\)$"):
        make(total, batch)
    assert exit_handlers == []


def test_a_failed_display_start_is_a_warning_and_steps_still_wait_at_the_barrier(run_module, make, monkeypatch,
                                                                                 console_text):
    group = FakeGroup()
    monkeypatch.setattr(run_module, "dist", group)
    callback = make(10, 0)
    assert console_text() == "Warning: Failed to initialize progress bar: integer division or modulo by zero\n"
    assert (callback.progress, callback.task_id, callback.live) == (None, None, None)

    callback.on_prediction_step(None, None, None)
    callback.on_prediction_step(None, None, None)
    assert callback.current_step == 2 and group.calls == ["is_initialized", "barrier"] * 2
    callback.on_evaluate(None, None, None)


def test_the_description_shows_the_rate_at_most_every_five_seconds(run_module, make, monkeypatch):
    monkeypatch.setattr(run_module, "datetime", Clock(1, 5.0, 9.9, 12.5))
    callback = make(100, 8, world_size="2")
    (task,) = callback.progress.tasks

    seen = []
    for _ in range(4):
        callback.on_prediction_step(None, None, None, model=None)
        seen.append((task.completed, task.description, callback.last_update_time - START))
    assert seen == [
        (1, "[cyan]Evaluating (2 processes)", timedelta(0)),
        (2, "[cyan]Evaluating (2 processes) - 3.2 samples/s", timedelta(seconds=5)),   # 16 samples in 5 s
        (3, "[cyan]Evaluating (2 processes) - 3.2 samples/s", timedelta(seconds=5)),   # 4.9 s since
        (4, "[cyan]Evaluating (2 processes) - 2.6 samples/s", timedelta(seconds=12.5)),  # 32 in 12.5 s
    ]


@pytest.mark.parametrize("message", ["no such row", "[/pair.cc:553] no such row"])
def test_a_failed_step_is_a_warning_and_the_process_still_enters_the_barrier(run_module, make, monkeypatch,
                                                                             console_text, message):
    callback = make()
    group = FakeGroup()
    monkeypatch.setattr(run_module, "dist", group)

    def broken_update(*args, **kwargs):
        raise RuntimeError(message)

    monkeypatch.setattr(callback.progress, "update", broken_update)
    before = console_text()
    assert callback.on_prediction_step(None, None, None) is None
    assert console_text()[len(before):] == f"Warning: Error in prediction step handling: {message}\n"
    assert callback.current_step == 1 and group.calls == ["is_initialized", "barrier"]


def test_the_rate_counts_at_least_a_millisecond(make):
    callback = make()
    rates = [callback.calculate_processing_rate(n, timedelta(seconds=s)) for n, s in
             [(64, 0), (64, 0.0001), (64, -3), (640, 20)]]
    assert rates == [64 / 0.001, 64 / 0.001, 64 / 0.001, 32.0]
    assert callback.calculate_processing_rate(7, SimpleNamespace(total_seconds=lambda: 2)) == 3.5
    with pytest.raises(TypeError, match="'samples_processed' has incorrect type"):
        callback.calculate_processing_rate(True, timedelta(seconds=1))


@pytest.mark.parametrize("seconds, text", [
    (3600 + 120 + 5.4, "1h 2m 5.4s"),
    (25 * 3600, "25h 0m 0.0s"),
    (75.5, "1m 15.5s"),
    (4.3, "4.3s"),
    (0, "0.0s"),
    (59.96, "60.0s"),
    (119.97, "1m 60.0s"),
])
def test_durations_as_text(make, seconds, text):
    assert make().format_timedelta(timedelta(seconds=seconds)) == text


# ---------------------------------------------------------------------------
# End of evaluation and exit
# ---------------------------------------------------------------------------

def test_numeric_metrics_are_summed_across_the_group_and_divided_by_its_size(run_module, make, monkeypatch):
    callback = make()
    group = FakeGroup(size=4)
    monkeypatch.setattr(run_module, "dist", group)
    monkeypatch.setattr(torch.Tensor, "cuda", lambda self, *args, **kwargs: self)
    metrics = {"eval_loss": 0.5, "epoch": 1, "flag": True, "wide": np.float64(0.25), "narrow": np.float32(0.5),
               "count": np.int64(3), "name": "x"}

    assert callback.on_evaluate(None, None, None, metrics) is None

    # The divisor is the group's size, not WORLD_SIZE (unset: 1).
    assert metrics == {"eval_loss": 0.125, "epoch": 0.25, "flag": 0.25, "wide": 0.0625, "narrow": np.float32(0.5),
                       "count": np.int64(3), "name": "x"}
    assert type(metrics["epoch"]) is float and type(metrics["narrow"]) is np.float32
    assert group.calls == ["is_initialized", ("all_reduce", 0.5), ("all_reduce", 1), ("all_reduce", True),
                           ("all_reduce", 0.25)]
    assert not callback.live.is_started


@pytest.mark.parametrize("metrics", [None, {}])
def test_without_metrics_the_group_is_not_consulted_and_the_display_stops(run_module, make, monkeypatch, metrics):
    callback = make()
    group = FakeGroup()
    monkeypatch.setattr(run_module, "dist", group)
    callback.on_evaluate(None, None, None, metrics=metrics)
    assert group.calls == [] and not callback.live.is_started


def test_without_a_group_metrics_stay_as_they_are(make):
    callback = make()
    metrics = {"eval_loss": 0.5, "epoch": 1}
    callback.on_evaluate(None, None, None, metrics)
    assert metrics == {"eval_loss": 0.5, "epoch": 1} and type(metrics["epoch"]) is int


def test_without_a_device_the_metrics_keep_their_values_and_the_display_runs_on(run_module, make, monkeypatch,
                                                                                console_text):
    callback = make()
    monkeypatch.setattr(run_module, "dist", FakeGroup())
    metrics = {"eval_loss": 0.5}
    before = console_text()
    callback.on_evaluate(None, None, None, metrics)
    assert console_text()[len(before):] == "Warning: Error in evaluation end: Torch not compiled with CUDA enabled\n"
    assert metrics == {"eval_loss": 0.5} and callback.live.is_started


class Display:
    def __init__(self, stops, name, fails=False):
        self.stops, self.name, self.fails = stops, name, fails

    def stop(self):
        self.stops.append(self.name)
        if self.fails:
            raise RuntimeError(f"{self.name} is gone")


@pytest.mark.parametrize("live, progress, stopped", [
    (True, True, ["live", "progress"]),
    (False, True, ["progress"]),
    (True, False, ["live"]),
])
def test_the_end_of_evaluation_stops_the_displays_that_are_there(make, live, progress, stopped):
    callback = make(10, 0)  # no display of its own
    stops = []
    callback.live = Display(stops, "live") if live else None
    callback.progress = Display(stops, "progress") if progress else None
    callback.on_evaluate(None, None, None)
    assert stops == stopped


def test_cleanup_stops_everything_each_time_and_leaves_the_group_once(run_module, make, monkeypatch, console_text):
    callback = make(10, 0)
    group = FakeGroup()
    monkeypatch.setattr(run_module, "dist", group)
    stops = []
    callback.live = Display(stops, "live", fails=True)
    callback.progress = Display(stops, "progress")
    before = console_text()

    callback.cleanup()
    callback.cleanup()

    assert stops == ["live", "progress"] * 2
    assert group.calls == ["is_initialized", "destroy_process_group", "is_initialized"]
    assert console_text() == before


def test_the_hooks_read_like_the_trainer_callbacks_they_override(run_module):
    import inspect

    cls = run_module.DistributedEvaluationProgressCallback
    assert [name for name in vars(cls) if callable(vars(cls)[name])] == [
        "__init__", "cleanup", "format_timedelta", "calculate_processing_rate", "initialize_progress_bar",
        "on_prediction_step", "on_evaluate"]
    assert str(inspect.signature(cls.on_evaluate)) == (
        "(self, args: 'Any', state: 'TrainerState', control: 'TrainerControl', "
        "metrics: 'Optional[Dict[str, float]]' = None, **kwargs)")
    assert cls.on_evaluate.__doc__ == "Called at the end of evaluation"
    assert str(inspect.signature(cls)) == "(total_eval_samples: 'int', eval_batch_size: 'int')"
