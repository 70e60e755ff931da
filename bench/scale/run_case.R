# One fit of the scale benchmark in a fresh process, its result saved as one
# RDS file (collect.R turns the files into the table).
#
#   Rscript run_case.R DATA.rds WORKERS OUT.rds [MAX_SECONDS]
#
# WORKERS = 0 is the serial fit (cluster = NULL); otherwise a PSOCK cluster
# of that many workers on this machine, started (and pointed at this
# session's library paths) before the clock starts. The fit is
# poisson_hmm(y ~ x1 + x2, nstates = 3, id = "id") with seed = 1 and
# control$max_seconds = MAX_SECONDS (default 3600), so that the
# second-order refinement and the standard errors are part of every run.
#
# Recorded: the fit's wall time, its log-likelihood, estimates and SEs (to
# check that every run gives the same bits), the iterations, the peak memory
# (VmHWM) of this process and of every worker, and the bytes of every
# message to and from the workers, by operation.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 3L) stop("usage: Rscript run_case.R DATA.rds WORKERS OUT.rds [MAX_SECONDS]", call. = FALSE)
data_file <- args[1L]; workers <- as.integer(args[2L]); out <- args[3L]
max_seconds <- if (length(args) >= 4L) as.numeric(args[4L]) else 3600
suppressPackageStartupMessages(library(tavrel))

vm_hwm_mb <- function() {
  st <- tryCatch(readLines("/proc/self/status"), error = function(e) character(0))
  l <- grep("^VmHWM:", st, value = TRUE)
  if (!length(l)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", l)) / 1024
}
environment(vm_hwm_mb) <- globalenv()

d <- readRDS(data_file)
cl <- NULL
start_seconds <- NA_real_
if (workers > 0L) {
  t0 <- proc.time()[["elapsed"]]
  cl <- parallel::makeCluster(workers)
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  start_seconds <- proc.time()[["elapsed"]] - t0
}
traffic <- new.env()
options(tavrel.traffic = traffic)
t0 <- proc.time()[["elapsed"]]
fit <- withCallingHandlers(
  poisson_hmm(y ~ x1 + x2, d, nstates = 3, id = "id", seed = 1, cluster = cl,
              control = list(max_seconds = max_seconds)),
  warning = function(w) {
    message("warning: ", conditionMessage(w))
    invokeRestart("muffleWarning")
  })
seconds <- proc.time()[["elapsed"]] - t0
worker_mb <- if (is.null(cl)) numeric(0) else unlist(parallel::clusterCall(cl, vm_hwm_mb))
if (!is.null(cl)) parallel::stopCluster(cl)

master_mb <- vm_hwm_mb()

# The bytes that placed the data on the workers: the blocks as they are sent
# (left out of the counts during the fit, where serialising them a second
# time would be timed too): model-matrix rows, not the expanded design.
placement_bytes <- if (workers > 0L) {
  id <- d$id
  u <- unique(id)
  seqs <- unname(split(seq_len(nrow(d)), match(id, u)))
  N <- fit$nstates
  mm <- stats::model.matrix(~ x1 + x2, d)
  rec <- tavrel:::design_recipe(colnames(mm), N, colnames(mm) == "(Intercept)")
  dimnames(mm) <- NULL
  bs <- tavrel:::block_size(NULL, N, nrow(d))
  of <- tavrel:::block_of_sequences(lengths(seqs), N, bs)
  dat <- list(y = fit$y, offset = fit$offset, miss = fit$miss, seqs = seqs,
              rows = list(mm = mm, src = rec$src, N = N, names = rec$names), N = N,
              K = length(rec$names))
  sum(vapply(split(seq_along(of), of), function(k)
    length(serialize(tavrel:::block_data(dat, k[1L], k, compact = TRUE,
                                         zero_offset = TRUE), NULL)), 0))
} else NA_real_

res <- list(workers = workers, S = length(unique(d$id)), T = nrow(d), seconds = seconds,
            start_seconds = start_seconds, loglik = fit$loglik, theta = fit$coefficients,
            vcov = fit$vcov_full, tpm_se = fit$tpm_se, converged = fit$converged,
            method = fit$method, em_iterations = fit$em_iterations,
            lm_iterations = fit$lm_iterations, nblocks = fit$nblocks,
            master_mb = master_mb, worker_mb = worker_mb,
            traffic = as.list(traffic), placement_bytes = placement_bytes)
saveRDS(res, out)
cat(sprintf("workers %d: %.1f s, loglik %.6f, %s, EM %d, Newton %d, master %.0f MB, workers %.0f MB in all\n",
            workers, seconds, fit$loglik, fit$method, fit$em_iterations, fit$lm_iterations,
            res$master_mb, sum(worker_mb)))
