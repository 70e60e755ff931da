// Scale factors with first and second derivatives, closed into the Hessian
//   hess(p, q) = (sum_i omega(i,p,q) - (sum_i psi(i,p))(sum_i psi(i,q))/s)/s
// with s the last scale factor. tpm is linear in theta, so d2tpm does not
// enter and is never read.
#include "derivatives/derivatives.h"
#include "tavrel.h"

extern "C" void gethgl_(const double* dens, const double* mu, const double* y,
                        const int32_t* miss, const double* xdes, const void* spare,
                        const double* tpm, const double* delta, const double* ddelta,
                        const double* d2delta, const int32_t* N, const int32_t* T,
                        const int32_t* K, const int32_t* P, const double* dtpm,
                        const void* /*d2tpm*/, double* d1dens, double* d2dens, double* phi,
                        double* work, double* psi, double* omega, double* dwork,
                        double* d2work, double* scale, double* hess) noexcept {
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
    tavrel::curvature_recursion(tavrel::simd::widest(), m, spare,
                                {d1dens, phi, work, psi, dwork, scale},
                                {d2dens, omega, d2work}, tavrel::Curvature::hessian, hess);
}
