// First derivatives of one time point's Poisson densities.
//
//   dens = exp(-mu) mu^y / y!,  log mu = sum_k xdes(k) beta(k) + const
//   d dens / d beta(k) = xdes(k) mu (y/mu - 1) dens
//
// evaluated as ((xdes(k) mu) A) dens with A = y/mu - 1 formed once per state,
// which is x (y - mu) dens up to rounding. The transition columns 1..c are
// zero: the densities do not depend on the transition probabilities. There is
// no guard on mu = 0 at an observed point; at a missing point (miss > 0) the
// means are not read at all.
#include "derivatives/coefficients.h"
#include "derivatives/derivatives.h"
#include "derivatives/first_block.h"
#include "tavrel.h"

namespace tavrel {

namespace {

// The whole routine, inlined into both entry points: the exported one would
// otherwise pay a second call, with its arguments passed on the stack, for a
// few dozen stores.
inline __attribute__((always_inline)) void first_derivatives(
    const double* dens, const double* mu, const double* y, const std::int32_t* miss,
    const double* xdes, index_t n, index_t p, index_t k, double* d1dens) noexcept {
    if (n == 0) return;
    first_block::zero(d1dens, n * p);
    if (*miss > 0) return;
    first_block::fill(dens, mu, *y, xdes, n, k, coefficients::fitting(n, p, k), d1dens);
}

}  // namespace

void density_first(const double* dens, const double* mu, const double* y,
                   const std::int32_t* miss, const double* xdes, const void* /*spare*/, index_t n,
                   index_t p, index_t k, double* d1dens) noexcept {
    first_derivatives(dens, mu, y, miss, xdes, n, p, k, d1dens);
}

}  // namespace tavrel

extern "C" void deriv1f_(const double* dens, const double* mu, const double* y,
                         const int32_t* miss, const double* xdes, const void* spare,
                         const int32_t* N, const int32_t* P, const int32_t* K,
                         double* d1dens) noexcept {
    static_cast<void>(spare);
    tavrel::first_derivatives(dens, mu, y, miss, xdes, tavrel::extent(*N), tavrel::extent(*P),
                              tavrel::extent(*K), d1dens);
}
