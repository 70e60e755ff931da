# Inputs that break a naive fit: counts of any size, a lone outlier, an
# all-zero series, covariates in extreme units, a multimodal likelihood, a
# model too large for the Hessian and a refinement cut short. The oracles
# are the helpers' plain R in log space, which share no code with the package.

fit_lmu <- function(fit) {
  K <- dim(fit$xdes)[1]; N <- fit$nstates
  matrix(crossprod(matrix(fit$xdes, K), fit$beta), N) +
    rep(fit$offset, each = N)
}

test_that("counts of any size fit, and the log-likelihood is the exact one", {
  set.seed(21)
  s <- sim_chain(300, matrix(c(0.9, 0.2, 0.1, 0.8), 2))
  cases <- list(
    thousands = rpois(300, exp(c(8, 9)[s] + 0.3 * rnorm(300))),
    outlier = replace(rpois(300, c(2, 6)[s]), 3, 500),
    huge = rpois(300, c(2e6, 9e6)[s]),
    tiny = rpois(300, c(1e-8, 3)[s])
  )
  for (nm in names(cases)) {
    y <- cases[[nm]]
    fit <- suppressWarnings(poisson_hmm(y ~ 1, data.frame(y = y), nstates = 2, nstart = 2))
    expect_true(fit$converged, info = paste(nm, fit$why))
    # counts of millions carry y * log(mu) ~ 1e8 per term: 1e-9 relative is
    # the rounding of the terms themselves
    tol <- if (nm == "huge") 1e-8 else 1e-10
    expect_equal(fit$loglik, forward_loglik(pois_logdens(y, fit_lmu(fit)), fit$tpm, fit$delta),
                 tolerance = tol, info = nm)
    # one state is glm's fit, whatever the size of the counts
    one <- poisson_hmm(y ~ 1, data.frame(y = y), nstates = 1)
    ref <- glm(y ~ 1, family = poisson)
    expect_equal(one$loglik, as.numeric(logLik(ref)), tolerance = tol, info = nm)
    expect_gt(fit$loglik, one$loglik)
  }
})

test_that("an all-zero series fits with a warning that the rates are numerically 0", {
  y <- integer(60)
  msgs <- character(0)
  fit <- withCallingHandlers(poisson_hmm(y ~ 1, data.frame(y = y), nstates = 2, nstart = 2),
                             warning = function(w) {
                               msgs <<- c(msgs, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_true(any(grepl("numerically 0", msgs)))
  expect_true(all(exp(fit$beta) < 1e-6))
  expect_gt(fit$loglik, -1e-4)
})

test_that("densities that are 0 in every state are reported by time point", {
  # a mean of exp(800) overflows at time 4: no state can have produced the
  # count there, whatever the column factor
  xdes <- array(1, c(1, 2, 5))
  xdes[1, , 4] <- 800
  model <- tavrel:::make_model(c(1, 2, 1, 3, 2), xdes, numeric(5), rep(FALSE, 5),
                               list(1:5))
  ev <- tavrel:::eval_point(model, 1)
  expect_identical(ev$bad, 4L)
  expect_error(tavrel:::derivs_of(model, tavrel:::deriv_layout(model, TRUE),
                                  list(tpm = diag(2), beta = 1, delta = c(1, 0)),
                                  "gradient", ev),
               "densities are 0 in every state at time point 4")
  expect_identical(tavrel:::loglik_of(model, list(tpm = diag(2), beta = 1, delta = c(1, 0)), ev),
                   -Inf)
})

test_that("rescaling a covariate rescales its standard error and nothing else", {
  set.seed(8)
  T <- 800
  s <- sim_chain(T, matrix(c(0.9, 0.15, 0.1, 0.85), 2))
  x <- rnorm(T); z <- runif(T)
  y <- rpois(T, exp(c(0.5, 1.8)[s] + 0.4 * x - 0.5 * z))
  base <- poisson_hmm(y ~ x + z, data.frame(y, x, z), nstates = 2, nstart = 2)
  se0 <- sqrt(diag(vcov(base)))
  for (k in c(1e6, 1e-6)) {
    f <- poisson_hmm(y ~ x + z, data.frame(y, x = x * k, z), nstates = 2, nstart = 2)
    expect_equal(f$loglik, base$loglik, tolerance = 1e-10)
    se <- sqrt(diag(vcov(f)))
    expect_equal(unname(se["x"] * k), unname(se0["x"]), tolerance = 1e-6)
    expect_equal(se[names(se) != "x"], se0[names(se0) != "x"], tolerance = 1e-6)
  }
})

test_that("the default fit finds the best maximum of a multimodal likelihood", {
  # three overlapping states: EM from the naive quantile start stops at a
  # lower maximum
  tpm <- matrix(c(0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.1, 0.1, 0.8), 3, byrow = TRUE)
  set.seed(6)
  s <- sim_chain(150, tpm)
  y <- rpois(150, c(2, 4, 7)[s])
  d <- data.frame(y = y)
  ref <- suppressWarnings(poisson_hmm(y ~ 1, d, nstates = 3, nstart = 40, seed = 1,
                                      control = list(nrefine = 40)))
  naive <- suppressWarnings(poisson_hmm(y ~ 1, d, nstates = 3, nstart = 1))
  fit <- suppressWarnings(poisson_hmm(y ~ 1, d, nstates = 3))
  expect_lt(naive$loglik, ref$loglik - 1e-3)
  expect_gte(fit$loglik, ref$loglik - 1e-8 * abs(ref$loglik))
  expect_gte(fit$n_best, 1L)
})

test_that("a boundary row holds only its boundary entry; the other standard errors match the constrained Hessian", {
  skip_if_not_installed("numDeriv")
  # state 1 is absorbing: tpm[1, 2] is driven to 0, tpm[2, ] stays inside
  set.seed(3)
  y <- c(rpois(80, 12), rpois(220, 1.5))
  expect_no_warning(fit <- poisson_hmm(y ~ 1, data.frame(y = y), nstates = 2, nstart = 2))
  expect_true(fit$held_entries$tpm[1, 2])
  expect_false(any(fit$held_entries$tpm[2, ]))
  expect_true(all(is.finite(fit$tpm_se[2, ])))
  expect_true(all(is.na(fit$tpm_se[1, ])))
  # free: tpm[2, 1] and the two intercepts, with tpm[1, ] = (1, 0) and delta
  # at its vertex held
  tp <- fit$tpm; dl <- fit$delta
  f <- function(p) {
    tpm <- rbind(c(1, 0), c(p[1], 1 - p[1]))
    forward_loglik(pois_logdens(y, matrix(p[2:3], 2, length(y))), tpm, dl)
  }
  p0 <- c(tp[2, 1], fit$beta)
  H <- numDeriv::hessian(f, p0)
  se <- sqrt(diag(solve(-H)))
  expect_equal(unname(c(fit$tpm_se[2, 1], sqrt(diag(vcov(fit)))[3:4])), se,
               tolerance = 1e-5)
  expect_output(print(summary(fit)), "the other standard errors are conditional on it")
})

test_that("a model whose Hessian is out of reach falls back to a first-order refinement and says why", {
  set.seed(4)
  s <- sim_chain(200, matrix(c(0.9, 0.1, 0.1, 0.9), 2))
  y <- rpois(200, c(1, 8)[s])
  # (the fit's time limit bounds the whole fit: the Hessian is put out of
  # reach by its rate instead)
  old <- options(tavrel.kernel_rates = transform(tavrel:::kernel_rate_table, rate = ifelse(kind == "hessian", 1e-3, rate)))
  on.exit(options(old))
  expect_warning(
    fit <- poisson_hmm(y ~ 1, data.frame(y = y), nstates = 2, nstart = 2),
    "standard errors were not computed: .*max_seconds")
  expect_identical(fit$method, "quasi-newton")
  expect_true(all(is.na(vcov(fit))))
  options(old)
  full <- poisson_hmm(y ~ 1, data.frame(y = y), nstates = 2, nstart = 2)
  expect_equal(fit$loglik, full$loglik, tolerance = 1e-7)
  expect_output(print(summary(fit)), "quasi-Newton")
})

test_that("a refinement cut short warns that it did not converge, and print says so", {
  set.seed(12)
  s <- sim_chain(400, matrix(c(0.9, 0.2, 0.1, 0.8), 2))
  y <- rpois(400, c(2, 5)[s])
  msgs <- character(0)
  fit <- withCallingHandlers(
    poisson_hmm(y ~ 1, data.frame(y = y), nstates = 2, nstart = 1,
                control = list(lm_maxit = 0, em_handover = 1e-2)),
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(any(grepl("did not converge", msgs)))
  expect_false(fit$converged)
  expect_output(print(fit), "did not converge")
  expect_output(print(summary(fit)), "NOT CONVERGED")
})

test_that("starts run under a future plan give the sequential fit exactly, round by round", {
  skip_if_not_installed("future.apply")
  set.seed(5)
  s <- sim_chain(300, matrix(c(0.9, 0.1, 0.2, 0.8), 2))
  y <- rpois(300, c(1, 6)[s])
  d <- data.frame(y = y)
  seq_fit <- suppressWarnings(poisson_hmm(y ~ 1, d, nstates = 2, nstart = 7, seed = 3))
  # later rounds are drawn from the results of the earlier ones
  expect_gt(max(seq_fit$starts$round), 1L)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  par_fit <- suppressWarnings(poisson_hmm(y ~ 1, d, nstates = 2, nstart = 7, seed = 3))
  expect_identical(par_fit$coefficients, seq_fit$coefficients)
  expect_identical(par_fit$loglik, seq_fit$loglik)
  expect_identical(par_fit$starts, seq_fit$starts)
})
