# The fit-wide budget: the phases shrink their work to the estimate, and a
# fit that runs into the deadline stops and says so.

d_bounds <- sim_counts(300, matrix(c(0.9, 0.1, 0.1, 0.9), 2), c(0.5, 0.5), c(2, 9),
                       slope = 0.3, nseq = 1, seed = 3)

# The value of code and the messages of its warnings.
caught <- function(code) {
  w <- character(0)
  value <- withCallingHandlers(code, warning = function(e) {
    w <<- c(w, conditionMessage(e))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = w)
}

with_rates <- function(code, ...) {
  tab <- tavrel:::kernel_rate_table
  for (k in names(list(...))) tab$rate[tab$kind == k] <- list(...)[[k]]
  old <- options(tavrel.kernel_rates = tab)
  on.exit(options(old))
  code
}

test_that("the budget counts down from the start of the fit and sizes work to what is left", {
  b <- tavrel:::fit_budget(list(max_seconds = 10, max_memory = 1e6))
  left <- tavrel:::budget_left(b)
  expect_true(left <= 10 && left > 9)
  expect_false(tavrel:::budget_over(b))
  expect_true(tavrel:::phase_fits(b, 5, 1e5))
  expect_false(tavrel:::phase_fits(b, 5, 2e6))          # memory
  expect_false(tavrel:::phase_fits(b, 5, share = 0.25)) # an early phase's share
  expect_identical(tavrel:::budget_count(b, 100L, 0.5, share = 0.25), 5L)
  expect_identical(tavrel:::budget_count(b, 100L, 1e3, least = 4L), 4L)
  # what was planned is gone for the later phases
  expect_identical(tavrel:::budget_count(b, 10L, 0.1), 1L)
  gone <- tavrel:::fit_budget(list(max_seconds = 0, max_memory = 1e6))
  expect_true(tavrel:::budget_over(gone))
  expect_identical(tavrel:::budget_left(gone), 0)
  # without a budget nothing is bounded
  expect_identical(tavrel:::budget_left(NULL), Inf)
  expect_false(tavrel:::budget_over(NULL))
})

test_that("EM stops at the deadline, not converged, and a generous budget changes no bit", {
  fit <- poisson_hmm(y ~ x, d_bounds, nstates = 2, seed = 1)
  fe <- tavrel:::fit_engine(list(y = fit$y, xdes = fit$xdes, offset = fit$offset,
                                 miss = fit$miss, seqs = fit$seqs), 1e5)
  par <- list(tpm = matrix(c(0.8, 0.3, 0.2, 0.7), 2), beta = c(0.5, 2, 0), delta = c(0.5, 0.5))
  free <- tavrel:::run_em(fe, par, FALSE, 50L, 1e-10)
  wide <- tavrel:::run_em(fe, par, FALSE, 50L, 1e-10,
                          budget = tavrel:::fit_budget(list(max_seconds = 1e4, max_memory = 1e9)))
  expect_identical(wide$par, free$par)
  expect_false(wide$out_of_time)
  cut <- tavrel:::run_em(fe, par, FALSE, 50L, 1e-10,
                         budget = tavrel:::fit_budget(list(max_seconds = 0, max_memory = 1e9)))
  expect_true(cut$out_of_time)
  expect_false(cut$converged)
  expect_identical(cut$iterations, 1L)
})

test_that("starts and refinements are cut to their estimated cost, and the fit says so", {
  # EM iterations made to look costly: the exploration keeps the four
  # deterministic starts and one start is refined
  r <- caught(with_rates(poisson_hmm(y ~ x, d_bounds, nstates = 2, seed = 1), em = 1e3))
  fit <- r$value
  w <- r$warnings
  expect_identical(nrow(fit$starts), 4L)
  expect_identical(sum(!is.na(fit$starts$refined)), 1L)
  expect_match(w, "^4 of the [0-9]+ starts were explored: .*control\\$max_seconds", all = FALSE)
  expect_match(w, "^the best 1 of the starts were taken to convergence, not 4", all = FALSE)
  # what was kept still converges, with standard errors
  expect_true(fit$converged)
  expect_true(all(is.finite(fit$vcov)))
})

test_that("a fit that reaches the deadline stops there and is reported as not converged", {
  # every estimate made negligible, so that Newton is chosen, but a deadline
  # that has passed before the first iteration
  fast <- 1e30
  r <- caught(with_rates(poisson_hmm(y ~ x, d_bounds, nstates = 2, seed = 1,
                                     control = list(max_seconds = 1e-9)),
                         hessian = fast, gradient = fast, em = fast))
  fit <- r$value
  expect_match(r$warnings, "^the fit did not converge: EM stopped at the time limit", all = FALSE)
  expect_false(fit$converged)
  expect_identical(fit$method, "newton")
  expect_match(fit$why, "control$max_seconds = ", fixed = TRUE)
  expect_output(print(fit), "not converge|did not")
  # the refinement's one Hessian still gives standard errors at the point
  expect_true(all(is.finite(fit$gradient)))
  # with the Hessian out of reach, no quasi-Newton iteration starts after
  # the deadline
  r <- caught(with_rates(poisson_hmm(y ~ x, d_bounds, nstates = 2, seed = 1,
                                     control = list(max_seconds = 1e-9)),
                         hessian = 1e-3, gradient = fast, em = fast))
  expect_identical(r$value$method, "quasi-newton")
  expect_identical(r$value$lm_iterations, 0L)
  expect_false(r$value$converged)
  expect_match(r$value$why, "^EM stopped at the time limit")
})

test_that("a fit that would not fit in max_memory is refused with its estimate", {
  expect_error(poisson_hmm(y ~ x + z + I(x^2) + I(z^2), d_bounds, nstates = 2,
                           control = list(max_memory = 1e5)),
               "the fit would need about .* for EM's copies .* more than control\\$max_memory")
})
