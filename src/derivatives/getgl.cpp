// Scale factors with the scaled first derivatives of the forward vector.
//
// scale and phi are getl_'s bits: the forward part performs getl_'s
// operations in getl_'s order (likelihood/forward.h says which pieces are
// shared); psi rides along and the host forms the gradient
//   d log L / dtheta(p) = sum_i psi(i, p) / scale(T).
#include "derivatives/derivatives.h"
#include "tavrel.h"

extern "C" void getgl_(const double* dens, const double* mu, const double* y,
                       const int32_t* miss, const double* xdes, const void* spare,
                       const double* tpm, const double* delta, const double* ddelta,
                       const int32_t* N, const int32_t* T, const int32_t* K, const int32_t* P,
                       const double* dtpm, double* d1dens, double* phi, double* work,
                       double* psi, double* dwork, double* scale) noexcept {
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
        .d2delta = nullptr,
        .dtpm = dtpm,
        .n = tavrel::extent(*N),
        .t_len = t_len,
        .k = tavrel::extent(*K),
        .p = tavrel::extent(*P)};
    tavrel::gradient_recursion(tavrel::simd::widest(), m, spare,
                               {d1dens, phi, work, psi, dwork, scale});
}
