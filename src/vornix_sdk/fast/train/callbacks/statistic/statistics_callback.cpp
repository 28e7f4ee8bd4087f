// StatisticsCollectionCallback: records the trainer's training, evaluation and
// per-GPU log entries into self-thinning buffers, each entry through a NaN
// filter and a strictly-rising-step gate; keeps the training and evaluation
// tasks of the process-wide progress display; prints a panel of each
// evaluation's results.  The hooks run on the trainer's thread, act on the
// world's process zero only and catch nothing.
#include "vornix/calls.hpp"
#include "vornix_sdk/fast/train/callbacks/checkpoint_publish.hpp"
#include "vornix_sdk/fast/train/callbacks/statistic/classes.hpp"

#include <cmath>

namespace py = pybind11;
using namespace py::literals;

namespace statistic {

namespace {

// Turns trainer events into bounded in-memory logs and a live progress display. Each hook first
// leaves unless the state marks the world's process zero, then builds an entry or moves a progress
// task. Entries reach their buffer through record, which asks the gate method, which in turn asks
// the NaN filter, both looked up on self so that a subclass can replace them. The constructor
// creates the buffers, the display and empty task slots that the hooks share, and get_all_metrics
// gathers the buffers into one dictionary. The class is defined before the function that makes
// per-key buffers, and that function must exist before an instance is constructed.
constexpr const char *callback_doc =
    "\n"
    "    Collects training, evaluation, GPU usage, and (optionally) layer stats in adaptive log buffers.\n"
    "    Displays a progress bar showing training progress and loss.\n"
    "    All timestamps are in UTC.\n"
    "    ";

// ---------------------------------------------------------------------------
// Small pieces of the interpreter's arithmetic and syntax
// ---------------------------------------------------------------------------


// `value % interval == 0`
bool is_multiple(py::handle value, py::handle interval) {
    // Python's own remainder is used, so step 100 with interval 50 gives 0 and matches, while step
    // 120 gives 20 and does not. Step 0 matches too. The interval must not be 0, for which Python
    // raises ZeroDivisionError.
    py::object remainder = glue::checked(PyNumber_Remainder(value.ptr(), interval.ptr()));
    return glue::compare(remainder, py::int_(0), Py_EQ);
}

// format(value, format_spec), as an f-string replacement field formats it.
py::str formatted(py::handle value, const char *format_spec = "") {
    // With the spec ".4f" a loss of 0.123456 becomes "0.1235". The default empty spec gives the
    // value's plain text for ordinary numbers and strings.
    return glue::checked(PyObject_Format(value.ptr(), py::str(format_spec).ptr()));
}

// A float (or float subclass) holding NaN, as `isinstance(v, float) and math.isnan(v)` reads it.
bool is_float_nan(py::handle value) { return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())); }

// entry.get("step", 0)
py::object step_of(py::handle entry) { return entry.attr("get")("step", 0); }

// datetime.now(timezone.utc).timestamp()
py::object utc_timestamp() {
    // The datetime is made with an explicit zone because timestamp() reads a datetime without one
    // as local time, which would shift the entries by the machine's UTC offset.
    return glue::global("datetime").attr("now")(glue::global("timezone").attr("utc")).attr("timestamp")();
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// A buffer mapping's missing-key function, the closure
// `lambda: AdaptiveLogBuffer(max_size=max_size)`: new_buffer bound to the size
// as a method is to its instance, so it takes no argument.  AdaptiveLogBuffer
// is looked up when a buffer is made.
PyObject *new_buffer = nullptr;

// Runs when a mapping first meets an unknown key, with the size supplied by the bound method that
// buffer_factory returns.
py::object make_buffer(py::object max_size) { return glue::global("AdaptiveLogBuffer")("max_size"_a = max_size); }

// defaultdict calls its factory with no arguments, so the size travels as the bound instance:
// calling the result passes max_size as the first argument of new_buffer. new_buffer must be set
// by then, since PyMethod_New needs a real function.
py::object buffer_factory(py::int_ max_size) { return glue::checked(PyMethod_New(new_buffer, max_size.ptr())); }

// Builds the columns in display order, left to right. The tuple is later spread into positional
// arguments, so moving an append moves the column on screen.
py::tuple progress_columns() {
    py::list columns;
    columns.append(glue::global("SpinnerColumn")());
    columns.append(glue::global("TextColumn")("[progress.description]{task.description}", "justify"_a = "right",
                                              "style"_a = "bold green"));
    // A bar width of None lets Rich stretch the bar over the free width instead of using a fixed
    // number of cells.
    columns.append(glue::global("BarColumn")("bar_width"_a = py::none()));
    // Rich fills this template for each task. At 50 completed of 200 the percentage is 25, padded
    // to three places, so the text reads " 25% - Step: 50/200".
    columns.append(glue::global("TaskProgressColumn")(
        "[progress.percentage]{task.percentage:>3.0f}% - Step: {task.completed}/{task.total}", "justify"_a = "right"));
    columns.append(glue::global("CustomLossColumn")());
    columns.append(glue::global("TimeElapsedColumn")());
    columns.append(glue::global("TimeRemainingColumn")());
    return py::tuple(columns);
}

void callback_init(py::object self, py::object model, py::object track_layer_stats, py::int_ log_layer_stats_every,
                   py::int_ log_gpu_every, py::int_ max_train_logs, py::int_ max_eval_logs, py::int_ max_layer_logs,
                   py::int_ max_gpu_logs, py::object console) {
    // The base initialiser runs before any attribute is set, so it cannot overwrite what is stored
    // below.
    glue::super(self).attr("__init__")();
    self.attr("model") = model;
    self.attr("track_layer_stats") = track_layer_stats;
    self.attr("log_layer_stats_every") = log_layer_stats_every;
    self.attr("log_gpu_every") = log_gpu_every;
    // A missing or falsy console is replaced by a new one, so later code finds a usable object
    // here unless the attribute is changed afterwards.
    self.attr("console") = glue::truthy(console) ? console : glue::global("Console")();

    // The training and evaluation buffers exist from the start, whereas the layer and GPU mappings
    // start empty and make a buffer, with its own size limit, when a key is first looked up.
    py::object buffer = glue::global("AdaptiveLogBuffer");
    self.attr("train_logs") = buffer("max_size"_a = max_train_logs);
    self.attr("eval_logs") = buffer("max_size"_a = max_eval_logs);
    py::object defaultdict = glue::global("defaultdict");
    self.attr("layer_logs") = defaultdict(buffer_factory(max_layer_logs));
    self.attr("gpu_logs") = defaultdict(buffer_factory(max_gpu_logs));

    // The display gets the same console object that on_evaluate prints its panel to, so
    // self.console has to be assigned before this point.
    py::tuple columns = progress_columns();
    self.attr("progress") = glue::global("ProgressWrapper")(*columns, "console"_a = self.attr("console"),
                                                             "expand"_a = true);
    // None marks a task that has not been created. The hooks test these slots before they add,
    // advance or remove a task.
    self.attr("train_task") = py::none();
    self.attr("eval_task") = py::none();
    self.attr("current_step") = py::int_(0);
}

// ---------------------------------------------------------------------------
// The NaN filter and the entry gate
// ---------------------------------------------------------------------------

bool should_skip_log_entry(py::object self, py::dict log_entry) {
    (void)self;
    // Checks the values of one entry and stops at the first NaN. {"step": 10, "loss": nan} is
    // skipped, {"step": 10, "loss": None} is kept, and so are integers and infinities, because
    // only a float NaN counts.
    py::str step_key("step");
    for (auto item : log_entry) {
        // held while a key's comparison may run code of its own
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        // The step is exempt from the NaN test, as it serves for ordering and is judged by the
        // gate instead.
        if (glue::compare(key, step_key, Py_EQ)) continue;
        if (is_float_nan(value)) return true;
    }
    return false;
}

// Decides whether an entry may join a buffer: it must be free of NaN and its step must be greater
// than the last one stored. This keeps the steps of a buffer rising when a hook fires twice for
// the same step.
bool should_log_entry_in_buffer(py::object self, py::dict log_entry, py::object buffer) {
    // The NaN test comes first, so a rejected entry does not cost a listing of the buffer.
    if (glue::truthy(self.attr("_should_skip_log_entry")(log_entry))) return false;
    py::object logs_list = buffer.attr("to_list")();
    // An empty buffer has no last step to compare with, and the index below would raise on it, so
    // the first entry is accepted whatever its step.
    if (!glue::truthy(logs_list)) return true;
    py::object last_entry = logs_list[py::int_(-1)];
    // With a last step of 100, a new entry at 100 or 90 is refused and one at 101 passes. An entry
    // without a step counts as step 0, so it is refused once the buffer ends at step 0 or higher.
    return !glue::compare(step_of(log_entry), step_of(last_entry), Py_LE);
}

// Offers `entry` to `buffer` when the gate lets it through.
void record(py::handle self, py::handle entry, py::handle buffer) {
    if (glue::truthy(self.attr("_should_log_entry_in_buffer")(entry, buffer))) buffer.attr("add")(entry);
}

// ---------------------------------------------------------------------------
// Trainer hooks
// ---------------------------------------------------------------------------

void on_train_begin(py::object self, py::object, py::object state, py::object, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    py::object progress = self.attr("progress");
    // The task is added before the display starts, so the bar is there from the first refresh. A
    // max_steps of 0 or None becomes a total of 1, which keeps the percentage defined.
    if (!glue::truthy(self.attr("train_task"))) {
        py::object max_steps = state.attr("max_steps");
        py::object total = glue::truthy(max_steps) ? max_steps : py::int_(1);
        self.attr("train_task") = progress.attr("add_task")("[green]Training", "total"_a = total);
    }
    progress.attr("start")();
}

void on_step_end(py::object self, py::object, py::object state, py::object, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    self.attr("current_step") = state.attr("global_step");
    // The bar is set to the absolute global step rather than advanced by one, so a run resumed at
    // step 500 shows 500 and repeated calls cannot make it drift.
    self.attr("progress").attr("update")(self.attr("train_task"), "completed"_a = state.attr("global_step"));
}

// Builds one training row. A key missing from logs gives None, which the NaN filter lets through,
// so a log call without a loss can still leave a row; a NaN loss or learning rate drops the whole
// row.
py::dict train_log_entry(py::handle state, py::handle logs, py::handle loss) {
    py::dict entry;
    entry["step"] = state.attr("global_step");
    entry["loss"] = loss;
    entry["epoch"] = logs.attr("get")("epoch");
    entry["learning_rate"] = logs.attr("get")("learning_rate");
    entry["flos"] = state.attr("total_flos");
    entry["timestamp"] = utc_timestamp();
    return entry;
}

// One sampling of every GPU, each entry offered to its GPU's buffer.
void sample_gpus(py::handle self, py::handle step) {
    py::object gpu_logs = self.attr("gpu_logs");
    for (py::handle item : glue::global("log_gpu_utilization")(step).attr("items")()) {
        auto [gpu_index, gpu_entry] = glue::unpack<2>(item);
        // Indexing, unlike get, triggers the defaultdict's factory, so a GPU seen for the first
        // time receives its own buffer here. Each buffer is gated separately, which lets several
        // GPUs store an entry for the same step.
        py::object buffer = gpu_logs[gpu_index];
        record(self, gpu_entry, buffer);
    }
}

void on_log(py::object self, py::object, py::object state, py::object, py::object logs, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    // A call with None or empty logs ends here, before the GPU interval is looked at, so it takes
    // no GPU sample either.
    if (!glue::truthy(logs)) return;
    py::object loss = logs.attr("get")("loss");
    record(self, train_log_entry(state, logs, loss), self.attr("train_logs"));

    py::object step = state.attr("global_step");
    // The interval is tested only when the trainer logs. With logging every 20 steps and
    // log_gpu_every at 50, samples are taken at 100, 200 and so on, not at 50.
    if (is_multiple(step, self.attr("log_gpu_every"))) sample_gpus(self, step);

    // A missing or NaN loss leaves the display's last value in place. The None test also protects
    // the formatting, because None does not accept the ".4f" spec.
    if (!loss.is_none() && !is_float_nan(loss))
        self.attr("progress").attr("update")(self.attr("train_task"), "current_loss"_a = formatted(loss, ".4f"));
}

// Uses a fixed set of metric keys, so further metrics appear in the panel but not in the buffer.
// Absent keys are stored as None, and a NaN in one of them makes the gate drop the row.
py::dict eval_log_entry(py::handle state, py::handle metrics) {
    py::dict entry;
    entry["step"] = state.attr("global_step");
    for (const char *key : {"eval_loss", "eval_runtime", "eval_samples_per_second", "eval_steps_per_second", "epoch"})
        entry[key] = metrics.attr("get")(key);
    entry["timestamp"] = utc_timestamp();
    return entry;
}

// One line per metric, "[bold]key[/bold]: value", key and value escaped so
// that Rich shows them as they are: a metric text is no markup of ours, and a
// stray closing tag in it would make Rich raise out of the hook.
py::str evaluation_panel_body(py::handle metrics) {
    // The key and value are turned into text first, because escape works on strings. For eval_loss
    // 0.5 the line is "[bold]eval_loss[/bold]: 0.5"; braces inside a value are inserted as they
    // are, since format does not read its arguments again.
    py::object escape = glue::import_from("rich.markup", "escape");
    py::list lines;
    for (py::handle item : metrics.attr("items")()) {
        auto [key, value] = glue::unpack<2>(item);
        lines.append(py::str("[bold]{}[/bold]: {}").format(escape(formatted(key)), escape(formatted(value))));
    }
    return py::str("\n").attr("join")(lines);
}

void on_evaluate(py::object self, py::object, py::object state, py::object, py::object metrics, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    // The finished evaluation's bar is removed and its slot cleared, so the next evaluation's
    // first prediction step adds a fresh bar that starts from zero.
    if (glue::truthy(self.attr("eval_task"))) {
        self.attr("progress").attr("remove_task")(self.attr("eval_task"));
        self.attr("eval_task") = py::none();
    }
    // The row is recorded before anything is printed, so an error while building or printing the
    // panel does not lose it.
    record(self, eval_log_entry(state, metrics), self.attr("eval_logs"));

    py::object console = self.attr("console");
    if (!glue::truthy(console)) return;
    py::str title = py::str("Evaluation Results (Step {})").format(formatted(state.attr("global_step")));
    py::object panel = glue::global("Panel")(evaluation_panel_body(metrics), "title"_a = title,
                                             "border_style"_a = "yellow");
    console.attr("print")(panel);
}

void on_prediction_step(py::object self, py::object, py::object state, py::object, py::object eval_dataloader,
                        py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    py::object progress = self.attr("progress");
    // The bar is created lazily on the first prediction step, as the batch count is known from the
    // dataloader passed here. Creation also requires the local process zero; without a task the
    // update below is skipped.
    if (!glue::truthy(self.attr("eval_task")) && glue::truthy(state.attr("is_local_process_zero"))) {
        // A dataloader that is None or has length 0 gives a total of 1.
        py::object total = glue::truthy(eval_dataloader) ? py::object(py::int_(py::len(eval_dataloader))) : py::int_(1);
        self.attr("eval_task") = progress.attr("add_task")("[yellow]Evaluating", "total"_a = total);
    }
    // No batch index is passed to this hook, so progress is counted by adding one per call.
    if (glue::truthy(self.attr("eval_task"))) progress.attr("update")(self.attr("eval_task"), "advance"_a = 1);
}

void on_train_end(py::object self, py::object, py::object state, py::object, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    // Removes the training bar but does not stop the display, which is left to whoever holds this
    // callback's progress object.
    if (glue::truthy(self.attr("train_task"))) self.attr("progress").attr("remove_task")(self.attr("train_task"));
}

// ---------------------------------------------------------------------------
// Metrics export
// ---------------------------------------------------------------------------

// {key: buffer.to_list() for key, buffer in buffers.items()}
py::dict lists_by_key(py::handle buffers) {
    // Walks existing keys through items(), so exporting does not create new buffers in the
    // defaultdict, and the result is a plain dictionary without a factory.
    py::dict lists;
    for (py::handle item : buffers.attr("items")()) {
        auto [key, buffer] = glue::unpack<2>(item);
        lists[key] = buffer.attr("to_list")();
    }
    return lists;
}

// The train and eval parts are flat lists of rows, while gpu and layers map each key to its list.
// A mapping that received no entries gives an empty dictionary.
py::dict get_all_metrics(py::object self) {
    py::dict gpu = lists_by_key(self.attr("gpu_logs"));
    py::dict layers = lists_by_key(self.attr("layer_logs"));
    py::dict bundle;
    bundle["train"] = self.attr("train_logs").attr("to_list")();
    bundle["eval"] = self.attr("eval_logs").attr("to_list")();
    bundle["gpu"] = gpu;
    bundle["layers"] = layers;
    return bundle;
}

// ---------------------------------------------------------------------------
// The class
// ---------------------------------------------------------------------------

// (self, args: TrainingArguments, state: TrainerState, control: TrainerControl, <extra>, **kwargs)
std::vector<glue::Param> hook_params(std::vector<glue::Param> extra = {}) {
    // The order here has to match the C++ hook's parameters. An extra parameter goes between
    // control and the keyword catch-all, which must stay last and absorbs whatever else the
    // trainer passes.
    std::vector<glue::Param> params{glue::any("self"), glue::any("args").annotated(py::str("TrainingArguments")),
                                    glue::any("state").annotated(py::str("TrainerState")),
                                    glue::any("control").annotated(py::str("TrainerControl"))};
    for (glue::Param &p : extra) params.push_back(std::move(p));
    params.push_back(glue::star_kwargs());
    return params;
}

}  // namespace

void define_statistics_callback(py::module_ &m) {
    // The base class is read from the module, so TrainerCallback must already be a module
    // attribute when this runs.
    glue::Class cls(m, "StatisticsCollectionCallback", py::make_tuple(m.attr("TrainerCallback")), callback_doc);
    cls.def("__init__", callback_init,
            {glue::any("self"), glue::any("model"), glue::any("track_layer_stats").annotated(py::str("bool")) = true,
             glue::integer("log_layer_stats_every").annotated(py::str("int")) = 200,
             glue::integer("log_gpu_every").annotated(py::str("int")) = 50,
             glue::integer("max_train_logs").annotated(py::str("int")) = 4000,
             glue::integer("max_eval_logs").annotated(py::str("int")) = 500,
             glue::integer("max_layer_logs").annotated(py::str("int")) = 500,
             glue::integer("max_gpu_logs").annotated(py::str("int")) = 2000,
             glue::any("console").annotated(py::str("Console")) = py::none()});
    // record and the gate reach these two by their Python names, so a rename here must be matched
    // at those calls.
    cls.def("_should_skip_log_entry", should_skip_log_entry, {glue::any("self"), glue::mapping("log_entry")});
    cls.def("_should_log_entry_in_buffer", should_log_entry_in_buffer,
            {glue::any("self"), glue::mapping("log_entry"), glue::any("buffer")});
    cls.def("on_train_begin", on_train_begin, hook_params());
    cls.def("on_step_end", on_step_end, hook_params());
    // logs may be omitted and defaults to None, which on_log tests for; metrics and
    // eval_dataloader below have no default and must be passed.
    cls.def("on_log", on_log, hook_params({glue::any("logs") = py::none()}));
    cls.def("on_evaluate", on_evaluate, hook_params({glue::any("metrics")}));
    cls.def("on_prediction_step", on_prediction_step, hook_params({glue::any("eval_dataloader")}));
    cls.def("on_train_end", on_train_end, hook_params());
    cls.def("get_all_metrics", get_all_metrics, {glue::any("self")}, nullptr, py::str("Dict[str, Any]"));
    cls.finish();
    // Made after the class because the function's qualified name is built from the class's.
    // release() gives up ownership without dropping the reference, so the function stays alive for
    // the bound methods created from the raw pointer later.
    new_buffer = glue::function(m.attr("__name__"), "<lambda>", cls.qualname() + ".__init__.<locals>.<lambda>",
                                make_buffer, {glue::any("max_size")})
                     .release()
                     .ptr();
}

}  // namespace statistic
