// vornix_sdk.fast.meterprev: the earlier form of the process-wide progress
// display.  Every task is its own row of one Rich display, or its own tqdm bar
// when USE_TQDM asks for it; the wrapper only maps its task identifiers to the
// bars or to Rich's task ids.  Nothing here catches an error.
#include "vornix_sdk/fast/progress_common.hpp"
#include "vornix/calls.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Offers one task-based progress interface over two back ends, with the choice made when the
// wrapper is first initialised and kept in `use_tqdm`. Adding a task stores either the tqdm bar or
// Rich's own task id in the `tasks` dictionary under a string identifier; updating, removing and
// querying look the entry up there and read it according to the mode. The mode must therefore not
// change while entries exist. An identifier missing from the dictionary is ignored, or answered
// with none by the query. Module attributes set at import are read back by name at call time.
constexpr const char *wrapper_doc =
    "A wrapper class that implements Rich Progress API but can fall back to tqdm.\n"
    "Switch between Rich and tqdm using the USE_TQDM environment variable.";

bool in_tqdm_mode(py::handle self) { return glue::truthy(self.attr("use_tqdm")); }

// hasattr(value, name): only an AttributeError counts as absent.
bool has_attribute(py::handle value, const char *name) {
    PyObject *found = nullptr;
    // The lookup gives 1 with a new reference, 0 with null, or -1 with null and an error set. The
    // reference is dropped before the result is judged, so the throwing path leaks nothing.
    int result = _PyObject_LookupAttr(value.ptr(), py::str(name).ptr(), &found);
    Py_XDECREF(found);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void wrapper_init(py::object self, py::args progress_args, py::object console, py::kwargs progress_kwargs) {
    // A repeated construction stops here, so its arguments are ignored and the existing tasks and
    // display survive. The attribute must already be readable before the first run of this body.
    if (glue::truthy(self.attr("_initialized"))) return;
    self.attr("use_tqdm") = progress_display::tqdm_requested();
    self.attr("tasks") = py::dict();
    self.attr("live") = false;
    self.attr("_task_counter") = py::int_(0);  // names the bars: "0" first, never given twice
    if (in_tqdm_mode(self)) {
        self.attr("progress") = py::none();
    } else {
        py::dict options = progress_kwargs;
        self.attr("progress") = progress_display::build_rich_progress(progress_args, console, options);
    }
    // Set last: if building the display raises, the next construction runs the whole setup again
    // instead of accepting a half-built object.
    self.attr("_initialized") = true;
}

void wrapper_start(py::object self) {
    // Rich is started only when the flag is down, so a second start changes nothing; a start that
    // raises leaves the flag down.
    if (!in_tqdm_mode(self) && !glue::truthy(self.attr("live"))) self.attr("progress").attr("start")();
    self.attr("live") = true;
}

void wrapper_stop(py::object self) {
    if (in_tqdm_mode(self)) {
        // The closed bars stay in the dictionary, so their identifiers are still found after a
        // stop.
        for (py::handle bar : self.attr("tasks").attr("values")())
            if (has_attribute(bar, "close")) bar.attr("close")();
    } else {
        self.attr("progress").attr("stop")();
    }
    self.attr("live") = false;
}

py::str clean_rich_markup(py::str text) {
    py::object re = glue::global("re");
    // The match is non-greedy, so text between two tags survives: "[bold]Epoch 3[/bold] " becomes
    // "Epoch 3 ", and the final strip gives "Epoch 3". Any bracketed text on one line goes,
    // "[3/10]" included.
    py::str cleaned = re.attr("sub")(R"(\[.*?\])", "", text);
    cleaned = progress_display::remove_placeholders(cleaned, {"{task.description}", "{task.percentage}",
                                                              "{task.completed}", "{task.total}",
                                                              "{task.fields[current_loss]}"});
    cleaned = re.attr("sub")(R"(\[\/?[a-zA-Z]+\])", "", cleaned);
    return cleaned.attr("strip")();
}

// The keywords that tqdm's constructor names as its own parameters (its
// catch-all **kwargs aside).  The pinned tqdm wraps the constructor, so its
// code object names only the wrapper's variables; the signature names them all.
py::set tqdm_keywords() {
    py::object inspect = glue::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kinds = py::make_tuple(parameter.attr("POSITIONAL_OR_KEYWORD"), parameter.attr("KEYWORD_ONLY"));
    py::set names;
    py::object parameters = inspect.attr("signature")(glue::global("tqdm").attr("__init__")).attr("parameters");
    for (py::handle p : parameters.attr("values")())
        if (glue::contains(kinds, p.attr("kind"))) names.add(p.attr("name"));
    return names;
}

py::str add_task(py::object self, py::str description, py::object total, py::kwargs kwargs) {
    py::object tasks = self.attr("tasks");
    if (in_tqdm_mode(self)) {
        py::dict keywords;
        keywords["total"] = total;
        keywords["desc"] = self.attr("_clean_rich_markup")(description);
        // tqdm raises on a keyword it does not know, so extras meant for Rich are filtered out
        // here: of current_loss=0.5 and leave=False, only leave reaches the bar.
        py::set accepted = tqdm_keywords();
        py::dict passed;
        for (auto item : kwargs)
            if (glue::contains(accepted, item.first)) passed[item.first] = item.second;
        py::object bar = glue::call_spread(glue::global("tqdm"), py::tuple(), keywords, passed);
        // Drawn after the bar exists, so a constructor that raises uses up no identifier and
        // leaves no entry.
        py::str task_id = progress_display::next_task_id(self);
        tasks[task_id] = bar;
        return task_id;
    }
    py::dict keywords;
    keywords["total"] = total;
    py::object rich_id =
        glue::call_spread(self.attr("progress").attr("add_task"), py::make_tuple(description), keywords, kwargs);
    // Callers hold the text form while the entry keeps Rich's own value, which its methods need:
    // id 3 is handed out as "3" and stored as 3.
    py::str task_id(rich_id);
    tasks[task_id] = rich_id;
    return task_id;
}

void update_bar(py::handle self, py::handle bar, py::handle advance, const py::kwargs &kwargs) {
    if (!advance.is_none()) bar.attr("update")(advance);
    py::str completed("completed"), description("description"), current_loss("current_loss");
    // An absolute position wins over a relative one given in the same call: a bar at 10 with
    // advance 5 and completed 40 goes to 15, then 40. Assigning n redraws nothing, hence the
    // refresh.
    if (glue::contains(kwargs, completed)) {
        bar.attr("n") = kwargs[completed];
        bar.attr("refresh")();
    }
    if (glue::contains(kwargs, description))
        bar.attr("set_description")(self.attr("_clean_rich_markup")(kwargs[description]));
    if (glue::contains(kwargs, current_loss)) bar.attr("set_postfix")("loss"_a = kwargs[current_loss]);
}

void update(py::object self, py::str task_id, py::object advance, py::kwargs kwargs) {
    py::object tasks = self.attr("tasks");
    if (!glue::contains(tasks, task_id)) return;
    py::object entry = tasks[task_id];
    if (in_tqdm_mode(self)) {
        update_bar(self, entry, advance, kwargs);
        return;
    }
    py::dict keywords;
    if (!advance.is_none()) keywords["advance"] = advance;
    glue::call_spread(self.attr("progress").attr("update"), py::make_tuple(entry), keywords, kwargs);
}

void remove_task(py::object self, py::str task_id) {
    py::object tasks = self.attr("tasks");
    if (!glue::contains(tasks, task_id)) return;
    // Popped before the display is touched, so the identifier is gone even if closing or removing
    // raises, and later updates for it are ignored.
    py::object entry = tasks.attr("pop")(task_id);
    if (in_tqdm_mode(self))
        entry.attr("close")();
    else
        self.attr("progress").attr("remove_task")(entry);
}

py::dict progress_record(py::object completed, py::object total, py::object percentage) {
    py::dict record;
    record["completed"] = completed;
    record["total"] = total;
    record["percentage"] = percentage;
    return record;
}

py::object get_task_progress(py::object self, py::str task_id) {
    py::object tasks = self.attr("tasks");
    if (!glue::contains(tasks, task_id)) return py::none();
    py::object entry = tasks[task_id];
    if (in_tqdm_mode(self)) {
        py::object n = entry.attr("n");
        py::object total = entry.attr("total");
        return progress_record(n, total, progress_display::percentage(n, total));
    }
    // A row that outside code removed from the Rich display has no progress to report.
    for (py::handle task : self.attr("progress").attr("tasks"))
        if (py::object(task.attr("id")).equal(entry))
            return progress_record(task.attr("completed"), task.attr("total"), task.attr("percentage"));
    return py::none();
}

void define_wrapper(py::module_ &m) {
    glue::Class cls(m, "ProgressWrapper", py::tuple(), wrapper_doc);
    progress_display::define_singleton(cls);
    // `console` comes after the star arguments, so it can be given by name only; positional values
    // go to progress_args.
    cls.def("__init__", wrapper_init,
            {glue::any("self"), glue::star_args("progress_args"), glue::any("console") = py::none(),
             glue::star_kwargs("progress_kwargs")});
    cls.def("start", wrapper_start, {glue::any("self")}, "Start the progress tracking.");
    cls.def("stop", wrapper_stop, {glue::any("self")}, "Stop the progress tracking.");
    // Static, yet reached through the instance by add_task and update_bar, so a replacement on a
    // subclass takes effect there too.
    cls.def_static("_clean_rich_markup", clean_rich_markup, {glue::text("text")},
                   "Remove Rich formatting tags and color codes from text.");
    cls.def("add_task", add_task,
            {glue::any("self"), glue::text("description"), glue::real_or_none("total") = 100.0, glue::star_kwargs()},
            "Add a new task to the progress tracker.");
    cls.def("update", update,
            {glue::any("self"), glue::text("task_id"), glue::real_or_none("advance") = py::none(),
             glue::star_kwargs()},
            "Update the progress for a given task.");
    cls.def("remove_task", remove_task, {glue::any("self"), glue::text("task_id")},
            "Remove a task from the progress tracker.");
    cls.def("get_task_progress", get_task_progress, {glue::any("self"), glue::text("task_id")},
            "Get the current progress of a task.");
    cls.finish();
}

}  // namespace

GLUE_MODULE(meterprev, m) {
    m.attr("os") = glue::import("os");
    m.attr("re") = glue::import("re");
    m.attr("Progress") = glue::import_from("rich.progress", "Progress");
    m.attr("TextColumn") = glue::import_from("rich.progress", "TextColumn");
    m.attr("Console") = glue::import_from("rich.console", "Console");
    m.attr("tqdm") = glue::import_from("tqdm", "tqdm");
    define_wrapper(m);
    progress_display::define_loss_column(m);
}
