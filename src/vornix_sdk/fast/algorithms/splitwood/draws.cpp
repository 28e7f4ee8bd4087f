/*
 * Decides whether a Python generator can be drawn from natively, keeping its bit generator,
 * capsule and lock beside the raw pointer taken from the capsule, and takes and lets go of that
 * lock through Python calls.
 */
#include "draws.hpp"

namespace splitwood {

std::unique_ptr<NativeGenerator> NativeGenerator::of(py::handle rng) {
    if (Py_TYPE(rng.ptr()) != random_state_type()) return nullptr;
    std::unique_ptr<NativeGenerator> g(new NativeGenerator());
    try {
        g->bit_generator_ = rng.attr("_bit_generator");
        g->capsule_ = g->bit_generator_.attr("capsule");
        g->lock_ = g->bit_generator_.attr("lock");
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller.
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;  // not one NumPy made: its own methods are called instead
    }
    if (!PyCapsule_IsValid(g->capsule_.ptr(), "BitGenerator")) return nullptr;
    g->bits_ = static_cast<bitgen_t *>(PyCapsule_GetPointer(g->capsule_.ptr(), "BitGenerator"));
    if (!g->bits_ || !g->bits_->next_uint32 || !g->bits_->next_uint64 || !g->bits_->next_double) return nullptr;
    return g;
}

void NativeGenerator::Locked::acquire() {
    if (held_) return;
    generator_.lock_.attr("acquire")();
    held_ = true;
}

void NativeGenerator::Locked::release() {
    if (!held_) return;
    // Cleared before the call, so that if the release raises, the destructor does not try it a
    // second time.
    held_ = false;
    generator_.lock_.attr("release")();
}

NativeGenerator::Locked::~Locked() {
    if (!held_) return;
    try {
        release();
    } catch (py::error_already_set &e) {
        e.discard_as_unraisable("releasing the generator's lock");
    }
}

}  // namespace splitwood
