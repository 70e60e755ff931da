# Memory a worker holds per count: one fit on a PSOCK cluster of ONE worker,
# which then holds every block, in a fresh process per case.
#
#   Rscript bench/scale/worker-bytes.R [options] LIB [LIB ...]
#
# Each LIB is a library holding tavrel (say the baseline in /tmp/base-lib
# and this checkout's .Rlib); the cases run one after the other, each in
# its own Rscript process, and the table lists them side by side.
# Options:
#   --size S L        S sequences of L counts (default 1000 1000: 1e6 counts)
#   --cases LIST      comma-separated among poisson, negbin, transition and
#                     serial (default the first three); serial is the Poisson
#                     fit in this process, for its time (its memory is the
#                     whole process's: data, design and fit)
#   --work DIR        data and results (default /tmp/tavrel-worker-bytes)
#
# The model is the scale benchmark's (bench/scale/simulate.R): N = 3 states
# with their own intercepts, y ~ x1 + x2 with shared slopes; "negbin" fits
# the same counts as negative binomial, "transition" adds transition = ~ w
# (w a covariate of its own). The fit runs with max_seconds raised so that
# the second-order refinement (the Hessian recursion) is part of it.
#
# On the worker, option tavrel.block_hook (called before every block of
# every operation) records VmRSS and VmHWM from /proc/self/status at the
# first block of each operation, and the bytes of what the blocks keep, by
# component, with object.size(): the model's fields, the cached
# evaluations, the weights, the chain's counts. Reported per count:
#   rss0      the worker's resident memory before the fit (R and the package)
#   placed    resident memory once the blocks are built (first operation)
#   hwm       the worker's peak resident memory over the whole fit (VmHWM)
#   held      the blocks' own bytes at their largest (object.size sum)
# and the fit's wall time, with the log-likelihood to check the bits.

args <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f))
})

# ---- one case, in this process ----------------------------------------------------

run_case <- function(lib, data_file, case, out) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(tavrel, lib.loc = lib))
  d <- readRDS(data_file)
  if (case == "transition") {
    set.seed(7)
    d$w <- stats::rnorm(nrow(d))
  }
  if (case == "serial") return(run_serial(lib, d, out))
  cl <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  # (the functions sent to the worker are of the global environment, or
  # their enclosure, the data and the fit with it, would be sent too and
  # counted in the worker's memory)
  setup <- function() {
    suppressPackageStartupMessages(library(tavrel))
    rec <- new.env()
    assign(".bytes_rec", rec, envir = globalenv())
    status <- function() {
      st <- readLines("/proc/self/status")
      kb <- function(key) as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), st, value = TRUE)))
      c(rss = kb("VmRSS"), hwm = kb("VmHWM")) * 1024
    }
    rec$status <- status
    rec$rss0 <- status()[["rss"]]
    rec$trace <- list()
    rec$held <- NULL
    rec$held_total <- 0
    # what the blocks keep, by component
    sizes <- function() {
      store <- get("worker_store", envir = asNamespace("tavrel"))
      keys <- grep(" ", ls(store), value = TRUE, invert = TRUE)
      acc <- list()
      add <- function(k, v) acc[[k]] <<- (if (is.null(acc[[k]])) 0 else acc[[k]]) + v
      for (key in keys) for (b in store[[key]]) {
        for (nm in ls(b)) {
          x <- get(nm, envir = b)
          if (nm == "model") {
            for (f in names(x)) add(paste0("model$", f), as.numeric(utils::object.size(x[[f]])))
          } else if (nm == "evs") {
            for (e in x) for (f in names(e$ev)) add(paste0("evs$", f), as.numeric(utils::object.size(e$ev[[f]])))
          } else {
            add(nm, as.numeric(utils::object.size(x)))
          }
        }
      }
      unlist(acc)
    }
    # and when an operation ends on the worker, before its answer is sent
    ns <- asNamespace("tavrel")
    ended <- function(op) rec$trace[[length(rec$trace) + 1L]] <- c(op = paste("end", op), status())
    suppressMessages(trace("run_blocks", exit = bquote(.(ended)(op)), where = ns, print = FALSE))
    options(tavrel.block_hook = function(id, op) {
      if (id != 1L && op != "posterior") return(invisible())
      rec$trace[[length(rec$trace) + 1L]] <- c(op = op, status())
      if (id != 1L) return(invisible())
      s <- sizes()
      if (sum(s) >= rec$held_total) {
        rec$held <- s
        rec$held_total <- sum(s)
      }
      if (is.null(rec$placed) && op != "design_r") rec$placed <- status()[["rss"]]
    })
    TRUE
  }
  environment(setup) <- globalenv()
  parallel::clusterCall(cl, setup)
  fam <- if (case == "negbin") "negbin" else "poisson"
  tr <- if (case == "transition") ~ w
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(
    count_hmm(y ~ x1 + x2, d, nstates = 3, id = "id", seed = 1, cluster = cl, family = fam,
              transition = tr, control = list(max_seconds = 3600)))
  seconds <- proc.time()[["elapsed"]] - t0
  report <- function() {
    rec <- get(".bytes_rec", envir = globalenv())
    list(rss0 = rec$rss0, placed = rec$placed, hwm = rec$status()[["hwm"]], held = rec$held,
         trace = rec$trace)
  }
  environment(report) <- globalenv()
  w <- parallel::clusterCall(cl, report)[[1L]]
  saveRDS(c(list(lib = lib, case = case, T = nrow(d), seconds = seconds, loglik = fit$loglik,
                 coef = fit$coefficients, vcov = fit$vcov_full), w), out)
}

# The serial fit, for its time: the memory is then this process's, data
# frame, design and fit included.
run_serial <- function(lib, d, out) {
  kb <- function(key) {
    st <- readLines("/proc/self/status")
    1024 * as.numeric(gsub("[^0-9]", "", grep(paste0("^", key, ":"), st, value = TRUE)))
  }
  rss0 <- kb("VmRSS")
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(
    poisson_hmm(y ~ x1 + x2, d, nstates = 3, id = "id", seed = 1,
                control = list(max_seconds = 3600)))
  seconds <- proc.time()[["elapsed"]] - t0
  saveRDS(list(lib = lib, case = "serial", T = nrow(d), seconds = seconds, loglik = fit$loglik,
               coef = fit$coefficients, vcov = fit$vcov_full, rss0 = rss0, placed = NA,
               hwm = kb("VmHWM"), held = NA), out)
}

# ---- the driver ---------------------------------------------------------------------

if (length(args) >= 1L && args[1L] == "--one") {
  run_case(args[2L], args[3L], args[4L], args[5L])
  quit(save = "no")
}

S <- 1000L; L <- 1000L
cases <- c("poisson", "negbin", "transition")
work <- "/tmp/tavrel-worker-bytes"
libs <- character(0)
while (length(args)) {
  a <- args[1L]
  if (a == "--size") { S <- as.integer(args[2L]); L <- as.integer(args[3L]); args <- args[-(1:3)] }
  else if (a == "--cases") { cases <- strsplit(args[2L], ",")[[1L]]; args <- args[-(1:2)] }
  else if (a == "--work") { work <- args[2L]; args <- args[-(1:2)] }
  else { libs <- c(libs, normalizePath(a)); args <- args[-1L] }
}
if (!length(libs)) stop("usage: Rscript worker-bytes.R [--size S L] [--cases LIST] [--work DIR] LIB [LIB ...]",
                        call. = FALSE)
dir.create(work, showWarnings = FALSE, recursive = TRUE)
data_file <- file.path(work, sprintf("panel_%dx%d.rds", S, L))
if (!file.exists(data_file))
  system2("Rscript", c(file.path(here, "simulate.R"), data_file, S, L))
self <- file.path(here, "worker-bytes.R")

res <- list()
for (case in cases) for (j in seq_along(libs)) {
  out <- file.path(work, sprintf("%s-%d.rds", case, j))
  unlink(out)
  rc <- system2("Rscript", c(self, "--one", libs[j], data_file, case, out))
  if (rc != 0L || !file.exists(out)) stop(sprintf("case %s with %s failed", case, libs[j]))
  res[[length(res) + 1L]] <- readRDS(out)
}

cat(sprintf("\n%d sequences x %d counts, N = 3, y ~ x1 + x2; one worker holding every block\n\n", S, L))
cat("| case | library | rss0 (B/count) | placed (B/count) | hwm (B/count) | hwm - rss0 (B/count) | held (B/count) | fit (s) | time ratio | same bits |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
for (case in cases) {
  rs <- Filter(function(r) r$case == case, res)
  for (r in rs) {
    ref <- rs[[1L]]
    same <- identical(r$loglik, ref$loglik) && identical(r$coef, ref$coef) && identical(r$vcov, ref$vcov)
    cat(sprintf("| %s | %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.1f | %.2f | %s |\n", case, r$lib,
                r$rss0 / r$T, r$placed / r$T, r$hwm / r$T, (r$hwm - r$rss0) / r$T,
                sum(r$held) / r$T, r$seconds, r$seconds / ref$seconds,
                if (identical(r, ref)) "(reference)" else if (same) "yes" else "NO"))
  }
}
cat("\nWhat the blocks hold at their largest, bytes per count:\n\n")
for (case in setdiff(cases, "serial")) {
  rs <- Filter(function(r) r$case == case, res)
  keys <- unique(unlist(lapply(rs, function(r) names(r$held))))
  tab <- sapply(rs, function(r) { v <- r$held[keys]; v[is.na(v)] <- 0; v / r$T })
  tab <- matrix(tab, length(keys), dimnames = list(keys, basename(sapply(rs, `[[`, "lib"))))
  tab <- tab[order(-tab[, 1L]), , drop = FALSE]
  tab <- tab[apply(tab, 1L, max) >= 0.5, , drop = FALSE]
  cat(sprintf("%s:\n", case))
  print(round(tab, 1))
  cat("\n")
}
