// Scoring: _average_path_length, _compute_path_length, decision_function and
// predict.
//
// The native path walks rows over a flat table per tree (each node's split,
// or where walks stop its path length, and its children by index), without
// the GIL.  fit and from_dict make the tables of the trees they make; they
// are kept per forest and taken up again while they are current: while the
// forest's trees list holds the same roots and every node object still has
// the type and the attribute dictionary, at the same version, that it had
// when its table was made (a table is read again from the objects
// otherwise).  A node the table cannot stand for (a value of another type, a
// missing attribute, a walk deeper than the recursion limit) sends the rows
// of that tree through the plain form, which meets the node exactly as it
// would have: so the error raised, if any, is the first one in the plain
// form's order.
#include "splitwood.hpp"

#include <sched.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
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

// What a table's path lengths and depths were made with besides the nodes:
// np.log and np.euler_gamma (the corrections) and the recursion limit.
struct Basis {
    py::object log;
    double gamma = 0.0;
    std::size_t limit = 0;
    bool same_as(const Basis &other) const {
        return log.ptr() == other.log.ptr() && gamma == other.gamma && limit == other.limit;
    }
};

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

    // np.log and np.euler_gamma as the corrections take them (the limit
    // left 0); nullopt where they need the plain form's arithmetic.
    std::optional<Basis> basis() {
        if (!prepared_) prepare();
        if (!native_) return std::nullopt;
        return Basis{log_, gamma_, 0};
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
        if (fails([&] { value = log_(py::int_(m)); })) return std::nullopt;
        double log = 0.0;
        if (!as_double(value.ptr(), log) || std::isnan(log)) return std::nullopt;
        if (cached) cache.logs[static_cast<std::size_t>(m)] = log;
        return log;
    }

    static std::optional<double> plain(std::int64_t size) {
        py::object c;
        if (fails([&] { c = correction_of(py::int_(size)); })) return std::nullopt;
        double value = 0.0;
        if (as_double(c.ptr(), value)) return value;
        return std::nullopt;
    }

    // np.log and np.euler_gamma, read once per call (where they cannot be
    // read, the plain form meets the error).
    void prepare() {
        prepared_ = true;
        if (fails([&] {
                py::object np = glue::global("np");
                log_ = np.attr("log");
                native_ = as_double(py::object(np.attr("euler_gamma")).ptr(), gamma_);
            })) {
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
// Flat tables of the trees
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

private:
    std::size_t slot_of(PyObject *key) const {
        std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
    }
    void grow(const std::vector<py::object> &objects) {
        slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, -1);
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
constexpr std::int64_t kBound = std::int64_t(1) << 62;

// True for the module's own node class while nothing in it changes how its
// instances' attributes read (their attributes are their dictionary's
// entries then).  The last answer is kept for the next node of that type.
class PlainNodes {
public:
    bool plain(PyTypeObject *type) {
        if (type != type_) {
            type_ = type;
            plain_ = pristine_node_class(reinterpret_cast<PyObject *>(type)) != nullptr &&
                     (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
        }
        return plain_;
    }

private:
    PyTypeObject *type_ = nullptr;
    bool plain_ = false;
};

// The state of one node's attributes when a table read them: its type and
// its dictionary, with the dictionary's version (which every change of an
// entry moves on).
struct Stamp {
    PyTypeObject *type;
    py::object dict;
    std::uint64_t version;
};

std::uint64_t version_of(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }

// The dictionary an instance of the module's own node class keeps its
// attributes in (made from its inline values first where it has none yet);
// null where there is none to be had.
PyObject *node_dict(PyObject *node) {
    PyObject **slot = _PyObject_GetDictPtr(node);
    return slot && *slot && PyDict_CheckExact(*slot) ? *slot : nullptr;
}

// One tree as a flat table: each node's split or, where walks stop, the path
// length there; its children by index.  Immutable once made, so that rows
// walk it without the GIL and later calls take it up again while it is
// current: while the tree's node objects are as they were when it was made.
class TreeTable {
public:
    // Reads the tree below `root` from its objects (with the GIL).
    static std::shared_ptr<const TreeTable> read(py::handle root, Corrections &corrections, PlainNodes &plain) {
        std::shared_ptr<TreeTable> table(new TreeTable());
        table->read_all(root, corrections, plain);
        return table;
    }

    // The table of a tree that fit just made from records[0, count) (children
    // first, the root last; their indices counted from `first`), as the nodes
    // nodes[0, count).
    static std::shared_ptr<const TreeTable> grown(const Record *records, std::size_t first, const py::object *nodes,
                                                  std::size_t count, Corrections &corrections) {
        std::shared_ptr<TreeTable> table(new TreeTable());
        table->take_grown(records, first, nodes, count, corrections);
        return table;
    }

    PyObject *root_object() const { return objects_[static_cast<std::size_t>(root_)].ptr(); }

    // True when later calls may take the table up again (current() can tell).
    bool keepable() const { return keepable_; }

    // True while `root` is the tree the table was made from and neither its
    // nodes nor what the table was made with have changed (with the GIL).
    bool current(PyObject *root, Corrections &corrections, PlainNodes &plain) const {
        if (!keepable_ || root != root_object()) return false;
        const std::optional<Basis> now = basis_now(corrections);
        if (!now || !now->same_as(basis_)) return false;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            PyObject *node = objects_[i].ptr();
            const Stamp &stamp = stamps_[i];
            if (Py_TYPE(node) != stamp.type || !plain.plain(stamp.type)) return false;
            PyObject *dict = node_dict(node);
            if (dict != stamp.dict.ptr() || version_of(dict) != stamp.version) return false;
        }
        return true;
    }

    // True when rows of X walk the table natively: its columns are X's and,
    // for float32 data, every split is one that float32 keeps finite (NumPy
    // warns of the overflow otherwise).
    bool walks(const Matrix &x) const {
        return columns_needed_ <= x.columns() && !(x.single_precision() && overflows_float32_);
    }

    // Adds the path length of each row in [first, end) to sums[row - first]
    // (or stores it, with `add` false); false where a row meets a node the
    // table does not stand for, or walks too deep.  Without the GIL.
    template <class Elem>
    bool walk(const Matrix &x, Py_ssize_t first, Py_ssize_t end, double *sums, bool add) const {
        if (depth_ < 0) {
            for (Py_ssize_t row = first; row < end; ++row) {
                double length;
                if (!descend<Elem>(x, row, length)) return false;
                sums[row - first] = add ? sums[row - first] + length : length;
            }
            return true;
        }
        if (x.column_stride() == static_cast<Py_ssize_t>(sizeof(Elem)))
            walk_in_step<Elem, true>(x, first, end, sums, add);
        else
            walk_in_step<Elem, false>(x, first, end, sums, add);
        return true;
    }

private:
    // Every walk ends within depth_ moves, and a stop moves to itself: a
    // block of rows walks in step, without branches.  `Packed`: a row's
    // elements lie next to each other.
    template <class Elem, bool Packed>
    void walk_in_step(const Matrix &x, Py_ssize_t first, Py_ssize_t end, double *sums, bool add) const {
        constexpr Py_ssize_t kBlock = 32;
        const Py_ssize_t stride = Packed ? static_cast<Py_ssize_t>(sizeof(Elem)) : x.column_stride();
        const FlatNode *nodes = nodes_.data();
        std::int32_t at[kBlock];
        const char *row[kBlock];
        for (Py_ssize_t start = first; start < end; start += kBlock) {
            const Py_ssize_t count = std::min(kBlock, end - start);
            for (Py_ssize_t r = 0; r < count; ++r) {
                at[r] = root_;
                row[r] = x.row_start(start + r);
            }
            for (std::int64_t move = 0; move < depth_; ++move) {
                for (Py_ssize_t r = 0; r < count; ++r) {
                    const FlatNode &node = nodes[at[r]];
                    Elem value;
                    std::memcpy(&value, row[r] + node.column * stride, sizeof value);
                    at[r] = node.child[!(value < split<Elem>(node))];
                }
            }
            for (Py_ssize_t r = 0; r < count; ++r) {
                double &sum = sums[start + r - first];
                const double length = nodes[at[r]].split;
                sum = add ? sum + length : length;
            }
        }
    }

    TreeTable() = default;

    template <class Elem>
    static Elem split(const FlatNode &node) {
        if constexpr (std::is_same_v<Elem, float>)
            return node.split32;
        else
            return node.split;
    }

    // One row's walk, node by node.
    template <class Elem>
    bool descend(const Matrix &x, Py_ssize_t row, double &length) const {
        std::int32_t at = root_;
        for (std::size_t depth = 0;; ++depth) {
            const std::size_t i = static_cast<std::size_t>(at);
            if (kinds_[i] == Kind::stop) {
                length = nodes_[i].split;
                return true;
            }
            if (kinds_[i] == Kind::odd || depth >= basis_.limit) return false;
            const FlatNode &node = nodes_[i];
            at = node.child[!(x.at<Elem>(row, node.column) < split<Elem>(node))];
        }
    }

    // The basis a table made now would have; nullopt where the corrections
    // need the plain form's arithmetic on interpreter objects (a table made
    // then is not kept).
    static std::optional<Basis> basis_now(Corrections &corrections) {
        std::optional<Basis> basis = corrections.basis();
        if (basis) basis->limit = walk_limit();
        return basis;
    }

    // --- Reading a tree from its objects ---

    void read_all(py::handle root, Corrections &corrections, PlainNodes &plain) {
        std::optional<Basis> basis = basis_now(corrections);
        keepable_ = basis.has_value();
        basis_ = basis ? std::move(*basis) : Basis{py::object(), 0.0, walk_limit()};
        root_ = add(root.ptr());
        while (!pending_.empty()) {
            std::int32_t next = pending_.back();
            pending_.pop_back();
            read(next, corrections, plain);
        }
        finish();
    }

    std::int32_t add(PyObject *node) {
        std::int32_t index = index_.find(node, objects_);
        if (index >= 0) return index;
        if (nodes_.size() >= static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();
        index = static_cast<std::int32_t>(nodes_.size());
        nodes_.emplace_back();
        kinds_.push_back(Kind::odd);
        objects_.push_back(py::reinterpret_borrow<py::object>(node));
        stamps_.push_back(Stamp{Py_TYPE(node), py::object(), 0});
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
    // the dictionary's entries then; the dictionary and its version are
    // noted in the node's stamp); any other node's are read one by one.
    class Attributes {
    public:
        Attributes(py::handle node, Stamp &stamp, PlainNodes &plain) : node_(node) {
            if (!plain.plain(Py_TYPE(node.ptr()))) return;
            dict_ = glue::checked(PyObject_GenericGetDict(node.ptr(), nullptr));
            if (dict_.ptr() == node_dict(node.ptr())) {
                stamp.dict = dict_;
                stamp.version = version_of(dict_.ptr());
            }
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

    // Reads the node's attributes as a walk would: its height, its children,
    // then either its split or (where walks stop) its size.
    void read(std::int32_t index, Corrections &corrections, PlainNodes &plain) {
        const std::size_t i = static_cast<std::size_t>(index);
        py::object node = objects_[i];
        Stamp stamp{Py_TYPE(node.ptr()), py::object(), 0};
        Attributes get(node, stamp, plain);
        if (!stamp.dict) keepable_ = false;
        stamps_[i] = std::move(stamp);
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
                kinds_[i] = Kind::inner;
            }
            return;
        }
        py::object size = get(&Names::size);
        std::int64_t h = 0, s = 0;
        if (size && small_int(height.ptr(), kBound, h) && small_int(size.ptr(), kBound, s)) {
            if (std::optional<double> correction = corrections.of(s)) set_stop(i, h, *correction);
        }
    }

    // A column index from 0 on and a float split value (a negative index, as
    // X takes it, walks through the plain form).
    static bool read_split(const py::object &feature, const py::object &split, FlatNode &flat) {
        std::int64_t column = 0;
        if (!small_int(feature.ptr(), kBound, column) || column < 0 || column >= INT32_MAX) return false;
        if (!PyFloat_CheckExact(split.ptr())) return false;
        set_split(flat, column, PyFloat_AS_DOUBLE(split.ptr()));
        return true;
    }

    static void set_split(FlatNode &flat, std::int64_t column, double split) {
        flat.column = static_cast<std::int32_t>(column);
        flat.split = split;
        flat.split32 = to_float32(split);
    }

    void set_stop(std::size_t i, std::int64_t height, double correction) {
        FlatNode flat;
        flat.split = static_cast<double>(height) + correction;
        flat.child[0] = flat.child[1] = static_cast<std::int32_t>(i);
        nodes_[i] = flat;
        kinds_[i] = Kind::stop;
    }

    // --- A tree fit made ---

    void take_grown(const Record *records, std::size_t first, const py::object *nodes, std::size_t count,
                    Corrections &corrections) {
        std::optional<Basis> basis = basis_now(corrections);
        keepable_ = basis.has_value();
        basis_ = basis ? std::move(*basis) : Basis{py::object(), 0.0, walk_limit()};
        nodes_.resize(count);
        kinds_.assign(count, Kind::odd);
        objects_.assign(nodes, nodes + count);
        stamps_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const Record &r = records[i];
            PyObject *dict = node_dict(nodes[i].ptr());
            if (!dict) keepable_ = false;
            stamps_.push_back(Stamp{Py_TYPE(nodes[i].ptr()), py::reinterpret_borrow<py::object>(dict),
                                    dict ? version_of(dict) : 0});
            if (r.feature >= 0 && r.feature < INT32_MAX) {
                set_split(nodes_[i], r.feature, r.split);
                nodes_[i].child[0] = static_cast<std::int32_t>(r.left - first);
                nodes_[i].child[1] = static_cast<std::int32_t>(r.right - first);
                kinds_[i] = Kind::inner;
            } else if (std::optional<double> correction = corrections.of(r.size)) {
                set_stop(i, r.height, *correction);
            }
        }
        root_ = static_cast<std::int32_t>(count - 1);
        finish();
    }

    // --- Both ---

    // The longest walk from the root and what X must offer.
    void finish() {
        depth_ = depth_below(root_);
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (kinds_[i] != Kind::inner) continue;
            columns_needed_ = std::max<Py_ssize_t>(columns_needed_, Py_ssize_t(nodes_[i].column) + 1);
            overflows_float32_ |= std::isinf(nodes_[i].split32) && std::isfinite(nodes_[i].split);
        }
        pending_ = {};
        index_ = {};
    }

    // The longest walk below a node (moves), -1 when a walk can meet an odd
    // node, come back to a node it passed, or go deeper than the limit.
    std::int64_t depth_below(std::int32_t root) {
        const std::int64_t limit = static_cast<std::int64_t>(basis_.limit);
        std::vector<std::int64_t> depth(nodes_.size(), kUnknown);
        std::vector<std::int32_t> stack(1, root);
        while (!stack.empty()) {
            const std::size_t i = static_cast<std::size_t>(stack.back());
            if (depth[i] >= kInvalid) {  // known
                stack.pop_back();
                continue;
            }
            if (kinds_[i] != Kind::inner) {
                depth[i] = kinds_[i] == Kind::stop ? 0 : kInvalid;
                stack.pop_back();
                continue;
            }
            const std::size_t l = static_cast<std::size_t>(nodes_[i].child[0]);
            const std::size_t r = static_cast<std::size_t>(nodes_[i].child[1]);
            if (depth[i] == kUnknown) {
                depth[i] = kOpen;
                for (std::size_t child : {r, l}) {
                    if (depth[child] == kOpen) depth[child] = kInvalid;  // a cycle
                    if (depth[child] == kUnknown) stack.push_back(static_cast<std::int32_t>(child));
                }
                continue;
            }
            // Both children known.
            stack.pop_back();
            const std::int64_t below = std::max(depth[l], depth[r]);
            depth[i] = depth[l] == kInvalid || depth[r] == kInvalid || below + 1 > limit ? kInvalid : below + 1;
        }
        const std::int64_t at_root = depth[static_cast<std::size_t>(root)];
        return at_root >= 0 ? at_root : -1;
    }

    std::vector<FlatNode> nodes_;
    std::vector<Kind> kinds_;
    std::vector<py::object> objects_;  // the node objects, kept alive
    std::vector<Stamp> stamps_;
    std::int32_t root_ = 0;
    // Moves of the longest walk from the root, when every walk ends at a
    // stop within the recursion limit; -1 otherwise (rows walk one by one
    // then, and may need the plain form).
    std::int64_t depth_ = -1;
    Py_ssize_t columns_needed_ = 0;
    bool overflows_float32_ = false;
    Basis basis_;
    bool keepable_ = false;
    // While reading.
    IdentityIndex index_;
    std::vector<std::int32_t> pending_;
};

using Table = std::shared_ptr<const TreeTable>;

// ---------------------------------------------------------------------------
// The tables kept per forest
// ---------------------------------------------------------------------------

// The tables of each forest that fit or from_dict made, or that a scoring
// read, by the position of their tree in the forest's trees; an entry goes
// when its forest does (a weak reference's callback).  Used with the GIL.
class KeptTables {
public:
    static KeptTables &instance() {
        static auto *kept = new KeptTables();  // kept for the process
        return *kept;
    }

    // The forest's tables (empty where none are kept).
    std::vector<Table> of(py::handle forest) const {
        auto it = entries_.find(forest.ptr());
        return it == entries_.end() ? std::vector<Table>() : it->second.tables;
    }

    // Keeps `tables` for the forest (those that cannot be kept as null);
    // nothing where the forest takes no weak reference.
    void keep(py::handle forest, std::vector<Table> tables) {
        for (Table &table : tables)
            if (table && !table->keepable()) table.reset();
        auto it = entries_.find(forest.ptr());
        if (it == entries_.end()) {
            py::object watch = watch_for_end(forest);
            if (!watch) return;
            it = entries_.emplace(forest.ptr(), Entry{std::move(watch), {}}).first;
        }
        it->second.tables = std::move(tables);
    }

    // Keeps `table` for the tree at `position` of the forest's trees.
    void keep_at(py::handle forest, std::size_t position, Table table) {
        auto it = entries_.find(forest.ptr());
        if (it == entries_.end()) {
            keep(forest, {});
            it = entries_.find(forest.ptr());
            if (it == entries_.end()) return;
        }
        std::vector<Table> &tables = it->second.tables;
        if (tables.size() <= position) tables.resize(position + 1);
        tables[position] = table && table->keepable() ? std::move(table) : nullptr;
    }

    void forget(py::handle forest) {
        auto it = entries_.find(forest.ptr());
        if (it != entries_.end()) it->second.tables.clear();
    }

private:
    struct Entry {
        py::object weak;  // its callback drops the entry
        std::vector<Table> tables;
    };

    py::object watch_for_end(py::handle forest) {
        const auto key = reinterpret_cast<std::uintptr_t>(forest.ptr());
        py::cpp_function drop([this, key](py::handle) {
            auto it = entries_.find(reinterpret_cast<PyObject *>(key));
            if (it == entries_.end()) return;
            Entry gone = std::move(it->second);
            entries_.erase(it);  // the tables go after the entry (their nodes may end other forests)
        });
        PyObject *weak = PyWeakref_NewRef(forest.ptr(), drop.ptr());
        if (!weak) {
            if (!clear_exception()) throw py::error_already_set();
            return py::object();
        }
        return py::reinterpret_steal<py::object>(weak);
    }

    std::unordered_map<PyObject *, Entry> entries_;
};

// The table of each tree: the kept one where it is still current, else one
// read from the objects now (and kept, for a forest, where it can be).
std::vector<Table> tables_for(py::handle forest, const std::vector<py::object> &trees, Corrections &corrections) {
    PlainNodes plain;
    std::vector<Table> kept = forest ? KeptTables::instance().of(forest) : std::vector<Table>();
    std::vector<Table> tables(trees.size());
    bool read = false;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        if (t < kept.size() && kept[t] && kept[t]->current(trees[t].ptr(), corrections, plain)) {
            tables[t] = kept[t];
        } else {
            tables[t] = TreeTable::read(trees[t], corrections, plain);
            read = true;
        }
    }
    if (forest && (read || kept.size() != tables.size())) KeptTables::instance().keep(forest, tables);
    return tables;
}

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

// The CPUs this process may run on.
Py_ssize_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return std::max<Py_ssize_t>(static_cast<Py_ssize_t>(std::thread::hardware_concurrency()), 1);
}

// slice(first, end) over [0, rows), split over a few threads when there is
// enough work; true when every slice is.
template <class Slice>
bool in_parallel(Py_ssize_t rows, Py_ssize_t trees, Py_ssize_t cpus, const Slice &slice) {
    constexpr Py_ssize_t kWorkPerThread = 1 << 14;  // row walks down a tree
    const Py_ssize_t wanted = std::min<Py_ssize_t>({4, rows / 64, rows * trees / kWorkPerThread});
    const Py_ssize_t count = std::min(wanted, cpus);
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

// Each row's path lengths over `tables`, summed in the trees' order, into
// sums (or, for one tree, stored); false where a row needs the plain form.
// Rows are walked without the GIL, in slices over a few threads when there
// is enough work.
template <class Elem>
bool walk_rows(const Matrix &x, const std::vector<Table> &tables, double *sums) {
    // A block of rows (kept in the cache) goes down every tree before the next block.
    constexpr Py_ssize_t kRows = 32;
    auto slice = [&](Py_ssize_t first, Py_ssize_t end) {
        for (Py_ssize_t start = first; start < end; start += kRows) {
            const Py_ssize_t stop = std::min(end, start + kRows);
            for (std::size_t t = 0; t < tables.size(); ++t)
                if (!tables[t]->walk<Elem>(x, start, stop, sums + start, t > 0)) return false;
        }
        return true;
    };
    const Py_ssize_t cpus = usable_cpus();
    py::gil_scoped_release no_gil;
    return in_parallel(x.rows(), static_cast<Py_ssize_t>(tables.size()), cpus, slice);
}

bool all_walk(const Matrix &x, const std::vector<Table> &tables) {
    return std::all_of(tables.begin(), tables.end(), [&](const Table &table) { return table->walks(x); });
}

template <class Elem>
py::object native_path_lengths(py::handle self, py::handle X, const Matrix &x, py::handle tree) {
    py::object paths = glue::global("np").attr("zeros")(shape_entry(X, 0));
    std::unique_ptr<OutputVector> out = OutputVector::of(paths, x.rows());
    if (!out) return plain_path_lengths(self, X, tree);
    if (x.rows() == 0) return paths;
    Corrections corrections;
    std::vector<py::object> trees{py::reinterpret_borrow<py::object>(tree)};
    std::vector<Table> tables = tables_for(py::handle(), trees, corrections);
    if (!all_walk(x, tables) || !walk_rows<Elem>(x, tables, out->data())) return plain_path_lengths(self, X, tree);
    return paths;
}

// decision_function's step 3 natively: scores += path lengths, tree by tree.
template <class Elem>
void add_native_lengths(py::handle self, py::handle X, const Matrix &x, py::handle tree_objects, py::object &scores,
                        const OutputVector &out) {
    const Py_ssize_t rows = x.rows();
    std::vector<py::object> trees;
    for (py::handle tree : tree_objects) trees.push_back(py::reinterpret_borrow<py::object>(tree));
    if (rows == 0) return;
    Corrections corrections;
    std::vector<Table> tables = tables_for(self, trees, corrections);
    if (all_walk(x, tables) && walk_rows<Elem>(x, tables, out.data())) return;

    // Some row meets a node that needs the plain form: tree by tree in order,
    // natively where every row can, else through the plain form.
    std::fill(out.data(), out.data() + rows, 0.0);
    std::vector<double> lengths(static_cast<std::size_t>(rows));
    for (std::size_t t = 0; t < tables.size(); ++t) {
        if (tables[t]->walks(x) && walk_rows<Elem>(x, {tables[t]}, lengths.data())) {
            for (Py_ssize_t row = 0; row < rows; ++row) out.data()[row] += lengths[static_cast<std::size_t>(row)];
        } else {
            py::object paths = plain_path_lengths(self, X, trees[t]);
            scores = glue::checked(PyNumber_InPlaceAdd(scores.ptr(), paths.ptr()));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables that fit and from_dict make
// ---------------------------------------------------------------------------

void forget_tables(py::handle forest) { KeptTables::instance().forget(forest); }

void keep_grown_table(py::handle forest, std::size_t position, const Record *records, std::size_t first,
                      const py::object *nodes, std::size_t count) {
    Corrections corrections;
    KeptTables::instance().keep_at(forest, position, TreeTable::grown(records, first, nodes, count, corrections));
}

void keep_tables(py::handle forest) {
    std::vector<py::object> trees;
    for (py::handle tree : attr(forest, names().trees)) trees.push_back(py::reinterpret_borrow<py::object>(tree));
    Corrections corrections;
    tables_for(forest, trees, corrections);
}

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
