#include "vornix_sdk/fast/train/layer_scorer/protocol.hpp"

#include <climits>

#include "vornix/calls.hpp"

namespace layer_scorer {

using namespace py::literals;

namespace {

py::object logger() { return glue::global("logger"); }

// num_samples as a batch count; integers beyond the range compare like the
// extremes they exceed.
long long batch_limit(const py::int_ &num_samples) {
    int overflow = 0;
    long long limit = PyLong_AsLongLongAndOverflow(num_samples.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return limit;
}

py::object make_progress_display() {
    return glue::global("Progress")(glue::global("TextColumn")("[progress.description]{task.description}"),
                                    glue::global("BarColumn")(), glue::global("TaskProgressColumn")(),
                                    glue::global("TimeRemainingColumn")());
}

}  // namespace

void bind_progress_display(py::module_ &m) {
    py::module_ rich_progress = py::module_::import("rich.progress");
    for (const char *name : {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"})
        m.attr(name) = rich_progress.attr(name);
}

void bind_module_logger(py::module_ &m) {
    py::object logging = m.attr("logging");
    logging.attr("basicConfig")("level"_a = logging.attr("INFO"));
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
}

py::object get_module(py::object scorer, py::str name) {
    py::object parts = glue::checked(PyUnicode_Split(name.ptr(), py::str(".").ptr(), -1));
    py::object current = scorer.attr("model");
    for (py::handle part : parts) current = py::getattr(current, part);
    return current;
}

void register_hooks(py::handle scorer, const char *register_method) {
    for (py::handle layer_name : scorer.attr("selected_layers")) {
        try {
            py::object module = scorer.attr("_get_module")(layer_name);
            scorer.attr(register_method)(module, layer_name);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            glue::Handling handling(e);
            logger().attr("error")(py::str("Error registering hook for {}: {}").format(layer_name, e.value()));
        }
    }
}

void remove_hooks(py::handle scorer) {
    py::object hooks = scorer.attr("hooks");
    for (py::handle handle : hooks) handle.attr("remove")();
    hooks.attr("clear")();
}

py::object model_device(py::handle model) {
    py::object parameters = py::iter(model.attr("parameters")());
    py::object first = py::reinterpret_steal<py::object>(PyIter_Next(parameters.ptr()));
    if (!first) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    return first.attr("device");
}

void move_batch_to_device(py::handle batch, py::handle device) {
    py::object tensor_type = glue::global("torch").attr("Tensor");
    for (py::handle item : batch.attr("items")()) {
        py::tuple entry(py::reinterpret_borrow<py::object>(item));
        py::object value = entry[1];
        if (py::isinstance(value, tensor_type)) batch[entry[0]] = value.attr("to")(device, "non_blocking"_a = true);
    }
}

py::object call_with_batch(py::handle model, py::handle batch) { return glue::call_with_mapping(model, batch); }

void run_batch_loop(py::handle feedprep, const py::int_ &num_samples, const char *description, BatchStep step,
                    py::handle scorer, py::handle device) {
    const long long limit = batch_limit(num_samples);
    py::object progress = make_progress_display();
    glue::with_context(progress, [&] {
        py::object task = progress.attr("add_task")(description, "total"_a = num_samples);
        long long samples_processed = 0;
        for (py::handle batch : feedprep) {
            if (samples_processed >= limit) break;
            if (step) step(scorer, batch, device);
            ++samples_processed;
            progress.attr("update")(task, "advance"_a = 1);
        }
    });
}

void process_with_hooks(py::handle scorer, py::handle feedprep, const py::int_ &num_samples,
                        const char *description, const char *failure_prefix, BatchStep step) {
    scorer.attr("register_hooks")();
    py::object device = model_device(scorer.attr("model"));
    // try: the loop; except Exception: log, raise; finally: remove_hooks().  The
    // error is being handled while the log line and the removal run, so an
    // error of theirs takes it as context.
    glue::try_finally(
        [&] {
            try {
                run_batch_loop(feedprep, num_samples, description, step, scorer, device);
            } catch (...) {
                py::error_already_set error = glue::caught();
                if (glue::is_exception(error)) {
                    glue::Handling handling(error);
                    glue::report_with(logger().attr("error"), failure_prefix, error);
                }
                throw error;
            }
        },
        [&] { scorer.attr("remove_hooks")(); });
}

}  // namespace layer_scorer
