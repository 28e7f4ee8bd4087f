// vornix_sdk.fast.algorithms.kernstat: the kernel two-sample test.  The
// statistic is the square root of the unbiased squared maximum mean
// discrepancy between X and Y (clamped at zero), from one kernel matrix over
// the pooled rows; its p-value comes from permutations of the pooled rows.
//
// The permutations are scored in blocks: the 0/1 label rows of a block go
// through one matrix product (the block times Kᵀ, or for the cosine kernel the
// block times the normalised rows, which is far smaller when the rows have
// fewer components than there are rows), and the sums are read off
// natively.  The one-split form rounds every sum in the kernel's element type;
// a permuted value that lands within a bound of that rounding of the observed
// value, and every split that is the observed one as a set (or, with equal
// sides, its complement, whose rounding mirrors the observed value's), is
// scored again exactly as the one-split form scores it, so the counts, and
// with them the p-value, are those of that form.  The draws are those of
// numpy.random.permutation, one per permutation, in order; on NumPy's own
// legacy generator they are made natively, a few blocks ahead of the scoring
// on a thread of their own (for the cosine kernel while the kernel matrix is
// built).
#include "vornix/glue.hpp"
#include "vornix_sdk/fast/algorithms/legacy_draws.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Columns scored per matrix product.
constexpr std::size_t kBlock = 256;

// This module's own cosine_kernel and kernstat_sq_from_labels, as defined when
// the module loaded.
PyObject *own_cosine_kernel = nullptr;
PyObject *own_sq_from_labels = nullptr;

py::object np() { return glue::global("np"); }

py::object matmul(py::handle a, py::handle b) { return glue::checked(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }

// Z's rows divided by their norms, in `dtype`.  A row of zero norm would turn
// its row and column of the kernel into NaN and the test into the strongest
// evidence of shift, so it is refused.
py::object normalized_rows(py::handle Z, py::handle dtype) {
    py::object norms = np().attr("linalg").attr("norm")(Z, "axis"_a = 1, "keepdims"_a = true);
    py::object zero_rows = np().attr("flatnonzero")(norms.attr("__eq__")(0));
    if (py::len(zero_rows) > 0)
        glue::raise(PyExc_ValueError, "Cosine kernel: row " + py::str(zero_rows[py::int_(0)]).cast<std::string>() +
                                          " has zero norm");
    py::object quotient = glue::checked(PyNumber_TrueDivide(Z.ptr(), norms.ptr()));
    return quotient.attr("astype")(dtype);
}

py::object kernel_of_normalized(py::handle Z_normalized) { return matmul(Z_normalized, Z_normalized.attr("T")); }

py::object cosine_kernel(py::object Z, py::object dtype) { return kernel_of_normalized(normalized_rows(Z, dtype)); }

py::object kernstat_sq_from_labels(py::object K, py::object lab_x, py::object n_x, py::object lab_y, py::object n_y) {
    py::object numpy = np();
    py::object K_labx = matmul(K, lab_x);
    py::object sum_x = numpy.attr("dot")(lab_x, K_labx);
    py::object diag_x = numpy.attr("sum")(K.attr("diagonal")() * lab_x);
    py::object K_laby = matmul(K, lab_y);
    py::object sum_y = numpy.attr("dot")(lab_y, K_laby);
    py::object diag_y = numpy.attr("sum")(K.attr("diagonal")() * lab_y);
    py::object sum_xy = numpy.attr("dot")(lab_x, K_laby);
    py::object sum_x_ij = sum_x - diag_x;
    py::object sum_y_ij = sum_y - diag_y;
    py::int_ one(1), zero(0), two(2);
    py::object denom_x = n_x * (n_x - one);
    py::object denom_y = n_y * (n_y - one);
    py::object value = py::float_(0.0);
    if (denom_x > zero) value = value + sum_x_ij / denom_x;
    if (denom_y > zero) value = value + sum_y_ij / denom_y;
    if (n_x > zero && n_y > zero) value = value - (two * sum_xy) / (n_x * n_y);
    if (value < zero) value = py::float_(0.0);
    return value;
}

// ---------------------------------------------------------------------------
// One split scored as the one-split form scores it
// ---------------------------------------------------------------------------

struct Test {
    py::object K;
    py::object dtype;
    std::size_t N = 0, n_x = 0, n_y = 0;
    py::object observed;  // the observed statistic (numpy scalar)
};

// The labels of the split whose X side is `x_positions`.
py::object x_labels(const Test &t, py::handle x_positions) {
    py::object lab_x = np().attr("zeros")(t.N, "dtype"_a = t.dtype);
    lab_x[x_positions] = py::float_(1.0);
    return lab_x;
}

// np.sqrt of the squared value for the split with X-side labels `lab_x`.
py::object statistic_of(const Test &t, py::handle lab_x) {
    py::object lab_y = py::float_(1.0) - py::reinterpret_borrow<py::object>(lab_x);
    py::object squared = glue::global("kernstat_sq_from_labels")(t.K, lab_x, t.n_x, lab_y, t.n_y);
    return np().attr("sqrt")(squared);
}

bool reaches_observed(const Test &t, py::handle x_positions) {
    return statistic_of(t, x_labels(t, x_positions)) >= t.observed;
}

// ---------------------------------------------------------------------------
// Blocks of permutations
// ---------------------------------------------------------------------------

// Unclamped squared value, in double, and the magnitude its rounding scales
// with: the size of the terms of each side's sum (its diagonal included) and
// of the cross sum, over their denominators.
struct Scored {
    double value;
    double magnitude;
};

// Sizes of the terms of the X-side sum, the Y-side sum and the cross sum.
struct TermSizes {
    double x, y, xy;
};

// The sums that the squared value needs, per split, from precomputed
// per-row quantities of K (or of the normalised rows).
template <class T>
struct Sums {
    std::size_t N = 0, n_x = 0, n_y = 0;
    std::vector<double> diagonal;  // K[i, i]
    double trace = 0;

    Scored combine(double sum_x, double sum_y, double sum_xy, double diag_x, TermSizes sizes) const {
        double diag_y = trace - diag_x;
        double nx = static_cast<double>(n_x), ny = static_cast<double>(n_y);
        double denom_x = nx * (nx - 1), denom_y = ny * (ny - 1);
        double value = 0, magnitude = 0;
        if (denom_x > 0) {
            value += (sum_x - diag_x) / denom_x;
            magnitude += sizes.x / denom_x;
        }
        if (denom_y > 0) {
            value += (sum_y - diag_y) / denom_y;
            magnitude += sizes.y / denom_y;
        }
        if (n_x > 0 && n_y > 0) {
            value -= 2 * sum_xy / (nx * ny);
            magnitude += 2 * sizes.xy / (nx * ny);
        }
        return {value, magnitude};
    }

    double diagonal_over(const std::int64_t *x) const {
        double sum = 0;
        for (std::size_t k = 0; k < n_x; ++k) sum += diagonal[static_cast<std::size_t>(x[k])];
        return sum;
    }
};

template <class T>
void read_diagonal(Sums<T> &sums, const T *K) {
    sums.diagonal.resize(sums.N);
    for (std::size_t i = 0; i < sums.N; ++i) {
        sums.diagonal[i] = K[i * sums.N + i];
        sums.trace += sums.diagonal[i];
    }
}

// The label block times Kᵀ: per split (a row of the product, K·lab_x) its
// X-side sum, and the row and column sums of K, give all three sums.  The sizes of their terms are
// bounded by the absolute row sums of K over the side's rows.
template <class T>
struct DenseSums : Sums<T> {
    std::vector<double> row_sums, column_sums, absolute_row_sums;
    double total = 0, absolute_total = 0;

    void prepare(const T *K) {
        std::size_t N = this->N;
        read_diagonal(*this, K);
        row_sums.assign(N, 0);
        column_sums.assign(N, 0);
        absolute_row_sums.assign(N, 0);
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j < N; ++j) {
                double v = K[i * N + j];
                row_sums[i] += v;
                column_sums[j] += v;
                absolute_row_sums[i] += std::fabs(v);
            }
        for (std::size_t i = 0; i < N; ++i) {
            total += row_sums[i];
            absolute_total += absolute_row_sums[i];
        }
    }

    // `product` is split `x`'s row of the block times Kᵀ: (K·lab_x)ᵀ.
    Scored score(const T *product, const std::int64_t *x) const {
        double sum_x = 0, rows_x = 0, columns_x = 0, absolute_x = 0;
        for (std::size_t k = 0; k < this->n_x; ++k) {
            auto i = static_cast<std::size_t>(x[k]);
            sum_x += product[i];
            rows_x += row_sums[i];
            columns_x += column_sums[i];
            absolute_x += absolute_row_sums[i];
        }
        double sum_y = total - rows_x - columns_x + sum_x;
        double sum_xy = rows_x - sum_x;
        double absolute_y = absolute_total - absolute_x;
        return this->combine(sum_x, sum_y, sum_xy, this->diagonal_over(x),
                             {absolute_x, absolute_y, absolute_x});
    }
};

// Cosine kernel: with u = Znᵀ·lab_x and s = Znᵀ·1, the X sum is |u|², the Y
// sum |s - u|² and the cross sum u·(s - u).  The sizes of their terms are
// taken from the sums themselves, the diagonal's included: the off-diagonal
// entries are small beside the unit diagonal and of either sign, and their
// rounding errors, of either sign too, grow far slower than the entries'
// absolute sum would allow (which would put a large share of the
// permutations inside the band).
template <class T>
struct LowRankSums : Sums<T> {
    std::size_t d = 0;
    std::vector<double> column_totals;  // s

    void prepare(const T *K, const T *Zn) {
        read_diagonal(*this, K);
        column_totals.assign(d, 0);
        for (std::size_t i = 0; i < this->N; ++i)
            for (std::size_t t = 0; t < d; ++t) column_totals[t] += Zn[i * d + t];
    }

    // `product` is split `x`'s row of the block times Zn: uᵀ.
    Scored score(const T *product, const std::int64_t *x) const {
        double sum_x = 0, sum_y = 0, sum_xy = 0;
        for (std::size_t t = 0; t < d; ++t) {
            double u = product[t];
            double rest = column_totals[t] - u;
            sum_x += u * u;
            sum_y += rest * rest;
            sum_xy += u * rest;
        }
        double diag_x = this->diagonal_over(x), diag_y = this->trace - diag_x;
        return this->combine(sum_x, sum_y, sum_xy, diag_x,
                             {std::fabs(sum_x) + std::fabs(diag_x), std::fabs(sum_y) + std::fabs(diag_y), std::fabs(sum_xy)});
    }
};

// How far a squared value computed in T over N rows may lie from the exact
// one: in the one-split form every sum passes through at most 2N additions in
// T (the matrix-vector product, then the dot product), its diagonal through
// at most N, in the block product through at most N more, and a few
// operations follow (the diagonal's subtraction, the divisions, the three
// terms' sum, and the square root, which can make neighbouring values equal);
// one unit of rounding for each, on the magnitude of the terms.
template <class T>
double rounding_bound(std::size_t N, double magnitude) {
    constexpr double unit = std::numeric_limits<T>::epsilon() / 2;
    double steps = 4.0 * static_cast<double>(N) + 8;
    if (steps * unit >= 0.5) return std::numeric_limits<double>::infinity();
    return steps * unit / (1 - steps * unit) * magnitude;
}

// True when the X side `x` (n_x positions) is the observed X side, or, with
// equal sides, the observed Y side: splits the one-split form scores with the
// observed value's own rounding.
bool observed_as_a_set(const std::int64_t *x, std::size_t n_x, std::size_t n_y) {
    bool observed = true, complement = n_x == n_y;
    for (std::size_t k = 0; k < n_x && (observed || complement); ++k) {
        bool first = static_cast<std::size_t>(x[k]) < n_x;
        observed = observed && first;
        complement = complement && !first;
    }
    return observed || complement;
}

// One block of permutations: the X sides (n_x positions a permutation) and
// their 0/1 label rows (N columns; of the label array's rows, the first
// `count`), in the element type of the kernel.
struct Block {
    std::size_t count = 0;
    std::unique_ptr<std::int64_t[]> x_sides;  // width * n_x, written before they are read
    py::array labels;
    void *L = nullptr;
    std::size_t width = 0;  // rows of `labels`
    bool wide = false;      // double labels, else float

    // With the GIL held.
    void allocate(const Test &t, std::size_t columns, bool double_labels) {
        width = columns;
        wide = double_labels;
        x_sides = std::make_unique_for_overwrite<std::int64_t[]>(width * t.n_x);
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(t.N)};
        labels = wide ? py::array(py::array_t<double>(shape)) : py::array(py::array_t<float>(shape));
        L = labels.mutable_data();
    }

    const std::int64_t *x_side(const Test &t, std::size_t c) const { return &x_sides[c * t.n_x]; }

    // The label rows of the first `count` X sides.  Needs no interpreter.
    void fill_labels(const Test &t) {
        if (wide)
            fill_labels_as(t, static_cast<double *>(L));
        else
            fill_labels_as(t, static_cast<float *>(L));
    }

    // The block's label rows as the matrix product takes them.
    py::object rows() const {
        if (count == width) return labels;
        return labels[py::slice(py::none(), py::int_(count), py::none())];
    }

private:
    template <class T>
    void fill_labels_as(const Test &t, T *out) {
        std::fill(out, out + count * t.N, T(0));
        for (std::size_t c = 0; c < count; ++c) {
            const std::int64_t *x = x_side(t, c);
            T *row = out + c * t.N;
            for (std::size_t k = 0; k < t.n_x; ++k) row[static_cast<std::size_t>(x[k])] = T(1);
        }
    }
};

// Columns scored per block when there are `n_permutations` in all.
std::size_t block_width(std::size_t n_permutations) { return std::min(kBlock, n_permutations); }

// The X sides of numpy.random.permutation's draws, made natively on the
// process-wide legacy generator's bit stream, block after block, on a thread
// of their own that runs a few blocks ahead of the scoring.  The generator's
// lock is held from construction until the thread has ended: meanwhile the
// test runs no interpreter code that could draw (only NumPy on plain arrays).
class DrawnAhead {
public:
    // Null when numpy.random.permutation is not an exact RandomState's method
    // (it is then called for every permutation) or there is nothing to draw.
    static std::unique_ptr<DrawnAhead> start(const Test &t, std::size_t n_permutations, bool double_labels) {
        if (n_permutations == 0) return nullptr;
        auto generator = legacy_draws::NativeGenerator::of_method(np().attr("random").attr("permutation"));
        if (!generator) return nullptr;
        return std::unique_ptr<DrawnAhead>(new DrawnAhead(t, std::move(generator), n_permutations, double_labels));
    }

    ~DrawnAhead() {
        thread_.request_stop();
        {
            py::gil_scoped_release unlocked;
            thread_.join();
        }
        // locked_ lets go of the generator's lock after this.
    }

    // The next block once it is drawn (waits with the GIL released); null after the last.
    Block *next() {
        if (taken_ == blocks_) return nullptr;
        Slot &slot = slots_[taken_ % slots_.size()];
        {
            py::gil_scoped_release unlocked;
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return slot.drawn; });
        }
        ++taken_;
        return &slot.block;
    }

    // Element size of the labels: 8 (double) or 4 (float).
    int element_size() const { return wide_ ? 8 : 4; }

    // Hands a block that next() gave back to be drawn again.
    void done_with(Block *block) {
        {
            std::lock_guard lock(mutex_);
            for (Slot &slot : slots_)
                if (&slot.block == block) slot.drawn = false;
        }
        changed_.notify_all();
    }

private:
    struct Slot {
        Block block;
        bool drawn = false;  // guarded by mutex_
    };
    static constexpr std::size_t kAhead = 4;

    DrawnAhead(const Test &t, std::unique_ptr<legacy_draws::NativeGenerator> generator, std::size_t n_permutations,
               bool double_labels)
        : n_permutations_(n_permutations), blocks_((n_permutations + kBlock - 1) / kBlock),
          wide_(double_labels), generator_(std::move(generator)), locked_(*generator_),
          slots_(std::min(kAhead, blocks_)) {
        sizes_.N = t.N, sizes_.n_x = t.n_x, sizes_.n_y = t.n_y;
        scratch_.resize(t.N);
        for (Slot &slot : slots_) slot.block.allocate(t, block_width(n_permutations), double_labels);
        thread_ = std::jthread([this](std::stop_token stop) { draw_all(stop); });
    }

    // The drawing thread: no interpreter calls.
    void draw_all(std::stop_token stop) {
        legacy_draws::BitStream bits = generator_->stream();
        for (std::size_t b = 0; b < blocks_; ++b) {
            Slot &slot = slots_[b % slots_.size()];
            {
                std::unique_lock lock(mutex_);
                if (!changed_.wait(lock, stop, [&] { return !slot.drawn; })) return;
            }
            Block &block = slot.block;
            block.count = std::min(kBlock, n_permutations_ - b * kBlock);
            for (std::size_t c = 0; c < block.count; ++c) {
                bits.permutation(sizes_.N, scratch_);
                std::copy(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(sizes_.n_x),
                          block.x_sides.get() + c * sizes_.n_x);
            }
            block.fill_labels(sizes_);
            {
                std::lock_guard lock(mutex_);
                slot.drawn = true;
            }
            changed_.notify_all();
        }
    }

    Test sizes_;  // N, n_x, n_y only
    std::size_t n_permutations_, blocks_, taken_ = 0;
    bool wide_;
    std::vector<std::int64_t> scratch_;  // sized before the thread starts
    std::unique_ptr<legacy_draws::NativeGenerator> generator_;
    legacy_draws::NativeGenerator::Locked locked_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::jthread thread_;  // last: ends first
};

// The X sides of a block's permutations from numpy.random.permutation (for a
// generator the native draws do not cover), checked.
void draw_through(const Test &t, Block &block) {
    py::object permutation = np().attr("random").attr("permutation");
    for (std::size_t c = 0; c < block.count; ++c) {
        auto perm = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(permutation(t.N));
        if (!perm) throw py::error_already_set();
        if (static_cast<std::size_t>(perm.size()) != t.N) glue::raise(PyExc_ValueError, "permutation of the wrong length");
        const std::int64_t *p = perm.data();
        for (std::size_t k = 0; k < t.n_x; ++k) {
            if (p[k] < 0 || static_cast<std::size_t>(p[k]) >= t.N)
                glue::raise(PyExc_IndexError, "permutation index out of range");
            block.x_sides[c * t.n_x + k] = p[k];
        }
    }
    py::gil_scoped_release unlocked;
    block.fill_labels(t);
}

// Scores a block's permutations natively and counts those whose statistic
// clearly reaches the observed one; the X sides of those the one-split form
// must decide go to `undecided`.
template <class T, class Scorer>
std::size_t count_decided(const Test &t, const Scorer &sums, py::handle factor, const Block &block,
                          double observed_squared, std::vector<std::int64_t> &undecided) {
    auto product = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(matmul(block.rows(), factor));
    if (!product) throw py::error_already_set();
    const T *P = product.data();
    auto row_length = static_cast<std::size_t>(product.shape(1));
    std::size_t reached = 0;
    py::gil_scoped_release unlocked;
    for (std::size_t c = 0; c < block.count; ++c) {
        const std::int64_t *x = block.x_side(t, c);
        Scored s = sums.score(P + c * row_length, x);
        if (observed_squared == 0.0 && !std::isnan(s.value)) {
            ++reached;  // every statistic reaches a clamped observed value
        } else if (std::isnan(s.value) || observed_as_a_set(x, t.n_x, t.n_y) ||
                   std::fabs(s.value - observed_squared) <= rounding_bound<T>(t.N, s.magnitude)) {
            undecided.insert(undecided.end(), x, x + t.n_x);
        } else if (s.value > observed_squared) {
            ++reached;
        }
    }
    return reached;
}

// The undecided splits (n_x positions each) scored by the one-split form.
std::size_t count_undecided(const Test &t, const std::vector<std::int64_t> &undecided) {
    std::size_t reached = 0;
    for (std::size_t at = 0; at < undecided.size(); at += t.n_x) {
        py::array_t<std::int64_t> x_side(static_cast<py::ssize_t>(t.n_x), &undecided[at]);
        if (reaches_observed(t, x_side)) ++reached;
    }
    return reached;
}

// Counts the permutations whose statistic reaches the observed one, in
// blocks, drawn ahead natively (`ahead`) or else here through
// numpy.random.permutation.  The undecided ones are scored last, once the
// drawing has ended.
template <class T, class Scorer>
std::size_t count_permutations(const Test &t, const Scorer &sums, py::handle factor, std::size_t n_permutations,
                               double observed_squared, std::unique_ptr<DrawnAhead> ahead) {
    std::size_t reached = 0;
    std::vector<std::int64_t> undecided;
    if (ahead) {
        while (Block *block = ahead->next()) {
            reached += count_decided<T>(t, sums, factor, *block, observed_squared, undecided);
            ahead->done_with(block);
        }
        ahead.reset();
    } else {
        Block block;
        block.allocate(t, block_width(n_permutations), std::is_same_v<T, double>);
        for (std::size_t done = 0; done < n_permutations; done += block.count) {
            block.count = std::min(kBlock, n_permutations - done);
            draw_through(t, block);
            reached += count_decided<T>(t, sums, factor, block, observed_squared, undecided);
        }
    }
    return reached + count_undecided(t, undecided);
}

template <class T>
std::size_t count_batched(const Test &t, py::handle Zn, std::size_t n_permutations, double observed_squared,
                          std::unique_ptr<DrawnAhead> ahead) {
    auto K = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(t.K);
    if (!K) throw py::error_already_set();
    if (!Zn.is_none() && py::len(Zn.attr("shape")) == 2 && Zn.attr("shape")[py::int_(1)].cast<std::size_t>() < t.N) {
        auto rows = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(Zn);
        if (!rows) throw py::error_already_set();
        LowRankSums<T> sums;
        sums.N = t.N, sums.n_x = t.n_x, sums.n_y = t.n_y;
        sums.d = rows.shape(1);
        {
            py::gil_scoped_release unlocked;
            sums.prepare(K.data(), rows.data());
        }
        return count_permutations<T>(t, sums, rows, n_permutations, observed_squared, std::move(ahead));
    }
    DenseSums<T> sums;
    sums.N = t.N, sums.n_x = t.n_x, sums.n_y = t.n_y;
    {
        py::gil_scoped_release unlocked;
        sums.prepare(K.data());
    }
    return count_permutations<T>(t, sums, K.attr("T"), n_permutations, observed_squared, std::move(ahead));
}

// The one-split form, one permutation at a time, for kernels and label types
// the blocks do not cover.
std::size_t count_one_by_one(const Test &t, std::size_t n_permutations) {
    std::size_t reached = 0;
    py::slice first_x(py::none(), py::int_(t.n_x), py::none());
    for (std::size_t i = 0; i < n_permutations; ++i) {
        py::object perm = np().attr("random").attr("permutation")(t.N);
        if (reaches_observed(t, perm[first_x])) ++reached;
    }
    return reached;
}

// Element size of `dtype` when it is float32 (4) or float64 (8), else 0.
int float_size(py::handle dtype) {
    py::object type = np().attr("dtype")(dtype);
    if (type.equal(np().attr("dtype")(np().attr("float32")))) return 4;
    if (type.equal(np().attr("dtype")(np().attr("float64")))) return 8;
    return 0;
}

bool plain_matrix(py::handle a) {
    return Py_TYPE(a.ptr()) == reinterpret_cast<PyTypeObject *>(np().attr("ndarray").ptr()) &&
           py::reinterpret_borrow<py::array>(a).ndim() == 2;
}

// Element size of `K` when it is a plain two-dimensional NumPy array of the
// test's size whose element type is `dtype`'s, float32 or float64; else 0
// (the one-split form is then run for every permutation).
int batchable_size(py::handle K, std::size_t N, py::handle dtype) {
    if (!plain_matrix(K)) return 0;
    auto a = py::reinterpret_borrow<py::array>(K);
    if (static_cast<std::size_t>(a.shape(0)) != N || static_cast<std::size_t>(a.shape(1)) != N) return 0;
    int size = float_size(dtype);
    return size != 0 && a.dtype().equal(np().attr("dtype")(dtype)) ? size : 0;
}

// True when every element of the float32 or float64 array `a` is finite.
bool all_finite(py::handle a) { return np().attr("isfinite")(a).attr("all")().cast<bool>(); }

py::object permutation_test_kernstat(py::object X, py::object Y, py::object kernel, py::object n_permutations,
                                     py::object random_state, py::object subsample, py::object dtype) {
    // The count is checked before anything is drawn: a negative count would
    // give a negative p-value or divide by zero.
    py::object count = glue::checked(PyNumber_Index(n_permutations.ptr()));
    if (count < py::int_(0))
        glue::raise(PyExc_ValueError,
                    "n_permutations must not be negative, got " + py::str(count).cast<std::string>());

    py::object random = np().attr("random");
    if (!random_state.is_none()) random.attr("seed")(random_state);
    if (!subsample.is_none()) {
        py::object rows_x = X.attr("shape")[py::int_(0)];
        if (rows_x > subsample) X = X[random.attr("choice")(rows_x, subsample, "replace"_a = false)];
        py::object rows_y = Y.attr("shape")[py::int_(0)];
        if (rows_y > subsample) Y = Y[random.attr("choice")(rows_y, subsample, "replace"_a = false)];
    }
    Test t;
    t.dtype = dtype;
    t.n_x = X.attr("shape")[py::int_(0)].cast<std::size_t>();
    t.n_y = Y.attr("shape")[py::int_(0)].cast<std::size_t>();
    py::object Z = np().attr("vstack")(py::make_tuple(X, Y));
    t.N = t.n_x + t.n_y;
    auto permutations = count.cast<std::size_t>();
    // The blocks score splits as this module's kernstat_sq_from_labels does;
    // with a rebound one, the one-split form runs for every permutation.
    bool own_scoring = glue::global("kernstat_sq_from_labels").ptr() == own_sq_from_labels;
    std::unique_ptr<DrawnAhead> ahead;

    py::object Zn = py::none();
    if (PyCallable_Check(kernel.ptr())) {
        t.K = kernel(Z);
    } else if (kernel.equal(py::str("cosine"))) {
        // The blocks may use the normalised rows only while the kernel is
        // this module's own (a rebound cosine_kernel may compute anything).
        py::object cosine = glue::global("cosine_kernel");
        if (cosine.ptr() == own_cosine_kernel) {
            Zn = normalized_rows(Z, dtype);
            // Nothing between here and the permutations draws or can fail on
            // finite rows (the statistic is then a number): the permutations
            // are drawn while the kernel matrix is built.
            int size = own_scoring && t.n_x > 0 && t.n_y > 0 && plain_matrix(Zn) ? float_size(dtype) : 0;
            if (size != 0 && all_finite(Zn)) ahead = DrawnAhead::start(t, permutations, size == 8);
            t.K = kernel_of_normalized(Zn);
        } else {
            t.K = cosine(Z, "dtype"_a = dtype);
        }
    } else {
        glue::raise(PyExc_ValueError, "Unknown kernel specified.");
    }
    // With no rows on a side the statistic would be the other side's mean
    // kernel value with p = 1: a large "shift" and no evidence at once.
    if (t.n_x == 0 || t.n_y == 0)
        glue::raise(PyExc_ValueError, "The kernel two-sample test needs rows on both sides (X has " +
                                          std::to_string(t.n_x) + ", Y has " + std::to_string(t.n_y) + ")");

    py::object master_lab = np().attr("zeros")(t.N, "dtype"_a = dtype);
    master_lab[py::slice(py::none(), py::int_(t.n_x), py::none())] = py::float_(1.0);
    py::object master_lab_y = py::float_(1.0) - master_lab;
    py::object observed_squared =
        glue::global("kernstat_sq_from_labels")(t.K, master_lab, t.n_x, master_lab_y, t.n_y);
    double observed_value = py::float_(observed_squared).cast<double>();
    if (std::isnan(observed_value)) glue::raise(PyExc_ValueError, "The kernel statistic is not a number");
    t.observed = np().attr("sqrt")(observed_squared);

    std::size_t reached;
    // Drawing that started with the kernel matrix goes on in its blocks.
    int size = ahead ? ahead->element_size() : own_scoring ? batchable_size(t.K, t.N, dtype) : 0;
    if (size != 0 && !ahead) ahead = DrawnAhead::start(t, permutations, size == 8);
    if (size == 4)
        reached = count_batched<float>(t, Zn, permutations, observed_value, std::move(ahead));
    else if (size == 8)
        reached = count_batched<double>(t, Zn, permutations, observed_value, std::move(ahead));
    else
        reached = count_one_by_one(t, permutations);

    py::object p_value = py::float_(static_cast<double>(reached + 1) / static_cast<double>(permutations + 1));
    return py::make_tuple(t.observed, p_value);
}

py::object kernstat_test_with_effect_size(py::object X, py::object Y, py::kwargs kwargs) {
    py::object result = glue::global("permutation_test_kernstat")(X, Y, **py::dict(kwargs));
    py::object statistic = result[py::int_(0)], p_value = result[py::int_(1)];
    return py::make_tuple(statistic, p_value);
}

}  // namespace

GLUE_MODULE(kernstat, m) {
    m.attr("np") = glue::import("numpy");
    legacy_draws::prepare();
    py::object float32 = m.attr("np").attr("float32");

    py::object kernel = glue::def(m, "cosine_kernel", cosine_kernel, {glue::any("Z"), glue::any("dtype") = float32},
              "Compute the cosine similarity kernel for the rows of Z.\n\n"
              "Each row is divided by its Euclidean norm, the quotient is cast to dtype, and the kernel is the "
              "matrix product of the normalised rows with their transpose.  A row of zero norm raises ValueError.");
    own_cosine_kernel = kernel.release().ptr();  // kept for the process's life
    py::object sq_from_labels = glue::def(m, "kernstat_sq_from_labels", kernstat_sq_from_labels,
              {glue::any("K"), glue::any("lab_x"), glue::any("n_x"), glue::any("lab_y"), glue::any("n_y")},
              "Unbiased squared maximum mean discrepancy of the split given by the 0/1 label vectors lab_x and "
              "lab_y over the kernel matrix K, with n_x and n_y rows on the two sides; clamped at 0.0.");
    own_sq_from_labels = sq_from_labels.release().ptr();  // kept for the process's life
    glue::def(m, "permutation_test_kernstat", permutation_test_kernstat,
              {glue::any("X"), glue::any("Y"), glue::any("kernel") = "cosine", glue::any("n_permutations") = 1000,
               glue::any("random_state") = py::none(), glue::any("subsample") = py::none(),
               glue::any("dtype") = float32},
              "Kernel two-sample permutation test of X against Y: returns (statistic, p_value).\n\n"
              "The statistic is the square root of the unbiased squared maximum mean discrepancy between the rows "
              "of X and Y under the kernel (\"cosine\" or a callable returning the kernel matrix of the pooled "
              "rows); the p-value is the share of n_permutations random reassignments of the pooled rows whose "
              "statistic reaches it, counted with the observed split.  A seed reseeds NumPy's global generator; "
              "subsample caps each side at that many rows, drawn at random.");
    glue::def(m, "kernstat_test_with_effect_size", kernstat_test_with_effect_size,
              {glue::any("X"), glue::any("Y"), glue::star_kwargs("kwargs")},
              "The permutation test's (statistic, p_value), the statistic standing for the effect size; keyword "
              "arguments go to permutation_test_kernstat.");
}
