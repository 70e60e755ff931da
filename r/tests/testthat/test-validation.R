# Every wrapper checks its arguments before anything reaches the library.
# Each row: a call and the message it must stop with (matched literally).

m <- random_hmm(3, 5, seed = 1)
dens <- m$dens
tpm <- m$tpm
delta <- m$delta
fx <- poisson_fixture(n = 2, nt = 4, k = 1)
pm <- poisson_model(fx, fx$theta)
xi <- hmm_estep(dens, tpm, delta)$xi

bad_calls <- list(
  # likelihood family
  list(quote(hmm_loglik(dens, tpm[, 1:2], delta)),
       "`tpm` must be a 3 x 3 numeric matrix, got 3 x 2"),
  list(quote(hmm_loglik(dens, as.vector(tpm), delta)),
       "`tpm` must be a 3 x 3 numeric matrix, got a numeric vector of length 9"),
  list(quote(hmm_forward(dens, tpm, delta[1:2])),
       "`delta` must be a numeric vector of length 3, got a numeric vector of length 2"),
  list(quote(hmm_forward(as.vector(dens), tpm, delta)),
       "`dens` must be a numeric N x T (states x time points) matrix with at least one row and one column, got a numeric vector of length 15"),
  list(quote(hmm_forward(dens[, 0], tpm, delta)),
       "`dens` must be a numeric N x T (states x time points) matrix with at least one row and one column, got a 3 x 0 numeric matrix"),
  list(quote(hmm_forward(as.data.frame(dens), tpm, delta)),
       "got a data frame"),
  list(quote(hmm_forward(ifelse(dens > 0.5, "a", "b"), tpm, delta)),
       "got a 3 x 5 character matrix"),
  list(quote(hmm_forward(replace(dens, 7, NaN), tpm, delta)),
       "`dens` must be finite, but element [1, 3] is NaN"),
  list(quote(hmm_forward(dens, replace(tpm, 2, Inf), delta)),
       "`tpm` must be finite, but element [2, 1] is Inf"),
  list(quote(hmm_loglik(dens, tpm, c(0.5, NA, 0.5))),
       "`delta` must be finite, but element 2 is NA"),
  list(quote(hmm_estep(dens, tpm, delta, tol = NA)),
       "`tol` must be a single number (Inf allowed), got NA"),
  list(quote(hmm_estep(dens, tpm, delta, tol = c(0, 1))),
       "`tol` must be a single number (Inf allowed), got a numeric vector of length 2"),
  list(quote(hmm_estep(dens, tpm > 0, delta)),
       "`tpm` must be a 3 x 3 numeric matrix, got a 3 x 3 logical matrix"),
  list(quote(hmm_forward_probs(dens, tpm, delta, tol = "0")),
       "`tol` must be a single number (Inf allowed), got a character vector of length 1"),
  list(quote(hmm_backward_probs(dens, tpm[1:2, 1:2])),
       "`tpm` must be a 3 x 3 numeric matrix, got 2 x 2"),
  list(quote(hmm_state_posteriors(dens, dens[, 1:4])),
       "`beta` must be a 3 x 5 numeric matrix, got 3 x 4"),
  list(quote(hmm_pair_posteriors(dens, dens, dens[1:2, ], tpm)),
       "`dens` must be a 3 x 5 numeric matrix, got 2 x 5"),
  list(quote(hmm_pair_posteriors(dens, dens, dens, tpm[, 1])),
       "`tpm` must be a 3 x 3 numeric matrix, got a numeric vector of length 3"),

  # sampling family
  list(quote(estimate_tpm(c(1, 2.5, 1), 2)),
       "`path` must hold whole-number states (NA allowed), but element 2 is 2.5"),
  list(quote(estimate_tpm(c(1, Inf), 2)),
       "`path` must hold whole-number states (NA allowed), but element 2 is Inf"),
  list(quote(estimate_tpm(c(1, 3e9), 2)),
       "`path` must hold whole-number states (NA allowed), but element 2 is 3e+09"),
  list(quote(estimate_tpm(c("1", "2"), 2)),
       "`path` must be a vector of whole-number states (NA allowed), got a character vector of length 2"),
  list(quote(estimate_tpm(1:3, 0)),
       "`nstates` must be a single whole number >= 1, got 0"),
  list(quote(estimate_tpm(1:3, 2.5)),
       "`nstates` must be a single whole number >= 1, got 2.5"),
  list(quote(estimate_tpm(1:3, 2, pooled = NA)),
       "`pooled` must be TRUE or FALSE, got NA"),
  list(quote(draw_category(numeric(0))),
       "`prob` must be a numeric vector of length >= 1, got a numeric vector of length 0"),
  list(quote(draw_category(c(0.5, NaN))),
       "`prob` must be finite, but element 2 is NaN"),
  list(quote(draw_category(c(0.5, 0.5), seed = 1.5)),
       "`seed` must be NULL or a single whole number in [-2147483647, 2147483647], got 1.5"),
  list(quote(draw_category(c(0.5, 0.5), seed = 2^31)),
       "`seed` must be NULL or a single whole number in [-2147483647, 2147483647], got 2147483648"),
  list(quote(draw_category(c(0.5, 0.5), seed = NA_integer_)),
       "`seed` must be NULL or a single whole number in [-2147483647, 2147483647], got NA"),
  list(quote(sample_states(xi[, 1:2, ])),
       "`xi` must be an N x N x (T - 1) numeric array with N >= 1 and at least one slab, got 3 x 2 x 4"),
  list(quote(sample_states(xi[, , 0])),
       "`xi` must be an N x N x (T - 1) numeric array with N >= 1 and at least one slab, got 3 x 3 x 0"),
  list(quote(sample_states(as.vector(xi))),
       "`xi` must be an N x N x (T - 1) numeric array with N >= 1 and at least one slab, got a numeric vector of length 36"),
  list(quote(sample_states(replace(xi, 10, NA))),
       "`xi` must be finite, but element [1, 1, 2] is NA"),
  list(quote(sample_states(xi, seed = "1")),
       "`seed` must be NULL or a single whole number in [-2147483647, 2147483647], got a character vector of length 1"),

  # derivative family
  list(quote(tpm_deriv_pattern(0, 1)),
       "`nstates` must be a single whole number >= 1, got 0"),
  list(quote(tpm_deriv_pattern(2, -1)),
       "`ncov` must be a single whole number >= 0, got -1"),
  list(quote(tpm_deriv_pattern(.Machine$integer.max, 0)),
       "P = N(N - 1) + K = 4.61168601198494e+18 parameters is more than a 32-bit integer holds; reduce `nstates` or `ncov`"),
  list(quote(tpm_deriv_pattern(1300, 0)),
       "`dtpm` would be 1300 x 1300 x 1688700 with 2853903000000 elements, more than .C can pass (2^31 - 1); reduce `nstates` or `ncov`"),
  list(quote(estimate_tpm(1, 50000)),
       "the transition matrix would be 50000 x 50000 with 2500000000 elements"),
  list(quote(dens_deriv2(0.5, 1, 1, FALSE, matrix(0, 50000, 1))),
       "`d2dens` would be 1 x 50000 x 50000 with 2500000000 elements"),
  list(quote(hmm_estep(matrix(0.5, 2000, 1000), diag(2000), rep(1 / 2000, 2000))),
       "`xi` would be 2000 x 2000 x 999 with 3996000000 elements"),
  list(quote(dens_deriv1(c(0.1, 0.2), c(1, 2), 3, FALSE, matrix(1, 1, 3))),
       "`xdes` must be a K x 2 numeric matrix (covariates x states), got a 1 x 3 numeric matrix"),
  list(quote(dens_deriv1(c(0.1, 0.2), 1, 3, FALSE, matrix(1, 1, 2))),
       "`mu` must be a numeric vector of length 2, got a numeric vector of length 1"),
  list(quote(dens_deriv1(c(0.1, 0.2), c(1, 2), c(3, 4), FALSE, matrix(1, 1, 2))),
       "`y` must be a numeric vector of length 1, got a numeric vector of length 2"),
  list(quote(dens_deriv2(c(0.1, 0.2), c(1, 2), 3, NA, matrix(1, 1, 2))),
       "`miss` must not contain NA, but element 1 is NA"),
  list(quote(dens_deriv2(c(0.1, 0.2), c(1, 2), 3, 0.5, matrix(1, 1, 2))),
       "`miss` must hold whole number or logical, but element 1 is 0.5"),
  list(quote(dens_deriv1(c(0.1, 0.2), c(1, 2), 3, FALSE, matrix(1, 1, 2), nparams = 2)),
       "`nparams` must be at least N(N - 1) + K = 3, got 2"),
  list(quote(hmm_gradient(pm$dens, pm$mu, fx$y, NULL, fx$xdes[, , 1:3, drop = FALSE],
                          pm$tpm, fx$delta)),
       "`xdes` must be a K x 2 x 4 numeric array (covariates x states x time points), got 1 x 2 x 3"),
  list(quote(hmm_gradient(pm$dens, pm$mu, fx$y, NULL, fx$xdes[1, , ], pm$tpm, fx$delta)),
       "`xdes` must be a K x 2 x 4 numeric array (covariates x states x time points), got a 2 x 4 numeric matrix"),
  list(quote(hmm_gradient(pm$dens, pm$mu[, 1:3], fx$y, NULL, fx$xdes, pm$tpm, fx$delta)),
       "`mu` must be a 2 x 4 numeric matrix, got 2 x 3"),
  list(quote(hmm_gradient(pm$dens, pm$mu, fx$y[1:3], NULL, fx$xdes, pm$tpm, fx$delta)),
       "`y` must be a numeric vector of length 4, got a numeric vector of length 3"),
  list(quote(hmm_gradient(pm$dens, pm$mu, replace(fx$y, 2, NA), NULL, fx$xdes, pm$tpm,
                          fx$delta)),
       "`y` must be finite, but element 2 is NA"),
  list(quote(hmm_gradient(pm$dens, replace(pm$mu, 3, NaN), fx$y, c(0, 0, 0, 1), fx$xdes,
                          pm$tpm, fx$delta)),
       "`mu` must be finite where `miss` is not set, but element [1, 2] is NaN"),
  list(quote(hmm_gradient(pm$dens, pm$mu, fx$y, c(0, 1), fx$xdes, pm$tpm, fx$delta)),
       "`miss` must be a vector of 4 whole numbers or logicals (NULL for none), got a numeric vector of length 2"),
  list(quote(hmm_gradient(pm$dens, pm$mu, fx$y, c(0, 1.5, 0, 0), fx$xdes, pm$tpm, fx$delta)),
       "`miss` must hold whole numbers or logicals (NULL for none), but element 2 is 1.5"),
  list(quote(hmm_gradient(pm$dens, pm$mu, fx$y, NULL, fx$xdes, pm$tpm, fx$delta,
                          ddelta = matrix(0, 2, 2))),
       "`ddelta` must be a 2 x 3 (N x P, P = N(N - 1) + K) numeric matrix, got 2 x 2"),
  list(quote(hmm_hessian(pm$dens, pm$mu, fx$y, NULL, fx$xdes, pm$tpm, fx$delta,
                         d2delta = array(0, c(2, 3, 2)))),
       "`d2delta` must be a 2 x 3 x 3 (N x P x P, P = N(N - 1) + K) numeric array, got 2 x 3 x 2"),
  list(quote(hmm_hessian(pm$dens, pm$mu, fx$y, NULL, fx$xdes, pm$tpm, fx$delta,
                         d2delta = matrix(0, 2, 3))),
       "`d2delta` must be a 2 x 3 x 3 (N x P x P, P = N(N - 1) + K) numeric array, got a 2 x 3 numeric matrix"),
  list(quote(hmm_information(pm$dens, pm$mu, fx$y, NULL, fx$xdes, pm$tpm[, 1, drop = FALSE],
                             fx$delta)),
       "`tpm` must be a 2 x 2 numeric matrix, got 2 x 1"),
  list(quote(hmm_information(pm$dens, pm$mu, fx$y, NULL, fx$xdes, pm$tpm, fx$delta,
                             ddelta = matrix(NA_real_, 2, 3))),
       "`ddelta` must be finite, but element [1, 1] is NA")
)

test_that("each bad input stops with a message naming the argument and shape", {
  for (case in bad_calls) {
    msg <- tryCatch({
      eval(case[[1]])
      "(no error)"
    }, error = conditionMessage)
    expect_match(msg, case[[2]], fixed = TRUE,
                 label = deparse(case[[1]], width.cutoff = 500L)[1])
  }
})

test_that("edge values that carry meaning are accepted and keep it", {
  # tol = Inf guards every time point, tol = -Inf none (as tol = 0 does for
  # sums that are never negative)
  all_guarded <- hmm_estep(dens, tpm, delta, tol = Inf)
  expect_identical(all_guarded$scale, rep(-1, ncol(dens)))
  expect_identical(all_guarded$post, matrix(1 / 3, 3, ncol(dens)))
  expect_identical(hmm_estep(dens, tpm, delta, tol = -Inf), hmm_estep(dens, tpm, delta, tol = 0))
  expect_true(all(hmm_estep(dens, tpm, delta, tol = -Inf)$scale > 0))
  # the most negative control word reaches the generator unchanged: it
  # leaves the state (16807 c + 4) mod (2^31 - 1) = 4, so u = 4e-7
  expect_identical(draw_category(c(3e-7, 1), seed = -2147483647), 2L)
  expect_identical(draw_category(c(5e-7, 1), seed = -2147483647), 1L)
  # seed 0 continues the sequence: after control word 1 comes 28925691,
  # u = 0.8925691, the one draw in ten thousand that falls in category 2
  draw_category(1, seed = 1)
  expect_identical(draw_category(c(0.8925, 1e-4), seed = 0), 2L)
  # a logical `miss` marks the same time points as 0/1 does
  by_flag <- hmm_gradient(pm$dens, pm$mu, fx$y, c(TRUE, FALSE, FALSE, FALSE),
                          fx$xdes, pm$tpm, fx$delta)
  expect_identical(by_flag, hmm_gradient(pm$dens, pm$mu, fx$y, c(1L, 0L, 0L, 0L),
                                         fx$xdes, pm$tpm, fx$delta))
  expect_false(identical(by_flag$gradient, hmm_gradient(pm$dens, pm$mu, fx$y, NULL, fx$xdes,
                                                        pm$tpm, fx$delta)$gradient))
})
