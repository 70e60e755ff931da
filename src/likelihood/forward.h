// The scaled forward step shared by the likelihood, the guarded forward pass
// and the derivative recursions. Keeping one copy of these loops is what makes
// their scale factors and forward vectors bit-identical.
//
// One step from time t-1 to t, with phi the normalised vector of t-1:
//   a(j)    = sum_i phi(i) tpm(i, j)      (i increasing, from 0)
//   work(j) = a(j) * dens(j, t)           (density applied to the finished sum)
//   S       = sum_j work(j)               (j increasing, from 0)
//   phi(j)  = work(j) / S                 (a division, not a reciprocal)
#pragma once

#include "frame/frame.h"

namespace tavrel::forward {

// out(j) = sum_i prev(i) tpm(i, j) for j = 0..n-1.
void propagate(index_t n, const double* tpm, const double* prev, double* out) noexcept;

// work(j) = work(j) * dens(j), returning their sum taken in increasing j.
double weigh(index_t n, const double* dens, double* work) noexcept;

// out(i) = a(i) * b(i), returning their sum taken in increasing i. The time-1
// vector delta(i) dens(i, 1): multiplication commutes exactly, so the operand
// order does not change a bit.
double product_sum(index_t n, const double* a, const double* b, double* out) noexcept;

// dst(j) = src(j) / s.
void normalise(index_t n, const double* src, double s, double* dst) noexcept;

// The same step inline, in scalar loops, for models of at most inline_states
// states, where the calls and the lane set-up cost more than the arithmetic.
// Every output sees the same sequence of operations, so the bits agree with
// the functions above.
inline constexpr index_t inline_states = 4;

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
