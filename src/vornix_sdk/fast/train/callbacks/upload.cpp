// vornix_sdk.fast.train.callbacks.upload: the trainer callback that saves the
// adapter model, the statistics callback's entries and a state file into a
// checkpoint directory and publishes the directory as a new adapter revision,
// at training start, after every evaluation (forcing one once the upload
// interval has passed), at training end and when an outside failure watcher
// asks for it.
//
// Every name the class uses is a module global, looked up when it is used.
#include "vornix_sdk/fast/train/callbacks/checkpoint_publish.hpp"

#include <optional>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Publishes checkpoints at set points of a training run and decides what a failed publication does
// to that run. The hooks act on the world's process zero only and call save_and_upload through
// save_reporting, which logs an error and then either absorbs or raises it. Between evaluations,
// on_step_end watches the clock and asks the trainer for an evaluation, whose hook then does the
// saving. The saving itself is shared code in the checkpoint namespace; this class adds the model
// and recipe ids and the logged form of the state file report. The statistics callback is held as
// well, and its progress display is stopped when training ends.
constexpr const char *callback_doc =
    "\n"
    "    Saves the adapter model, the collected statistics (Parquet files under _vornix/metrics) and a state\n"
    "    file, meta.json, holding the overall state (\"training\", \"finished\" or \"failed\"), the time and the\n"
    "    completed and total steps, into output_dir, and uploads the directory as a new adapter revision: at\n"
    "    the start of training, after every evaluation (one is forced once upload_interval_minutes have passed\n"
    "    since the last save) and at the end of training, on the main process.  An outside script that detects\n"
    "    a training failure calls trigger_final_upload_on_error to publish one more revision marked \"failed\".\n"
    "    ";

// The save of a hook: an error of the Exception family is logged as
// prefix + its text, then raised again when `raise_again`, else absorbed.
template <class Save>
void save_reporting(const char *prefix, bool raise_again, Save &&save) {
    // Success leaves the optional empty and returns at once. Otherwise the error is kept as a
    // value, so it can be logged first and thrown afterwards.
    std::optional<py::error_already_set> failure = glue::exception_from(save);
    if (!failure) return;
    {
        // The inner block ends the handling scope before the rethrow below, so the error is no
        // longer marked as being handled when it leaves.
        glue::Handling handling(*failure);
        glue::report_with(glue::global("logging").attr("error"), glue::Printer::plain, prefix, *failure);
    }
    // Callers pass true where the run should not continue as if the checkpoint existed, and false
    // where losing one upload is acceptable.
    if (raise_again) throw *failure;
}

void callback_init(py::object self, py::object client, py::object adapter, py::object recipe_id,
                   py::object recipe_revision, py::object model_id, py::object model_revision,
                   py::object stats_callback, py::str output_dir, py::int_ upload_interval_minutes) {
    // The directory is checked before anything else, so an empty text raises while the object
    // still has no attributes set.
    checkpoint::refuse_empty_output_dir(output_dir);
    glue::super(self).attr("__init__")();
    checkpoint::store_common(self, client, adapter, stats_callback, output_dir, upload_interval_minutes);
    // These four ids belong to the dependency choice model_and_recipe made in upload_to_vornix;
    // the attribute names are the link to the shared code, so they must not be changed on one side
    // alone.
    self.attr("recipe_id") = recipe_id;
    self.attr("recipe_revision") = recipe_revision;
    self.attr("model_id") = model_id;
    self.attr("model_revision") = model_revision;
}

void update_meta(py::object self, py::object state_obj, py::str overall_state, std::optional<py::str> error) {
    // The logged variant needs a logging global in the module, which the module body below
    // provides.
    checkpoint::update_meta(self, state_obj, overall_state, error, checkpoint::StateFileFailure::logged);
}

void on_step_end(py::object self, py::object, py::object state, py::object control, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    py::object last_save = self.attr("last_save");
    // Both times must carry a zone, since Python refuses to subtract a datetime without one from a
    // datetime with one.
    py::object elapsed = glue::checked(PyNumber_Subtract(checkpoint::utc_now().ptr(), last_save.ptr()));
    py::object seconds = elapsed.attr("total_seconds")();
    py::object minutes = self.attr("upload_interval_minutes");
    py::object limit = glue::checked(PyNumber_Multiply(minutes.ptr(), py::int_(60).ptr()));
    // The limit is in seconds: 30 minutes give 1800, so 1800.0 elapsed seconds do nothing and
    // 1800.5 trigger. The comparison is strict.
    if (glue::compare(seconds, limit, Py_GT)) {
        // Nothing is saved here. The flag makes the trainer evaluate, and on_evaluate then saves
        // with the fresh metrics included.
        control.attr("should_evaluate") = true;
        // The interval restarts at the request, whether or not the save that follows succeeds, so
        // a failing upload is not requested again at every step.
        self.attr("last_save") = checkpoint::utc_now();
    }
}

void on_evaluate(py::object self, py::object, py::object state, py::object, py::object, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    // The error is absorbed, so training goes on after a failed intermediate save and a later
    // evaluation can try again.
    save_reporting("Could not save intermediate training state: ", false,
                   [&] { self.attr("save_and_upload")(state, "final_upload"_a = false); });
}

void on_train_end(py::object self, py::object, py::object state, py::object, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    // The display is stopped whether the final save succeeds or raises, which keeps a live bar
    // from holding the terminal after a failed upload. The save's error still reaches the trainer.
    glue::try_finally(
        [&] {
            save_reporting("Could not save final training state: ", true,
                           [&] { self.attr("save_and_upload")(state, "final_upload"_a = true); });
        },
        [&] { self.attr("stats_callback").attr("progress").attr("stop")(); });
}

void on_train_begin(py::object self, py::object, py::object state, py::object, py::kwargs) {
    if (!checkpoint::is_world_process_zero(state)) return;
    // Raising again means that a run which cannot publish its first checkpoint fails before any
    // training time is spent. No flags are passed, so the defaults of save_and_upload apply.
    save_reporting("Could not save initial training state: ", true, [&] { self.attr("save_and_upload")(state); });
}

void upload_to_vornix(py::object self, py::object) {
    // The final_upload argument is accepted for the Python signature but has no effect on the call
    // made here.
    checkpoint::upload_to_vornix(self, checkpoint::Dependencies::model_and_recipe);
}

void trigger_final_upload_on_error(py::object self, py::object state) {
    // The error is only logged, so a failed upload does not cover up the training failure being
    // reported. Unlike the hooks, this method makes no process check of its own, so it runs on
    // whichever process calls it.
    save_reporting("Could not save failed training state: ", false,
                   [&] { self.attr("save_and_upload")(state, "failed_upload"_a = true); });
}

// (self, args, state, control, <extra>, **kwargs), annotated or not.
std::vector<glue::Param> hook_params(bool annotated, std::vector<glue::Param> extra = {}) {
    // Both branches give the same names in the same order, so only the visible annotations differ.
    // The extras are moved out of the vector, which is why it is taken by value.
    std::vector<glue::Param> params{glue::any("self")};
    if (annotated) {
        params.push_back(glue::any("args").annotated(py::str("TrainingArguments")));
        params.push_back(glue::any("state").annotated(py::str("TrainerState")));
        params.push_back(glue::any("control").annotated(py::str("TrainerControl")));
    } else {
        for (const char *name : {"args", "state", "control"}) params.push_back(glue::any(name));
    }
    for (glue::Param &p : extra) params.push_back(std::move(p));
    params.push_back(glue::star_kwargs());
    return params;
}

void define_callback(py::module_ &m) {
    glue::Class cls(m, "CheckpointAndUploadCallback", py::make_tuple(m.attr("TrainerCallback")), callback_doc);
    // This order must follow the parameters of callback_init: the ids first, then the shared tail
    // of stats_callback, output_dir and upload_interval_minutes appended below.
    std::vector<glue::Param> init{glue::any("self"),     glue::any("client"),   glue::any("adapter"),
                                  glue::any("recipe_id"), glue::any("recipe_revision"), glue::any("model_id"),
                                  glue::any("model_revision")};
    for (glue::Param &p : checkpoint::tail_params()) init.push_back(std::move(p));
    cls.def("__init__", callback_init, std::move(init));
    cls.def("_update_meta", update_meta, checkpoint::update_meta_params());
    cls.def("on_step_end", on_step_end, hook_params(true));
    cls.def("on_evaluate", on_evaluate, hook_params(true, {glue::any("metrics")}));
    cls.def("on_train_end", on_train_end, hook_params(true));
    cls.def("on_train_begin", on_train_begin, hook_params(false));
    // The shared function is bound directly, yet the hooks call it through self, so a subclass
    // that overrides save_and_upload is honoured by each of them.
    cls.def("save_and_upload", checkpoint::save_and_upload, checkpoint::save_params());
    cls.def("_upload_to_vornix", upload_to_vornix, checkpoint::upload_params());
    cls.def("trigger_final_upload_on_error", trigger_final_upload_on_error, checkpoint::trigger_params(),
            checkpoint::trigger_doc);
    cls.finish();
}

}  // namespace

GLUE_MODULE(upload, m) {
    m.attr("glob") = glue::import_from("glob", "glob");
    m.attr("os") = glue::import("os");
    m.attr("datetime") = glue::import_from("datetime", "datetime");
    m.attr("timezone") = glue::import_from("datetime", "timezone");
    // save_reporting looks this name up at the moment of a failure, so leaving it out would show
    // only when a save goes wrong.
    m.attr("logging") = glue::import("logging");
    for (const char *name : {"TrainerCallback", "TrainingArguments", "TrainerState", "TrainerControl"})
        m.attr(name) = glue::import_from("transformers", name);
    m.attr("StatisticsCollectionCallback") =
        glue::import_from("vornix_sdk.fast.train.callbacks.statistic", "StatisticsCollectionCallback");
    for (const char *name : {"AdapterMeta", "AdapterRevision"})
        m.attr(name) = glue::import_from("vornix_sdk.dto.adapter", name);
    for (const char *name : {"VornixMetaState", "VornixRevisionState", "VornixResourceRef"})
        m.attr(name) = glue::import_from("vornix_sdk.dto.resource", name);
    m.attr("pd") = glue::import("pandas");
    m.attr("json") = glue::import("json");

    // Comes after the imports because defining the class reads TrainerCallback from the module at
    // once, while the other globals are needed only when methods run.
    define_callback(m);
}
