// vornix_sdk.fast.deployment.collector: the deployment monitor of a serving
// process.  start_collector finds or registers the deployment on the
// platform, lets the shared shift-detection handler load its reference
// stores, scales the inference server's GPU memory share and starts the
// collector thread: it waits for the local server's health endpoint, then at
// every interval scrapes its metrics, runs the shift test on the handler's
// live embeddings under the handler's embedding_lock and sends one combined
// update for this serving instance.
//
// Stopping: the collector threads are daemon threads, and one handler run at
// interpreter exit sets the module's stop event and waits a few seconds at
// most for them.  Every pause of a collector thread waits on that event, so
// a stop ends the thread quietly at its next pause.
//
// Every line goes through Rich's print with the inserted texts escaped; every
// step of the collector thread that may run interpreter code is a guarded one,
// and no report is made inside a C++ handler (thread_calls.hpp), as the
// interpreter may end the thread at exit, in the middle of a pass.
#include "vornix/glue.hpp"
#include "vornix/calls.hpp"
#include "vornix/thread_calls.hpp"
#include "vornix_sdk/fast/deployment/console_lines.hpp"

#include <chrono>
#include <cmath>

namespace py = pybind11;
using namespace py::literals;
using console_lines::line;
using console_lines::show;
using console_lines::shown;
using console_lines::text;
using console_lines::text_form;

namespace {

// How long the exit handler waits for the collector threads, all together.
constexpr double exit_wait_seconds = 3.0;
// The time-out of both requests to the inference server, in seconds.
constexpr int request_timeout_seconds = 10;
// Live and kept reference vectors a modality needs before it is tested.
constexpr Py_ssize_t minimum_samples = 16;

struct Names {
    PyObject *get = glue::interned("get");
    PyObject *put = glue::interned("put");
    PyObject *items = glue::interned("items");
    PyObject *values = glue::interned("values");
    PyObject *append = glue::interned("append");
    PyObject *wait = glue::interned("wait");
    PyObject *detect_shift = glue::interned("detect_shift");
    PyObject *model_dump = glue::interned("model_dump");
    PyObject *status_code = glue::interned("status_code");
    PyObject *text_attr = glue::interned("text");
    PyObject *id = glue::interned("id");
    PyObject *models = glue::interned("models");
    PyObject *metrics = glue::interned("metrics");
    PyObject *embedding_lock = glue::interned("embedding_lock");
    PyObject *live_embeddings = glue::interned("live_embeddings");
    PyObject *train_test_embeddings = glue::interned("train_test_embeddings");
    PyObject *ASSISTANT = glue::interned("ASSISTANT");
    PyObject *value = glue::interned("value");
    PyObject *array = glue::interned("array");
    PyObject *exit_name = glue::interned("exit");
    // keys and fixed texts
    PyObject *counter = glue::interned("counter");
    PyObject *prompt_tokens_total = glue::interned("prompt_tokens_total");
    PyObject *generation_tokens_total = glue::interned("generation_tokens_total");
    PyObject *live = glue::interned("live");
    PyObject *train = glue::interned("train");
    PyObject *train_roles = glue::interned("train_roles");
    PyObject *text = glue::interned("text");
    PyObject *image = glue::interned("image");
    py::object timeout_keyword = py::make_tuple(py::handle(glue::interned("timeout")));
    py::object update_keywords = py::make_tuple(py::handle(glue::interned("metrics")),
                                                py::handle(glue::interned("shift_detection")),
                                                py::handle(glue::interned("deployment_structure")));
    py::object request_timeout = py::int_(request_timeout_seconds);
    py::object ok = py::int_(200);
    py::object zero = py::int_(0);
    py::object one = py::int_(1);
};

const Names &names() {
    static const Names *n = new Names();  // kept for the process
    return *n;
}

using glue::guarded_compare;
using glue::guarded_getattr;
using glue::guarded_getitem;
using glue::guarded_setitem;

// ---------------------------------------------------------------------------
// Pauses and the stop at exit
// ---------------------------------------------------------------------------

// Refuses a length as time.sleep refuses it: a float (of any subclass) that
// is NaN or negative, any other value that is no integer (operator.index's
// TypeError, as time.sleep's own) or a negative one.
void refuse_as_sleep_does(py::handle seconds) {
    bool negative;
    if (PyFloat_Check(seconds.ptr())) {
        const double length = PyFloat_AS_DOUBLE(seconds.ptr());
        if (std::isnan(length)) glue::raise(PyExc_ValueError, "Invalid value NaN (not a number)");
        negative = length < 0;
    } else {
        py::object whole = glue::guarded_api([&] { return PyNumber_Index(seconds.ptr()); });
        negative = guarded_compare(whole, names().zero, Py_LT);
    }
    if (negative) glue::raise(PyExc_ValueError, "sleep length must be non-negative");
}

// A pause of `seconds` that a stop cuts short; true when a stop was asked
// for.  The length is refused as time.sleep refuses it, so a bad interval
// fails the pass instead of turning the loop into a spin.
bool pause(py::handle seconds) {
    refuse_as_sleep_does(seconds);
    return glue::guarded_truthy(glue::guarded_call_method(glue::global("_collector_stop"), names().wait, seconds));
}

// Run once at interpreter exit: asks every collector thread to stop and
// waits for them, a few seconds at most in all.
void stop_collectors() {
    glue::global("_collector_stop").attr("set")();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(exit_wait_seconds);
    for (py::handle thread : py::list(glue::global("_collector_threads"))) {
        const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0) break;
        thread.attr("join")(left.count());
    }
}

// Keeps the started thread for the exit handler, and lets go of ended ones.
void keep_thread(py::handle thread) {
    py::list threads = glue::global("_collector_threads");
    py::list running;
    for (py::handle kept : threads)
        if (glue::truthy(kept.attr("is_alive")())) running.append(kept);
    running.append(thread);
    if (PyList_SetSlice(threads.ptr(), 0, PyList_GET_SIZE(threads.ptr()), running.ptr()) < 0)
        throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// The inference server
// ---------------------------------------------------------------------------

// requests.get("http://localhost:<port><path>", timeout=10)
py::object get_endpoint(py::handle port, const char *path) {
    py::object address = line({text("http://localhost:"), text_form(port), text(path)});
    return glue::guarded_call_method_kw(glue::global("requests"), names().get, names().timeout_keyword, address,
                                        names().request_timeout);
}

bool answered_ok(py::handle response) {
    return guarded_compare(guarded_getattr(response, names().status_code), names().ok, Py_EQ);
}

// ---------------------------------------------------------------------------
// One pass of the loop
// ---------------------------------------------------------------------------

// Every served model gets its two token counters, as plain {"value": 0}
// mappings where the scrape reported none.
void add_counter_defaults(py::handle stats) {
    const Names &n = names();
    py::object models = glue::guarded_call_method(guarded_getattr(stats, n.models), n.values);
    glue::guarded_for_each(models, [&](py::handle model) {
        py::object metrics = guarded_getattr(model, n.metrics);
        if (!glue::guarded_contains(metrics, n.counter)) guarded_setitem(metrics, n.counter, py::dict());
        py::object counter = guarded_getitem(metrics, n.counter);
        for (PyObject *name : {n.prompt_tokens_total, n.generation_tokens_total})
            if (!glue::guarded_contains(counter, name)) guarded_setitem(counter, name, py::dict("value"_a = 0));
    });
}

void skip(py::handle modality, py::handle model, Py_ssize_t count, const char *what) {
    show(line({text("[yellow]Skipping "), shown(modality), text(" shift detection for "), shown(model),
               text(": only "), text(std::to_string(count).c_str()), text(what)}));
}

// The reference rows whose role is not the assistant's, in row order; the
// positions come from the role codes.  The assistant's code is read once,
// before the first comparison.
py::list kept_reference(py::handle reference, py::handle roles) {
    const Names &n = names();
    py::list kept;
    const Py_ssize_t count = glue::guarded_length(roles);
    if (count == 0) return kept;
    py::object assistant = guarded_getattr(guarded_getattr(glue::global("Role2Int"), n.ASSISTANT), n.value);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::int_ position(i);
        if (guarded_compare(guarded_getitem(roles, position), assistant, Py_NE))
            kept.append(guarded_getitem(reference, position));
    }
    return kept;
}

// The test of one served model and modality, its result stored in `results`
// unless the modality has too few live or kept reference vectors.
void test_modality(py::handle handler, py::handle model, py::handle live_modalities, py::handle modality,
                   py::dict &results) {
    const Names &n = names();
    py::object live = guarded_getitem(guarded_getitem(live_modalities, modality), n.live);
    const Py_ssize_t live_count = glue::guarded_length(live);
    if (live_count < minimum_samples) return skip(modality, model, live_count, "/16 samples[/yellow]");
    if (PyList_Check(live.ptr())) live = glue::guarded_call(guarded_getattr(glue::global("np"), n.array), live);

    py::object reference =
        guarded_getitem(guarded_getitem(guarded_getattr(handler, n.train_test_embeddings), model), modality);
    py::object train = guarded_getitem(reference, n.train);
    py::object roles = guarded_getitem(reference, n.train_roles);
    py::list kept = kept_reference(train, roles);
    const Py_ssize_t kept_count = static_cast<Py_ssize_t>(py::len(kept));
    if (kept_count < minimum_samples) return skip(modality, model, kept_count, "/16 training samples[/yellow]");

    py::object pipeline = glue::guarded_call(glue::global("OODPipeline"), kept);
    py::object result = glue::guarded_call_method(pipeline, n.detect_shift, live);
    results[modality] = glue::guarded_call_method(result, n.model_dump);
}

// The tests of one served model's modalities that both stores have, each in
// its own guard, so one failing test leaves only its modality out; the model's
// results enter `tested` when there are any.
void test_model(py::handle handler, py::handle model, py::handle live_modalities, py::dict &tested) {
    const Names &n = names();
    auto referenced = [&](PyObject *modality) {
        return glue::guarded_contains(guarded_getitem(guarded_getattr(handler, n.train_test_embeddings), model),
                                      modality);
    };
    py::dict model_results;
    for (PyObject *modality : {n.text, n.image}) {
        if (!glue::guarded_contains(live_modalities, modality) || !referenced(modality)) continue;
        glue::guarded_except([&] { test_modality(handler, model, live_modalities, modality, model_results); },
                             [&](const py::error_already_set &e) {
                                 console_lines::report(line({text("Error in shift detection for "), shown(modality),
                                                             text(" of "), shown(model), text(": ")}),
                                                       e);
                             });
    }
    if (py::len(model_results) > 0) tested[model] = model_results;
}

// The shift results of every served model with both live and reference
// vectors, all under the handler's lock.  Any failure outside the tests of
// the modalities gives none, reported once the lock is free.
py::object shift_pass(py::handle handler) {
    const Names &n = names();
    py::object results = py::none();
    glue::guarded_except(
        [&] {
            py::dict tested;
            glue::guarded_with(guarded_getattr(handler, n.embedding_lock), [&] {
                py::object entries = glue::guarded_call_method(guarded_getattr(handler, n.live_embeddings), n.items);
                glue::guarded_for_each(entries, [&](py::handle entry) {
                    // a mapping's items are pairs, taken apart without the interpreter
                    auto [model, live_modalities] = glue::unpack<2>(entry);
                    if (glue::guarded_contains(guarded_getattr(handler, n.train_test_embeddings), model))
                        test_model(handler, model, live_modalities, tested);
                });
            });
            results = tested;
        },
        [&](const py::error_already_set &e) { console_lines::report(text("Error in shift detection: "), e); });
    return results;
}

void send_update(py::handle client, py::handle deployment, py::handle stats, py::handle shift,
                 py::handle deployment_structure) {
    const Names &n = names();
    py::list structure;
    structure.append(deployment_structure);
    py::object update = glue::guarded_call_kw(glue::global("DeploymentCombinedUpdate"), n.update_keywords, stats,
                                              shift, structure);
    py::object path = line({text("deployments/"), text_form(guarded_getattr(deployment, n.id)), text("/instance/"),
                            text_form(glue::global("INSTANCE_ID"))});
    glue::guarded_call_method(client, n.put, path, update);
}

// Scrape, counters, shift test, update.  A status other than 200 ends the
// thread with the interpreter's exit request.
void collect_once(py::handle client, py::handle deployment, py::handle deployment_structure, py::handle port) {
    const Names &n = names();
    py::object response = get_endpoint(port, "/metrics");
    if (!answered_ok(response)) {
        show(line({text("Error collecting metrics: "), shown(guarded_getattr(response, n.text_attr)),
                   text(". System is unhealthy")}));
        glue::guarded_call(guarded_getattr(glue::global("sys"), n.exit_name), n.one);
    }
    py::object stats = glue::guarded_call(glue::global("parse_vllm_stats"), guarded_getattr(response, n.text_attr));
    add_counter_defaults(stats);
    py::object handler = glue::global("vornix_shift_detection_handler");
    py::object shift = handler.is_none() ? py::none() : shift_pass(handler);
    send_update(client, deployment, stats, shift, deployment_structure);
}

void collect_metrics_loop(py::object interval_seconds, py::object client, py::object deployment,
                          py::object deployment_structure, py::object port) {
    for (;;) {
        bool stopped = false;
        glue::guarded_except(
            [&] {
                collect_once(client, deployment, deployment_structure, port);
                stopped = pause(interval_seconds);
            },
            [&](const py::error_already_set &e) {
                console_lines::report(text("Error in metrics collection loop: "), e);
                stopped = pause(interval_seconds);
            });
        if (stopped) return;
    }
}

// ---------------------------------------------------------------------------
// The thread's start: the health wait
// ---------------------------------------------------------------------------

// True once the health endpoint answered 200.  Any failure of the request
// (of any kind) counts as no answer.
bool server_healthy(py::handle port) {
    try {
        return answered_ok(get_endpoint(port, "/health"));
    } catch (py::error_already_set &) {
        return false;
    }
}

void wait_start_collector_thread(py::object port, py::object client, py::object deployment,
                                 py::object deployment_structure, py::object interval_seconds) {
    while (!server_healthy(port)) {
        if (pause(names().one)) return;
    }
    show(text("Starting collector"));
    glue::guarded_call(glue::global("collect_metrics_loop"), interval_seconds, client, deployment,
                       deployment_structure, port);
}

// ---------------------------------------------------------------------------
// Registration and start
// ---------------------------------------------------------------------------

py::object find_or_create_deployment(py::handle client, py::handle name) {
    py::object path = line({text("tenants/"), text_form(client.attr("_tenant").attr("id")), text("/projects/"),
                            text_form(client.attr("_project").attr("id")), text("/deployments/"), text_form(name)});
    py::object deployment;
    std::optional<py::error_already_set> failure = glue::exception_from([&] {
        deployment = client.attr("get")(path, "response_class"_a = glue::global("Deployment"), "scope"_a = "names");
    });
    if (failure) {
        if (!failure->matches(glue::global("NotFoundException"))) throw *failure;
        glue::Handling handling(*failure);
        show(text("[yellow]🤖 Deployment not found in your vornix instance. Create a new one...[/yellow]"));
        py::object record = glue::global("DeploymentInit")("name"_a = name);
        return client.attr("post")("deployments", record, "response_class"_a = glue::global("Deployment"));
    }
    show(text("[yellow]🤖 Deployment found in your vornix instance. Connect to existing one..."));
    return deployment;
}

// The server's share of GPU memory scaled by the share this process has not
// reserved; left as it is, with a line, when the probe measures nothing.
void scale_memory_share(py::handle deployment_args) {
    py::object share = deployment_args.attr("max_memory_utilization");
    py::object free_share = glue::global("get_gpu_free_memory_percentage_torch")();
    if (free_share.is_none()) {
        show(line({text("[yellow]GPU memory share not measured: max_memory_utilization stays at "), shown(share),
                   text("[/yellow]")}));
        return;
    }
    deployment_args.attr("max_memory_utilization") = glue::checked(PyNumber_Multiply(share.ptr(), free_share.ptr()));
}

void start_collector(py::object args, py::object deployment_args, py::object client, py::object interval_seconds) {
    py::object name = args.attr("deployment_name");
    py::object deployment = find_or_create_deployment(client, name);

    py::object loads = glue::global("json").attr("loads");
    py::object adapter_paths = loads(args.attr("adapter_paths"));
    (void)adapter_paths;  // decoded as a check of the argument; not used further
    py::object recipe_paths = loads(args.attr("recipe_paths"));
    py::object deployment_structure = loads(args.attr("deployment_structure"));

    glue::global("vornix_shift_detection_handler").attr("init_models")(recipe_paths);
    scale_memory_share(deployment_args);

    py::object port = deployment_args.attr("port");
    py::object thread = glue::global("threading").attr("Thread")(
        "target"_a = glue::global("wait_start_collector_thread"),
        "args"_a = py::make_tuple(port, client, deployment, deployment_structure, interval_seconds),
        "daemon"_a = true);
    thread.attr("start")();
    keep_thread(thread);
}

// ---------------------------------------------------------------------------
// The GPU memory probe
// ---------------------------------------------------------------------------

py::object probe_gpu_memory() {
    py::object torch = glue::import("torch");
    py::object cuda = torch.attr("cuda");
    if (!glue::truthy(cuda.attr("is_available")())) {
        show(text("CUDA not available"));
        return py::none();
    }
    py::object device = cuda.attr("current_device")();
    py::object total = cuda.attr("get_device_properties")(device).attr("total_memory");
    py::object free = glue::checked(PyNumber_Subtract(total.ptr(), cuda.attr("memory_reserved")(device).ptr()));
    if (guarded_compare(total, names().zero, Py_GT)) return glue::checked(PyNumber_TrueDivide(free.ptr(), total.ptr()));
    show(text("Error: Total GPU memory is 0"));
    return py::none();
}

py::object get_gpu_free_memory_percentage_torch() {
    py::object share = py::none();
    glue::guarded_except([&] { share = probe_gpu_memory(); },
                         [](const py::error_already_set &e) {
                             if (e.matches(PyExc_ImportError))
                                 show(text("PyTorch not installed"));
                             else
                                 console_lines::report(text("Error getting GPU memory via PyTorch: "), e);
                         });
    return share;
}

constexpr const char *collect_metrics_loop_doc =
    "Collects metrics and computes distribution shift using the OODPipeline class,\n"
    "producing output identical to what's stored in test_result.json.";

}  // namespace

GLUE_MODULE(collector, m) {
    for (const char *name : {"threading", "time", "sys", "json", "uuid", "atexit", "requests"})
        m.attr(name) = glue::import(name);
    m.attr("np") = glue::import("numpy");
    m.attr("print") = glue::import_from("rich", "print");
    glue::markup_escaped(py::str());  // Rich's escape is loaded here, not first on the collector thread
    m.attr("parse_vllm_stats") = glue::import_from("vornix_sdk.fast.deployment.metrics.parser", "parse_vllm_stats");
    m.attr("vornix_shift_detection_handler") =
        glue::import_from("vornix_sdk.fast.deployment.ood.interceptor", "vornix_shift_detection_handler");
    for (const char *name : {"Deployment", "DeploymentInit", "DeploymentArgs", "DeploymentCombinedUpdate"})
        m.attr(name) = glue::import_from("vornix_sdk.dto.deployment", name);
    m.attr("NotFoundException") = glue::import_from("vornix_sdk.exceptions.api", "NotFoundException");
    m.attr("OODPipeline") = glue::import_from("vornix_sdk.fast.ood", "OODPipeline");
    m.attr("Role2Int") = glue::import_from("vornix_sdk.dto.model", "Role2Int");

    m.attr("INSTANCE_ID") = py::str(m.attr("uuid").attr("uuid4")());

    glue::def(m, "get_gpu_free_memory_percentage_torch", get_gpu_free_memory_percentage_torch, {});
    glue::def(m, "collect_metrics_loop", collect_metrics_loop,
              {glue::any("interval_seconds"), glue::any("client"), glue::any("deployment"),
               glue::any("deployment_structure"), glue::any("port")},
              collect_metrics_loop_doc);
    glue::def(m, "wait_start_collector_thread", wait_start_collector_thread,
              {glue::any("port"), glue::any("client"), glue::any("deployment"), glue::any("deployment_structure"),
               glue::any("interval_seconds") = 60});
    glue::def(m, "start_collector", start_collector,
              {glue::any("args"), glue::any("deployment_args").annotated(m.attr("DeploymentArgs")),
               glue::any("client"), glue::any("interval_seconds") = 10});

    // The clean stop at exit: the event every pause waits on, the started
    // threads, and the handler that sets the one and waits for the others.
    m.attr("_collector_stop") = m.attr("threading").attr("Event")();
    m.attr("_collector_threads") = py::list();
    m.attr("atexit").attr("register")(glue::def(m, "_stop_collectors", stop_collectors, {}));
}
