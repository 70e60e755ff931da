# Simulated state paths and panels shared by the tests.

# A Markov chain of `len` time points with transition matrix `tpm`. Each
# sequence (a run of equal `id`, all one sequence by default) starts afresh
# from `delta`; with `delta` NULL the chain starts in state 1 without a
# draw. One draw of sample.int() per random state, in time order, so a seed
# gives the same path whatever the sequences.
sim_chain <- function(len, tpm, delta = NULL, id = NULL) {
  N <- nrow(tpm)
  s <- integer(len)
  for (t in seq_len(len)) {
    first <- t == 1L || (!is.null(id) && id[t] != id[t - 1L])
    s[t] <- if (!first) {
      sample.int(N, 1L, prob = tpm[s[t - 1L], ])
    } else if (is.null(delta)) {
      1L
    } else {
      sample.int(N, 1L, prob = delta)
    }
  }
  s
}

# Counts from a Poisson HMM with one covariate x, in nseq sequences of
# equal length, each starting from delta, and a covariate z that plays no
# part in them.
sim_counts <- function(T, tpm, delta, lambda, slope, nseq, seed) {
  set.seed(seed)
  id <- rep(seq_len(nseq), each = T / nseq)
  x <- rnorm(T)
  s <- sim_chain(T, tpm, delta, id)
  data.frame(y = rpois(T, lambda[s] * exp(slope * x)), x = x, z = rnorm(T), id = id)
}
