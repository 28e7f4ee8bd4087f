// vornix_sdk.fast.progress: the process-wide progress display of training and
// uploads.  ProgressWrapper keeps a table of tasks (description, total,
// completed count, extra fields, percentage) and shows the active one on a
// single Rich display row or, when USE_TQDM asks for it, on one tqdm bar.
#include "vornix_sdk/fast/progress_common.hpp"
#include "vornix/calls.hpp"

#include <optional>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Writing to the task table and drawing from it are separate steps, joined by active_task_id and
// the live flag. add_task and update change a record; update then makes that task the active one
// and passes its id to _update_display, which draws the record on the tqdm bar or the Rich row.
// _update_display does nothing while live is false, so start must run before output appears, and
// stop ends drawing but leaves the table as it is. The choice between tqdm and Rich is made once
// at construction, and later branches read it from use_tqdm.
constexpr const char *wrapper_doc =
    "\n"
    "    A wrapper class that implements Rich Progress API but can fall back to tqdm.\n"
    "    Maintains multiple task states and handles attribute switching correctly.\n"
    "    Automatically discovers and manages additional fields across all tasks.\n"
    "    ";

// The keywords of `update` that are stored in the task record itself, as
// given ("completed" is bounded first); every other extra keyword is a field.
bool is_record_key(const py::str &name) {
    for (const char *key : {"description", "total", "unit"})
        if (name.equal(py::str(key))) return true;
    return false;
}

// A completed count never goes above the task's total of the moment.
py::object bounded_by_total(py::handle task_state, py::handle count) {
    // With a total of 100, a count of 130 becomes 100 and a count of 40 is kept. There is no lower
    // bound, so a negative count passes through unchanged.
    py::object total = task_state["total"];
    return glue::compare(total, count, Py_LT) ? total : py::reinterpret_borrow<py::object>(count);
}

// The best-effort report of the drawing and stopping steps, through the root logger.
void log_failure(const char *prefix, const py::error_already_set &error) {
    glue::Handling handling(error);
    glue::report_with(glue::global("logging").attr("error"), glue::Printer::plain, prefix, error);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

py::object format_option(py::dict &progress_kwargs, const char *name, const char *fallback) {
    // Rich's Progress knows none of the format options, so they leave the keywords here.
    return progress_kwargs.attr("pop")(name, fallback);
}

void wrapper_init(py::object self, py::args progress_args, py::object console, py::kwargs progress_kwargs) {
    // A repeated construction of an already set up object returns here, so its arguments have no
    // effect and the tasks held survive. The attribute must be readable before the first run,
    // since this line reads it before anything is set.
    if (glue::truthy(self.attr("_initialized"))) return;
    self.attr("use_tqdm") = progress_display::tqdm_requested();
    self.attr("tasks_state") = py::dict();
    self.attr("active_task_id") = py::none();
    self.attr("display_task_id") = py::none();
    self.attr("live") = false;
    self.attr("tqdm_instance") = py::none();
    self.attr("known_fields") = py::set();
    self.attr("_tqdm_description") = py::none();  // the cleaned description the current bar was made with
    self.attr("_tqdm_task") = py::none();         // the task record it was made for: another task gets a bar of its own
    self.attr("_task_counter") = py::int_(0);

    // This is a second reference to the same dict, not a copy: the pops below take the format
    // options out of it, and what remains goes to the Rich builder.
    py::dict options = progress_kwargs;
    py::dict formats;
    formats["description"] = format_option(options, "description_format", "[bold]{task.description}");
    formats["percentage"] =
        format_option(options, "percentage_format", "[progress.percentage]{task.percentage:>3.0f}%");
    formats["loss"] = format_option(options, "loss_format", "[bold red]Loss: {task.fields[current_loss]}");
    self.attr("rich_formats") = formats;

    // The progress attribute exists only in Rich mode, so code that touches it has to test
    // use_tqdm first.
    if (!glue::truthy(self.attr("use_tqdm")))
        self.attr("progress") = progress_display::build_rich_progress(progress_args, console, options);
    // Set last, so that an exception in the steps above leaves the object unmarked and the next
    // construction runs the whole set-up again.
    self.attr("_initialized") = true;
}

// ---------------------------------------------------------------------------
// Starting and stopping
// ---------------------------------------------------------------------------

void wrapper_start(py::object self) {
    // The live test keeps a second start from adding another row. In tqdm mode only the flag
    // changes here; the bar is made by the first draw.
    if (!glue::truthy(self.attr("use_tqdm")) && !glue::truthy(self.attr("live"))) {
        py::object progress = self.attr("progress");
        progress.attr("start")();
        // One blank row serves all tasks: draws overwrite its description, total and count with
        // those of the task shown. Its id belongs to Rich and is not a key of tasks_state.
        self.attr("display_task_id") = progress.attr("add_task")("", "total"_a = 100, "visible"_a = true);
    }
    self.attr("live") = true;
}

void wrapper_stop(py::object self) {
    std::optional<py::error_already_set> failure = glue::exception_from([&] {
        if (glue::truthy(self.attr("use_tqdm"))) {
            if (PyObject_HasAttrString(self.ptr(), "tqdm_instance") && !self.attr("tqdm_instance").is_none()) {
                self.attr("tqdm_instance").attr("close")();
                // Forgetting the closed bar makes the next draw after a new start build a fresh
                // one.
                self.attr("tqdm_instance") = py::none();
            }
        } else {
            self.attr("progress").attr("stop")();
        }
        self.attr("live") = false;
    });
    if (!failure) return;
    log_failure("Error stopping progress: ", *failure);
    // An exception skips the assignment inside the lambda, so the flag is cleared here too;
    // otherwise updates would go on drawing after a failed stop.
    self.attr("live") = false;
}

// ---------------------------------------------------------------------------
// The task table
// ---------------------------------------------------------------------------

py::str clean_rich_markup(py::str text) {
    if (!glue::truthy(text)) return py::str("");
    // The pattern drops each bracket pair with what stands between. "[bold]Upload[/bold]
    // {task.total}" becomes "Upload {task.total}", then "Upload " once the placeholder is removed,
    // and "Upload" after the strip.
    py::str cleaned = glue::global("re").attr("sub")(R"(\[([^\]]*)\])", "", text);
    cleaned = progress_display::remove_placeholders(
        cleaned, {"{task.description}", "{task.percentage}", "{task.completed}", "{task.total}"});
    return cleaned.attr("strip")();
}

void ensure_all_fields_present(py::object self, py::dict task_state) {
    // Changes the record's own fields dict in place; names already there keep their values.
    py::object fields = task_state["fields"];
    for (py::handle name : self.attr("known_fields"))
        if (!glue::contains(fields, name)) fields[name] = py::none();
}

py::str add_task(py::object self, py::str description, py::object total, py::kwargs kwargs) {
    glue::require_exact("total", total, &PyLong_Type, true);
    py::str task_id = progress_display::next_task_id(self);
    py::object known_fields = self.attr("known_fields");
    for (auto item : kwargs) known_fields.attr("add")(item.first);

    py::dict fields;
    // Known names are filled with none first and the given values written over them, so the order
    // of the two loops matters. With current_loss known, adding a task with lr=0.1 gives
    // current_loss none and lr 0.1.
    for (py::handle name : known_fields) fields[name] = py::none();
    for (auto item : kwargs) fields[item.first] = item.second;
    py::dict task_state;
    task_state["description"] = description;
    task_state["total"] = total;
    task_state["completed"] = py::int_(0);
    task_state["fields"] = fields;
    task_state["percentage"] = py::int_(0);
    self.attr("tasks_state")[task_id] = task_state;

    // Only a task added while none is active takes the display; later ones wait for their first
    // update. display_task_id is set by start in Rich mode alone, so in tqdm mode adding a task
    // draws nothing.
    if (self.attr("active_task_id").is_none()) {
        self.attr("active_task_id") = task_id;
        if (!self.attr("display_task_id").is_none()) self.attr("_update_display")(task_id);
    }
    return task_id;
}

// A field name seen for the first time is given, as none, to every task held.
void add_known_field(py::handle self, py::handle name) {
    // Rich keeps the fields an update does not name. Giving every record the name, even as none,
    // lets a switch of task overwrite the value the previous task left on the shared row.
    py::object known_fields = self.attr("known_fields");
    if (glue::contains(known_fields, name)) return;
    known_fields.attr("add")(name);
    for (py::handle task_state : self.attr("tasks_state").attr("values")()) {
        py::object fields = task_state["fields"];
        if (!glue::contains(fields, name)) fields[name] = py::none();
    }
}

void update(py::object self, py::str task_id, std::optional<py::int_> advance, py::kwargs kwargs) {
    py::object tasks_state = self.attr("tasks_state");
    // An unknown or already removed id is ignored without an error.
    if (!glue::contains(tasks_state, task_id)) return;
    py::object task_state = tasks_state[task_id];

    // The advance is applied before the keywords, so a "completed" given in the same call replaces
    // its result. At 98 of 100, an advance of 5 gives 103, which is stored as 100.
    if (advance) task_state["completed"] = bounded_by_total(task_state, py::object(task_state["completed"]) + *advance);
    // Keywords take effect in the order given, and "completed" is bounded by the total held when
    // its turn comes. On a total of 100, total=200 followed by completed=150 stores 150.
    for (auto item : kwargs) {
        py::str name = py::reinterpret_borrow<py::str>(item.first);
        if (name.equal(py::str("completed"))) {
            task_state["completed"] = bounded_by_total(task_state, item.second);
        } else if (is_record_key(name)) {
            task_state[name] = item.second;
        } else {
            add_known_field(self, name);
            task_state["fields"][name] = item.second;
        }
    }
    // Read again after the loop, so the percentage reflects a count or total changed by this call.
    py::object completed = task_state["completed"], total = task_state["total"];
    task_state["percentage"] = progress_display::percentage(completed, total);

    // The display follows the task updated last. The record is already complete here, and it stays
    // updated even when nothing is live to draw it.
    self.attr("active_task_id") = task_id;
    self.attr("_update_display")(task_id);
}

py::object get_task_progress(py::object self, py::str task_id) {
    // Returns none for an unknown id, otherwise the record itself and not a copy: a caller that
    // changes it changes the table. A dict subclass fails the exact check below.
    py::object task_state = self.attr("tasks_state").attr("get")(task_id);
    if (!task_state.is_none() && !PyDict_CheckExact(task_state.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(task_state.ptr())->tp_name);
        throw py::error_already_set();
    }
    return task_state;
}

// The last identifier of the table, in table order.
py::object last_task_id(py::handle tasks_state) {
    // Stays a null object when the table is empty, so callers must make sure that it holds a task.
    py::object last;
    for (py::handle task_id : tasks_state) last = py::reinterpret_borrow<py::object>(task_id);
    return last;
}

void remove_task(py::object self, py::str task_id) {
    py::object tasks_state = self.attr("tasks_state");
    if (!glue::contains(tasks_state, task_id)) return;
    // Only removal of the active task touches the display. The row is blanked to 0 of 100 rather
    // than removed, because the next task will reuse it.
    if (py::object(self.attr("active_task_id")).equal(task_id)) {
        self.attr("active_task_id") = py::none();
        py::object display_task_id = self.attr("display_task_id");
        if (!glue::truthy(self.attr("use_tqdm")) && !display_task_id.is_none())
            self.attr("progress").attr("update")(display_task_id, "completed"_a = 0, "total"_a = 100,
                                                 "description"_a = "");
    }
    // The record must go before a successor is picked, or the search could return the task being
    // removed. With A, B and C added in that order and B active, removing B activates C, and
    // removing C then activates A. Once the table is empty active_task_id stays none, so the next
    // added task becomes active.
    if (PyObject_DelItem(tasks_state.ptr(), task_id.ptr()) < 0) throw py::error_already_set();
    if (glue::truthy(tasks_state) && self.attr("active_task_id").is_none()) {
        py::object next = last_task_id(tasks_state);
        self.attr("active_task_id") = next;
        self.attr("_update_display")(next);
    }
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

py::object clean_description(py::handle self, py::handle task_state) {
    return self.attr("_clean_rich_markup")(task_state["description"]);
}

void recreate_tqdm_if_needed(py::object self, py::dict task_state) {
    // The bar's own `desc` is no test: tqdm stores a description with ": " after it.
    py::object description;
    // The none test comes before the read of the bar's total, which needs a real bar. The record
    // is compared by identity, so two tasks with equal description and total still get separate
    // bars.
    bool needed = !PyObject_HasAttrString(self.ptr(), "tqdm_instance") || self.attr("tqdm_instance").is_none() ||
                  glue::compare(self.attr("tqdm_instance").attr("total"), task_state["total"], Py_NE) ||
                  !py::getattr(self, "_tqdm_task", py::none()).is(task_state);
    // The description is cleaned only when the cheaper tests find no reason for a new bar. Cleaned
    // texts are compared, so a change from "Train" to "[red]Train" keeps the bar.
    if (!needed) {
        description = clean_description(self, task_state);
        needed = glue::compare(py::getattr(self, "_tqdm_description", py::none()), description, Py_NE);
    }
    if (!needed) return;

    py::object current = self.attr("tqdm_instance");
    // With leave set, tqdm keeps the closed bar's last state on screen and the new bar starts
    // after it.
    if (!current.is_none()) current.attr("close")();
    py::object total = task_state["total"];
    // Still null when an earlier test already decided, as the block above was then skipped.
    if (!description) description = clean_description(self, task_state);
    // A new record has no unit; it appears there once update is given one, and until then the bar
    // gets an empty string.
    py::object unit = glue::contains(task_state, py::str("unit")) ? py::object(task_state["unit"]) : py::str("");
    self.attr("tqdm_instance") = glue::global("tqdm")("total"_a = total, "desc"_a = description, "unit"_a = unit,
                                                       "position"_a = 0, "leave"_a = true);
    self.attr("_tqdm_description") = description;
    self.attr("_tqdm_task") = task_state;
}

// The record's description as the output shows it; the Rich template sees a
// task that carries the description alone.
py::object format_description(py::object self, py::dict task_state) {
    py::object description = task_state["description"];
    if (glue::truthy(self.attr("use_tqdm"))) return self.attr("_clean_rich_markup")(description);
    py::dict body;
    body["description"] = description;
    // Calls Python's type() to build a small class with description as its attribute, because the
    // template reads {task.description}. "Train" in the default format gives "[bold]Train". A
    // custom template that asks for another task attribute, such as total, raises an error, which
    // _update_display logs.
    py::object task_class = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "Task", py::tuple(), body);
    return self.attr("rich_formats")["description"].attr("format")("task"_a = task_class());
}

void draw_on_bar(py::handle self, py::handle task_state) {
    // This may replace the bar, so tqdm_instance has to be read after it.
    self.attr("_recreate_tqdm_if_needed")(task_state);
    py::object bar = self.attr("tqdm_instance");
    // The count is assigned outright because the record holds an absolute value, not a step. It is
    // set before set_description, which by default redraws the bar at once.
    bar.attr("n") = task_state["completed"];
    bar.attr("total") = task_state["total"];
    bar.attr("set_description")(self.attr("_format_description")(task_state));
    py::dict postfix;
    for (auto item : py::reinterpret_borrow<py::object>(task_state["fields"]).attr("items")()) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        // Fields known only from other tasks are none here and are left out, so current_loss 0.5
        // with lr none shows the loss alone.
        if (!entry[1].is_none()) postfix[entry[0]] = entry[1];
    }
    if (!postfix.empty()) glue::checked(PyObject_Call(bar.attr("set_postfix").ptr(), py::tuple().ptr(), postfix.ptr()));
    bar.attr("refresh")();
}

void draw_on_row(py::handle self, py::handle task_state) {
    py::dict keywords;
    keywords["completed"] = task_state["completed"];
    keywords["total"] = task_state["total"];
    keywords["description"] = self.attr("_format_description")(task_state);
    // Unlike on the bar, none values are passed on as well, so that they replace what another task
    // left in the row.
    py::object fields = task_state["fields"];
    glue::call_spread(self.attr("progress").attr("update"), py::make_tuple(self.attr("display_task_id")), keywords,
                      fields);
}

void update_display(py::object self, py::str task_id) {
    if (!glue::truthy(self.attr("live"))) return;
    py::object tasks_state = self.attr("tasks_state");
    if (!glue::contains(tasks_state, task_id)) return;
    py::object task_state = tasks_state[task_id];
    // Python errors raised while drawing are caught and logged, so a display failure does not
    // break off the caller's add_task, update or remove_task. The table has already been changed
    // by then.
    std::optional<py::error_already_set> failure = glue::exception_from([&] {
        if (glue::truthy(self.attr("use_tqdm")))
            draw_on_bar(self, task_state);
        else
            draw_on_row(self, task_state);
    });
    if (!failure) return;
    log_failure("Error updating progress: ", *failure);
}

constexpr const char *add_task_doc =
    "\n"
    "        Add a new task with the given description and total steps.\n"
    "        Automatically handles all fields across tasks.\n"
    "        ";
constexpr const char *update_doc =
    "\n"
    "        Update task state with improved attribute handling.\n"
    "        Automatically discovers and manages new fields across all tasks.\n"
    "        ";

void define_wrapper(py::module_ &m) {
    glue::Class cls(m, "ProgressWrapper", py::tuple(), wrapper_doc);
    progress_display::define_singleton(cls);
    // console follows the star arguments, so it can be given only by keyword; positional arguments
    // all go to progress_args.
    cls.def("__init__", wrapper_init,
            {glue::any("self"), glue::star_args("progress_args"), glue::any("console") = py::none(),
             glue::star_kwargs("progress_kwargs")});
    cls.def("start", wrapper_start, {glue::any("self")}, "Start the progress tracking.");
    cls.def("stop", wrapper_stop, {glue::any("self")}, "Stop the progress tracking.");
    // Static, so the calls made through self pass the text alone.
    cls.def_static("_clean_rich_markup", clean_rich_markup, {glue::text("text")},
                   "Remove Rich formatting tags while preserving the actual text content.");
    cls.def("_ensure_all_fields_present", ensure_all_fields_present, {glue::any("self"), glue::mapping("task_state")},
            "Ensure all known fields are present in the task state, initializing to None if missing.");
    cls.def("add_task", add_task,
            {glue::any("self"), glue::text("description"), glue::any("total") = 100, glue::star_kwargs()},
            add_task_doc);
    // The underscored methods are called by name through self.attr, so a Python override takes
    // effect, and renaming one here without changing those calls breaks drawing.
    cls.def("_recreate_tqdm_if_needed", recreate_tqdm_if_needed, {glue::any("self"), glue::mapping("task_state")},
            "Recreate tqdm instance if significant attributes have changed.");
    cls.def("_format_description", format_description, {glue::any("self"), glue::mapping("task_state")},
            "Format the description string based on the current progress mode.");
    cls.def("update", update,
            {glue::any("self"), glue::text("task_id"), glue::integer("advance") = py::none(), glue::star_kwargs()},
            update_doc);
    cls.def("_update_display", update_display, {glue::any("self"), glue::text("task_id")},
            "Update progress display with improved attribute handling.");
    cls.def("get_task_progress", get_task_progress, {glue::any("self"), glue::text("task_id")},
            "Get the current progress state of a task.");
    cls.def("remove_task", remove_task, {glue::any("self"), glue::text("task_id")},
            "Remove a task's state and clear the display if it was active.");
    cls.finish();
}

}  // namespace

GLUE_MODULE(progress, m) {
    // logging, re and tqdm are looked up by these names through glue::global, so the attribute
    // names must match those lookups.
    m.attr("os") = glue::import("os");
    m.attr("re") = glue::import("re");
    m.attr("logging") = glue::import("logging");
    for (const char *name : {"Optional", "Any", "Dict", "List"}) m.attr(name) = glue::import_from("typing", name);
    // Both Rich and tqdm are imported when the module loads, whichever mode is used later, so both
    // have to be installed.
    m.attr("Progress") = glue::import_from("rich.progress", "Progress");
    m.attr("TextColumn") = glue::import_from("rich.progress", "TextColumn");
    m.attr("Console") = glue::import_from("rich.console", "Console");
    m.attr("tqdm") = glue::import_from("tqdm", "tqdm");
    define_wrapper(m);
    progress_display::define_loss_column(m);
}
