# The scale tables from the results of run_case.R, in the order given.
#
#   Rscript collect.R RESULT.rds...
#
# w0.rds (the serial fit) is the reference for the speed-up and for the
# bit-identity check (the first file given when there is none); kill.rds,
# crash.rds and resume.rds are the fault runs, the crashed run being known
# by its crash.time (from /usr/bin/time) alone when its master was killed.

files <- commandArgs(trailingOnly = TRUE)
if (!length(files)) stop("usage: Rscript collect.R RESULT.rds...", call. = FALSE)
name <- sub("\\.rds$", "", basename(files))
res <- setNames(lapply(files, function(f) if (file.exists(f)) readRDS(f)), name)
time_file <- function(n) {
  f <- sub("\\.rds$", ".time", files[name == n])
  if (!length(f) || !file.exists(f)) return(NULL)
  x <- scan(f, what = "", quiet = TRUE)
  # "Command terminated by signal 9" comes before the figures when killed
  x <- suppressWarnings(as.numeric(x))
  x <- x[!is.na(x)]
  list(kb = x[length(x) - 1L], seconds = x[length(x)])
}
ok <- function(r) !is.null(r) && is.null(r$error)
ref_name <- if (ok(res$w0)) "w0" else name[vapply(res, ok, TRUE)][1L]
if (is.na(ref_name)) stop("no fit succeeded", call. = FALSE)
ref <- res[[ref_name]]
same <- function(r) identical(r$theta, ref$theta) && identical(r$loglik, ref$loglik) &&
  identical(r$vcov, ref$vcov)
mb <- function(x) if (length(x) && !all(is.na(x))) sprintf("%.0f", sum(x, na.rm = TRUE)) else "-"
per_count <- function(r, above = FALSE) {
  if (!length(r$worker_mb)) return("-")
  x <- r$worker_mb - if (above) r$worker_base_mb else 0
  sprintf("%.0f", sum(x, na.rm = TRUE) * 2^20 / r$T)
}
label <- function(n, r) {
  w <- if (!is.null(r)) r$workers else if (ok(res$kill)) res$kill$workers else "-"
  switch(sub("[0-9]+$", "", n),
         w = if (identical(w, 0L)) "serial" else format(w),
         kill = sprintf("%s, worker %s killed (%s)", w,
                        if (length(r$victim) == 1L) format(r$victim) else "-", r$kill_at),
         crash = sprintf("%s, master to be killed, checkpointed", w),
         resume = sprintf("%s, resumed from the checkpoint", w),
         n)
}
row <- function(n, r) {
  lab <- label(n, r)
  if (!ok(r)) {
    why <- if (is.null(r)) "no result" else paste("failed:", gsub("[\n|]", " ", r$error))
    if (n == "crash" && is.null(r)) {
      tm <- time_file("crash")
      why <- if (is.null(tm)) "no result" else sprintf("killed after %.1f s (whole process)", tm$seconds)
      at <- sub("\\.rds$", ".at", files[name == "crash"])
      lab <- sprintf("%s, master killed (%s), checkpointed",
                     if (!is.null(res$resume)) res$resume$workers else "?",
                     if (file.exists(at)) readLines(at, 1L) else "?")
    }
    return(c(lab, "-", "-", "-", "-", "-", "-", why))
  }
  c(lab, sprintf("%.1f", r$seconds), sprintf("%.2f", ref$seconds / r$seconds),
    sprintf("%.0f", r$master_mb), mb(r$worker_mb), per_count(r), per_count(r, TRUE),
    if (identical(r, ref)) "(reference)" else if (same(r)) "yes" else "NO")
}
md <- function(header, rows) {
  cat("| ", paste(header, collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", length(header)), collapse = "|"), "|\n", sep = "")
  for (x in rows) cat("| ", paste(x, collapse = " | "), " |\n", sep = "")
}

what <- if (identical(ref$data, "frame")) "read by the master into one data frame" else
  "given as file names"
cat(sprintf("%d sequences, %d counts in all, %s shards %s; %d blocks; log-likelihood %.6f (%s), EM %d + Newton %d iterations\n\n",
            ref$S, ref$T, toupper(ref$format), what, ref$nblocks, ref$loglik, ref$method,
            ref$em_iterations, ref$lm_iterations))
md(c("workers", "fit (s)", "speed-up", "master peak (MB)", "worker peak (MB, sum)",
     "worker bytes/count", "worker bytes/count above baseline", "identical to serial"),
   Map(row, name, res))

# what the faults cost, against the uninterrupted fit on as many workers
lines <- character(0)
k <- res$kill
if (ok(k)) {
  base <- res[[paste0("w", k$workers)]]
  if (ok(base))
    lines <- c(lines, sprintf("- killed worker: %.1f s against %.1f s uninterrupted, %+.1f s (%+.0f %%)",
                              k$seconds, base$seconds, k$seconds - base$seconds,
                              100 * (k$seconds / base$seconds - 1)))
  if (length(k$victim) != 1L) lines <- c(lines, "  (the worker was not killed: its hook never fired)")
  lines <- c(lines, if (length(k$warnings)) paste0("  warning: ", k$warnings) else
    "  (no warning)")
}
rs <- res$resume
tm <- time_file("crash")
if (ok(rs)) {
  base <- res[[paste0("w", rs$workers)]]
  before <- if (is.null(res$crash) && !is.null(tm)) tm$seconds else NA
  if (ok(base))
    lines <- c(lines, sprintf(
      "- crash and resume: the crashed process ran %.1f s (start-up and cluster included), the resumed fit %.1f s, against %.1f s uninterrupted; %.1f s in all, %+.1f s",
      before, rs$seconds, base$seconds, before + rs$seconds, before + rs$seconds - base$seconds))
  if (length(rs$warnings)) lines <- c(lines, paste0("  warning: ", rs$warnings))
}
if (ok(res$crash)) lines <- c(lines, "- the crash run completed: its hook never fired")
if (length(lines)) cat("\n", paste(lines, collapse = "\n"), "\n", sep = "")

# Where the time goes, from the package's own clock: the iterations on the
# blocks, the short EM runs of the starts on a window of the series in the
# master, and the one-off placement and gathering.
one_off <- c("the placement of the blocks", "the posteriors")
phase_seconds <- function(r, phases, drop = FALSE) {
  k <- grep("^seconds ", names(r$traffic), value = TRUE)
  ph <- sub("^seconds ", "", k)
  keep <- if (drop) !ph %in% phases else ph %in% phases
  sum(unlist(r$traffic[k[keep]]))
}
window <- function(r) sub("^seconds ", "", grep("^seconds window: ", names(r$traffic), value = TRUE))
iterations <- function(r) phase_seconds(r, c(one_off, window(r)), drop = TRUE)
ph <- lapply(name[grepl("^w[0-9]+$", name) & vapply(res, ok, TRUE)], function(n) {
  r <- res[[n]]
  c(label(n, r), sprintf("%.1f", r$seconds), sprintf("%.1f", iterations(r)),
    sprintf("%.2f", iterations(ref) / iterations(r)), sprintf("%.1f", phase_seconds(r, window(r))),
    sprintf("%.1f", phase_seconds(r, one_off)),
    sprintf("%.1f", r$seconds - iterations(r) - phase_seconds(r, window(r)) - phase_seconds(r, one_off)))
})
if (length(ph)) {
  cat("\n")
  md(c("workers", "fit (s)", "iterations (s)", "iterations speed-up", "starts, on the window (s)",
       "placement + gathering (s)", "the rest (s)"), ph)
}
