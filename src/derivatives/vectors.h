// Vector lanes for the derivative recursions: lanes are states i of one
// output (see frame/simd.h for the rules every lane keeps). Kernels take the
// number L of lanes in use; lanes at and past L are loaded as 0 (load_first)
// and never stored, so a block never reads or writes past the states it covers.
#pragma once

#include <cstring>

#include "frame/simd.h"

namespace tavrel::vectors {

using simd::broadcast;
using simd::load_first;
using simd::splat;
using simd::v2;
using simd::v4;
using simd::width;

// The first L elements of p, as load_first() gives them, but with one
// full-width load when `room` says the whole vector lies inside the array:
// the lanes past L then hold whatever follows and must never be stored.
template <class V>
TAVREL_INLINE V load_over(const double* p, index_t lanes, bool room) noexcept {
    if (lanes >= width<V> || room) return simd::load_first<V>(p, width<V>);
    V v{};
    for (index_t l = 0; l < lanes; ++l) v[l] = p[l];
    return v;
}

// Elements p[0], p[stride], ..., p[(L-1) stride], zero beyond.
template <class V, int L>
TAVREL_INLINE V gather(const double* p, index_t stride) noexcept {
    V v{};
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) v[l] = p[stride * l];
    return v;
}

// Writes the first `count` lanes only (all of them when count >= W).
template <class V>
TAVREL_INLINE void store_first(double* p, V v, index_t count) noexcept {
    if (count >= width<V>) {
        std::memcpy(p, &v, sizeof v);
    } else {
#pragma GCC unroll 4
        for (index_t l = 0; l < count; ++l) p[l] = v[l];
    }
}

}  // namespace tavrel::vectors
