// vornix_sdk.fast.train.initialize: one call prepares a LoRA adapter before
// training.  initialize_adapter lists the base model's linear layers, scores
// them with the gradient scorer on training batches of one example each, keeps
// the best-scoring share, estimates the adapter rank on the kept layers, loads
// the final 4-bit model with a fresh adapter and writes the run directory the
// trainer starts from.
//
// Every name a Python module would read from its globals (the loaders, the
// scorer and estimator classes, Console, gc, torch, os, json and the module's
// own functions) is looked up at call time, so a rebinding takes effect.
#include "vornix/glue.hpp"
#include "vornix/calls.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using glue::global;

// ---------------------------------------------------------------------------
// Small statements
// ---------------------------------------------------------------------------

bool equals(py::handle a, const char *text) { return glue::compare_identity_first(a, py::str(text), Py_EQ); }

// `a if a < b else b`, each operand kept as it is (no conversion).
py::object smaller(py::object a, py::object b) { return glue::compare_identity_first(a, b, Py_LT) ? a : b; }

// `1 if 1 > value else value`.
py::object at_least_one(py::object value) {
    py::int_ one(1);
    return glue::compare_identity_first(one, value, Py_GT) ? py::object(one) : value;
}

// len(value), as a built-in integer.
py::int_ length(py::handle value) {
    Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0) throw py::error_already_set();
    return py::int_(n);
}

// f"{value}".
py::str formatted(py::handle value) { return glue::checked(PyObject_Format(value.ptr(), nullptr)); }

// os.path.join(parts...).
template <class... Parts>
py::object join(Parts &&...parts) {
    return global("os").attr("path").attr("join")(std::forward<Parts>(parts)...);
}

void makedirs(py::handle path) { global("os").attr("makedirs")(path, "exist_ok"_a = true); }

// with open(path, "w", encoding="utf-8") as f: write(f).  The records' JSON
// keeps non-ASCII text as it is, so the files are UTF-8 whatever the locale.
template <class Write>
void write_file(py::handle path, Write &&write) {
    glue::with_file(glue::builtin("open")(path, "w", "encoding"_a = "utf-8"), [&](py::object file) {
        write(file);
        return py::none();
    });
}

void cleanup() { global("cleanup_gpu_memory")(); }

// ---------------------------------------------------------------------------
// Layer paths and GPU memory
// ---------------------------------------------------------------------------

void cleanup_gpu_memory() {
    global("gc").attr("collect")();
    py::object cuda = global("torch").attr("cuda");
    if (glue::truthy(cuda.attr("is_available")())) {
        cuda.attr("empty_cache")();
        cuda.attr("synchronize")();
    }
}

bool excluded(py::handle path, py::handle exclude_set) {
    for (py::handle pattern : exclude_set)
        if (glue::contains(path, pattern)) return true;
    return false;
}

// isinstance(module, (nn.Linear, nn.Conv1d)).
bool is_linear(py::handle module) {
    py::object nn = global("nn");
    int answer = PyObject_IsInstance(module.ptr(), py::make_tuple(nn.attr("Linear"), nn.attr("Conv1d")).ptr());
    if (answer < 0) throw py::error_already_set();
    return answer;
}

// The paths of the Linear and Conv1d layers below `model`, depth first in
// registration order; a collected layer's children are not visited, and a
// child whose whole path contains one of the patterns is skipped with
// everything below it.  Each level walks its children through the module's
// global, handing them its own set of the patterns.
py::list get_linear_module_paths(py::object model, py::str base_path, py::object exclude_patterns) {
    py::list linear_paths;
    py::object exclude_set = glue::truthy(exclude_patterns) ? glue::checked(PySet_New(exclude_patterns.ptr()))
                                                             : glue::checked(PySet_New(nullptr));
    for (py::handle item : model.attr("named_children")()) {
        auto [name, child] = glue::unpack<2>(item);
        py::object child_path = glue::truthy(base_path) ? py::object(base_path + py::str(".") + name) : name;
        if (excluded(child_path, exclude_set)) continue;
        if (is_linear(child))
            linear_paths.append(child_path);
        else
            linear_paths.attr("extend")(global("get_linear_module_paths")(child, child_path, exclude_set));
    }
    return linear_paths;
}

// ---------------------------------------------------------------------------
// initialize_adapter: the analysis phase
// ---------------------------------------------------------------------------

// The compute precision that train_args.dtype names ("fp16", "bf16"; float32 otherwise).
py::object compute_precision(py::handle train_args) {
    py::object torch = global("torch");
    py::object dtype = train_args.attr("dtype");
    if (equals(dtype, "fp16")) return torch.attr("float16");
    if (equals(dtype, "bf16")) return torch.attr("bfloat16");
    return torch.attr("float32");
}

// Every linear layer of the base model but the embeddings and the output head,
// listed on the model's module tree alone (no weights are loaded).
py::object candidate_layers(py::handle args, py::handle model_path) {
    py::object empty_model = global("load_empty_model")(model_path);
    py::list exclude_patterns;
    exclude_patterns.append("embed_tokens");
    exclude_patterns.append("lm_head");
    py::object linear_paths = global("get_linear_module_paths")(empty_model, "exclude_patterns"_a = exclude_patterns);
    args.attr("target_modules") = linear_paths;
    empty_model = py::object();
    cleanup();
    return linear_paths;
}

py::object quantisation_config(py::handle dtype) {
    return global("BitsAndBytesConfig")("load_in_4bit"_a = true, "bnb_4bit_compute_dtype"_a = dtype);
}

// The analysis model: in 4 bits unless the training arguments ask for no quantisation.
py::object load_analysis_model(py::handle train_args, py::handle model_path, py::handle dtype) {
    py::object bnb_config = quantisation_config(dtype);
    if (train_args.attr("quantization_bits").is_none()) bnb_config = py::none();
    return global("load_model")(model_path, "peft_config"_a = py::none(), "bnb_config"_a = bnb_config,
                                "dtype"_a = dtype);
}

struct Batches {
    py::object loader;
    py::object num_samples;
};

// One training example per batch, in the training set's order; the batch count
// is the loader's length capped by init_args.n_test_samples, and at least 1.
Batches training_batches(py::handle quant_model, py::handle dataset_path, py::handle recipe_path,
                         py::handle init_args) {
    py::object processor = quant_model.attr("processor");
    py::object tokenizer = glue::truthy(processor) ? processor.attr("tokenizer") : quant_model.attr("tokenizer");
    auto [train_dataset, test_dataset, collator] = glue::unpack<3>(global("load_dataset")(
        dataset_path, tokenizer, recipe_path, "processor"_a = quant_model.attr("processor")));
    py::object loader = global("DataLoader")(train_dataset, "batch_size"_a = 1, "collate_fn"_a = collator);
    py::object num_samples = at_least_one(smaller(length(loader), init_args.attr("n_test_samples")));
    return {loader, num_samples};
}

// The analyser's pass over the batches and its result; its hooks are removed
// and GPU memory released however the pass ends.
py::object analyse(py::handle analyser, const Batches &batches, const char *result_method) {
    py::object result;
    glue::try_finally(
        [&] {
            analyser.attr("process_data")(batches.loader, "num_samples"_a = batches.num_samples);
            result = analyser.attr(result_method)();
        },
        [&] {
            analyser.attr("remove_hooks")();
            cleanup();
        });
    return result;
}

// The layer paths of the scores ranked by sensitivity (a stable sort: equal
// scores keep the scorer's order), cut to the adapter's selection share.
py::list select_layers(py::handle args, py::handle scores) {
    py::object pct_select = args.attr("layer_selection_percentage");
    py::list score_tuples;
    for (py::handle item : scores.attr("items")()) {
        auto [path, metrics] = glue::unpack<2>(item);
        score_tuples.append(py::make_tuple(path, metrics["sensitivity"]));
    }
    static py::handle by_score = glue::import("operator").attr("itemgetter")(1).release();
    py::list ranked = glue::builtin("sorted")(score_tuples, "key"_a = by_score, "reverse"_a = true);
    py::object num_select = at_least_one(py::int_(length(ranked) * pct_select));
    py::object kept = glue::checked(PyObject_GetItem(
        ranked.ptr(), glue::checked(PySlice_New(nullptr, num_select.ptr(), nullptr)).ptr()));
    py::list final_paths;
    for (py::handle pair : kept) final_paths.append(pair[py::int_(0)]);
    args.attr("target_modules") = final_paths;
    return final_paths;
}

// rank "auto" becomes the estimate's recommended rank, with alpha twice that.
void apply_auto_rank(py::handle args, py::handle rank_scores) {
    if (!equals(args.attr("rank"), "auto")) return;
    if (!glue::truthy(rank_scores))
        glue::raise(PyExc_RuntimeError,
                    "The rank estimate is empty (no selected layer gathered two activation rows); give a fixed rank "
                    "instead of \"auto\"");
    args.attr("rank") = py::object(rank_scores["recommended_rank"]);
    args.attr("alpha") = py::object(rank_scores["recommended_rank"]) * py::int_(2);
}

// ---------------------------------------------------------------------------
// initialize_adapter: the final model and the run directory
// ---------------------------------------------------------------------------

// {"layers": {path: {metrics..., "is_selected": path in final_paths}}}, in the scorer's order.
py::dict layer_relevance_report(py::handle scores, py::handle final_paths) {
    py::dict score_layer_info;
    for (py::handle item : scores.attr("items")()) {
        auto [path, metrics] = glue::unpack<2>(item);
        py::dict entry;
        for (py::handle metric : metrics.attr("items")()) {
            auto [name, value] = glue::unpack<2>(metric);
            entry[name] = value;
        }
        entry["is_selected"] = py::bool_(glue::contains(final_paths, path));
        score_layer_info[path] = entry;
    }
    py::dict report;
    report["layers"] = score_layer_info;
    return report;
}

void write_record(py::handle path, py::handle record) {
    write_file(path, [&](py::handle f) { f.attr("write")(record.attr("model_dump_json")("indent"_a = 4)); });
}

void write_json(py::handle path, py::handle value) {
    write_file(path, [&](py::handle f) { global("json").attr("dump")(value, f, "indent"_a = 4); });
}

struct Analysis {
    py::object dtype;
    py::list final_paths;
    py::object scores;
    py::object rank_scores;
};

void create_run_environment(py::handle console, py::handle args, py::handle train_args, py::handle model_path,
                            const Analysis &analysis, py::handle run_dir) {
    py::object lora_config = global("LoraConfig")("r"_a = args.attr("rank"), "lora_alpha"_a = args.attr("alpha"),
                                                  "lora_dropout"_a = args.attr("dropout"),
                                                  "target_modules"_a = analysis.final_paths,
                                                  "init_lora_weights"_a = true);
    py::object bnb_config = quantisation_config(analysis.dtype);
    py::object model = global("load_model")(model_path, lora_config, bnb_config, analysis.dtype);
    console.attr("print")("[bold cyan]Creating a fresh run environment...[/bold cyan]");

    py::object init_dir = join(run_dir, "init");
    py::object output_dir = join(run_dir, "output");
    py::object config_dir = join(output_dir, "_vornix", "config");
    makedirs(init_dir);
    makedirs(output_dir);
    makedirs(config_dir);
    write_record(join(config_dir, "adapter.json"), args);
    write_record(join(config_dir, "train.json"), train_args);

    py::object layers_dir = join(output_dir, "_vornix");
    py::dict report = layer_relevance_report(analysis.scores, analysis.final_paths);
    makedirs(join(layers_dir, "scores"));
    write_json(join(layers_dir, "scores", "layer_relevance.json"), report);
    write_json(join(layers_dir, "scores", "dimgauges.json"), analysis.rank_scores);

    model.attr("model").attr("save_pretrained")(init_dir);
}

py::tuple prepare_adapter(py::handle console, py::handle args, py::handle train_args, py::handle init_args,
                          py::handle model_path, py::handle dataset_path, py::handle recipe_path, py::handle run_id,
                          py::handle run_dir) {
    Analysis analysis;
    analysis.dtype = compute_precision(train_args);

    console.attr("print")("[bold cyan]Detecting possible LoRA modules...[/bold cyan]");
    py::object linear_paths = candidate_layers(args, model_path);

    py::object quant_model = load_analysis_model(train_args, model_path, analysis.dtype);
    console.attr("print")("[bold green]Analyzing layer sensitivity based on training data...[/bold green]");
    Batches batches = training_batches(quant_model, dataset_path, recipe_path, init_args);

    // Gradient scores accumulate in float32: in half precision the squares of
    // small gradients vanish and whole layer kinds would score 0.
    py::object scorer = global("LayerOutputSensitivity")("model"_a = quant_model.attr("model"),
                                                         "selected_layers"_a = linear_paths,
                                                         "accum_dtype"_a = global("torch").attr("float32"));
    analysis.scores = analyse(scorer, batches, "compute_scores");
    if (!glue::truthy(analysis.scores))
        glue::raise(PyExc_RuntimeError,
                    "No layer was scored: none of the candidate layers received a sensitivity score, so there is "
                    "nothing to adapt");

    analysis.final_paths = select_layers(args, analysis.scores);
    py::object rank_estimator = global("EmpiricalRankEstimator4Bit")("model"_a = quant_model.attr("model"),
                                                                     "selected_layers"_a = analysis.final_paths);
    analysis.rank_scores = analyse(rank_estimator, batches, "estimate_rank");
    apply_auto_rank(args, analysis.rank_scores);

    // The scorer and the estimator hold the analysis model too: all three go together.
    quant_model = py::object();
    scorer = py::object();
    rank_estimator = py::object();
    cleanup();
    console.attr("print")(py::str("[bold cyan]Selected ") + formatted(length(analysis.final_paths)) +
                          py::str(" layers for LoRA adaptation with rank ") + formatted(args.attr("rank")) +
                          py::str(".[/bold cyan]"));

    create_run_environment(console, args, train_args, model_path, analysis, run_dir);
    return py::make_tuple(run_id, run_dir);
}

py::tuple initialize_adapter(py::object args, py::object train_args, py::object init_args, py::str model_path,
                             py::str dataset_path, py::str recipe_path, py::object run_id, py::object run_dir) {
    if (run_dir.is_none())
        glue::raise(PyExc_ValueError, "run_dir is None: initialize_adapter needs a run directory to write");
    py::object console = global("Console")();
    py::tuple result;
    glue::try_finally(
        [&] {
            result = prepare_adapter(console, args, train_args, init_args, model_path, dataset_path, recipe_path,
                                     run_id, run_dir);
        },
        cleanup);
    return result;
}

glue::Param annotated(glue::Param param, const char *annotation) {
    return std::move(param).annotated(py::str(annotation));
}

}  // namespace

GLUE_MODULE(initialize, m) {
    m.attr("os") = glue::import("os");
    m.attr("json") = glue::import("json");
    m.attr("torch") = glue::import("torch");
    for (const char *name : {"List", "Set", "Union"}) m.attr(name) = glue::import_from("typing", name);
    m.attr("nn") = glue::import_from("torch", "nn");
    m.attr("DataLoader") = glue::import_from("torch.utils.data", "DataLoader");
    m.attr("BitsAndBytesConfig") = glue::import_from("transformers", "BitsAndBytesConfig");
    m.attr("LoraConfig") = glue::import_from("peft", "LoraConfig");
    m.attr("Console") = glue::import_from("rich.console", "Console");
    for (const char *name : {"TrainArgs", "AdapterArgs", "InitArgs"})
        m.attr(name) = glue::import_from("vornix_sdk.dto.adapter", name);
    for (const char *name : {"load_empty_model", "load_model"})
        m.attr(name) = glue::import_from("vornix_sdk.utils.model", name);
    m.attr("load_dataset") = glue::import_from("vornix_sdk.fast.train.dataset", "load_dataset");
    m.attr("ForwardOnlyLayerSelector") =
        glue::import_from("vornix_sdk.fast.train.layer_scorer.fwdprobe", "ForwardOnlyLayerSelector");
    m.attr("LayerScorerParamMagnitude") =
        glue::import_from("vornix_sdk.fast.train.layer_scorer.magnitude", "LayerScorerParamMagnitude");
    m.attr("EmpiricalRankEstimator4Bit") =
        glue::import_from("vornix_sdk.fast.train.rank.dimgauge", "EmpiricalRankEstimator4Bit");
    m.attr("LayerOutputSensitivity") =
        glue::import_from("vornix_sdk.fast.train.layer_scorer.gradient", "LayerOutputSensitivity");
    m.attr("gc") = glue::import("gc");

    using glue::any;
    using glue::text;
    glue::def(m, "cleanup_gpu_memory", cleanup_gpu_memory, {}, "Utility function to clean up GPU memory.");
    glue::def(m, "get_linear_module_paths", get_linear_module_paths,
              {annotated(any("model"), "nn.Module"), annotated(text("base_path") = "", "str"),
               annotated(any("exclude_patterns") = py::none(), "Union[List[str], Set[str]]")},
              "Retrieves linear/conv1d submodules from the given model.", py::str("List[str]"));
    glue::def(m, "initialize_adapter", initialize_adapter,
              {annotated(any("args"), "AdapterArgs"), annotated(any("train_args"), "TrainArgs"),
               annotated(any("init_args"), "InitArgs"), annotated(text("model_path"), "str"),
               annotated(text("dataset_path"), "str"), annotated(text("recipe_path"), "str"),
               annotated(text("run_id") = py::none(), "str"), annotated(text("run_dir") = py::none(), "str")},
              "High-level API to set up an adapter for your model with minimal fuss.");
}
