# One default fit of a simulated series, timed phase by phase from its trace:
#   Rscript bench/phases/case.R N T [seed]
# Prints the fit as R prints it, the wall time and what the fit reported.
args <- commandArgs(TRUE)
N <- as.integer(args[1]); len <- as.integer(args[2])
seed <- if (length(args) > 2) as.integer(args[3]) else 1L
suppressMessages(library(tavrel))
source(file.path("r", "tests", "testthat", "helper-simulate.R"))
tpm <- matrix(0.1 / (N - 1), N, N); diag(tpm) <- 0.9
lambda <- exp(seq(log(1), log(60), length.out = N))
d <- sim_counts(len, tpm, rep(1 / N, N), lambda, slope = 0.3, nseq = 1, seed = seed)
t0 <- proc.time()[["elapsed"]]
fit <- withCallingHandlers(poisson_hmm(y ~ x, data = d, nstates = N, seed = seed),
                           warning = function(w) {
                             cat("warning:", conditionMessage(w), "\n")
                             invokeRestart("muffleWarning")
                           })
el <- proc.time()[["elapsed"]] - t0
print(fit)
cat(sprintf("\nN = %d, T = %d: %.1f s elapsed; method %s, converged %s, EM iterations %d, refinement iterations %d\n",
            N, len, el, fit$method, fit$converged, fit$em_iterations, fit$lm_iterations))
