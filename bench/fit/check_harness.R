# Self-check of the benchmark harness: the peers must compute the model's
# likelihood, the natural-scale Hessian must be in poisson_hmm()'s
# coordinates, and state matching must undo a relabelling. A benchmark whose
# peer fits a slightly different model, or whose SE comparison lines up the
# wrong entries, would report differences that are its own.
#
#   Rscript check_harness.R SO        (SO: the compiled template)

args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
source(file.path(here, "simulate.R"))
source(file.path(here, "peers.R"))
load_template(args[1L])

passed <- 0L; failed <- 0L
check <- function(what, ok) {
  if (isTRUE(ok)) passed <<- passed + 1L
  else { failed <<- failed + 1L; cat("  FAILED:", what, "\n") }
}
rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# Log-likelihood by summing over every state path: no recursion, no scaling.
brute_loglik <- function(y, X, est) {
  N <- length(est$alpha); T <- length(y)
  lp <- stats::dpois(y, exp(outer(drop(X %*% est$beta), est$alpha, `+`)), log = TRUE)
  paths <- as.matrix(expand.grid(rep(list(seq_len(N)), T)))
  terms <- apply(paths, 1L, function(s) {
    log(est$delta[s[1L]]) + sum(log(est$tpm[cbind(s[-T], s[-1L])])) + sum(lp[cbind(seq_len(T), s)])
  })
  m <- max(terms)
  m + log(sum(exp(terms - m)))
}

# Log-space forward recursion with explicit log-sum-exp: a second route for
# series too long to enumerate and counts too large for plain densities.
logspace_loglik <- function(y, X, est) {
  lp <- stats::dpois(y, exp(outer(drop(X %*% est$beta), est$alpha, `+`)), log = TRUE)
  lse <- function(v) { m <- max(v); m + log(sum(exp(v - m))) }
  la <- log(est$delta) + lp[1L, ]
  lt <- log(est$tpm)
  for (t in seq_along(y)[-1L])
    la <- sapply(seq_along(la), function(j) lse(la + lt[, j])) + lp[t, ]
  lse(la)
}

theta_of <- function(est) c(as.vector(t(est$tpm[, -ncol(est$tpm), drop = FALSE])), est$alpha, est$beta)

set.seed(7)
cat("likelihood of the three routes against enumeration and log space\n")
cases <- list(
  list(N = 2L, K = 2L, T = 7L, scale = 1),
  list(N = 3L, K = 1L, T = 6L, scale = 1),
  # counts near 1e4 with a state far below them: plain densities underflow
  list(N = 2L, K = 1L, T = 60L, scale = 1e4, alpha = log(c(30, 1e4)))
)
for (cs in cases) {
  N <- cs$N; K <- cs$K
  X <- matrix(stats::rnorm(cs$T * K, sd = 0.3), cs$T, K)
  p <- random_start(stats::rpois(50, 5 * cs$scale), X, N)
  est <- natural_of(p, N, K)
  if (!is.null(cs$alpha)) est$alpha <- cs$alpha
  p <- pack(est$tpm, est$delta, est$alpha, est$beta)
  y <- stats::rpois(cs$T, exp(est$alpha[sample(N, cs$T, TRUE)]))
  ref <- if (cs$T <= 8L) brute_loglik(y, X, est) else logspace_loglik(y, X, est)
  label <- sprintf("N = %d, K = %d, T = %d", N, K, cs$T)
  obj <- tmb_objective(y, X, N, start = p)
  nat <- tmb_objective(y, X, N, natural = TRUE, delta = est$delta, start = theta_of(est))
  check(paste(label, "TMB, logit scale"), rel(-obj$fn(p), ref) < 1e-10)
  check(paste(label, "TMB, natural scale"), rel(-nat$fn(theta_of(est)), ref) < 1e-10)
  check(paste(label, "R forward for nlm"), rel(-r_nll(p, y, X, N), ref) < 1e-10)
}

cat("natural-scale gradient and Hessian in poisson_hmm()'s order of theta\n")
sim <- simulate_case("N3_K2_T200")
y <- sim$data$y[1:80]; X <- as.matrix(sim$data[1:80, -1L])
est <- sim$truth
th <- theta_of(est)
nll_nat <- function(theta) {
  e <- est
  m <- matrix(theta[1:6], 3, 2, byrow = TRUE)
  e$tpm <- cbind(m, 1 - rowSums(m))
  e$alpha <- theta[7:9]; e$beta <- theta[10:11]
  -logspace_loglik(y, X, e)
}
nat <- tmb_objective(y, X, 3L, natural = TRUE, delta = est$delta, start = th)
check("gradient against numDeriv",
      rel(nat$gr(th)[1, ], numDeriv::grad(nll_nat, th, method.args = list(d = 0.01))) < 1e-6)
H <- nat$he(th)
# numDeriv's default first step (10% of each value) would take tpm[1, 3] =
# 0.02 below zero
Hn <- numDeriv::hessian(nll_nat, th, method.args = list(d = 0.01))
check("Hessian against numDeriv", max(abs(H - Hn)) < 1e-5 * max(abs(Hn)))

# The SE of a last-column entry is that of one minus the row's others; TMB's
# delta method through the ADREPORTed tpm is an independent route to it.
ns <- natural_se(H, 3L, 2L, seq_along(th))
sd <- TMB::sdreport(nat, par.fixed = th, hessian.fixed = H)
sdt <- summary(sd, "report")
tpm_sd <- matrix(sdt[rownames(sdt) == "tpm", "Std. Error"], 3, 3)
check("tpm SEs against sdreport", rel(ns$tpm_se, tpm_sd) < 1e-8)

cat("state matching\n")
o <- c(3L, 1L, 2L)
perm <- list(tpm = est$tpm[o, o], delta = est$delta[o], alpha = est$alpha[o], beta = est$beta)
check("relabelled states match", max_est_diff(perm, est) == 0)
check("relabelled states, same likelihood",
      rel(logspace_loglik(y, X, perm), logspace_loglik(y, X, est)) < 1e-12)

cat("TMB at a poisson_hmm() fit\n")
if (requireNamespace("tavrel", quietly = TRUE)) {
  d <- sim$data
  fit <- suppressWarnings(tavrel::poisson_hmm(y ~ x1 + x2, data = d, nstates = 3))
  nat <- tmb_objective(d$y, as.matrix(d[, -1L]), 3L, natural = TRUE,
                       delta = fit$delta, start = unname(coef(fit)))
  check("same log-likelihood at poisson_hmm()'s theta and delta",
        rel(-nat$fn(unname(coef(fit))), fit$loglik) < 1e-9)
} else {
  cat("  tavrel is not installed: skipped\n")
}

cat(sprintf("harness: %d passed, %d failed\n", passed, failed))
quit(status = if (failed) 1L else 0L)
