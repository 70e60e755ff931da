# The Poisson family: counts with mean mu = exp(eta) in each state. The
# library's gradient, Hessian and information recursions are written for
# it, so its fit uses them (`analytic`), and its M step keeps the exact
# weighted Poisson Newton statistics below.

# (The record's functions live in the namespace, not in a call's frame, so
# that two records of the family, and two fits that hold them, are
# identical().)
family_poisson <- function() poisson_record

poisson_record <- structure(list(
  family = "poisson",
  label = "Poisson",
  aux = character(0),
  links = character(0),
  settings = list(),
  analytic = TRUE,
  nests = list(),
  limits = list(),
  logdens = function(y, eta, mu, a) y * eta - mu,
  derivs = function(y, eta, mu, a, order = 2L) {
    n <- length(y)
    list(ld = y * eta - mu, d = matrix(y - mu, n, 1L),
         h = if (order >= 2L) array(mu, c(n, 1L, 1L)))
  },
  density = function(y, mu, a, log = FALSE) stats::dpois(y, mu, log = log),
  cdf = function(q, mu, a, lower.tail = TRUE) stats::ppois(q, mu, lower.tail = lower.tail),
  quantile = function(p, mu, a, lower.tail = TRUE) stats::qpois(p, mu, lower.tail = lower.tail),
  random = function(mu, a) stats::rpois(length(mu), mu),
  mean = function(mu, a) mu,
  variance = function(mu, a) mu,
  start_aux = function(y, w, mu, N) list(),
  stats = function(model, w, mu, ld, full = TRUE) poisson_stats(model, w, mu, ld, full)
), class = "tavrel_family")

# Weighted Poisson statistics of the M step at an evaluation: Q = sum w ld,
# score X'(w (y - mu)), information X' diag(w mu) X.
poisson_stats <- function(model, w, mu, ld, full = TRUE) {
  q <- sum(w * ld)
  if (!full) return(list(q = q))
  wm <- w * mu
  list(q = q, score = as.vector(crossprod(model$X, w * model$Yrep - wm)),
       # X' diag(w mu) X as the cross-product of one scaled copy: half the work
       info = crossprod(model$X * sqrt(wm)))
}
