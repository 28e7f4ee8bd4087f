// vornix_sdk.fast.eval.run: an adapter evaluated in generation mode.  run_eval
// loads a base model with its LoRA adapter, runs one evaluation of a
// generating sequence-to-sequence trainer over the test split of a saved chat
// dataset inside a Zeus energy window, and returns one record per evaluated
// sample (the decoded continuation beside the reference answer) with the run's
// statistics.  DistributedEvaluationProgressCallback shows the main process's
// progress, keeps the processes of a distributed run in step after every
// prediction step and averages the evaluation metrics across them at the end.
#include "vornix/calls.hpp"
#include "vornix/glue.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

// ---------------------------------------------------------------------------
// Best-effort steps
// ---------------------------------------------------------------------------

// The line "prefix + error text" on the module's (Rich) print, while the error
// is being handled; the error text shows as written.
void warn(const char *prefix, const py::error_already_set &error) {
    glue::Handling handling(error);
    glue::report_with(glue::global("print"), glue::Printer::rich_markup, prefix, error);
}

// Runs `body`; an error of the Exception family becomes a warning line.
template <class Body>
void warn_on_failure(const char *prefix, Body &&body) {
    if (std::optional<py::error_already_set> error = glue::exception_from(body)) warn(prefix, *error);
}

// Runs `body`; an error of the Exception family is dropped without a word.
template <class Body>
void ignore_failure(Body &&body) {
    glue::exception_from(body);
}

bool distributed_ready() { return glue::truthy(glue::global("dist").attr("is_initialized")()); }


// ---------------------------------------------------------------------------
// DistributedEvaluationProgressCallback
// ---------------------------------------------------------------------------

py::str evaluating_description(py::handle world_size) {
    return py::str("[cyan]Evaluating ({} processes)").format(world_size);
}

void callback_init(py::object self, py::int_ total_eval_samples, py::int_ eval_batch_size) {
    self.attr("total_eval_samples") = total_eval_samples;
    self.attr("eval_batch_size") = eval_batch_size;
    self.attr("current_step") = py::int_(0);
    for (const char *name : {"start_time", "last_update_time", "task_id", "progress", "live"})
        self.attr(name) = py::none();
    py::object environ = glue::global("os").attr("environ");
    self.attr("is_main_process") = py::object(environ.attr("get")("LOCAL_RANK", "0")).equal(py::str("0"));
    self.attr("world_size") = py::int_(environ.attr("get")("WORLD_SIZE", "1"));
    if (glue::truthy(self.attr("is_main_process"))) self.attr("initialize_progress_bar")();
    glue::global("atexit").attr("register")(self.attr("cleanup"));
}

void stop_if_set(py::handle self, const char *display) {
    py::object shown = self.attr(display);
    if (!shown.is_none()) shown.attr("stop")();
}

void callback_cleanup(py::object self) {
    ignore_failure([&] { stop_if_set(self, "live"); });
    ignore_failure([&] { stop_if_set(self, "progress"); });
    ignore_failure([&] {
        if (distributed_ready()) glue::global("dist").attr("destroy_process_group")();
    });
}

py::str format_timedelta(py::object /*self*/, py::object td) {
    py::object t = td.attr("total_seconds")();
    py::int_ hour(3600), minute(60), zero(0);
    py::int_ hours(glue::checked(PyNumber_FloorDivide(t.ptr(), hour.ptr())));
    py::object within_hour = glue::checked(PyNumber_Remainder(t.ptr(), hour.ptr()));
    py::int_ minutes(glue::checked(PyNumber_FloorDivide(within_hour.ptr(), minute.ptr())));
    py::object seconds = glue::checked(PyNumber_Remainder(t.ptr(), minute.ptr()));
    if (glue::compare(hours, zero, Py_GT)) return py::str("{}h {}m {:.1f}s").format(hours, minutes, seconds);
    if (glue::compare(minutes, zero, Py_GT)) return py::str("{}m {:.1f}s").format(minutes, seconds);
    return py::str("{:.1f}s").format(seconds);
}

// Samples per second; an elapsed time under a millisecond counts as one.
py::object calculate_processing_rate(py::object /*self*/, py::int_ samples_processed, py::object elapsed_time) {
    py::object seconds = elapsed_time.attr("total_seconds")();
    py::float_ floor(0.001);
    py::handle divisor = glue::compare(floor, seconds, Py_GT) ? py::handle(floor) : py::handle(seconds);
    return glue::checked(PyNumber_TrueDivide(samples_processed.ptr(), divisor.ptr()));
}

void start_display(py::handle self) {
    py::object total = self.attr("total_eval_samples");
    py::object batch_size = self.attr("eval_batch_size");
    py::object rounded_up = total + batch_size - py::int_(1);
    py::object total_steps = glue::checked(PyNumber_FloorDivide(rounded_up.ptr(), batch_size.ptr()));

    py::object TextColumn = glue::global("TextColumn");
    self.attr("progress") = glue::global("Progress")(
        TextColumn("[bold blue]{task.description}"), glue::global("BarColumn")(),
        TextColumn("[progress.percentage]{task.percentage:>3.0f}%"), glue::global("TimeElapsedColumn")(),
        glue::global("TimeRemainingColumn")(), "refresh_per_second"_a = 1, "transient"_a = true);
    py::object world_size = self.attr("world_size");
    self.attr("task_id") =
        self.attr("progress").attr("add_task")(evaluating_description(world_size), "total"_a = total_steps);
    self.attr("live") = glue::global("Live")(self.attr("progress"), "refresh_per_second"_a = 4);
    self.attr("live").attr("start")();
    self.attr("start_time") = glue::global("datetime").attr("now")();
    self.attr("last_update_time") = self.attr("start_time");

    py::object print = glue::global("print");
    print(py::str("\nStarting distributed evaluation at {}")
              .format(self.attr("start_time").attr("strftime")("%Y-%m-%d %H:%M:%S")));
    print(py::str("Total samples: {:,}").format(total));
    print(py::str("Processes: {}").format(world_size));
    print(py::str("Batch size per process: {}").format(batch_size));
    print(py::str("Total steps: {}").format(total_steps));
}

void initialize_progress_bar(py::object self) {
    if (!glue::truthy(self.attr("is_main_process"))) return;
    std::optional<py::error_already_set> error = glue::exception_from([&] { start_display(self); });
    if (!error) return;
    glue::Handling handling(*error);
    warn("Warning: Failed to initialize progress bar: ", *error);
    self.attr("progress") = py::none();
    self.attr("task_id") = py::none();
}

// The main process's share of a prediction step: the task advances, and at
// most once per five seconds its description shows the processing rate.
void advance_display(py::handle self) {
    self.attr("current_step") = py::object(self.attr("current_step")) + py::int_(1);
    py::object current_time = glue::global("datetime").attr("now")();
    py::object progress = self.attr("progress");
    py::object task_id = self.attr("task_id");
    if (progress.is_none() || task_id.is_none()) return;
    progress.attr("update")(task_id, "advance"_a = 1);
    py::object since_update = (current_time - py::object(self.attr("last_update_time"))).attr("total_seconds")();
    if (!glue::compare(since_update, py::int_(5), Py_GE)) return;
    py::object elapsed = current_time - py::object(self.attr("start_time"));
    py::object samples_processed = py::object(self.attr("current_step")) * py::object(self.attr("eval_batch_size"));
    py::object rate = self.attr("calculate_processing_rate")(samples_processed, elapsed);
    py::object task = self.attr("progress").attr("tasks")[self.attr("task_id")];
    task.attr("description") =
        evaluating_description(self.attr("world_size")) + py::str(" - {:.1f} samples/s").format(rate);
    self.attr("last_update_time") = current_time;
}

void on_prediction_step(py::object self, py::object /*args*/, py::object /*state*/, py::object /*control*/,
                        py::kwargs /*kwargs*/) {
    constexpr const char *prefix = "Warning: Error in prediction step handling: ";
    if (glue::truthy(self.attr("is_main_process"))) warn_on_failure(prefix, [&] { advance_display(self); });
    // Every process enters the barrier once per step, whatever its display work did.
    warn_on_failure(prefix, [&] {
        if (distributed_ready()) glue::global("dist").attr("barrier")();
    });
}

// Every integer or float metric becomes its mean over the process group: a sum
// by all-reduce, divided by the group's size.
void average_metrics(py::handle metrics) {
    py::object dist = glue::global("dist");
    py::object world_size = dist.attr("get_world_size")();
    for (py::handle key : py::iter(metrics)) {
        py::object value = metrics[key];
        if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) continue;
        py::object tensor = glue::global("torch").attr("tensor")(metrics[key]).attr("cuda")();
        dist.attr("all_reduce")(tensor, "op"_a = dist.attr("ReduceOp").attr("SUM"));
        metrics[key] = glue::checked(PyNumber_TrueDivide(py::object(tensor.attr("item")()).ptr(), world_size.ptr()));
    }
}

void on_evaluate(py::object self, py::object /*args*/, py::object /*state*/, py::object /*control*/,
                 py::object metrics, py::kwargs /*kwargs*/) {
    warn_on_failure("Warning: Error in evaluation end: ", [&] {
        if (glue::truthy(metrics) && distributed_ready()) average_metrics(metrics);
        if (glue::truthy(self.attr("is_main_process"))) {
            stop_if_set(self, "live");
            stop_if_set(self, "progress");
        }
    });
}

glue::Param annotated(glue::Param param, const char *annotation) {
    return std::move(param).annotated(py::str(annotation));
}

void define_callback(py::module_ &m) {
    using glue::any;
    glue::Class cls(m, "DistributedEvaluationProgressCallback", py::make_tuple(m.attr("TrainerCallback")),
                    "Shows the evaluation's progress on the main process, keeps the processes in step after every "
                    "prediction step and averages the evaluation metrics across them.");
    cls.def("__init__", callback_init,
            {any("self"), annotated(glue::integer("total_eval_samples"), "int"),
             annotated(glue::integer("eval_batch_size"), "int")});
    cls.def("cleanup", callback_cleanup, {any("self")}, "Stop the displays and leave the process group.");
    cls.def("format_timedelta", format_timedelta, {any("self"), annotated(any("td"), "timedelta")},
            "A duration as text: hours, minutes and seconds.", py::str("str"));
    cls.def("calculate_processing_rate", calculate_processing_rate,
            {any("self"), annotated(glue::integer("samples_processed"), "int"),
             annotated(any("elapsed_time"), "timedelta")},
            "Samples per second.", py::str("float"));
    cls.def("initialize_progress_bar", initialize_progress_bar, {any("self")},
            "Start the live display on the main process.");
    cls.def("on_prediction_step", on_prediction_step,
            {any("self"), any("args"), any("state"), any("control"), glue::star_kwargs()},
            "Advance the display and wait for the other processes.");
    cls.def("on_evaluate", on_evaluate,
            {any("self"), annotated(any("args"), "Any"), annotated(any("state"), "TrainerState"),
             annotated(any("control"), "TrainerControl"),
             annotated(any("metrics") = py::none(), "Optional[Dict[str, float]]"), glue::star_kwargs()},
            "Called at the end of evaluation");
    cls.finish();
}

// ---------------------------------------------------------------------------
// The metric hook
// ---------------------------------------------------------------------------

// What counts as padding in a generated row: the -100 that fills rows up to a
// common width, and the tokenizer's pad id when it has one.
struct Padding {
    std::optional<std::int64_t> pad_id;
    bool operator()(std::int64_t id) const { return id == -100 || (pad_id && id == *pad_id); }
};

Padding padding_of(py::handle tokenizer) {
    py::object pad_token_id = tokenizer.attr("pad_token_id");
    if (pad_token_id.is_none()) return {};
    return {py::cast<std::int64_t>(pad_token_id)};
}

// The generated continuation of a row (the prompt's tokens followed by the
// continuation, with padding on either side): the padding at the row's ends
// is dropped, then the prompt's `input_length` tokens, then the padding left
// inside the continuation.  The cut goes by position, so a pad id that also
// stands inside the prompt (an end-of-turn token used as pad) cannot shift it.
py::array_t<std::int64_t> continuation_of(py::handle ids, std::size_t input_length, Padding padding) {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> row(py::reinterpret_borrow<py::object>(ids));
    const std::int64_t *first = row.data();
    const std::int64_t *last = first + row.size();
    first = std::find_if_not(first, last, padding);
    while (last != first && padding(last[-1])) --last;
    first += std::min(input_length, static_cast<std::size_t>(last - first));
    std::vector<std::int64_t> continuation;
    std::remove_copy_if(first, last, std::back_inserter(continuation), padding);
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(continuation.size()), continuation.data());
}

// The record of one generated row: the sample it was generated for (its
// position travels in column 0 of the labels), the decoded continuation
// without padding and prompt, and the sample's reference answer.
py::dict prediction_record(py::handle dataset_test, py::handle tokenizer, py::handle ids, py::handle label_row) {
    py::int_ idx(glue::checked(PyNumber_Long(py::object(label_row[py::int_(0)]).ptr())));
    auto [messages, input_length] = glue::unpack<2>(dataset_test.attr("get_sample_by_index")(idx));
    py::object last_message = messages[py::int_(-1)];

    py::object continuation = continuation_of(ids, py::cast<std::size_t>(input_length), padding_of(tokenizer));
    py::object text = tokenizer.attr("decode")(continuation, "skip_special_tokens"_a = true).attr("strip")();

    py::dict record;
    record["id"] = idx;
    record["prediction"] = text;
    record["label"] = last_message["content"];
    return record;
}

// The iterator's next item; null once it is exhausted.
py::object next_item(py::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// compute_metrics, bound to (dataset_test, eval_results, tokenizer) of its run.
// The generated rows and the label rows are walked in step as `zip` walks
// them.  In a run over several processes the gathered rows end with repeats
// of the first samples that even out the processes' last batches; like the
// library's metric gathering, the walk stops after as many rows as the split
// has samples, so those repeats give no records.
py::dict compute_metrics(py::tuple bound, py::object eval_pred) {
    py::handle dataset_test = PyTuple_GET_ITEM(bound.ptr(), 0);
    py::handle eval_results = PyTuple_GET_ITEM(bound.ptr(), 1);
    py::handle tokenizer = PyTuple_GET_ITEM(bound.ptr(), 2);
    py::object predictions = eval_pred.attr("predictions");
    py::object label_ids = eval_pred.attr("label_ids");
    const std::size_t samples = py::len(dataset_test);
    py::object rows = py::iter(glue::global("zip")(predictions, label_ids));
    for (std::size_t taken = 0; taken < samples; ++taken) {
        py::object row = next_item(rows);
        if (!row) break;
        auto [ids, label_row] = glue::unpack<2>(row);
        py::dict record = prediction_record(dataset_test, tokenizer, ids, label_row);
        if (PyList_Append(eval_results.ptr(), record.ptr()) < 0) throw py::error_already_set();
    }
    return py::dict();
}

// The hook of one run, made anew by every run as a nested `def` is, so that it
// reads the globals of the module object whose run_eval made it.
py::object make_compute_metrics(py::handle dataset_test, py::handle eval_results, py::handle tokenizer) {
    py::object function =
        glue::function(glue::global("__name__"), "compute_metrics", "run_eval.<locals>.compute_metrics",
                       compute_metrics, {glue::tuple("bound"), annotated(glue::any("eval_pred"), "EvalPrediction")});
    py::tuple bound = py::make_tuple(dataset_test, eval_results, tokenizer);
    return glue::checked(PyMethod_New(function.ptr(), bound.ptr()));
}

// ---------------------------------------------------------------------------
// run_eval
// ---------------------------------------------------------------------------

// Predictions are this many new tokens at most unless the arguments say otherwise.
constexpr int default_max_new_tokens = 512;

bool dtype_is(py::handle eval_args, const char *name) {
    return py::object(eval_args.attr("dtype")).equal(py::str(name));
}

// The record's `max_new_tokens` when it has one that is not none.
py::object max_new_tokens_of(py::handle eval_args) {
    py::object requested = py::none();
    try {
        requested = eval_args.attr("max_new_tokens");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    return requested.is_none() ? py::object(py::int_(default_max_new_tokens)) : requested;
}

// The fields of `eval_args` are read one by one, in the order of the keywords
// they fill, so that a record without some of them names the first one missing.
py::object training_arguments(py::handle run_dir, py::handle eval_args) {
    py::object batch_size = eval_args.attr("batch_size");
    py::object accumulation_steps = eval_args.attr("accumulation_steps");
    bool fp16 = dtype_is(eval_args, "fp16");
    bool bf16 = dtype_is(eval_args, "bf16");
    py::object num_beams = eval_args.attr("num_beams");
    py::object max_new_tokens = max_new_tokens_of(eval_args);
    py::object generation_config = glue::global("GenerationConfig")(
        "num_beams"_a = num_beams, "do_sample"_a = false, "max_new_tokens"_a = max_new_tokens);
    return glue::global("Seq2SeqTrainingArguments")(
        "output_dir"_a = run_dir, "per_gpu_eval_batch_size"_a = batch_size,
        "eval_accumulation_steps"_a = accumulation_steps, "fp16"_a = fp16, "fp16_full_eval"_a = fp16, "bf16"_a = bf16,
        "bf16_full_eval"_a = bf16, "predict_with_generate"_a = true, "generation_config"_a = generation_config,
        "report_to"_a = "none", "remove_unused_columns"_a = false);
}

py::object precision_of(py::handle eval_args) {
    py::object torch = glue::global("torch");
    if (dtype_is(eval_args, "fp16")) return torch.attr("float16");
    if (dtype_is(eval_args, "bf16")) return torch.attr("bfloat16");
    return torch.attr("float32");
}

// What the main-process-first block produces.
struct Loaded {
    py::object handle, tokenizer, dataset_train, dataset_test, collator, num_test_samples;
};

Loaded load_model_and_data(py::handle trainer_args, py::handle eval_args, py::handle dataset_path, py::handle model,
                           py::handle adapter, py::handle recipe_path, py::handle bnb_config, py::handle dtype) {
    Loaded loaded;
    py::object model_path = model["path"];
    py::object adapter_path = adapter["path"];
    loaded.handle = glue::global("load_model_for_evaluation")(model_path, adapter_path, bnb_config, "dtype"_a = dtype);
    py::object processor = loaded.handle.attr("processor");
    loaded.tokenizer = glue::truthy(processor) ? py::object(processor.attr("tokenizer"))
                                               : py::object(loaded.handle.attr("tokenizer"));
    // Decoder-only generation continues a row where it ends, so the run pads
    // its prompts on the left: no prompt is continued after padding, and a
    // sample's prediction does not depend on the batch it falls into.
    loaded.tokenizer.attr("padding_side") = "left";
    auto [train, test, collator] = glue::unpack<3>(glue::global("load_dataset")(
        dataset_path, loaded.tokenizer, recipe_path, processor, eval_args.attr("max_samples"), true));
    loaded.dataset_train = train;
    loaded.dataset_test = test;
    loaded.collator = collator;
    loaded.num_test_samples = py::int_(py::len(loaded.dataset_test));

    py::object generation_config = trainer_args.attr("generation_config");
    // The library refuses early stopping for a single beam.
    if (glue::compare(eval_args.attr("num_beams"), py::int_(1), Py_GT)) generation_config.attr("early_stopping") = true;
    py::object eos_token_id = loaded.tokenizer.attr("eos_token_id");
    if (!eos_token_id.is_none()) generation_config.attr("eos_token_id") = eos_token_id;
    // Finished rows are padded with the tokenizer's pad id, which the metric hook removes.
    py::object pad_token_id = loaded.tokenizer.attr("pad_token_id");
    if (!pad_token_id.is_none()) generation_config.attr("pad_token_id") = pad_token_id;
    return loaded;
}

py::object count_parameters(py::handle model) {
    py::object total = py::int_(0);
    for (py::handle tensor : model.attr("state_dict")().attr("values")())
        total = glue::checked(PyNumber_Add(total.ptr(), py::object(tensor.attr("numel")()).ptr()));
    return total;
}

py::tuple evaluate(py::handle run_dir, py::handle eval_args, py::handle dataset_path, py::handle model,
                   py::handle adapter, py::handle recipe_path) {
    py::object torch = glue::global("torch");
    py::list available_gpus;
    const auto device_count = py::int_(torch.attr("cuda").attr("device_count")()).cast<long long>();
    for (long long i = 0; i < device_count; ++i) available_gpus.append(py::int_(i));
    py::object monitor = glue::global("ZeusMonitor")("gpu_indices"_a = available_gpus);

    py::object trainer_args = training_arguments(run_dir, eval_args);
    py::object dtype = precision_of(eval_args);
    py::object bnb_config =
        glue::global("BitsAndBytesConfig")("load_in_4bit"_a = true, "bnb_4bit_compute_dtype"_a = dtype);
    if (py::object(eval_args.attr("quantization_bits")).is_none()) bnb_config = py::none();

    Loaded loaded;
    glue::with_context(trainer_args.attr("main_process_first")(), [&] {
        loaded = load_model_and_data(trainer_args, eval_args, dataset_path, model, adapter, recipe_path, bnb_config,
                                     dtype);
    });

    py::object progress_callback = glue::global("DistributedEvaluationProgressCallback")(
        "total_eval_samples"_a = loaded.num_test_samples, "eval_batch_size"_a = eval_args.attr("batch_size"));
    py::list eval_results;
    py::object metric_hook = make_compute_metrics(loaded.dataset_test, eval_results, loaded.tokenizer);
    py::list callbacks;
    callbacks.append(progress_callback);
    py::object adapted_model = loaded.handle.attr("model");
    // The tokenizer pads generated rows and labels to the generation limit.
    py::object trainer = glue::global("Seq2SeqTrainer")(
        "model"_a = adapted_model, "args"_a = trainer_args, "train_dataset"_a = loaded.dataset_train,
        "eval_dataset"_a = loaded.dataset_test, "data_collator"_a = loaded.collator, "callbacks"_a = callbacks,
        "compute_metrics"_a = metric_hook, "processing_class"_a = loaded.tokenizer);
    trainer.attr("remove_callback")(glue::global("PrinterCallback"));

    monitor.attr("begin_window")("evaluation");
    trainer.attr("evaluate")();
    py::object measurement = monitor.attr("end_window")("evaluation");

    py::dict stat;
    stat["num_params"] = count_parameters(adapted_model);
    stat["num_samples"] = loaded.num_test_samples;
    stat["evaluation_time_seconds"] = measurement.attr("time");
    stat["total_energy_joules"] = measurement.attr("total_energy");
    stat["gpu_count"] = py::int_(py::len(available_gpus));
    return py::make_tuple(eval_results, stat);
}

py::tuple run_eval(py::object run_dir, py::object eval_args, py::object dataset_path, py::object model,
                   py::object adapter, py::object recipe_path, py::object /*client_params*/,
                   py::object /*eval_name*/) {
    py::tuple result;
    std::optional<py::error_already_set> error =
        glue::exception_from([&] { result = evaluate(run_dir, eval_args, dataset_path, model, adapter, recipe_path); });
    if (!error) return result;
    {
        glue::Handling handling(*error);
        warn("Error in evaluation: ", *error);
        if (distributed_ready()) glue::global("dist").attr("destroy_process_group")();
    }
    throw *error;
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// The energy meter's loggers say nothing and pass nothing on.
void silence_energy_meter(py::module_ &m) {
    py::object logging = m.attr("logging");
    py::object critical = logging.attr("CRITICAL");
    m.attr("null_handler") = logging.attr("NullHandler")();
    for (const char *name : {"zeus", "zeus.device.gpu.nvidia", "zeus.device.cpu.rapl", "zeus.monitor.energy",
                             "zeus.utils.framework"}) {
        py::object logger = logging.attr("getLogger")(name);
        logger.attr("setLevel")(critical);
        py::list handlers;
        handlers.append(m.attr("null_handler"));
        logger.attr("handlers") = handlers;
        logger.attr("propagate") = false;
    }
}

}  // namespace

GLUE_MODULE(run, m) {
    for (const char *name : {"Progress", "TextColumn", "BarColumn", "TimeElapsedColumn", "TimeRemainingColumn"})
        m.attr(name) = glue::import_from("rich.progress", name);
    m.attr("Live") = glue::import_from("rich.live", "Live");
    m.attr("print") = glue::import_from("rich", "print");
    for (const char *name : {"TrainerCallback", "TrainerState", "TrainerControl", "Seq2SeqTrainer",
                             "Seq2SeqTrainingArguments", "GenerationConfig", "PrinterCallback", "BitsAndBytesConfig",
                             "EvalPrediction"})
        m.attr(name) = glue::import_from("transformers", name);
    m.attr("transformers") = glue::import("transformers");
    m.attr("disable_progress_bar") = glue::import_from("transformers.utils.logging", "disable_progress_bar");
    m.attr("torch") = glue::import("torch");
    m.attr("dist") = glue::import("torch.distributed");
    m.attr("ZeusMonitor") = glue::import_from("zeus.monitor", "ZeusMonitor");
    m.attr("os") = glue::import("os");
    m.attr("atexit") = glue::import("atexit");
    m.attr("datetime") = glue::import_from("datetime", "datetime");
    m.attr("timedelta") = glue::import_from("datetime", "timedelta");
    m.attr("warnings") = glue::import("warnings");
    m.attr("logging") = glue::import("logging");
    m.attr("load_dataset") = glue::import_from("vornix_sdk.fast.train.dataset", "load_dataset");
    m.attr("load_model_for_evaluation") = glue::import_from("vornix_sdk.utils.model", "load_model_for_evaluation");
    m.attr("EvalArgs") = glue::import_from("vornix_sdk.dto.evaluation", "EvalArgs");

    silence_energy_meter(m);
    m.attr("warnings").attr("filterwarnings")("ignore");
    m.attr("transformers").attr("logging").attr("set_verbosity_error")();
    m.attr("disable_progress_bar")();

    define_callback(m);
    glue::def(m, "run_eval", run_eval,
              {glue::any("run_dir"), annotated(glue::any("eval_args"), "EvalArgs"), glue::any("dataset_path"),
               glue::any("model"), glue::any("adapter"), glue::any("recipe_path"), glue::any("client_params"),
               glue::any("eval_name")},
              "Evaluate a base model with its adapter in generation mode over the test split; returns the "
              "per-sample records and the run statistics.");
}
