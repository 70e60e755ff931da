# The likelihood family for users: getl_, afun_, bfun_, gfun_, xfun_,
# recurse_. Each checks its arguments and calls the routine's wrapper in
# kernels.R.

#' Scaled forward likelihood
#'
#' Runs the scaled forward recursion of a hidden Markov model with `N` states
#' over `T` time points. The scale factor of time `t` is the sum of the
#' unnormalised forward vector of time `t`; the log-likelihood is the sum of
#' their logarithms. There is no underflow guard: a time point at which every
#' path has density 0 gives a scale factor 0 and `NaN` from then on (use
#' [hmm_forward_probs()] for the guarded recursion).
#'
#' `tpm` and `delta` are used as passed: rows that do not sum to 1 are not
#' renormalised.
#'
#' @param dens Numeric `N x T` matrix, `dens[i, t]` the density of
#'   observation `t` in state `i`.
#' @param tpm Numeric `N x N` transition matrix, row = from-state,
#'   column = to-state.
#' @param delta Numeric vector of length `N`, the distribution of the state
#'   at time 1.
#' @return `hmm_forward()`: a list with `scale` (length `T`), `phi` (the
#'   normalised forward vector of time `T`, length `N`) and `loglik`
#'   (`sum(log(scale))`). `hmm_loglik()`: the log-likelihood alone.
#' @examples
#' dens <- matrix(c(0.5, 0.25, 0.25, 0.5, 1, 0.5), 2, 3)
#' tpm <- matrix(c(0.75, 0.5, 0.25, 0.5), 2, 2)
#' hmm_forward(dens, tpm, c(0.5, 0.5))
#' hmm_loglik(dens, tpm, c(0.5, 0.5))
#' @export
hmm_forward <- function(dens, tpm, delta) {
  m <- check_hmm(dens, tpm, delta)
  r <- kern_getl(m$dens, m$tpm, m$delta, m$N, m$T)
  list(scale = r$scale, phi = r$phi, loglik = sum(log(r$scale)))
}

#' @rdname hmm_forward
#' @export
hmm_loglik <- function(dens, tpm, delta) {
  hmm_forward(dens, tpm, delta)$loglik
}

#' The expectation pass
#'
#' One expectation pass of an expectation-maximisation fit: guarded forward
#' probabilities, guarded backward probabilities, state posteriors and
#' pairwise posteriors, computed in that order in one library call.
#'
#' The guard: when the sum `S` of a time point's vector satisfies `tol > S`
#' (strictly), the column (or slab of `xi`) is replaced by the uniform value
#' and the recursion continues from it; in the forward pass the scale factor
#' of that time point is then `-1`. With `tol = 0` no sum of non-negative
#' terms is guarded; `tol = Inf` guards every sum.
#'
#' @inheritParams hmm_forward
#' @param tol Underflow threshold, a single number (`Inf` and `-Inf`
#'   allowed, `NA` not).
#' @return A list with
#'   \describe{
#'     \item{scale}{length `T`: the forward normalising sums, `-1` where the
#'       forward guard fired;}
#'     \item{alpha, beta, post}{`N x T` matrices: normalised forward and
#'       backward probabilities and state posteriors;}
#'     \item{xi}{`N x N x (T - 1)` array: slab `s` holds the posterior
#'       probabilities of (state at `s`, state at `s + 1`), row = earlier
#'       state;}
#'     \item{loglik}{`sum(log(scale))`, or `NA` when the forward guard fired
#'       at some time point (the scale factors then no longer multiply to
#'       the likelihood).}
#'   }
#' @examples
#' dens <- matrix(c(0.5, 0.25, 0.25, 0.5, 1, 0.5), 2, 3)
#' tpm <- matrix(c(0.75, 0.5, 0.25, 0.5), 2, 2)
#' e <- hmm_estep(dens, tpm, c(0.5, 0.5))
#' colSums(e$post)
#' @export
hmm_estep <- function(dens, tpm, delta, tol = 0) {
  m <- check_hmm(dens, tpm, delta)
  tol <- check_tol(tol)
  n <- m$N
  nt <- m$T
  check_size(c(n, n, nt - 1), "`xi`", "the number of states or time points")
  r <- kern_recurse(m$dens, m$delta, m$tpm, tol, n, nt)
  list(scale = r$scale, alpha = r$alpha, beta = r$beta, post = r$post, xi = r$xi,
       loglik = guarded_loglik(r$scale))
}

# sum(log(scale)), or NA when a -1 marker shows that the forward guard fired.
guarded_loglik <- function(scale) {
  if (any(scale == -1, na.rm = TRUE)) return(NA_real_)
  sum(log(scale))
}

#' Parts of the expectation pass
#'
#' The four steps that [hmm_estep()] runs, one at a time.
#' `hmm_forward_probs()` gives the guarded, normalised forward probabilities
#' and their scale factors; `hmm_backward_probs()` the guarded backward
#' probabilities, each column before `T` normalised to sum 1 and column `T`
#' all ones; `hmm_state_posteriors()` the state posteriors, proportional to
#' `alpha * beta`; `hmm_pair_posteriors()` the pairwise posteriors, slab
#' `t - 1` proportional to `alpha[j, t - 1] * tpm[j, k] * dens[k, t] *
#' beta[k, t]`.
#'
#' @inheritParams hmm_estep
#' @param alpha,beta Numeric `N x T` matrices of forward and backward
#'   probabilities, as returned by `hmm_forward_probs()` and
#'   `hmm_backward_probs()`.
#' @return `hmm_forward_probs()`: a list with `scale` (length `T`, `-1`
#'   where the guard fired) and `alpha` (`N x T`). `hmm_backward_probs()`:
#'   the `N x T` matrix `beta`. `hmm_state_posteriors()`: the `N x T` matrix
#'   of state posteriors. `hmm_pair_posteriors()`: the `N x N x (T - 1)`
#'   array `xi`.
#' @examples
#' dens <- matrix(c(0.5, 0.25, 0.25, 0.5, 1, 0.5), 2, 3)
#' tpm <- matrix(c(0.75, 0.5, 0.25, 0.5), 2, 2)
#' f <- hmm_forward_probs(dens, tpm, c(0.5, 0.5))
#' b <- hmm_backward_probs(dens, tpm)
#' hmm_state_posteriors(f$alpha, b)
#' hmm_pair_posteriors(f$alpha, b, dens, tpm)
#' @name hmm_estep_parts
NULL

#' @rdname hmm_estep_parts
#' @export
hmm_forward_probs <- function(dens, tpm, delta, tol = 0) {
  m <- check_hmm(dens, tpm, delta)
  tol <- check_tol(tol)
  kern_afun(m$dens, m$delta, m$tpm, tol, m$T, m$N)
}

#' @rdname hmm_estep_parts
#' @export
hmm_backward_probs <- function(dens, tpm, tol = 0) {
  dens <- check_leading_matrix(dens, "dens", "N x T (states x time points)")
  n <- nrow(dens)
  nt <- ncol(dens)
  tpm <- check_matrix(tpm, "tpm", n, n)
  tol <- check_tol(tol)
  kern_bfun(dens, tpm, tol, nt, n)
}

#' @rdname hmm_estep_parts
#' @export
hmm_state_posteriors <- function(alpha, beta, tol = 0) {
  alpha <- check_leading_matrix(alpha, "alpha", "N x T (states x time points)")
  n <- nrow(alpha)
  nt <- ncol(alpha)
  beta <- check_matrix(beta, "beta", n, nt)
  tol <- check_tol(tol)
  kern_gfun(alpha, beta, tol, nt, n)
}

#' @rdname hmm_estep_parts
#' @export
hmm_pair_posteriors <- function(alpha, beta, dens, tpm, tol = 0) {
  alpha <- check_leading_matrix(alpha, "alpha", "N x T (states x time points)")
  n <- nrow(alpha)
  nt <- ncol(alpha)
  beta <- check_matrix(beta, "beta", n, nt)
  dens <- check_matrix(dens, "dens", n, nt)
  tpm <- check_matrix(tpm, "tpm", n, n)
  tol <- check_tol(tol)
  check_size(c(n, n, nt - 1), "`xi`", "the number of states or time points")
  kern_xfun(alpha, beta, dens, tpm, tol, nt, n)
}
