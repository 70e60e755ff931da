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
#include "sampling/rng.h"
#include "sampling/sampling.h"
#include "tavrel.h"

namespace tavrel {

std::int32_t categorical_draw(index_t n, const double* prob, std::int32_t* seed) noexcept {
    const std::int32_t r = rng_next(seed);
    *seed = 0;
    // A division, so u is the correctly rounded k / 10^7; multiplying by
    // 1e-7 would differ in the last bit for some k.
    const double u = static_cast<double>(r % 10000000) / 10000000.0;
    double sum = 0.0;
    for (index_t c = 0; c < n; ++c) {
        sum += prob[c];
        if (sum >= u) return static_cast<std::int32_t>(c + 1);
    }
    return -1;
}

}  // namespace tavrel

extern "C" void xrf_(const double* prob, const int32_t* N, int32_t* seed,
                     int32_t* choice) noexcept {
    const tavrel::index_t n = tavrel::extent(*N);
    *choice = tavrel::categorical_draw(n, prob, seed);
}
