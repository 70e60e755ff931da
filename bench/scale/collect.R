# The scale table from the results of run_case.R, in the order given; the
# first file (the serial fit, or the fewest workers) is the reference for
# the speed-up and for the bit-identity check.
#
#   Rscript collect.R RESULT.rds...

files <- commandArgs(trailingOnly = TRUE)
files <- files[file.exists(files)]
if (!length(files)) stop("no results", call. = FALSE)
res <- lapply(files, readRDS)
ref <- res[[1L]]
same <- function(r) identical(r$theta, ref$theta) && identical(r$loglik, ref$loglik) &&
  identical(r$vcov, ref$vcov)
# Per-iteration traffic: bytes of one call to all workers and back, averaged
# over the calls of the fit.
per_call <- function(r, op) {
  s <- r$traffic[[paste("sent", op)]]; v <- r$traffic[[paste("received", op)]]
  if (is.null(s)) return(NA_real_)
  calls <- length(s) / r$workers
  (sum(s) + sum(v)) / calls
}
phase_seconds <- function(r, phases, drop = FALSE) {
  k <- grep("^seconds ", names(r$traffic), value = TRUE)
  ph <- sub("^seconds ", "", k)
  keep <- if (drop) !ph %in% phases else ph %in% phases
  sum(unlist(r$traffic[k[keep]]))
}
one_off <- c("the placement of the blocks", "the posteriors")
# the short EM runs of the starts, on a window of the series in the master
window <- function(r) sub("^seconds ", "", grep("^seconds window: ", names(r$traffic), value = TRUE))
row <- function(r) {
  data.frame(
    workers = if (r$workers == 0L) "serial" else format(r$workers),
    `fit (s)` = sprintf("%.1f", r$seconds),
    `speed-up` = sprintf("%.2f", ref$seconds / r$seconds),
    `iterations (s)` = sprintf("%.1f", phase_seconds(r, c(one_off, window(r)), drop = TRUE)),
    `iterations speed-up` = sprintf("%.2f", phase_seconds(ref, c(one_off, window(ref)), drop = TRUE) /
                                      phase_seconds(r, c(one_off, window(r)), drop = TRUE)),
    `starts, on the window (s)` = sprintf("%.1f", phase_seconds(r, window(r))),
    `placement + gathering (s)` = sprintf("%.1f", phase_seconds(r, one_off)),
    `peak, master (MB)` = sprintf("%.0f", r$master_mb),
    `peak, workers (MB)` = if (length(r$worker_mb)) sprintf("%.0f", sum(r$worker_mb)) else "-",
    `EM + Newton its` = sprintf("%d + %d", r$em_iterations, r$lm_iterations),
    `EM it. traffic (kB)` = if (r$workers) sprintf("%.1f", (per_call(r, "the expectation pass") +
                                                          per_call(r, "the M step")) / 1024) else "-",
    `Newton it. traffic (kB)` = if (r$workers) sprintf("%.1f", (per_call(r, "the derivative recursions") +
                                                              per_call(r, "a log-likelihood evaluation")) / 1024) else "-",
    `data sent once (MB)` = if (r$workers) sprintf("%.0f", r$placement_bytes / 2^20) else "-",
    `identical to first` = if (identical(r, ref)) "(reference)" else if (same(r)) "yes" else "NO",
    check.names = FALSE)
}
tab <- do.call(rbind, lapply(res, row))
cat(sprintf("%d sequences, %d counts in all, %d blocks; log-likelihood %.6f (%s)\n\n",
            ref$S, ref$T, ref$nblocks, ref$loglik, ref$method))
cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep("---", ncol(tab)), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(tab))) cat("| ", paste(unlist(tab[i, ]), collapse = " | "), " |\n", sep = "")
