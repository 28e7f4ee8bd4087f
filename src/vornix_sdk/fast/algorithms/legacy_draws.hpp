// Draws of NumPy's legacy generator (numpy.random.RandomState) made natively
// from its bit generator, with exactly the outputs and the generator state
// that the generator's own methods give.
#pragma once

#include "vornix/glue.hpp"

#include <numpy/random/bitgen.h>

#include <cstdint>
#include <vector>

namespace legacy_draws {

namespace py = pybind11;

// `rng` when it is exactly a numpy.random.RandomState (not a subclass, whose
// methods may be overridden), else none.
py::object exact_random_state(py::handle rng);

// The bound method `method` (say numpy.random.permutation) when it belongs to
// an exact RandomState: that state, else none.
py::object random_state_of_method(py::handle method);

// While it lives, the generator's lock is held (taken without the GIL held
// while waiting) and draws may be made from its bit generator, with or
// without the GIL.
class Drawing {
public:
    explicit Drawing(py::handle random_state);
    ~Drawing();
    Drawing(const Drawing &) = delete;
    Drawing &operator=(const Drawing &) = delete;

    bitgen_t *bitgen() const { return bitgen_; }

private:
    py::object bit_generator_;
    py::object lock_;
    bitgen_t *bitgen_ = nullptr;
};

// A uniform integer in [0, max], by masked rejection on 32-bit outputs (64-bit
// ones for a max above 2^32 - 1), as the legacy interval draw does.
std::uint64_t interval(bitgen_t *bitgen, std::uint64_t max);

// Fisher-Yates from the last position down to 1, as RandomState.shuffle does
// for a one-dimensional array.
void shuffle(bitgen_t *bitgen, std::int64_t *values, std::size_t n);

// RandomState.permutation(n) into `out` (resized to n).
void permutation(bitgen_t *bitgen, std::size_t n, std::vector<std::int64_t> &out);

}  // namespace legacy_draws
