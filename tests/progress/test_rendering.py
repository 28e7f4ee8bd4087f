"""How ProgressWrapper of vornix_sdk.fast.progress draws its active task: one Rich row or one tqdm bar."""

import logging
import types

import pytest

from vornix_sdk.fast import progress
from vornix_sdk.fast.progress import CustomLossColumn


def row(display):
    (task,) = [task for task in display.progress.tasks if task.id == display.display_task_id]
    return task


def error_lines(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


# --- Rich ---------------------------------------------------------------------------------------------------


def test_the_row_shows_the_active_task_with_its_loss(make_display, console):
    display = make_display("0", CustomLossColumn(), console=console,
                           columns=[progress.TextColumn("[progress.description]{task.description}")])
    display.start()
    display.start()
    assert len(display.progress.tasks) == 1
    assert (row(display).description, row(display).total, row(display).completed) == ("", 100, 0)

    task = display.add_task("[green]Training", 500)
    display.update(task, completed=120, current_loss="0.4321")
    shown = row(display)
    assert (shown.completed, shown.total, shown.description) == (120, 500, "[bold][green]Training")
    assert shown.fields == {"current_loss": "0.4321"}
    display.stop()
    assert display.live is False and display.display_task_id == shown.id
    assert console.export_text() == "Training Loss: 0.4321\n"


def test_drawing_follows_the_active_task(rich_display):
    rich_display.add_task("Before start")  # active, drawn at the first update after start
    rich_display.start()
    assert row(rich_display).description == ""
    evaluation = rich_display.add_task("Evaluating", 8)
    rich_display.update("0", advance=3)
    assert (row(rich_display).description, row(rich_display).completed) == ("[bold]Before start", 3)
    rich_display.update(evaluation, advance=2)
    assert (row(rich_display).description, row(rich_display).completed) == ("[bold]Evaluating", 2)
    rich_display.remove_task("0")  # not the active task: the row stays
    assert (row(rich_display).description, row(rich_display).completed) == ("[bold]Evaluating", 2)
    rich_display.remove_task(evaluation)
    assert (row(rich_display).description, row(rich_display).completed, row(rich_display).total) == ("", 0, 100)
    assert rich_display.active_task_id is None
    upload = rich_display.add_task("[green]Uploading", 5)
    assert rich_display.active_task_id == upload and row(rich_display).description == "[bold][green]Uploading"


def test_removing_the_active_task_draws_the_next_one(rich_display):
    for name, total in (("A", 10), ("B", 20), ("C", 30)):
        rich_display.add_task(name, total)
    rich_display.start()
    rich_display.update("2")
    rich_display.remove_task("2")
    assert (row(rich_display).description, row(rich_display).total) == ("[bold]B", 20)


def test_the_row_reset_of_a_removal_is_unguarded(rich_display, monkeypatch):
    rich_display.start()
    task = rich_display.add_task("Training")
    monkeypatch.setattr(rich_display.progress, "update", lambda *a, **k: (_ for _ in ()).throw(RuntimeError("gone")))
    with pytest.raises(RuntimeError, match="gone"):
        rich_display.remove_task(task)
    assert rich_display.active_task_id is None and list(rich_display.tasks_state) == [task]


def test_stop_and_start_again_give_a_new_row(rich_display):
    rich_display.start()
    first = rich_display.display_task_id
    task = rich_display.add_task("Training", 10)
    rich_display.stop()
    rich_display.update(task, completed=4)
    assert rich_display.display_task_id == first and row(rich_display).completed == 0
    rich_display.start()
    assert len(rich_display.progress.tasks) == 2 and rich_display.display_task_id != first
    rich_display.update(task)
    assert row(rich_display).completed == 4
    assert rich_display.progress.tasks[0].completed == 0


@pytest.mark.parametrize(
    "fields, options, message",
    [
        ({"completed": 3}, {}, "got multiple values for keyword argument 'completed'"),
        ({}, {"description_format": "{task.total}"}, "'Task' object has no attribute 'total'"),
    ],
)
def test_a_failed_drawing_is_logged_once_and_raises_nothing(make_display, console, caplog, fields, options, message):
    display = make_display("0", console=console, **options)
    display.start()
    caplog.set_level(logging.ERROR)
    task = display.add_task("Training", 10, **fields)
    assert len(caplog.records) == 1
    (name, level, text), = error_lines(caplog)
    assert (name, level) == ("root", logging.ERROR)
    assert text.startswith("Error updating progress: ") and text.endswith(message)
    display.update(task, advance=1)
    assert len(caplog.records) == 2 and display.live is True
    assert display.tasks_state[task]["completed"] == 1


def test_a_fields_value_that_is_no_mapping_fails_the_drawing_only(rich_display, caplog):
    rich_display.start()
    task = rich_display.add_task("Training", 10)
    rich_display.tasks_state[task]["fields"] = None
    rich_display._update_display(task)
    assert error_lines(caplog) == [("root", logging.ERROR, "Error updating progress: rich.progress.Progress.update() "
                                    "argument after ** must be a mapping, not NoneType")]


def test_start_is_unguarded_and_stop_is_guarded(rich_display, caplog, monkeypatch):
    monkeypatch.setattr(rich_display.progress, "start", lambda: (_ for _ in ()).throw(OSError("no screen")))
    with pytest.raises(OSError, match="no screen"):
        rich_display.start()
    assert rich_display.live is False
    monkeypatch.undo()
    rich_display.start()
    monkeypatch.setattr(rich_display.progress, "stop", lambda: (_ for _ in ()).throw(RuntimeError("busy")))
    assert rich_display.stop() is None
    assert rich_display.live is False
    assert error_lines(caplog) == [("root", logging.ERROR, "Error stopping progress: busy")]
    monkeypatch.setattr(rich_display.progress, "stop", lambda: (_ for _ in ()).throw(KeyboardInterrupt()))
    rich_display.live = True
    with pytest.raises(KeyboardInterrupt):
        rich_display.stop()
    assert rich_display.live is True
    monkeypatch.undo()


def test_module_names_are_looked_up_at_each_use(bar_display, monkeypatch, recording_tqdm):
    logged, cleaned = [], []
    monkeypatch.setattr(progress, "logging", types.SimpleNamespace(error=logged.append))
    real_re = progress.re
    monkeypatch.setattr(progress, "re", types.SimpleNamespace(
        sub=lambda *args: cleaned.append(args[-1]) or real_re.sub(*args)))
    bars = recording_tqdm(progress)
    task = bar_display.add_task("[green]Training", 3)
    bar_display.update(task, advance=1)
    assert len(bars.bars) == 1 and bar_display.tqdm_instance is bars.bars[0]
    assert "[green]Training" in cleaned
    bar_display.tasks_state[task]["fields"] = None
    bar_display.update(task)
    assert logged == ["Error updating progress: 'NoneType' object has no attribute 'items'"]


# --- tqdm ---------------------------------------------------------------------------------------------------


def test_one_bar_serves_a_task_while_total_and_description_stay(bar_display, capsys):
    task = bar_display.add_task("[green]Training", 50)
    assert bar_display.tqdm_instance is None  # tqdm mode draws nothing until an update
    bar_display.update(task)
    bar = bar_display.tqdm_instance
    for step in range(20):
        bar_display.update(task, advance=1, current_loss=f"{step / 10:.4f}")
    assert bar_display.tqdm_instance is bar
    assert (bar.n, bar.total, bar.desc, bar.postfix) == (20, 50, "Training: ", "current_loss=1.9000")
    bar_display.stop()
    assert bar_display.tqdm_instance is None and bar_display.live is False
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "\r" in err
    assert err.rstrip("\n").rsplit("\r", 1)[-1].startswith("Training:  40%")


@pytest.mark.parametrize("change", [{"description": "[cyan]Evaluating"}, {"total": 80}])
def test_a_new_description_or_total_gives_a_new_bar(bar_display, capsys, change):
    task = bar_display.add_task("[green]Training", 50)
    bar_display.update(task, advance=5)
    first = bar_display.tqdm_instance
    bar_display.update(task, **change)
    second = bar_display.tqdm_instance
    assert second is not first and first.disable  # the first bar is closed
    assert (second.n, second.total) == (5, change.get("total", 50))
    bar_display.update(task, advance=1)
    assert bar_display.tqdm_instance is second
    bar_display.stop()
    assert capsys.readouterr().err.count("\n") == 2


def test_a_new_task_gets_a_new_bar_even_with_the_same_description_and_total(bar_display):
    first_task = bar_display.add_task("[green]Uploading", 3)
    bar_display.update(first_task, advance=2)
    first = bar_display.tqdm_instance
    bar_display.remove_task(first_task)
    second_task = bar_display.add_task("[green]Uploading", 3)
    bar_display.update(second_task, advance=1)
    second = bar_display.tqdm_instance
    assert second is not first and first.disable  # the old bar, with its elapsed time and rate, is closed
    assert (second.n, second.total) == (1, 3)
    bar_display.update(second_task, advance=1)
    assert bar_display.tqdm_instance is second


def test_the_bar_takes_the_state_of_the_task(bar_display, recording_tqdm):
    bars = recording_tqdm(progress)
    task = bar_display.add_task("[bold]Uploading[/bold]", 6, current_loss=None)
    bar_display.update(task, unit="files", completed=5)
    bar_display.update(task, completed=2)
    (bar,) = bars.bars
    assert bar.made_with == {"total": 6, "desc": "Uploading", "unit": "files", "position": 0, "leave": True}
    assert bar.n == 2
    assert "set_postfix" not in bars.names() and bars.names()[-1] == "refresh"
    bar_display.update(task, current_loss="0.1000", other=None)
    assert [kwargs for _, name, _, kwargs in bars.calls if name == "set_postfix"] == [{"current_loss": "0.1000"}]


def test_a_bar_without_unit_has_an_empty_unit_and_stop_before_drawing_only_stops(bar_display, recording_tqdm):
    bars = recording_tqdm(progress)
    bar_display.stop()
    assert bar_display.live is False and bars.bars == []
    bar_display.start()
    task = bar_display.add_task("Training")
    bar_display.update(task)
    assert bars.bars[0].made_with["unit"] == ""
    bar_display.stop()
    bar_display.start()
    bar_display.update(task)
    assert len(bars.bars) == 2 and bars.names(0).count("close") == 1 and bars.bars[0].disable


def test_nothing_is_drawn_before_start_or_for_unknown_tasks(make_display, recording_tqdm):
    display = make_display("1")
    bars = recording_tqdm(progress)
    task = display.add_task("Training")
    display.update(task, advance=1)
    assert display._update_display(task) is None
    display.start()
    assert display._update_display("9") is None
    assert bars.bars == [] and display.tqdm_instance is None
