# Wrappers of the derivative family: deriv1f_, deriv2f_, derivp_, getgl_,
# gethgl_, covrec_.

# Arguments of one time point's density derivatives: dens and mu (N), y and
# miss (scalars), xdes (K x N), nparams (>= N(N - 1) + K).
check_point <- function(dens, mu, y, miss, xdes, nparams) {
  if (!is.numeric(dens) || is.data.frame(dens) || length(dens) < 1L ||
        length(dim(dens)) > 2L) {
    stop_arg("`dens` must be a numeric vector of the N state densities of one time point, got %s",
             describe_value(dens))
  }
  dens <- as.double(dens)
  check_finite(dens, "dens")
  n <- length(dens)
  mu <- check_vector(mu, "mu", n)
  y <- check_vector(y, "y", 1L)
  miss <- check_int_vector(miss, "miss", 1L, what = "whole number or logical")
  if (!is.numeric(xdes) || length(dim(xdes)) != 2L || ncol(xdes) != n) {
    stop_arg("`xdes` must be a K x %d numeric matrix (covariates x states), got %s",
             n, describe_value(xdes))
  }
  k <- nrow(xdes)
  xdes <- as_real(xdes)
  check_finite(xdes, "xdes")
  p_min <- n_params(n, k, "the number of states or covariates")
  p <- if (is.null(nparams)) p_min else check_count(nparams, "nparams", 0L)
  if (p < p_min) {
    stop_arg("`nparams` must be at least N(N - 1) + K = %d, got %d", p_min, p)
  }
  check_size(c(n, p, p), "`d2dens`", "the number of states, covariates or `nparams`")
  list(dens = dens, mu = mu, y = y, miss = miss, xdes = xdes,
       N = as.integer(n), K = as.integer(k), P = as.integer(p))
}

#' Density derivatives of one time point
#'
#' First (`dens_deriv1()`) and second (`dens_deriv2()`) derivatives of the
#' `N` Poisson state densities of one time point with respect to the
#' parameter vector `theta` (see [tavrel-package]). The mean of state `i` is
#' log-linear, `log mu[i] = sum_k xdes[k, i] * theta[N(N - 1) + k] + ...`,
#' so only the regression columns `N(N - 1) + 1 .. N(N - 1) + K` are non-zero;
#' everything is zero when `miss` is set (positive).
#'
#' `dens` and `mu` are taken as passed (the densities are not evaluated
#' here); a zero mean at an observed time point gives infinite or `NaN`
#' derivatives.
#'
#' @param dens,mu Numeric vectors of length `N`: the densities and the means
#'   of the states at this time point.
#' @param y The observation, a single number.
#' @param miss `TRUE` or a positive number when the time point is missing
#'   (its densities do not depend on `theta`); `FALSE`, 0 or negative
#'   otherwise.
#' @param xdes Numeric `K x N` matrix, `xdes[k, i]` covariate `k` of state
#'   `i` (`K` may be 0).
#' @param nparams Number of parameters `P`; `NULL` (default) means
#'   `N(N - 1) + K`. A larger value adds zero columns.
#' @return `dens_deriv1()`: the `N x P` matrix `d1dens`.
#'   `dens_deriv2()`: the `N x P x P` array `d2dens`, entry by entry as the
#'   library forms it (mirror entries may differ in the last bits).
#' @examples
#' xdes <- rbind(1, c(0.5, -0.5))
#' mu <- exp(c(0.2, 0.4) + c(0.5, -0.5) * 0.1)
#' dens_deriv1(dpois(3, mu), mu, 3, FALSE, xdes)
#' @export
dens_deriv1 <- function(dens, mu, y, miss = FALSE, xdes, nparams = NULL) {
  a <- check_point(dens, mu, y, miss, xdes, nparams)
  kern_deriv1f(a$dens, a$mu, a$y, a$miss, a$xdes, a$N, a$P, a$K)
}

#' @rdname dens_deriv1
#' @export
dens_deriv2 <- function(dens, mu, y, miss = FALSE, xdes, nparams = NULL) {
  a <- check_point(dens, mu, y, miss, xdes, nparams)
  # The second derivatives read the first ones of the same time point.
  d1 <- kern_deriv1f(a$dens, a$mu, a$y, a$miss, a$xdes, a$N, a$P, a$K)
  kern_deriv2f(a$dens, a$mu, a$y, a$miss, a$xdes, a$N, a$P, a$K, d1)
}

#' Derivative pattern of the transition matrix
#'
#' `dtpm[i, j, p]`, the derivative of `tpm[i, j]` with respect to `theta[p]`:
#' for the transition parameter `p = (i - 1)(N - 1) + j` of row `i` and
#' column `j < N`, `+1` at `[i, j, p]` and `-1` at `[i, N, p]`; zero
#' elsewhere, and zero in the `ncov` regression slabs.
#'
#' @param nstates Number of states `N`, a whole number >= 1.
#' @param ncov Number of covariates `K`, a whole number >= 0.
#' @return The `N x N x P` array, `P = N(N - 1) + K`.
#' @examples
#' tpm_deriv_pattern(2, 1)
#' @export
tpm_deriv_pattern <- function(nstates, ncov) {
  n <- check_count(nstates, "nstates", 1L)
  k <- check_count(ncov, "ncov", 0L)
  p <- n_params(n, k, "`nstates` or `ncov`")
  check_size(c(n, n, p), "`dtpm`", "`nstates` or `ncov`")
  kern_derivp(n, p)
}

# Arguments of the derivative recursions. dens (N x T) fixes N and T, xdes
# (K x N x T) fixes K, and P = N(N - 1) + K.
check_deriv_model <- function(dens, mu, y, miss, xdes, tpm, delta, ddelta,
                              d2delta = NULL, second = FALSE) {
  m <- check_hmm(dens, tpm, delta)
  n <- m$N
  nt <- m$T
  m$miss <- check_miss(miss, nt)
  # At a missing time point the means and the observation are never read, so
  # NA is allowed there.
  observed <- m$miss <= 0L
  m$mu <- check_matrix(mu, "mu", n, nt, finite = FALSE)
  check_finite_where(m$mu, "mu", rep(observed, each = n))
  m$y <- check_vector(y, "y", nt, finite = FALSE)
  check_finite_where(m$y, "y", observed)
  d <- dim(xdes)
  if (!is.numeric(xdes) || length(d) != 3L || d[2L] != n || d[3L] != nt) {
    stop_arg("`xdes` must be a K x %d x %d numeric array (covariates x states x time points), %s",
             n, nt, got_text(xdes, 3L))
  }
  xdes <- as_real(xdes)
  check_finite(xdes, "xdes")
  m$xdes <- xdes
  k <- as.integer(d[1L])
  p <- n_params(n, k, "the number of states or covariates")
  check_size(c(n, max(n, p), p), "the derivative arrays",
             "the number of states or covariates")
  m$K <- k
  m$P <- p
  m$ddelta <- if (is.null(ddelta)) {
    matrix(0, n, p)
  } else {
    check_matrix(ddelta, "ddelta", n, p,
                 what = sprintf("%d x %d (N x P, P = N(N - 1) + K)", n, p))
  }
  if (second) {
    m$d2delta <- if (is.null(d2delta)) {
      array(0, c(n, p, p))
    } else {
      check_array(d2delta, "d2delta", c(n, p, p),
                  what = sprintf("%d x %d x %d (N x P x P, P = N(N - 1) + K)", n, p, p))
    }
  }
  m$dtpm <- kern_derivp(n, p)
  m
}

# The gradient sum_i psi(i, p) / scale(T): the column sums are accumulated in
# double precision in increasing i, as the library sums psi for the Hessian
# (colSums would accumulate in extended precision).
psi_gradient <- function(psi, s) {
  g <- double(ncol(psi))
  for (i in seq_len(nrow(psi))) g <- g + psi[i, ]
  g / s
}

#' Gradient, Hessian and observed information of the log-likelihood
#'
#' Analytic derivatives of the log-likelihood of a Poisson hidden Markov
#' model with respect to `theta`: the free transition probabilities
#' `tpm[i, j]`, `j < N`, row by row, followed by the `K` regression
#' coefficients of the log-linear means (see [tavrel-package]), carried
#' through the scaled forward recursion in one pass. `hmm_gradient()` runs
#' the first-derivative recursion, `hmm_hessian()` also the second, and
#' `hmm_information()` returns the negated Hessian, the observed
#' information.
#'
#' The caller evaluates `dens` and `mu` for the current parameters:
#' `dens[i, t] = dpois(y[t], mu[i, t])` with
#' `log mu[i, t] = sum_k xdes[k, i, t] * theta[N(N - 1) + k]` (plus any
#' offset). The transition-matrix derivative pattern is built internally.
#' There is no underflow guard.
#'
#' @inheritParams hmm_forward
#' @param mu Numeric `N x T` matrix of the Poisson means.
#' @param y Numeric vector of the `T` observations.
#' @param miss `NULL` (every time point observed) or a vector of `T` whole
#'   numbers or logicals; a positive value marks a time point whose
#'   densities do not depend on `theta`.
#' @param xdes Numeric `K x N x T` array of covariates, `xdes[k, i, t]`
#'   covariate `k` of state `i` at time `t` (`K` may be 0).
#' @param ddelta `NULL` (default: `delta` does not depend on `theta`) or the
#'   `N x P` matrix of derivatives of `delta`.
#' @param d2delta `NULL` (default: zeros) or the `N x P x P` array of second
#'   derivatives of `delta`.
#' @return A list with `gradient` (length `P`, `sum_i psi[i, p] / scale[T]`),
#'   `loglik` (`sum(log(scale))`), for `hmm_hessian()` the `P x P` matrix
#'   `hessian` and for `hmm_information()` the `P x P` matrix `information`
#'   (not symmetrised: mirror entries may differ in the last bits), and the
#'   recursion's own outputs `scale` (length `T`), `phi` (length `N`), `psi`
#'   (`N x P`) and, for the second-order routines, `omega` (`N x P x P`).
#' @examples
#' set.seed(1)
#' n <- 2; nt <- 20
#' xdes <- array(c(1, 1, 2, 2), c(2, n, nt))   # K = 2: covariates per state
#' xdes[2, , ] <- rnorm(n * nt)
#' theta <- c(0.2, 0.3, 0.5, 0.4)              # P = n(n - 1) + K = 4
#' mu <- exp(apply(xdes, c(2, 3), function(x) sum(x * theta[3:4])))
#' y <- rpois(nt, mu[1, ])
#' dens <- dpois(matrix(y, n, nt, byrow = TRUE), mu)
#' tpm <- matrix(c(theta[1], theta[2], 1 - theta[1], 1 - theta[2]), 2, 2)
#' h <- hmm_hessian(dens, mu, y, NULL, xdes, tpm, c(0.5, 0.5))
#' h$gradient
#' h$hessian
#' @export
hmm_gradient <- function(dens, mu, y, miss, xdes, tpm, delta, ddelta = NULL) {
  m <- check_deriv_model(dens, mu, y, miss, xdes, tpm, delta, ddelta)
  n <- m$N
  p <- m$P
  r <- kern_getgl(m$dens, m$mu, m$y, m$miss, m$xdes, m$tpm, m$delta, m$ddelta,
                   n, m$T, m$K, p, m$dtpm)
  list(gradient = psi_gradient(r$psi, r$scale[m$T]), loglik = sum(log(r$scale)),
       scale = r$scale, phi = r$phi, psi = r$psi)
}

#' @rdname hmm_gradient
#' @export
hmm_hessian <- function(dens, mu, y, miss, xdes, tpm, delta, ddelta = NULL,
                        d2delta = NULL) {
  m <- check_deriv_model(dens, mu, y, miss, xdes, tpm, delta, ddelta, d2delta,
                         second = TRUE)
  n <- m$N
  p <- m$P
  r <- kern_gethgl(m$dens, m$mu, m$y, m$miss, m$xdes, m$tpm, m$delta, m$ddelta,
                    m$d2delta, n, m$T, m$K, p, m$dtpm)
  list(gradient = psi_gradient(r$psi, r$scale[m$T]), loglik = sum(log(r$scale)),
       hessian = r$hess, scale = r$scale, phi = r$phi, psi = r$psi, omega = r$omega)
}

#' @rdname hmm_gradient
#' @export
hmm_information <- function(dens, mu, y, miss, xdes, tpm, delta, ddelta = NULL,
                            d2delta = NULL) {
  m <- check_deriv_model(dens, mu, y, miss, xdes, tpm, delta, ddelta, d2delta,
                         second = TRUE)
  n <- m$N
  p <- m$P
  r <- kern_covrec(m$dens, m$mu, m$y, m$miss, m$xdes, m$tpm, m$delta, m$ddelta,
                    m$d2delta, n, m$T, m$K, p, m$dtpm)
  list(gradient = psi_gradient(r$psi, r$scale[m$T]), loglik = sum(log(r$scale)),
       information = r$info, scale = r$scale, phi = r$phi, psi = r$psi, omega = r$omega)
}
