/*
 * Runs the shared cycle of a layer scorer: attach a hook to each selected layer, draw batches
 * through a step function under a progress display, then detach the hooks. The functions act on
 * Python objects by attribute name, so the scorer's own _get_module, register_hooks and
 * remove_hooks are what run, and its hooks list carries the handles from registration to removal.
 * Logger, torch and the display classes come from the running module's globals, so the two bind
 * functions must run before anything that uses them. The rest builds a toy model and a lazy batch
 * source that feed the same cycle.
 */
#include "vornix_sdk/fast/train/layer_scorer/protocol.hpp"

#include <climits>
#include <optional>

#include "vornix/calls.hpp"

namespace layer_scorer {

using namespace py::literals;

namespace {

py::object logger() { return glue::global("logger"); }

// num_samples as a batch count; integers beyond the range compare like the
// extremes they exceed.
long long batch_limit(const py::int_ &num_samples) {
    // On overflow the call returns -1 and sets no Python error, so the flag must be read before
    // the value. For example, 2**70 becomes LLONG_MAX and the loop runs until the source ends,
    // while -2**70 becomes LLONG_MIN and no batch is processed.
    int overflow = 0;
    long long limit = PyLong_AsLongLongAndOverflow(num_samples.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return limit;
}

}  // namespace

py::object make_progress_display() {
    return glue::global("Progress")(glue::global("TextColumn")("[progress.description]{task.description}"),
                                    glue::global("BarColumn")(), glue::global("TaskProgressColumn")(),
                                    glue::global("TimeRemainingColumn")());
}

void bind_progress_display(py::module_ &m) {
    py::module_ rich_progress = py::module_::import("rich.progress");
    for (const char *name : {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"})
        m.attr(name) = rich_progress.attr(name);
}

void bind_module_logger(py::module_ &m) {
    py::object logging = m.attr("logging");
    // basicConfig does nothing when the root logger already has handlers, so an application's
    // earlier logging set-up stays in force.
    logging.attr("basicConfig")("level"_a = logging.attr("INFO"));
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
}

py::object get_module(py::object scorer, py::str name) {
    // A maximum of -1 means no limit on splits: "layers.0.mlp" gives "layers", "0" and "mlp". The
    // number is looked up as an attribute name too, which is how torch containers register their
    // children.
    py::object parts = glue::checked(PyUnicode_Split(name.ptr(), py::str(".").ptr(), -1));
    py::object current = scorer.attr("model");
    for (py::handle part : parts) current = py::getattr(current, part);
    return current;
}

void register_hooks(py::handle scorer, const char *register_method) {
    for (py::handle layer_name : scorer.attr("selected_layers")) {
        // Lookup and registration share one guard, so an AttributeError raised inside the
        // registering method also skips the layer.
        std::optional<py::error_already_set> failure = glue::exception_from([&] {
            py::object module = scorer.attr("_get_module")(layer_name);
            scorer.attr(register_method)(module, layer_name);
        });
        if (!failure) continue;
        // Hooks made for earlier layers are still attached when another error leaves here.
        if (!failure->matches(PyExc_AttributeError)) throw *failure;
        glue::Handling handling(*failure);
        logger().attr("error")(py::str("Error registering hook for {}: {}").format(layer_name, failure->value()));
    }
}

void remove_hooks(py::handle scorer) {
    py::object hooks = scorer.attr("hooks");
    for (py::handle handle : hooks) handle.attr("remove")();
    // Clearing comes last and changes the list in place. If a remove raises, the list keeps all
    // its handles; after a full pass, a second call finds nothing to do.
    hooks.attr("clear")();
}

py::object model_device(py::handle model) {
    py::object parameters = py::iter(model.attr("parameters")());
    py::object first = py::reinterpret_steal<py::object>(PyIter_Next(parameters.ptr()));
    if (!first) {
        // PyIter_Next returns null without an error at plain exhaustion, and error_already_set
        // needs one to carry, so StopIteration is set as Python's next() would.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    // One parameter speaks for the whole model: when the weights are spread over several devices,
    // batches go to the first one's.
    return first.attr("device");
}

void move_batch_to_device(py::handle batch, py::handle device) {
    py::object tensor_type = glue::global("torch").attr("Tensor");
    for (py::handle item : batch.attr("items")()) {
        py::tuple entry(py::reinterpret_borrow<py::object>(item));
        py::object value = entry[1];
        // Only existing keys are reassigned, so a dict keeps its size and can be changed while its
        // items are iterated. Tensors nested inside lists or dicts are not moved.
        if (py::isinstance(value, tensor_type)) batch[entry[0]] = value.attr("to")(device, "non_blocking"_a = true);
    }
}

py::object bind_hook(py::handle function, py::handle scorer, py::handle layer_name) {
    // A method call puts its bound object first, so hook(module, grad_input, grad_output) reaches
    // the function as ((scorer, path), module, grad_input, grad_output). The method owns the
    // tuple, which keeps the scorer alive as long as the hook exists.
    return glue::checked(PyMethod_New(function.ptr(), py::make_tuple(scorer, layer_name).ptr()));
}

HookOwner hook_owner(const py::tuple &bound) {
    // The size is tested first so that element 1 exists when its type is read. Subclasses of str
    // are refused as well.
    if (PyTuple_GET_SIZE(bound.ptr()) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(bound.ptr(), 1)))
        glue::raise(PyExc_TypeError, "a hook function must be bound to a (scorer, layer path) pair");
    // Both handles are borrowed from the tuple, so they must not be used after it is gone.
    return {PyTuple_GET_ITEM(bound.ptr(), 0), PyTuple_GET_ITEM(bound.ptr(), 1)};
}

void add_in_place(py::handle mapping, py::handle key, py::handle value) {
    py::object current = glue::getitem(mapping, key);
    // The result is stored back because an int cannot change in place: a count of 0 plus 80
    // elements is a new object, 80. A tensor is updated in place and the same object is stored
    // again.
    glue::setitem(mapping, key, glue::checked(PyNumber_InPlaceAdd(current.ptr(), value.ptr())));
}

py::object call_with_batch(py::handle model, py::handle batch) { return glue::call_with_mapping(model, batch); }

void run_batch_loop(py::handle feedprep, const py::int_ &num_samples, const char *description, BatchStep step,
                    py::handle scorer, py::handle device) {
    const long long limit = batch_limit(num_samples);
    py::object progress = make_progress_display();
    glue::with_context(progress, [&] {
        py::object task = progress.attr("add_task")(description, "total"_a = num_samples);
        long long samples_processed = 0;
        for (py::handle batch : feedprep) {
            // The test follows the draw, so a limit of 0 still takes one batch from the source
            // before stopping.
            if (samples_processed >= limit) break;
            if (step) step(scorer, batch, device);
            // The unit is the batch, whatever its size: the gradient demonstration's limit of 50
            // with 4 rows a batch covers 200 rows. A batch whose step throws is not counted.
            ++samples_processed;
            progress.attr("update")(task, "advance"_a = 1);
        }
    });
}

void process_with_hooks(py::handle scorer, py::handle feedprep, const py::int_ &num_samples,
                        const char *description, const char *failure_prefix, BatchStep step) {
    scorer.attr("register_hooks")();
    py::object device = model_device(scorer.attr("model"));
    // try: the loop; except Exception: log, raise; finally: remove_hooks().  The
    // error is being handled while the log line and the removal run, so an
    // error of theirs takes it as context.
    glue::try_finally(
        [&] {
            std::optional<glue::Escaped> escaped;
            try {
                run_batch_loop(feedprep, num_samples, description, step, scorer, device);
            } catch (...) {
                // The exception is only captured here; logging and rethrowing happen after the
                // catch block has ended.
                escaped.emplace();
            }
            if (!escaped) return;
            const py::error_already_set &failure = escaped->error();
            // Errors outside the Exception family, such as KeyboardInterrupt, are not logged but
            // still pass on, after the hooks are removed.
            if (glue::is_exception(failure)) {
                glue::Handling handling(failure);
                glue::report_with(logger().attr("error"), glue::Printer::plain, failure_prefix, failure);
            }
            throw failure;
        },
        [&] { scorer.attr("remove_hooks")(); });
}

// ---------------------------------------------------------------------------
// The demonstrations
// ---------------------------------------------------------------------------

namespace {

void demo_model_init(py::object self) {
    // The base initialiser must run first, since torch refuses to assign submodules before it. The
    // assignments below then register the layers, so parameters() finds them.
    glue::super(self).attr("__init__")();
    py::object nn = glue::global("nn");
    self.attr("layer1") = nn.attr("Linear")(10, 20);
    self.attr("layer2") = nn.attr("Linear")(20, 5);
}

// The loss rides on a new class named "Out", returned itself (not an instance).
py::object demo_model_forward(py::object self, py::object x) {
    py::object out1 = self.attr("layer1")(x);
    py::object out2 = self.attr("layer2")(out1);
    // For a batch of 4 rows the shapes go from 4x10 to 4x20 to 4x5, so the mean is over 20 values.
    py::object loss = (out2 - py::float_(1.0)).attr("pow")(2).attr("mean")();
    // Without an explicit __module__, type() would take the name from the calling Python frame.
    py::dict body("loss"_a = loss, "__module__"_a = glue::defining_class().attr("__module__"));
    py::module_ builtins = py::module_::import("builtins");
    return builtins.attr("type")("Out", py::make_tuple(builtins.attr("object")), body);
}

// dummy_feedprep's generator: `for _ in range(num_batches): yield {"x":
// torch.randn(batch_size, 10)}`, each batch made when it is drawn.  Besides
// iteration it answers send, throw and close as a generator object does (so
// collections.abc.Generator recognises it): a value sent in is dropped, as
// the bare yield drops it; an error thrown in leaves it at once, and after
// that or close() it yields nothing more.
namespace demo_batches {

// The loop's remaining steps: an iterator over range(num_batches).
const char *const steps = "_steps";

// An iterator over an empty tuple stays exhausted, so every later draw ends in StopIteration, and
// finishing twice does no harm.
void finish(py::handle self) { self.attr(steps) = py::iter(py::tuple()); }

py::object next_batch(py::object self) {
    // Taking a step only counts down the batches; its value is not used.
    py::object step = py::reinterpret_steal<py::object>(PyIter_Next(py::object(self.attr(steps)).ptr()));
    if (!step) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    return py::dict("x"_a = glue::global("torch").attr("randn")(self.attr("_batch_size"), 10));
}

py::object send(py::object self, py::object /*value*/) { return next_batch(self); }

void close(py::object self) { finish(self); }

// throw(type[, value[, traceback]]), or throw(error): the error, raised where
// the generator waits, ends it.
void throw_in(py::object self, py::object type, py::object value, py::object traceback) {
    // Builds the instance to raise: throw(ValueError, "bad") makes ValueError("bad"), while an
    // instance is used as it is and the value argument ignored.
    py::object error;
    if (PyExceptionInstance_Check(type.ptr()))
        error = type;
    else if (PyExceptionClass_Check(type.ptr()))
        error = value.is_none() ? type() : type(value);
    else
        glue::raise(PyExc_TypeError,
                    "exceptions must be classes or instances deriving from BaseException, not " +
                        std::string(Py_TYPE(type.ptr())->tp_name));
    if (!traceback.is_none() && PyException_SetTraceback(error.ptr(), traceback.ptr()) < 0)
        throw py::error_already_set();
    // Placed after the argument checks, so a call refused with TypeError leaves the remaining
    // batches available, and before the raise, so nothing can be drawn afterwards.
    finish(self);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// The object is its own iterator, so a second loop continues where the first stopped.
py::object self_of(py::object self) { return self; }

py::object generator_class() {
    py::object module_name = glue::global("__name__");
    auto method = [&](const char *name, auto fn, std::vector<glue::Param> params) {
        return glue::function(module_name, name, std::string("generator.") + name, fn, std::move(params));
    };
    using glue::any;
    py::dict body("__module__"_a = module_name);
    // collections.abc.Generator recognises a class by these five methods together; leaving one out
    // would end that.
    body["__iter__"] = method("__iter__", self_of, {any("self")});
    body["__next__"] = method("__next__", next_batch, {any("self")});
    body["send"] = method("send", send, {any("self"), any("value")});
    body["throw"] = method("throw", throw_in,
                           {any("self"), any("type"), any("value") = py::none(), any("traceback") = py::none()});
    body["close"] = method("close", close, {any("self")});
    return glue::builtin("type")("generator", py::make_tuple(glue::builtin("object")), body);
}

}  // namespace demo_batches

// The generator's class is made with each call (as the model's forward makes
// its "Out"), its methods reading the globals of dummy_feedprep's own module.
py::object demo_feedprep(py::int_ num_batches, py::int_ batch_size) {
    // The class has no __init__, so the state is set directly on the bare instance.
    py::object batches = glue::builtin("object").attr("__new__")(demo_batches::generator_class());
    // A zero or negative num_batches gives an empty range and thus no batches.
    batches.attr(demo_batches::steps) = py::iter(glue::builtin("range")(num_batches));
    batches.attr("_batch_size") = batch_size;
    return batches;
}

}  // namespace

void define_demo_model(py::module_ &m) {
    // The base class is read at once, so nn must already be bound in the module.
    glue::Class dummy(m, "DummyModel", py::make_tuple(m.attr("nn").attr("Module")));
    dummy.def("__init__", demo_model_init, {glue::any("self")});
    dummy.def("forward", demo_model_forward, {glue::any("self"), glue::any("x")});
    dummy.finish();
    glue::def(m, "dummy_feedprep", demo_feedprep, {glue::integer("num_batches"), glue::integer("batch_size")});
}

py::list demo_layers() {
    // These must match the attribute names set in demo_model_init; register_hooks would log and
    // skip a name that does not resolve.
    py::list layers;
    layers.append("layer1");
    layers.append("layer2");
    return layers;
}

void print_demo_scores(py::module_ &m) {
    glue::print("Layer Sensitivity Scores:");
    for (py::handle item : m.attr("scores").attr("items")()) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        m.attr("layer") = pair[0];
        m.attr("score") = pair[1];
        glue::print(py::str("  {}: {}").format(m.attr("layer"), m.attr("score")));
    }
}

}  // namespace layer_scorer
