// vornix_sdk.fast.train.layer_scorer.fwdprobe: ForwardOnlyLayerSelector rates
// each selected layer from forward passes alone.  Forward hooks keep each
// layer's latest input, output and attention weights; after every batch three
// metrics of those captures (how far the layer turns its input, how focused
// its attention is, how large a little Gaussian noise is against its output)
// are weighted into one number per layer, and compute_scores averages it over
// the batches into the layer's "sensitivity".  The class is exported a second
// time as LayerOutputSensitivity, so that callers written for the gradient
// scorer can use it in its place.
//
// Run as the main program (the console command `vornix-fwdprobe-demo`), the
// module also scores the two layers of a small model on random batches.
#include "vornix/calls.hpp"
#include "vornix/glue.hpp"
#include "vornix_sdk/fast/train/layer_scorer/protocol.hpp"

#include <algorithm>
#include <cmath>

namespace py = pybind11;
using namespace py::literals;

namespace {

using glue::call;
using glue::call_method;
using glue::getattr;
using glue::getitem;
using glue::setitem;
using glue::Name;

// Names the hook and the per-layer metrics use, interned once.
struct Names {
    Name accum_dtype{"accum_dtype"}, layer_activations{"layer_activations"}, layer_attentions{"layer_attentions"};
    Name detach{"detach"}, to{"to"}, get{"get"}, clear{"clear"}, flatten{"flatten"}, size{"size"};
    Name mean{"mean"}, item{"item"}, float_{"float"}, abs{"abs"}, log{"log"}, sum{"sum"}, randn_like{"randn_like"};
    Name cosine_similarity{"cosine_similarity"}, noise_std{"noise_std"}, Tensor{"Tensor"};
    Name compute_cosine_metric{"compute_cosine_metric"}, compute_attention_entropy{"compute_attention_entropy"};
    Name compute_noise_sensitivity{"compute_noise_sensitivity"}, process_batch{"process_batch"};
    Name alpha{"alpha"}, beta{"beta"}, gamma{"gamma"}, metric_accum{"metric_accum"}, metric_counts{"metric_counts"};
    Name selected_layers{"selected_layers"}, model{"model"}, no_grad{"no_grad"}, input{"input"}, output{"output"};
    Name dtype{"dtype"}, dim{"dim"};
    glue::Keywords dim_keyword{"dim"};
};

const Names &names() {
    static const Names n;
    return n;
}

py::object item_at(py::handle sequence, long index) { return getitem(sequence, py::int_(index)); }

// mapping[key]
py::object item_of(py::handle mapping, const Name &key) { return getitem(mapping, key.ptr()); }

// A number as the float arithmetic of the host reads it.
double as_double(py::handle number) {
    double value = PyFloat_AsDouble(number.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// True for a tensor of exactly the library's tensor type.  On such a tensor
// a call that the library answers with the tensor itself (a conversion to its
// own dtype, a flattening that merges nothing) is left out: the result is the
// same object either way, and the hook and metrics run once per layer per batch.
// A subclass, which may answer such calls its own way, always gets them.
bool is_plain_tensor(py::handle value) {
    py::object tensor_type = getattr(glue::global("torch"), names().Tensor);
    return Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject *>(tensor_type.ptr()));
}

// value.detach().to(selector.accum_dtype)
py::object detached_capture(py::handle selector, py::handle value) {
    const Names &n = names();
    py::object detached = call_method(value, n.detach);
    py::object accum_dtype = getattr(selector, n.accum_dtype);
    if (is_plain_tensor(detached) && getattr(detached, n.dtype).is(accum_dtype)) return detached;
    return call_method(detached, n.to, accum_dtype);
}

// rows.flatten(1): every dimension after the first merged into one.
py::object flattened_rows(py::handle rows) {
    const Names &n = names();
    static const py::handle two = PyLong_FromLong(2);
    if (is_plain_tensor(rows) && call_method(rows, n.dim).equal(two)) return py::reinterpret_borrow<py::object>(rows);
    return call_method(rows, n.flatten, 1);
}

// ---------------------------------------------------------------------------
// The forward hook
// ---------------------------------------------------------------------------

// Called by the tensor library after each forward call of a hooked layer;
// bound to the pair (selector, layer path).  Keeps the layer's first
// positional input and its output (element 0 unless the output is a tensor),
// detached and in the selector's accumulation dtype, and the output's second
// element, as returned, when a tuple or list output has one.
void forward_hook(py::tuple bound, py::object /*module*/, py::tuple inp, py::object out) {
    const Names &n = names();
    auto [selector, layer_name] = layer_scorer::hook_owner(bound);
    py::object input = detached_capture(selector, item_at(inp, 0));
    py::object tensor_type = getattr(glue::global("torch"), n.Tensor);
    py::object output = detached_capture(selector, py::isinstance(out, tensor_type) ? out : item_at(out, 0));
    py::dict capture;
    setitem(capture, n.input.ptr(), input);
    setitem(capture, n.output.ptr(), output);
    setitem(getattr(selector, n.layer_activations), layer_name, capture);
    py::object attention = py::none();
    if (PyTuple_Check(out.ptr()) || PyList_Check(out.ptr())) {
        Py_ssize_t length = PyObject_Size(out.ptr());
        if (length < 0) throw py::error_already_set();
        if (length > 1) attention = item_at(out, 1);
    }
    setitem(getattr(selector, n.layer_attentions), layer_name, attention);
}

// The hook for one layer of one selector: forward_hook bound, as a method is,
// to (selector, layer path).  Made in _register_hook, as the closure it stands
// for, so it reads the globals of the module that defined the selector's class.
py::object make_forward_hook(py::handle selector, py::handle layer_name) {
    py::object function =
        glue::function(glue::global("__name__"), "hook", "ForwardOnlyLayerSelector._register_hook.<locals>.hook",
                       forward_hook,
                       {glue::tuple("bound"), glue::any("module"),
                        glue::tuple("inp").annotated(py::str("Tuple[torch.Tensor, ...]")),
                        glue::any("out").annotated(py::str("Any"))},
                       nullptr, py::str("None"));
    return layer_scorer::bind_hook(function, selector, layer_name);
}

// ---------------------------------------------------------------------------
// Construction, hooks and scores
// ---------------------------------------------------------------------------

void init(py::object self, py::object model, py::list selected_layers, py::int_ batch_size, py::object accum_dtype) {
    self.attr("model") = model;
    self.attr("selected_layers") = selected_layers;
    self.attr("batch_size") = batch_size;
    self.attr("accum_dtype") = accum_dtype;
    py::dict metric_accum, metric_counts;
    for (py::handle layer : selected_layers) metric_accum[layer] = 0.0;
    for (py::handle layer : selected_layers) metric_counts[layer] = 0;
    self.attr("metric_accum") = metric_accum;
    self.attr("metric_counts") = metric_counts;
    self.attr("layer_activations") = py::dict();
    self.attr("layer_attentions") = py::dict();
    self.attr("hooks") = py::list();
    self.attr("noise_std") = 0.01;
    self.attr("alpha") = 0.5;
    self.attr("beta") = 0.3;
    self.attr("gamma") = 0.2;
}

void register_hook(py::object self, py::object module, py::str layer_name) {
    py::object register_forward_hook = module.attr("register_forward_hook");
    py::object handle = register_forward_hook(make_forward_hook(self, layer_name));
    self.attr("hooks").attr("append")(handle);
}

void register_hooks(py::object self) { layer_scorer::register_hooks(self, "_register_hook"); }

void remove_hooks(py::object self) { layer_scorer::remove_hooks(self); }

// Per layer, the mean combined metric over the batches scored so far (0.0
// before the first), in the order of selected_layers.
py::dict compute_scores(py::object self) {
    const Names &n = names();
    py::dict scores;
    static const py::handle zero = PyLong_FromLong(0);
    for (py::handle layer : getattr(self, n.selected_layers)) {
        py::object count = getitem(getattr(self, n.metric_counts), layer);
        py::object average = py::float_(0.0);
        if (glue::compare_identity_first(count, zero, Py_GT)) {
            py::object sum = getitem(getattr(self, n.metric_accum), layer);
            average = glue::checked(PyNumber_TrueDivide(sum.ptr(), count.ptr()));
        }
        scores[layer] = py::dict("sensitivity"_a = average);
    }
    return scores;
}

// ---------------------------------------------------------------------------
// Metrics and the batch step
// ---------------------------------------------------------------------------

// store.get(layer_name)
py::object capture_of(py::handle self, const Name &store, py::handle layer_name) {
    return call_method(getattr(self, store), names().get, layer_name);
}

// The width of flattened rows (their size along dimension 1).
long long row_width(py::handle rows) {
    long long width = PyLong_AsLongLong(call_method(rows, names().size, 1).ptr());
    if (width == -1 && PyErr_Occurred()) throw py::error_already_set();
    return width;
}

// rows[:, :min_features], left out on a plain tensor already that wide (the
// cut would give a view equal to it in shape, strides and storage).
py::object leading_columns(py::object rows, long long width, long long min_features) {
    if (width == min_features && is_plain_tensor(rows)) return rows;
    py::tuple columns = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                       py::slice(py::none(), py::int_(min_features), py::none()));
    return getitem(rows, columns);
}

double compute_cosine_metric(py::object self, py::str layer_name) {
    const Names &n = names();
    py::object data = capture_of(self, n.layer_activations, layer_name);
    if (data.is_none()) return 0.0;
    py::object inp = flattened_rows(item_of(data, n.input));
    py::object out = flattened_rows(item_of(data, n.output));
    const long long inp_width = row_width(inp), out_width = row_width(out);
    const long long min_features = std::min(inp_width, out_width);
    inp = leading_columns(inp, inp_width, min_features);
    out = leading_columns(out, out_width, min_features);
    py::object cosine_similarity = getattr(glue::global("F"), n.cosine_similarity);
    py::object similarity = glue::call_with_keywords(cosine_similarity, n.dim_keyword, inp, out, 1);
    double cos_sim = as_double(call_method(call_method(similarity, n.mean), n.item));
    return 1.0 - cos_sim;
}

double compute_attention_entropy(py::object self, py::str layer_name) {
    const Names &n = names();
    py::object attn = capture_of(self, n.layer_attentions, layer_name);
    if (attn.is_none()) return 0.0;
    attn = call_method(attn, n.float_);
    const double eps = 1e-9;
    py::object torch = glue::global("torch");
    py::object log = call(getattr(torch, n.log), attn + py::float_(eps));
    py::object entropy = -glue::call_with_keywords(getattr(torch, n.sum), n.dim_keyword, attn * log, -1);
    double mean_entropy = as_double(call_method(call_method(entropy, n.mean), n.item));
    py::object seq_len = call_method(attn, n.size, -1);
    // math.log of a count: a ValueError for 0, as the math module raises it
    if (as_double(seq_len) <= 0) glue::raise(PyExc_ValueError, "math domain error");
    double max_entropy = std::log(as_double(seq_len));
    double normalized = max_entropy > 0 ? mean_entropy / max_entropy : mean_entropy;
    return 1.0 - normalized;
}

double compute_noise_sensitivity(py::object self, py::str layer_name) {
    const Names &n = names();
    py::object data = capture_of(self, n.layer_activations, layer_name);
    if (data.is_none()) return 0.0;
    py::object output = item_of(data, n.output);
    py::object torch = glue::global("torch");
    py::object standard = call(getattr(torch, n.randn_like), output);
    py::object noise = standard * getattr(self, n.noise_std);
    py::object noisy_output = output + noise;
    py::object change = call_method(noisy_output - output, n.abs);
    double diff = as_double(call_method(call_method(change, n.mean), n.item));
    double norm = as_double(call_method(call_method(call_method(output, n.abs), n.mean), n.item)) + 1e-6;
    return diff / norm;
}

// mapping[key] += value for a running float sum.
void add_to_sum(py::handle mapping, py::handle key, double value) {
    py::object current = getitem(mapping, key);
    setitem(mapping, key, py::float_(as_double(current) + value));
}

// mapping[key] += 1
void add_one(py::handle mapping, py::handle key) {
    static const py::handle one = PyLong_FromLong(1);
    layer_scorer::add_in_place(mapping, key, one);
}

void process_batch(py::object self, py::object batch, py::object device) {
    const Names &n = names();
    call_method(getattr(self, n.layer_activations), n.clear);
    call_method(getattr(self, n.layer_attentions), n.clear);
    layer_scorer::move_batch_to_device(batch, device);
    glue::with_context(call(getattr(glue::global("torch"), n.no_grad)),
                       [&] { layer_scorer::call_with_batch(getattr(self, n.model), batch); });
    for (py::handle layer_name : getattr(self, n.selected_layers)) {
        double cosine_metric = as_double(call_method(self, n.compute_cosine_metric, layer_name));
        double attn_metric = as_double(call_method(self, n.compute_attention_entropy, layer_name));
        double noise_metric = as_double(call_method(self, n.compute_noise_sensitivity, layer_name));
        const double alpha = as_double(getattr(self, n.alpha));
        const double beta = as_double(getattr(self, n.beta));
        const double gamma = as_double(getattr(self, n.gamma));
        double combined = (alpha * cosine_metric + beta * attn_metric) + gamma * noise_metric;
        add_to_sum(getattr(self, n.metric_accum), layer_name, combined);
        add_one(getattr(self, n.metric_counts), layer_name);
    }
}

// The loop's step: the instance's own process_batch, so that an override
// takes effect.
void batch_step(py::handle selector, py::handle batch, py::handle device) {
    call_method(selector, names().process_batch, batch, device);
}

void process_data(py::object self, py::object feedprep, py::int_ num_samples) {
    layer_scorer::process_with_hooks(self, feedprep, num_samples, "[cyan]Computing layer importance metrics...",
                                     "Error during processing: ", batch_step);
}

// ---------------------------------------------------------------------------
// ForwardOnlyLayerSelector
// ---------------------------------------------------------------------------

glue::Param annotated(glue::Param param, const char *annotation) {
    return std::move(param).annotated(py::str(annotation));
}

void define_selector(py::module_ &m) {
    using glue::any;
    const py::str none("None"), number("float");
    glue::Class cls(m, "ForwardOnlyLayerSelector");
    cls.def("__init__", init,
            {any("self"), annotated(any("model"), "nn.Module"),
             annotated(glue::list("selected_layers"), "List[str]"),
             annotated(glue::integer("batch_size") = 1, "int"),
             annotated(any("accum_dtype") = py::object(m.attr("torch").attr("float32")), "torch.dtype")});
    cls.def("_get_module", layer_scorer::get_module, {any("self"), annotated(glue::text("name"), "str")}, nullptr,
            py::str("nn.Module"));
    cls.def("_register_hook", register_hook,
            {any("self"), annotated(any("module"), "nn.Module"), annotated(glue::text("layer_name"), "str")},
            nullptr, none);
    cls.def("register_hooks", register_hooks, {any("self")}, nullptr, none);
    cls.def("remove_hooks", remove_hooks, {any("self")}, nullptr, none);
    cls.def("compute_cosine_metric", compute_cosine_metric, {any("self"), annotated(glue::text("layer_name"), "str")},
            "Compute the cosine similarity between the layer's input and output.\n"
            "Return 1 - cosine_similarity so that a higher value indicates more transformation.",
            number);
    cls.def("compute_attention_entropy", compute_attention_entropy,
            {any("self"), annotated(glue::text("layer_name"), "str")},
            "Compute the (normalized) attention entropy.\n"
            "If attention weights are available, calculate the entropy per head and return 1 - normalized entropy.\n"
            "Higher values indicate more focused (lower entropy) attention.",
            number);
    cls.def("compute_noise_sensitivity", compute_noise_sensitivity,
            {any("self"), annotated(glue::text("layer_name"), "str")},
            "Compute a noise sensitivity metric by adding a small amount of noise to the layer output\n"
            "and measuring the relative change.",
            number);
    cls.def("process_batch", process_batch, {any("self"), any("batch"), annotated(any("device"), "torch.device")},
            "Process a single batch: run a forward pass and compute metrics for each selected layer.", none);
    cls.def("process_data", process_data,
            {any("self"), annotated(any("feedprep"), "Any"), annotated(glue::integer("num_samples"), "int")}, nullptr,
            none);
    cls.def("compute_scores", compute_scores, {any("self")}, nullptr, py::str("Dict[str, Dict[str, float]]"));
    cls.finish();
}

// ---------------------------------------------------------------------------
// The demonstration (main-program runs only)
// ---------------------------------------------------------------------------

void run_demonstration(py::module_ &m) {
    layer_scorer::define_demo_model(m);
    py::list selected_layers = layer_scorer::demo_layers();
    m.attr("model") = m.attr("DummyModel")();
    m.attr("scorer") = m.attr("LayerOutputSensitivity")("model"_a = m.attr("model"),
                                                        "selected_layers"_a = selected_layers, "batch_size"_a = 4,
                                                        "accum_dtype"_a = m.attr("torch").attr("float32"));
    m.attr("scorer").attr("process_data")("feedprep"_a = m.attr("dummy_feedprep")(50, "batch_size"_a = 4),
                                          "num_samples"_a = 50);
    m.attr("scores") = m.attr("scorer").attr("compute_scores")();
    layer_scorer::print_demo_scores(m);
}

// The module's own code, run under the module's name: the package name on
// import, "__main__" when run as the main program.
void define_module(py::module_ &m) {
    m.attr("torch") = glue::import("torch");
    m.attr("nn") = glue::import("torch.nn");
    m.attr("F") = glue::import("torch.nn.functional");
    py::object typing = glue::import("typing");
    for (const char *name : {"List", "Dict", "Any", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("logging") = glue::import("logging");
    layer_scorer::bind_progress_display(m);
    m.attr("math") = glue::import("math");
    layer_scorer::bind_module_logger(m);
    define_selector(m);
    m.attr("LayerOutputSensitivity") = m.attr("ForwardOnlyLayerSelector");
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) run_demonstration(m);
}

}  // namespace

GLUE_MODULE(fwdprobe, m) {
    define_module(m);
    layer_scorer::def_main<define_module>(m);  // the console command vornix-fwdprobe-demo
}
