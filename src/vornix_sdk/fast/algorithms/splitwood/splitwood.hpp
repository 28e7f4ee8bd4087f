// vornix_sdk.fast.algorithms.splitwood: the isolation forest; what its sources
// (training.cpp, scoring.cpp, mapping.cpp, module.cpp) share.
//
// Every method keeps the behaviour of its plain NumPy form; the native paths
// below are taken only where they give that same behaviour: the forest's own
// methods (not a subclass's), NumPy's own legacy generator, float64 or
// float32 matrices, and the module's own node class.  Anything else runs the
// plain form through the interpreter.
#pragma once

#include "vornix/glue.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace splitwood {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Names and the module's own definitions
// ---------------------------------------------------------------------------

// Interned attribute names (made once, kept for the process).
struct Names {
    PyObject *split_feature, *split_value, *size, *left, *right, *height;
    PyObject *n_estimators, *max_samples, *contamination, *random_state, *trees, *threshold_;
    PyObject *to_dict, *from_dict, *build_tree, *sample_feature_range, *compute_path_length, *average_path_length;
    PyObject *shape, *append;
};
const Names &names();

// The objects one run of the module's code defines.  The module's code runs
// once on import and once more for the demonstration program, so there may
// be two sets; either counts as the module's own.
struct Definitions {
    PyObject *node_class = nullptr;
    PyObject *node_init = nullptr;
    PyObject *node_to_dict = nullptr;
    PyObject *node_from_dict = nullptr;
    PyObject *sample_feature_range = nullptr;
    PyObject *build_tree = nullptr;
    PyObject *compute_path_length = nullptr;
    PyObject *average_path_length = nullptr;
};
void remember(const Definitions &definitions);  // the references are kept for the process

// True when `function` is the module's own definition of that role.
bool is_own(PyObject *function, PyObject *Definitions::*role);

// True when `owner.name` (an instance's method, a class method bound to a
// class, a static method) is the module's own function of that role, bound
// to `owner` where it is a method: no subclass or instance attribute in its
// place.  False when the lookup fails (the plain form then meets the error).
bool own_method(py::handle owner, PyObject *name, PyObject *Definitions::*role);

// The node class, when it is one the module defined and it still makes plain
// instances: its __init__, __new__ and __setattr__ are the original ones and
// no node attribute is a class attribute.  Null otherwise.
PyTypeObject *pristine_node_class(py::handle cls);

// ---------------------------------------------------------------------------
// Matrices
// ---------------------------------------------------------------------------

// A two-dimensional float64 or float32 NumPy array in native byte order, as
// native code reads it.  Holds the array's buffer (which keeps the array from
// being resized) while it lives.
class Matrix {
public:
    // The view of X, or null when X is not exactly such an ndarray.
    static std::unique_ptr<Matrix> of(py::handle X);
    ~Matrix();
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;

    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t columns() const { return columns_; }
    bool single_precision() const { return single_; }
    Py_ssize_t column_stride() const { return column_stride_; }  // bytes from one element of a row to the next

    // The element at (row, column) in X's element type (the address may be unaligned).
    template <class Elem>
    Elem at(Py_ssize_t row, Py_ssize_t column) const {
        return in_row<Elem>(row_start(row), column);
    }
    const char *row_start(Py_ssize_t row) const { return data_ + row * row_stride_; }
    template <class Elem>
    Elem in_row(const char *row, Py_ssize_t column) const {
        Elem value;
        std::memcpy(&value, row + column * column_stride_, sizeof value);
        return value;
    }

private:
    Matrix() = default;
    Py_buffer view_{};
    const char *data_ = nullptr;
    Py_ssize_t rows_ = 0, columns_ = 0, row_stride_ = 0, column_stride_ = 0;
    bool single_ = false;
};

// The ndarray type and NumPy's float64 scalar type, as NumPy defines them
// (not as a rebound `np` names them).  Looked up when the module loads
// (prepare_native_paths), as is what the legacy draws compare with.
PyTypeObject *ndarray_type();
PyTypeObject *float64_type();

// Looks up what the native paths compare with, once, while the module loads
// (so that no call waits for another thread's first look-up).
void prepare_native_paths();

// A double rounded to float32 as IEEE arithmetic (and NumPy's cast) rounds
// it, values beyond float32's range included (those become infinite).
inline float to_float32(double value) {
    constexpr double largest = 3.4028234663852886e38;     // FLT_MAX
    constexpr double overflows = 3.4028235677973366e38;   // FLT_MAX + half its last place: rounds to infinity
    if (value >= overflows) return std::numeric_limits<float>::infinity();
    if (value <= -overflows) return -std::numeric_limits<float>::infinity();
    if (value > largest) return static_cast<float>(largest);
    if (value < -largest) return -static_cast<float>(largest);
    return static_cast<float>(value);  // NaN stays NaN
}

// ---------------------------------------------------------------------------
// Small interpreter helpers
// ---------------------------------------------------------------------------

// obj.name (interned name); the error passes.
inline py::object attr(py::handle obj, PyObject *name) { return glue::checked(PyObject_GetAttr(obj.ptr(), name)); }
inline void set_attr(py::handle obj, PyObject *name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// The interpreter's integers 0, 1 and 100 (kept for the process).
py::handle integer_constant(long value);

// X.shape[index]
py::object shape_entry(py::handle X, Py_ssize_t index);

// An exact built-in integer's value when it fits in [-bound, bound].
bool small_int(PyObject *value, std::int64_t bound, std::int64_t &out);

// Clears the pending error when it belongs to the Exception family and
// returns true; an interrupt or an exit request stays pending (false).
bool clear_exception();

// Runs body(); true when it raised an error of the Exception family (which
// is dropped), false when it succeeded.  An interrupt or an exit request is
// raised again.
template <class Body>
bool fails(Body &&body) {
    return glue::exception_from(body).has_value();
}

// TypeError "Argument 'node_dict' has incorrect type (expected dict, got ...)"
// unless `value` is exactly a dict, as the exact-typed parameter refuses it.
void require_dict(py::handle value, const char *parameter);

// The thread's recursion depth, entered level by level for nesting that runs
// in a loop rather than on the C stack; every entered level is left again
// when this goes out of scope.
class RecursionLevels {
public:
    RecursionLevels() = default;
    ~RecursionLevels();
    RecursionLevels(const RecursionLevels &) = delete;
    RecursionLevels &operator=(const RecursionLevels &) = delete;
    void enter();  // RecursionError past the interpreter's limit
    void leave();
    std::size_t depth() const { return depth_; }

private:
    std::size_t depth_ = 0;
};

// Scratch buffers of type T kept between calls, so that repeated calls do
// not map fresh memory each time: taken from a small pool (or made) on
// construction and given back, cleared, on destruction; both with the GIL
// held.  T has clear() and retained() (its capacity in elements).
template <class T>
class Scratch {
public:
    Scratch() {
        auto &free = pool();
        if (free.empty()) {
            value_ = std::make_unique<T>();
        } else {
            value_ = std::move(free.back());
            free.pop_back();
        }
    }
    ~Scratch() {
        value_->clear();
        auto &free = pool();
        if (value_->retained() <= kRetainedAtMost && free.size() < 4) free.push_back(std::move(value_));
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    T &operator*() const { return *value_; }
    T *operator->() const { return value_.get(); }

private:
    static constexpr std::size_t kRetainedAtMost = std::size_t(1) << 17;
    static std::vector<std::unique_ptr<T>> &pool() {
        static auto *free = new std::vector<std::unique_ptr<T>>();  // kept for the process
        return *free;
    }
    std::unique_ptr<T> value_;
};

// The cyclic collector paused while it lives (the state before is put back).
class CollectorPaused {
public:
    CollectorPaused() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPaused() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused &) = delete;
    CollectorPaused &operator=(const CollectorPaused &) = delete;

private:
    int was_enabled_;
};

// ---------------------------------------------------------------------------
// Flat tables of the trees, kept for a forest's scoring (scoring.cpp)
// ---------------------------------------------------------------------------

// A node as fit's native grower makes it, before it becomes an object.
struct Record {
    std::int64_t feature;  // negative: a leaf
    double split;
    std::int64_t size, height;
    std::size_t left, right;  // indices of the children's records
};

// Drops the tables kept for `forest` (its trees are being replaced).
void forget_tables(py::handle forest);

// Keeps the table of the tree at `position` of forest.trees that fit just
// made: the nodes nodes[0, count), made from records[0, count) (children
// first, the root last), whose children's indices count from `first`.
void keep_grown_table(py::handle forest, std::size_t position, const Record *records, std::size_t first,
                      const py::object *nodes, std::size_t count);

// Reads the trees of forest.trees as they are and keeps their tables.
void keep_tables(py::handle forest);

// ---------------------------------------------------------------------------
// The methods
// ---------------------------------------------------------------------------

// training.cpp
void node_init(py::object self, py::object split_feature, py::object split_value, py::object size, py::object left,
               py::object right, py::object height);
void forest_init(py::object self, py::object n_estimators, py::object max_samples, double contamination,
                 py::object random_state);
py::object sample_feature_range(py::object self, py::object X, py::object rng);
py::object build_tree(py::object self, py::object X, py::int_ height, py::int_ max_height, py::object rng);
py::object fit(py::object self, py::object X);

// scoring.cpp
py::object average_path_length(py::int_ n_samples);
py::object compute_path_length(py::object self, py::object X, py::object tree);
py::object decision_function(py::object self, py::object X);
py::object predict(py::object self, py::object X);

// mapping.cpp
py::object node_to_dict(py::object self);
py::object node_from_dict(py::object cls, py::dict node_dict);
py::object forest_to_dict(py::object self);
py::object forest_from_dict(py::object cls, py::dict model_dict);

}  // namespace splitwood
