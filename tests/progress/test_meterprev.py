"""ProgressWrapper of vornix_sdk.fast.meterprev: one Rich row or one tqdm bar per task."""

import pytest
from rich.progress import Progress, TextColumn

from vornix_sdk.fast import meterprev
from vornix_sdk.fast.meterprev import CustomLossColumn, ProgressWrapper


@pytest.fixture
def earlier(make_display):
    """earlier(use_tqdm, *args, **kwargs): a first construction of the earlier display."""

    def make(use_tqdm, *args, **kwargs):
        return make_display(use_tqdm, *args, module=meterprev, **kwargs)

    return make


@pytest.fixture(params=["0", "1"], ids=["rich", "tqdm"])
def either(request, earlier, console):
    return earlier(request.param, console=console)


def test_construction_and_the_one_instance(earlier, console, monkeypatch):
    a, b, c = TextColumn("a"), TextColumn("b"), TextColumn("c")
    display = earlier("0", c, console=console, columns=[a, b], expand=True)
    assert (display._initialized, display.use_tqdm, display.tasks, display.live) == (True, False, {}, False)
    assert isinstance(display.progress, Progress) and list(display.progress.columns) == [a, b, c]
    assert display.progress.console is console and display.progress.expand is True
    display.add_task("Kept")
    monkeypatch.setenv("USE_TQDM", "1")
    assert ProgressWrapper(TextColumn("other"), columns=None) is display
    assert display.use_tqdm is False and list(display.progress.columns) == [a, b, c] and list(display.tasks) == ["0"]

    bars = earlier("TRUE", c, console=console, columns=[a])
    assert bars.use_tqdm is True and bars.progress is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.add_task("x", 100), "Argument 'total' has incorrect type (expected float, got int)"),
        (lambda d: d.add_task(None), "Argument 'description' has incorrect type (expected str, got NoneType)"),
        (lambda d: d.update("0", 1), "Argument 'advance' has incorrect type (expected float, got int)"),
        (lambda d: d.update(0), "Argument 'task_id' has incorrect type (expected str, got int)"),
        (lambda d: d.remove_task(None), "Argument 'task_id' has incorrect type (expected str, got NoneType)"),
        (lambda d: d.get_task_progress(0), "Argument 'task_id' has incorrect type (expected str, got int)"),
    ],
)
def test_totals_and_advances_are_floats_only(either, call, message):
    either.add_task("Training", 4.0)
    with pytest.raises(TypeError) as error:
        call(either)
    assert str(error.value) == message
    either.update("0", 1.0)
    either.update("0", None)
    assert either.get_task_progress("0")["completed"] == 1.0


def test_identifiers_stay_unique_after_removals(either):
    first, second = either.add_task("A", 10.0), either.add_task("B", 20.0)
    either.remove_task(first)
    third = either.add_task("C", 30.0)
    assert (first, second, third) == ("0", "1", "2")
    assert either.get_task_progress(second)["total"] == 20.0 and either.get_task_progress(third)["total"] == 30.0
    assert either.remove_task("9") is None and list(either.tasks) == ["1", "2"]
    assert either.update("9", 1.0) is None and either.get_task_progress("9") is None


def test_rich_rows_take_every_keyword(earlier, console):
    display = earlier("0", CustomLossColumn(), console=console)
    display.start()
    display.start()
    train = display.add_task("[green]Training", 10.0, current_loss=None)
    display.update(train, 2.0, current_loss=0.5, description="[green]Training!")
    display.update(train)
    (task,) = display.progress.tasks
    assert (task.id, task.description, task.completed, task.fields) == (0, "[green]Training!", 2.0, {"current_loss": 0.5})
    assert display.get_task_progress(train) == {"completed": 2.0, "total": 10.0, "percentage": 20.0}
    display.stop()
    display.stop()
    assert display.live is False and console.export_text().startswith("Loss: 0.5\n")


def test_a_bar_per_task(earlier, recording_tqdm, capsys):
    display = earlier("yes")
    bars = recording_tqdm(meterprev)
    display.start()
    task = display.add_task("[green]Processing", 100.0, unit="B", current_loss=1.0, position=None)
    (bar,) = bars.bars
    assert bar.made_with == {"total": 100.0, "desc": "Processing", "unit": "B", "position": None}
    assert (bar.desc, bar.unit) == ("Processing", "B")
    display.update(task, advance=25.0)
    assert display.get_task_progress(task) == {"completed": 25.0, "total": 100.0, "percentage": 25.0}
    display.update(task, 2.0, completed=10.0, total=5.0, current_loss=0.5, description="[b]Next[/b]")
    assert (bar.n, bar.total, bar.postfix, bar.desc) == (10.0, 100.0, "loss=0.5", "Next: ")
    open_task = display.add_task("Open", None)
    assert display.get_task_progress(open_task) == {"completed": 0, "total": None, "percentage": 0}

    display.stop()
    display.stop()
    assert bars.names().count("close") == 4 and display.live is False
    assert display.get_task_progress(task)["completed"] == 10.0
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'desc'"):
        display.add_task("Twice", desc="again")
    assert list(display.tasks) == [task, open_task]


def test_a_description_that_is_no_text_is_refused_after_the_count(earlier):
    display = earlier("1")
    task = display.add_task("Training", 10.0)
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got int\)$"):
        display.update(task, 1.0, completed=3.0, description=7)
    assert display.tasks[task].n == 3.0
