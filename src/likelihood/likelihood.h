// Typed internal entry points of the likelihood and expectation-pass
// kernels. Extents are already clamped (n >= 0) and t_len >= 1; the exported
// wrappers do that, return early for an empty series and pass the widest
// path the CPU supports. Every path gives the same bits; w must be one of
// simd::supported().
#pragma once

#include "frame/frame.h"
#include "frame/simd.h"

namespace tavrel {

void scaled_forward(simd::Width w, index_t n, index_t t_len, const double* dens,
                    const double* tpm, const double* delta, double* phi, double* work,
                    double* scale) noexcept;

void guarded_forward(simd::Width w, index_t n, index_t t_len, const double* dens,
                     const double* delta, const double* tpm, double tol, double* work,
                     double* scale, double* alpha) noexcept;

void guarded_backward(simd::Width w, index_t n, index_t t_len, const double* dens,
                      const double* tpm, double tol, double* work, double* beta) noexcept;

void state_posteriors(simd::Width w, index_t n, index_t t_len, const double* alpha,
                      const double* beta, double tol, double* work, double* post) noexcept;

void pair_posteriors(simd::Width w, index_t n, index_t t_len, const double* alpha,
                     const double* beta, const double* dens, const double* tpm, double tol,
                     double* work, double* xi) noexcept;

}  // namespace tavrel
