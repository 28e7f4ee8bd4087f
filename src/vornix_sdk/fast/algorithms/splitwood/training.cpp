// Training: the constructors, _sample_feature_range, _build_tree and fit.
//
// The native path grows trees on row indices into X (no row copies), draws
// from the generator's bit stream without the GIL and makes the nodes
// afterwards, in one go per batch of trees.  It keeps the plain form's draws,
// in its order, and its trees, value for value.
#include "splitwood.hpp"
#include "vornix_sdk/fast/algorithms/legacy_draws.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <type_traits>

using namespace pybind11::literals;

namespace splitwood {

using legacy_draws::BitStream;
using legacy_draws::NativeGenerator;

namespace {

// Heights and height limits the native path takes (their sums stay exact).
constexpr std::int64_t kHeightBound = std::int64_t(1) << 61;

[[noreturn]] void raise_range_error() { glue::raise(PyExc_OverflowError, "Range exceeds valid bounds"); }

// feature, x_max, x_min = value  (the interpreter's unpacking, with its errors).
std::array<py::object, 3> unpack3(py::handle value) {
    PyObject *v = value.ptr();
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 3) {
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 1)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 2))};
    }
    PyObject *it = PyObject_GetIter(v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    std::array<py::object, 3> items;
    for (int i = 0; i < 3; ++i) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

py::object node_class() { return glue::global("IsolationTreeNode"); }

// ---------------------------------------------------------------------------
// The plain form (any matrix, any generator, subclasses' methods)
// ---------------------------------------------------------------------------

py::object plain_build_tree(py::handle self, py::handle X, py::handle height, py::handle max_height, py::handle rng) {
    const Names &n = names();
    py::object n_samples = shape_entry(X, 0);
    const py::handle one = integer_constant(1), zero = integer_constant(0);
    auto leaf = [&] { return node_class()("size"_a = n_samples, "height"_a = height); };
    if (glue::compare(height, max_height, Py_GE) || glue::compare(n_samples, one, Py_LE)) return leaf();

    auto [feature, x_max, x_min] = unpack3(attr(self, n.sample_feature_range)(X, rng));
    if (glue::compare(x_max, x_min, Py_EQ)) return leaf();
    py::object split_value = rng.attr("uniform")(x_min, x_max);
    py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), feature)];
    py::object mask = glue::checked(PyObject_RichCompare(column.ptr(), split_value.ptr(), Py_LT));
    py::object X_left = X[mask];
    py::object X_right = X[glue::checked(PyNumber_Invert(mask.ptr()))];
    if (glue::compare(shape_entry(X_left, 0), zero, Py_EQ) || glue::compare(shape_entry(X_right, 0), zero, Py_EQ))
        return leaf();

    py::object below = glue::checked(PyNumber_Add(height.ptr(), one.ptr()));
    py::object left = attr(self, n.build_tree)(X_left, below, max_height, rng);
    py::object right = attr(self, n.build_tree)(X_right, below, max_height, rng);
    return node_class()("split_feature"_a = feature, "split_value"_a = split_value, "size"_a = n_samples,
                        "left"_a = left, "right"_a = right, "height"_a = height);
}

// ---------------------------------------------------------------------------
// The native grower
// ---------------------------------------------------------------------------

// Records kept from call to call (see Scratch).
struct RecordBuffer {
    std::vector<Record> records;
    void clear() { records.clear(); }
    std::size_t retained() const { return records.capacity(); }
};

// Collects the nodes as records (no interpreter object is touched: runs
// without the GIL).  Records come children first, the root last.
struct RecordSink {
    using Id = std::size_t;
    std::vector<Record> &out;
    std::size_t depth = 0, deepest = 0;

    Id leaf(std::int64_t size, std::int64_t height) {
        out.push_back(Record{-1, 0.0, size, height, 0, 0});
        return out.size() - 1;
    }
    Id inner(std::int64_t feature, double split, std::int64_t size, Id left, Id right, std::int64_t height) {
        out.push_back(Record{feature, split, size, height, left, right});
        return out.size() - 1;
    }
    void enter() { deepest = std::max(deepest, ++depth); }
    void leave() { --depth; }
};

// Makes each node at once through the node class looked up at that moment,
// with the plain form's keywords (with the GIL: the class is not the
// module's own).  The generator's lock is let go while the class runs.
struct CallSink {
    using Id = py::object;
    NativeGenerator::Locked &locked;
    RecursionLevels levels;

    Id leaf(std::int64_t size, std::int64_t height) {
        py::object cls = node_class();
        locked.release();
        py::object node = cls("size"_a = size, "height"_a = height);
        locked.acquire();
        return node;
    }
    Id inner(std::int64_t feature, double split, std::int64_t size, const Id &left, const Id &right,
             std::int64_t height) {
        py::object cls = node_class();
        locked.release();
        py::object node = cls("split_feature"_a = feature, "split_value"_a = split, "size"_a = size, "left"_a = left,
                              "right"_a = right, "height"_a = height);
        locked.acquire();
        return node;
    }
    void enter() { levels.enter(); }
    void leave() { levels.leave(); }
};

// Grows one tree as the plain form's _build_tree does, on the rows of X
// listed in `rows` (X_sample's rows, in its order), depth first, left before
// right, with an explicit stack.  The draws and the split comparisons are
// made in X's element type Elem.
template <class Elem, class Sink>
class Grower {
public:
    Grower(const Matrix &x, BitStream bits, std::int64_t max_height, Sink &sink)
        : x_(x), bits_(bits), max_height_(max_height), sink_(sink) {}

    // False when a split range is not finite (the OverflowError to raise).
    bool grow(std::vector<Py_ssize_t> &rows, std::int64_t height, typename Sink::Id &root) {
        rows_ = rows.data();
        scratch_.resize(rows.size());
        column_.resize(rows.size());
        stack_.clear();
        LevelsLeft levels{sink_, 0};
        stack_.push_back(Frame{0, static_cast<Py_ssize_t>(rows.size()), 0, height, 0, 0.0, 0, {}});
        typename Sink::Id done{};
        while (!stack_.empty()) {
            Frame &f = stack_.back();
            if (f.stage == 0) {
                const Py_ssize_t count = f.hi - f.lo;
                if (f.height >= max_height_ || count <= 1) {
                    done = sink_.leaf(count, f.height);
                    finish(levels);
                    continue;
                }
                const std::int64_t feature = bits_.below(x_.columns());
                Elem lo, hi;
                if (!column_range(f.lo, f.hi, feature, lo, hi)) return false;  // a NaN: the range is NaN
                // column_ holds the node's values of the feature from here on.
                if (hi == lo) {
                    done = sink_.leaf(count, f.height);
                    finish(levels);
                    continue;
                }
                std::optional<double> split = bits_.uniform(static_cast<double>(lo), static_cast<double>(hi));
                if (!split) return false;
                const Py_ssize_t mid = partition(f.lo, f.hi, as_elem(*split));
                if (mid == f.lo || mid == f.hi) {
                    done = sink_.leaf(count, f.height);
                    finish(levels);
                    continue;
                }
                f.feature = feature;
                f.split = *split;
                f.mid = mid;
                f.stage = 1;
                push_child(levels, f.lo, mid, f.height + 1);
            } else if (f.stage == 1) {
                f.left = std::move(done);
                f.stage = 2;
                push_child(levels, f.mid, f.hi, f.height + 1);
            } else {
                typename Sink::Id right = std::move(done);
                done = sink_.inner(f.feature, f.split, f.hi - f.lo, f.left, right, f.height);
                finish(levels);
            }
        }
        root = std::move(done);
        return true;
    }

private:
    struct Frame {
        Py_ssize_t lo, hi, mid;
        std::int64_t height, feature;
        double split;
        int stage;  // 0: not split yet; 1: growing the left subtree; 2: the right one
        typename Sink::Id left;
    };
    // The nesting levels entered into the sink, left however growing ends.
    struct LevelsLeft {
        Sink &sink;
        std::size_t entered;
        ~LevelsLeft() {
            for (; entered > 0; --entered) sink.leave();
        }
    };

    void push_child(LevelsLeft &levels, Py_ssize_t lo, Py_ssize_t hi, std::int64_t height) {
        sink_.enter();
        ++levels.entered;
        stack_.push_back(Frame{lo, hi, 0, height, 0, 0.0, 0, {}});  // may invalidate references to frames
    }
    void finish(LevelsLeft &levels) {
        stack_.pop_back();
        if (!stack_.empty()) {
            sink_.leave();
            --levels.entered;
        }
    }

    // The split value as X's elements compare with it (a float32 split for float32 data).
    static Elem as_elem(double split) {
        if constexpr (std::is_same_v<Elem, float>)
            return to_float32(split);
        else
            return split;
    }

    // NumPy's max and min of the column over the node's rows (the values
    // kept in column_ for the partition); false when one is NaN.
    bool column_range(Py_ssize_t lo, Py_ssize_t hi, std::int64_t feature, Elem &min, Elem &max) {
        Elem *values = column_.data();
        for (Py_ssize_t k = lo; k < hi; ++k) values[k - lo] = x_.at<Elem>(rows_[k], feature);
        Elem first = values[0];
        if (first != first) return false;
        min = max = first;
        for (Py_ssize_t k = 1; k < hi - lo; ++k) {
            Elem v = values[k];
            if (v != v) return false;
            if (v < min) min = v;
            if (v > max) max = v;
        }
        return true;
    }

    // Rows whose value is below the split first, then the others, each in
    // their order; returns where the second part starts.
    Py_ssize_t partition(Py_ssize_t lo, Py_ssize_t hi, Elem split) {
        Py_ssize_t below = lo;
        std::size_t rest = 0;
        const Elem *values = column_.data();
        for (Py_ssize_t k = lo; k < hi; ++k) {  // without branches: the comparisons are coin flips
            const Py_ssize_t row = rows_[k];
            const bool is_below = values[k - lo] < split;
            rows_[below] = row;  // below <= k: only places already read are written
            scratch_[rest] = row;
            below += is_below;
            rest += !is_below;
        }
        std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(rest), rows_ + below);
        return below;
    }

    const Matrix &x_;
    BitStream bits_;
    std::int64_t max_height_;
    Sink &sink_;
    Py_ssize_t *rows_ = nullptr;
    std::vector<Py_ssize_t> scratch_;
    std::vector<Elem> column_;
    std::vector<Frame> stack_;
};

// The nesting the plain form needs for a tree `deepest` levels below its
// root, plus `extra` calls around it, entered and left again: RecursionError
// when the interpreter's limit does not allow it.
void check_nesting(std::size_t deepest, std::size_t extra) {
    RecursionLevels levels;
    for (std::size_t i = 0; i < deepest + extra; ++i) levels.enter();
}

// Makes the nodes of records[begin, end) (children first) as instances of
// the module's own node class, with the attributes its constructor sets, in
// its order; the last one is the root.  Each node's attribute dictionary is
// made at once (as reading its __dict__ makes it, sharing the class's keys)
// and filled directly: the scoring's tables note the dictionaries.
std::vector<py::object> make_nodes(PyTypeObject *cls, const std::vector<Record> &records, std::size_t begin,
                                   std::size_t end) {
    const Names &n = names();
    static PyObject *no_arguments = PyTuple_New(0);
    std::vector<py::object> made(end - begin);
    auto integer = [](std::int64_t v) { return py::reinterpret_steal<py::object>(PyLong_FromLongLong(v)); };
    auto set = [](const py::object &dict, PyObject *name, py::handle value) {
        if (PyDict_SetItem(dict.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    };
    for (std::size_t i = begin; i < end; ++i) {
        const Record &r = records[i];
        py::object node = glue::checked(cls->tp_new(cls, no_arguments, nullptr));
        py::object dict = glue::checked(PyObject_GenericGetDict(node.ptr(), nullptr));
        const bool leaf = r.feature < 0;
        set(dict, n.split_feature, leaf ? py::object(py::none()) : integer(r.feature));
        set(dict, n.split_value, leaf ? py::object(py::none()) : py::object(py::float_(r.split)));
        set(dict, n.size, integer(r.size));
        set(dict, n.left, leaf ? py::handle(Py_None) : py::handle(made[r.left - begin]));
        set(dict, n.right, leaf ? py::handle(Py_None) : py::handle(made[r.right - begin]));
        set(dict, n.height, integer(r.height));
        made[i - begin] = std::move(node);
    }
    return made;
}

// One tree on `rows` from `height`, natively.  `extra` is the nesting around
// the tree's root in the plain form (see check_nesting).
template <class Elem>
py::object grow_tree(const Matrix &x, NativeGenerator &generator, std::vector<Py_ssize_t> &rows, std::int64_t height,
                     std::int64_t max_height, std::size_t extra) {
    NativeGenerator::Locked locked(generator);
    if (PyTypeObject *cls = pristine_node_class(node_class())) {
        std::vector<Record> records;
        RecordSink sink{records};
        std::size_t root = 0;
        bool grown;
        {
            py::gil_scoped_release no_gil;
            grown = Grower<Elem, RecordSink>(x, generator.stream(), max_height, sink).grow(rows, height, root);
        }
        if (!grown) raise_range_error();
        check_nesting(sink.deepest, extra);
        CollectorPaused paused;
        return make_nodes(cls, records, 0, records.size()).back();
    }
    CallSink sink{locked};
    py::object root;
    if (!Grower<Elem, CallSink>(x, generator.stream(), max_height, sink).grow(rows, height, root)) raise_range_error();
    return root;
}

// fit's trees, natively: for each tree the row draw (choice), then the tree
// on those rows, appended to self.trees as it is complete.  With the
// module's own node class, batches of trees are grown without the GIL and
// their nodes made afterwards.
template <class Elem>
void grow_forest(py::handle self, const Matrix &x, NativeGenerator &generator, Py_ssize_t count, std::int64_t draw,
                 std::int64_t max_height) {
    const Names &n = names();
    const std::size_t rows = static_cast<std::size_t>(x.rows());
    std::vector<std::int64_t> order(rows);
    std::vector<Py_ssize_t> sample;
    auto draw_sample = [&](BitStream bits) {
        std::iota(order.begin(), order.end(), std::int64_t(0));
        bits.shuffle(order.data(), rows);
        sample.assign(order.begin(), order.begin() + draw);
    };
    auto append = [&](const py::object &tree) { attr(self, n.trees).attr("append")(tree); };

    NativeGenerator::Locked locked(generator);
    constexpr std::size_t kBatchRecords = std::size_t(1) << 16;
    Scratch<RecordBuffer> buffer;
    std::vector<Record> &records = buffer->records;
    struct Grown {
        std::size_t end, deepest;
    };
    std::vector<Grown> grown;
    Py_ssize_t done = 0;
    while (done < count) {
        PyTypeObject *cls = pristine_node_class(node_class());
        if (!cls) {
            CallSink sink{locked};
            RecursionLevels root_call;
            root_call.enter();
            draw_sample(generator.stream());
            py::object tree;
            if (!Grower<Elem, CallSink>(x, generator.stream(), max_height, sink).grow(sample, 0, tree))
                raise_range_error();
            root_call.leave();
            append(tree);
            ++done;
            continue;
        }
        records.clear();
        grown.clear();
        bool failed = false;
        {
            py::gil_scoped_release no_gil;
            BitStream bits = generator.stream();
            RecordSink sink{records};
            Grower<Elem, RecordSink> grower(x, bits, max_height, sink);
            while (done + static_cast<Py_ssize_t>(grown.size()) < count && records.size() < kBatchRecords) {
                draw_sample(bits);
                sink.deepest = 0;
                std::size_t root = 0;
                if (!grower.grow(sample, 0, root)) {
                    failed = true;
                    break;
                }
                grown.push_back(Grown{records.size(), sink.deepest});
            }
        }
        std::size_t begin = 0;
        CollectorPaused paused;  // while the batch's nodes are made
        for (const Grown &tree : grown) {
            check_nesting(tree.deepest, 2);
            std::vector<py::object> nodes = make_nodes(cls, records, begin, tree.end);
            append(nodes.back());
            keep_grown_table(self, static_cast<std::size_t>(done), records.data() + begin, begin, nodes.data(),
                             nodes.size());
            begin = tree.end;
            ++done;
        }
        if (failed) raise_range_error();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The methods
// ---------------------------------------------------------------------------

void node_init(py::object self, py::object split_feature, py::object split_value, py::object size, py::object left,
               py::object right, py::object height) {
    const Names &n = names();
    set_attr(self, n.split_feature, split_feature);
    set_attr(self, n.split_value, split_value);
    set_attr(self, n.size, size);
    set_attr(self, n.left, left);
    set_attr(self, n.right, right);
    set_attr(self, n.height, height);
}

void forest_init(py::object self, py::object n_estimators, py::object max_samples, double contamination,
                 py::object random_state) {
    const Names &n = names();
    set_attr(self, n.n_estimators, n_estimators);
    set_attr(self, n.max_samples, max_samples);
    set_attr(self, n.contamination, py::float_(contamination));
    set_attr(self, n.random_state, random_state);
    set_attr(self, n.trees, py::list());
    set_attr(self, n.threshold_, py::none());
}

py::object sample_feature_range(py::object, py::object X, py::object rng) {
    py::object n_features = shape_entry(X, 1);
    py::object feature = rng.attr("randint")(0, n_features);
    py::object np = glue::global("np");
    auto column = [&] { return X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), feature)]; };
    py::object x_max = np.attr("max")(column());
    py::object x_min = np.attr("min")(column());
    return py::make_tuple(feature, x_max, x_min);
}

namespace {
// The forest's own training methods are in place (no subclass's or instance attribute's).
bool own_training(py::handle self) {
    return own_method(self, names().build_tree, &Definitions::build_tree) &&
           own_method(self, names().sample_feature_range, &Definitions::sample_feature_range);
}
}  // namespace

py::object build_tree(py::object self, py::object X, py::int_ height, py::int_ max_height, py::object rng) {
    std::int64_t from = 0, limit = 0;
    if (small_int(height.ptr(), kHeightBound, from) && small_int(max_height.ptr(), kHeightBound, limit)) {
        std::unique_ptr<NativeGenerator> generator = NativeGenerator::of(rng);
        std::unique_ptr<Matrix> x = generator ? Matrix::of(X) : nullptr;
        if (x && x->columns() >= 1 && own_training(self)) {
            std::vector<Py_ssize_t> rows(static_cast<std::size_t>(x->rows()));
            std::iota(rows.begin(), rows.end(), Py_ssize_t(0));
            return x->single_precision() ? grow_tree<float>(*x, *generator, rows, from, limit, 1)
                                         : grow_tree<double>(*x, *generator, rows, from, limit, 1);
        }
    }
    return plain_build_tree(self, X, height, max_height, rng);
}

py::object fit(py::object self, py::object X) {
    const Names &n = names();
    py::object np = glue::global("np");
    py::object rng = np.attr("random").attr("RandomState")(attr(self, n.random_state));
    py::object n_samples = shape_entry(X, 0);
    py::object max_samples = attr(self, n.max_samples);
    py::object draw;
    if (PyFloat_Check(max_samples.ptr()))
        draw = glue::checked(PyNumber_Long(glue::checked(PyNumber_Multiply(max_samples.ptr(), n_samples.ptr())).ptr()));
    else
        draw = glue::compare(n_samples, max_samples, Py_LT) ? n_samples : max_samples;
    py::object max_height = glue::checked(PyNumber_Long(np.attr("ceil")(np.attr("log2")(draw)).ptr()));

    set_attr(self, n.trees, py::list());
    forget_tables(self);
    py::object estimators = py::module_::import("builtins").attr("range")(attr(self, n.n_estimators));
    const Py_ssize_t count = PyObject_Length(estimators.ptr());
    if (count < 0) throw py::error_already_set();

    std::int64_t rows_drawn = 0, limit = 0;
    std::unique_ptr<NativeGenerator> generator = NativeGenerator::of(rng);
    std::unique_ptr<Matrix> x = generator ? Matrix::of(X) : nullptr;
    if (x && x->columns() >= 1 && small_int(draw.ptr(), kHeightBound, rows_drawn) && rows_drawn >= 1 &&
        rows_drawn <= x->rows() && small_int(max_height.ptr(), kHeightBound, limit) && own_training(self)) {
        if (x->single_precision())
            grow_forest<float>(self, *x, *generator, count, rows_drawn, limit);
        else
            grow_forest<double>(self, *x, *generator, count, rows_drawn, limit);
        return self;
    }

    const py::handle zero = integer_constant(0);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object sample_idx = rng.attr("choice")(n_samples, draw, "replace"_a = false);
        py::object X_sample = X[sample_idx];
        py::object tree = attr(self, n.build_tree)(X_sample, zero, max_height, rng);
        attr(self, n.trees).attr("append")(tree);
    }
    return self;
}

}  // namespace splitwood
