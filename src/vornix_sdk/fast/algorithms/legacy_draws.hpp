// Draws of NumPy's legacy generator (numpy.random.RandomState) made natively
// on its bit generator, with the legacy algorithms, so that they take the
// same values from the same stream, and leave the generator in the same
// state, as the generator's own methods:
//   * shuffle of a one-dimensional array: a Fisher-Yates pass from i = n-1
//     down to 1 with j drawn on [0, i]; permutation(n) is that shuffle of
//     arange(n), and choice(n, k, replace=False) its first k;
//   * randint(0, m): a draw on [0, m-1] (m = 1 draws nothing);
//   * uniform(lo, hi): lo + (hi-lo) * next_double, refused with OverflowError
//     "Range exceeds valid bounds" when hi-lo is not finite.
// Draws on [0, max] are NumPy's masked rejection: the smallest all-ones mask
// covering max, over 32-bit outputs while max fits in 32 bits.
#pragma once

#include "vornix/glue.hpp"

#include <numpy/random/bitgen.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace legacy_draws {

namespace py = pybind11;

// MT19937's state as NumPy's MT19937 bit generator keeps it (checked against
// the generator's own `state` when the module loads; see mt19937_layout_holds).
struct MersenneState {
    std::uint32_t key[624];
    int pos;
};

// The bit stream of a generator (NumPy's bitgen_t): usable without the GIL
// while the generator's lock is held.  For NumPy's MT19937 the generator is
// stepped here, on its state, rather than through the bit generator's
// functions: the same outputs, without a call per draw.
class BitStream {
public:
    explicit BitStream(bitgen_t *bits, MersenneState *mt = nullptr) : bits_(bits), mt_(mt) {}

    // A draw on [0, max].
    std::uint64_t interval(std::uint64_t max) {
        if (max == 0) return 0;
        std::uint64_t mask = max;
        mask |= mask >> 1;
        mask |= mask >> 2;
        mask |= mask >> 4;
        mask |= mask >> 8;
        mask |= mask >> 16;
        mask |= mask >> 32;
        std::uint64_t value;
        if (max <= 0xffffffffULL) {
            while ((value = (next32() & mask)) > max) {
            }
        } else {
            while ((value = (next64() & mask)) > max) {
            }
        }
        return value;
    }

    // randint(0, m) for m >= 1.
    std::int64_t below(std::int64_t m) { return static_cast<std::int64_t>(interval(static_cast<std::uint64_t>(m - 1))); }

    // uniform(lo, hi); nullopt when the range is not finite (nothing is drawn then).
    std::optional<double> uniform(double lo, double hi) {
        double range = hi - lo;
        if (!std::isfinite(range)) return std::nullopt;
        return lo + range * next_double();
    }

    // Shuffles a[0..n) as the legacy shuffle of a one-dimensional array does.
    void shuffle(std::int64_t *a, std::size_t n) {
        if (mt_ && n - 1 <= 0xffffffffULL) {
            mersenne_shuffle(a, n);
            return;
        }
        for (std::size_t i = n; i-- > 1;) {
            std::size_t j = static_cast<std::size_t>(interval(i));
            std::swap(a[i], a[j]);
        }
    }

    // permutation(n) into `out` (resized to n).
    void permutation(std::size_t n, std::vector<std::int64_t> &out) {
        out.resize(n);
        std::iota(out.begin(), out.end(), std::int64_t{0});
        shuffle(out.data(), n);
    }

private:
    std::uint32_t next32() { return mt_ ? mersenne_next() : bits_->next_uint32(bits_->state); }
    std::uint64_t next64() {
        if (!mt_) return bits_->next_uint64(bits_->state);
        std::uint64_t high = mersenne_next();
        return high << 32 | mersenne_next();
    }
    double next_double() {
        if (!mt_) return bits_->next_double(bits_->state);
        std::int32_t a = static_cast<std::int32_t>(mersenne_next() >> 5), b = static_cast<std::int32_t>(mersenne_next() >> 6);
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }
    // The shuffle on NumPy's MT19937 (n - 1 within 32 bits): the same draws
    // in the same order, found first and swapped after.  While i keeps its bit
    // length the mask stays, and an output is kept or passed over without a
    // branch: j[i] takes every candidate, and i moves on when one fits.
    void mersenne_shuffle(std::int64_t *a, std::size_t n) {
        if (n < 2) return;
        static thread_local std::vector<std::uint32_t> drawn;
        drawn.resize(n);
        std::uint32_t *j = drawn.data();
        std::uint32_t tempered[624];
        int pos = mt_->pos, end = 624;
        auto temper = [&] {
            for (int k = pos; k < end; ++k) tempered[k] = tempering(mt_->key[k]);
        };
        if (pos < end) temper();
        std::size_t i = n - 1;
        while (i >= 1) {
            auto max = static_cast<std::uint32_t>(i);
            std::uint32_t mask = 0xffffffffU >> std::countl_zero(max);
            std::size_t low = mask >> 1;  // i keeps this mask while above it
            while (i > low) {
                if (pos >= end) {
                    mersenne_twist();
                    pos = 0;
                    temper();
                }
                while (pos < end && i > low) {
                    std::uint32_t value = tempered[pos++] & mask;
                    j[i] = value;
                    i -= value <= i;
                }
            }
        }
        mt_->pos = pos;
        for (std::size_t k = n - 1; k >= 1; --k) std::swap(a[k], a[j[k]]);
    }
    static std::uint32_t tempering(std::uint32_t y) {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680U;
        y ^= (y << 15) & 0xefc60000U;
        y ^= y >> 18;
        return y;
    }
    [[gnu::always_inline]] std::uint32_t mersenne_next() {
        if (mt_->pos >= 624) mersenne_twist();
        return tempering(mt_->key[mt_->pos++]);
    }
    [[gnu::noinline]] void mersenne_twist() {
        constexpr int n = 624, m = 397;
        constexpr std::uint32_t matrix = 0x9908b0dfU, upper = 0x80000000U, lower = 0x7fffffffU;
        std::uint32_t *key = mt_->key;
        int i = 0;
        for (; i < n - m; ++i) {
            std::uint32_t y = (key[i] & upper) | (key[i + 1] & lower);
            key[i] = key[i + m] ^ (y >> 1) ^ (-(y & 1U) & matrix);
        }
        for (; i < n - 1; ++i) {
            std::uint32_t y = (key[i] & upper) | (key[i + 1] & lower);
            key[i] = key[i + (m - n)] ^ (y >> 1) ^ (-(y & 1U) & matrix);
        }
        std::uint32_t y = (key[n - 1] & upper) | (key[0] & lower);
        key[n - 1] = key[m - 1] ^ (y >> 1) ^ (-(y & 1U) & matrix);
        mt_->pos = 0;
    }

    bitgen_t *bits_;
    MersenneState *mt_;
};

// NumPy's legacy generator class, as NumPy defines it (not as a rebound name
// may call it).
PyTypeObject *random_state_type();

// True when NumPy's MT19937 keeps its state as MersenneState says (tried
// once, on a generator of its own).
bool mt19937_layout_holds();

// Looks up what the native draws compare with, once, while a module loads
// (so that no call waits for another thread's first look-up).
void prepare();

// A generator whose draws can be made natively: exactly a RandomState (a
// subclass may redefine its methods) with a bit generator that offers its
// "BitGenerator" capsule.  Keeps the bit generator alive while it lives.
class NativeGenerator {
public:
    // Null when `rng` is not such a generator.
    static std::unique_ptr<NativeGenerator> of(py::handle rng);
    // The generator a bound method (say numpy.random.permutation) belongs
    // to, when it is such a generator; else null.
    static std::unique_ptr<NativeGenerator> of_method(py::handle method);

    BitStream stream() const { return BitStream(bits_, mersenne_); }

    // The bit generator's lock, held from construction to destruction (taken
    // with the GIL held; waiting for it lets other threads run).  release()
    // lets go of it while interpreter code runs that may draw from the same
    // generator, acquire() takes it back.
    class Locked {
    public:
        explicit Locked(NativeGenerator &g) : generator_(g) { acquire(); }
        ~Locked();
        Locked(const Locked &) = delete;
        Locked &operator=(const Locked &) = delete;
        void acquire();
        void release();

    private:
        NativeGenerator &generator_;
        bool held_ = false;
    };

private:
    NativeGenerator() = default;
    py::object bit_generator_, capsule_, lock_;
    bitgen_t *bits_ = nullptr;
    MersenneState *mersenne_ = nullptr;  // set for NumPy's own MT19937
};

}  // namespace legacy_draws
