// vornix_sdk.fast.train.layer_scorer.magnitude: LayerScorerParamMagnitude
// rates each selected layer by the L2 norm and the mean absolute value of its
// own parameters.  It offers the layer scorer protocol without measuring
// anything on data: its hook methods do nothing and process_data only counts
// batches.
#include "vornix/glue.hpp"
#include "vornix_sdk/fast/train/layer_scorer/protocol.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

void init(py::object self, py::object model, py::list selected_layers, py::int_ batch_size, double eps) {
    self.attr("model") = model;
    self.attr("selected_layers") = selected_layers;
    self.attr("batch_size") = batch_size;
    self.attr("eps") = py::float_(eps);
    self.attr("param_stats") = py::dict();
}

void register_hooks(py::object) {}

void remove_hooks(py::object) {}

void process_data(py::object, py::object feedprep, py::int_ num_samples) {
    layer_scorer::run_batch_loop(feedprep, num_samples, "[cyan]Processing (param-based, no actual forward pass)...");
}

// {"l2_norm", "mean_abs"} of one module's parameters, joined into one
// single-precision vector on their own device; 0.0 for both without parameters.
py::dict parameter_magnitude(py::handle module) {
    py::list flattened;
    for (py::handle parameter : module.attr("parameters")())
        flattened.append(parameter.attr("detach")().attr("float")().attr("flatten")());
    if (flattened.empty()) return py::dict("l2_norm"_a = 0.0, "mean_abs"_a = 0.0);
    py::object torch = glue::global("torch");
    py::object all_params = torch.attr("cat")(flattened, "dim"_a = 0);
    py::object l2_norm = torch.attr("norm")(all_params, "p"_a = 2).attr("item")();
    py::object mean_abs = torch.attr("mean")(torch.attr("abs")(all_params)).attr("item")();
    return py::dict("l2_norm"_a = l2_norm, "mean_abs"_a = mean_abs);
}

py::dict compute_scores(py::object self) {
    py::dict scores;
    for (py::handle layer_name : self.attr("selected_layers"))
        scores[layer_name] = parameter_magnitude(self.attr("_get_module")(layer_name));
    return scores;
}

}  // namespace

GLUE_MODULE(magnitude, m) {
    m.attr("torch") = glue::import("torch");
    layer_scorer::bind_progress_display(m);

    glue::Class cls(m, "LayerScorerParamMagnitude");
    cls.def("__init__", init,
            {glue::any("self"), glue::any("model"), glue::list("selected_layers"), glue::integer("batch_size") = 1,
             glue::real("eps") = 1e-8});
    cls.def("_get_module", layer_scorer::get_module, {glue::any("self"), glue::text("name")});
    cls.def("register_hooks", register_hooks, {glue::any("self")});
    cls.def("remove_hooks", remove_hooks, {glue::any("self")});
    cls.def("process_data", process_data, {glue::any("self"), glue::any("feedprep"), glue::integer("num_samples")});
    cls.def("compute_scores", compute_scores, {glue::any("self")});
    cls.finish();
}
