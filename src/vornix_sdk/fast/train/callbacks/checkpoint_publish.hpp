// Saving a training checkpoint and publishing it as an adapter revision: what
// the checkpoint callbacks of the upload and statistic modules share.
//
// The callback object carries the state (client, adapter, stats_callback,
// output_dir, the dependency ids, last_save); every module-level name used here
// (os, pd, json, datetime, timezone, the kit's records, logging) is a global of
// the module the code is linked into, looked up when it is used.
#pragma once

#include "vornix/glue.hpp"

#include <optional>
#include <vector>

namespace checkpoint {

namespace py = pybind11;

// What a published revision depends on.
enum class Dependencies : unsigned char {
    model_and_recipe,  // the base model, then the recipe
    recipe,            // the recipe alone
};

// How a failed write of the state file is reported before it is raised again.
enum class StateFileFailure : unsigned char {
    logged,  // one line "Failed to write meta.json: " + text through the module's logging
    silent,  // no report
};

// ValueError("output_dir must not be empty") for an empty text.
void refuse_empty_output_dir(py::handle output_dir);

// datetime.now(timezone.utc)
py::object utc_now();

// state.is_world_process_zero: whether this process is the one that logs and saves.
bool is_world_process_zero(py::handle state);

// The parameters shared by both constructors after the dependency ids:
// stats_callback (annotated), output_dir (exactly text), upload_interval_minutes
// (exactly an integer).
std::vector<glue::Param> tail_params();

// Sets the attributes every checkpoint callback holds, in their order:
// client, adapter, stats_callback, output_dir, upload_interval_minutes, last_save.
void store_common(py::handle self, py::object client, py::object adapter, py::object stats_callback,
                  py::str output_dir, py::int_ upload_interval_minutes);

// _update_meta(self, state_obj, overall_state: str, error: str = None)
std::vector<glue::Param> update_meta_params();
void update_meta(py::handle self, py::handle state_obj, py::str overall_state, std::optional<py::str> error,
                 StateFileFailure failure);

// _upload_to_vornix(self, final_upload=False)
std::vector<glue::Param> upload_params();
void upload_to_vornix(py::handle self, Dependencies dependencies);

// save_and_upload(self, state, final_upload=False, failed_upload=False)
std::vector<glue::Param> save_params();
void save_and_upload(py::object self, py::object state, py::object final_upload, py::object failed_upload);

// trigger_final_upload_on_error(self, state)
std::vector<glue::Param> trigger_params();
extern const char *const trigger_doc;

}  // namespace checkpoint
