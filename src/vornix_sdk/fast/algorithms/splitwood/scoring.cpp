// Scoring: _average_path_length, _compute_path_length, decision_function and
// predict.
//
// The native path reads each tree once per call into a flat copy (each node
// object's attributes read once, the nodes' path-length corrections computed
// once per distinct size) and then descends every row without the GIL.  A
// node the copy cannot stand for (a value of another type, a missing
// attribute, a walk deeper than the recursion limit) sends the rows of that
// tree through the plain form, which meets the node exactly as it would have:
// so the error raised, if any, is the first one in the plain form's order.
#include "splitwood.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>
#include <unordered_map>

namespace splitwood {

namespace {

py::handle one() {
    static const py::handle value = PyLong_FromLong(1);
    return value;
}

bool compare(py::handle a, py::handle b, int op) {
    return glue::truthy(glue::checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

[[noreturn]] void raise_too_deep() {
    glue::raise(PyExc_RecursionError, "maximum recursion depth exceeded while descending a tree");
}

// The interpreter's recursion limit, which bounds every walk down a tree.
std::size_t walk_limit() { return static_cast<std::size_t>(std::max(Py_GetRecursionLimit(), 0)); }

// ---------------------------------------------------------------------------
// The plain form
// ---------------------------------------------------------------------------

// 2.0 * (np.log(n - 1) + np.euler_gamma) - 2.0 * (n - 1) / n, for n > 1.
py::object correction_of(py::handle n) {
    py::object np = glue::global("np");
    static const py::handle two = PyFloat_FromDouble(2.0);
    py::object n_less_one = glue::checked(PyNumber_Subtract(n.ptr(), one().ptr()));
    py::object log = np.attr("log")(n_less_one);
    py::object sum = glue::checked(PyNumber_Add(log.ptr(), np.attr("euler_gamma").ptr()));
    py::object first = glue::checked(PyNumber_Multiply(two.ptr(), sum.ptr()));
    py::object scaled = glue::checked(PyNumber_Multiply(two.ptr(), n_less_one.ptr()));
    py::object second = glue::checked(PyNumber_TrueDivide(scaled.ptr(), n.ptr()));
    return glue::checked(PyNumber_Subtract(first.ptr(), second.ptr()));
}

// _compute_path_length's loop through the interpreter, on any X and any tree.
py::object plain_path_lengths(py::handle self, py::handle X, py::handle tree) {
    const Names &n = names();
    py::object n_samples = shape_entry(X, 0);
    py::object paths = glue::global("np").attr("zeros")(n_samples);
    const std::size_t limit = walk_limit();
    for (py::handle i : py::module_::import("builtins").attr("range")(n_samples)) {
        py::object node = py::reinterpret_borrow<py::object>(tree);
        py::object path_length = attr(node, n.height);
        std::size_t depth = 0;
        while (!attr(node, n.left).is_none() && !attr(node, n.right).is_none()) {
            if (++depth > limit) raise_too_deep();
            py::object value = X[py::make_tuple(i, attr(node, n.split_feature))];
            node = compare(value, attr(node, n.split_value), Py_LT) ? attr(node, n.left) : attr(node, n.right);
            path_length = attr(node, n.height);
        }
        py::object correction = attr(self, n.average_path_length)(attr(node, n.size));
        py::object length = glue::checked(PyNumber_Add(path_length.ptr(), correction.ptr()));
        if (PyObject_SetItem(paths.ptr(), i.ptr(), length.ptr()) < 0) throw py::error_already_set();
    }
    return paths;
}

// ---------------------------------------------------------------------------
// The flat copy of the trees
// ---------------------------------------------------------------------------

// The path-length correction (_average_path_length) per node size, each
// distinct size computed once per call with NumPy's log.
class Corrections {
public:
    // The correction as a double, or nullopt where the plain form is needed.
    std::optional<double> of(std::int64_t size) {
        if (size <= 1) return 0.0;
        if (size < kDirect) {
            if (!direct_known_[size]) {
                direct_[size] = compute(size);
                direct_known_[size] = true;
            }
            return direct_[size];
        }
        auto [it, inserted] = other_.try_emplace(size);
        if (inserted) it->second = compute(size);
        return it->second;
    }

private:
    static constexpr std::int64_t kDirect = 4096;

    static std::optional<double> compute(std::int64_t size) {
        PyObject *value = nullptr;
        try {
            py::object c = correction_of(py::int_(size));
            value = c.ptr();
            // float, or NumPy's float64: added to a height as a double.
            if (PyFloat_Check(value) && (PyFloat_CheckExact(value) || PyObject_TypeCheck(value, float64_type())))
                return PyFloat_AS_DOUBLE(value);
            return std::nullopt;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    }
    static PyTypeObject *float64_type() {
        static PyTypeObject *type =
            reinterpret_cast<PyTypeObject *>(glue::import_from("numpy", "float64").release().ptr());
        return type;
    }

    std::vector<std::optional<double>> direct_ = std::vector<std::optional<double>>(kDirect);
    std::vector<bool> direct_known_ = std::vector<bool>(kDirect);
    std::unordered_map<std::int64_t, std::optional<double>> other_;
};

struct FlatNode {
    enum Kind : std::uint8_t { inner, stop, odd };
    double value = 0.0;  // inner: the split value; stop: the row's path length
    float value32 = 0.0f;  // inner: the split value as float32 data compares with it
    Kind kind = odd;
    Py_ssize_t column = 0;
    std::int32_t left = -1, right = -1;
};

// The trees of one call, flat.  Node objects are told apart by identity (a
// node shared by two parents, or its own descendant, is read once); they are
// kept alive while the copy lives.
class FlatTrees {
public:
    FlatTrees(const Matrix &x, Corrections &corrections) : x_(x), corrections_(corrections) {}

    // Copies the tree (as far as it is not yet copied); returns its root's index.
    std::int32_t add_tree(py::handle root) {
        std::int32_t index = add(root.ptr());
        while (!pending_.empty()) {
            std::int32_t next = pending_.back();
            pending_.pop_back();
            read(next);
        }
        return index;
    }

    // The path length of one row down the tree from `root`; false where the
    // row meets a node the copy does not stand for, or walks too deep.
    template <class Elem>
    bool descend(std::int32_t root, Py_ssize_t row, std::size_t limit, double &length) const {
        const FlatNode *nodes = nodes_.data();
        std::int32_t at = root;
        for (std::size_t depth = 0;; ) {
            const FlatNode &node = nodes[at];
            if (node.kind == FlatNode::stop) {
                length = node.value;
                return true;
            }
            if (node.kind == FlatNode::odd || ++depth > limit) return false;
            const Elem split = std::is_same_v<Elem, float> ? node.value32 : static_cast<Elem>(node.value);
            at = x_.at<Elem>(row, node.column) < split ? node.left : node.right;
        }
    }

private:
    std::int32_t add(PyObject *node) {
        auto [it, inserted] = index_.try_emplace(node, static_cast<std::int32_t>(nodes_.size()));
        if (inserted) {
            if (nodes_.size() >= static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
            nodes_.emplace_back();
            objects_.push_back(py::reinterpret_borrow<py::object>(node));
            pending_.push_back(it->second);
        }
        return it->second;
    }

    // node.name, or null where reading it fails (the plain form meets that).
    static py::object read_attr(py::handle node, PyObject *name) {
        PyObject *value = PyObject_GetAttr(node.ptr(), name);
        if (!value && !clear_exception()) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }

    // Reads the node's attributes as the descent would: its height, its
    // children, then either its split or its size.
    void read(std::int32_t index) {
        const Names &n = names();
        py::handle node = objects_[static_cast<std::size_t>(index)];
        FlatNode flat;
        py::object height = read_attr(node, n.height);
        py::object left = height ? read_attr(node, n.left) : py::object();
        py::object right = left && !left.is_none() ? read_attr(node, n.right) : py::object();
        if (!height || !left || (!left.is_none() && !right)) return;  // stays odd
        if (!left.is_none() && !right.is_none()) {
            py::object feature = read_attr(node, n.split_feature);
            py::object split = feature ? read_attr(node, n.split_value) : py::object();
            if (split && read_split(feature, split, flat)) {
                flat.kind = FlatNode::inner;
                flat.left = add(left.ptr());
                flat.right = add(right.ptr());
            }
        } else if (py::object size = read_attr(node, n.size)) {
            std::int64_t h = 0, s = 0;
            if (small_int(height.ptr(), kBound, h) && small_int(size.ptr(), kBound, s)) {
                if (std::optional<double> correction = corrections_.of(s)) {
                    flat.kind = FlatNode::stop;
                    flat.value = static_cast<double>(h) + *correction;
                }
            }
        }
        nodes_[static_cast<std::size_t>(index)] = flat;
    }

    // An integer column index X takes (negative ones count from the end) and
    // a float split value; for float32 data, one that the cast to float32
    // keeps finite (NumPy warns of the overflow otherwise).
    bool read_split(const py::object &feature, const py::object &split, FlatNode &flat) const {
        std::int64_t column = 0;
        const std::int64_t columns = x_.columns();
        if (!small_int(feature.ptr(), kBound, column) || column >= columns || column < -columns) return false;
        if (!PyFloat_CheckExact(split.ptr())) return false;
        flat.column = static_cast<Py_ssize_t>(column < 0 ? column + columns : column);
        flat.value = PyFloat_AS_DOUBLE(split.ptr());
        if (x_.single_precision()) {
            if (std::isfinite(flat.value) && std::fabs(flat.value) > static_cast<double>(FLT_MAX)) {
                // Values just above the largest float32 still round to it.
                float cast = static_cast<float>(flat.value);
                if (std::isinf(cast)) return false;
            }
            flat.value32 = static_cast<float>(flat.value);
        }
        return true;
    }

    static constexpr std::int64_t kBound = std::int64_t(1) << 62;

    const Matrix &x_;
    Corrections &corrections_;
    std::vector<FlatNode> nodes_;
    std::vector<py::object> objects_;
    std::unordered_map<PyObject *, std::int32_t> index_;
    std::vector<std::int32_t> pending_;
};

// A one-dimensional float64 array (np.zeros' result) written natively.
class OutputVector {
public:
    static std::unique_ptr<OutputVector> of(py::handle array, Py_ssize_t length) {
        std::unique_ptr<OutputVector> v(new OutputVector());
        if (PyObject_GetBuffer(array.ptr(), &v->view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
            v->view_.obj = nullptr;
            if (!clear_exception()) throw py::error_already_set();
            return nullptr;
        }
        const Py_buffer &b = v->view_;
        if (b.ndim != 1 || b.shape[0] != length || b.itemsize != 8 || !b.format || std::strcmp(b.format, "d") != 0)
            return nullptr;
        return v;
    }
    ~OutputVector() {
        if (view_.obj) PyBuffer_Release(&view_);
    }
    double *data() const { return static_cast<double *>(view_.buf); }

private:
    OutputVector() = default;
    Py_buffer view_{};
};

// Path lengths of every row in one tree into `out`; false where a row needs the plain form.
template <class Elem>
bool tree_lengths(const FlatTrees &flat, std::int32_t root, Py_ssize_t rows, double *out) {
    const std::size_t limit = walk_limit();
    py::gil_scoped_release no_gil;
    for (Py_ssize_t row = 0; row < rows; ++row)
        if (!flat.descend<Elem>(root, row, limit, out[row])) return false;
    return true;
}

// Each row's sum of path lengths over the trees, in the trees' order; false
// where a row needs the plain form.
template <class Elem>
bool summed_lengths(const FlatTrees &flat, const std::vector<std::int32_t> &roots, Py_ssize_t rows, double *out) {
    const std::size_t limit = walk_limit();
    py::gil_scoped_release no_gil;
    for (Py_ssize_t row = 0; row < rows; ++row) {
        double sum = 0.0;
        for (std::int32_t root : roots) {
            double length;
            if (!flat.descend<Elem>(root, row, limit, length)) return false;
            sum += length;
        }
        out[row] = sum;
    }
    return true;
}

template <class Elem>
py::object native_path_lengths(py::handle self, py::handle X, const Matrix &x, py::handle tree) {
    py::object paths = glue::global("np").attr("zeros")(shape_entry(X, 0));
    std::unique_ptr<OutputVector> out = OutputVector::of(paths, x.rows());
    if (!out) return plain_path_lengths(self, X, tree);
    if (x.rows() == 0) return paths;
    Corrections corrections;
    FlatTrees flat(x, corrections);
    std::int32_t root = flat.add_tree(tree);
    if (!tree_lengths<Elem>(flat, root, x.rows(), out->data())) return plain_path_lengths(self, X, tree);
    return paths;
}

// decision_function's step 3 natively: scores += path lengths, tree by tree.
template <class Elem>
void add_native_lengths(py::handle self, py::handle X, const Matrix &x, py::handle trees, py::object &scores,
                        const OutputVector &out) {
    const Py_ssize_t rows = x.rows();
    std::vector<py::object> tree_list;
    for (py::handle tree : trees) tree_list.push_back(py::reinterpret_borrow<py::object>(tree));
    if (rows == 0) return;
    Corrections corrections;
    FlatTrees flat(x, corrections);
    std::vector<std::int32_t> roots;
    roots.reserve(tree_list.size());
    for (const py::object &tree : tree_list) roots.push_back(flat.add_tree(tree));
    if (summed_lengths<Elem>(flat, roots, rows, out.data())) return;

    // Some row meets a node that needs the plain form: tree by tree in order,
    // natively where every row can, else through the plain form.
    std::fill(out.data(), out.data() + rows, 0.0);
    std::vector<double> lengths(static_cast<std::size_t>(rows));
    for (std::size_t t = 0; t < tree_list.size(); ++t) {
        if (tree_lengths<Elem>(flat, roots[t], rows, lengths.data())) {
            for (Py_ssize_t row = 0; row < rows; ++row) out.data()[row] += lengths[static_cast<std::size_t>(row)];
        } else {
            py::object paths = plain_path_lengths(self, X, tree_list[t]);
            scores = glue::checked(PyNumber_InPlaceAdd(scores.ptr(), paths.ptr()));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The methods
// ---------------------------------------------------------------------------

py::object average_path_length(py::int_ n_samples) {
    if (compare(n_samples, one(), Py_LE)) return py::float_(0.0);
    return correction_of(n_samples);
}

py::object compute_path_length(py::object self, py::object X, py::object tree) {
    std::unique_ptr<Matrix> x = Matrix::of(X);
    if (x && own_method(self, names().average_path_length, &Definitions::average_path_length))
        return x->single_precision() ? native_path_lengths<float>(self, X, *x, tree)
                                     : native_path_lengths<double>(self, X, *x, tree);
    return plain_path_lengths(self, X, tree);
}

py::object decision_function(py::object self, py::object X) {
    const Names &n = names();
    Py_ssize_t tree_count = PyObject_Length(attr(self, n.trees).ptr());
    if (tree_count < 0) throw py::error_already_set();
    if (tree_count == 0) glue::raise(PyExc_ValueError, "Call fit() before decision_function()");
    py::object np = glue::global("np");
    py::object scores = np.attr("zeros")(shape_entry(X, 0));

    std::unique_ptr<Matrix> x = Matrix::of(X);
    std::unique_ptr<OutputVector> out;
    if (x && own_method(self, n.compute_path_length, &Definitions::compute_path_length) &&
        own_method(self, n.average_path_length, &Definitions::average_path_length) &&
        (out = OutputVector::of(scores, x->rows()))) {
        if (x->single_precision())
            add_native_lengths<float>(self, X, *x, attr(self, n.trees), scores, *out);
        else
            add_native_lengths<double>(self, X, *x, attr(self, n.trees), scores, *out);
    } else {
        for (py::handle tree : attr(self, n.trees)) {
            py::object paths = attr(self, n.compute_path_length)(X, tree);
            scores = glue::checked(PyNumber_InPlaceAdd(scores.ptr(), paths.ptr()));
        }
    }
    out.reset();
    x.reset();

    tree_count = PyObject_Length(attr(self, n.trees).ptr());
    if (tree_count < 0) throw py::error_already_set();
    scores = glue::checked(PyNumber_TrueDivide(scores.ptr(), py::int_(tree_count).ptr()));
    // A float max_samples is a share of the training rows: the rows each tree
    // was grown on (its root's size) stand in for it.
    py::object rows_per_tree = attr(self, n.max_samples);
    if (PyFloat_Check(rows_per_tree.ptr())) {
        py::object first = attr(self, n.trees)[py::int_(0)];
        rows_per_tree = attr(first, n.size);
    }
    py::object divisor = attr(self, n.average_path_length)(rows_per_tree);
    scores = glue::checked(PyNumber_TrueDivide(scores.ptr(), divisor.ptr()));
    return glue::checked(PyNumber_Negative(scores.ptr()));
}

py::object predict(py::object self, py::object X) {
    const Names &n = names();
    py::object scores = self.attr("decision_function")(X);
    py::object np = glue::global("np");
    if (attr(self, n.threshold_).is_none()) {
        static const py::handle hundred = PyLong_FromLong(100);
        py::object share = glue::checked(PyNumber_Subtract(one().ptr(), attr(self, n.contamination).ptr()));
        py::object q = glue::checked(PyNumber_Multiply(hundred.ptr(), share.ptr()));
        set_attr(self, n.threshold_, np.attr("percentile")(scores, q));
    }
    py::object outlying = glue::checked(PyObject_RichCompare(scores.ptr(), attr(self, n.threshold_).ptr(), Py_LE));
    return np.attr("where")(outlying, -1, 1);
}

}  // namespace splitwood
