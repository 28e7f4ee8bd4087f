/*
 * Decides whether a Python object is a generator whose stream can be drawn from directly in C++,
 * and manages the lock held meanwhile. NativeGenerator::of collects the bit generator, its capsule
 * and its lock, then validates the capsule before keeping the native pointer. The direct pointer
 * to the Mersenne state is set only for NumPy's exact MT19937 type, and only if a probe made once
 * per process found the expected layout. Otherwise draws go through the bit generator's function
 * pointers, and a null result means no native stream.
 */
#include "vornix_sdk/fast/algorithms/legacy_draws.hpp"

#include <cstring>
#include <optional>

namespace legacy_draws {

namespace {
PyTypeObject *numpy_type(const char *module, const char *name) {
    return reinterpret_cast<PyTypeObject *>(glue::import_from(module, name).release().ptr());  // kept for the process
}

PyTypeObject *mt19937_type() {
    static PyTypeObject *type = numpy_type("numpy.random", "MT19937");
    return type;
}
}  // namespace

PyTypeObject *random_state_type() {
    static PyTypeObject *type = numpy_type("numpy.random", "RandomState");
    return type;
}

namespace {
// Whether MT19937's native state is laid out as this module reads it: the
// key and position a generator reports agree with its bytes.
bool mt19937_layout_matches() {
    py::object generator = glue::import_from("numpy.random", "MT19937")(20240611);
    // A key block yields 624 outputs, so 1000 draws cross into a later block and the comparison
    // covers a state that has been twisted.
    generator.attr("random_raw")(1000);  // somewhere inside the key
    py::object capsule = generator.attr("capsule");
    auto *bits = static_cast<bitgen_t *>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
    if (!bits || !bits->state) return false;
    const auto *state = static_cast<const MersenneState *>(bits->state);
    py::dict described = generator.attr("state")["state"];
    py::object key = glue::import("numpy").attr("asarray")(described["key"], "uint32");
    py::buffer_info info = py::buffer(key).request();
    if (info.size != 624 || py::int_(described["pos"]).cast<long>() != state->pos) return false;
    return std::memcmp(info.ptr, state->key, sizeof state->key) == 0;
}
}  // namespace

bool mt19937_layout_holds() {
    static const bool holds = [] {
        bool matches = false;
        // If the probe throws, the assignment is never reached and matches stays false; the static
        // then keeps that answer for the process.
        glue::exception_from([&] { matches = mt19937_layout_matches(); });
        return matches;
    }();
    return holds;
}

void prepare() {
    random_state_type();
    mt19937_type();
    mt19937_layout_holds();
}

std::unique_ptr<NativeGenerator> NativeGenerator::of(py::handle rng) {
    if (Py_TYPE(rng.ptr()) != random_state_type()) return nullptr;
    std::unique_ptr<NativeGenerator> g(new NativeGenerator());
    if (glue::exception_from([&] {
            g->bit_generator_ = rng.attr("_bit_generator");
            g->capsule_ = g->bit_generator_.attr("capsule");
            g->lock_ = g->bit_generator_.attr("lock");
        }))
        return nullptr;  // not one NumPy made: its own methods are called instead
    // The validity test sets no Python error, so a foreign capsule ends in a plain null result.
    if (!PyCapsule_IsValid(g->capsule_.ptr(), "BitGenerator")) return nullptr;
    g->bits_ = static_cast<bitgen_t *>(PyCapsule_GetPointer(g->capsule_.ptr(), "BitGenerator"));
    if (!g->bits_ || !g->bits_->next_uint32 || !g->bits_->next_uint64 || !g->bits_->next_double) return nullptr;
    if (Py_TYPE(g->bit_generator_.ptr()) == mt19937_type() && mt19937_layout_holds()) {
        auto *state = static_cast<MersenneState *>(g->bits_->state);
        // Position 624 is accepted because it means the block is used up: the next draw twists
        // before reading the key. Anything beyond 0 to 624 would index outside it.
        if (state && state->pos >= 0 && state->pos <= 624) g->mersenne_ = state;
    }
    return g;
}

std::unique_ptr<NativeGenerator> NativeGenerator::of_method(py::handle method) {
    if (!PyMethod_Check(method.ptr())) return nullptr;
    return of(PyMethod_GET_SELF(method.ptr()));
}

void NativeGenerator::Locked::acquire() {
    if (held_) return;
    generator_.lock_.attr("acquire")();
    held_ = true;
}

void NativeGenerator::Locked::release() {
    if (!held_) return;
    // Cleared before the call, so that if releasing throws, the destructor does not try a second
    // time.
    held_ = false;
    generator_.lock_.attr("release")();
}

NativeGenerator::Locked::~Locked() {
    if (!held_) return;
    std::optional<py::error_already_set> error;
    try {
        release();
    } catch (py::error_already_set &e) {
        error.emplace(std::move(e));  // reported once the handler has ended
    }
    if (error) error->discard_as_unraisable("releasing the generator's lock");
}

}  // namespace legacy_draws
