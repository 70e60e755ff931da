# Rank 0 of an MPI job started by tools/mpi-check.sh (mpirun ... RMPISNOW):
# the other ranks are the workers of snow's MPI cluster. Four small fits
# (Poisson counts with a covariate, from a data frame and from shards on
# disk that the workers read, negative binomial counts, a chain whose
# transitions move with a covariate) are made here alone and again spread
# over the MPI workers; the two must agree in every bit. The verdict goes
# to the file named by TAVREL_MPI_RESULT: the exit status of rank 0 is
# lost when the job's .Last quits MPI, so the shell script reads it there.
result_file <- Sys.getenv("TAVREL_MPI_RESULT")
verdict <- function(ok, line) {
  if (nzchar(result_file)) writeLines(c(if (ok) "ok" else "failed", line), result_file)
  else writeLines(line)
}
tryCatch({
  suppressPackageStartupMessages(library(tavrel))
  source(file.path(Sys.getenv("TAVREL_ROOT"), "r", "tests", "testthat", "helper-simulate.R"))

  cl <- hmm_cluster(type = "MPI")
  info <- parallel::clusterCall(cl, function() c(pid = Sys.getpid(), rank = Rmpi::mpi.comm.rank(0)))
  cat(sprintf("mpi-check: %d MPI workers (ranks %s), pids %s\n", length(cl),
              paste(vapply(info, function(i) i[["rank"]], 0), collapse = ", "),
              paste(vapply(info, function(i) i[["pid"]], 0), collapse = ", ")))

  # 12 sequences of 50: with block_pairs = 200, six blocks of two sequences
  # each, so that every worker holds blocks and the sums run across them.
  set.seed(7)
  nseq <- 12
  len <- 50
  id <- rep(seq_len(nseq), each = len)
  tpm <- matrix(c(0.9, 0.15, 0.1, 0.85), 2)
  s <- sim_chain(nseq * len, tpm, delta = c(0.5, 0.5), id = id)
  x <- rnorm(nseq * len)
  w <- rnorm(nseq * len)
  d <- data.frame(y = rpois(nseq * len, exp(c(0.4, 1.8)[s] + 0.3 * x)),
                  ynb = rnbinom(nseq * len, size = 4, mu = exp(c(0.4, 1.8)[s])),
                  x = x, w = w, id = id)
  d$y[c(3, 77, 78)] <- NA
  ctl <- list(block_pairs = 200)
  # the same panel as three shards on disk, read by the MPI workers
  shards <- vapply(1:3, function(k) {
    f <- file.path(tempdir(), sprintf("mpi-shard-%d.rds", k))
    saveRDS(d[d$id %in% ((k - 1) * 4 + 1:4), ], f)
    f
  }, "")
  cases <- list(
    "poisson, y ~ x, shards" = function(cluster)
      poisson_hmm(y ~ x, if (is.null(cluster)) d else shards, nstates = 2, id = id, seed = 1,
                  nstart = 4, cluster = cluster, control = ctl),
    "poisson, y ~ x" = function(cluster)
      poisson_hmm(y ~ x, d, nstates = 2, id = id, seed = 1, nstart = 4, cluster = cluster,
                  control = ctl),
    "negbin, ynb ~ 1" = function(cluster)
      count_hmm(ynb ~ 1, d, nstates = 2, id = id, family = "negbin", seed = 2, nstart = 4,
                cluster = cluster, control = ctl),
    "poisson, transition = ~ w" = function(cluster)
      poisson_hmm(y ~ 1, d, nstates = 2, id = id, transition = ~ w, seed = 3, nstart = 4,
                  cluster = cluster, control = ctl)
  )
  parts <- list(coefficients = coef, loglik = function(f) f$loglik, vcov = vcov)
  bad <- character(0)
  for (nm in names(cases)) {
    t0 <- proc.time()[["elapsed"]]
    serial <- cases[[nm]](NULL)
    t1 <- proc.time()[["elapsed"]]
    par <- cases[[nm]](cl)
    t2 <- proc.time()[["elapsed"]]
    same <- vapply(parts, function(p) identical(p(par), p(serial)), TRUE)
    if (!all(same)) bad <- c(bad, sprintf("%s (%s)", nm, paste(names(parts)[!same], collapse = ", ")))
    cat(sprintf("mpi-check: %-28s %d blocks, logLik %.6f, %4.1f s serial, %4.1f s on MPI: %s\n",
                nm, par$nblocks, par$loglik, t1 - t0, t2 - t1,
                if (all(same)) "identical" else paste("DIFFERENT", paste(names(parts)[!same], collapse = ", "))))
  }
  # The round trip of a small call to every worker, through snow's send
  # (Rmpi's, which collects the garbage after every message) and through
  # the fit's, alternately in one run.
  rounds <- function(send, n) {
    t0 <- proc.time()[["elapsed"]]
    for (i in seq_len(n)) {
      for (node in cl) send(node, function(x) x, list(runif(8)))
      for (node in cl) tavrel:::node_recv(node)
    }
    proc.time()[["elapsed"]] - t0
  }
  sends <- list(snow = utils::getFromNamespace("sendCall", "snow"), fit = tavrel:::node_send)
  took <- c(snow = 0, fit = 0)
  for (k in 1:5) for (nm in names(sends)) took[[nm]] <- took[[nm]] + rounds(sends[[nm]], 10)
  cat(sprintf("mpi-check: a round trip to %d workers: %.1f ms with snow's send, %.1f ms with the fit's (ratio %.1f)\n",
              length(cl), took[["snow"]] / 50 * 1000, took[["fit"]] / 50 * 1000,
              took[["snow"]] / took[["fit"]]))
  if (length(bad)) {
    verdict(FALSE, sprintf("mpi-check: FAILED, fits on %d MPI workers differ from the serial fits: %s",
                           length(cl), paste(bad, collapse = "; ")))
  } else {
    verdict(TRUE, sprintf("mpi-check: %d fits on %d MPI workers identical to the serial fits (coefficients, loglik, vcov)",
                          length(cases), length(cl)))
  }
}, error = function(e) verdict(FALSE, paste("mpi-check: FAILED:", conditionMessage(e))))
