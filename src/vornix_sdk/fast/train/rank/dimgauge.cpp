// vornix_sdk.fast.train.rank.dimgauge: EmpiricalRankEstimator4Bit recommends
// a LoRA rank from the output activations of a model's selected layers.
//
// A forward hook per layer turns the layer's output into rows of features and
// merges them into running per-feature means and sums of squared deviations
// (the pairwise update of Chan, Golub and LeVeque, diagonal only); the rows are
// dropped inside the hook, and each layer merges at most `max_activations`
// rows over the estimator's life.  The analysis takes each layer's per-feature
// variances, their participation ratio over the layer's width, and maps it
// linearly onto the range from `min_rank` to `max_rank`.
//
// Every tensor step is the tensor library's own call through the interpreter,
// with the same Python scalars as the equivalent Python code, so a seeded run
// gives the same bits.
#include "vornix/glue.hpp"
#include "vornix/calls.hpp"
#include "vornix_sdk/fast/train/layer_scorer/protocol.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using glue::call_method;
using glue::getattr;
using glue::getitem;
using glue::setitem;

// ---------------------------------------------------------------------------
// Names and constants of the per-batch code
// ---------------------------------------------------------------------------

struct Names {
    // attributes and methods
    PyObject *online_stats, *accum_dtype, *max_activations, *update_online_stats, *ndim, *shape, *size, *view,
        *detach, *float_, *new_zeros, *to, *randperm, *sum, *pow, *add, *sub, *mul, *div;
    // store keys ("mean" is also the tensor method)
    PyObject *count, *mean, *m2_diag;
    // integers
    PyObject *zero, *one, *two, *minus_one;
};

const Names &names() {
    static const Names n = [] {
        auto intern = glue::interned;
        auto integer = [](long value) { return glue::checked(PyLong_FromLong(value)).release().ptr(); };
        return Names{intern("online_stats"), intern("accum_dtype"), intern("max_activations"),
                     intern("_update_online_stats"), intern("ndim"), intern("shape"), intern("size"),
                     intern("view"), intern("detach"), intern("float"), intern("new_zeros"), intern("to"),
                     intern("randperm"), intern("sum"), intern("pow"), intern("add"), intern("sub"),
                     intern("mul"), intern("div"),
                     intern("count"), intern("mean"), intern("M2_diag"),
                     integer(0), integer(1), integer(2), integer(-1)};
    }();
    return n;
}


// The arithmetic operators.  With a plain tensor on the left and a plain
// tensor or a built-in number on the right, the operator comes down to the
// tensor's own method of the same operation (Tensor.__sub__ is Tensor.sub
// behind a TypeError guard, Tensor.__pow__ is Tensor.pow behind the subclass
// dispatch that Tensor.pow makes itself); that method is called directly,
// without the interpreter's slot lookup.  Any other pair (numbers, tensor
// subclasses, which may take the reflected operation first) goes through the
// operator itself.
struct Operator {
    binaryfunc number_slot;
    PyObject *Names::*method;
};

// The tensor library's own tensor class (not a module global: the operators
// do not read one).
bool plain_operands(py::handle a, py::handle b) {
    static PyTypeObject *const tensor =
        reinterpret_cast<PyTypeObject *>(py::object(glue::import_from("torch", "Tensor")).release().ptr());
    PyTypeObject *right = Py_TYPE(b.ptr());
    return Py_IS_TYPE(a.ptr(), tensor) && (right == tensor || right == &PyLong_Type || right == &PyFloat_Type);
}

py::object apply(const Operator &op, py::handle a, py::handle b) {
    if (plain_operands(a, b)) return call_method(a, names().*op.method, b);
    return glue::checked(op.number_slot(a.ptr(), b.ptr()));
}

py::object power(py::handle a, py::handle b) {
    if (plain_operands(a, b)) return call_method(a, names().pow, b);
    return glue::checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

py::object add(py::handle a, py::handle b) { return apply({PyNumber_Add, &Names::add}, a, b); }
py::object subtract(py::handle a, py::handle b) { return apply({PyNumber_Subtract, &Names::sub}, a, b); }
py::object multiply(py::handle a, py::handle b) { return apply({PyNumber_Multiply, &Names::mul}, a, b); }
py::object divide(py::handle a, py::handle b) { return apply({PyNumber_TrueDivide, &Names::div}, a, b); }
py::object square(py::handle a) { return power(a, names().two); }

// ---------------------------------------------------------------------------
// Online statistics
// ---------------------------------------------------------------------------

// update_stats_diag: the running (count, mean, M2_diag) merged with the rows
// of x, as a new triple.  The batch's own mean and sum of squared deviations
// come first (two passes over the batch); then, unless nothing was merged
// before, the pairwise combination, with the mean as a weighted sum.
py::tuple update_stats_diag(py::int_ count, py::object mean, py::object m2_diag, py::object x) {
    const Names &n = names();
    py::object rows = call_method(x, n.size, n.zero);
    py::object batch_mean = call_method(x, n.mean, n.zero);  // x.mean(dim=0)
    py::object batch_m2 = call_method(square(subtract(x, batch_mean)), n.sum, n.zero);  // (...).sum(dim=0)
    py::object total = add(count, rows);
    if (glue::compare_identity_first(count, n.zero, Py_EQ)) return py::make_tuple(total, batch_mean, batch_m2);
    py::object delta = subtract(batch_mean, mean);
    py::object new_mean = divide(add(multiply(mean, count), multiply(batch_mean, rows)), total);
    py::object weight = divide(multiply(count, rows), total);  // a float: count * n / N
    py::object new_m2 = add(add(m2_diag, batch_m2), multiply(square(delta), weight));
    return py::make_tuple(total, new_mean, new_m2);
}

// A fresh statistics store for rows of the given width: count 0 and two zero
// vectors made from the rows' tensor (its device), converted to accum_dtype.
py::dict new_store(py::handle rows, py::handle width, py::handle accum_dtype) {
    const Names &n = names();
    auto zeros = [&] { return call_method(call_method(rows, n.new_zeros, width), n.to, accum_dtype); };
    py::dict store;
    setitem(store, n.count, n.zero);
    setitem(store, n.mean, zeros());
    setitem(store, n.m2_diag, zeros());
    return store;
}

// _update_online_stats: merges the rows x into the layer's store, made first
// when the layer has none.  A batch without rows changes nothing.  The store
// takes the new values only once update_stats_diag (looked up in the module at
// call time) has returned all three.
void update_online_stats(py::object self, py::str layer_name, py::object x) {
    const Names &n = names();
    if (glue::compare_identity_first(getitem(getattr(x, n.shape), n.zero), n.zero, Py_EQ)) return;
    py::object accum_dtype = getattr(self, n.accum_dtype);
    x = call_method(x, n.to, accum_dtype);
    py::object online_stats = getattr(self, n.online_stats);
    if (!glue::contains(online_stats, layer_name))
        setitem(online_stats, layer_name, new_store(x, getitem(getattr(x, n.shape), n.one), accum_dtype));
    py::object store = getitem(online_stats, layer_name);
    py::object merged = glue::global("update_stats_diag")(getitem(store, n.count), getitem(store, n.mean),
                                                         getitem(store, n.m2_diag), x);
    auto [count, mean, m2_diag] = glue::unpack<3>(merged);
    setitem(store, n.count, count);
    setitem(store, n.mean, mean);
    setitem(store, n.m2_diag, m2_diag);
}

// ---------------------------------------------------------------------------
// The capture hook
// ---------------------------------------------------------------------------

// Called by the tensor library after each forward computation of the layer;
// bound to the pair (estimator, layer path).  The output (element 0 of a
// tuple) becomes rows of its last dimension in single precision; the layer's
// store is made on its first call; rows beyond the room left under the cap
// are cut to a random subset of the room's size.  The output passes on
// unchanged.
void capture_hook(py::tuple bound, py::object /*module*/, py::object /*input*/, py::object output) {
    const Names &n = names();
    auto [self, layer_name] = layer_scorer::hook_owner(bound);
    py::object rows = PyTuple_Check(output.ptr()) ? getitem(output, n.zero) : output;
    layer_scorer::without_grad([&] {
        if (glue::compare_identity_first(getattr(rows, n.ndim), n.two, Py_GT))
            rows = call_method(rows, n.view, n.minus_one, call_method(rows, n.size, n.minus_one));
        rows = call_method(call_method(rows, n.detach), n.float_);
        py::object online_stats = getattr(self, n.online_stats);
        if (!glue::contains(online_stats, layer_name))
            setitem(online_stats, layer_name,
                     new_store(rows, call_method(rows, n.size, n.one), getattr(self, n.accum_dtype)));
        py::object count = getitem(getitem(online_stats, layer_name), n.count);
        py::object cap = getattr(self, n.max_activations);
        if (glue::compare_identity_first(count, cap, Py_GE)) return;
        py::object room = subtract(cap, count);
        py::object available = call_method(rows, n.size, n.zero);
        if (glue::compare_identity_first(available, room, Py_GT)) {
            py::object order = call_method(glue::global("torch"), n.randperm, available);
            py::object first = glue::checked(PySlice_New(nullptr, room.ptr(), nullptr));
            rows = getitem(rows, getitem(order, first));
        }
        call_method(self, n.update_online_stats, layer_name, rows);
    });
}

// The hook for one layer of one estimator: capture_hook bound, as a method
// is, to (estimator, layer path).  Made in _register_hooks, as the closure it
// stands for, so it reads the globals of the module that defined the
// estimator's class.
py::object make_capture_hook(py::handle self, py::handle layer_name) {
    py::object function = glue::function(
        glue::global("__name__"), "hook_fn", "EmpiricalRankEstimator4Bit._register_hooks.<locals>.hook_fn",
        capture_hook, {glue::tuple("bound"), glue::any("module"), glue::any("_input"), glue::any("output")});
    return layer_scorer::bind_hook(function, self, layer_name);
}

// ---------------------------------------------------------------------------
// EmpiricalRankEstimator4Bit: construction, hooks and the sample loop
// ---------------------------------------------------------------------------

void init(py::object self, py::object model, py::list selected_layers, py::int_ min_rank, py::int_ max_rank,
          py::int_ max_activations, py::object accum_dtype) {
    self.attr("model") = model;
    self.attr("selected_layers") = selected_layers;
    self.attr("min_rank") = min_rank;
    self.attr("max_rank") = max_rank;
    self.attr("max_activations") = max_activations;
    self.attr("accum_dtype") = accum_dtype;
    self.attr("online_stats") = py::dict();
    self.attr("hooks") = py::list();
}

void register_hook(py::object self, py::object module, py::str layer_name) {
    py::object handle = module.attr("register_forward_hook")(make_capture_hook(self, layer_name));
    self.attr("hooks").attr("append")(handle);
}

void register_hooks(py::object self) { layer_scorer::register_hooks(self, "_register_hooks"); }

void remove_hooks(py::object self) { layer_scorer::remove_hooks(self); }

// One batch: its tensors moved to the model's device, then the model called
// under torch.no_grad(); the capture hooks run inside the call.
void forward_step(py::handle self, py::handle batch, py::handle device) {
    layer_scorer::move_batch_to_device(batch, device);
    glue::with_context(glue::global("torch").attr("no_grad")(),
                       [&] { layer_scorer::call_with_batch(self.attr("model"), batch); });
}

void process_data(py::object self, py::object feedprep, py::int_ num_samples) {
    layer_scorer::process_with_hooks(self, feedprep, num_samples, "[cyan]Collecting activation patterns...",
                                     "Error during data processing: ", forward_step);
}

// ---------------------------------------------------------------------------
// Rank analysis
// ---------------------------------------------------------------------------

// _analyze_online_stats: one layer's store as its participation ratio and
// recommended rank; none (with a warning) below two rows.
py::object analyze_online_stats(py::object self, py::dict stats, double eps) {
    py::object count = stats["count"];
    if (glue::compare_identity_first(count, py::int_(2), Py_LT)) {
        glue::global("logger").attr("warning")("Not enough samples for analysis.");
        return py::none();
    }
    py::object variance = divide(stats["M2_diag"], subtract(count, py::int_(1)));
    py::object width = variance.attr("shape")[py::int_(0)];
    py::object sum_var = variance.attr("sum")();
    py::object sum_sq = square(variance).attr("sum")();
    py::object dimgauge = divide(square(sum_var), add(sum_sq, py::float_(eps))).attr("item")();
    py::object ratio = divide(dimgauge, width);
    py::object clipped = glue::global("np").attr("clip")(ratio, 0, 1);
    py::object min_rank = self.attr("min_rank");
    py::object scaled = add(min_rank, multiply(clipped, subtract(self.attr("max_rank"), min_rank)));
    py::object rank = glue::builtin("int")(glue::builtin("round")(scaled));
    return py::dict("recommended_rank"_a = rank, "dimgauge"_a = dimgauge, "effective_dim_ratio"_a = ratio,
                    "rank_90"_a = rank, "rank_95"_a = rank, "rank_99"_a = rank, "eigenvalue_decay"_a = 1.0);
}

// estimate_rank: every layer of the store analysed under a progress display,
// then the layers' recommendations aggregated; an empty mapping (with an
// error line) when no layer had enough rows.
py::dict estimate_rank(py::object self) {
    py::dict layer_results;
    py::object online_stats = self.attr("online_stats");
    py::object progress = layer_scorer::make_progress_display();
    glue::with_context(progress, [&] {
        py::object task = progress.attr("add_task")("[cyan]Compute effective adapter size...",
                                                    "total"_a = py::len(online_stats));
        for (py::handle item : online_stats.attr("items")()) {
            py::tuple entry(py::reinterpret_borrow<py::object>(item));
            py::object result = self.attr("_analyze_online_stats")(entry[1]);
            if (!result.is_none()) layer_results[entry[0]] = result;
            progress.attr("update")(task, "advance"_a = 1);
        }
        progress.attr("update")(task, "completed"_a = py::len(online_stats));
    });
    if (layer_results.empty()) {
        glue::global("logger").attr("error")("No valid layer results found for rank estimation.");
        return py::dict();
    }
    py::list dim_ratios, ranks;
    for (py::handle result : layer_results.attr("values")()) {
        dim_ratios.append(result["effective_dim_ratio"]);
        ranks.append(result["recommended_rank"]);
    }
    const py::ssize_t analysed = py::len(layer_results);
    py::object np = glue::global("np");
    py::object to_int = glue::builtin("int"), to_float = glue::builtin("float");
    return py::dict("recommended_rank"_a = to_int(np.attr("median")(ranks)),
                    "avg_dim_ratio"_a = to_float(np.attr("mean")(dim_ratios)),
                    "max_dim_ratio"_a = to_float(np.attr("max")(dim_ratios)),
                    "min_dim_ratio"_a = to_float(np.attr("min")(dim_ratios)),
                    "num_layers"_a = analysed > 0 ? analysed - 1 : 0, "layers"_a = layer_results);
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

void define_estimator(py::module_ &m) {
    glue::Class cls(m, "EmpiricalRankEstimator4Bit");
    cls.def("__init__", init,
            {glue::any("self"), glue::any("model"), glue::list("selected_layers"), glue::integer("min_rank") = 4,
             glue::integer("max_rank") = 128, glue::integer("max_activations") = 10000,
             glue::any("accum_dtype") = py::object(m.attr("torch").attr("float32"))});
    cls.def("_get_module", layer_scorer::get_module, {glue::any("self"), glue::text("name")});
    cls.def("_register_hooks", register_hook, {glue::any("self"), glue::any("module"), glue::text("layer_name")});
    cls.def("register_hooks", register_hooks, {glue::any("self")});
    cls.def("remove_hooks", remove_hooks, {glue::any("self")});
    cls.def("_update_online_stats", update_online_stats,
            {glue::any("self"), glue::text("layer_name"), glue::any("x")});
    cls.def("process_data", process_data, {glue::any("self"), glue::any("feedprep"), glue::integer("num_samples")});
    cls.def("_analyze_online_stats", analyze_online_stats,
            {glue::any("self"), glue::mapping("stats"), glue::real("eps") = 1e-8});
    cls.def("estimate_rank", estimate_rank, {glue::any("self")});
    cls.finish();
}

}  // namespace

GLUE_MODULE(dimgauge, m) {
    m.attr("torch") = glue::import("torch");
    m.attr("nn") = glue::import("torch.nn");
    for (const char *name : {"List", "Dict", "Optional", "Any", "Tuple"})
        m.attr(name) = glue::import_from("typing", name);
    m.attr("np") = glue::import("numpy");
    m.attr("logging") = glue::import("logging");
    layer_scorer::bind_progress_display(m);
    layer_scorer::bind_module_logger(m);
    glue::def(m, "update_stats_diag", update_stats_diag,
              {glue::integer("count"), glue::any("mean"), glue::any("M2_diag"), glue::any("x")});
    define_estimator(m);
}
