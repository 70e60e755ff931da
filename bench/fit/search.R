# Search benchmark: the default search over starts against a long reference
# search and against the default of another build of the package (the
# baseline), on series with several close maxima, outliers and clear maxima.
#
#   Rscript bench/fit/search.R BASE_LIB NEW_LIB [WORK]
#
# Runs three processes side by side: the baseline's default fits, the new
# default fits (each timed as the median of `reps` calls), and the reference
# search (the new build with nstart = 250, control$nrefine = 250, two seeds). Prints the
# table and keeps it in WORK/search.md.

args <- commandArgs(trailingOnly = TRUE)

series <- function() {
  sim <- function(name, seed, T, means, p_stay = 0.85, slope = 0, outliers = NULL) {
    set.seed(seed)
    N <- length(means)
    tpm <- matrix((1 - p_stay) / (N - 1), N, N)
    diag(tpm) <- p_stay
    s <- integer(T); s[1] <- sample.int(N, 1)
    for (t in seq_len(T)[-1]) s[t] <- sample.int(N, 1, prob = tpm[s[t - 1], ])
    x <- rnorm(T)
    y <- rpois(T, means[s] * exp(slope * x))
    if (length(outliers)) y[sample.int(T, length(outliers))] <- outliers
    list(name = name, N = N, d = data.frame(y = y, x = x),
         formula = if (slope != 0) y ~ x else y ~ 1)
  }
  out <- list()
  # short series with three or four close states (the issue's kind)
  for (sd in 1:5) out[[length(out) + 1]] <- sim(sprintf("N3_T100_tens_s%d", sd), 100 + sd, 100, c(4, 8, 13))
  for (sd in 1:5) out[[length(out) + 1]] <- sim(sprintf("N4_T100_tens_s%d", sd), 200 + sd, 100, c(3, 6, 10, 16))
  # closer states, less persistent, with a covariate: many close maxima
  for (sd in 1:10) out[[length(out) + 1]] <- sim(sprintf("N3_T100_close_x_s%d", sd), 3000 + sd, 100,
                                                 c(3, 6, 10), p_stay = 0.75, slope = 0.3)
  for (sd in 1:10) out[[length(out) + 1]] <- sim(sprintf("N4_T100_close_x_s%d", sd), 4000 + sd, 100,
                                                 c(2, 4, 7, 12), p_stay = 0.75, slope = 0.3)
  c(out, list(
    sim("N3_T80_outlier", 301, 80, c(8, 15, 30), outliers = 1e4),
    sim("N4_T200_outliers", 302, 200, c(10, 20, 40, 80), outliers = c(900, 1500)),
    sim("N3_T300_thousands_x", 303, 300, c(1000, 1150, 1400), slope = 0.1),
    sim("N5_T250_tens", 304, 250, c(2, 5, 9, 14, 22), p_stay = 0.8),
    sim("N5_T500_hundreds", 305, 500, c(50, 80, 120, 170, 250)),
    sim("N4_T500_tens_x", 306, 500, c(5, 9, 15, 24), slope = 0.3),
    sim("N3_T150_thousands_outlier", 307, 150, c(2000, 2600, 3500), outliers = 1e5),
    # one clear maximum
    sim("N2_T200_clear_x", 401, 200, c(2, 12), p_stay = 0.9, slope = 0.4),
    sim("N2_T200_clear", 402, 200, c(3, 20), p_stay = 0.9),
    sim("N3_T200_clear", 403, 200, c(2, 15, 60), p_stay = 0.9),
    # long series
    sim("N2_T1e4_x", 501, 1e4, c(2, 8), p_stay = 0.95, slope = 0.3),
    sim("N3_T1e4", 502, 1e4, c(2, 8, 20), p_stay = 0.95),
    sim("N3_T2e4_x", 503, 2e4, c(3, 9, 25), p_stay = 0.95, slope = 0.2)
  ))
}

fit_one <- function(s, ...) {
  f <- suppressWarnings(tavrel::poisson_hmm(s$formula, data = s$d, nstates = s$N, seed = 1, ...))
  f
}

worker <- function(lib, what, out) {
  library(tavrel, lib.loc = lib)
  res <- lapply(series(), function(s) {
    long <- nrow(s$d) > 5000
    if (what == "reference") {
      # the reference: a long search, two seeds (the long series: 40 starts)
      n <- if (long) 40 else 250
      ll <- max(vapply(1:2, function(sd) {
        f <- suppressWarnings(tavrel::poisson_hmm(s$formula, data = s$d, nstates = s$N, seed = sd,
                                                  nstart = n, control = list(nrefine = n)))
        f$loglik
      }, 0))
      return(data.frame(series = s$name, ll = ll, time = NA, starts = n, warned = NA))
    }
    reps <- if (long) 1 else 3
    times <- numeric(reps)
    for (r in seq_len(reps)) {
      w <- FALSE
      t0 <- proc.time()[["elapsed"]]
      f <- withCallingHandlers(tavrel::poisson_hmm(s$formula, data = s$d, nstates = s$N, seed = 1),
                               warning = function(cnd) {
                                 if (grepl("maximum may not be global|only one of the", conditionMessage(cnd))) w <<- TRUE
                                 invokeRestart("muffleWarning")
                               })
      times[r] <- proc.time()[["elapsed"]] - t0
    }
    # one start, for scale: the quantile start taken to convergence
    t0 <- proc.time()[["elapsed"]]
    one <- suppressWarnings(tavrel::poisson_hmm(s$formula, data = s$d, nstates = s$N, nstart = 1))
    t1 <- proc.time()[["elapsed"]] - t0
    data.frame(series = s$name, ll = f$loglik, time = stats::median(times),
               starts = nrow(f$starts), warned = w, one_time = t1)
  })
  saveRDS(do.call(rbind, res), out)
}

if (length(args) >= 1 && args[1] == "--worker") {
  worker(args[2], args[3], args[4])
  quit(save = "no")
}

base_lib <- args[1]; new_lib <- args[2]
work <- if (length(args) >= 3) args[3] else "/tmp/tavrel-search-bench"
dir.create(work, showWarnings = FALSE, recursive = TRUE)
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
jobs <- list(base = c(base_lib, "default"), new = c(new_lib, "default"), ref = c(new_lib, "reference"))
pids <- lapply(names(jobs), function(j)
  system2("Rscript", c(self, "--worker", jobs[[j]][1], jobs[[j]][2], file.path(work, paste0(j, ".rds"))),
          wait = FALSE, stdout = file.path(work, paste0(j, ".log")), stderr = file.path(work, paste0(j, ".log"))))
while (!all(file.exists(file.path(work, paste0(names(jobs), ".rds"))))) Sys.sleep(2)
Sys.sleep(1)
b <- readRDS(file.path(work, "base.rds")); n <- readRDS(file.path(work, "new.rds"))
r <- readRDS(file.path(work, "ref.rds"))
ref <- pmax(r$ll, b$ll, n$ll)
tol <- 1e-6 * pmax(abs(ref), 1)
tab <- data.frame(series = b$series, reference = sprintf("%.3f", ref),
                  old_dlogLik = sprintf("%.3f", b$ll - ref), old_s = sprintf("%.2f", b$time),
                  old_starts = b$starts, old_warn = b$warned,
                  new_dlogLik = sprintf("%.3f", n$ll - ref), new_s = sprintf("%.2f", n$time),
                  new_starts = n$starts, new_warn = n$warned,
                  new_over_old = sprintf("%.2f", n$time / b$time),
                  old_over_one = sprintf("%.1f", b$time / b$one_time),
                  new_over_one = sprintf("%.1f", n$time / n$one_time))
lines <- c("| series | reference logLik | old ΔlogLik | old s | old starts | old warns | new ΔlogLik | new s | new starts | new warns | new/old time | old/1 start | new/1 start |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
           apply(tab, 1, function(x) paste0("| ", paste(x, collapse = " | "), " |")))
cat(lines, sep = "\n")
cat(sprintf("\nreached the reference: old %d of %d, new %d of %d\n",
            sum(b$ll >= ref - tol), nrow(b), sum(n$ll >= ref - tol), nrow(n)))
writeLines(lines, file.path(work, "search.md"))
