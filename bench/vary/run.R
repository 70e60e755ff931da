# The expectation pass with a matrix per step (tavrelvary, scalar loops)
# against the library's constant-matrix pass (vector lanes), on the same
# inputs with every slab equal to the one matrix. The two are run
# alternately, REPS times each, in one process; the table gives the median
# seconds of one call (each timing repeats the call 1e6 / T times, so that
# short series rise above the clock's resolution) and their ratio. The
# outputs are checked identical first. Both sides are timed through their R
# wrappers: .C copies every argument and result, .Call none.
#
#   R_LIBS=.Rlib Rscript bench/vary/run.R [REPS]
suppressPackageStartupMessages(library(tavrel))
ns <- asNamespace("tavrel")
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 5L

case <- function(n, nt) {
  set.seed(1)
  g <- matrix(runif(n * n, 0.05, 1), n, n)
  g <- g / rowSums(g)
  list(n = n, nt = nt, dens = matrix(runif(n * nt), n, nt), g = g,
       tp = array(g, c(n, n, nt - 1)), delta = rep(1 / n, n))
}

secs <- function(f, times) {
  system.time(for (k in seq_len(times)) f(), gcFirst = FALSE)[["elapsed"]] / times
}

rows <- list()
for (sh in list(c(2, 1e6), c(3, 1e5))) {
  x <- case(sh[1], sh[2])
  lib <- function() ns$kern_recurse(x$dens, x$delta, x$g, 0, x$n, x$nt)
  vary <- function() ns$vary_recurse(x$dens, x$delta, x$tp, 0, x$n, x$nt)
  stopifnot(identical(lib(), vary()))
  flib <- function() ns$kern_getl(x$dens, x$g, x$delta, x$n, x$nt)
  fvary <- function() ns$vary_forward(x$dens, x$tp, x$delta, x$n, x$nt)
  stopifnot(identical(flib(), fvary()))
  times <- max(1L, round(1e6 / x$nt))
  t <- matrix(0, reps, 4)
  for (r in seq_len(reps)) {
    gc()
    t[r, ] <- c(secs(lib, times), secs(vary, times), secs(flib, times), secs(fvary, times))
  }
  m <- apply(t, 2, median)
  rows[[length(rows) + 1]] <- data.frame(
    N = x$n, T = x$nt,
    routine = c("recurse", "forward"),
    library_s = m[c(1, 3)], vary_s = m[c(2, 4)], ratio = m[c(2, 4)] / m[c(1, 3)])
}
out <- do.call(rbind, rows)
rownames(out) <- NULL
cat(sprintf("median of %d alternated runs; ratio = vary / library\n", reps))
print(format(out, digits = 3), row.names = FALSE)
