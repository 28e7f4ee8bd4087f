// vornix_sdk.fast.train.stepthin: AdaptiveLogBuffer, a list of log entries at
// one uniform step resolution that thins itself when it grows past its capacity.
//
// Steps, strides and ratios are Python numbers and every operation on them is
// the interpreter's own: strides multiply without bound (an int64 would wrap
// after a few dozen passes) and float steps take part as Python floats do.
#include "vornix/calls.hpp"

#include <cstdint>

namespace py = pybind11;

namespace {

constexpr const char *buffer_doc =
    "\n"
    "    Manages logs with a maximum capacity `max_size`.\n"
    "\n"
    "    - `skip_factor` starts at 1 => store every log (i.e., if global_step % 1 == 0).\n"
    "    - When logs exceed `max_size`, we:\n"
    "      1) Compute a ratio = ceil(len(self.logs) / max_size).\n"
    "      2) Multiply `skip_factor` by that ratio.\n"
    "      3) Re-sample *all existing logs* so that only entries\n"
    "         with step % skip_factor == 0 remain.\n"
    "    - Future logs are also only stored if step % skip_factor == 0,\n"
    "      guaranteeing that the entire log buffer remains at a single,\n"
    "      uniform resolution.\n"
    "    ";

constexpr const char *downsample_doc =
    "\n"
    "        Downsample ALL logs to keep a uniform resolution.\n"
    "        Steps:\n"
    "        1) ratio = ceil(current_size / max_size)\n"
    "        2) skip_factor *= ratio\n"
    "        3) re-sample logs so that only logs with step % skip_factor == 0 remain\n"
    "        ";

// entry.get("step", 0)
py::object step_of(py::handle entry) {
    static const glue::Name step_key("step"), get_name("get");
    if (PyDict_CheckExact(entry.ptr())) {
        PyObject *step = PyDict_GetItemWithError(entry.ptr(), step_key.ptr());
        if (step) return py::reinterpret_borrow<py::object>(step);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::int_(0);
    }
    return glue::call_method(entry, get_name, step_key.ptr(), 0);
}

// step % stride == 0, with the interpreter's remainder and comparison.
bool on_stride(py::handle step, py::handle stride) {
    py::object remainder = glue::checked(PyNumber_Remainder(step.ptr(), stride.ptr()));
    return glue::compare(remainder, py::int_(0), Py_EQ);
}

unsigned long long magnitude(long long v) { return v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v; }

// The magnitude of an int of one digit (below 2**30), read from the int as
// the interpreter's own arithmetic reads it; -1 for a longer one.
long one_digit_magnitude(PyObject *v) {
    const Py_ssize_t digits = Py_SIZE(v);
    if (digits < -1 || digits > 1) return -1;
    return digits ? static_cast<long>(reinterpret_cast<PyLongObject *>(v)->ob_digit[0]) : 0;
}

// on_stride for the common case of two integers of machine size, whose remainder
// is 0 exactly when the step's magnitude is a multiple of the stride's: no
// remainder object is made, and ints of one digit (as steps and strides
// mostly are) take the 32-bit division.  Anything else (big or non-integer
// steps, a zero stride and its error) goes through on_stride.
bool is_multiple(py::handle step, py::handle stride) {
    if (PyLong_CheckExact(step.ptr()) && PyLong_CheckExact(stride.ptr())) {
        const long s = one_digit_magnitude(step.ptr()), d = one_digit_magnitude(stride.ptr());
        if (s >= 0 && d > 0) return static_cast<std::uint32_t>(s) % static_cast<std::uint32_t>(d) == 0;
        int step_overflow = 0, stride_overflow = 0;
        const long long a = PyLong_AsLongLongAndOverflow(step.ptr(), &step_overflow);
        const long long b = PyLong_AsLongLongAndOverflow(stride.ptr(), &stride_overflow);
        if (!step_overflow && !stride_overflow && b != 0) return magnitude(a) % magnitude(b) == 0;
    }
    return on_stride(step, stride);
}

void buffer_init(py::object self, py::int_ max_size) {
    self.attr("max_size") = max_size;
    self.attr("logs") = py::list();
    self.attr("skip_factor") = py::int_(1);
}

// self.logs.append(entry): a list's own append unless `logs` was rebound to something else.
void append_to_logs(py::handle self, py::handle entry) {
    static const glue::Name logs_name("logs"), append_name("append");
    py::object logs = glue::getattr(self, logs_name);
    if (!PyList_CheckExact(logs.ptr())) {
        glue::call_method(logs, append_name, entry);
        return;
    }
    if (PyList_Append(logs.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

// Runs on every entry a training run logs: names interned, the stride read
// through a cache of its own, the list appended to in place.
void add(py::handle self, py::handle log_entry) {
    static glue::InstanceAttribute skip_factor("skip_factor");
    static const glue::Name logs_name("logs"), max_size_name("max_size"), downsample_name("_downsample");
    if (!is_multiple(step_of(log_entry), skip_factor.of(self))) return;
    append_to_logs(self, log_entry);
    py::int_ size(py::len(glue::getattr(self, logs_name)));
    if (glue::compare(size, glue::getattr(self, max_size_name), Py_GT))
        glue::call_method(self, downsample_name);
}

void downsample(py::object self) {
    py::object logs = self.attr("logs");
    py::int_ old_size(py::len(logs));
    py::object share = glue::checked(PyNumber_TrueDivide(old_size.ptr(), py::object(self.attr("max_size")).ptr()));
    py::object ratio = glue::global("math").attr("ceil")(share);
    py::object stride = glue::checked(PyNumber_Multiply(py::object(self.attr("skip_factor")).ptr(), ratio.ptr()));
    self.attr("skip_factor") = stride;

    py::list kept;
    for (py::handle entry : logs)
        if (is_multiple(step_of(entry), stride)) kept.append(entry);
    self.attr("logs") = kept;
}

py::object to_list(py::object self) { return self.attr("logs"); }

void define_buffer(py::module_ &m) {
    glue::Class cls(m, "AdaptiveLogBuffer", py::tuple(), buffer_doc);
    cls.def("__init__", buffer_init, {glue::any("self"), glue::integer("max_size") = 2000});
    // Called once per logged entry: the interpreter calls it as a built-in method.
    cls.def_builtin<add>("add", {glue::any("self"), glue::mapping("log_entry")},
                         "Decide whether to store this log entry based on `skip_factor`.");
    cls.def("_downsample", downsample, {glue::any("self")}, downsample_doc);
    cls.def("to_list", to_list, {glue::any("self")});
    cls.finish();
}

}  // namespace

GLUE_MODULE(stepthin, m) {
    m.attr("math") = glue::import("math");
    define_buffer(m);
}
