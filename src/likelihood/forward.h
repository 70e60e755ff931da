// Pieces of the scaled forward step that more than one kernel runs.
//
// One step from time t-1 to t, with phi the normalised vector of t-1:
//   a(j)    = sum_i phi(i) tpm(i, j)      (i increasing, from 0)
//   work(j) = a(j) * dens(j, t)           (density applied to the finished sum)
//   S       = sum_j work(j)               (j increasing, from 0)
//   phi(j)  = work(j) / S                 (a division, not a reciprocal)
//
// What is shared, exactly. getl_, afun_ and the derivative recursions all
// form the time-1 vector with product_sum() and divide by S with
// lanes::divide(). The step itself is not one piece of code: getl_ and
// afun_ run it unrolled for a fixed N (fixed.h), or over a transposed copy
// of tpm (lanes::rows_step) up to thresholds::rows_states_max states and with the
// strided lanes::step() beyond; the derivative recursions need a(j) on its
// own (it enters the derivative updates), so they run propagate() (the
// propagation inside lanes::step()) or, for a few states, the inline loops
// below, then weigh(). Every variant performs the operations listed above
// in that order for every output, which is why scale and phi agree to the
// bit; the forward-step test holds them to that over the shape table.
#pragma once

#include "frame/frame.h"
#include "frame/thresholds.h"
#include "likelihood/lanes.h"

namespace tavrel::forward {

// out(j) = sum_i prev(i) tpm(i, j) for j = 0..n-1.
template <class V>
TAVREL_INLINE void propagate(index_t n, const double* tpm, const double* prev,
                             double* out) noexcept {
    lanes::propagate<V>(n, tpm, prev, out);
}

// work(j) = work(j) * dens(j), returning their sum taken in increasing j.
TAVREL_INLINE double weigh(index_t n, const double* dens, double* work) noexcept {
    lanes::multiply<lanes::v2>(n, work, dens, work);
    double s = 0.0;
    for (index_t j = 0; j < n; ++j) s += work[j];
    return s;
}

// out(i) = a(i) * b(i), returning their sum taken in increasing i. The time-1
// vector delta(i) dens(i, 1): multiplication commutes exactly, so the operand
// order does not change a bit.
TAVREL_INLINE double product_sum(index_t n, const double* a, const double* b,
                                 double* out) noexcept {
    lanes::multiply<lanes::v2>(n, a, b, out);
    double s = 0.0;
    for (index_t i = 0; i < n; ++i) s += out[i];
    return s;
}

// dst(j) = src(j) / s.
template <class V>
TAVREL_INLINE void normalise(index_t n, const double* src, double s, double* dst) noexcept {
    lanes::divide<V>(n, src, s, dst);
}

// The same step inline, in scalar loops, for models of at most
// thresholds::deriv_inline_states_max states, where the lane set-up costs
// more than the arithmetic. Every output sees the same sequence of
// operations, so the bits agree with the functions above.

inline void propagate_inline(index_t n, const double* tpm, const double* prev,
                             double* out) noexcept {
    for (index_t j = 0; j < n; ++j) {
        double a = 0.0;
        for (index_t i = 0; i < n; ++i) a += prev[i] * tpm[i + n * j];
        out[j] = a;
    }
}

// weigh() then normalise(): work(j) = work(j) dens(j), S = sum_j work(j),
// phi(j) = work(j) / S; returns S. The products stay in registers between
// the two passes: stored one by one and reloaded as a vector they would wait
// for the stores to complete, on the step's dependency chain.
template <int N>
inline double finish_fixed(const double* dens, double* work, double* phi) noexcept {
    double w[static_cast<std::size_t>(N)];
    double s = 0.0;
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
        w[j] = work[j] * dens[j];
        s += w[j];
    }
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
        work[j] = w[j];
        phi[j] = w[j] / s;
    }
    return s;
}

inline double finish_inline(index_t n, const double* dens, double* work, double* phi) noexcept {
    switch (n) {
        case 1: return finish_fixed<1>(dens, work, phi);
        case 2: return finish_fixed<2>(dens, work, phi);
        case 3: return finish_fixed<3>(dens, work, phi);
        default: return finish_fixed<4>(dens, work, phi);
    }
}

}  // namespace tavrel::forward
