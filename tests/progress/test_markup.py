"""Markup cleaning for plain-text bars, and the loss column, of both progress displays."""

import inspect

import pytest
from rich.progress import Progress, TextColumn

from vornix_sdk.fast import meterprev, progress


@pytest.mark.parametrize(
    "text, cleaned",
    [
        ("", ""),
        ("[green]Training", "Training"),
        ("  [green]Training[/green]  ", "Training"),
        ("[bold]{task.description}", ""),
        ("{task.completed}{task.total}", ""),
        ("[bold red]Loss: {task.fields[current_loss]}", "Loss: {task.fields}"),
        ("[progress.percentage]{task.percentage:>3.0f}%", "{task.percentage:>3.0f}%"),
        ("[a[b]c]", "c]"),
        ("Step [1/3]  of  three", "Step   of  three"),
        ("Open [bracket", "Open [bracket"),
        ("[split\nstyle]Text", "Text"),
    ],
)
def test_progress_cleaning(text, cleaned):
    assert progress.ProgressWrapper._clean_rich_markup(text) == cleaned


@pytest.mark.parametrize(
    "text, cleaned",
    [
        ("", ""),
        ("[green]Processing", "Processing"),
        ("[bold red]Loss: {task.fields[current_loss]}", "Loss: {task.fields}"),
        ("[progress.description]{task.description}", ""),
        ("{task.percentage}{task.completed}{task.total}", ""),
        ("Step [1/3]  of  three ", "Step   of  three"),
        ("[split\nstyle]Text", "[split\nstyle]Text"),
    ],
)
def test_earlier_display_cleaning(text, cleaned):
    assert meterprev.ProgressWrapper._clean_rich_markup(text) == cleaned


@pytest.mark.parametrize("module", [progress, meterprev])
def test_cleaning_is_static_and_takes_text_only(module):
    cls = module.ProgressWrapper
    assert isinstance(inspect.getattr_static(cls, "_clean_rich_markup"), staticmethod)
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got NoneType\)$"):
        cls._clean_rich_markup(None)


@pytest.fixture
def rich_tasks():
    display = Progress(disable=True)
    display.add_task("none")
    display.add_task("empty", current_loss=None)
    display.add_task("loss", completed=3, current_loss="0.4321")
    return {task.description: task for task in display.tasks}


@pytest.mark.parametrize("module", [progress, meterprev])
def test_loss_column_renders_the_current_loss(module, rich_tasks):
    column = module.CustomLossColumn()
    assert isinstance(column, TextColumn) and column.__class__.__module__ == module.__name__
    assert column.text_format == "[bold red]Loss: {task.fields[current_loss]}"
    assert (column.style, column.justify, column.markup) == ("none", "left", True)
    assert [column.render(rich_tasks[name]) for name in ("none", "empty", "loss")] == ["", "", "[bold red]Loss: 0.4321"]
    custom = module.CustomLossColumn("{task.fields[current_loss]} at {task.completed}")
    assert custom.render(rich_tasks["loss"]) == "0.4321 at 3"
    assert str(inspect.signature(module.CustomLossColumn)) == "(text_format='[bold red]Loss: {task.fields[current_loss]}')"
    with pytest.raises(TypeError, match=r"^Argument 'text_format' has incorrect type \(expected str, got NoneType\)$"):
        module.CustomLossColumn(None)
