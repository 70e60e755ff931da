// The forward, backward and posterior recursions of a hidden Markov model
// whose transition matrix changes from one step to the next: tpm is an
// N x N x (T - 1) array, slab s (zero-based s = 0..T-2) the matrix of the
// step from time s to time s + 1, row = from, column = to, laid out like xi.
//
// Each routine performs, for every output, the operations of the library's
// constant-matrix kernel in the same order, with the step's slab wherever
// that kernel reads its one matrix:
//   sums start at 0.0 and add their terms in increasing index order;
//   every product is rounded before it is added (the build switches
//   contraction off, so a*b + c never becomes one fused operation);
//   a normalisation divides by the sum, never multiplies by a reciprocal;
//   the guard is the strict test tol > S (S == tol and a NaN S divide).
// With every slab equal to one matrix the results are therefore the
// library's to the bit, whichever of its vector paths it takes: its lanes
// keep each output's own order of operations.
//
// Outputs and scratch are R vectors allocated by the entry points below;
// indices are 64-bit, so N*N*(T-1) cannot wrap.
#include <type_traits>

#include "vary.h"

namespace tavrelvary {

namespace {

// Steps between two looks at the interrupt flag: about 2^20 products.
index_t interrupt_period(index_t n) {
    const index_t per_step = n * n > 0 ? n * n : 1;
    const index_t period = (index_t{1} << 20) / per_step;
    return period > 0 ? period : 1;
}

// Runs body(nc) with nc the state count as a compile-time constant for
// one to four states (0 for any other count, which the body then reads at
// run time). With the count fixed the loops over states unroll and the
// short vectors stay in registers from one step to the next; each output
// still sees the same operations in the same order.
template <class Body>
void by_states(index_t n, Body body) {
    switch (n) {
        case 1: body(std::integral_constant<index_t, 1>{}); break;
        case 2: body(std::integral_constant<index_t, 2>{}); break;
        case 3: body(std::integral_constant<index_t, 3>{}); break;
        case 4: body(std::integral_constant<index_t, 4>{}); break;
        default: body(std::integral_constant<index_t, 0>{}); break;
    }
}

template <index_t NC>
void scaled_forward_steps(index_t n_run, index_t t_len, const double* __restrict dens,
                          const double* __restrict tpm, double* __restrict phi,
                          double* __restrict work, double* __restrict scale) {
    const index_t n = NC > 0 ? NC : n_run;
    const index_t nn = n * n;
    const index_t period = interrupt_period(n);
    for (index_t t = 1; t < t_len; ++t) {
        if (t % period == 0) R_CheckUserInterrupt();
        const double* m = tpm + nn * (t - 1);
        const double* d = dens + n * t;
        double s = 0.0;
        for (index_t j = 0; j < n; ++j) {
            double a = 0.0;
            for (index_t i = 0; i < n; ++i) a += phi[i] * m[i + n * j];
            work[j] = a * d[j];
            s += work[j];
        }
        scale[t] = s;
        // phi is overwritten only now: every to-state read all of it.
        for (index_t j = 0; j < n; ++j) phi[j] = work[j] / s;
    }
}

}  // namespace

void scaled_forward(index_t n, index_t t_len, const double* dens, const double* tpm,
                    const double* delta, double* phi, double* work, double* scale) {
    if (t_len == 0) return;
    if (n == 0) {
        for (index_t t = 0; t < t_len; ++t) scale[t] = 0.0;
        return;
    }
    double s = 0.0;
    for (index_t i = 0; i < n; ++i) {
        phi[i] = delta[i] * dens[i];
        s += phi[i];
    }
    scale[0] = s;
    for (index_t i = 0; i < n; ++i) phi[i] = phi[i] / s;
    by_states(n, [&](auto nc) {
        scaled_forward_steps<decltype(nc)::value>(n, t_len, dens, tpm, phi, work, scale);
    });
}

namespace {

// Column t of alpha and scale(t) from the finished products in work.
inline void close_forward(index_t n, double tol, double s, const double* __restrict work,
                          double* __restrict scale_t, double* __restrict col) {
    if (tol > s) {
        *scale_t = -1.0;
        const double uniform = 1.0 / static_cast<double>(n);
        for (index_t j = 0; j < n; ++j) col[j] = uniform;
    } else {
        *scale_t = s;
        for (index_t j = 0; j < n; ++j) col[j] = work[j] / s;
    }
}

template <index_t NC>
void guarded_forward_steps(index_t n_run, index_t t_len, const double* __restrict dens,
                           const double* __restrict tpm, double tol, double* __restrict work,
                           double* __restrict scale, double* __restrict alpha) {
    const index_t n = NC > 0 ? NC : n_run;
    const index_t nn = n * n;
    const index_t period = interrupt_period(n);
    for (index_t t = 1; t < t_len; ++t) {
        if (t % period == 0) R_CheckUserInterrupt();
        const double* m = tpm + nn * (t - 1);
        const double* prev = alpha + n * (t - 1);
        const double* d = dens + n * t;
        double s = 0.0;
        for (index_t j = 0; j < n; ++j) {
            double a = 0.0;
            for (index_t i = 0; i < n; ++i) a += prev[i] * m[i + n * j];
            work[j] = a * d[j];
            s += work[j];
        }
        close_forward(n, tol, s, work, &scale[t], alpha + n * t);
    }
}

template <index_t NC>
void guarded_backward_steps(index_t n_run, index_t t_len, const double* __restrict dens,
                            const double* __restrict tpm, double tol, double* __restrict work,
                            double* __restrict beta) {
    const index_t n = NC > 0 ? NC : n_run;
    const double uniform = 1.0 / static_cast<double>(n);
    const index_t nn = n * n;
    const index_t period = interrupt_period(n);
    for (index_t t = t_len - 2; t >= 0; --t) {
        if (t % period == 0) R_CheckUserInterrupt();
        const double* m = tpm + nn * t;
        const double* next = beta + n * (t + 1);
        const double* d = dens + n * (t + 1);
        double s = 0.0;
        for (index_t j = 0; j < n; ++j) {
            // The density depends on the summed index, so it multiplies
            // every term, after the backward probability.
            double b = 0.0;
            for (index_t k = 0; k < n; ++k) b += (m[j + n * k] * next[k]) * d[k];
            work[j] = b;
            s += b;
        }
        double* col = beta + n * t;
        if (tol > s) {
            for (index_t j = 0; j < n; ++j) col[j] = uniform;
        } else {
            for (index_t j = 0; j < n; ++j) col[j] = work[j] / s;
        }
    }
}

}  // namespace

void guarded_forward(index_t n, index_t t_len, const double* dens, const double* delta,
                     const double* tpm, double tol, double* work, double* scale,
                     double* alpha) {
    if (t_len == 0) return;
    if (n == 0) {
        // The guard applied to the empty sum 0.
        const double marker = tol > 0.0 ? -1.0 : 0.0;
        for (index_t t = 0; t < t_len; ++t) scale[t] = marker;
        return;
    }
    double s = 0.0;
    for (index_t i = 0; i < n; ++i) {
        work[i] = dens[i] * delta[i];
        s += work[i];
    }
    close_forward(n, tol, s, work, &scale[0], alpha);
    by_states(n, [&](auto nc) {
        guarded_forward_steps<decltype(nc)::value>(n, t_len, dens, tpm, tol, work, scale, alpha);
    });
}

void guarded_backward(index_t n, index_t t_len, const double* dens, const double* tpm,
                      double tol, double* work, double* beta) {
    if (t_len == 0 || n == 0) return;
    double* last = beta + n * (t_len - 1);
    for (index_t k = 0; k < n; ++k) last[k] = 1.0;
    by_states(n, [&](auto nc) {
        guarded_backward_steps<decltype(nc)::value>(n, t_len, dens, tpm, tol, work, beta);
    });
}

void state_posteriors(index_t n, index_t t_len, const double* alpha, const double* beta,
                      double tol, double* work, double* post) {
    if (n == 0) return;
    const double uniform = 1.0 / static_cast<double>(n);
    const index_t period = interrupt_period(n);
    for (index_t t = 0; t < t_len; ++t) {
        if (t % period == 0) R_CheckUserInterrupt();
        const double* a = alpha + n * t;
        const double* b = beta + n * t;
        double s = 0.0;
        for (index_t i = 0; i < n; ++i) {
            work[i] = a[i] * b[i];
            s += work[i];
        }
        double* col = post + n * t;
        if (tol > s) {
            for (index_t i = 0; i < n; ++i) col[i] = uniform;
        } else {
            for (index_t i = 0; i < n; ++i) col[i] = work[i] / s;
        }
    }
}

void pair_posteriors(index_t n, index_t t_len, const double* alpha, const double* beta,
                     const double* dens, const double* tpm, double tol, double* work,
                     double* xi) {
    if (n == 0 || t_len < 2) return;
    const index_t nn = n * n;
    const double uniform = 1.0 / static_cast<double>(nn);
    const index_t period = interrupt_period(n);
    for (index_t t = 1; t < t_len; ++t) {
        if (t % period == 0) R_CheckUserInterrupt();
        const double* m = tpm + nn * (t - 1);
        const double* from = alpha + n * (t - 1);
        const double* b = beta + n * t;
        const double* d = dens + n * t;
        // S runs over the slab row by row: (1,1), (1,2), ..., (1,N), (2,1), ...
        double s = 0.0;
        for (index_t j = 0; j < n; ++j) {
            for (index_t k = 0; k < n; ++k) {
                double w = d[k] * from[j];
                w = w * b[k];
                w = w * m[j + n * k];
                work[j + n * k] = w;
                s += w;
            }
        }
        double* slab = xi + nn * (t - 1);
        if (tol > s) {
            for (index_t e = 0; e < nn; ++e) slab[e] = uniform;
        } else {
            for (index_t e = 0; e < nn; ++e) slab[e] = work[e] / s;
        }
    }
}

}  // namespace tavrelvary
