# The library's fifteen routines, one .C call each. Every other file reaches
# the library through these.
#
# The arguments arrive checked: types, extents and whole numbers are the
# caller's business (check.R for the user-facing functions, make_model() for
# the fit), so nothing here inspects them. A wrapper allocates the routine's
# outputs and scratch, passes every argument in the routine's own order and
# returns what the routine writes: the one output alone, or a list of them.
# The dimensions go through as.integer(), a no-op on the integers callers
# hold, so that a double never reaches an int argument.
#
# .C copies each argument in and each result out. NAOK = TRUE skips R's scan
# of every argument for NA and non-finite values: the checks were done once
# upstream, and a fit calls these on long series many times. Positions the
# routine never reads (`spare`, the delta of the backward pass, `d2tpm`) get
# a single 0.

# ---- likelihood and the expectation pass ---------------------------------------

kern_getl <- function(dens, tpm, delta, N, T) {
  N <- as.integer(N); T <- as.integer(T)
  .C("getl_", dens, spare = 0, tpm, delta, N, T,
     phi = double(N), work = double(N), scale = double(T),
     NAOK = TRUE, PACKAGE = "tavrel")[c("phi", "scale")]
}

kern_recurse <- function(dens, delta, tpm, tol, N, T) {
  N <- as.integer(N); T <- as.integer(T)
  .C("recurse_", dens, delta, tpm, tol, N, T,
     work = double(N * N), scale = double(T),
     alpha = matrix(0, N, T), beta = matrix(0, N, T), post = matrix(0, N, T),
     xi = array(0, c(N, N, max(T - 1L, 0L))),
     NAOK = TRUE, PACKAGE = "tavrel")[c("scale", "alpha", "beta", "post", "xi")]
}

kern_afun <- function(dens, delta, tpm, tol, T, N) {
  N <- as.integer(N); T <- as.integer(T)
  .C("afun_", dens, delta, tpm, tol, T, N,
     work = double(N), scale = double(T), alpha = matrix(0, N, T),
     NAOK = TRUE, PACKAGE = "tavrel")[c("scale", "alpha")]
}

kern_bfun <- function(dens, tpm, tol, T, N) {
  N <- as.integer(N); T <- as.integer(T)
  .C("bfun_", dens, delta = 0, tpm, tol, T, N,
     work = double(N), beta = matrix(0, N, T),
     NAOK = TRUE, PACKAGE = "tavrel")$beta
}

kern_gfun <- function(alpha, beta, tol, T, N) {
  N <- as.integer(N); T <- as.integer(T)
  .C("gfun_", alpha, beta, tol, T, N,
     work = double(N), post = matrix(0, N, T),
     NAOK = TRUE, PACKAGE = "tavrel")$post
}

kern_xfun <- function(alpha, beta, dens, tpm, tol, T, N) {
  N <- as.integer(N); T <- as.integer(T)
  .C("xfun_", alpha, beta, dens, tpm, tol, T, N,
     work = double(N * N), xi = array(0, c(N, N, max(T - 1L, 0L))),
     NAOK = TRUE, PACKAGE = "tavrel")$xi
}

# ---- derivatives -------------------------------------------------------------------

kern_deriv1f <- function(dens, mu, y, miss, xdes, N, P, K) {
  N <- as.integer(N); P <- as.integer(P); K <- as.integer(K)
  .C("deriv1f_", dens, mu, y, miss, xdes, spare = 0, N, P, K,
     d1dens = matrix(0, N, P), NAOK = TRUE, PACKAGE = "tavrel")$d1dens
}

# d1dens: the first derivatives of the same time point (kern_deriv1f()).
kern_deriv2f <- function(dens, mu, y, miss, xdes, N, P, K, d1dens) {
  N <- as.integer(N); P <- as.integer(P); K <- as.integer(K)
  .C("deriv2f_", dens, mu, y, miss, xdes, N, P, K, d1dens,
     d2dens = array(0, c(N, P, P)), NAOK = TRUE, PACKAGE = "tavrel")$d2dens
}

kern_derivp <- function(N, P) {
  N <- as.integer(N); P <- as.integer(P)
  .C("derivp_", spare = 0, N, dtpm = array(0, c(N, N, P)),
     NAOK = TRUE, PACKAGE = "tavrel")$dtpm
}

kern_getgl <- function(dens, mu, y, miss, xdes, tpm, delta, ddelta, N, T, K, P, dtpm) {
  N <- as.integer(N); T <- as.integer(T); K <- as.integer(K); P <- as.integer(P)
  .C("getgl_", dens, mu, y, miss, xdes, spare = 0, tpm, delta, ddelta, N, T, K, P, dtpm,
     d1dens = matrix(0, N, P), phi = double(N), work = double(N),
     psi = matrix(0, N, P), dwork = matrix(0, N, P), scale = double(T),
     NAOK = TRUE, PACKAGE = "tavrel")[c("phi", "psi", "scale")]
}

# The second-order recursions share their scratch layout; `zero` is one
# N x P x P array of zeros that .C copies into each such position.
kern_gethgl <- function(dens, mu, y, miss, xdes, tpm, delta, ddelta, d2delta,
                        N, T, K, P, dtpm) {
  N <- as.integer(N); T <- as.integer(T); K <- as.integer(K); P <- as.integer(P)
  zero <- array(0, c(N, P, P))
  .C("gethgl_", dens, mu, y, miss, xdes, spare = 0, tpm, delta, ddelta, d2delta,
     N, T, K, P, dtpm, d2tpm = 0,
     d1dens = matrix(0, N, P), d2dens = zero, phi = double(N), work = double(N),
     psi = matrix(0, N, P), omega = zero, dwork = matrix(0, N, P), d2work = zero,
     scale = double(T), hess = matrix(0, P, P),
     NAOK = TRUE, PACKAGE = "tavrel")[c("phi", "psi", "omega", "scale", "hess")]
}

kern_covrec <- function(dens, mu, y, miss, xdes, tpm, delta, ddelta, d2delta,
                        N, T, K, P, dtpm) {
  N <- as.integer(N); T <- as.integer(T); K <- as.integer(K); P <- as.integer(P)
  zero <- array(0, c(N, P, P))
  .C("covrec_", dens, mu, y, miss, xdes, tpm, delta, ddelta, d2delta,
     N, T, K, P, dtpm, d2tpm = 0,
     d1dens = matrix(0, N, P), d2dens = zero, phi = double(N), work = double(N),
     psi = matrix(0, N, P), omega = zero, dwork = matrix(0, N, P), d2work = zero,
     scale = double(T), info = matrix(0, P, P),
     NAOK = TRUE, PACKAGE = "tavrel")[c("phi", "psi", "omega", "scale", "info")]
}

# ---- transition counts and sampling ------------------------------------------------

# path: integer states, NA and out-of-range values allowed; pooled: a flag.
kern_esttpm <- function(path, N, pooled) {
  N <- as.integer(N)
  .C("esttpm_", path, length(path), N, tpm = matrix(0, N, N),
     as.integer(pooled), work = double(N),
     NAOK = TRUE, PACKAGE = "tavrel")$tpm
}

# seed: the integer control word. The choice is the routine's own: -1 when
# the running sum never reached the draw.
kern_xrf <- function(prob, seed) {
  .C("xrf_", prob, length(prob), seed = seed, choice = 0L,
     NAOK = TRUE, PACKAGE = "tavrel")$choice
}

kern_states <- function(xi, seed, N, T) {
  N <- as.integer(N); T <- as.integer(T)
  .C("states_", T, N, seed = seed, path = rep(NA_integer_, T), xi,
     work = double(N), status = 0L,
     NAOK = TRUE, PACKAGE = "tavrel")[c("path", "status")]
}
