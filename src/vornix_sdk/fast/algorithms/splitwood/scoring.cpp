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
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace splitwood {

namespace {

py::handle one() { return integer_constant(1); }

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
            node = glue::compare(value, attr(node, n.split_value), Py_LT) ? attr(node, n.left) : attr(node, n.right);
            path_length = attr(node, n.height);
        }
        py::object correction = attr(self, n.average_path_length)(attr(node, n.size));
        py::object length = glue::checked(PyNumber_Add(path_length.ptr(), correction.ptr()));
        if (PyObject_SetItem(paths.ptr(), i.ptr(), length.ptr()) < 0) throw py::error_already_set();
    }
    return paths;
}

// ---------------------------------------------------------------------------
// Path-length corrections
// ---------------------------------------------------------------------------

// A float or NumPy float64 as a double: what the plain form adds to a
// height or divides by, in double arithmetic.
bool as_double(PyObject *value, double &out) {
    if (!PyFloat_CheckExact(value) && !(Py_TYPE(value) == float64_type())) return false;
    out = PyFloat_AS_DOUBLE(value);
    return true;
}

// The path-length correction (_average_path_length) per node size.  The
// logarithms are NumPy's log of n - 1, each computed once: kept across calls
// (with the GIL) as long as `np.log` is the same object; the rest of the
// arithmetic is the plain form's, in doubles.  Where `np.log` or
// `np.euler_gamma` give anything but floats, the plain form's arithmetic on
// interpreter objects is used, once per size and call.
class Corrections {
public:
    // The correction as a double, or nullopt where the plain form is needed.
    std::optional<double> of(std::int64_t size) {
        if (size <= 1) return 0.0;
        if (!prepared_) prepare();
        if (native_) {
            if (std::optional<double> log = log_of(size - 1)) {
                const double first = 2.0 * (*log + gamma_);
                const double second = 2.0 * static_cast<double>(size - 1) / static_cast<double>(size);
                return first - second;
            }
        }
        auto [it, inserted] = computed_.try_emplace(size);
        if (inserted) it->second = plain(size);
        return it->second;
    }

private:
    struct Cache {
        py::object log;
        std::vector<double> logs = std::vector<double>(std::size_t(1) << 16, std::numeric_limits<double>::quiet_NaN());
    };
    static Cache &shared_cache() {
        static Cache *cache = new Cache();  // kept for the process
        return *cache;
    }

    // np.log(m) as a double, nullopt when it is not a float.
    std::optional<double> log_of(std::int64_t m) {
        Cache &cache = shared_cache();
        const bool cached = static_cast<std::uint64_t>(m) < cache.logs.size();
        if (cached && !std::isnan(cache.logs[static_cast<std::size_t>(m)])) return cache.logs[static_cast<std::size_t>(m)];
        py::object value;
        try {
            value = log_(py::int_(m));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
        double log = 0.0;
        if (!as_double(value.ptr(), log) || std::isnan(log)) return std::nullopt;
        if (cached) cache.logs[static_cast<std::size_t>(m)] = log;
        return log;
    }

    static std::optional<double> plain(std::int64_t size) {
        try {
            py::object c = correction_of(py::int_(size));
            double value = 0.0;
            if (as_double(c.ptr(), value)) return value;
            return std::nullopt;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    }

    // np.log and np.euler_gamma, read once per call (where they cannot be
    // read, the plain form meets the error).
    void prepare() {
        prepared_ = true;
        try {
            py::object np = glue::global("np");
            log_ = np.attr("log");
            native_ = as_double(py::object(np.attr("euler_gamma")).ptr(), gamma_);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            native_ = false;
            return;
        }
        Cache &cache = shared_cache();
        if (cache.log.ptr() != log_.ptr()) {
            cache.log = log_;
            cache.logs.assign(cache.logs.size(), std::numeric_limits<double>::quiet_NaN());
        }
    }

    bool prepared_ = false;
    py::object log_;
    double gamma_ = 0.0;
    bool native_ = false;
    std::unordered_map<std::int64_t, std::optional<double>> computed_;
};

// ---------------------------------------------------------------------------
// The flat copy of the trees
// ---------------------------------------------------------------------------

// Node objects by identity: an open-addressing table of indices into the
// list of the objects found so far.
class IdentityIndex {
public:
    // The index of `key` in `objects`, or -1 with the slot for it noted (insert() fills it).
    std::int32_t find(PyObject *key, const std::vector<py::object> &objects) {
        if ((objects.size() + 1) * 2 > slots_.size()) grow(objects);
        std::size_t at = slot_of(key);
        for (; slots_[at] >= 0; at = (at + 1) & (slots_.size() - 1))
            if (objects[static_cast<std::size_t>(slots_[at])].ptr() == key) return slots_[at];
        free_ = at;
        return -1;
    }
    // Notes `index` in the slot that the last find() gave for a missing key.
    void insert(std::int32_t index) { slots_[free_] = index; }

    void clear() { std::fill(slots_.begin(), slots_.end(), -1); }
    std::size_t retained() const { return slots_.size(); }

private:
    std::size_t slot_of(PyObject *key) const {
        std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
    }
    void grow(const std::vector<py::object> &objects) {
        slots_.assign(slots_.empty() ? 4096 : slots_.size() * 2, -1);
        for (std::size_t i = 0; i < objects.size(); ++i) {
            std::size_t at = slot_of(objects[i].ptr());
            while (slots_[at] >= 0) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = static_cast<std::int32_t>(i);
        }
    }
    std::vector<std::int32_t> slots_;
    std::size_t free_ = 0;
};

struct FlatNode {
    double split = 0.0;    // inner: the split value; a stop: the row's path length
    float split32 = 0.0f;  // the split value as float32 data compares with it
    std::int32_t column = 0;
    std::int32_t child[2] = {-1, -1};  // left, right; a stop: itself, both (so it keeps every row)
};

enum class Kind : std::uint8_t { inner, stop, odd };

constexpr std::int64_t kUnknown = -3, kOpen = -2, kInvalid = -1;  // depths not known (yet)

struct NodeInfo {
    std::int64_t depth = kUnknown;  // the longest walk below (FlatTrees::depth_below)
    Kind kind = Kind::odd;
};

// The storage of a flat copy, reused from call to call.
struct FlatBuffers {
    std::vector<FlatNode> nodes;
    std::vector<NodeInfo> info;
    std::vector<py::object> objects;  // the node objects, kept alive
    IdentityIndex index;
    std::vector<std::int32_t> pending;      // found, not read yet
    std::vector<std::int32_t> depth_stack;  // FlatTrees::depth_below's
    void clear() {
        nodes.clear();
        info.clear();
        objects.clear();
        index.clear();
        pending.clear();
    }
    std::size_t retained() const { return std::max(nodes.capacity(), index.retained()); }
};

// The trees of one call, flat.  Node objects are told apart by identity (a
// node shared by two parents, or its own descendant, is read once); they are
// kept alive while the copy lives.
class FlatTrees {
public:
    FlatTrees(const Matrix &x, Corrections &corrections) : x_(x), corrections_(corrections) {}

    struct Tree {
        std::int32_t root;
        // Moves of the longest walk from the root, when every walk ends at a
        // stop within the recursion limit; -1 otherwise (rows walk one by
        // one then, and may need the plain form).
        std::int64_t depth;
    };

    // Copies the tree (as far as it is not yet copied).
    Tree add_tree(py::handle root) {
        std::int32_t index = add(root.ptr());
        while (!pending_.empty()) {
            std::int32_t next = pending_.back();
            pending_.pop_back();
            read(next);
        }
        return Tree{index, depth_below(index)};
    }

    // Adds the path length of each row in [first, end) down `tree` to
    // sums[row - first] (or stores it, with `add` false); false where a row
    // meets a node the copy does not stand for, or walks too deep.
    template <class Elem>
    bool walk(const Tree &tree, Py_ssize_t first, Py_ssize_t end, double *sums, bool add) const {
        if (tree.depth < 0) {
            for (Py_ssize_t row = first; row < end; ++row) {
                double length;
                if (!descend<Elem>(tree.root, row, limit_, length)) return false;
                sums[row - first] = add ? sums[row - first] + length : length;
            }
            return true;
        }
        // Every walk ends within `depth` moves, and a stop moves to itself:
        // a block of rows walks in step, without branches.
        constexpr Py_ssize_t kBlock = 32;
        const FlatNode *nodes = nodes_.data();
        std::int32_t at[kBlock];
        const char *row[kBlock];
        for (Py_ssize_t start = first; start < end; start += kBlock) {
            const Py_ssize_t count = std::min(kBlock, end - start);
            for (Py_ssize_t r = 0; r < count; ++r) {
                at[r] = tree.root;
                row[r] = x_.row_start(start + r);
            }
            for (std::int64_t move = 0; move < tree.depth; ++move) {
                for (Py_ssize_t r = 0; r < count; ++r) {
                    const FlatNode &node = nodes[at[r]];
                    const bool right = !(x_.in_row<Elem>(row[r], node.column) < split<Elem>(node));
                    at[r] = node.child[right];
                }
            }
            for (Py_ssize_t r = 0; r < count; ++r) {
                double &sum = sums[start + r - first];
                const double length = nodes[at[r]].split;
                sum = add ? sum + length : length;
            }
        }
        return true;
    }

private:
    template <class Elem>
    static Elem split(const FlatNode &node) {
        if constexpr (std::is_same_v<Elem, float>)
            return node.split32;
        else
            return node.split;
    }

    // One row's walk, node by node.
    template <class Elem>
    bool descend(std::int32_t at, Py_ssize_t row, std::size_t limit, double &length) const {
        for (std::size_t depth = 0;; ++depth) {
            const NodeInfo &info = info_[static_cast<std::size_t>(at)];
            if (info.kind == Kind::stop) {
                length = nodes_[static_cast<std::size_t>(at)].split;
                return true;
            }
            if (info.kind == Kind::odd || depth >= limit) return false;
            const std::size_t i = static_cast<std::size_t>(at);
            const FlatNode &node = nodes_[i];
            at = node.child[!(x_.at<Elem>(row, node.column) < split<Elem>(node))];
        }
    }

    std::int32_t add(PyObject *node) {
        std::int32_t index = index_.find(node, objects_);
        if (index >= 0) return index;
        if (nodes_.size() >= static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
        index = static_cast<std::int32_t>(nodes_.size());
        nodes_.emplace_back();
        info_.push_back(NodeInfo{});
        objects_.push_back(py::reinterpret_borrow<py::object>(node));
        index_.insert(index);
        pending_.push_back(index);
        return index;
    }

    // node.name, or null where reading it fails (the plain form meets that).
    static py::object read_attr(py::handle node, PyObject *name) {
        PyObject *value = PyObject_GetAttr(node.ptr(), name);
        if (!value && !clear_exception()) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }

    // The attributes of a node of the module's own, unmodified class, read
    // from its instance dictionary in one pass (its attributes are exactly
    // the dictionary's entries then); any other node's are read one by one.
    class Attributes {
    public:
        Attributes(FlatTrees &trees, py::handle node) : node_(node) {
            if (!trees.plain_instance(Py_TYPE(node.ptr()))) return;
            dict_ = glue::checked(PyObject_GenericGetDict(node.ptr(), nullptr));
            // One pass over the entries; they come in the order the constructor
            // sets them unless the node was changed since.
            static PyObject *const *const order = attribute_order();
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            for (std::size_t k = 0; PyDict_Next(dict_.ptr(), &pos, &key, &value); ++k) {
                if (k < kCount && key == order[k]) {
                    found_[k] = value;
                    continue;
                }
                for (std::size_t j = 0; j < kCount; ++j)
                    if (key == order[j]) found_[j] = value;
            }
        }
        py::object operator()(PyObject *Names::*name) const {
            PyObject *key = names().*name;
            if (dict_) {
                for (std::size_t k = 0; k < kCount; ++k)
                    if (attribute_order()[k] == key && found_[k]) return py::reinterpret_borrow<py::object>(found_[k]);
            }
            return read_attr(node_, key);  // also where the dictionary lacks it: the AttributeError
        }

    private:
        static constexpr std::size_t kCount = 6;
        static PyObject *const *attribute_order() {
            const Names &n = names();
            static PyObject *const order[kCount] = {n.split_feature, n.split_value, n.size, n.left, n.right, n.height};
            return order;
        }
        py::handle node_;
        py::object dict_;
        PyObject *found_[kCount] = {};
    };

    // True for the module's own node class while nothing in it changes how
    // its instances' attributes read.
    bool plain_instance(PyTypeObject *type) {
        if (type != last_type_) {
            last_type_ = type;
            last_plain_ = pristine_node_class(reinterpret_cast<PyObject *>(type)) != nullptr &&
                          (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
        }
        return last_plain_;
    }

    // Reads the node's attributes as a walk would: its height, its children,
    // then either its split or (where walks stop) its size.
    void read(std::int32_t index) {
        const std::size_t i = static_cast<std::size_t>(index);
        py::handle node = objects_[i];
        Attributes get(*this, node);
        py::object height = get(&Names::height);
        py::object left = height ? get(&Names::left) : py::object();
        py::object right = left && !left.is_none() ? get(&Names::right) : py::object();
        if (!height || !left || (!left.is_none() && !right)) return;  // stays odd
        if (!left.is_none() && !right.is_none()) {
            py::object feature = get(&Names::split_feature);
            py::object split = feature ? get(&Names::split_value) : py::object();
            FlatNode flat;
            if (split && read_split(feature, split, flat)) {
                flat.child[0] = add(left.ptr());
                flat.child[1] = add(right.ptr());
                nodes_[i] = flat;
                info_[i].kind = Kind::inner;
            }
            return;
        }
        py::object size = get(&Names::size);
        std::int64_t h = 0, s = 0;
        if (size && small_int(height.ptr(), kBound, h) && small_int(size.ptr(), kBound, s)) {
            if (std::optional<double> correction = corrections_.of(s)) {
                FlatNode flat;
                flat.split = static_cast<double>(h) + *correction;
                flat.child[0] = flat.child[1] = index;
                nodes_[i] = flat;
                info_[i].kind = Kind::stop;
            }
        }
    }

    // An integer column index X takes (negative ones count from the end) and
    // a float split value; for float32 data, one that the cast to float32
    // keeps finite (NumPy warns of the overflow otherwise).
    bool read_split(const py::object &feature, const py::object &split, FlatNode &flat) const {
        std::int64_t column = 0;
        const std::int64_t columns = x_.columns();
        if (!small_int(feature.ptr(), kBound, column) || column >= columns || column < -columns) return false;
        if (columns > INT32_MAX || !PyFloat_CheckExact(split.ptr())) return false;
        flat.column = static_cast<std::int32_t>(column < 0 ? column + columns : column);
        flat.split = PyFloat_AS_DOUBLE(split.ptr());
        flat.split32 = to_float32(flat.split);
        return !(x_.single_precision() && std::isinf(flat.split32) && std::isfinite(flat.split));
    }

    // The longest walk below a node (moves), -1 when a walk can meet an odd
    // node, come back to a node it passed, or go deeper than the limit.
    std::int64_t depth_below(std::int32_t root) {
        const std::int64_t limit = static_cast<std::int64_t>(limit_);
        std::vector<std::int32_t> &stack = buffers_->depth_stack;
        stack.assign(1, root);
        while (!stack.empty()) {
            const std::size_t i = static_cast<std::size_t>(stack.back());
            if (info_[i].depth >= kInvalid) {  // known
                stack.pop_back();
                continue;
            }
            if (info_[i].kind != Kind::inner) {
                info_[i].depth = info_[i].kind == Kind::stop ? 0 : kInvalid;
                stack.pop_back();
                continue;
            }
            const std::size_t l = static_cast<std::size_t>(nodes_[i].child[0]);
            const std::size_t r = static_cast<std::size_t>(nodes_[i].child[1]);
            if (info_[i].depth == kUnknown) {
                info_[i].depth = kOpen;
                for (std::size_t child : {r, l}) {
                    if (info_[child].depth == kOpen) info_[child].depth = kInvalid;  // a cycle
                    if (info_[child].depth == kUnknown) stack.push_back(static_cast<std::int32_t>(child));
                }
                continue;
            }
            // Both children known.
            stack.pop_back();
            const std::int64_t below = std::max(info_[l].depth, info_[r].depth);
            info_[i].depth = info_[l].depth == kInvalid || info_[r].depth == kInvalid || below + 1 > limit ? kInvalid : below + 1;
        }
        return info_[static_cast<std::size_t>(root)].depth >= 0 ? info_[static_cast<std::size_t>(root)].depth : -1;
    }

    static constexpr std::int64_t kBound = std::int64_t(1) << 62;

    const Matrix &x_;
    Corrections &corrections_;
    const std::size_t limit_ = walk_limit();  // read with the GIL, for walks without it
    Scratch<FlatBuffers> buffers_;
    std::vector<FlatNode> &nodes_ = buffers_->nodes;
    std::vector<NodeInfo> &info_ = buffers_->info;
    std::vector<py::object> &objects_ = buffers_->objects;
    IdentityIndex &index_ = buffers_->index;
    std::vector<std::int32_t> &pending_ = buffers_->pending;
    PyTypeObject *last_type_ = nullptr;
    bool last_plain_ = false;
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

// slice(first, end) over [0, rows), split over a few threads when there is
// enough work; true when every slice is.
template <class Slice>
bool in_parallel(Py_ssize_t rows, Py_ssize_t trees, const Slice &slice) {
    constexpr Py_ssize_t kWorkPerThread = 1 << 14;  // row walks down a tree
    const Py_ssize_t wanted = std::min<Py_ssize_t>({4, rows / 64, rows * trees / kWorkPerThread});
    const Py_ssize_t available = static_cast<Py_ssize_t>(std::thread::hardware_concurrency());
    const Py_ssize_t count = std::min(wanted, available);
    if (count < 2) return slice(0, rows);
    std::vector<char> done(static_cast<std::size_t>(count), 0);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count - 1));  // no reallocation once threads run
    auto bounds = [&](Py_ssize_t k) { return rows * k / count; };
    for (Py_ssize_t k = 1; k < count; ++k) {
        try {
            threads.emplace_back([&, k] { done[static_cast<std::size_t>(k)] = slice(bounds(k), bounds(k + 1)); });
        } catch (const std::system_error &) {  // no thread to be had: this one walks the slice
            done[static_cast<std::size_t>(k)] = slice(bounds(k), bounds(k + 1));
        }
    }
    done[0] = slice(0, bounds(1));
    for (std::thread &t : threads) t.join();
    return std::all_of(done.begin(), done.end(), [](char ok) { return ok != 0; });
}

// Each row's path lengths over `trees`, summed in the trees' order, into
// sums (or, for one tree, stored); false where a row needs the plain form.
// Rows are walked without the GIL, in slices over a few threads when there
// is enough work.
template <class Elem>
bool walk_rows(const FlatTrees &flat, const std::vector<FlatTrees::Tree> &trees, Py_ssize_t rows, double *sums) {
    // A block of rows (kept in the cache) goes down every tree before the next block.
    constexpr Py_ssize_t kRows = 32;
    auto slice = [&](Py_ssize_t first, Py_ssize_t end) {
        for (Py_ssize_t start = first; start < end; start += kRows) {
            const Py_ssize_t stop = std::min(end, start + kRows);
            for (std::size_t t = 0; t < trees.size(); ++t)
                if (!flat.walk<Elem>(trees[t], start, stop, sums + start, t > 0)) return false;
        }
        return true;
    };
    py::gil_scoped_release no_gil;
    return in_parallel(rows, static_cast<Py_ssize_t>(trees.size()), slice);
}

template <class Elem>
py::object native_path_lengths(py::handle self, py::handle X, const Matrix &x, py::handle tree) {
    py::object paths = glue::global("np").attr("zeros")(shape_entry(X, 0));
    std::unique_ptr<OutputVector> out = OutputVector::of(paths, x.rows());
    if (!out) return plain_path_lengths(self, X, tree);
    if (x.rows() == 0) return paths;
    Corrections corrections;
    FlatTrees flat(x, corrections);
    std::vector<FlatTrees::Tree> trees{flat.add_tree(tree)};
    if (!walk_rows<Elem>(flat, trees, x.rows(), out->data())) return plain_path_lengths(self, X, tree);
    return paths;
}

// decision_function's step 3 natively: scores += path lengths, tree by tree.
template <class Elem>
void add_native_lengths(py::handle self, py::handle X, const Matrix &x, py::handle tree_objects, py::object &scores,
                        const OutputVector &out) {
    const Py_ssize_t rows = x.rows();
    std::vector<py::object> objects;
    for (py::handle tree : tree_objects) objects.push_back(py::reinterpret_borrow<py::object>(tree));
    if (rows == 0) return;
    Corrections corrections;
    FlatTrees flat(x, corrections);
    std::vector<FlatTrees::Tree> trees;
    trees.reserve(objects.size());
    for (const py::object &tree : objects) trees.push_back(flat.add_tree(tree));
    if (walk_rows<Elem>(flat, trees, rows, out.data())) return;

    // Some row meets a node that needs the plain form: tree by tree in order,
    // natively where every row can, else through the plain form.
    std::fill(out.data(), out.data() + rows, 0.0);
    std::vector<double> lengths(static_cast<std::size_t>(rows));
    for (std::size_t t = 0; t < trees.size(); ++t) {
        if (walk_rows<Elem>(flat, {trees[t]}, rows, lengths.data())) {
            for (Py_ssize_t row = 0; row < rows; ++row) out.data()[row] += lengths[static_cast<std::size_t>(row)];
        } else {
            py::object paths = plain_path_lengths(self, X, objects[t]);
            scores = glue::checked(PyNumber_InPlaceAdd(scores.ptr(), paths.ptr()));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The methods
// ---------------------------------------------------------------------------

py::object average_path_length(py::int_ n_samples) {
    if (glue::compare(n_samples, one(), Py_LE)) return py::float_(0.0);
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
        const py::handle hundred = integer_constant(100);
        py::object share = glue::checked(PyNumber_Subtract(one().ptr(), attr(self, n.contamination).ptr()));
        py::object q = glue::checked(PyNumber_Multiply(hundred.ptr(), share.ptr()));
        set_attr(self, n.threshold_, np.attr("percentile")(scores, q));
    }
    py::object outlying = glue::checked(PyObject_RichCompare(scores.ptr(), attr(self, n.threshold_).ptr(), Py_LE));
    return np.attr("where")(outlying, -1, 1);
}

}  // namespace splitwood
