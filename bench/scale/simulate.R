# A panel of Poisson hidden Markov regressions for the scale benchmark.
#
#   Rscript simulate.R OUT.rds [SEQUENCES [LENGTH]]    (default 10000 x 1000)
#
# N = 3 states with their own intercepts, K = 2 covariates with slopes
# shared by the states, a persistent transition matrix, and each sequence
# started from the stationary distribution. The seed is fixed, so the same
# sizes give the same data.

true_parameters <- list(
  tpm = matrix(c(0.90, 0.05, 0.05,
                 0.10, 0.80, 0.10,
                 0.05, 0.10, 0.85), 3, byrow = TRUE),
  intercepts = c(0.2, 1.4, 2.6),
  slopes = c(0.3, -0.5)
)

simulate_panel <- function(S, L, seed = 20261223) {
  set.seed(seed)
  p <- true_parameters
  N <- nrow(p$tpm)
  ev <- eigen(t(p$tpm))
  stat <- Re(ev$vectors[, 1]); stat <- stat / sum(stat)
  # all sequences at once, one time step at a time
  s <- matrix(0L, L, S)
  s[1, ] <- sample.int(N, S, replace = TRUE, prob = stat)
  cum <- t(apply(p$tpm, 1, cumsum))
  for (t in seq_len(L)[-1]) {
    u <- runif(S)
    prev <- s[t - 1, ]
    s[t, ] <- 1L + (u > cum[prev, 1]) + (u > cum[prev, 2])
  }
  n <- S * L
  x1 <- rnorm(n)
  x2 <- runif(n)
  eta <- p$intercepts[as.vector(s)] + p$slopes[1] * x1 + p$slopes[2] * x2
  data.frame(y = rpois(n, exp(eta)), x1 = x1, x2 = x2, id = rep(seq_len(S), each = L))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  out <- args[1L]
  S <- if (length(args) >= 2L) as.integer(args[2L]) else 10000L
  L <- if (length(args) >= 3L) as.integer(args[3L]) else 1000L
  d <- simulate_panel(S, L)
  saveRDS(d, out, compress = FALSE)
  cat(sprintf("%d sequences x %d counts -> %s\n", S, L, out))
}
