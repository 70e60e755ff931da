// Plain scalar forms of all fifteen routines, written loop for loop from the
// mathematics: one accumulator per output, terms in increasing index order,
// every product rounded before it is added, every normalisation a division.
// They share no code with the library, so they serve as independent oracles
// for the differential tests and as the baseline of the benchmarks.
//
// The signatures are those of the exports (every argument by address), in
// namespace tavrel::reference with C++ linkage. Like the library, every
// routine returns without writing anything when T < 1. The reference
// generator has its own state word (1 at start-up), separate from the
// library's, so both can be steered to the same state by a control word.
#pragma once

#include <cstdint>

namespace tavrel::reference {

void getl(const double* dens, const void* spare, const double* tpm, const double* delta,
          const std::int32_t* N, const std::int32_t* T, double* phi, double* work,
          double* scale);
void afun(const double* dens, const double* delta, const double* tpm, const double* tol,
          const std::int32_t* T, const std::int32_t* N, double* work, double* scale,
          double* alpha);
void bfun(const double* dens, const double* delta, const double* tpm, const double* tol,
          const std::int32_t* T, const std::int32_t* N, double* work, double* beta);
void gfun(const double* alpha, const double* beta, const double* tol, const std::int32_t* T,
          const std::int32_t* N, double* work, double* post);
void xfun(const double* alpha, const double* beta, const double* dens, const double* tpm,
          const double* tol, const std::int32_t* T, const std::int32_t* N, double* work,
          double* xi);
void recurse(const double* dens, const double* delta, const double* tpm, const double* tol,
             const std::int32_t* N, const std::int32_t* T, double* work, double* scale,
             double* alpha, double* beta, double* post, double* xi);

void esttpm(const std::int32_t* path, const std::int32_t* T, const std::int32_t* N,
            double* tpm, const std::int32_t* pooled, double* work);
std::int32_t rng_next(const std::int32_t* seed);
void xrf(const double* prob, const std::int32_t* N, std::int32_t* seed, std::int32_t* choice);
void states(const std::int32_t* T, const std::int32_t* N, std::int32_t* seed,
            std::int32_t* path, const double* xi, double* work, std::int32_t* status);

void deriv1f(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
             const double* xdes, const void* spare, const std::int32_t* N,
             const std::int32_t* P, const std::int32_t* K, double* d1dens);
void deriv2f(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
             const double* xdes, const std::int32_t* N, const std::int32_t* P,
             const std::int32_t* K, const double* d1dens, double* d2dens);
void derivp(const void* spare, const std::int32_t* N, double* dtpm);

void getgl(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
           const double* xdes, const void* spare, const double* tpm, const double* delta,
           const double* ddelta, const std::int32_t* N, const std::int32_t* T,
           const std::int32_t* K, const std::int32_t* P, const double* dtpm, double* d1dens,
           double* phi, double* work, double* psi, double* dwork, double* scale);
void gethgl(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
            const double* xdes, const void* spare, const double* tpm, const double* delta,
            const double* ddelta, const double* d2delta, const std::int32_t* N,
            const std::int32_t* T, const std::int32_t* K, const std::int32_t* P,
            const double* dtpm, const void* d2tpm, double* d1dens, double* d2dens, double* phi,
            double* work, double* psi, double* omega, double* dwork, double* d2work,
            double* scale, double* hess);
void covrec(const double* dens, const double* mu, const double* y, const std::int32_t* miss,
            const double* xdes, const double* tpm, const double* delta, const double* ddelta,
            const double* d2delta, const std::int32_t* N, const std::int32_t* T,
            const std::int32_t* K, const std::int32_t* P, const double* dtpm,
            const void* d2tpm, double* d1dens, double* d2dens, double* phi, double* work,
            double* psi, double* omega, double* dwork, double* d2work, double* scale,
            double* info);

}  // namespace tavrel::reference
