/*
 * tavrel: numerical kernels for hidden Markov models of count data with
 * covariates.
 *
 * Every routine takes each argument by address (scalars included), returns
 * nothing and writes its results into arrays the caller owns. Integers are
 * 32-bit signed, reals are IEEE doubles, arrays are column-major and are
 * described here with 1-based indices. The routines check nothing: the caller
 * guarantees that every array is at least as large as its dimensions say.
 *
 * Dimensions: N states, T time points, K covariates, P = N(N-1) + K
 * parameters (the free transition probabilities row by row, then the K
 * regression coefficients). A negative dimension behaves as 0.
 *
 * Results are bit-exact: sums run in increasing index order from 0, every
 * product is rounded before it is added, normalisations divide by the sum.
 */
#ifndef TAVREL_H
#define TAVREL_H

#include <stdint.h>

#ifndef TAVREL_API
#  if defined(_WIN32)
#    if defined(tavrel_EXPORTS)
#      define TAVREL_API __declspec(dllexport)
#    else
#      define TAVREL_API __declspec(dllimport)
#    endif
#  elif defined(__GNUC__)
#    define TAVREL_API __attribute__((visibility("default")))
#  else
#    define TAVREL_API
#  endif
#endif

#ifdef __cplusplus
#  define TAVREL_NOEXCEPT noexcept
extern "C" {
#else
#  define TAVREL_NOEXCEPT
#endif

/* ---- Likelihood and the expectation pass ------------------------------ */

/* Scaled forward recursion: scale(t) = sum of the unnormalised forward vector
 * at time t; the log-likelihood is sum_t log scale(t). No underflow guard.
 *   dens  N x T  in      state densities
 *   spare        never read
 *   tpm   N x N  in      transition matrix, row = from, column = to
 *   delta N      in      initial distribution
 *   N, T         in      (T >= 1; T < 1 touches nothing)
 *   phi   N      out     normalised forward vector of time T
 *   work  N      scratch unnormalised forward vector of time T (T >= 2)
 *   scale T      out     scale factors; all 0 when N < 1 */
TAVREL_API void getl_(const double *dens, const void *spare, const double *tpm,
                      const double *delta, const int32_t *N, const int32_t *T,
                      double *phi, double *work, double *scale) TAVREL_NOEXCEPT;

/* Guarded forward probabilities: a time point whose sum S has tol > S gets
 * the uniform column 1/N and scale(t) = -1.
 *   dens N x T in; delta N in; tpm N x N in; tol in; T, N in (T before N);
 *   work N scratch (unnormalised vector of the last time point);
 *   scale T out; alpha N x T out. */
TAVREL_API void afun_(const double *dens, const double *delta, const double *tpm,
                      const double *tol, const int32_t *T, const int32_t *N,
                      double *work, double *scale, double *alpha) TAVREL_NOEXCEPT;

/* Guarded backward probabilities, each column before T normalised to sum 1,
 * column T all ones. delta is never read.
 *   dens N x T in; delta never read; tpm N x N in; tol in; T, N in;
 *   work N scratch (unnormalised vector of time 1, T >= 2); beta N x T out. */
TAVREL_API void bfun_(const double *dens, const double *delta, const double *tpm,
                      const double *tol, const int32_t *T, const int32_t *N,
                      double *work, double *beta) TAVREL_NOEXCEPT;

/* State posteriors post(i, t) proportional to alpha(i, t) beta(i, t).
 *   alpha, beta N x T in; tol in; T, N in; work N scratch; post N x T out. */
TAVREL_API void gfun_(const double *alpha, const double *beta, const double *tol,
                      const int32_t *T, const int32_t *N, double *work,
                      double *post) TAVREL_NOEXCEPT;

/* Pairwise posteriors: slab t-1 of xi (N x N, row = state at t-1, column =
 * state at t) proportional to alpha(j, t-1) tpm(j, k) dens(k, t) beta(k, t).
 *   alpha, beta, dens N x T in; tpm N x N in; tol in; T, N in;
 *   work N x N scratch; xi N x N x (T-1) out. */
TAVREL_API void xfun_(const double *alpha, const double *beta, const double *dens,
                      const double *tpm, const double *tol, const int32_t *T,
                      const int32_t *N, double *work, double *xi) TAVREL_NOEXCEPT;

/* One expectation pass: afun_, bfun_, gfun_, xfun_ in that order.
 *   dens N x T in; delta N in; tpm N x N in; tol in; N, T in (N before T);
 *   work N x N scratch; scale T out (-1 where the forward guard fired);
 *   alpha, beta, post N x T out; xi N x N x (T-1) out. */
TAVREL_API void recurse_(const double *dens, const double *delta, const double *tpm,
                         const double *tol, const int32_t *N, const int32_t *T,
                         double *work, double *scale, double *alpha, double *beta,
                         double *post, double *xi) TAVREL_NOEXCEPT;

/* ---- Transition estimation and sampling ------------------------------- */

/* Transition matrix counted from a state path (states 1..N; others skipped).
 * pooled <= 0: each row divided by its total (uniform row if never left);
 * pooled > 0: every row the pooled destination distribution.
 *   path T in; T, N in; tpm N x N out; pooled in; work N scratch/out. */
TAVREL_API void esttpm_(const int32_t *path, const int32_t *T, const int32_t *N,
                        double *tpm, const int32_t *pooled,
                        double *work) TAVREL_NOEXCEPT;

/* One categorical draw from the running sums of prob, taking exactly one
 * number from the library's generator.
 *   prob N in; N in; seed in-out (control word: 0 continue, 1 restart the
 *   fixed sequence, other values start from that value; 0 on return);
 *   choice out (1..N, or -1 when no category was reached). */
TAVREL_API void xrf_(const double *prob, const int32_t *N, int32_t *seed,
                     int32_t *choice) TAVREL_NOEXCEPT;

/* A state path drawn from xi-shaped probabilities: time 1 from the row sums
 * of slab 1, time t from row path(t-1) of slab t-1.
 *   T, N in; seed in-out; path T out; xi N x N x max(T-1, 1) in;
 *   work N scratch; status out (-1 complete, else the failed time point). */
TAVREL_API void states_(const int32_t *T, const int32_t *N, int32_t *seed,
                        int32_t *path, const double *xi, double *work,
                        int32_t *status) TAVREL_NOEXCEPT;

/* ---- Derivatives ------------------------------------------------------ */

/* First derivatives of one time point's Poisson densities with respect to
 * theta (only the regression block is non-zero; all zero when miss > 0).
 *   dens N, mu N, y, miss, xdes K x N: column/element/slab of time t, in;
 *   spare never read; N, P, K in; d1dens N x P out. */
TAVREL_API void deriv1f_(const double *dens, const double *mu, const double *y,
                         const int32_t *miss, const double *xdes,
                         const void *spare, const int32_t *N, const int32_t *P,
                         const int32_t *K, double *d1dens) TAVREL_NOEXCEPT;

/* Second derivatives of one time point's Poisson densities.
 *   dens, mu, y, miss, xdes as deriv1f_; N, P, K in;
 *   d1dens N x P in (deriv1f_ of the same time point); d2dens N x P x P out. */
TAVREL_API void deriv2f_(const double *dens, const double *mu, const double *y,
                         const int32_t *miss, const double *xdes,
                         const int32_t *N, const int32_t *P, const int32_t *K,
                         const double *d1dens, double *d2dens) TAVREL_NOEXCEPT;

/* The +1/-1 pattern of d tpm / d theta, written into a caller-zeroed array.
 *   spare never read; N in; dtpm N x N x P in-out. */
TAVREL_API void derivp_(const void *spare, const int32_t *N,
                        double *dtpm) TAVREL_NOEXCEPT;

/* Forward recursion with the scaled first derivatives psi; the gradient is
 * sum_i psi(i, p) / scale(T).
 *   dens N x T, mu N x T, y T, miss T, xdes K x N x T in; spare never read;
 *   tpm N x N, delta N, ddelta N x P in; N, T, K, P in; dtpm N x N x P in;
 *   d1dens N x P scratch; phi N out; work N scratch; psi N x P out;
 *   dwork N x P scratch; scale T out. */
TAVREL_API void getgl_(const double *dens, const double *mu, const double *y,
                       const int32_t *miss, const double *xdes, const void *spare,
                       const double *tpm, const double *delta, const double *ddelta,
                       const int32_t *N, const int32_t *T, const int32_t *K,
                       const int32_t *P, const double *dtpm, double *d1dens,
                       double *phi, double *work, double *psi, double *dwork,
                       double *scale) TAVREL_NOEXCEPT;

/* Forward recursion with first and second derivatives and the Hessian of the
 * log-likelihood.
 *   as getgl_, plus d2delta N x P x P in (after ddelta), d2tpm never read
 *   (after dtpm), d2dens N x P x P scratch (after d1dens), omega N x P x P out
 *   (after psi), d2work N x P x P scratch (after dwork), hess P x P out. */
TAVREL_API void gethgl_(const double *dens, const double *mu, const double *y,
                        const int32_t *miss, const double *xdes, const void *spare,
                        const double *tpm, const double *delta, const double *ddelta,
                        const double *d2delta, const int32_t *N, const int32_t *T,
                        const int32_t *K, const int32_t *P, const double *dtpm,
                        const void *d2tpm, double *d1dens, double *d2dens,
                        double *phi, double *work, double *psi, double *omega,
                        double *dwork, double *d2work, double *scale,
                        double *hess) TAVREL_NOEXCEPT;

/* As gethgl_ without the spare argument, returning the observed information
 * info = -hess as its own difference, ((Sp Sq)/s - So)/s against gethgl_'s
 * (So - (Sp Sq)/s)/s. info(p, q) has the bits of -hess(p, q) wherever the
 * two terms differ, zeros of opposite signs included; where they are equal
 * both differences are +0 and both routines return the same zero, +0/s
 * (not -hess); where either term is NaN both return a NaN. */
TAVREL_API void covrec_(const double *dens, const double *mu, const double *y,
                        const int32_t *miss, const double *xdes, const double *tpm,
                        const double *delta, const double *ddelta,
                        const double *d2delta, const int32_t *N, const int32_t *T,
                        const int32_t *K, const int32_t *P, const double *dtpm,
                        const void *d2tpm, double *d1dens, double *d2dens,
                        double *phi, double *work, double *psi, double *omega,
                        double *dwork, double *d2work, double *scale,
                        double *info) TAVREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef TAVREL_NOEXCEPT

#endif /* TAVREL_H */
