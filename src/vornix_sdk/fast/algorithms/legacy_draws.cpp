#include "vornix_sdk/fast/algorithms/legacy_draws.hpp"

#include <numeric>
#include <utility>

namespace legacy_draws {

py::object exact_random_state(py::handle rng) {
    py::object random_state_type = py::module_::import("numpy.random").attr("RandomState");
    if (py::type::handle_of(rng).is(random_state_type)) return py::reinterpret_borrow<py::object>(rng);
    return py::none();
}

py::object random_state_of_method(py::handle method) {
    if (!PyMethod_Check(method.ptr())) return py::none();
    return exact_random_state(PyMethod_GET_SELF(method.ptr()));
}

Drawing::Drawing(py::handle random_state) {
    bit_generator_ = random_state.attr("_bit_generator");
    lock_ = bit_generator_.attr("lock");
    py::object capsule = bit_generator_.attr("capsule");
    void *pointer = PyCapsule_GetPointer(capsule.ptr(), "BitGenerator");
    if (!pointer) throw py::error_already_set();
    bitgen_ = static_cast<bitgen_t *>(pointer);
    lock_.attr("acquire")();
}

Drawing::~Drawing() {
    try {
        lock_.attr("release")();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("releasing the random generator's lock");
    }
}

std::uint64_t interval(bitgen_t *bitgen, std::uint64_t max) {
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
        while ((value = (bitgen->next_uint32(bitgen->state) & mask)) > max) {
        }
    } else {
        while ((value = (bitgen->next_uint64(bitgen->state) & mask)) > max) {
        }
    }
    return value;
}

void shuffle(bitgen_t *bitgen, std::int64_t *values, std::size_t n) {
    for (std::size_t i = n; i-- > 1;) {
        std::size_t j = static_cast<std::size_t>(interval(bitgen, i));
        std::swap(values[i], values[j]);
    }
}

void permutation(bitgen_t *bitgen, std::size_t n, std::vector<std::int64_t> &out) {
    out.resize(n);
    std::iota(out.begin(), out.end(), std::int64_t{0});
    shuffle(bitgen, out.data(), n);
}

}  // namespace legacy_draws
