# Simulated Poisson hidden Markov regressions for the fit benchmark.
#
#   Rscript simulate.R OUTDIR CASE...     writes OUTDIR/CASE.rds for each case
#
# A case is named N<states>_K<covariates>_T<length>, e.g. N3_K2_T2000 or
# N2_K1_T1e6. Each case has its own seed, derived from (N, K, T) alone, so a
# case's data do not depend on which other cases are generated or in what
# order, and every method fitted to it sees the same series.

bench_T <- c(200, 2000, 2e4, 1e6)

# 200, 2000, 2e4, 1e6: the long lengths in the short form people write.
length_label <- function(T) {
  if (T < 1e4) return(format(T, scientific = FALSE))
  e <- floor(log10(T))
  m <- T / 10^e
  if (m != round(m)) return(format(T, scientific = FALSE))
  sprintf("%de%d", as.integer(m), as.integer(e))
}

case_id <- function(N, K, T) sprintf("N%d_K%d_T%s", N, K, length_label(T))

parse_case <- function(id) {
  m <- regmatches(id, regexec("^N([0-9]+)_K([0-9]+)_T([0-9.e+]+)$", id))[[1L]]
  if (length(m) != 4L) stop("not a case name: ", id, call. = FALSE)
  list(id = id, N = as.integer(m[2L]), K = as.integer(m[3L]), T = as.numeric(m[4L]))
}

# The benchmark grid: N = 2..4, K = 1..3 at each length, and the longest
# series only for the smallest model.
bench_cases <- function(lengths = bench_T) {
  out <- character(0)
  for (T in lengths) {
    if (T >= 1e6) { out <- c(out, case_id(2L, 1L, T)); next }
    for (N in 2:4) for (K in 1:3) out <- c(out, case_id(N, K, T))
  }
  out
}

case_seed <- function(N, K, T) {
  as.integer(1e5 + 1e4 * N + 1e3 * K + match(T, bench_T, nomatch = 9L))
}

# True parameters. The state means are a factor of about 3 apart, enough for
# the states to be identifiable at T = 200, and the chain is persistent
# (diagonals 0.85 to 0.92) with unequal off-diagonal shares so that no
# symmetry makes the transition probabilities degenerate.
true_parameters <- function(N, K) {
  diag_p <- c(0.92, 0.85, 0.88, 0.90)[seq_len(N)]
  tpm <- matrix(0, N, N)
  for (i in seq_len(N)) {
    w <- (seq_len(N - 1L) + i) %% N + 1
    tpm[i, -i] <- (1 - diag_p[i]) * w / sum(w)
    tpm[i, i] <- diag_p[i]
  }
  # start from the stationary distribution, so delta is interior
  ev <- eigen(t(tpm))
  delta <- Re(ev$vectors[, which.min(abs(ev$values - 1))])
  delta <- delta / sum(delta)
  alpha <- list(log(c(3, 12)), log(c(2, 7, 25)), log(c(2, 6, 16, 45)))[[N - 1L]]
  beta <- c(0.3, -0.2, 0.15)[seq_len(K)]
  list(tpm = tpm, delta = delta, alpha = alpha, beta = beta)
}

simulate_case <- function(id) {
  cs <- parse_case(id)
  N <- cs$N; K <- cs$K; T <- cs$T
  set.seed(case_seed(N, K, T))
  truth <- true_parameters(N, K)
  X <- matrix(stats::rnorm(T * K), T, K, dimnames = list(NULL, paste0("x", seq_len(K))))
  # The chain is drawn through the cumulative rows with one uniform per step;
  # a loop over t, but only once per case.
  u <- stats::runif(T)
  cum <- t(apply(truth$tpm, 1L, cumsum))
  s <- integer(T)
  s[1L] <- findInterval(u[1L], cumsum(truth$delta)) + 1L
  for (t in seq_len(T)[-1L]) {
    s[t] <- sum(u[t] > cum[s[t - 1L], ]) + 1L
  }
  s <- pmin(s, N)
  mu <- exp(truth$alpha[s] + drop(X %*% truth$beta))
  y <- stats::rpois(T, mu)
  data <- data.frame(y = y, X)
  list(case = cs, data = data, truth = truth, states = s)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) < 2L) stop("usage: Rscript simulate.R OUTDIR CASE...", call. = FALSE)
  dir.create(args[1L], showWarnings = FALSE, recursive = TRUE)
  for (id in args[-1L]) {
    f <- file.path(args[1L], paste0(id, ".rds"))
    if (!file.exists(f)) saveRDS(simulate_case(id), f)
  }
}
