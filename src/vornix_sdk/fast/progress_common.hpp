// What the two progress displays (progress and meterprev) have in common: one
// instance per process, the USE_TQDM switch, the Rich display built from the
// construction's arguments, task identifiers, percentages, the placeholder
// step of their markup cleaning, and the loss column.
//
// Compiled into both modules; it reads the loading module's globals at call
// time (glue::global): `os`, `Progress` and `Console`; the loss column is
// built on the module's `TextColumn`.
#pragma once

#include "vornix/glue.hpp"

#include <initializer_list>

namespace progress_display {

namespace py = pybind11;

// The class attribute `_instance` (none) and `__new__(cls, *args, **kwargs)`:
// the first construction creates a bare instance, registers it as
// cls._instance and sets its `_initialized` false; every construction
// returns the registered instance, whatever its arguments.
void define_singleton(glue::Class &cls);

// The identifier of a display's next task, from its `_task_counter` (set to 0
// with a new table): "0" first, and never one that an earlier task had, so a
// caller's identifier addresses its own task until the caller removes it.
py::str next_task_id(py::handle display);

// True when USE_TQDM (default "0"), lowered, is "1", "true" or "yes"; read now.
bool tqdm_requested();

// Progress(*columns, *progress_args, console=console or Console(),
// **progress_kwargs), with `columns` (default: none) taken out of
// progress_kwargs and put first when it is true.
py::object build_rich_progress(const py::tuple &progress_args, py::handle console, py::dict &progress_kwargs);

// completed / total * 100 (true division first), or the integer 0 while the
// total is 0 or none (any false total).
py::object percentage(py::handle completed, py::handle total);

// `text` with every occurrence of each placeholder removed, one placeholder
// after the other.
py::str remove_placeholders(py::str text, std::initializer_list<const char *> placeholders);

// Defines CustomLossColumn on the module's TextColumn and binds it.
void define_loss_column(py::module_ &m);

}  // namespace progress_display
