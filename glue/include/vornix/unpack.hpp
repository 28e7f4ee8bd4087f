// `a, b, c = value`: unpacking into a fixed number of names, with the
// interpreter's own errors.
#pragma once

#include "vornix/glue.hpp"

#include <array>
#include <cstddef>

namespace glue {

namespace detail {
// Fills `targets[0..count)` from `value`, or raises as the interpreter does:
// TypeError "cannot unpack non-iterable <type> object", ValueError "not
// enough values to unpack (expected N, got M)" or "too many values to unpack
// (expected N)".
void unpack_into(py::handle value, py::object *targets, std::size_t count);
}  // namespace detail

//     auto [messages, length] = glue::unpack<2>(pair);
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> targets;
    detail::unpack_into(value, targets.data(), N);
    return targets;
}

}  // namespace glue
