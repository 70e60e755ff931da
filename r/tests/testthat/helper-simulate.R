# Simulated panels shared by the tests of intervals and model comparison.

# Counts from a Poisson HMM with one covariate x, in nseq sequences of
# equal length, each starting from delta, and a covariate z that plays no
# part in them.
sim_counts <- function(T, tpm, delta, lambda, slope, nseq, seed) {
  set.seed(seed)
  N <- nrow(tpm)
  id <- rep(seq_len(nseq), each = T / nseq)
  x <- rnorm(T)
  s <- integer(T)
  for (t in seq_len(T)) {
    first <- t == 1L || id[t] != id[t - 1L]
    s[t] <- sample.int(N, 1L, prob = if (first) delta else tpm[s[t - 1L], ])
  }
  data.frame(y = rpois(T, lambda[s] * exp(slope * x)), x = x, z = rnorm(T), id = id)
}
