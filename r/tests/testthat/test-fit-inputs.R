# Bad input to the fitting functions stops early with a message that says
# what is wrong.

test_that("bad input gives a clear error", {
  d <- data.frame(y = c(3, 0, 5, 2, 8, 1), x = 1:6 / 6, f = letters[1:6])
  cases <- list(
    list(quote(poisson_hmm(f ~ x, data = d, nstates = 2)), "counts"),
    list(quote(poisson_hmm(I(y + 0.5) ~ x, data = d, nstates = 2)), "whole-number counts"),
    list(quote(poisson_hmm(I(y - 4) ~ x, data = d, nstates = 2)), "non-negative"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 0)), "`nstates`"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 1.5)), "`nstates`"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = c(2, 3))), "`nstates`"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = NA)), "`nstates`"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = "2")), "`nstates`"),
    list(quote(poisson_hmm(y ~ x + nothere, data = d, nstates = 2)), "not found in `data`: 'nothere'"),
    list(quote(poisson_hmm(y ~ x, data = data.frame(y = c(NA, NA, NA), x = 1:3), nstates = 2)),
         "all counts are NA"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, specific = ~ z)), "`specific` names term(s) not in the model formula: 'z'"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, id = "g")), "`id` names no column"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, delta = c(0.5, 0.6))), "probability vector"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, control = list(tarce = 1))), "unknown `control` setting(s): tarce"),
    list(quote(poisson_hmm(y ~ x, data = transform(d, x = c(1, NA, 3, 4, 5, 6)), nstates = 2)),
         "covariates are NA at observed counts"),
    list(quote(poisson_hmm(y ~ x + I(2 * x), data = d, nstates = 2)), "rank deficient"),
    list(quote(poisson_hmm_fit(d$y, array(1, c(1, 2, 5)))), "5 time points but `y` has 6"),
    list(quote(poisson_hmm_fit(d$y, matrix(1, 2, 6))), "K x N x T array")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  }
})

test_that("counts, settings and seeds are refused by name, with what is expected", {
  d <- data.frame(y = c(3, 0, 5, 2, 8, 1, 4, 6), x = 1:8 / 8)
  fit_err <- function(...) poisson_hmm(y ~ x, data = d, ...)
  cases <- list(
    # too many states: the message gives the largest the model allows
    list(quote(fit_err(nstates = 1e10)), "`nstates` must be at most 215 for this model"),
    list(quote(fit_err(nstates = .Machine$integer.max)), "`nstates` must be at most 215"),
    list(quote(fit_err(nstates = 216)), "N x N x P transition derivative pattern would have 2186860032"),
    list(quote(fit_err(nstates = 230, specific = ~ 1 + x)), "at most 214 for this model (K = 2N"),
    list(quote(fit_err(nstates = Inf)), "`nstates` must be a single whole number >= 1, got Inf"),
    # a long series bounds the states by its N x N x (T - 1) pairwise posteriors
    list(quote(poisson_hmm(y ~ 1, data = data.frame(y = rep(1, 1e6)), nstates = 50)),
         "at most 46 for this model (K = N coefficients, longest sequence T = 1000000"),
    list(quote(poisson_hmm(y ~ 1, data = data.frame(y = rep(1, 1e6), g = 1:2), nstates = 70,
                           id = "g")),
         "at most 65 for this model (K = N coefficients, longest sequence T = 500000"),
    list(quote(poisson_hmm_fit(d$y, array(1, c(1, 250, 8)))),
         "`xdes` has 250 states (its second extent), more than the 215"),
    list(quote(fit_err(nstates = 2, control = "fast")), "`control` must be a list of settings"),
    list(quote(fit_err(nstates = 2, control = list(5))), "every entry of `control` must be named"),
    list(quote(fit_err(nstates = 2, control = list(em_maxit = -1))),
         "`control$em_maxit` must be a single whole number >= 1, got -1"),
    list(quote(fit_err(nstates = 2, control = list(em_maxit = NULL))),
         "`control$em_maxit` must be a single whole number >= 1, got NULL"),
    list(quote(fit_err(nstates = 2, control = list(lm_maxit = 2.5))), "`control$lm_maxit`"),
    list(quote(fit_err(nstates = 2, control = list(em_tol = NA))),
         "`control$em_tol` must be a single finite number >= 0, got NA"),
    list(quote(fit_err(nstates = 2, control = list(gradtol = -1))), "`control$gradtol`"),
    list(quote(fit_err(nstates = 2, control = list(boundary = 1))),
         "`control$boundary` must be a single number in [0, 1), got 1"),
    list(quote(fit_err(nstates = 2, control = list(trace = "yes"))), "`control$trace`"),
    list(quote(fit_err(nstates = 2, nstart = Inf)),
         "`nstart` must be a single whole number >= 1, got Inf"),
    list(quote(fit_err(nstates = 2, nstart = 0)), "`nstart` must be a single whole number >= 1"),
    list(quote(fit_err(nstates = 2, nstart = .Machine$integer.max)), "`nstart` must be at most 1000"),
    list(quote(fit_err(nstates = 2, control = list(max_memory = -1))), "`control$max_memory`"),
    list(quote(fit_err(nstates = 2, control = list(nrefine = 0))),
         "`control$nrefine` must be a single whole number >= 1, got 0"),
    list(quote(fit_err(nstates = 2, seed = 2^31)), "`seed` must be NULL or a single whole number")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  }
})
