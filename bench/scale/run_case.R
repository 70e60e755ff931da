# One fit of the scale benchmark in a fresh process, its result saved as one
# RDS file (collect.R turns the files into the tables).
#
#   Rscript run_case.R --shards DIR --workers W --out OUT.rds [options]
#
#   --format rds|csv      which shards of DIR to fit (default rds)
#   --data files|frame    files: `data` is the vector of shard file names, so
#                         the workers (or, serially, the fit) read them;
#                         frame: this process reads the shards and binds them
#                         into one data frame, inside the clock, for builds
#                         whose poisson_hmm() takes data frames only
#                         (default files)
#   --max-seconds S       control$max_seconds (default 3600)
#   --max-memory G        control$max_memory, in GB (default 20)
#   --kill-at OP:K:B      the worker that holds block B quits when the K-th
#                         call of operation OP (estep, candidate, loglik,
#                         derivs) reaches that block
#   --checkpoint FILE     control$checkpoint = FILE
#   --crash-at OP:K:B     the worker that holds block B kills this process
#                         (SIGKILL) there: a master that crashes mid-fit, for
#                         a checkpoint to be resumed
#   --resume FILE         poisson_hmm(..., resume = FILE)
#   --pids FILE           the worker pids are written there once the cluster
#                         is up (for run.sh to clean up after a crash)
#
# W = 0 is the serial fit (cluster = NULL); otherwise hmm_cluster(W) on this
# machine, started before the clock. The fit is
# poisson_hmm(y ~ x1 + x2, data, nstates = 3, id = "id", seed = 1) with
# control$max_seconds raised, so that the second-order refinement and the
# standard errors are part of every run, and control$max_memory raised to
# what this machine has (the serial fit's EM keeps copies of the design).
#
# Recorded: the wall time of the whole call, its log-likelihood, estimates
# and covariance (for the bit-identity check), the iterations, the peak
# resident memory (VmHWM) of this process and of every worker, read from
# /proc/<pid>/status, both once the cluster is up (the baseline before
# placement) and after the fit, the phases and message bytes (option
# tavrel.traffic), the warnings, and the error if the fit failed.

args <- commandArgs(trailingOnly = TRUE)
opt <- list(shards = NULL, workers = NULL, out = NULL, format = "rds", data = "files",
            `max-seconds` = "3600", `max-memory` = "20", `kill-at` = NULL, checkpoint = NULL,
            `crash-at` = NULL, resume = NULL, pids = NULL)
i <- 1L
while (i <= length(args)) {
  key <- sub("^--", "", args[i])
  if (!startsWith(args[i], "--") || !key %in% names(opt) || i == length(args))
    stop("run_case.R: bad option ", args[i], call. = FALSE)
  opt[[key]] <- args[i + 1L]
  i <- i + 2L
}
if (is.null(opt$shards) || is.null(opt$workers) || is.null(opt$out))
  stop("usage: Rscript run_case.R --shards DIR --workers W --out OUT.rds [options]", call. = FALSE)
if (!opt$format %in% c("rds", "csv")) stop("--format must be rds or csv", call. = FALSE)
if (!opt$data %in% c("files", "frame")) stop("--data must be files or frame", call. = FALSE)
workers <- as.integer(opt$workers)
manifest <- readRDS(file.path(opt$shards, "manifest.rds"))
files <- file.path(opt$shards, sprintf("shard-%02d.%s", seq_len(manifest$shards), opt$format))
stopifnot(all(file.exists(files)))
suppressPackageStartupMessages(library(tavrel))

status_mb <- function(pid, field) {
  st <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%d/status", pid))),
                 error = function(e) character(0))
  l <- grep(paste0("^", field, ":"), st, value = TRUE)
  if (!length(l)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", l)) / 1024
}

# A block hook (option tavrel.block_hook, set on every worker) that runs
# `action` when the K-th call of operation OP reaches block B ("OP:K:B"), on
# whichever worker holds that block, once: a worker that is given the block
# after the first one died counts its calls afresh, so a marker directory
# (made atomically, by the first worker to fire) stops it firing again. The
# closure carries only what it needs, as it travels to the workers.
pass_hook <- function(at, action) {
  at <- strsplit(at, ":", fixed = TRUE)[[1L]]
  k <- suppressWarnings(as.integer(at[-1L]))
  if (length(at) != 3L || anyNA(k))
    stop("a hook is given as OP:K:BLOCK, such as estep:2:100", call. = FALSE)
  e <- new.env(parent = globalenv())
  e$which <- at[1L]; e$pass <- k[1L]; e$block <- k[2L]; e$action <- action; e$n <- 0L
  e$marker <- file.path(tempdir(), "hook-fired")
  f <- function(id, op) {
    if (op != which || id != block) return(invisible())
    n <<- n + 1L
    if (n == pass && dir.create(marker, showWarnings = FALSE)) action()
  }
  environment(f) <- e
  f
}
set_hook <- function(cl, hook) {
  set <- function(h) { options(tavrel.block_hook = h); NULL }
  environment(set) <- globalenv()
  invisible(parallel::clusterCall(cl, set, hook))
}

cl <- NULL
pids <- integer(0)
start_seconds <- NA_real_
if (workers > 0L) {
  t0 <- proc.time()[["elapsed"]]
  cl <- hmm_cluster(workers)
  start_seconds <- proc.time()[["elapsed"]] - t0
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  if (!is.null(opt$pids)) writeLines(format(pids), opt$pids)
}
base_mb <- vapply(pids, status_mb, 0, "VmHWM")
victim <- NA_integer_
if (!is.null(opt$`kill-at`)) {
  if (workers < 1L) stop("--kill-at needs workers", call. = FALSE)
  set_hook(cl, pass_hook(opt$`kill-at`,
                                 function() quit(save = "no", status = 3)))
}
if (!is.null(opt$`crash-at`)) {
  if (workers < 1L) stop("--crash-at needs workers", call. = FALSE)
  master <- Sys.getpid()
  crash <- function() tools::pskill(master, tools::SIGKILL)
  environment(crash) <- list2env(list(master = master), parent = globalenv())
  set_hook(cl, pass_hook(opt$`crash-at`, crash))
}

control <- list(max_seconds = as.numeric(opt$`max-seconds`),
                max_memory = as.numeric(opt$`max-memory`) * 2^30)
if (!is.null(opt$checkpoint)) control$checkpoint <- opt$checkpoint
# `resume` is given only when asked for, so that builds without it run the
# other cases; the call is written out, so that no data frame is put in it.
fit_call <- function(data) {
  if (is.null(opt$resume))
    poisson_hmm(y ~ x1 + x2, data, nstates = 3, id = "id", seed = 1, cluster = cl,
                control = control)
  else
    poisson_hmm(y ~ x1 + x2, data, nstates = 3, id = "id", seed = 1, cluster = cl,
                control = control, resume = opt$resume)
}

traffic <- new.env()
options(tavrel.traffic = traffic)
warnings <- character(0)
t0 <- proc.time()[["elapsed"]]
fit <- tryCatch(withCallingHandlers({
  data <- if (opt$data == "files") files else do.call(rbind, lapply(files, function(f)
    if (opt$format == "rds") readRDS(f) else utils::read.csv(f)))
  fit_call(data)
}, warning = function(w) {
  warnings <<- c(warnings, conditionMessage(w))
  message("warning: ", conditionMessage(w))
  invokeRestart("muffleWarning")
}), error = function(e) e)
seconds <- proc.time()[["elapsed"]] - t0
failed <- inherits(fit, "error")
worker_mb <- vapply(pids, status_mb, 0, "VmHWM")
if (!is.null(cl)) {
  # a dead worker's socket is closed already; the others are stopped as usual
  alive <- !is.na(worker_mb)
  if (any(alive)) try(parallel::stopCluster(cl[alive]), silent = TRUE)
}
master_mb <- status_mb(Sys.getpid(), "VmHWM")
if (!is.null(opt$`kill-at`)) victim <- which(is.na(worker_mb))

res <- list(workers = workers, format = opt$format, data = opt$data,
            S = manifest$S, T = manifest$counts, seconds = seconds,
            start_seconds = start_seconds, master_mb = master_mb, worker_mb = worker_mb,
            worker_base_mb = base_mb, victim = victim,
            kill_at = if (is.null(opt$`kill-at`)) NA_character_ else opt$`kill-at`,
            resumed = !is.null(opt$resume), warnings = warnings,
            error = if (failed) conditionMessage(fit) else NULL,
            traffic = as.list(traffic))
if (!failed) {
  res <- c(res, list(loglik = fit$loglik, theta = fit$coefficients,
                     vcov = if (is.null(fit$vcov_full)) stats::vcov(fit) else fit$vcov_full,
                     converged = fit$converged, method = fit$method,
                     em_iterations = fit$em_iterations, lm_iterations = fit$lm_iterations,
                     nblocks = fit$nblocks))
}
saveRDS(res, opt$out)
if (failed) {
  cat(sprintf("workers %d: failed after %.1f s: %s\n", workers, seconds, res$error))
  quit(save = "no", status = 1)
}
cat(sprintf("workers %d: %.1f s, loglik %.6f, %s, EM %d, Newton %d, master %.0f MB, workers %.0f MB in all\n",
            workers, seconds, fit$loglik, fit$method, fit$em_iterations, fit$lm_iterations,
            master_mb, sum(worker_mb, na.rm = TRUE)))
