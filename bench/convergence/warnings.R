# Forty small fits (two or three states, one to four sequences, T = 240):
# how many converge, how many warn and about what, how many hold an entry
# on the boundary, and how many give delta standard errors. Run once per
# installed version; the second run compares its standard errors with the
# first's where both converged to the same maximum (same data, same starts):
#
#   Rscript bench/convergence/warnings.R LIB_A /tmp/a.rds
#   Rscript bench/convergence/warnings.R LIB_B /tmp/b.rds /tmp/a.rds
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[1], .libPaths()))
library(tavrel)
source(file.path("r", "tests", "testthat", "helper-simulate.R"))
out <- list()
for (r in 1:40) {
  N <- 2 + r %% 2
  nseq <- c(1, 2, 3, 4)[1 + r %% 4]
  tpm <- matrix(0.1 / (N - 1), N, N); diag(tpm) <- 0.9
  d <- sim_counts(240, tpm, rep(1 / N, N), lambda = c(1, 3, 8)[seq_len(N)],
                  slope = 0.3, nseq = nseq, seed = r)
  w <- character(0)
  fit <- withCallingHandlers(
    poisson_hmm(y ~ x, d, nstates = N, id = if (nseq > 1) "id", seed = r),
    warning = function(x) { w <<- c(w, conditionMessage(x)); invokeRestart("muffleWarning") })
  out[[r]] <- list(N = N, nseq = nseq, converged = fit$converged, warnings = w,
                   held = any(fit$held_entries$tpm), se = sqrt(diag(fit$vcov_full)),
                   delta_se = fit$delta_se, loglik = fit$loglik)
}
saveRDS(out, args[2])
conv <- vapply(out, `[[`, NA, "converged")
warned <- vapply(out, function(o) length(o$warnings) > 0, NA)
bnd <- vapply(out, function(o) any(grepl("boundary", o$warnings)), NA)
held <- vapply(out, `[[`, NA, "held")
multi <- vapply(out, function(o) o$nseq > 1, NA)
dse <- vapply(out, function(o) all(is.finite(o$delta_se)), NA)
cat(sprintf("fits %d, converged %d, with a warning %d (boundary %d), holding a tpm entry %d\n",
            length(out), sum(conv), sum(warned), sum(bnd), sum(held)))
cat(sprintf("several sequences: %d fits, delta standard errors all finite in %d\n",
            sum(multi), sum(dse & multi)))
print(table(unlist(lapply(out, function(o) sub(":.*", "", o$warnings)))))
if (length(args) > 2) {
  ref <- readRDS(args[3])
  same <- vapply(seq_along(out), function(r) abs(out[[r]]$loglik - ref[[r]]$loglik) < 1e-6 &&
                   out[[r]]$converged && ref[[r]]$converged, NA)
  rel <- unlist(lapply(which(same), function(r) {
    a <- out[[r]]$se; b <- ref[[r]]$se
    ok <- is.finite(a) & is.finite(b)
    abs(a[ok] / b[ok] - 1)
  }))
  cat(sprintf("converged to the same maximum in both: %d of %d; standard errors finite in both: %d; relative difference: median %.2g, max %.2g\n",
              sum(same), length(out), length(rel), stats::median(rel), max(rel)))
}
