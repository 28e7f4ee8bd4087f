// Saving a training checkpoint into its directory and publishing the
// directory as a new adapter revision (see checkpoint_publish.hpp).
#include "vornix_sdk/fast/train/callbacks/checkpoint_publish.hpp"

#include "vornix/calls.hpp"

#include <optional>

namespace py = pybind11;
using namespace py::literals;

namespace checkpoint {

namespace {

constexpr const char *state_file = "meta.json";
// Where the state file is written before it replaces the old one.  Hidden,
// so no revision ever carries it.
constexpr const char *state_file_draft = ".meta.json.tmp";

py::object os_path() { return glue::global("os").attr("path"); }

py::object join(py::handle a, py::handle b) { return os_path().attr("join")(a, b); }

// format(value, ""): ids in their text form, as an f-string writes them.
py::str id_text(py::handle value) { return glue::checked(PyObject_Format(value.ptr(), py::str("").ptr())); }

bool starts_with(py::handle text, const char *prefix) { return glue::truthy(text.attr("startswith")(prefix)); }

// ---------------------------------------------------------------------------
// The files of a checkpoint directory
// ---------------------------------------------------------------------------

// The files to publish: (local path, path relative to output_dir) for every
// non-hidden file below the directory, depth first in the order the file
// system lists each directory.  The directory's name is taken literally, links
// to directories are not entered, and a link to a file is kept only when its
// target lies inside the directory.
class Listing {
public:
    explicit Listing(py::handle output_dir)
        : output_dir_(py::reinterpret_borrow<py::object>(output_dir)), root_(os_path().attr("realpath")(output_dir)) {}

    std::vector<std::pair<py::object, py::object>> files() {
        walk(output_dir_);
        std::vector<std::pair<py::object, py::object>> listed;
        for (py::object &path : paths_) listed.emplace_back(path, relative(path));
        return listed;
    }

    // Right before a listed file is sent: a file that has become (or that now
    // lies under) a link leading out of the directory since the listing is
    // refused, so what is sent is what was checked.  A file that is gone is
    // left to the client, which fails to open it.
    void confirm(py::handle path) const {
        if (glue::truthy(os_path().attr("isfile")(path)) && !inside(os_path().attr("realpath")(path)))
            refuse(path);
    }

private:
    // A directory's entries, then each sub-directory's right after it; a
    // directory that cannot be listed (or is none) contributes nothing, as
    // for the interpreter's recursive glob.
    void walk(py::handle directory) {
        py::list entries;
        try {
            entries = py::list(glue::global("os").attr("scandir")(directory));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            return;
        }
        for (py::handle entry : entries) {
            py::object name = entry.attr("name");
            if (starts_with(name, ".")) continue;
            py::object path = join(directory, name);
            if (glue::truthy(entry.attr("is_symlink")())) {
                // never entered; kept only when it leads to a file of this directory
                if (glue::truthy(os_path().attr("isfile")(path)) && inside(os_path().attr("realpath")(path)))
                    paths_.push_back(path);
            } else if (glue::truthy(entry.attr("is_dir")("follow_symlinks"_a = false))) {
                walk(path);
            } else if (glue::truthy(entry.attr("is_file")("follow_symlinks"_a = false))) {
                paths_.push_back(path);
            }
        }
    }

    bool inside(py::handle target) const {
        if (glue::truthy(target.attr("__eq__")(root_))) return true;
        return glue::truthy(os_path().attr("commonpath")(py::make_tuple(root_, target)).attr("__eq__")(root_));
    }

    py::object relative(py::handle path) const {
        py::object relative = os_path().attr("relpath")(path, output_dir_);
        if (glue::truthy(os_path().attr("isabs")(relative)) || starts_with(relative, "..")) refuse(path);
        return relative;
    }

    [[noreturn]] static void refuse(py::handle path) {
        throw py::value_error("refusing to publish a file outside output_dir: " + glue::utf8(py::str(path)));
    }

    py::object output_dir_;
    py::object root_;  // the directory's real path
    std::vector<py::object> paths_;
};

// ---------------------------------------------------------------------------
// The revision
// ---------------------------------------------------------------------------

py::str adapter_path(py::handle self) { return py::str("adapters/") + id_text(self.attr("adapter").attr("id")); }

py::str revision_path(py::handle self, py::handle revision) {
    return adapter_path(self) + py::str("/revisions/") + id_text(revision.attr("id"));
}

py::object reference(py::handle id, py::handle revision, const char *type) {
    return glue::global("VornixResourceRef")("id"_a = id, "revision"_a = revision, "type"_a = type);
}

py::list dependencies_of(py::handle self, Dependencies dependencies) {
    py::list references;
    if (dependencies == Dependencies::model_and_recipe)
        references.append(reference(self.attr("model_id"), self.attr("model_revision"), "model"));
    references.append(reference(self.attr("recipe_id"), self.attr("recipe_revision"), "recipe"));
    return references;
}

py::object progress_of(py::handle self) { return self.attr("stats_callback").attr("progress"); }

// ---------------------------------------------------------------------------
// The metrics files
// ---------------------------------------------------------------------------

void write_parquet(py::handle rows, py::handle path) {
    glue::global("pd").attr("DataFrame")(rows).attr("to_parquet")(path, "index"_a = false);
}

// Every entry of every list of `groups` (a mapping of name to entry list), in
// order, each given the key `key` set to the name it stands under.
py::list tagged_entries(py::handle groups, const char *key) {
    py::list entries;
    py::str tag(key);
    for (py::handle item : groups.attr("items")()) {
        auto [name, logs] = glue::unpack<2>(item);
        for (py::handle log : logs) {
            if (PyObject_SetItem(log.ptr(), tag.ptr(), name.ptr()) < 0) throw py::error_already_set();
            entries.append(log);
        }
    }
    return entries;
}

void remove_quietly(py::handle path) {
    glue::exception_from([&] { glue::global("os").attr("remove")(path); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

void refuse_empty_output_dir(py::handle output_dir) {
    if (PyUnicode_Check(output_dir.ptr()) && PyUnicode_GET_LENGTH(output_dir.ptr()) == 0)
        throw py::value_error("output_dir must not be empty");
}

py::object utc_now() { return glue::global("datetime").attr("now")(glue::global("timezone").attr("utc")); }

bool is_world_process_zero(py::handle state) { return glue::truthy(state.attr("is_world_process_zero")); }

std::vector<glue::Param> tail_params() {
    std::vector<glue::Param> params;
    params.push_back(glue::any("stats_callback").annotated(py::str("StatisticsCollectionCallback")));
    params.push_back(glue::text("output_dir").annotated(py::str("str")) = "./checkpoint");
    params.push_back(glue::integer("upload_interval_minutes").annotated(py::str("int")) = 5);
    return params;
}

void store_common(py::handle self, py::object client, py::object adapter, py::object stats_callback,
                  py::str output_dir, py::int_ upload_interval_minutes) {
    self.attr("client") = client;
    self.attr("adapter") = adapter;
    self.attr("stats_callback") = stats_callback;
    self.attr("output_dir") = output_dir;
    self.attr("upload_interval_minutes") = upload_interval_minutes;
    self.attr("last_save") = utc_now();
}

// ---------------------------------------------------------------------------
// The state file
// ---------------------------------------------------------------------------

std::vector<glue::Param> update_meta_params() {
    return {glue::any("self"), glue::any("state_obj"), glue::text("overall_state").annotated(py::str("str")),
            glue::text("error").annotated(py::str("str")) = py::none()};
}

namespace {

// state_obj.max_steps, "unknown" when it cannot be read or is none.
py::object total_steps(py::handle state_obj) {
    py::object total;
    glue::exception_from([&] { total = state_obj.attr("max_steps"); });
    if (!total || total.is_none()) return py::str("unknown");
    return total;
}

// Writes `meta` whole to `draft`, then puts it in the place of `target`.
void replace_with(py::handle meta, py::handle draft, py::handle target) {
    py::object file = py::module_::import("builtins").attr("open")(draft, "w");
    glue::with_file(file, [&](py::handle f) { return glue::global("json").attr("dump")(meta, f); });
    glue::global("os").attr("replace")(draft, target);
}

}  // namespace

void update_meta(py::handle self, py::handle state_obj, py::str overall_state, std::optional<py::str> error,
                 StateFileFailure failure) {
    py::dict meta;
    meta["state"] = overall_state;
    meta["timestamp"] = utc_now().attr("isoformat")();
    meta["completed_steps"] = state_obj.attr("global_step");
    meta["total_steps"] = total_steps(state_obj);
    if (error && PyUnicode_GET_LENGTH(error->ptr()) > 0) meta["error"] = *error;

    py::object output_dir = self.attr("output_dir");
    py::object meta_path = join(output_dir, py::str(state_file));
    py::object draft = join(output_dir, py::str(state_file_draft));
    std::optional<glue::Escaped> escaped;
    try {
        replace_with(meta, draft, meta_path);
    } catch (...) {
        escaped.emplace();
    }
    if (!escaped) return;
    const py::error_already_set &write_failure = escaped->error();
    {
        glue::Handling handling(write_failure);
        remove_quietly(draft);
        if (failure == StateFileFailure::logged && glue::is_exception(write_failure))
            glue::report_with(glue::global("logging").attr("error"), glue::Printer::plain, "Failed to write meta.json: ",
                              write_failure);
    }
    throw write_failure;
}

// ---------------------------------------------------------------------------
// Publishing
// ---------------------------------------------------------------------------

std::vector<glue::Param> upload_params() {
    return {glue::any("self"), glue::any("final_upload").annotated(py::str("bool")) = false};
}

void upload_to_vornix(py::handle self, Dependencies dependencies) {
    py::object output_dir = self.attr("output_dir");
    refuse_empty_output_dir(output_dir);
    // Listed (and refused) before the platform hears of the revision.
    Listing listing(output_dir);
    auto files = listing.files();

    py::object revision = self.attr("client").attr("post")(adapter_path(self) + py::str("/revisions"), py::dict(),
                                                           "response_class"_a = glue::global("AdapterRevision"));

    py::object task = progress_of(self).attr("add_task")("[green]Uploading", "total"_a = files.size());
    for (auto &[local_path, relative_path] : files) {
        py::str path = revision_path(self, revision) + py::str("/files/") + py::str(relative_path);
        listing.confirm(local_path);
        self.attr("client").attr("upload_file")(path, local_path, "progress"_a = progress_of(self));
        progress_of(self).attr("update")(task, "advance"_a = 1);
    }

    revision.attr("state") = glue::global("VornixRevisionState").attr("READY");
    revision.attr("fingerprints") = py::dict();
    revision.attr("dependencies") = dependencies_of(self, dependencies);
    revision = self.attr("client").attr("put")(revision_path(self, revision), revision,
                                               "response_class"_a = glue::global("AdapterRevision"));

    py::object adapter = self.attr("adapter");
    adapter.attr("state") = glue::global("VornixMetaState").attr("READY");
    adapter.attr("last_revision") = revision.attr("id");
    py::str path = adapter_path(self);
    self.attr("adapter") =
        self.attr("client").attr("put")(path, self.attr("adapter"), "response_class"_a = glue::global("AdapterMeta"));

    progress_of(self).attr("remove_task")(task);
}

// ---------------------------------------------------------------------------
// One save
// ---------------------------------------------------------------------------

std::vector<glue::Param> save_params() {
    return {glue::any("self"), glue::any("state").annotated(py::str("TrainerState")),
            glue::any("final_upload").annotated(py::str("bool")) = false,
            glue::any("failed_upload").annotated(py::str("bool")) = false};
}

void save_and_upload(py::object self, py::object state, py::object final_upload, py::object failed_upload) {
    py::object output_dir = self.attr("output_dir");
    refuse_empty_output_dir(output_dir);
    py::object stats_callback = self.attr("stats_callback");
    stats_callback.attr("model").attr("save_pretrained")(output_dir);

    py::object metrics_data = stats_callback.attr("get_all_metrics")();
    py::object metrics_dir = os_path().attr("join")(output_dir, "_vornix", "metrics");
    glue::global("os").attr("makedirs")(metrics_dir, "exist_ok"_a = true);

    for (const char *kind : {"train", "eval"}) {
        if (!glue::truthy(metrics_data.attr("get")(kind))) continue;
        write_parquet(metrics_data[py::str(kind)], join(metrics_dir, py::str(kind) + py::str("_metrics.parquet")));
    }
    py::list layer_list = tagged_entries(metrics_data.attr("get")("layers", py::dict()), "layer_name");
    if (!layer_list.empty()) write_parquet(layer_list, join(metrics_dir, py::str("layer_metrics.parquet")));
    py::list gpu_list = tagged_entries(metrics_data.attr("get")("gpu", py::dict()), "gpu_index");
    if (!gpu_list.empty()) write_parquet(gpu_list, join(metrics_dir, py::str("gpu_metrics.parquet")));

    const char *overall_state = glue::truthy(final_upload) ? "finished" : "training";
    if (glue::truthy(failed_upload)) overall_state = "failed";

    self.attr("_update_meta")(state, overall_state);
    self.attr("_upload_to_vornix")("final_upload"_a = final_upload);
    self.attr("last_save") = utc_now();

    if (glue::truthy(final_upload)) {
        py::object progress = self.attr("stats_callback").attr("progress");
        if (glue::truthy(progress.attr("live"))) progress.attr("stop")();
    }
}

std::vector<glue::Param> trigger_params() {
    return {glue::any("self"), glue::any("state").annotated(py::str("TrainerState"))};
}

const char *const trigger_doc =
    "\n"
    "        Public method for an outside caller that has detected a training error.\n"
    "        Makes one more upload of the checkpoint with the overall state \"failed\";\n"
    "        the exceptions of that upload are caught.\n"
    "        ";

}  // namespace checkpoint
