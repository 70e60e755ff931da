# Throughput of the work a fit does, by number of states N, measured on the
# package as the fit calls it (R's copies of the arguments included):
#   Rscript bench/phases/rates.R [hessian|gradient|em|all]
# Prints one table: per N the seconds of one call and the rate in units of
# the operation count the fit's cost model uses,
#   hessian  T N^2 P^2 multiply-adds per call   (P = N(N - 1) + K)
#   gradient T N^2 P
#   em       T N (N + K^2) per EM iteration (expectation pass, M step with
#            its line search, on the engine the fit uses)
# with K = N + 1 (state intercepts and one shared slope). T is chosen so
# that a call takes about a second (at most 1e5 time points), an EM
# iteration about ten (its design is then larger than the caches, as on the
# long series whose EM needs bounding); each rate is the best of 3
# repetitions.
suppressMessages(library(tavrel))
ns <- asNamespace("tavrel")
what <- commandArgs(TRUE)
if (!length(what) || what[1] == "all") what <- c("hessian", "gradient", "em")

sim <- function(N, len) {
  set.seed(N)
  s <- rep(seq_len(N), length.out = len)[sample.int(len)]
  x <- rnorm(len)
  y <- rpois(len, exp(seq(0, 4, length.out = N))[s] * exp(0.3 * x))
  K <- N + 1L
  xdes <- array(0, c(K, N, len))
  for (i in seq_len(N)) xdes[i, i, ] <- 1
  xdes[K, , ] <- rep(x, each = N)
  list(y = as.double(y), xdes = xdes, offset = numeric(len), miss = rep(FALSE, len),
       seqs = list(seq_len(len)), nocov = rep(FALSE, len), N = N, K = K)
}
par_of <- function(N, K) {
  tpm <- matrix(0.1 / max(N - 1, 1), N, N); diag(tpm) <- 0.9
  list(tpm = tpm, beta = c(seq(0, 4, length.out = N), 0.3), delta = rep(1 / N, N))
}
best_of <- function(f, reps = 3L) min(replicate(reps, system.time(f())[["elapsed"]]))

rows <- list()
add <- function(kind, N, len, P, ops, sec)
  rows[[length(rows) + 1L]] <<- data.frame(kind = kind, N = N, T = len, P = P,
                                           seconds = sec, rate = ops / sec)
target <- 1  # seconds per call aimed at

if ("hessian" %in% what) for (N in c(2, 4, 6, 8, 10, 12, 15, 20, 25, 30)) {
  K <- N + 1L; P <- N * (N - 1) + K
  len <- min(max(2, ceiling(target * 8e8 / (N^2 * P^2))), 1e5)
  if (N * P^2 * 8 * 8 > 3e9) next
  dat <- sim(N, len)
  m <- ns$make_model(dat$y, dat$xdes, dat$offset, dat$miss, dat$seqs)
  lay <- ns$deriv_layout(m, FALSE)
  p <- par_of(N, K)
  sec <- best_of(function() ns$derivs_of(m, lay, p, "hessian"))
  add("hessian", N, len, P, len * N^2 * P^2, sec)
  cat(sprintf("hessian N=%d done\n", N), file = stderr())
}
if ("gradient" %in% what) for (N in c(2, 5, 10, 15, 20, 30, 50, 70, 100)) {
  K <- N + 1L; P <- N * (N - 1) + K
  len <- min(max(2, ceiling(target * 1.5e9 / (N^2 * P))), 1e5)
  dat <- sim(N, len)
  m <- ns$make_model(dat$y, dat$xdes, dat$offset, dat$miss, dat$seqs)
  lay <- ns$deriv_layout(m, FALSE)
  p <- par_of(N, K)
  sec <- best_of(function() ns$derivs_of(m, lay, p, "gradient"))
  add("gradient", N, len, P, len * N^2 * P, sec)
  cat(sprintf("gradient N=%d done\n", N), file = stderr())
}
if ("em" %in% what) for (N in c(2, 5, 10, 20, 30, 50, 70, 100)) {
  K <- N + 1L; P <- N * (N - 1) + K
  len <- min(max(50, ceiling(target * 1.5e9 / (N * (N + K^2)))), 1e5)
  dat <- sim(N, len)
  fe <- ns$fit_engine(dat, ns$block_size(NULL, N, len))
  p <- par_of(N, K)
  its <- 2L
  sec <- best_of(function() ns$run_em(fe, p, FALSE, its + 1L, 0)) / its
  add("em", N, len, P, len * N * (N + K^2), sec)
  cat(sprintf("em N=%d done\n", N), file = stderr())
}
out <- do.call(rbind, rows)
out$rate <- signif(out$rate, 3)
out$seconds <- signif(out$seconds, 3)
print(out, row.names = FALSE)
