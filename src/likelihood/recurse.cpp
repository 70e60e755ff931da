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
    tavrel::guarded_forward(n, t_len, dens, delta, tpm, guard, work, scale, alpha);
    tavrel::guarded_backward(n, t_len, dens, tpm, guard, work, beta);
    tavrel::state_posteriors(n, t_len, alpha, beta, guard, work, post);
    tavrel::pair_posteriors(n, t_len, alpha, beta, dens, tpm, guard, work, xi);
}
