// Dimension conventions and column-major addressing shared by every kernel.
//
// The host hands dimensions as 32-bit integers; inside the library every
// extent and offset is a 64-bit signed std::ptrdiff_t, so N*N*(T-1) or K*N*T
// never wraps. A negative dimension is an empty extent: loops over it run
// zero times and strides built from it are 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "frame/flags.h"

namespace tavrel {

static_assert(sizeof(int) == 4, "the host passes 32-bit integers");
static_assert(sizeof(std::int32_t) == 4);
static_assert(std::numeric_limits<double>::is_iec559, "reals are IEEE doubles");
static_assert(sizeof(std::ptrdiff_t) == 8, "offsets are 64-bit");

using index_t = std::ptrdiff_t;

// Extent of a dimension argument: the value itself, or 0 when negative.
constexpr index_t extent(std::int32_t d) noexcept { return d > 0 ? index_t{d} : 0; }

// Zero-based offset of (i, j) in a column-major array with `rows` rows.
constexpr index_t at(index_t i, index_t j, index_t rows) noexcept { return i + rows * j; }

// Zero-based offset of (i, j, k) in a column-major d1 x d2 x d3 array.
constexpr index_t at(index_t i, index_t j, index_t k, index_t d1, index_t d2) noexcept {
    return i + d1 * j + d1 * d2 * k;
}

// Column-major matrix view; indices are zero-based.
template <class T>
struct Matrix {
    T* data;
    index_t rows;
    constexpr T& operator()(index_t i, index_t j) const noexcept { return data[at(i, j, rows)]; }
    constexpr T* col(index_t j) const noexcept { return data + rows * j; }
};

// Column-major three-way array view; `slab(k)` is the d1 x d2 block with
// last index k.
template <class T>
struct Cube {
    T* data;
    index_t d1;
    index_t d2;
    constexpr T& operator()(index_t i, index_t j, index_t k) const noexcept {
        return data[at(i, j, k, d1, d2)];
    }
    constexpr T* slab(index_t k) const noexcept { return data + d1 * d2 * k; }
};

// Number of transition parameters, N(N - 1), for n >= 0.
constexpr index_t transition_params(index_t n) noexcept { return n > 0 ? n * (n - 1) : 0; }

}  // namespace tavrel
