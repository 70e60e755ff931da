// Second derivatives of one time point's Poisson densities.
//
// d1dens(i, c + a) = (u A) d with u = xdes(a) mu, A = y/mu - 1, d = dens.
// Differentiating each factor by beta(b), with v = mu xdes(b):
//   du/db = xdes(b) u,   dd/db = v A d = d1dens(i, c + b),   dA/db = -B v,  B = y/mu^2
// gives
//   d2dens(i, c + a, c + b) = ((xdes(b) u) d + D v) A - ((v u) d) B,  D = d1dens(i, c + a)
// which is xdes(a) xdes(b) d ((y - mu)^2 - mu) up to rounding. Each (a, b)
// entry is evaluated on its own, so an entry and its mirror may differ in the
// last bits; nothing symmetrises them.
#include <cstring>

#include "derivatives/coefficients.h"
#include "derivatives/derivatives.h"
#include "derivatives/first_block.h"
#include "frame/simd.h"
#include "tavrel.h"

namespace tavrel {

namespace {

// d2dens(i, c + a, c + b) = ((xdes(b) u) d + D v) A - ((v u) d) B for
// a, b < kk, with u = xdes(a) mu, v = mu xdes(b), D = d1dens(i, c + a).
void fill_block(const double* dens, const double* mu, double yt, const double* xdes, index_t n,
                index_t p, index_t k, index_t kk, const double* d1dens,
                double* d2dens) noexcept {
    const index_t c = transition_params(n);
    const Matrix<const double> x{xdes, k};
    const Matrix<const double> d1{d1dens, n};
    const Cube<double> d2{d2dens, n, p};
    const index_t stride = n * p;
    // Pairs of states share one vector, each lane running its own state's
    // operations; the entries (i, i + 1) of one (a, b) are contiguous.
    using simd::v2;
    const v2 y2 = simd::splat<v2>(yt);
    index_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const auto [m, d, big_a] = first_block::state_pair(mu, dens, yt, i);
        const v2 big_b = y2 / (m * m);
        const double* x0 = x.col(i);
        const double* x1 = x.col(i + 1);
        for (index_t a = 0; a < kk; ++a) {
            const v2 u = v2{x0[a], x1[a]} * m;
            v2 dd;
            std::memcpy(&dd, &d1(i, c + a), sizeof dd);
            double* out = &d2(i, c + a, c);
            for (index_t b = 0; b < kk; ++b) {
                const v2 xb{x0[b], x1[b]};
                const v2 v = m * xb;
                const v2 e = ((xb * u) * d + dd * v) * big_a - ((v * u) * d) * big_b;
                std::memcpy(out + stride * b, &e, sizeof e);
            }
        }
    }
    for (; i < n; ++i) {
        const double m = mu[i];
        const double d = dens[i];
        const double big_a = yt / m - 1.0;
        const double big_b = yt / (m * m);
        const double* xi = x.col(i);
        for (index_t a = 0; a < kk; ++a) {
            const double u = xi[a] * m;
            const double dd = d1(i, c + a);
            double* out = &d2(i, c + a, c);
            for (index_t b = 0; b < kk; ++b) {
                const double v = m * xi[b];
                out[stride * b] = ((xi[b] * u) * d + dd * v) * big_a - ((v * u) * d) * big_b;
            }
        }
    }
}

}  // namespace

void density_second(const double* dens, const double* mu, const double* y,
                    const std::int32_t* miss, const double* xdes, index_t n, index_t p,
                    index_t k, const double* d1dens, double* d2dens) noexcept {
    if (n == 0) return;
    const index_t count = n * p * p;
    if (count > 0) std::memset(d2dens, 0, sizeof(double) * static_cast<std::size_t>(count));
    if (*miss > 0) return;
    fill_block(dens, mu, *y, xdes, n, p, k, coefficients::fitting(n, p, k), d1dens, d2dens);
}

void density_second_block(const double* dens, const double* mu, const double* y,
                          const std::int32_t* miss, const double* xdes, index_t n, index_t p,
                          index_t k, const double* d1dens, double* d2dens) noexcept {
    if (n == 0) return;
    const index_t kk = coefficients::fitting(n, p, k);
    if (*miss > 0) {
        // Column c + b of slab (., ., c + b) runs contiguously over (i, a).
        const index_t c = transition_params(n);
        const Cube<double> d2{d2dens, n, p};
        for (index_t b = 0; b < kk; ++b)
            std::memset(&d2(0, c, c + b), 0, sizeof(double) * static_cast<std::size_t>(n * kk));
        return;
    }
    fill_block(dens, mu, *y, xdes, n, p, k, kk, d1dens, d2dens);
}

}  // namespace tavrel

extern "C" void deriv2f_(const double* dens, const double* mu, const double* y,
                         const int32_t* miss, const double* xdes, const int32_t* N,
                         const int32_t* P, const int32_t* K, const double* d1dens,
                         double* d2dens) noexcept {
    tavrel::density_second(dens, mu, y, miss, xdes, tavrel::extent(*N), tavrel::extent(*P),
                           tavrel::extent(*K), d1dens, d2dens);
}
