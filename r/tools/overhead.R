# Cost of the R path for the likelihood at N = 3, T = 1e5: hmm_loglik()
# (checks, .C, sum(log(scale))) against the bare .C call with no checks.
# Compare with the direct C timing of overhead.c:
#   gcc -O2 r/tools/overhead.c -o overhead -ldl -lm
#   ./overhead .Rlib/tavrel/libs/tavrel.so 300 log
#   Rscript r/tools/overhead.R
.libPaths(c(".Rlib", .libPaths()))
library(tavrel)
set.seed(1)
n <- 3L
nt <- 100000L
dens <- matrix(runif(n * nt, 0.01, 1), n, nt)
tpm <- matrix(0.1, 3, 3)
diag(tpm) <- 0.8
delta <- rep(1 / 3, 3)
reps <- 500
bare <- function() {
  sum(log(.C("getl_", dens, 0, tpm, delta, n, nt, phi = double(n), work = double(n),
             scale = double(nt), NAOK = TRUE, PACKAGE = "tavrel")$scale))
}
stopifnot(identical(bare(), hmm_loglik(dens, tpm, delta)))
per_call <- function(f) {
  gc()
  t0 <- proc.time()
  for (i in seq_len(reps)) f()
  (proc.time() - t0)[["elapsed"]] / reps * 1e3
}
ms <- replicate(5, c(hmm_loglik = per_call(function() hmm_loglik(dens, tpm, delta)),
                     bare_C = per_call(bare)))
ms <- apply(ms, 1, median)
cat(sprintf("%-10s %.3f ms per call\n", names(ms), ms), sep = "")
cat(sprintf("hmm_loglik / bare .C = %.2f\n", ms[[1]] / ms[[2]]))
