// vornix_sdk.fast.deployment.ood.interceptor: the live shift-detection
// handler of the serving process.  Every message of a chat-completion request
// is tagged with the request's model name and queued without waiting (a full
// queue drops it); one daemon worker thread embeds the queued messages and
// keeps, per served model and modality, a ring of the most recent embeddings
// beside the reference embeddings of that model's recipe.  The deployment
// monitor fills the reference stores (init_models) and reads both stores
// under the handler's embedding_lock.
//
// Locks: the only locks are the interpreter's own threading.Lock objects,
// entered as `with` blocks, so a wait for one happens in its acquire, which
// lets go of the interpreter lock.  Every report goes through Rich's print with
// the inserted texts escaped, so names and error texts show as written.
//
// Threads: the worker, add_embedding (which it calls) and the request path
// (often a daemon thread of the server) may be ended by the interpreter's
// shutdown inside any step that runs interpreter code, so each such step is a
// guarded one and no report is made inside a C++ handler (thread_calls.hpp).
#include "vornix/glue.hpp"
#include "vornix/thread_calls.hpp"
#include "vornix_sdk/fast/deployment/console_lines.hpp"

namespace py = pybind11;
using namespace py::literals;
using console_lines::line;
using console_lines::show;
using console_lines::shown;
using console_lines::text;
using console_lines::text_form;

namespace {

// ---------------------------------------------------------------------------
// Names, texts and reports
// ---------------------------------------------------------------------------

struct Names {
    PyObject *get = glue::interned("get");
    PyObject *keys = glue::interned("keys");
    PyObject *values = glue::interned("values");
    PyObject *append = glue::interned("append");
    PyObject *tolist = glue::interned("tolist");
    PyObject *encode = glue::interned("encode");
    PyObject *startswith = glue::interned("startswith");
    PyObject *split = glue::interned("split");
    PyObject *put_nowait = glue::interned("put_nowait");
    PyObject *task_done = glue::interned("task_done");
    PyObject *is_alive = glue::interned("is_alive");
    PyObject *start = glue::interned("start");
    PyObject *print_exc = glue::interned("print_exc");
    PyObject *b64decode = glue::interned("b64decode");
    PyObject *open = glue::interned("open");
    PyObject *add_embedding = glue::interned("add_embedding");
    PyObject *add_live_message = glue::interned("add_live_message");
    PyObject *start_live_embedding_worker = glue::interned("start_live_embedding_worker");
    // handler and request attributes
    PyObject *live_messages_queue = glue::interned("live_messages_queue");
    PyObject *embedding_models = glue::interned("embedding_models");
    PyObject *vllm_to_embedding_model_map = glue::interned("vllm_to_embedding_model_map");
    PyObject *text_prefixes = glue::interned("text_prefixes");
    PyObject *embedding_thread = glue::interned("embedding_thread");
    PyObject *embedding_lock = glue::interned("embedding_lock");
    PyObject *live_embeddings = glue::interned("live_embeddings");
    PyObject *embedding_indices = glue::interned("embedding_indices");
    PyObject *MAX_EMBEDDINGS = glue::interned("MAX_EMBEDDINGS");
    PyObject *live_embedding_worker = glue::interned("live_embedding_worker");
    PyObject *Thread = glue::interned("Thread");
    PyObject *messages = glue::interned("messages");
    // keys and fixed texts
    PyObject *model = glue::interned("model");
    PyObject *content = glue::interned("content");
    PyObject *type = glue::interned("type");
    PyObject *text = glue::interned("text");
    PyObject *image = glue::interned("image");
    PyObject *image_url = glue::interned("image_url");
    PyObject *url = glue::interned("url");
    PyObject *empty = glue::interned("");
    PyObject *comma = glue::interned(",");
    PyObject *data_image = glue::interned("data:image");
    PyObject *query_prefix = glue::interned("query: ");
    PyObject *live = glue::interned("live");
    glue::Keywords timeout_keyword{"timeout"};
    glue::Keywords thread_keywords{"target", "daemon"};
    py::object one = py::int_(1);
};

const Names &names() {
    static const Names *n = new Names();  // kept for the process
    return *n;
}

using glue::getattr;
using glue::getitem;
using glue::guarded_getattr;
using glue::guarded_getitem;
using glue::guarded_setitem;
using glue::setitem;

bool equals(py::handle value, py::handle text) { return glue::guarded_compare(value, text, Py_EQ); }

// The report of a caught error: the line prefix + the error's text, then the
// traceback on standard error, both while the error is being handled.
void report(py::handle prefix, const py::error_already_set &e) {
    glue::Handling handling(e);
    console_lines::report(prefix, e);
    glue::guarded_call(guarded_getattr(glue::global("traceback"), names().print_exc));
}

void report(const char *prefix, const py::error_already_set &e) { report(text(prefix), e); }

// A step that reports "prefix + error text, traceback" for an error of the
// Exception family and goes on; true when the step ran to its end.
template <class Body>
bool reported_step(const char *prefix, Body &&body) {
    return glue::guarded_except(body, [&](const py::error_already_set &e) { report(prefix, e); });
}

// ---------------------------------------------------------------------------
// __init__
// ---------------------------------------------------------------------------

void init(py::object self) {
    self.attr("embedding_models") = py::dict();
    self.attr("train_test_embeddings") = py::dict();
    self.attr("live_embeddings") = py::dict();
    self.attr("embedding_indices") = py::dict();
    self.attr("MAX_EMBEDDINGS") = 1000;
    self.attr("live_messages_queue") = glue::global("Queue")("maxsize"_a = 16);
    self.attr("embedding_lock") = glue::global("threading").attr("Lock")();
    self.attr("embedding_thread") = py::none();
    self.attr("vllm_to_embedding_model_map") = py::dict();
}

// ---------------------------------------------------------------------------
// init_models: reference embeddings and embedding models
// ---------------------------------------------------------------------------

// What one call builds aside before it publishes it.
struct Configuration {
    py::dict embedding_models, train_test_embeddings, model_map, prefixes;
};

py::object load_embedding_model(py::handle name) {
    return glue::global("SentenceTransformer")(name, "backend"_a = "onnx");
}

// Loads the named model into the call's models unless it is there already.
void ensure_loaded(Configuration &c, py::handle model_name) {
    if (!glue::contains(c.embedding_models, model_name))
        setitem(c.embedding_models, model_name, load_embedding_model(model_name));
}

// "[red]<what> for <model>:[/red] " for a guarded step of one served model.
py::object step_prefix(const char *what, py::handle model) { return line({text(what), shown(model), text(":[/red] ")}); }

template <class Body>
bool model_step(const char *what, py::handle model, Body &&body) {
    return glue::guarded_except(body, [&](const py::error_already_set &e) { report(step_prefix(what, model), e); });
}

// One served model: its configuration, archives and modality entries.  False
// when the model is skipped (its progress step is not counted).
bool configure_model(Configuration &c, py::handle model, py::handle recipe_path) {
    py::object join = glue::global("os").attr("path").attr("join");
    py::object train_path = join(recipe_path, "data", "distribution", "train", "embeddings.npz");
    py::object test_path = join(recipe_path, "data", "distribution", "test", "embeddings.npz");
    py::object config_path = join(recipe_path, "data", "distribution", "test_config.json");

    py::object text_model_name, image_model_name;
    if (!model_step("[red]Error loading config for ", model, [&] {
            py::object config = glue::with_file(py::module_::import("builtins").attr("open")(config_path),
                                                [](py::object f) { return glue::global("json").attr("load")(f); });
            py::object embeddings = config["embeddings"];
            text_model_name = embeddings["text_model_name"];
            image_model_name = embeddings["image_model_name"];
            py::object prefix = embeddings.attr("get")("text_prefix", "query: ");
            setitem(c.model_map, model, py::dict("text"_a = text_model_name, "image"_a = image_model_name));
            setitem(c.prefixes, model, prefix);
        }))
        return false;

    py::object train, test;
    if (!model_step("[red]Error loading embeddings for ", model, [&] {
            py::object load = glue::global("np").attr("load");
            train = load(train_path);
            test = load(test_path);
        }))
        return false;

    py::dict reference;
    setitem(c.train_test_embeddings, model, reference);
    if (glue::contains(train, text("text_embeddings"))) {
        model_step("[red]Error processing text embeddings for ", model, [&] {
            py::object embeddings = train["text_embeddings"];
            py::object roles = train["text_roles"];
            ensure_loaded(c, text_model_name);
            py::object test_embeddings = test["text_embeddings"];
            reference["text"] = py::dict("train"_a = embeddings, "train_roles"_a = roles, "test"_a = test_embeddings);
        });
    }
    if (glue::contains(train, text("image_embeddings"))) {
        model_step("[red]Error processing image embeddings for ", model, [&] {
            py::object embeddings = train["image_embeddings"];
            ensure_loaded(c, image_model_name);
            py::object roles = train["image_roles"];
            py::object test_embeddings = test["image_embeddings"];
            reference["image"] = py::dict("train"_a = embeddings, "train_roles"_a = roles, "test"_a = test_embeddings);
        });
    }
    return true;
}

// The new stores replace the old ones one attribute at a time; the ring
// positions are emptied under embedding_lock, so an add never sees its
// model's positions vanish between its reads.
void publish(py::handle self, const Configuration &c) {
    self.attr("embedding_models") = c.embedding_models;
    self.attr("train_test_embeddings") = c.train_test_embeddings;
    self.attr("vllm_to_embedding_model_map") = c.model_map;
    self.attr("text_prefixes") = c.prefixes;
    glue::with_context(self.attr("embedding_lock"), [&] { self.attr("embedding_indices") = py::dict(); });
}

void init_models(py::object self, py::object recipe_paths) {
    reported_step("[red]Error initializing models:[/red] ", [&] {
        Configuration c;
        py::object progress = glue::global("Progress")();
        glue::with_context(progress, [&] {
            py::object task = progress.attr("add_task")("[green]Configuring shift detection...",
                                                        "total"_a = py::len(recipe_paths.attr("keys")()));
            for (py::handle model : recipe_paths) {
                if (configure_model(c, model, getitem(recipe_paths, model))) progress.attr("update")(task, "advance"_a = 1);
            }
        });
        publish(self, c);
    });
}

// ---------------------------------------------------------------------------
// add_embedding: the live rings
// ---------------------------------------------------------------------------

// The stored form of a vector: its tolist() when it has that attribute, else
// the value itself.
py::object stored_vector(py::handle embedding) {
    py::object tolist;
    if (glue::exception_from([&] { tolist = guarded_getattr(embedding, names().tolist); }))
        return py::reinterpret_borrow<py::object>(embedding);
    return glue::guarded_call(tolist);
}

py::object new_rings() {
    return py::dict("text"_a = py::dict("live"_a = py::list()), "image"_a = py::dict("live"_a = py::list()));
}

// The entry of `key` in `store`, made by `make()` when there is none.
template <class Make>
py::object entry(py::handle store, py::handle key, Make &&make) {
    if (!glue::guarded_contains(store, key)) guarded_setitem(store, key, make());
    return guarded_getitem(store, key);
}

Py_ssize_t ring_length(py::handle rings, PyObject *modality) {
    return glue::guarded_length(guarded_getitem(guarded_getitem(rings, modality), names().live));
}

void add_embedding(py::object self, py::object vllm_model_name, py::object modal_type, py::object embedding) {
    const Names &n = names();
    glue::guarded_with(guarded_getattr(self, n.embedding_lock), [&] {
        py::object rings = entry(guarded_getattr(self, n.live_embeddings), vllm_model_name, new_rings);
        py::object positions = entry(guarded_getattr(self, n.embedding_indices), vllm_model_name,
                                     [] { return py::dict("text"_a = 0, "image"_a = 0); });

        py::object ring = guarded_getitem(guarded_getitem(rings, modal_type), n.live);
        py::object index = guarded_getitem(positions, modal_type);
        py::object size = py::int_(glue::guarded_length(ring));
        const bool appending = glue::guarded_compare(size, guarded_getattr(self, n.MAX_EMBEDDINGS), Py_LT);
        py::object vector = stored_vector(embedding);
        if (appending)
            glue::guarded_call_method(ring, n.append, vector);
        else
            guarded_setitem(ring, index, vector);
        py::object advanced = glue::guarded_api([&] { return PyNumber_Add(index.ptr(), n.one.ptr()); });
        py::object capacity = guarded_getattr(self, n.MAX_EMBEDDINGS);
        guarded_setitem(positions, modal_type,
                        glue::guarded_api([&] { return PyNumber_Remainder(advanced.ptr(), capacity.ptr()); }));
        if (!appending) {
            show(line({text("[yellow]Round-robin replacement for "), shown(modal_type), text(" embedding at index "),
                       text_form(index), text(" for model "), shown(vllm_model_name), text(".[/yellow]")}));
        }
        py::int_ text_count(ring_length(rings, n.text));
        py::int_ image_count(ring_length(rings, n.image));
        show(line({text("[green]Model: "), shown(vllm_model_name), text(" | Text: "), text_form(text_count),
                   text(" embeddings | Image: "), text_form(image_count), text(" embeddings[/green]")}));
    });
}

// ---------------------------------------------------------------------------
// live_embedding_worker
// ---------------------------------------------------------------------------

// What the worker works out for one message.
struct MessageModels {
    py::object vllm_model_name, text_model_name, image_model_name, text_prefix;
};

py::object prefixed(const MessageModels &m, py::handle text_value) {
    return line({text_form(m.text_prefix), text_form(text_value)});
}

// `self.<store>.get(args...)`, the store looked up anew.
template <class... Args>
py::object get_from(py::handle self, PyObject *store, Args &&...args) {
    return glue::guarded_call_method(guarded_getattr(self, store), names().get, std::forward<Args>(args)...);
}

py::object lookup_model(py::handle self, py::handle model_name) {
    return get_from(self, names().embedding_models, model_name);
}

// encode(item), then add_embedding(served model, modality, vector).
void embed(py::handle self, py::handle model, py::handle input, const MessageModels &m, PyObject *modality) {
    py::object vector = glue::guarded_call_method(model, names().encode, input);
    glue::guarded_call_method(self, names().add_embedding, m.vllm_model_name, py::handle(modality), vector);
}

void report_missing(const char *what, py::handle model_name) {
    show(line({text(what), shown(model_name), text(" not found in self.embedding_models[/red]")}));
}

// Text content of a message: one vector, or the two not-found lines.
void embed_text_content(py::handle self, const MessageModels &m, py::handle content) {
    py::object input = prefixed(m, content);
    py::object model = lookup_model(self, m.text_model_name);
    if (glue::guarded_truthy(model)) {
        reported_step("[red]Error computing text embedding:[/red] ",
                      [&] { embed(self, model, input, m, names().text); });
        return;
    }
    report_missing("[red]Text embedding model ", m.text_model_name);
    py::object loaded = glue::guarded_call_method(guarded_getattr(self, names().embedding_models), names().keys);
    show(line({text("[red]Available models: "), shown(loaded), text("[/red]")}));
}

void embed_text_part(py::handle self, const MessageModels &m, py::handle part) {
    const Names &n = names();
    py::object input = prefixed(m, glue::guarded_call_method(part, n.get, py::handle(n.text), py::handle(n.empty)));
    py::object model = lookup_model(self, m.text_model_name);
    if (glue::guarded_truthy(model)) {
        reported_step("[red]Error computing text embedding in list:[/red] ",
                      [&] { embed(self, model, input, m, n.text); });
        return;
    }
    report_missing("[red]Text embedding model ", m.text_model_name);
}

// header, payload = url.split(",", 1), with the unpacking error's own text.
py::object data_url_payload(py::handle url) {
    py::object pieces = glue::guarded_call_method(url, names().split, py::handle(names().comma), names().one);
    py::object sequence = glue::guarded_api(
        [&] { return PySequence_Fast(pieces.ptr(), "cannot unpack non-iterable object"); });
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
    if (count < 2)
        glue::raise(PyExc_ValueError,
                    "need more than " + std::to_string(count) + " value" + (count == 1 ? "" : "s") + " to unpack");
    if (count > 2) glue::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(sequence.ptr(), 1));
}

void embed_image_part(py::handle self, const MessageModels &m, py::handle part) {
    const Names &n = names();
    py::object image_url = glue::guarded_call_method(part, n.get, py::handle(n.image_url), py::dict());
    py::object url = glue::guarded_call_method(image_url, n.get, py::handle(n.url), py::handle(n.empty));
    if (!glue::guarded_truthy(glue::guarded_call_method(url, n.startswith, py::handle(n.data_image)))) return;
    reported_step("[red]Error processing image:[/red] ", [&] {
        py::object payload = data_url_payload(url);
        py::object image_bytes = glue::guarded_call(guarded_getattr(glue::global("base64"), n.b64decode), payload);
        py::object stream = glue::guarded_call(glue::global("BytesIO"), image_bytes);
        py::object image = glue::guarded_call(guarded_getattr(glue::global("Image"), n.open), stream);
        py::object model = lookup_model(self, m.image_model_name);
        if (glue::guarded_truthy(model)) {
            reported_step("[red]Error computing image embedding:[/red] ",
                          [&] { embed(self, model, image, m, n.image); });
            return;
        }
        report_missing("[red]Image embedding model ", m.image_model_name);
    });
}

void embed_part(py::handle self, const MessageModels &m, py::handle part) {
    const Names &n = names();
    if (equals(glue::guarded_call_method(part, n.get, py::handle(n.type)), n.text) &&
        glue::guarded_truthy(m.text_model_name))
        embed_text_part(self, m, part);
    else if (equals(glue::guarded_call_method(part, n.get, py::handle(n.type)), n.image_url) &&
             glue::guarded_truthy(m.image_model_name))
        embed_image_part(self, m, part);
}

// The image model of the first served model whose entry has the key "image"
// (its value, none included); `fallback` when no entry has it.
py::object first_image_model(py::handle model_map, py::object fallback) {
    py::object found = std::move(fallback);
    glue::guarded_for_each(glue::guarded_call_method(model_map, names().values), [&](py::handle entry) {
        if (!glue::guarded_contains(entry, names().image)) return true;
        found = guarded_getitem(entry, names().image);
        return false;
    });
    return found;
}

void work_on_message(py::handle self, py::handle message) {
    const Names &n = names();
    MessageModels m;
    m.vllm_model_name = glue::guarded_call_method(message, n.get, py::handle(n.model));
    py::object entry = get_from(self, n.vllm_to_embedding_model_map, m.vllm_model_name, py::dict());
    m.text_model_name = glue::guarded_call_method(entry, n.get, py::handle(n.text));
    m.image_model_name = glue::guarded_call_method(entry, n.get, py::handle(n.image));
    m.text_prefix = get_from(self, n.text_prefixes, m.vllm_model_name, py::handle(n.query_prefix));

    auto model_map = [&] { return guarded_getattr(self, n.vllm_to_embedding_model_map); };
    if (m.text_model_name.is_none() && glue::guarded_truthy(model_map())) {
        show(line({text("[yellow]Shift detection skipped for model "), shown(m.vllm_model_name), text("[/yellow]")}));
        return;
    }
    if (m.image_model_name.is_none() && glue::guarded_truthy(model_map()))
        m.image_model_name = first_image_model(model_map(), m.image_model_name);

    py::object content = glue::guarded_call_method(message, n.get, py::handle(n.content));
    if (PyUnicode_Check(content.ptr()) && glue::guarded_truthy(m.text_model_name)) {
        embed_text_content(self, m, content);
    } else if (PyList_Check(content.ptr())) {
        glue::guarded_for_each(content, [&](py::handle part) { embed_part(self, m, part); });
    }
}

// One message from the queue, waiting up to a second; false when none came.
bool take_message(py::handle self, py::object &message) {
    const Names &n = names();
    std::optional<py::error_already_set> error = glue::exception_from([&] {
        message = glue::guarded_call_method_kw(guarded_getattr(self, n.live_messages_queue), n.get,
                                               n.timeout_keyword, n.one);
    });
    if (!error) return true;
    if (!error->matches(glue::global("Empty"))) report("[red]Error getting message from queue:[/red] ", *error);
    return false;
}

void acknowledge(py::handle self) {
    reported_step("[red]Error marking task as done:[/red] ", [&] {
        glue::guarded_call_method(guarded_getattr(self, names().live_messages_queue), names().task_done);
    });
}

void live_embedding_worker(py::handle self) {
    for (;;) {
        py::object message;
        if (!take_message(self, message)) continue;
        glue::try_finally(
            [&] {
                reported_step("[red]Error processing live message:[/red] ", [&] { work_on_message(self, message); });
            },
            [&] { acknowledge(self); });
    }
}

// ---------------------------------------------------------------------------
// Request intake and worker start
// ---------------------------------------------------------------------------

bool worker_alive(py::handle self) {
    py::object thread = guarded_getattr(self, names().embedding_thread);
    return !thread.is_none() && glue::guarded_truthy(glue::guarded_call_method(thread, names().is_alive));
}

// Overlapping calls start one worker: a start, and the test that decides
// it, run under the module's private start lock.  While a worker is alive
// (nearly every request) the test alone runs, without the lock.
void start_live_embedding_worker(py::handle self) {
    const Names &n = names();
    reported_step("[red]Error starting live embedding worker:[/red] ", [&] {
        if (worker_alive(self)) return;
        glue::guarded_with(glue::global("_worker_start_lock"), [&] {
            if (worker_alive(self)) return;
            py::object thread = glue::guarded_call_kw(guarded_getattr(glue::global("threading"), n.Thread),
                                                      n.thread_keywords, guarded_getattr(self, n.live_embedding_worker),
                                                      py::handle(Py_True));
            glue::guarded_setattr(self, n.embedding_thread, thread);
            glue::guarded_call_method(guarded_getattr(self, n.embedding_thread), n.start);
        });
    });
}

void add_live_message(py::handle self, py::dict message) {
    std::optional<py::error_already_set> error = glue::exception_from([&] {
        glue::guarded_call_method(guarded_getattr(self, names().live_messages_queue), names().put_nowait, message);
    });
    if (!error) return;
    if (error->matches(glue::global("Full"))) {
        glue::Handling handling(*error);
        show(text("[red]Live messages queue is full. Dropping message.[/red]"));
        return;
    }
    report("[red]Error adding live message:[/red] ", *error);
}

void handle_chat_completion_request(py::handle self, py::handle request) {
    const Names &n = names();
    reported_step("[red]Error handling chat completion request:[/red] ", [&] {
        glue::guarded_for_each(guarded_getattr(request, n.messages), [&](py::handle message) {
            guarded_setitem(message, n.model, guarded_getattr(request, n.model));
            glue::guarded_call_method(self, n.add_live_message, message);
        });
        glue::guarded_call_method(self, n.start_live_embedding_worker);
    });
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

// A missing module named `module` or one of its packages.
bool is_missing(const py::error_already_set &e, const std::string &module) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    py::object missing = py::getattr(e.value(), "name", py::none());
    if (!PyUnicode_Check(missing.ptr())) return false;
    const std::string name = glue::utf8(missing);
    return module == name || module.rfind(name + ".", 0) == 0;
}

// vLLM's request class, from its long-standing module or, where only the
// newer layout exists, from there.  Without either the load fails with the
// first import's error.
py::object chat_completion_request_class() {
    const std::string usual = "vllm.entrypoints.openai.protocol";
    const std::string newer = "vllm.entrypoints.openai.chat_completion.protocol";
    py::object found;
    std::optional<py::error_already_set> first =
        glue::exception_from([&] { found = glue::import_from(usual.c_str(), "ChatCompletionRequest"); });
    if (!first) return found;
    if (!is_missing(*first, usual)) throw *first;
    glue::Handling handling(*first);
    std::optional<py::error_already_set> second =
        glue::exception_from([&] { found = glue::import_from(newer.c_str(), "ChatCompletionRequest"); });
    if (!second) return found;
    if (is_missing(*second, newer)) throw *first;
    throw *second;
}

void define_handler(py::module_ &m) {
    glue::Class cls(m, "ShiftDetectionRequestHandler");
    cls.def("__init__", init, {glue::any("self")});
    cls.def("init_models", init_models, {glue::any("self"), glue::any("recipe_paths")});
    cls.def("add_embedding", add_embedding,
            {glue::any("self"), glue::any("vllm_model_name"), glue::any("modal_type"), glue::any("embedding")});
    cls.def("live_embedding_worker", live_embedding_worker, {glue::any("self")});
    cls.def("start_live_embedding_worker", start_live_embedding_worker, {glue::any("self")});
    cls.def("add_live_message", add_live_message, {glue::any("self"), glue::mapping("message")});
    cls.def("handle_chat_completion_request", handle_chat_completion_request,
            {glue::any("self"), glue::any("request").annotated(m.attr("ChatCompletionRequest"))});
    cls.finish();
}

}  // namespace

GLUE_MODULE(interceptor, m) {
    for (const char *name : {"os", "json", "base64", "threading", "traceback"}) m.attr(name) = glue::import(name);
    for (const char *name : {"Queue", "Full", "Empty"}) m.attr(name) = glue::import_from("queue", name);
    m.attr("BytesIO") = glue::import_from("io", "BytesIO");
    m.attr("np") = glue::import("numpy");
    m.attr("Progress") = glue::import_from("rich.progress", "Progress");
    m.attr("print") = glue::import_from("rich", "print");
    glue::markup_escaped(py::str());  // Rich's escape is loaded here, not first on a thread of the module
    m.attr("SentenceTransformer") = glue::import_from("sentence_transformers", "SentenceTransformer");
    m.attr("Image") = glue::import_from("PIL", "Image");
    m.attr("ChatCompletionRequest") = chat_completion_request_class();
    m.attr("_worker_start_lock") = m.attr("threading").attr("Lock")();
    define_handler(m);
    m.attr("vornix_shift_detection_handler") = m.attr("ShiftDetectionRequestHandler")();
}
