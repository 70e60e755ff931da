# A 30-state fit of 300 counts: the Hessian recursion is out of reach
# (T N^2 P^2 ~ 2e11), so the refinement is the quasi-Newton one. Prints the
# fit and its summary, then refits from the returned point and reports the
# gain, which is what a converged fit should make negligible.
#
#   Rscript bench/convergence/many-states.R [library]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
library(tavrel)
source(file.path("r", "tests", "testthat", "helper-simulate.R"))
N <- 30
tpm <- matrix(0.2 / (N - 1), N, N); diag(tpm) <- 0.8
d <- sim_counts(300, tpm, rep(1 / N, N), lambda = exp(seq(0, 5, length.out = N)),
                slope = 0, nseq = 1, seed = 30)
t0 <- proc.time()[["elapsed"]]
fit <- withCallingHandlers(poisson_hmm(y ~ 1, d, nstates = N, seed = 1),
  warning = function(w) { cat("Warning:", conditionMessage(w), "\n"); invokeRestart("muffleWarning") })
cat(sprintf("fit: %.1f s\n", proc.time()[["elapsed"]] - t0))
print(fit)
print(summary(fit))
t0 <- proc.time()[["elapsed"]]
refit <- withCallingHandlers(poisson_hmm(y ~ 1, d, nstates = N, start = fit),
  warning = function(w) { cat("Warning (refit):", conditionMessage(w), "\n"); invokeRestart("muffleWarning") })
cat(sprintf("refit: %.1f s; converged %s; gain in log-likelihood from start = fit: %.4g\n",
            proc.time()[["elapsed"]] - t0, refit$converged, refit$loglik - fit$loglik))
