// The regression block of the first density derivatives of one time point,
// inline because the recursions rewrite it at every time point; for a model
// of a few states a call would cost as much as the block itself.
#pragma once

#include <cstdint>
#include <cstring>

#include "derivatives/coefficients.h"
#include "frame/frame.h"
#include "frame/simd.h"

namespace tavrel {

namespace first_block {

inline void zero(double* begin, index_t count) noexcept {
    if (count > 0) std::memset(begin, 0, sizeof(double) * static_cast<std::size_t>(count));
}

// mu, dens and A = y/mu - 1 of the states i and i + 1, one state per lane.
struct StatePair {
    simd::v2 m, d, a;
};
inline StatePair state_pair(const double* mu, const double* dens, double yt,
                            index_t i) noexcept {
    StatePair s;
    std::memcpy(&s.m, mu + i, sizeof s.m);
    std::memcpy(&s.d, dens + i, sizeof s.d);
    s.a = simd::splat<simd::v2>(yt) / s.m - simd::splat<simd::v2>(1.0);
    return s;
}

// d1dens(i, c + b) = ((xdes(b, i) mu(i)) A(i)) dens(i), A(i) = y/mu(i) - 1.
// Pairs of states share one vector: each lane is one state's own sequence of
// operations, and a column of the block is contiguous in i.
inline void fill(const double* dens, const double* mu, double yt, const double* xdes, index_t n,
                 index_t k, index_t kk, double* d1dens) noexcept {
    using simd::v2;
    const index_t c = transition_params(n);
    const Matrix<const double> x{xdes, k};
    const Matrix<double> d1{d1dens, n};
    index_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const auto [m, d, a] = state_pair(mu, dens, yt, i);
        for (index_t b = 0; b < kk; ++b) {
            const v2 xb{x(b, i), x(b, i + 1)};
            const v2 v = ((xb * m) * a) * d;
            std::memcpy(&d1(i, c + b), &v, sizeof v);
        }
    }
    for (; i < n; ++i) {
        const double m = mu[i];
        const double a = yt / m - 1.0;
        const double d = dens[i];
        for (index_t b = 0; b < kk; ++b) d1(i, c + b) = ((x(b, i) * m) * a) * d;
    }
}

}  // namespace first_block

// Inside a recursion, after density_first has filled the same array for an
// earlier time point: rewrites the regression block only, with the values a
// full call gives. Everything outside it is still the zeros of the earlier
// call. N >= 1 is not required.
inline void density_first_block(const double* dens, const double* mu, const double* y,
                                const std::int32_t* miss, const double* xdes, index_t n,
                                index_t p, index_t k, double* d1dens) noexcept {
    if (n == 0) return;
    const index_t kk = coefficients::fitting(n, p, k);
    if (*miss > 0) {
        // The regression columns are contiguous.
        first_block::zero(d1dens + n * transition_params(n), n * kk);
        return;
    }
    first_block::fill(dens, mu, *y, xdes, n, k, kk, d1dens);
}

}  // namespace tavrel
