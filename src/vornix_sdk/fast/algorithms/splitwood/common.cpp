// Names, the module's own definitions, matrices and small helpers shared by
// the forest's sources.
#include "splitwood.hpp"
#include "vornix_sdk/fast/algorithms/legacy_draws.hpp"

#include <algorithm>
#include <stdexcept>

namespace splitwood {

// The initialisers fill Names by position, so their order must follow the order of its members.
// The strings are interned and their references are never given up, so the pointers stay valid for
// the process.
const Names &names() {
    static const Names interned = [] {
        auto intern = [](const char *name) { return PyUnicode_InternFromString(name); };
        return Names{intern("split_feature"),        intern("split_value"),       intern("size"),
                     intern("left"),                 intern("right"),             intern("height"),
                     intern("n_estimators"),         intern("max_samples"),       intern("contamination"),
                     intern("random_state"),         intern("trees"),             intern("threshold_"),
                     intern("to_dict"),              intern("from_dict"),         intern("_build_tree"),
                     intern("_sample_feature_range"), intern("_compute_path_length"), intern("_average_path_length"),
                     intern("shape"),                intern("append")};
    }();
    return interned;
}

// ---------------------------------------------------------------------------
// The module's own definitions
// ---------------------------------------------------------------------------

namespace {
std::vector<Definitions> &definitions() {
    static std::vector<Definitions> all;  // a run of the module's code adds one set; never shrinks
    return all;
}
}  // namespace

// Takes a reference to each object because is_own compares addresses: a freed function's address
// could be reused by an unrelated object and then match. Null members are tolerated.
void remember(const Definitions &d) {
    for (PyObject *o : {d.node_class, d.node_init, d.node_to_dict, d.node_from_dict, d.sample_feature_range,
                        d.build_tree, d.compute_path_length, d.average_path_length})
        Py_XINCREF(o);
    definitions().push_back(d);
}

// Compares by identity within one role only, over the sets of all runs, so objects from an earlier
// run of the module's code still count.
bool is_own(PyObject *function, PyObject *Definitions::*role) {
    for (const Definitions &d : definitions())
        if (function == d.*role) return true;
    return false;
}

// Goes through normal attribute lookup, so an override in a subclass or on the instance is what
// gets found, and it then fails the identity test.
bool own_method(py::handle owner, PyObject *name, PyObject *Definitions::*role) {
    PyObject *o = PyObject_GetAttr(owner.ptr(), name);
    if (!o) {
        if (!clear_exception()) throw py::error_already_set();
        return false;  // the plain form meets the error where it needs the method
    }
    py::object found = py::reinterpret_steal<py::object>(o);
    // A static method is looked up as the bare function, with no bound self to check. The other
    // roles must be bound to this very owner and wrap a remembered function.
    if (role == &Definitions::average_path_length) return is_own(o, role);  // a static method
    return PyMethod_Check(o) && PyMethod_GET_SELF(o) == owner.ptr() && is_own(PyMethod_GET_FUNCTION(o), role);
}

PyTypeObject *pristine_node_class(py::handle cls) {
    if (!is_own(cls.ptr(), &Definitions::node_class)) return nullptr;
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    // A replaced allocation or attribute slot means that creating a node or setting its fields
    // could run other code, so such a class is turned down.
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_getattro != PyObject_GenericGetAttr)
        return nullptr;
    // Read from the class's own dict at each call, so an __init__ assigned after the class was
    // defined is noticed.
    PyObject *init = PyDict_GetItemString(type->tp_dict, "__init__");
    if (!init || !is_own(init, &Definitions::node_init)) return nullptr;
    const Names &n = names();
    // A class attribute under a field's name could be a descriptor, such as a property, that
    // intercepts writes meant for the instance.
    for (PyObject *name : {n.split_feature, n.split_value, n.size, n.left, n.right, n.height})
        if (PyDict_GetItem(type->tp_dict, name)) return nullptr;
    return type;
}

// ---------------------------------------------------------------------------
// Matrices
// ---------------------------------------------------------------------------

namespace {
PyTypeObject *numpy_type(const char *module, const char *name) {
    return reinterpret_cast<PyTypeObject *>(glue::import_from(module, name).release().ptr());
}
}  // namespace

PyTypeObject *ndarray_type() {
    static PyTypeObject *type = numpy_type("numpy", "ndarray");  // kept for the process
    return type;
}

PyTypeObject *float64_type() {
    static PyTypeObject *type = numpy_type("numpy", "float64");
    return type;
}

void prepare_native_paths() {
    ndarray_type();
    float64_type();
    legacy_draws::prepare();
}

// Accepts only an exact ndarray of two dimensions holding native doubles or floats; null tells the
// caller that there is no direct view. The buffer stays exported until the Matrix is destroyed,
// which keeps data_ valid.
std::unique_ptr<Matrix> Matrix::of(py::handle X) {
    if (Py_TYPE(X.ptr()) != ndarray_type()) return nullptr;
    std::unique_ptr<Matrix> m(new Matrix());
    // This request asks for strides and format but not for writability, so read-only and
    // non-contiguous arrays pass too.
    if (PyObject_GetBuffer(X.ptr(), &m->view_, PyBUF_RECORDS_RO) < 0) {
        // A null obj tells the destructor that there is no buffer to release.
        m->view_.obj = nullptr;
        if (!clear_exception()) throw py::error_already_set();
        return nullptr;
    }
    const Py_buffer &v = m->view_;
    // The buffer protocol defines a missing format as unsigned bytes, which the tests below then
    // reject.
    const char *format = v.format ? v.format : "B";
    bool f64 = std::strcmp(format, "d") == 0 && v.itemsize == 8;
    bool f32 = std::strcmp(format, "f") == 0 && v.itemsize == 4;
    if (v.ndim != 2 || !(f64 || f32)) return nullptr;  // the destructor releases the buffer
    m->data_ = static_cast<const char *>(v.buf);
    m->rows_ = v.shape[0];
    m->columns_ = v.shape[1];
    // Strides count bytes, not elements: a C-ordered float64 matrix with 3 columns has row stride
    // 24 and column stride 8, and its transpose has them swapped.
    m->row_stride_ = v.strides[0];
    m->column_stride_ = v.strides[1];
    m->single_ = f32;
    return m;
}

Matrix::~Matrix() {
    if (view_.obj) PyBuffer_Release(&view_);
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

py::handle integer_constant(long value) {
    // These references are never dropped, so callers get a borrowed handle that stays valid;
    // values other than 0, 1 and 100 throw.
    static const py::handle zero = PyLong_FromLong(0), one = PyLong_FromLong(1), hundred = PyLong_FromLong(100);
    switch (value) {
    case 0: return zero;
    case 1: return one;
    case 100: return hundred;
    }
    throw std::logic_error("no such integer constant");
}

py::object shape_entry(py::handle X, Py_ssize_t index) {
    py::object shape = attr(X, names().shape);
    py::object i = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(index));
    return glue::checked(PyObject_GetItem(shape.ptr(), i.ptr()));
}

// Reads an exact int within [-bound, bound] into out; with bound 10, -10 passes and 11 does not.
// Bools and other int subclasses are refused, and out is left untouched whenever the result is
// false.
bool small_int(PyObject *value, std::int64_t bound, std::int64_t &out) {
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also a legitimate value, so it counts as a failure only when an error is pending.
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    if (v > bound || v < -bound) return false;
    out = v;
    return true;
}

// Must be called with an exception set. KeyboardInterrupt and SystemExit do not derive from
// Exception, so they stay pending and false tells the caller to throw them on.
bool clear_exception() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

void require_dict(py::handle value, const char *parameter) {
    // Dict subclasses are refused as well, since the check is on the exact type.
    if (PyDict_CheckExact(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 PyDict_Type.tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// Gives back the levels still held when an exception skips the matching leave calls, so the
// interpreter's recursion count balances.
RecursionLevels::~RecursionLevels() {
    for (; depth_ > 0; --depth_) Py_LeaveRecursiveCall();
}

void RecursionLevels::enter() {
    // A refused entry holds no level, so the count goes up only after success.
    if (Py_EnterRecursiveCall("")) throw py::error_already_set();
    ++depth_;
}

void RecursionLevels::leave() {
    if (depth_ == 0) return;
    Py_LeaveRecursiveCall();
    --depth_;
}

}  // namespace splitwood
