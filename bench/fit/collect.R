# Gathers the per-process results of run.sh into WORK/results.csv and prints
# the markdown tables.
#
#   Rscript collect.R WORK COMPILE_SECONDS CASE...

args <- commandArgs(trailingOnly = TRUE)
work <- args[1L]; compile_s <- args[2L]; cases <- args[-(1:2)]
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})
source(file.path(here, "peers.R"))

methods <- c(tavrel = "poisson_hmm", tmb1 = "TMB, 1 start", tmb10 = "TMB, 10 starts",
             nlm = "nlm, R loop")
# Only the methods of this run: results left in WORK by an earlier run with
# other methods are not mixed in.
run_methods <- strsplit(Sys.getenv("FIT_METHODS", paste(names(methods), collapse = ",")), ",")[[1L]]
all_methods <- names(methods)
methods <- methods[names(methods) %in% run_methods]
limit <- Sys.getenv("FIT_LIMIT", "?")

read_one <- function(case, method) {
  base <- file.path(work, "results", paste0(case, ".", method))
  f_status <- paste0(base, ".status")
  if (!file.exists(f_status)) return(NULL)
  status <- readLines(f_status, warn = FALSE)[1L]
  r <- if (file.exists(paste0(base, ".rds"))) readRDS(paste0(base, ".rds")) else NULL
  peak <- NA_real_; wall <- NA_real_
  if (file.exists(paste0(base, ".time"))) {
    # GNU time puts "Command exited with non-zero status" or "Command
    # terminated by signal" lines before the format's own line.
    tl <- utils::tail(readLines(paste0(base, ".time"), warn = FALSE), 1L)
    v <- suppressWarnings(as.numeric(strsplit(trimws(tl), " +")[[1L]]))
    if (length(v) == 2L) { peak <- v[1L] / 1024; wall <- v[2L] }
  }
  state <- if (status == "skipped") "skipped"
           else if (status %in% c("124", "137")) "timeout"
           else if (status != "0" || is.null(r)) "crashed"
           else r$status
  list(case = case, method = method, state = state, result = r,
       peak_mb = peak, process_s = wall)
}

rows <- list()
for (case in cases) for (m in c("baseline", "baseline_tmb", names(methods), "secheck")) {
  x <- read_one(case, m)
  if (!is.null(x)) rows[[paste(case, m)]] <- x
}

fmt <- function(x, f) if (is.null(x) || length(x) == 0L || is.na(x)) "" else sprintf(f, x)
short_notes <- function(r) {
  if (is.null(r)) return("")
  n <- r$result$notes
  # the timing split is in results.csv; the table keeps what needs a look
  n <- n[!grepl("^tape |^EM [0-9]", n)]
  paste(n, collapse = "; ")
}

flat <- list()
for (case in cases) {
  base_of <- function(m) {
    b <- rows[[paste(case, if (m %in% c("tmb1", "tmb10")) "baseline_tmb" else "baseline")]]
    if (is.null(b)) NA_real_ else b$peak_mb
  }
  ref <- rows[[paste(case, "tmb1")]]
  ref_est <- if (!is.null(ref) && identical(ref$state, "ok")) ref$result$est else NULL
  lls <- sapply(names(methods), function(m) {
    x <- rows[[paste(case, m)]]
    if (!is.null(x) && identical(x$state, "ok")) x$result$loglik else NA_real_
  })
  best <- suppressWarnings(max(lls, na.rm = TRUE))
  for (m in names(methods)) {
    x <- rows[[paste(case, m)]]
    if (is.null(x)) next
    r <- x$result
    ok <- identical(x$state, "ok")
    se <- if (m == "tavrel") rows[[paste(case, "secheck")]] else NULL
    sr <- if (!is.null(se) && identical(se$state, "ok")) se$result else NULL
    flat[[length(flat) + 1L]] <- data.frame(
      case = case, method = m, state = x$state,
      loglik = if (ok) r$loglik else NA_real_,
      dloglik = if (ok) r$loglik - best else NA_real_,
      seconds = if (ok) r$seconds else NA_real_,
      process_s = x$process_s,
      peak_mb = x$peak_mb, baseline_mb = base_of(m), hwm_mb = if (is.null(r)) NA else r$hwm_mb,
      est_diff = if (ok && !is.null(ref_est) && m != "tmb1") max_est_diff(r$est, ref_est) else NA_real_,
      se_rel = if (is.null(sr)) NA_real_ else sr$se_rel,
      se_rel_reg = if (is.null(sr)) NA_real_ else sr$se_rel_reg,
      se_rel_tpm = if (is.null(sr)) NA_real_ else sr$se_rel_tpm,
      se_excluded = if (is.null(sr)) NA_real_ else sr$se_excluded,
      se_total = if (is.null(sr)) NA_real_ else sr$se_total,
      loglik_gap = if (is.null(sr)) NA_real_ else sr$loglik_gap,
      grad_max = if (is.null(sr)) NA_real_ else sr$grad_max,
      notes = paste(c(if (is.null(r)) character(0) else r$notes,
                      if (!is.null(se) && !identical(se$state, "ok"))
                        paste("SE check", se$state, paste(se$result$notes, collapse = "; "))),
                    collapse = "; "),
      table_notes = short_notes(x),
      stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, flat)
if (is.null(tab)) stop("no results in ", file.path(work, "results"), call. = FALSE)
utils::write.csv(tab, file.path(work, "results.csv"), row.names = FALSE)

cat(sprintf("TMB template compile time: %s s (once, not in any fit time)\n\n", compile_s))
cat("| case | method | logLik | ΔlogLik | time s | peak MB | over baseline MB | SE rel. diff (excl.) | max abs Δest vs TMB 1 | notes |\n")
cat("|---|---|---:|---:|---:|---:|---:|---|---:|---|\n")
for (i in seq_len(nrow(tab))) {
  z <- tab[i, ]
  state <- if (z$state == "ok") "" else z$state
  se <- if (z$method == "tavrel" && !is.na(z$se_total))
    sprintf("%s (%d/%d)", fmt(z$se_rel, "%.1e"), as.integer(z$se_excluded), as.integer(z$se_total))
  else ""
  tn <- z$table_notes
  if (z$state == "skipped") tn <- "not run: an R loop over 1e6 points per evaluation"
  if (z$state == "timeout") tn <- sprintf("time limit (%s s) reached", limit)
  if (z$state == "crashed") tn <- paste("the process died; see its log", tn)
  if (z$method == "tavrel" && !is.na(z$loglik_gap) && abs(z$loglik_gap) > 1e-6 * (1 + abs(z$loglik)))
    tn <- paste(tn, sprintf("; TMB logLik at its estimates differs by %.2e", z$loglik_gap))
  cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
              z$case, methods[[z$method]],
              if (nzchar(state)) state else fmt(z$loglik, "%.3f"),
              fmt(z$dloglik, "%.2g"), fmt(z$seconds, "%.2f"), fmt(z$peak_mb, "%.0f"),
              fmt(z$peak_mb - z$baseline_mb, "%.0f"), se, fmt(z$est_diff, "%.1e"),
              gsub("\\|", "/", tn)))
}

cat("\nTime of poisson_hmm() against the peers (wall seconds of the fit; ratio = poisson_hmm / peer):\n\n")
cat("| case | poisson_hmm s | TMB 1 start s | ratio | TMB 10 starts s | ratio | nlm s | ratio |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|\n")
for (case in cases) {
  s <- sapply(all_methods, function(m) {
    v <- tab$seconds[tab$case == case & tab$method == m]
    if (length(v)) v else NA_real_
  })
  st <- sapply(all_methods, function(m) {
    v <- tab$state[tab$case == case & tab$method == m]
    if (length(v)) v else "not run"
  })
  cell <- function(m) if (st[[m]] == "ok") fmt(s[[m]], "%.2f") else st[[m]]
  ratio <- function(m) if (st[["tavrel"]] == "ok" && st[[m]] == "ok") fmt(s[["tavrel"]] / s[[m]], "%.2f") else ""
  cat(sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", case, cell("tavrel"),
              cell("tmb1"), ratio("tmb1"), cell("tmb10"), ratio("tmb10"), cell("nlm"), ratio("nlm")))
}

cat("\nStandard errors of poisson_hmm() against the TMB AD Hessian at poisson_hmm()'s estimates (delta fixed at its fitted value):\n\n")
cat("| case | rel. diff, regression | rel. diff, tpm | excluded (NA in poisson_hmm) | logLik gap | max abs gradient |\n")
cat("|---|---:|---:|---:|---:|---:|\n")
for (i in which(tab$method == "tavrel")) {
  z <- tab[i, ]
  if (is.na(z$se_total)) {
    cat(sprintf("| %s | | | | | %s |\n", z$case,
                if (z$state == "ok") "SE check failed (see results.csv)" else paste("no fit:", z$state)))
    next
  }
  cat(sprintf("| %s | %s | %s | %d of %d | %s | %s |\n", z$case, fmt(z$se_rel_reg, "%.1e"),
              fmt(z$se_rel_tpm, "%.1e"), as.integer(z$se_excluded), as.integer(z$se_total),
              fmt(z$loglik_gap, "%.1e"), fmt(z$grad_max, "%.1e")))
}
