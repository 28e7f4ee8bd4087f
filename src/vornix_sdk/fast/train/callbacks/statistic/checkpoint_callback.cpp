// CheckpointAndUploadCallback of the statistics module: the earlier form of the
// checkpoint callback.  It saves and publishes a checkpoint directory like the
// upload module's callback, but overrides no trainer hook (outside code calls
// save_and_upload or trigger_final_upload_on_error itself), publishes the
// recipe as a revision's only dependency, reports nothing when the state file
// cannot be written, and swallows the failures of its failure method.
#include "vornix_sdk/fast/train/callbacks/statistic/classes.hpp"

#include "vornix_sdk/fast/train/callbacks/checkpoint_publish.hpp"

namespace py = pybind11;

namespace statistic {

namespace {

constexpr const char *callback_doc =
    "\n"
    "    Saves the adapter model, the collected statistics and a state file (meta.json) into output_dir and\n"
    "    uploads the directory as a new adapter revision whenever save_and_upload is called.\n"
    "    ";

void callback_init(py::object self, py::object client, py::object adapter, py::object recipe_id,
                   py::object recipe_revision, py::object stats_callback, py::str output_dir,
                   py::int_ upload_interval_minutes) {
    checkpoint::refuse_empty_output_dir(output_dir);
    glue::super(self).attr("__init__")();
    checkpoint::store_common(self, client, adapter, stats_callback, output_dir, upload_interval_minutes);
    self.attr("recipe_id") = recipe_id;
    self.attr("recipe_revision") = recipe_revision;
}

void update_meta(py::object self, py::object state_obj, py::str overall_state, std::optional<py::str> error) {
    checkpoint::update_meta(self, state_obj, overall_state, error, checkpoint::StateFileFailure::silent);
}

void upload_to_vornix(py::object self, py::object) {
    checkpoint::upload_to_vornix(self, checkpoint::Dependencies::recipe);
}

void trigger_final_upload_on_error(py::object self, py::object state) {
    glue::exception_from([&] { self.attr("save_and_upload")(state, py::arg("failed_upload") = true); });
}

}  // namespace

void define_checkpoint_callback(py::module_ &m) {
    glue::Class cls(m, "CheckpointAndUploadCallback", py::make_tuple(m.attr("TrainerCallback")), callback_doc);
    std::vector<glue::Param> init{glue::any("self"), glue::any("client"), glue::any("adapter"),
                                  glue::any("recipe_id"), glue::any("recipe_revision")};
    for (glue::Param &p : checkpoint::tail_params()) init.push_back(std::move(p));
    cls.def("__init__", callback_init, std::move(init));
    cls.def("_update_meta", update_meta, checkpoint::update_meta_params());
    cls.def("_upload_to_vornix", upload_to_vornix, checkpoint::upload_params());
    cls.def("save_and_upload", checkpoint::save_and_upload, checkpoint::save_params());
    cls.def("trigger_final_upload_on_error", trigger_final_upload_on_error, checkpoint::trigger_params(),
            checkpoint::trigger_doc);
    cls.finish();
}

}  // namespace statistic
