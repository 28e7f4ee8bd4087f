// vornix_sdk.fast.ood.embeddings: the reference embeddings of a chat dataset.
// Every message text (prefixed) and every image of every row is encoded by a
// sentence-transformers encoder, each vector beside the role code of what it
// came from; at most max_samples vectors are kept per modality.
//
// Items wait in memory until texts and images together reach
// memory_batch_size, then both modalities are encoded compute_batch_size
// items per encoder call.
#include "vornix/glue.hpp"

#include <climits>

namespace py = pybind11;
using namespace py::literals;

namespace {

// A Python integer as a C++ count bound, saturated (the counts never come
// near either end).
long long saturated(py::handle number) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // An out-of-range value returns -1 with the overflow sign and no Python error, so both signs
    // are handled before the -1 test. There -1 may also be a real value, which only the error
    // indicator tells apart.
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::object user_code() { return glue::global("Role2Int").attr("USER").attr("value"); }

// What one modality holds during a call: its encoder, the vectors kept so far
// with their role codes, the items waiting for the encoder, and how many
// items it has encoded (counting on past the cap).
struct Modality {
    py::object model;
    // The two lists of each pair run in step: the role at an index belongs to the vector or item
    // at the same index, so they must be extended, cut and cleared together.
    py::list kept, kept_roles;
    py::list pending, pending_roles;
    long long collected = 0;
};

struct Limits {
    py::int_ max_samples;
    long long cap;  // max_samples, saturated
    py::int_ compute_batch_size;
};

// Encodes the pending items slice by slice, keeping at most max_samples
// vectors; stops at the slice that reaches the cap.
void flush(Modality &modality, const Limits &limits) {
    if (modality.pending.empty()) return;
    py::object range = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyRange_Type));
    // Five pending items with a batch size of 2 give starts 0, 2 and 4; the last slice, 4 to 6, is
    // clipped to one item. A size of 0 makes range raise ValueError, and a negative one gives no
    // starts, so nothing is encoded.
    py::object starts = range(0, py::len(modality.pending), limits.compute_batch_size);
    for (py::handle start : starts) {
        py::slice slice(start, py::reinterpret_borrow<py::object>(start) + limits.compute_batch_size, py::none());
        py::list batch = modality.pending[slice];
        py::object batch_roles = modality.pending_roles[slice];
        py::object embeds = modality.model.attr("encode")(batch, "show_progress_bar"_a = false);
        // Relies on the encoder's result yielding one vector per item when iterated, which keeps
        // the vectors in step with the roles taken by the same slice.
        modality.kept.attr("extend")(embeds);
        modality.kept_roles.attr("extend")(batch_roles);
        modality.collected += static_cast<long long>(py::len(batch));
        // With a cap of 4 and 3 vectors kept, a batch of 2 brings the count to 5 and the cut
        // restores 4. A full modality that is flushed again still encodes one slice, so the cut is
        // needed there too.
        if (modality.collected >= limits.cap) {
            py::slice first(py::none(), limits.max_samples, py::none());
            modality.kept = modality.kept[first];
            modality.kept_roles = modality.kept_roles[first];
            break;
        }
    }
}

// The in-loop flush also drops whatever is still pending.
void flush_and_drop(Modality &modality, const Limits &limits) {
    flush(modality, limits);
    // flush leaves the pending lists as they were; without fresh ones the next flush would encode
    // the same items again.
    modality.pending = py::list();
    modality.pending_roles = py::list();
}

void take_messages(py::handle processed, Modality &texts, py::handle text_prefix) {
    py::object codes = glue::global("Role_2_Int");
    py::object user = user_code();
    for (py::handle msg : processed.attr("messages")) {
        // A role outside the table, "tool" for instance, gets the user's code instead of failing.
        py::object role = codes.attr("get")(msg.attr("role").attr("value"), user);
        // Formats like an f-string, so content that is not text still becomes text: None gives
        // "None".
        py::object content = glue::checked(PyObject_Format(msg.attr("content").ptr(), py::str("").ptr()));
        texts.pending.append(py::reinterpret_borrow<py::object>(text_prefix) + content);
        texts.pending_roles.append(role);
    }
}

// The record's images, when it has a readable, truthy `images`.
void take_images(py::handle processed, Modality &images) {
    py::object value;
    try {
        value = processed.attr("images");
    } catch (py::error_already_set &e) {
        // Errors of the Exception family mean the record has no images; others, such as a keyboard
        // interrupt, go on to the caller.
        if (!glue::is_exception(e)) throw;
        return;
    }
    if (!glue::truthy(value)) return;
    images.pending.attr("extend")(value);
    py::list roles;
    py::object user = user_code();
    for (std::size_t i = 0, n = py::len(value); i < n; ++i) roles.append(user);
    images.pending_roles.attr("extend")(roles);
}

py::object stacked(const py::list &vectors) {
    // None rather than an empty array; roles_of tests the same list, so a modality's vectors and
    // roles are none together.
    if (vectors.empty()) return py::none();
    return glue::global("np").attr("array")(vectors);
}

py::object roles_of(const Modality &modality) {
    if (modality.kept.empty()) return py::none();
    return modality.kept_roles;
}

py::object load_sentence_transformer(py::str model_name_or_path) {
    return glue::global("SentenceTransformer")(model_name_or_path);
}

py::object compute_embeddings(py::object dataset, py::object preprocessor, py::str text_model_name,
                              py::str image_model_name, py::str text_prefix, py::int_ max_samples,
                              py::int_ memory_batch_size, py::int_ compute_batch_size) {
    Modality texts, images;
    // Both encoders are loaded before the first row, also when the dataset turns out to have no
    // images, and twice when the two names are equal. The loader is looked up by its module name,
    // so a replacement there is used.
    texts.model = glue::global("load_sentence_transformer")(text_model_name);
    images.model = glue::global("load_sentence_transformer")(image_model_name);
    Limits limits{max_samples, saturated(max_samples), compute_batch_size};
    long long trigger = saturated(memory_batch_size);

    py::object Progress = glue::global("Progress");
    py::list columns;
    columns.append(glue::global("SpinnerColumn")());
    for (py::handle column : Progress.attr("get_default_columns")()) columns.append(column);
    columns.append(glue::global("TimeElapsedColumn")());
    py::object progress = Progress(*columns);
    glue::with_context(progress, [&] {
        py::object task = progress.attr("add_task")("Processing dataset", "total"_a = py::len(dataset));
        for (py::handle row : dataset) {
            py::object processed = preprocessor(row);
            take_messages(processed, texts, text_prefix);
            take_images(processed, images);
            // Tested once per row, after its items were added, so one long row can overshoot: with
            // a size of 32, 30 waiting items and a row of 5 give 35 and flush both modalities. A
            // size of 0 or less flushes after every row.
            if (static_cast<long long>(py::len(texts.pending) + py::len(images.pending)) >= trigger) {
                flush_and_drop(texts, limits);
                flush_and_drop(images, limits);
            }
            progress.attr("update")(task, "advance"_a = 1);
            // Both modalities must be full to stop early; with no images that count stays at 0
            // and, for a positive cap, the rows are read to the end.
            if (texts.collected >= limits.cap && images.collected >= limits.cap) break;
        }
    });
    // What stayed below the trigger after the last row is encoded here; a modality already full
    // skips it, since its further vectors would be cut off anyway.
    if (!texts.pending.empty() && texts.collected < limits.cap) flush(texts, limits);
    if (!images.pending.empty() && images.collected < limits.cap) flush(images, limits);
    return py::make_tuple(stacked(texts.kept), stacked(images.kept), roles_of(texts), roles_of(images));
}

}  // namespace

GLUE_MODULE(embeddings, m) {
    m.attr("SentenceTransformer") = glue::import_from("sentence_transformers", "SentenceTransformer");
    m.attr("sentence_transformers_logger") = glue::import("sentence_transformers.SentenceTransformer").attr("logger");
    m.attr("np") = glue::import("numpy");
    m.attr("logging") = glue::import("logging");
    for (const char *name : {"Progress", "SpinnerColumn", "TimeElapsedColumn"})
        m.attr(name) = glue::import_from("rich.progress", name);
    py::object Role2Int = glue::import_from("vornix_sdk.dto.model", "Role2Int");
    m.attr("Role2Int") = Role2Int;

    py::dict codes;
    codes["system"] = Role2Int.attr("SYSTEM").attr("value");
    codes["user"] = Role2Int.attr("USER").attr("value");
    codes["assistant"] = Role2Int.attr("ASSISTANT").attr("value");
    m.attr("Role_2_Int") = codes;

    // Logger levels hold for the whole process: from this import on, the encoder libraries'
    // warnings and information messages are suppressed for other users of them too.
    m.attr("sentence_transformers_logger").attr("setLevel")("ERROR");
    py::object logging = m.attr("logging");
    logging.attr("getLogger")("sentence_transformers").attr("setLevel")(logging.attr("ERROR"));
    logging.attr("getLogger")("transformers").attr("setLevel")(logging.attr("ERROR"));

    glue::def(m, "load_sentence_transformer", load_sentence_transformer, {glue::text("model_name_or_path")},
              "Load a sentence-transformers encoder from a local folder or a hub identifier.");
    glue::def(m, "compute_embeddings", compute_embeddings,
              {glue::any("dataset"), glue::any("preprocessor"),
               glue::text("text_model_name") = "intfloat/multilingual-e5-small",
               glue::text("image_model_name") = "sentence-transformers/clip-ViT-B-32",
               glue::text("text_prefix") = "query: ", glue::integer("max_samples") = 2000,
               glue::integer("memory_batch_size") = 32, glue::integer("compute_batch_size") = 2},
              "Encode every message text (after text_prefix) and every image of every preprocessed row.\n\n"
              "Returns (text_embeddings, image_embeddings, text_roles, image_roles): 2-D arrays of at most "
              "max_samples rows each, in the order the items were met, and the role code of each row (every "
              "image carries the user's code); a modality without vectors is None in both places.  Items are "
              "encoded compute_batch_size at a time once memory_batch_size texts and images are pending.  The "
              "image encoder treats only PIL images as images.",
              py::str("tuple[np.ndarray | None, np.ndarray | None, list | None, list | None]"));
}
