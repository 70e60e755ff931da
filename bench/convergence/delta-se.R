# Two overlapping states in two sequences, where delta's standard errors
# exceed 1: the fit's warnings, delta's standard errors and the other
# standard errors, saved for a comparison across versions.
#
#   Rscript bench/convergence/delta-se.R LIB out.rds [other.rds]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
library(tavrel)
source(file.path("r", "tests", "testthat", "helper-simulate.R"))
d <- sim_counts(300, matrix(c(0.9, 0.1, 0.1, 0.9), 2), c(0.5, 0.5), c(2, 3), 0.3,
                nseq = 2, seed = 4)
w <- character(0)
fit <- withCallingHandlers(poisson_hmm(y ~ x, d, nstates = 2, id = "id"),
  warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })
cat("warnings:", if (length(w)) w else "none", "\n")
cat("delta:", format(fit$delta, digits = 4), " delta_se:", format(fit$delta_se, digits = 4), "\n")
se <- sqrt(diag(fit$vcov))
print(signif(se, 5))
saveRDS(se, args[2])
if (length(args) > 2) {
  other <- readRDS(args[3])
  cat("standard errors of this version / the other's:\n")
  print(signif(se / other, 5))
}
