"""ProgressWrapper of vornix_sdk.fast.progress: one instance, its output, and the task table."""

import pytest
from rich.console import Console
from rich.progress import BarColumn, Progress, TextColumn

from vornix_sdk.fast import progress
from vornix_sdk.fast.progress import ProgressWrapper


@pytest.mark.parametrize(
    "value, use_tqdm",
    [("1", True), ("true", True), ("TRUE", True), ("Yes", True),
     (None, False), ("0", False), ("false", False), ("on", False), (" 1", False), ("2", False), ("", False)],
)
def test_use_tqdm_chooses_the_output(make_display, value, use_tqdm):
    display = make_display(value)
    assert display.use_tqdm is use_tqdm
    assert isinstance(getattr(display, "progress", None), Progress) is not use_tqdm


def test_later_constructions_return_the_first_display_unchanged(make_display, console, monkeypatch):
    display = make_display("0", console=console, expand=True)
    display.add_task("Training")
    state = (display.progress, display.tasks_state, display.rich_formats, dict(display.tasks_state))
    monkeypatch.setenv("USE_TQDM", "1")
    again = ProgressWrapper(TextColumn("other"), console=Console(), description_format="{task.description}")
    assert again is display and ProgressWrapper._instance is display
    assert display.use_tqdm is False
    assert (display.progress, display.tasks_state, display.rich_formats, dict(display.tasks_state)) == state
    assert display.progress.expand is True


def test_construction_sets_every_attribute(make_display):
    display = make_display("1", TextColumn("ignored"), console=Console(), columns=[BarColumn()])
    assert ProgressWrapper._instance is display and display._initialized is True
    assert (display.tasks_state, display.active_task_id, display.display_task_id, display.live,
            display.tqdm_instance, display.known_fields) == ({}, None, None, False, None, set())
    assert display.rich_formats == {
        "description": "[bold]{task.description}",
        "percentage": "[progress.percentage]{task.percentage:>3.0f}%",
        "loss": "[bold red]Loss: {task.fields[current_loss]}",
    }
    assert not hasattr(display, "progress")


@pytest.mark.parametrize("columns, expected", [(["a", "b"], ["a", "b", "c"]), ([], ["c"]), (None, ["c"])])
def test_columns_come_before_the_positional_columns(make_display, console, columns, expected):
    named = {name: TextColumn(name) for name in "abc"}
    given = None if columns is None else [named[name] for name in columns]
    display = make_display("0", named["c"], console=console, columns=given)
    assert list(display.progress.columns) == [named[name] for name in expected]
    assert display.progress.console is console


def test_without_a_console_the_display_gets_a_new_one(make_display, monkeypatch):
    made = []
    monkeypatch.setattr(progress, "Console", lambda: made.append(Console()) or made[-1])
    display = make_display("0", console=None)
    assert made and display.progress.console is made[0]


def test_format_options_are_kept_and_not_given_to_rich(make_display, console):
    display = make_display("0", console=console, description_format="> {task.description}",
                           percentage_format=None, loss_format="L {task.fields[current_loss]}", expand=True)
    assert display.rich_formats == {"description": "> {task.description}", "percentage": None,
                                    "loss": "L {task.fields[current_loss]}"}
    assert display.progress.expand is True
    assert display._format_description({"description": "[green]Training"}) == "> [green]Training"


def test_a_failed_construction_is_run_again_in_full(make_display, monkeypatch):
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        make_display("0", bogus=True)
    display = ProgressWrapper._instance
    assert display._initialized is False and display.tasks_state == {}
    display.tasks_state["stale"] = {}
    monkeypatch.setenv("USE_TQDM", "yes")
    assert ProgressWrapper() is display
    assert display._initialized is True and display.use_tqdm is True and display.tasks_state == {}


# --- add_task ---------------------------------------------------------------------------------------------


def test_add_task_records_and_activates_the_first_task(rich_display):
    assert rich_display.add_task("[green]Uploading", 5) == "0"
    assert rich_display.add_task("Second") == "1"
    assert rich_display.add_task(description="Third", total=None) == "2"
    assert rich_display.tasks_state == {
        "0": {"description": "[green]Uploading", "total": 5, "completed": 0, "fields": {}, "percentage": 0},
        "1": {"description": "Second", "total": 100, "completed": 0, "fields": {}, "percentage": 0},
        "2": {"description": "Third", "total": None, "completed": 0, "fields": {}, "percentage": 0},
    }
    assert list(rich_display.tasks_state["0"]) == ["description", "total", "completed", "fields", "percentage"]
    assert rich_display.active_task_id == "0"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.add_task(None), "Argument 'description' has incorrect type (expected str, got NoneType)"),
        (lambda d: d.add_task("x", 1.5), "Argument 'total' has incorrect type (expected int, got float)"),
        (lambda d: d.add_task("x", total=True), "Argument 'total' has incorrect type (expected int, got bool)"),
        (lambda d: d.update(0), "Argument 'task_id' has incorrect type (expected str, got int)"),
        (lambda d: d.update("0", True), "Argument 'advance' has incorrect type (expected int, got bool)"),
        (lambda d: d.update("0", advance=1.0), "Argument 'advance' has incorrect type (expected int, got float)"),
        (lambda d: d.remove_task(None), "Argument 'task_id' has incorrect type (expected str, got NoneType)"),
        (lambda d: d.get_task_progress(0), "Argument 'task_id' has incorrect type (expected str, got int)"),
        (lambda d: d._ensure_all_fields_present([]),
         "Argument 'task_state' has incorrect type (expected dict, got list)"),
    ],
)
def test_refused_argument_types_change_nothing(rich_display, call, message):
    rich_display.add_task("Training", 10)
    before = (repr(rich_display.tasks_state), rich_display.known_fields.copy(), rich_display.active_task_id)
    with pytest.raises(TypeError) as error:
        call(rich_display)
    assert str(error.value) == message
    assert (repr(rich_display.tasks_state), rich_display.known_fields, rich_display.active_task_id) == before


def test_identifiers_stay_with_their_tasks_after_removals(rich_display):
    first, second = rich_display.add_task("Evaluating"), rich_display.add_task("[green]Uploading")
    rich_display.remove_task(first)
    third = rich_display.add_task("[green]Uploading")
    assert (first, second, third) == ("0", "1", "2")
    rich_display.update(second, advance=1)
    assert rich_display.tasks_state[second]["completed"] == 1 and rich_display.tasks_state[third]["completed"] == 0
    rich_display.remove_task(second)
    rich_display.remove_task(third)
    assert rich_display.add_task("Again") == "3"


# --- update -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "total, calls, completed, percentage",
    [
        (100, [{"completed": 29}], 29, 28.999999999999996),
        (100, [{"completed": 57}], 57, 56.99999999999999),
        (3, [{"advance": 1}], 1, 33.33333333333333),
        (10, [{"completed": 8}, {"advance": 3}], 10, 100.0),
        (10, [{"completed": 12}], 10, 100.0),
        (10, [{"completed": 2}, {"advance": -5}], -3, -30.0),
        (10, [{"completed": 2}, {"completed": 7, "total": 5}], 7, 140.0),
        (10, [{"completed": 2}, {"total": 5, "completed": 7}], 5, 100.0),
        (10, [{"completed": 4}, {"total": 0}], 4, 0),
        (10, [{}], 0, 0.0),
    ],
)
def test_update_bounds_the_count_by_the_total_of_its_moment(rich_display, total, calls, completed, percentage):
    task = rich_display.add_task("Training", total)
    for call in calls:
        assert rich_display.update(task, **call) is None
    state = rich_display.tasks_state[task]
    assert state["completed"] == completed
    assert state["percentage"] == percentage and type(state["percentage"]) is type(percentage)


def test_a_task_without_total_cannot_be_counted(rich_display):
    rich_display.add_task("Other")
    task = rich_display.add_task("Open", None)
    with pytest.raises(TypeError, match="'<' not supported"):
        rich_display.update(task, advance=1)
    with pytest.raises(TypeError, match="'<' not supported"):
        rich_display.update(task, description="Renamed", completed=1)
    assert rich_display.tasks_state[task] == {"description": "Renamed", "total": None, "completed": 0,
                                              "fields": {}, "percentage": 0}
    assert rich_display.active_task_id == "0"
    rich_display.update(task)
    assert rich_display.tasks_state[task]["percentage"] == 0 and rich_display.active_task_id == task


def test_every_update_of_a_held_task_makes_it_active(rich_display):
    rich_display.add_task("First")
    second = rich_display.add_task("Second")
    assert rich_display.active_task_id == "0"
    rich_display.update(second)
    assert rich_display.active_task_id == second
    before = repr(rich_display.tasks_state)
    assert rich_display.update("7", advance=1, current_loss="1.0") is None
    assert rich_display.active_task_id == second and repr(rich_display.tasks_state) == before
    assert rich_display.known_fields == set()


def test_fields_are_given_to_every_task_by_update_but_not_by_add_task(rich_display):
    rich_display.add_task("Training")
    rich_display.add_task("Evaluating", current_loss="0.5", unit="samples")
    assert rich_display.tasks_state["0"]["fields"] == {}
    assert rich_display.tasks_state["1"]["fields"] == {"current_loss": "0.5", "unit": "samples"}
    third = rich_display.add_task("Uploading")
    assert rich_display.tasks_state[third]["fields"] == {"current_loss": None, "unit": None}

    rich_display.update("1", unit="B", grad_norm=2.5, description="[cyan]Eval", total=4)
    assert rich_display.tasks_state["1"] == {
        "description": "[cyan]Eval", "total": 4, "completed": 0,
        "fields": {"current_loss": "0.5", "unit": "samples", "grad_norm": 2.5}, "percentage": 0.0, "unit": "B"}
    assert rich_display.tasks_state["0"]["fields"] == {"grad_norm": None}
    assert rich_display.tasks_state[third]["fields"] == {"current_loss": None, "unit": None, "grad_norm": None}
    assert rich_display.known_fields == {"current_loss", "unit", "grad_norm"}

    state = rich_display.tasks_state["0"]
    assert rich_display._ensure_all_fields_present(state) is None
    assert state["fields"] == {"grad_norm": None, "current_loss": None, "unit": None}


# --- remove_task and get_task_progress ---------------------------------------------------------------------


def test_removing_the_active_task_activates_the_last_one_held(rich_display):
    for name in ("A", "B", "C"):
        rich_display.add_task(name)
    rich_display.update("2")
    rich_display.remove_task("2")
    assert rich_display.active_task_id == "1" and list(rich_display.tasks_state) == ["0", "1"]
    rich_display.update("0")
    rich_display.remove_task("1")
    assert rich_display.active_task_id == "0" and list(rich_display.tasks_state) == ["0"]
    assert rich_display.remove_task("1") is None and list(rich_display.tasks_state) == ["0"]
    rich_display.remove_task("0")
    assert rich_display.active_task_id is None and rich_display.tasks_state == {}


def test_removing_the_active_task_by_an_equal_text_resets_it(rich_display):
    for n in range(11):
        rich_display.add_task(f"T{n}")
    rich_display.update("10")
    rich_display.remove_task("".join(["1", "0"]))  # equal to the held identifier, not the same object
    assert rich_display.active_task_id == "9" and "10" not in rich_display.tasks_state


def test_get_task_progress_is_the_stored_record(rich_display):
    task = rich_display.add_task("Training", 4)
    record = rich_display.get_task_progress(task)
    assert record is rich_display.tasks_state[task]
    rich_display.update(task, advance=1)
    assert record["completed"] == 1 and record["percentage"] == 25.0
    assert rich_display.get_task_progress("9") is None
    rich_display.tasks_state["odd"] = ["not", "a", "record"]
    with pytest.raises(TypeError):
        rich_display.get_task_progress("odd")
