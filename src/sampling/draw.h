// One categorical draw.
//
//   r = next generator number,  u = (r mod 10^7) / 10^7
//   choice = min { c : prob(1) + ... + prob(c) >= u }, or -1 if none
//
// The number is taken, and the control word zeroed, before n is looked at,
// so every call consumes exactly one number whatever its arguments. The
// weights are used as given: no check of sign, no normalisation. A NaN in the
// running sum never passes the test, so it makes the draw fail unless an
// earlier category was already chosen; elements after the chosen one are not
// read.
#pragma once

#include <cstdint>

#include "frame/frame.h"
#include "sampling/rng.h"

namespace tavrel {

// u = (r mod 10^7) / 10^7 for a generator number r. A division, so u is the
// correctly rounded k / 10^7; multiplying by 1e-7 would differ in the last
// bit for some k.
inline double to_uniform(std::int32_t r) noexcept {
    return static_cast<double>(r % 10000000) / 10000000.0;
}

// The uniform number of one draw: one generator step steered by *seed, which
// is then zero. It is stored only when it was not zero already, which keeps
// a store out of the way of the next draw's lock.
inline double draw_uniform(std::int32_t* seed) noexcept {
    const std::int32_t c = *seed;
    const std::int32_t r = rng_step(c);
    if (c != 0) *seed = 0;
    return to_uniform(r);
}

// The first category c in 1..n whose running sum weight(0) + ... +
// weight(c - 1) reaches u, or -1. weight(c) is asked for in increasing c and
// never past the chosen category.
template <class Weight>
inline std::int32_t first_reaching(index_t n, double u, Weight weight) noexcept {
    double sum = 0.0;
    for (index_t c = 0; c < n; ++c) {
        sum += weight(c);
        if (sum >= u) return static_cast<std::int32_t>(c + 1);
    }
    return -1;
}

// One categorical draw from the running sums of prob(1..n), taking exactly
// one generator number and zeroing *seed. Returns 1..n, or -1.
inline std::int32_t categorical_draw(index_t n, const double* prob, std::int32_t* seed) noexcept {
    const double u = draw_uniform(seed);
    return first_reaching(n, u, [prob](index_t c) { return prob[c]; });
}

}  // namespace tavrel
