// One expectation pass: forward, backward, state and pairwise posteriors, in
// that order, sharing one N x N scratch array. Each stage reads what the
// previous ones wrote and overwrites work; nothing else happens here.
#include "likelihood/likelihood.h"
#include "tavrel.h"

extern "C" void recurse_(const double* dens, const double* delta, const double* tpm,
                         const double* tol, const int32_t* N, const int32_t* T, double* work,
                         double* scale, double* alpha, double* beta, double* post,
                         double* xi) noexcept {
    const tavrel::index_t t_len = tavrel::extent(*T);
    if (t_len == 0) return;
    const tavrel::index_t n = tavrel::extent(*N);
    const double guard = *tol;
    // One choice of path for all four stages.
    const tavrel::simd::Width w = tavrel::simd::widest();
    tavrel::guarded_forward(w, n, t_len, dens, delta, tpm, guard, work, scale, alpha);
    tavrel::guarded_backward(w, n, t_len, dens, tpm, guard, work, beta);
    tavrel::state_posteriors(w, n, t_len, alpha, beta, guard, work, post);
    tavrel::pair_posteriors(w, n, t_len, alpha, beta, dens, tpm, guard, work, xi);
}
