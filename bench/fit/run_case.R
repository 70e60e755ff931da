# Runs one method on one case and saves its result as one RDS file (a list;
# collect.R turns it into one row of the table). Meant to be started in a
# fresh Rscript process per method and case, so that the peak memory of the
# process belongs to that method alone.
#
#   Rscript run_case.R METHOD CASE DATADIR SO OUT [TAVREL_RESULT]
#
# METHOD is one of
#   baseline  loads the data and tavrel, fits nothing: the memory R and the
#             data take before poisson_hmm() or nlm starts
#   baseline_tmb  loads the data, TMB (with Matrix) and the template: the
#             same for the TMB methods
#   tavrel    poisson_hmm() with default settings
#   tmb1      the TMB template minimised by nlminb from the good start
#   tmb10     the same from ten random starts, keeping the best
#   nlm       nlm() on the plain-R forward recursion from the good start
#   secheck   the AD Hessian of the TMB objective at poisson_hmm()'s estimates
#             (from TAVREL_RESULT), compared with poisson_hmm()'s SEs
# SO is the compiled template (run.sh compiles it once).
#
# The wall time in the result covers the fit alone (for TMB: taping,
# optimisation and sdreport), not starting R, loading packages or reading
# the data.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 5L)
  stop("usage: Rscript run_case.R METHOD CASE DATADIR SO OUT [TAVREL_RESULT]", call. = FALSE)
method <- args[1L]; case <- args[2L]; datadir <- args[3L]; so <- args[4L]; out <- args[5L]
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
source(file.path(here, "simulate.R"))
source(file.path(here, "peers.R"))

sim <- readRDS(file.path(datadir, paste0(case, ".rds")))
N <- sim$case$N; K <- sim$case$K
y <- sim$data$y
X <- as.matrix(sim$data[, -1L, drop = FALSE])

# Peak resident memory of this process so far, from the kernel's high-water
# mark; run.sh also measures it from outside with /usr/bin/time.
vm_hwm_mb <- function() {
  st <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  l <- grep("^VmHWM:", st, value = TRUE)
  if (!length(l)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", l)) / 1024
}

result <- list(case = case, N = N, K = K, T = length(y), method = method,
               status = "ok", loglik = NA_real_, seconds = NA_real_,
               est = NULL, notes = character(0))
note <- function(...) result$notes <<- c(result$notes, paste0(...))

# Warnings are kept (once each, with a count) as notes rather than printed.
warned <- list()
keep_warning <- function(w) {
  m <- conditionMessage(w)
  warned[[m]] <<- (if (is.null(warned[[m]])) 0L else warned[[m]]) + 1L
  invokeRestart("muffleWarning")
}
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  v <- withCallingHandlers(expr, warning = keep_warning)
  list(value = v, seconds = proc.time()[["elapsed"]] - t0)
}

tmb_fit <- function(starts) {
  load_template(so)
  t0 <- proc.time()[["elapsed"]]
  obj <- withCallingHandlers(tmb_objective(y, X, N, start = starts[[1L]]),
                             warning = keep_warning)
  tape <- proc.time()[["elapsed"]] - t0
  best <- NULL
  fails <- 0L
  for (p in starts) {
    o <- tryCatch(withCallingHandlers(
      stats::nlminb(p, obj$fn, obj$gr, control = list(iter.max = 1000, eval.max = 2000)),
      warning = keep_warning), error = function(e) NULL)
    if (is.null(o) || !is.finite(o$objective)) { fails <- fails + 1L; next }
    if (is.null(best) || o$objective < best$objective) best <- o
  }
  opt_s <- proc.time()[["elapsed"]] - t0 - tape
  if (is.null(best)) stop("nlminb failed from every start")
  sd <- withCallingHandlers(
    TMB::sdreport(obj, par.fixed = best$par, hessian.fixed = obj$he(best$par)),
    warning = keep_warning)
  total <- proc.time()[["elapsed"]] - t0
  result$loglik <<- -best$objective
  result$seconds <<- total
  result$est <<- natural_of(best$par, N, K)
  result$par <<- best$par
  result$pd_hessian <<- sd$pdHess
  note(sprintf("tape %.2fs, nlminb %.2fs, sdreport %.2fs", tape, opt_s, total - tape - opt_s))
  note(sprintf("nlminb: %s after %d iterations", best$message, best$iterations))
  if (length(starts) > 1L) {
    note(sprintf("%d of %d starts failed", fails, length(starts)))
  }
  if (!sd$pdHess) note("sdreport: Hessian not positive definite (delta on its boundary)")
}

run <- function() {
  switch(method,
    baseline = suppressPackageStartupMessages(library(tavrel)),
    baseline_tmb = load_template(so),
    tavrel = {
      suppressPackageStartupMessages(library(tavrel))
      form <- stats::as.formula(paste("y ~", paste(colnames(X), collapse = " + ")))
      d <- sim$data
      r <- timed(poisson_hmm(form, data = d, nstates = N))
      fit <- r$value
      result$seconds <<- r$seconds
      result$loglik <<- fit$loglik
      cf <- fit$coefficients
      icpt <- grep("^\\(Intercept\\):state", names(cf))
      result$est <<- list(tpm = unname(fit$tpm), delta = unname(fit$delta),
                          alpha = unname(cf[icpt]), beta = unname(cf[colnames(X)]))
      result$theta <<- coef(fit)
      result$vcov <<- vcov(fit)
      result$tpm_se <<- fit$tpm_se
      if (!isTRUE(fit$converged)) note("poisson_hmm: not converged")
      note(sprintf("EM %d iterations, LM %d", fit$em_iterations, fit$lm_iterations))
    },
    tmb1 = tmb_fit(list(good_start(y, X, N))),
    tmb10 = {
      set.seed(case_seed(N, K, length(y)) + 7L)
      tmb_fit(lapply(1:10, function(i) random_start(y, X, N)))
    },
    nlm = {
      p0 <- good_start(y, X, N)
      r <- timed(stats::nlm(r_nll, p0, y = y, X = X, N = N, iterlim = 1000))
      result$seconds <<- r$seconds
      result$loglik <<- -r$value$minimum
      result$est <<- natural_of(r$value$estimate, N, K)
      result$par <<- r$value$estimate
      note(sprintf("nlm: code %d after %d iterations", r$value$code, r$value$iterations))
    },
    secheck = {
      load_template(so)
      fit <- readRDS(args[6L])
      if (!identical(fit$status, "ok")) stop("poisson_hmm() gave no fit to check")
      nt <- N * (N - 1L)
      theta <- unname(fit$theta)  # the record run_case kept: coef() of the fit
      t0 <- proc.time()[["elapsed"]]
      obj <- tmb_objective(y, X, N, natural = TRUE, delta = fit$est$delta, start = theta)
      nll <- obj$fn(theta)
      grad <- obj$gr(theta)
      H <- obj$he(theta)
      H <- (H + t(H)) / 2
      result$seconds <<- proc.time()[["elapsed"]] - t0
      # The same likelihood at the same point: anything beyond rounding here
      # means the two programs do not fit the same model.
      result$loglik <<- -nll
      result$loglik_gap <<- -nll - fit$loglik
      keep <- which(!is.na(diag(fit$vcov)))
      result$grad_max <<- if (length(keep)) max(abs(grad[keep])) else NA_real_
      last_held <- is.na(fit$tpm_se[, N])
      ns <- tryCatch(natural_se(H, N, K, keep, last_held), error = function(e) {
        note("TMB Hessian could not be inverted: ", conditionMessage(e)); NULL
      })
      reg <- nt + seq_len(N + K)
      se_p <- sqrt(diag(fit$vcov))[reg]
      tpm_p <- as.vector(fit$tpm_se)
      result$se_excluded <<- sum(is.na(se_p)) + sum(is.na(tpm_p))
      result$se_total <<- length(se_p) + length(tpm_p)
      if (!is.null(ns)) {
        rel <- function(a, b) {
          ok <- is.finite(a) & is.finite(b) & b > 0
          list(max = if (any(ok)) max(abs(a[ok] - b[ok]) / b[ok]) else NA_real_,
               nonfinite = sum(is.finite(a) & !is.finite(b)))
        }
        r1 <- rel(se_p, ns$se[reg])
        r2 <- rel(tpm_p, as.vector(ns$tpm_se))
        result$se_rel_reg <<- r1$max
        result$se_rel_tpm <<- r2$max
        result$se_rel <<- suppressWarnings(max(r1$max, r2$max, na.rm = TRUE))
        if (!is.finite(result$se_rel)) result$se_rel <<- NA_real_
        if (r1$nonfinite + r2$nonfinite > 0)
          note(sprintf("%d SEs finite in poisson_hmm but not from the TMB Hessian",
                       r1$nonfinite + r2$nonfinite))
        result$tmb_se <<- ns
      }
    },
    stop("unknown method: ", method))
}

res <- tryCatch({ run(); NULL }, error = function(e) e)
if (!is.null(res)) {
  result$status <- "error"
  note("error: ", conditionMessage(res))
}
for (m in names(warned)) {
  note(sprintf("warning%s: %s", if (warned[[m]] > 1L) sprintf(" (x%d)", warned[[m]]) else "", m))
}
result$hwm_mb <- vm_hwm_mb()
saveRDS(result, out)
cat(sprintf("%s %s %s loglik=%.4f time=%.2fs\n", case, method, result$status,
            result$loglik, result$seconds))
