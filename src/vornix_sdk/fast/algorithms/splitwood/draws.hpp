// Draws of NumPy's legacy generator (numpy.random.RandomState) made natively
// on its bit generator, with the legacy algorithms, so that they take the
// same values from the same stream as the generator's own methods:
//   * choice(n, k, replace=False): the first k of a shuffle of arange(n), the
//     shuffle a Fisher-Yates pass from i = n-1 down to 1 with j drawn on [0, i];
//   * randint(0, m): a draw on [0, m-1] (m = 1 draws nothing);
//   * uniform(lo, hi): lo + (hi-lo) * next_double, refused with OverflowError
//     "Range exceeds valid bounds" when hi-lo is not finite.
// Draws on [0, max] are NumPy's masked rejection: the smallest all-ones mask
// covering max, over 32-bit outputs while max fits in 32 bits.
#pragma once

#include "splitwood.hpp"

#include <numpy/random/bitgen.h>

#include <cmath>
#include <optional>

namespace splitwood {

// The bit stream of a generator (NumPy's bitgen_t): usable without the GIL
// while the generator's lock is held.
class BitStream {
public:
    explicit BitStream(bitgen_t *bits) : bits_(bits) {}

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
            while ((value = (bits_->next_uint32(bits_->state) & mask)) > max) {
            }
        } else {
            while ((value = (bits_->next_uint64(bits_->state) & mask)) > max) {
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
        return lo + range * bits_->next_double(bits_->state);
    }

    // Shuffles a[0..n) as the legacy shuffle of a one-dimensional array does.
    void shuffle(std::int64_t *a, std::size_t n) {
        for (std::size_t i = n; i-- > 1;) {
            std::size_t j = static_cast<std::size_t>(interval(i));
            std::swap(a[i], a[j]);
        }
    }

private:
    bitgen_t *bits_;
};

// A generator whose draws can be made natively: exactly a RandomState (a
// subclass may redefine its methods) with a bit generator that offers its
// "BitGenerator" capsule.  Keeps the bit generator alive while it lives.
class NativeGenerator {
public:
    // Null when `rng` is not such a generator.
    static std::unique_ptr<NativeGenerator> of(py::handle rng);

    BitStream stream() const { return BitStream(bits_); }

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
};

}  // namespace splitwood
