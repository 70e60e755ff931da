# How long after Ctrl-C a fit stops: a forked copy of this process runs the
# fit, the parent sends it SIGINT `after` seconds in and the child records
# when the interrupt reached R.
#   Rscript bench/phases/interrupt.R
# Prints per case the wait from the signal to the interrupt, over a few
# signal times (the longest library call in flight sets it).
suppressMessages(library(tavrel))
source(file.path("r", "tests", "testthat", "helper-simulate.R"))
sim <- function(N, len, nseq) {
  tpm <- matrix(0.1 / (N - 1), N, N); diag(tpm) <- 0.9
  sim_counts(len, tpm, rep(1 / N, N), exp(seq(0, 4, length.out = N)), 0.3, nseq, seed = N)
}
wait_after <- function(d, N, id, after) {
  job <- parallel::mcparallel({
    tryCatch({
      poisson_hmm(y ~ x, d, nstates = N, id = id, seed = 1)
      NA_real_
    }, interrupt = function(e) as.double(Sys.time()))
  })
  Sys.sleep(after)
  sent <- as.double(Sys.time())
  tools::pskill(job$pid, tools::SIGINT)
  got <- parallel::mccollect(job)[[1L]]
  got - sent
}
cases <- list(
  list(label = "N = 10, T = 300, one sequence", N = 10, len = 300, nseq = 1),
  list(label = "N = 10, 40 sequences of 300", N = 10, len = 12000, nseq = 40),
  list(label = "N = 8, 100 sequences of 200", N = 8, len = 20000, nseq = 100),
  list(label = "N = 20, T = 2000, one sequence", N = 20, len = 2000, nseq = 1))
rows <- lapply(cases, function(cs) {
  d <- sim(cs$N, cs$len, cs$nseq)
  id <- if (cs$nseq > 1) d$id
  w <- vapply(c(2, 5, 9, 14), function(a) wait_after(d, cs$N, id, a), 0)
  data.frame(case = cs$label, waits = paste(sprintf("%.2f", w), collapse = " "),
             longest = sprintf("%.2f", max(w, na.rm = TRUE)))
})
print(do.call(rbind, rows), row.names = FALSE)
