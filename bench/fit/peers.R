# The two peers of poisson_hmm() in the fit benchmark, and what the
# benchmark needs to compare fits: parameter transforms, starting values, the
# TMB objective, a plain-R scaled forward recursion for nlm, and matching of
# state labels.
#
# The unconstrained vector of both peers is p = (tpar, dpar, alpha, beta):
# tpar the N (N - 1) multinomial logits of the tpm rows against their last
# column, row by row; dpar the N - 1 logits of delta against its last entry;
# alpha the N state intercepts; beta the K shared slopes. This is the order in
# which TMB lists the parameters of poisson_hmm_tmb.cpp.

# ---- transforms ----------------------------------------------------------------

softmax_last <- function(z) {
  e <- exp(c(z, 0) - max(c(z, 0)))
  e / sum(e)
}

unpack <- function(p, N, K) {
  nt <- N * (N - 1L)
  list(tpar = p[seq_len(nt)], dpar = p[nt + seq_len(N - 1L)],
       alpha = p[nt + N - 1L + seq_len(N)], beta = p[nt + 2L * N - 1L + seq_len(K)])
}

# Natural-scale parameters (tpm, delta, alpha, beta) of an unconstrained p.
natural_of <- function(p, N, K) {
  u <- unpack(p, N, K)
  tl <- matrix(u$tpar, N, N - 1L, byrow = TRUE)
  tpm <- t(apply(tl, 1L, softmax_last))
  list(tpm = tpm, delta = softmax_last(u$dpar), alpha = u$alpha, beta = u$beta)
}

logit_last <- function(pr) {
  pr <- pmax(pr, 1e-12)
  log(pr[-length(pr)] / pr[length(pr)])
}

# The inverse of natural_of(). Probabilities are floored at 1e-12 so that a
# fit on the boundary maps to a large finite logit rather than -Inf.
pack <- function(tpm, delta, alpha, beta) {
  N <- nrow(tpm)
  tl <- matrix(0, N, N - 1L)
  for (i in seq_len(N)) tl[i, ] <- logit_last(tpm[i, ])
  c(as.vector(t(tl)), logit_last(delta), alpha, beta)
}

# ---- starting values ----------------------------------------------------------

# The one good start: state intercepts at the logs of evenly spaced quantiles
# of the counts (kept at least 0.2 apart, so that no two states start equal),
# slopes from a one-state Poisson regression, a sticky transition matrix and
# a uniform initial distribution.
good_start <- function(y, X, N) {
  K <- ncol(X)
  g <- stats::glm.fit(cbind(1, X), y, family = stats::poisson())
  beta <- unname(g$coefficients[-1L])
  q <- stats::quantile(y, (2 * seq_len(N) - 1) / (2 * N), names = FALSE, type = 7)
  alpha <- log(q + 0.5)
  for (i in seq_len(N)[-1L]) alpha[i] <- max(alpha[i], alpha[i - 1L] + 0.2)
  tpm <- matrix(0.1 / (N - 1), N, N)
  diag(tpm) <- 0.9
  pack(tpm, rep(1 / N, N), alpha, beta)
}

# A random start: each tpm row puts a uniform 0.5..0.95 on its diagonal and
# splits the rest at random, intercepts are sorted uniforms over the log range
# of the 5% to 95% quantiles of the counts, slopes and delta logits are
# normal around 0.
random_start <- function(y, X, N) {
  K <- ncol(X)
  tpm <- matrix(0, N, N)
  for (i in seq_len(N)) {
    d <- stats::runif(1L, 0.5, 0.95)
    w <- stats::rexp(N - 1L)
    tpm[i, -i] <- (1 - d) * w / sum(w)
    tpm[i, i] <- d
  }
  r <- log(stats::quantile(y, c(0.05, 0.95), names = FALSE) + 0.5)
  if (r[2L] - r[1L] < 0.5) r <- r + c(-0.5, 0.5)
  alpha <- sort(stats::runif(N, r[1L], r[2L]))
  pack(tpm, softmax_last(stats::rnorm(N - 1L)), alpha, stats::rnorm(K, 0, 0.25))
}

# ---- plain-R likelihood for nlm ------------------------------------------------

# Negative log-likelihood by the scaled forward recursion, vectorised over the
# states and looping over t in R. As in the template, the densities at t are
# scaled by their largest value so that large counts do not underflow.
r_nll <- function(p, y, X, N) {
  K <- ncol(X)
  par <- natural_of(p, N, K)
  xb <- drop(X %*% par$beta)
  lp <- stats::dpois(y, exp(outer(xb, par$alpha, `+`)), log = TRUE)
  dim(lp) <- c(length(y), N)
  m <- lp[cbind(seq_along(y), max.col(lp, ties.method = "first"))]
  dens <- exp(lp - m)
  G <- par$tpm
  phi <- par$delta * dens[1L, ]
  s <- sum(phi)
  ll <- log(s)
  phi <- phi / s
  for (t in seq_along(y)[-1L]) {
    phi <- drop(phi %*% G) * dens[t, ]
    s <- sum(phi)
    ll <- ll + log(s)
    phi <- phi / s
  }
  nll <- -(ll + sum(m))
  # Where a trial step overflows the means, nlm needs a value it can
  # backtrack from: a huge one (near the largest double) breaks its quadratic
  # line search into non-finite parameters, a moderate one does not.
  if (!is.finite(nll)) return(1e10)
  nll
}

# ---- TMB ------------------------------------------------------------------------

# Compiles the template into `dir` unless a build newer than the source is
# there; returns the path of the shared object and the compile time (0 when
# the build was reused).
compile_template <- function(dir, src) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  cpp <- file.path(dir, "poisson_hmm_tmb.cpp")
  so <- file.path(dir, TMB::dynlib("poisson_hmm_tmb"))
  secs <- 0
  if (!file.exists(so) || !file.exists(cpp) ||
      !identical(readLines(cpp), readLines(src)) || file.mtime(so) < file.mtime(cpp)) {
    file.copy(src, cpp, overwrite = TRUE)
    secs <- system.time({
      old <- setwd(dir)
      on.exit(setwd(old))
      out <- TMB::compile("poisson_hmm_tmb.cpp")
      setwd(old)
    })[["elapsed"]]
    if (out != 0L || !file.exists(so)) stop("TMB::compile failed", call. = FALSE)
  }
  list(so = so, seconds = secs)
}

# Loads TMB's namespace (and with it Matrix) as well, so that a timed
# MakeADFun() measures taping, not package loading.
load_template <- function(so) {
  loadNamespace("TMB")
  if (!"poisson_hmm_tmb" %in% names(getLoadedDLLs())) dyn.load(so)
  invisible(TRUE)
}

# The TMB objective. natural = FALSE: the parameters are the unconstrained
# vector p above (`start`, the good start by default), delta estimated.
# natural = TRUE: they are theta = (tpm[i, j < N] row by row, alpha, beta)
# with delta held at `delta`, the coordinates and conditioning of
# poisson_hmm()'s vcov; `start` is then theta.
tmb_objective <- function(y, X, N, natural = FALSE, delta = NULL, start = NULL) {
  K <- ncol(X)
  nt <- N * (N - 1L)
  if (natural) {
    par <- list(tpar = start[seq_len(nt)], dpar = rep(0, N - 1L),
                alpha = start[nt + seq_len(N)], beta = start[nt + N + seq_len(K)])
  } else {
    if (is.null(start)) start <- good_start(y, X, N)
    par <- unpack(start, N, K)
  }
  data <- list(y = as.double(y), lfact_y = lgamma(y + 1), X = X,
               natural = as.integer(natural), delta_given = as.integer(natural),
               delta_data = if (natural) as.double(delta) else rep(1 / N, N))
  map <- if (natural) list(dpar = factor(rep(NA, N - 1L))) else list()
  TMB::MakeADFun(data, parameters = par, map = map, DLL = "poisson_hmm_tmb",
                 silent = TRUE)
}

# ---- comparing fits ----------------------------------------------------------------

# Relabels the states in increasing order of their intercepts, which is how
# fits with permuted labels are matched.
canonical <- function(est) {
  o <- order(est$alpha)
  list(tpm = est$tpm[o, o, drop = FALSE], delta = est$delta[o],
       alpha = est$alpha[o], beta = est$beta)
}

# Largest absolute difference of the transition probabilities, intercepts and
# slopes of two fits after matching their states.
max_est_diff <- function(a, b) {
  a <- canonical(a); b <- canonical(b)
  max(abs(a$tpm - b$tpm), abs(a$alpha - b$alpha), abs(a$beta - b$beta))
}

# Standard errors from the Hessian of the natural-scale negative
# log-likelihood, inverted on the parameters `keep` alone (the others held
# fixed, as poisson_hmm() does for those on the boundary). The last tpm
# column is one minus the others, so its variance is the sum of the row's
# block of the covariance over the kept entries. `last_held` marks rows
# whose last entry is held at 0: the row's free entries then sum to 1, and
# the covariance is that of the constrained maximum, Z (Z' H Z)^-1 Z' with Z
# spanning the directions that keep the sum.
natural_se <- function(H, N, K, keep, last_held = rep(FALSE, N)) {
  P <- nrow(H)
  V <- matrix(NA_real_, P, P)
  Z <- diag(1, P)[, keep, drop = FALSE]
  for (i in which(last_held)) {
    block <- (i - 1L) * (N - 1L) + seq_len(N - 1L)
    C <- colSums(Z[block, , drop = FALSE])
    if (all(C == 0)) next
    Z <- Z %*% qr.Q(qr(matrix(C)), complete = TRUE)[, -1L, drop = FALSE]
  }
  if (ncol(Z)) {
    W <- Z %*% solve(crossprod(Z, H %*% Z), t(Z))
    V[keep, keep] <- W[keep, keep]
  }
  se <- sqrt(diag(V))
  tpm_se <- matrix(NA_real_, N, N)
  for (i in seq_len(N)) {
    block <- (i - 1L) * (N - 1L) + seq_len(N - 1L)
    vb <- V[block, block, drop = FALSE]
    tpm_se[i, -N] <- sqrt(diag(vb))
    ok <- !is.na(diag(vb))
    tpm_se[i, N] <- if (any(ok)) sqrt(sum(vb[ok, ok])) else NA_real_
  }
  list(se = se, tpm_se = tpm_se, vcov = V)
}
