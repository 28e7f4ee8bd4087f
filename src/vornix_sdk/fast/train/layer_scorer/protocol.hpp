// The layer scorer protocol, shared by the layer scorers and the rank
// estimator: layer path resolution, hook registration and removal, and the
// batch loop behind a Rich progress display.
//
// Compiled into every module that uses it.  It reads that module's globals at
// call time (glue::global): `torch`, `logger`, and `Progress` with its four
// columns, which bind_progress_display and bind_module_logger put there.
#pragma once

#include "vornix/calls.hpp"
#include "vornix/glue.hpp"
#include "vornix/main_program.hpp"

namespace layer_scorer {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Module set-up
// ---------------------------------------------------------------------------

// Binds Progress, TextColumn, BarColumn, TaskProgressColumn and
// TimeRemainingColumn from rich.progress in the module.
void bind_progress_display(py::module_ &m);

// logging.basicConfig(level=logging.INFO), then binds `logger`, the logger
// named after the module's __name__.  Expects `logging` bound in the module.
void bind_module_logger(py::module_ &m);

// A new Progress display of the four columns (TextColumn with the task's
// description, BarColumn, TaskProgressColumn, TimeRemainingColumn), built
// from the module's globals; Rich's defaults otherwise.
py::object make_progress_display();

// ---------------------------------------------------------------------------
// Layer paths and hooks
// ---------------------------------------------------------------------------

// _get_module: the object that the layer path `name` names, `name` split at
// every "." and each part taken in turn as an attribute, starting from
// scorer.model.  The AttributeError of a missing part passes.
py::object get_module(py::object scorer, py::str name);

// register_hooks: for each entry of scorer.selected_layers, in order,
// scorer._get_module(entry), then scorer.<register_method>(module, entry).
// An AttributeError of either step is logged ("Error registering hook for
// <entry>: <error>") and the entry skipped; any other error passes at once.
void register_hooks(py::handle scorer, const char *register_method);

// remove_hooks: `remove` on every handle of scorer.hooks, in order, then the
// list emptied.  Nothing is caught.
void remove_hooks(py::handle scorer);

// ---------------------------------------------------------------------------
// Batches
// ---------------------------------------------------------------------------

// The device of the first parameter that model.parameters() yields
// (StopIteration for a model without parameters).
py::object model_device(py::handle model);

// Replaces every torch.Tensor value of the batch mapping, in its items'
// order, by value.to(device, non_blocking=True), in the mapping itself.
void move_batch_to_device(py::handle batch, py::handle device);

// model(**batch).
py::object call_with_batch(py::handle model, py::handle batch);

// The work on one batch; `scorer` and `device` are those given to the loop.
using BatchStep = void (*)(py::handle scorer, py::handle batch, py::handle device);

// The batch loop of process_data: a Rich Progress display of the four
// columns, entered as a context, with one task (`description`, total
// `num_samples`).  Batches are drawn from `feedprep` one at a time; once
// `num_samples` have been processed the next one drawn is dropped and the loop
// stops (so a longer source gives up one batch more than it processes).  Each
// processed batch goes to `step` (none: only counted) and advances the task.
void run_batch_loop(py::handle feedprep, const py::int_ &num_samples, const char *description,
                    BatchStep step = nullptr, py::handle scorer = {}, py::handle device = {});

// process_data of the implementations that use hooks: scorer.register_hooks(),
// the model's device, then run_batch_loop.  An error of the Exception family
// raised in the loop is logged as `failure_prefix` + its text once the display
// has stopped, and raised again unchanged; scorer.remove_hooks() runs after the
// loop whether it succeeds or fails.  A failure of the registration or of the
// device lookup passes before the loop, leaving the removal to the caller.
void process_with_hooks(py::handle scorer, py::handle feedprep, const py::int_ &num_samples,
                        const char *description, const char *failure_prefix, BatchStep step);

// ---------------------------------------------------------------------------
// The demonstrations (main-program runs)
// ---------------------------------------------------------------------------

// Defines in `m` the demonstrations' toy model and batch source:
// DummyModel (layer1 = nn.Linear(10, 20), layer2 = nn.Linear(20, 5); forward(x)
// returns a new class "Out" whose `loss` is mean((layer2(layer1(x)) - 1.0)**2))
// and dummy_feedprep(num_batches, batch_size), a lazy source of `num_batches`
// batches {"x": torch.randn(batch_size, 10)}.  Both read the module's `nn` and
// `torch` at call time.
void define_demo_model(py::module_ &m);

// The layers of DummyModel that the demonstrations score: ["layer1", "layer2"].
py::list demo_layers();

// Prints the module's `scores` under "Layer Sensitivity Scores:", one line
// "  <layer>: <score>" an entry, binding `layer` and `score` in the module as
// the loop of a script binds them.
void print_demo_scores(py::module_ &m);

// Defines `_main` in `m`, the module's console command: the module's code,
// `define_module`, run as the main program (glue::run_as_main_program).
template <void (*define_module)(py::module_ &)>
void def_main(py::module_ &m) {
    glue::def(m, "_main", [] { glue::run_as_main_program(define_module); }, {},
              "Run the module as the main program: score the layers of a small model on random batches and print "
              "the scores.");
}


// Hooks
// ---------------------------------------------------------------------------

// A hook for one layer of one scorer: `function` (made by the scorer's
// registration, so that it reads the globals of the scorer's own module)
// bound, as a method is, to the pair (scorer, layer path).  The tensor
// library calls it with the hook's own parameters.
py::object bind_hook(py::handle function, py::handle scorer, py::handle layer_name);

// The pair a hook function is bound to.  The function is reachable from
// Python (hook.__func__) and may be called with any tuple there: anything but
// a tuple of two whose second element is text is refused with TypeError.
struct HookOwner {
    py::handle scorer, layer_name;
};
HookOwner hook_owner(const py::tuple &bound);

// mapping[key] += value, as the interpreter runs it (in place where the value allows).
void add_in_place(py::handle mapping, py::handle key, py::handle value);

// `with torch.no_grad(): body()` without the context manager's Python frames,
// for hooks that run once per layer per pass: its __enter__ and __exit__ come
// down to the native torch._C.is_grad_enabled and torch._C._set_grad_enabled,
// called here directly on the `torch` of the running module's globals; the
// previous mode is put back however the body ends.
template <class Body>
void without_grad(Body &&body) {
    static const glue::Name torch_c("_C"), is_grad_enabled("is_grad_enabled"), set_grad_enabled("_set_grad_enabled");
    py::object grad_mode = glue::getattr(glue::global("torch"), torch_c);
    py::object was_enabled = glue::call_method(grad_mode, is_grad_enabled);
    glue::call_method(grad_mode, set_grad_enabled, Py_False);
    glue::try_finally(body, [&] { glue::call_method(grad_mode, set_grad_enabled, was_enabled); });
}

}  // namespace layer_scorer
