# How long after Ctrl-C a fit stops: a forked copy of this process runs the
# fit, the parent sends it SIGINT `after` seconds in and the child records
# when the interrupt reached R.
#   Rscript bench/phases/interrupt.R
# Prints per case the wait from the signal to the interrupt, over a few
# signal times (the longest library call in flight sets it); NA when the fit
# ended before the signal.
suppressMessages(library(tavrel))
source(file.path("r", "tests", "testthat", "helper-simulate.R"))
sim <- function(N, len, nseq) {
  tpm <- matrix(0.1 / (N - 1), N, N); diag(tpm) <- 0.9
  sim_counts(len, tpm, rep(1 / N, N), exp(seq(0, 4, length.out = N)), 0.3, nseq, seed = N)
}
wait_after <- function(d, N, id, after, newton) {
  # `newton`: one start, handed to the refinement early, and time enough for
  # the Hessian recursion (which the fit would otherwise leave for the
  # gradient), so that the signals land in the Hessian calls over blocks
  nstart <- if (newton) 1L
  ctrl <- if (newton) list(em_explore = 2, em_handover = 1e-2, max_seconds = 1200) else list()
  job <- parallel::mcparallel({
    tryCatch({
      poisson_hmm(y ~ x, d, nstates = N, id = id, seed = 1, nstart = nstart, control = ctrl)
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
  list(label = "N = 10, T = 300, one sequence", N = 10, len = 300, nseq = 1, newton = FALSE),
  list(label = "N = 20, T = 2000, one sequence", N = 20, len = 2000, nseq = 1, newton = FALSE),
  list(label = "N = 10, 40 sequences of 300, Newton", N = 10, len = 12000, nseq = 40, newton = TRUE),
  list(label = "N = 8, 100 sequences of 200, Newton", N = 8, len = 20000, nseq = 100, newton = TRUE),
  list(label = "N = 12, 20 sequences of 500, Newton", N = 12, len = 10000, nseq = 20, newton = TRUE))
rows <- lapply(cases, function(cs) {
  d <- sim(cs$N, cs$len, cs$nseq)
  id <- if (cs$nseq > 1) d$id
  at <- if (cs$newton) c(1.5, 3, 4.5, 6) else c(2, 5, 9, 14)
  w <- vapply(at, function(a) wait_after(d, cs$N, id, a, cs$newton), 0)
  data.frame(case = cs$label, waits = paste(sprintf("%.2f", w), collapse = " "),
             longest = sprintf("%.2f", max(w, na.rm = TRUE)))
})
print(do.call(rbind, rows), row.names = FALSE)
