// Observed information by the Hessian recursion: every array as gethgl_
// leaves it, and the matrix closed with the opposite sign,
//   info(p, q) = ((sum_i psi(i,p))(sum_i psi(i,q))/s - sum_i omega(i,p,q))/s.
// That is the bits of -hess wherever the two terms differ (zeros of
// opposite signs included: -0 - (+0) is -0 where +0 - (-0) is +0); where
// they are equal both differences are +0 and both routines give +0/s. There is no spare argument of its own, so the
// address of N stands in the spare position of the density derivatives,
// which never read it.
#include "derivatives/derivatives.h"
#include "tavrel.h"

extern "C" void covrec_(const double* dens, const double* mu, const double* y,
                        const int32_t* miss, const double* xdes, const double* tpm,
                        const double* delta, const double* ddelta, const double* d2delta,
                        const int32_t* N, const int32_t* T, const int32_t* K, const int32_t* P,
                        const double* dtpm, const void* /*d2tpm*/, double* d1dens,
                        double* d2dens, double* phi, double* work, double* psi, double* omega,
                        double* dwork, double* d2work, double* scale, double* info) noexcept {
    const tavrel::index_t t_len = tavrel::extent(*T);
    if (t_len == 0) return;
    const tavrel::DerivativeModel m{
        .dens = dens,
        .mu = mu,
        .y = y,
        .miss = miss,
        .xdes = xdes,
        .tpm = tpm,
        .delta = delta,
        .ddelta = ddelta,
        .d2delta = d2delta,
        .dtpm = dtpm,
        .n = tavrel::extent(*N),
        .t_len = t_len,
        .k = tavrel::extent(*K),
        .p = tavrel::extent(*P)};
    tavrel::curvature_recursion(tavrel::simd::widest(), m, N,
                                {d1dens, phi, work, psi, dwork, scale},
                                {d2dens, omega, d2work}, tavrel::Curvature::information, info);
}
