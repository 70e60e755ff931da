# Does the default search of poisson_hmm(delta = "stationary") find the best
# maximum? Simulated series from stationary Poisson HMMs with a covariate,
# each fitted by poisson_hmm() with its defaults and, independently, by BFGS
# on the log-likelihood written out here in plain R (softmax rows, the
# stationary distribution from the eigenvector of t(tpm)) from several
# random starts. A series counts as missed when the best of the BFGS runs is
# above poisson_hmm()'s log-likelihood by more than 1e-6.
#
#   R_LIBS=.Rlib Rscript bench/models/stationary_search.R [NSERIES] [NOPTIM]

args <- commandArgs(trailingOnly = TRUE)
nseries <- if (length(args) >= 1L) as.integer(args[1L]) else 15L
noptim <- if (length(args) >= 2L) as.integer(args[2L]) else 5L
suppressPackageStartupMessages(library(tavrel))

stat_of <- function(tpm) {
  e <- eigen(t(tpm))
  v <- Re(e$vectors[, which.min(abs(e$values - 1))])
  v / sum(v)
}

forward_ll <- function(dens, tpm, delta) {
  f <- delta * dens[, 1L]
  ll <- log(sum(f)); f <- f / sum(f)
  for (t in seq_len(ncol(dens))[-1L]) {
    f <- as.vector(f %*% tpm) * dens[, t]
    s <- sum(f); ll <- ll + log(s); f <- f / s
  }
  ll
}

# u: N(N - 1) softmax logits (row by row, last column the reference), the N
# intercepts and the slope
unpack <- function(u, N) {
  L <- matrix(u[seq_len(N * (N - 1L))], N, N - 1L, byrow = TRUE)
  E <- exp(cbind(L, 0) - apply(cbind(L, 0), 1L, max))
  list(tpm = E / rowSums(E), a = u[N * (N - 1L) + seq_len(N)], b = u[N * N + 1L])
}

negll <- function(u, y, x, N) {
  p <- unpack(u, N)
  dens <- dpois(matrix(y, N, length(y), byrow = TRUE), exp(outer(p$a, p$b * x, "+")))
  ll <- forward_ll(dens, p$tpm, stat_of(p$tpm))
  if (is.finite(ll)) -ll else 1e300
}

simulate_series <- function(N, T, seed) {
  set.seed(seed)
  off <- matrix(runif(N * N, 0.02, 0.15), N, N); diag(off) <- 0
  tpm <- off + diag(1 - rowSums(off))
  lambda <- exp(seq(0.3, 2.6, length.out = N))
  d <- stat_of(tpm)
  s <- integer(T); s[1L] <- sample.int(N, 1L, prob = d)
  for (t in 2:T) s[t] <- sample.int(N, 1L, prob = tpm[s[t - 1L], ])
  x <- rnorm(T)
  list(y = rpois(T, lambda[s] * exp(0.3 * x)), x = x)
}

cases <- list(list(N = 2L, T = 300L), list(N = 3L, T = 400L))
rows <- list()
for (cs in cases) {
  for (r in seq_len(nseries)) {
    dat <- simulate_series(cs$N, cs$T, 1000L * cs$N + r)
    df <- data.frame(y = dat$y, x = dat$x)
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(poisson_hmm(y ~ x, data = df, nstates = cs$N, delta = "stationary",
                                        seed = r))
    t_fit <- proc.time()[["elapsed"]] - t0
    set.seed(r)
    lls <- vapply(seq_len(noptim), function(k) {
      u0 <- c(rnorm(cs$N * (cs$N - 1L), -2, 1), sort(rnorm(cs$N, 1.5, 1)), 0)
      # (a start far out can make the numerical gradient non-finite: that
      # start is lost)
      o <- tryCatch(suppressWarnings(optim(u0, negll, y = dat$y, x = dat$x, N = cs$N,
                                           method = "BFGS",
                                           control = list(maxit = 1000, reltol = 1e-12))),
                    error = function(e) list(value = Inf))
      -o$value
    }, 0)
    rows[[length(rows) + 1L]] <- data.frame(
      N = cs$N, T = cs$T, series = r, tavrel = fit$loglik, optim_best = max(lls),
      optim_reach = sum(lls >= max(lls) - 1e-6), converged = fit$converged, seconds = t_fit)
  }
}
res <- do.call(rbind, rows)
res$diff <- res$tavrel - res$optim_best
cat(sprintf("%d series per model, %d BFGS starts each\n\n", nseries, noptim))
tab <- do.call(rbind, lapply(split(res, res$N), function(s) data.frame(
  N = s$N[1L], T = s$T[1L], series = nrow(s),
  `tavrel at best` = sum(s$diff >= -1e-6), `tavrel above optim` = sum(s$diff > 1e-6),
  `tavrel missed` = sum(s$diff < -1e-6), `min(tavrel - optim)` = signif(min(s$diff), 3),
  `BFGS starts at best (median)` = stats::median(s$optim_reach),
  `converged` = sum(s$converged), `median fit s` = round(stats::median(s$seconds), 3),
  check.names = FALSE)))
print(tab, row.names = FALSE)
