// The time-varying recursions of the package's second native object. They
// take raw column-major arrays, like the library's kernels, and are called
// only from the .Call entry points in init.cpp, which allocate every output
// and scratch array as an R vector.
#pragma once

#include <R.h>
#include <Rinternals.h>

#include <cstddef>

// The library's guard against -ffast-math: these recursions promise the
// library's bits, so they need the same exact arithmetic.
#include "frame/flags.h"

namespace tavrelvary {

using index_t = std::ptrdiff_t;

void scaled_forward(index_t n, index_t t_len, const double* dens, const double* tpm,
                    const double* delta, double* phi, double* work, double* scale);
void guarded_forward(index_t n, index_t t_len, const double* dens, const double* delta,
                     const double* tpm, double tol, double* work, double* scale,
                     double* alpha);
void guarded_backward(index_t n, index_t t_len, const double* dens, const double* tpm,
                      double tol, double* work, double* beta);
void state_posteriors(index_t n, index_t t_len, const double* alpha, const double* beta,
                      double tol, double* work, double* post);
void pair_posteriors(index_t n, index_t t_len, const double* alpha, const double* beta,
                     const double* dens, const double* tpm, double tol, double* work,
                     double* xi);
// v and next: N doubles of scratch; back: N x T ints (column 1 unused);
// path: T ints, states 1..N.
void viterbi(index_t n, index_t t_len, const double* ld, const double* lg,
             const double* ldelta, double* v, double* next, int* back, int* path);

// Multinomial logits of the transition rows (logit.cpp): Z rows x L, G
// L x N(N - 1); eta and p scratch of N doubles each. A: N x N x rows.
void logit_matrices(index_t n, index_t rows, index_t L, const double* Z, const double* G,
                    double* eta, double* p, double* A);
// C: N x N x rows counts; score (N(N - 1) L) and info (its square) are
// added to and must start at 0; want 0: q alone, 1: and the score, 2: and
// the information.
void logit_stats(index_t n, index_t rows, index_t L, const double* Z, const double* G,
                 const double* C, int want, double* eta, double* p, double* q,
                 double* score, double* info);

}  // namespace tavrelvary
