// Typed internal entry points of the likelihood and expectation-pass
// kernels. Extents are already clamped (n >= 0) and t_len >= 1; the exported
// wrappers do that and return early for an empty series.
#pragma once

#include "frame/frame.h"
#include "likelihood/lanes.h"

namespace tavrel {

// Each kernel comes in an SSE2 and an AVX2 build with identical results; the
// overloads without an Isa run the widest one the CPU supports, the ones
// with an Isa let tests and benchmarks pick a path (avx2 only where
// lanes::best() says so).

void scaled_forward(index_t n, index_t t_len, const double* dens, const double* tpm,
                    const double* delta, double* phi, double* work, double* scale) noexcept;

void guarded_forward(index_t n, index_t t_len, const double* dens, const double* delta,
                     const double* tpm, double tol, double* work, double* scale,
                     double* alpha) noexcept;

void guarded_backward(index_t n, index_t t_len, const double* dens, const double* tpm,
                      double tol, double* work, double* beta) noexcept;

void state_posteriors(index_t n, index_t t_len, const double* alpha, const double* beta,
                      double tol, double* work, double* post) noexcept;

void pair_posteriors(index_t n, index_t t_len, const double* alpha, const double* beta,
                     const double* dens, const double* tpm, double tol, double* work,
                     double* xi) noexcept;


void scaled_forward(lanes::Isa isa, index_t n, index_t t_len, const double* dens, const double* tpm,
                    const double* delta, double* phi, double* work, double* scale) noexcept;
void guarded_forward(lanes::Isa isa, index_t n, index_t t_len, const double* dens, const double* delta,
                     const double* tpm, double tol, double* work, double* scale,
                     double* alpha) noexcept;
void guarded_backward(lanes::Isa isa, index_t n, index_t t_len, const double* dens, const double* tpm,
                      double tol, double* work, double* beta) noexcept;
void state_posteriors(lanes::Isa isa, index_t n, index_t t_len, const double* alpha, const double* beta,
                      double tol, double* work, double* post) noexcept;
void pair_posteriors(lanes::Isa isa, index_t n, index_t t_len, const double* alpha, const double* beta,
                     const double* dens, const double* tpm, double tol, double* work,
                     double* xi) noexcept;

}  // namespace tavrel
