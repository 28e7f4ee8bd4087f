/*
 * Gives Python progress displays their shared behaviour through pybind11 and keeps no state in
 * C++. What persists sits in Python attributes: the registered instance on the class, and the
 * initialized flag and task counter on the display. Names such as `Progress` are looked up when a
 * helper runs, but `TextColumn` must already be in the module when define_loss_column is called,
 * because it becomes the base class there.
 */
#include "vornix_sdk/fast/progress_common.hpp"

namespace progress_display {

using namespace py::literals;

namespace {

py::object singleton_new(py::object cls, py::args, py::kwargs) {
    if (!glue::truthy(cls.attr("_instance"))) {
        // object's own tp_new gets an empty tuple because it rejects extra arguments once a class
        // overrides `__new__`.
        py::object instance = glue::checked(PyBaseObject_Type.tp_new(
            reinterpret_cast<PyTypeObject *>(cls.ptr()), py::tuple().ptr(), nullptr));
        cls.attr("_instance") = instance;
        // Python runs `__init__` after every construction, so this flag lets it tell a new
        // instance from a reused one.
        instance.attr("_initialized") = false;
    }
    return cls.attr("_instance");
}

// ---------------------------------------------------------------------------
// CustomLossColumn
// ---------------------------------------------------------------------------

constexpr const char *default_loss_format = "[bold red]Loss: {task.fields[current_loss]}";

void loss_column_init(py::object self, py::str text_format) {
    glue::super(self).attr("__init__")(text_format);
}

py::object loss_column_render(py::object self, py::object task) {
    py::object fields = task.attr("fields");
    py::str key("current_loss");
    // Without this guard a task lacking the field would make the format call raise, and a none
    // value would be shown as "None".
    if (!glue::contains(fields, key) || py::object(fields[key]).is_none()) return py::str("");
    return self.attr("text_format").attr("format")("task"_a = task);
}

}  // namespace

void define_singleton(glue::Class &cls) {
    cls.attr("_instance", py::none());
    cls.def_static("__new__", singleton_new, {glue::any("cls"), glue::star_args(), glue::star_kwargs()});
}

py::str next_task_id(py::handle display) {
    py::object number = display.attr("_task_counter");
    // `number` still holds the old value: with the counter at 4, 5 is stored and "4" returned.
    display.attr("_task_counter") = number + py::int_(1);
    return py::str(number);
}

bool tqdm_requested() {
    py::object value = glue::global("os").attr("getenv")("USE_TQDM", "0").attr("lower")();
    for (const char *choice : {"1", "true", "yes"})
        if (value.equal(py::str(choice))) return true;
    return false;
}

py::object build_rich_progress(const py::tuple &progress_args, py::handle console, py::dict &progress_kwargs) {
    // This alters the caller's dict, and must precede the copy below or `columns` would also reach
    // Progress as a keyword.
    py::object columns = progress_kwargs.attr("pop")("columns", py::list());
    py::object positional = progress_args;
    if (glue::truthy(columns)) positional = py::tuple(py::list(columns) + py::list(progress_args));
    py::dict keywords;
    keywords["console"] = glue::truthy(console) ? py::reinterpret_borrow<py::object>(console)
                                                : glue::global("Console")();
    // Copied last, so a `console` entry in progress_kwargs replaces the one set above.
    for (auto item : progress_kwargs) keywords[item.first] = item.second;
    return glue::checked(PyObject_Call(glue::global("Progress").ptr(), positional.ptr(), keywords.ptr()));
}

py::object percentage(py::handle completed, py::handle total) {
    if (!glue::truthy(total)) return py::int_(0);
    // 1 of 4 gives 0.25, then 25.0; values are not capped at 100.
    return glue::checked(PyNumber_TrueDivide(completed.ptr(), total.ptr())) * py::int_(100);
}

py::str remove_placeholders(py::str text, std::initializer_list<const char *> placeholders) {
    for (const char *placeholder : placeholders) text = text.attr("replace")(placeholder, "");
    return text;
}

void define_loss_column(py::module_ &m) {
    glue::Class cls(m, "CustomLossColumn", py::make_tuple(m.attr("TextColumn")),
                    "Custom column for displaying loss values that works with both Rich and tqdm.");
    cls.def("__init__", loss_column_init, {glue::any("self"), glue::text("text_format") = default_loss_format});
    cls.def("render", loss_column_render, {glue::any("self"), glue::any("task")});
    cls.finish();
}

}  // namespace progress_display
