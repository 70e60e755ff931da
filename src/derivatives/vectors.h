// Vector lanes for the derivative recursions: lanes are states i of one
// output (see frame/simd.h for the rules every lane keeps). Kernels take the
// number L of lanes in use; lanes at and past L are loaded as 0 and never
// stored, so a block never reads or writes past the states it covers.
#pragma once

#include <cstring>

#include "frame/simd.h"

namespace tavrel::vectors {

using simd::broadcast;
using simd::splat;
using simd::v2;
using simd::v4;
using simd::width;

// The first L elements of p, zero beyond.
template <class V, int L>
TAVREL_INLINE V load(const double* p) noexcept {
    V v{};
    if constexpr (L == width<V>) {
        std::memcpy(&v, p, sizeof v);
    } else {
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) v[l] = p[l];
    }
    return v;
}

// The first L elements of p, as load() gives them, but with one full-width
// load when `room` says the whole vector lies inside the array: the lanes
// past L then hold whatever follows and must never be stored.
template <class V, int L>
TAVREL_INLINE V load_over(const double* p, bool room) noexcept {
    if constexpr (L < width<V>) {
        if (room) {
            V v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
    }
    return load<V, L>(p);
}

// Elements p[0], p[stride], ..., p[(L-1) stride], zero beyond.
template <class V, int L>
TAVREL_INLINE V gather(const double* p, index_t stride) noexcept {
    V v{};
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) v[l] = p[stride * l];
    return v;
}

// Writes the first L lanes only.
template <class V, int L>
TAVREL_INLINE void store(double* p, V v) noexcept {
    if constexpr (L == width<V>) {
        std::memcpy(p, &v, sizeof v);
    } else {
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) p[l] = v[l];
    }
}

}  // namespace tavrel::vectors
