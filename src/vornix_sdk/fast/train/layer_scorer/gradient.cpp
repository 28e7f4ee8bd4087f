// vornix_sdk.fast.train.layer_scorer.gradient: LayerOutputSensitivity rates
// each selected layer by the mean squared gradient of the loss with respect
// to the layer's output, gathered by full backward hooks during backward
// passes over training batches.  Only output gradients are read, so the
// scorer also works on a model whose weights are quantised.
//
// Run as the main program (the console command `vornix-gradient-demo`), the
// module also scores the two layers of a small model on random batches.
#include "vornix/glue.hpp"
#include "vornix/calls.hpp"
#include "vornix_sdk/fast/train/layer_scorer/protocol.hpp"

#include <optional>

namespace py = pybind11;
using namespace py::literals;

namespace {

using glue::call_method;

// ---------------------------------------------------------------------------
// The output hook
// ---------------------------------------------------------------------------

// The hook runs once per layer per backward pass: it calls methods through
// the interpreter's method-call fast path with interned names, as compiled
// Python code does.
struct HookNames {
    PyObject *accum_dtype, *gradient_stats, *detach, *to, *view, *pow, *sum, *cpu, *numel, *sum_sq_grad, *count;
};

const HookNames &hook_names() {
    static const HookNames names = [] {
        auto intern = glue::interned;
        return HookNames{intern("accum_dtype"), intern("gradient_stats"), intern("detach"), intern("to"),
                         intern("view"), intern("pow"), intern("sum"), intern("cpu"), intern("numel"),
                         intern("sum_sq_grad"), intern("count")};
    }();
    return names;
}

// The statistics entry of the layer, made on its first gradient.
py::object stats_entry(py::handle gradient_stats, py::handle layer_name, py::handle accum_dtype) {
    if (!glue::contains(gradient_stats, layer_name)) {
        py::dict entry;
        entry["sum_sq_grad"] = glue::global("torch").attr("tensor")(0.0, "dtype"_a = accum_dtype);
        entry["count"] = 0;
        gradient_stats[layer_name] = entry;
    }
    return glue::getitem(gradient_stats, layer_name);
}

// Called by the tensor library in each backward pass through the layer; bound
// to the pair (scorer, layer path).  Every output gradient is reduced here to
// its sum of squares and element count; nothing of it outlives the call.
void output_hook(py::tuple bound, py::object /*module*/, py::tuple /*grad_input*/, py::tuple grad_output) {
    const HookNames &names = hook_names();
    auto [scorer, layer_name] = layer_scorer::hook_owner(bound);
    static const py::handle minus_one = PyLong_FromLong(-1), two = PyLong_FromLong(2);
    layer_scorer::without_grad([&] {
        py::object accum_dtype = glue::getattr(scorer, names.accum_dtype);
        for (py::handle grad : grad_output) {
            if (grad.is_none()) continue;
            py::object detached = call_method(grad, names.detach);
            py::object grad_flat = call_method(call_method(detached, names.to, accum_dtype), names.view, minus_one);
            py::object grad_sq = call_method(call_method(call_method(grad_flat, names.pow, two), names.sum), names.cpu);
            py::object numel = call_method(grad_flat, names.numel);
            py::object stats = glue::getattr(scorer, names.gradient_stats);
            py::object entry = stats_entry(stats, layer_name, accum_dtype);
            layer_scorer::add_in_place(entry, names.sum_sq_grad, call_method(grad_sq, names.to, accum_dtype));
            layer_scorer::add_in_place(entry, names.count, numel);
        }
    });
}

// The hook for one layer of one scorer: output_hook bound, as a method is, to
// (scorer, layer path).  Made in _register_hooks, as the closure it stands
// for, so it reads the globals of the module that defined the scorer's class.
py::object make_output_hook(py::handle scorer, py::handle layer_name) {
    py::object function =
        glue::function(glue::global("__name__"), "output_hook",
                       "LayerOutputSensitivity._register_hooks.<locals>.output_hook", output_hook,
                       {glue::tuple("bound"), glue::any("module"), glue::tuple("grad_input"),
                        glue::tuple("grad_output")});
    return layer_scorer::bind_hook(function, scorer, layer_name);
}

// ---------------------------------------------------------------------------
// LayerOutputSensitivity
// ---------------------------------------------------------------------------

void init(py::object self, py::object model, py::list selected_layers, py::int_ batch_size, py::object accum_dtype) {
    self.attr("model") = model;
    self.attr("selected_layers") = selected_layers;
    self.attr("batch_size") = batch_size;
    self.attr("accum_dtype") = accum_dtype;
    self.attr("gradient_stats") = py::dict();
    self.attr("hooks") = py::list();
}

void register_hook(py::object self, py::object module, py::str layer_name) {
    py::object handle = module.attr("register_full_backward_hook")(make_output_hook(self, layer_name));
    self.attr("hooks").attr("append")(handle);
}

void register_hooks(py::object self) { layer_scorer::register_hooks(self, "_register_hooks"); }

void remove_hooks(py::object self) { layer_scorer::remove_hooks(self); }

// The loss of a model output: its `loss` when it has one, else its element 0.
py::object loss_of(py::handle outputs) {
    py::object loss;
    std::optional<py::error_already_set> failure = glue::exception_from([&] { loss = outputs.attr("loss"); });
    if (!failure) return loss;
    if (!failure->matches(PyExc_AttributeError)) throw *failure;
    return outputs[py::int_(0)];
}

// One batch: forward, then backward; the output hooks run inside backward.
// Nothing is zeroed: parameter gradients accumulate across batches.
void backward_step(py::handle scorer, py::handle batch, py::handle device) {
    layer_scorer::move_batch_to_device(batch, device);
    py::object outputs = layer_scorer::call_with_batch(scorer.attr("model"), batch);
    loss_of(outputs).attr("backward")();
}

void process_data(py::object self, py::object feedprep, py::int_ num_samples) {
    layer_scorer::process_with_hooks(self, feedprep, num_samples, "[cyan]Computing output sensitivities...",
                                     "Error during processing: ", backward_step);
}

py::dict compute_scores(py::object self) {
    py::dict scores;
    for (py::handle item : self.attr("gradient_stats").attr("items")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        py::object entry = pair[1];
        py::object count = entry["count"];
        py::object score = count.equal(py::int_(0)) ? py::object(py::float_(0.0))
                                                     : (py::object(entry["sum_sq_grad"]) / count).attr("item")();
        scores[pair[0]] = py::dict("sensitivity"_a = score);
    }
    return scores;
}

void define_scorer(py::module_ &m) {
    glue::Class cls(m, "LayerOutputSensitivity");
    cls.def("__init__", init,
            {glue::any("self"), glue::any("model"), glue::list("selected_layers"), glue::integer("batch_size") = 1,
             glue::any("accum_dtype") = py::object(m.attr("torch").attr("float32"))});
    cls.def("_get_module", layer_scorer::get_module, {glue::any("self"), glue::text("name")});
    cls.def("_register_hooks", register_hook, {glue::any("self"), glue::any("module"), glue::text("layer_name")});
    cls.def("register_hooks", register_hooks, {glue::any("self")});
    cls.def("remove_hooks", remove_hooks, {glue::any("self")});
    cls.def("process_data", process_data, {glue::any("self"), glue::any("feedprep"), glue::integer("num_samples")});
    cls.def("compute_scores", compute_scores, {glue::any("self")});
    cls.finish();
}

// ---------------------------------------------------------------------------
// The demonstration (main-program runs only)
// ---------------------------------------------------------------------------

void run_demonstration(py::module_ &m) {
    layer_scorer::define_demo_model(m);
    py::list selected_layers = layer_scorer::demo_layers();
    m.attr("model") = m.attr("DummyModel")();
    m.attr("estimator") = m.attr("LayerOutputSensitivity")("model"_a = m.attr("model"),
                                                           "selected_layers"_a = selected_layers,
                                                           "accum_dtype"_a = m.attr("torch").attr("float16"));
    m.attr("estimator").attr("process_data")("feedprep"_a = m.attr("dummy_feedprep")(50, "batch_size"_a = 4),
                                             "num_samples"_a = 50);
    m.attr("scores") = m.attr("estimator").attr("compute_scores")();
    layer_scorer::print_demo_scores(m);
}

// The module's own code, run under the module's name: the package name on
// import, "__main__" when run as the main program.
void define_module(py::module_ &m) {
    m.attr("torch") = glue::import("torch");
    m.attr("nn") = glue::import("torch.nn");
    m.attr("logging") = glue::import("logging");
    layer_scorer::bind_progress_display(m);
    layer_scorer::bind_module_logger(m);
    define_scorer(m);
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) run_demonstration(m);
}

}  // namespace

GLUE_MODULE(gradient, m) {
    define_module(m);
    layer_scorer::def_main<define_module>(m);  // the console command vornix-gradient-demo
}
