# Models with a stationary initial distribution and with fixed parameters,
# checked against the forward recursion written out in the helpers and an
# independent optimiser.

# The log-likelihood of a Poisson HMM with one covariate x and
# state-specific intercepts, over the sequences of id, every sequence
# starting from delta (a function of tpm for the stationary model).
oracle_loglik <- function(d, tpm, intercepts, slope, delta) {
  N <- nrow(tpm)
  sum(vapply(split(seq_len(nrow(d)), d$id), function(s) {
    mu <- exp(outer(intercepts, slope * d$x[s], "+"))
    dens <- dpois(matrix(d$y[s], N, length(s), byrow = TRUE), mu)
    r_forward_loglik(dens, tpm, delta)
  }, 0))
}

# The stationary distribution by the eigenvector of t(tpm) for eigenvalue 1.
eigen_stationary <- function(tpm) {
  e <- eigen(t(tpm))
  v <- Re(e$vectors[, which.min(abs(e$values - 1))])
  v / sum(v)
}

test_that("the stationary distribution's first and second derivatives match numerical ones", {
  set.seed(4)
  tpm <- matrix(runif(9, 0.1, 1), 3)
  tpm <- tpm / rowSums(tpm)
  theta <- as.vector(t(tpm[, 1:2]))
  stat <- function(th) {
    m <- matrix(th, 3, 2, byrow = TRUE)
    tavrel:::stationary_dist(cbind(m, 1 - rowSums(m)))
  }
  delta <- stat(theta)
  expect_equal(delta, eigen_stationary(tpm), tolerance = 1e-12)
  P <- 8  # six transition parameters and two coefficients
  sd <- tavrel:::stationary_derivs(tpm, delta, P, second = TRUE)
  expect_equal(sd$ddelta[, 1:6], numDeriv::jacobian(stat, theta), tolerance = 1e-8)
  expect_true(all(sd$ddelta[, 7:8] == 0) && all(sd$d2delta[, 7:8, ] == 0))
  for (i in 1:3)
    expect_equal(sd$d2delta[i, 1:6, 1:6], numDeriv::hessian(function(th) stat(th)[i], theta),
                 tolerance = 1e-6)
})

test_that("a stationary delta fit maximises the likelihood with delta tied to tpm", {
  tpm0 <- matrix(c(0.9, 0.1, 0.25, 0.75), 2, byrow = TRUE)
  d <- sim_counts(160, tpm0, eigen_stationary(tpm0), c(1.5, 6), 0.3, nseq = 2, seed = 8)
  fit <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "id", delta = "stationary",
                     seed = 1)
  expect_true(fit$converged)
  expect_identical(fit$delta_type, "stationary")
  expect_equal(unname(fit$delta), eigen_stationary(unname(fit$tpm)), tolerance = 1e-12)

  # theta = (tpm[1,1], tpm[2,1], intercepts, slope), the fit's layout
  ll <- function(th) {
    tpm <- rbind(c(th[1], 1 - th[1]), c(th[2], 1 - th[2]))
    if (any(tpm < 0 | tpm > 1)) return(-1e10)
    oracle_loglik(d, tpm, th[3:4], th[5], eigen_stationary(tpm))
  }
  th <- unname(fit$coefficients)
  expect_equal(fit$loglik, ll(th), tolerance = 1e-10)
  expect_lt(max(abs(numDeriv::grad(ll, th))), 1e-4)
  # standard errors from the exact Hessian, through the stationary delta
  se <- sqrt(diag(solve(-numDeriv::hessian(ll, th, method.args = list(d = 1e-2)))))
  expect_equal(unname(sqrt(diag(fit$vcov))), se, tolerance = 1e-5)
  expect_equal(unname(fit$tpm_se[, 1]), se[1:2], tolerance = 1e-5)

  # an optimiser that knows nothing of the fit, from elsewhere
  o <- optim(c(0.6, 0.5, 0, 1, 0), ll, method = "BFGS",
             control = list(fnscale = -1, reltol = 1e-14, maxit = 500, ndeps = rep(1e-5, 5)))
  expect_lt(abs(o$value - fit$loglik), 1e-6)
  expect_lte(o$value, fit$loglik + 1e-8)
  expect_equal(o$par, th, tolerance = 1e-5)

  # no degrees of freedom for delta, and the estimated-delta fit differs
  expect_identical(attr(logLik(fit), "df"), 5L)
  free <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "id", seed = 1)
  expect_identical(attr(logLik(free), "df"), 6L)
  expect_gte(free$loglik, fit$loglik - 1e-8)
  expect_output(print(fit), "Initial distribution \\(stationary\\)")
  expect_output(print(summary(fit)), "stationary, from the transition matrix")
  expect_error(anova(fit, free), "stationary")
  cmp <- compare_nstates(y ~ x, nstates = 1:2, nstart = 2, data = d, id = "id", delta = "stationary",
                         seed = 1)
  expect_identical(cmp$df, c(2L, 5L))
  expect_equal(cmp$logLik[2], fit$loglik, tolerance = 1e-10)
  expect_error(compare_nstates(y ~ x, nstates = 1:2, data = d, fixed = c(x = 0)),
               "`fixed` cannot be passed")
  expect_error(poisson_hmm(y ~ x, data = d, nstates = 2, delta = "stat"),
               "`delta` must be NULL \\(estimated\\), \"stationary\"")
})

test_that("simulate() and bootstrap() of a stationary fit start from the stationary distribution", {
  tpm0 <- matrix(c(0.8, 0.2, 0.6, 0.4), 2, byrow = TRUE)
  d <- sim_counts(120, tpm0, eigen_stationary(tpm0), c(1, 7), 0, nseq = 1, seed = 5)
  fit <- poisson_hmm(y ~ 1, data = d, nstates = 2, nstart = 2, delta = "stationary", seed = 1)
  sims <- simulate(fit, nsim = 4000, seed = 2)
  first <- mean(attr(sims, "states")[1, ] == 1)
  p <- unname(fit$delta[1])
  expect_lt(abs(first - p), 4 * sqrt(p * (1 - p) / 4000))

  bt <- bootstrap(fit, B = 6, seed = 3, nstart = 1)
  expect_true(all(bt$status == "converged"))
  expect_true(all(c("delta[1]", "delta[2]") %in% colnames(bt$estimates)))
  for (b in 1:6) {
    tpm <- matrix(bt$estimates[b, 1:4], 2, byrow = TRUE)
    expect_equal(unname(bt$estimates[b, c("delta[1]", "delta[2]")]), eigen_stationary(tpm),
                 tolerance = 1e-10)
  }
})

test_that("fixed parameters, a last-column transition probability among them, reach the constrained maximum", {
  tpm0 <- rbind(c(0.85, 0.05, 0.10), c(0.10, 0.80, 0.10), c(0.05, 0.15, 0.80))
  d <- sim_counts(240, tpm0, rep(1 / 3, 3), c(1, 5, 14), 0.25, nseq = 1, seed = 21)
  fixed <- c("tpm[1,3]" = 0.1, "tpm[3,1]" = 0.05, x = 0.25)
  fit <- poisson_hmm(y ~ x, data = d, nstates = 3, nstart = 4, delta = rep(1 / 3, 3), fixed = fixed,
                     seed = 1)
  expect_true(fit$converged)
  expect_identical(unname(fit$tpm[1, 3]), 0.1)
  expect_identical(unname(fit$tpm[3, 1]), 0.05)
  expect_identical(unname(fit$beta["x"]), 0.25)
  expect_equal(unname(rowSums(fit$tpm)), rep(1, 3), tolerance = 1e-14)
  # free: tpm[1,1]; tpm[2,1], tpm[2,2]; tpm[3,2]; three intercepts
  expect_identical(attr(logLik(fit), "df"), 7L)
  expect_true(all(is.na(c(fit$tpm_se[1, 3], fit$tpm_se[3, 1]))))
  expect_true(is.na(sqrt(diag(fit$vcov))["x"]))
  expect_output(print(summary(fit)), "fixed \\(not estimated, no standard error\\): tpm\\[1,3\\], tpm\\[3,1\\], x")
  ci <- confint(fit)
  expect_true(all(is.na(ci[c("x", "tpm[1,3]", "tpm[3,1]"), ])) && !anyNA(ci[c("tpm[1,1]", "tpm[1,2]"), ]))
  expect_output(print(ci), "no interval for x, tpm\\[1,3\\], tpm\\[3,1\\]: fixed")

  build <- function(f) {
    tpm <- rbind(c(f[1], 0.9 - f[1], 0.1), c(f[2], f[3], 1 - f[2] - f[3]),
                 c(0.05, f[4], 0.95 - f[4]))
    list(tpm = tpm, ok = all(tpm >= 0))
  }
  ll <- function(f) {
    b <- build(f)
    if (!b$ok) return(-1e10)
    oracle_loglik(d, b$tpm, f[5:7], 0.25, rep(1 / 3, 3))
  }
  f_hat <- c(fit$tpm[1, 1], fit$tpm[2, 1], fit$tpm[2, 2], fit$tpm[3, 2], fit$beta[1:3])
  f_hat <- unname(f_hat)
  expect_equal(fit$loglik, ll(f_hat), tolerance = 1e-10)
  o <- optim(c(0.7, 0.2, 0.6, 0.2, 0.5, 1.5, 2.5), ll, method = "BFGS",
             control = list(fnscale = -1, reltol = 1e-14, maxit = 500, ndeps = rep(1e-5, 7)))
  expect_lt(abs(o$value - fit$loglik), 1e-6)
  expect_lte(o$value, fit$loglik + 1e-8)
  expect_equal(o$par, f_hat, tolerance = 1e-5)
  # the free parameters' standard errors are those of the constrained model
  se <- sqrt(diag(solve(-numDeriv::hessian(ll, f_hat, method.args = list(d = 1e-2)))))
  expect_equal(unname(c(fit$tpm_se[1, 1], fit$tpm_se[2, 1:2], fit$tpm_se[3, 2])), se[1:4],
               tolerance = 1e-5)
  expect_equal(unname(sqrt(diag(fit$vcov))[names(fit$beta)[1:3]]), se[5:7],
               tolerance = 1e-5)
  # the entry that takes the rest of a row with a fixed entry has the same error
  expect_equal(unname(fit$tpm_se[1, 2]), unname(fit$tpm_se[1, 1]), tolerance = 1e-10)

  # the same constraints in the list form, and a likelihood-ratio test against the free fit
  lst <- poisson_hmm(y ~ x, data = d, nstates = 3, nstart = 4, delta = rep(1 / 3, 3), seed = 1,
                     fixed = list(tpm = rbind(c(NA, NA, 0.1), NA, c(0.05, NA, NA)),
                                  coefficients = c(x = 0.25)))
  expect_equal(lst$loglik, fit$loglik, tolerance = 1e-10)
  free <- poisson_hmm(y ~ x, data = d, nstates = 3, nstart = 4, delta = rep(1 / 3, 3), seed = 1)
  a <- anova(fit, free)
  expect_equal(a$Df, c(7, 10))
  expect_equal(a[["Chi Df"]][2], 3)
  expect_gte(free$loglik, fit$loglik - 1e-8)
})

test_that("with every parameter fixed the fit is the log-likelihood at those values", {
  tpm0 <- matrix(c(0.9, 0.1, 0.3, 0.7), 2, byrow = TRUE)
  d <- sim_counts(80, tpm0, c(0.5, 0.5), c(2, 8), 0.2, nseq = 2, seed = 2)
  cf <- c("(Intercept):state1" = log(2), "(Intercept):state2" = log(8), x = 0.2)
  for (delta in list(c(0.3, 0.7), "stationary")) {
    fit <- poisson_hmm(y ~ x, data = d, nstates = 2, id = "id", delta = delta,
                       fixed = list(tpm = tpm0, coefficients = cf))
    dl <- if (is.character(delta)) eigen_stationary(tpm0) else delta
    expect_equal(fit$loglik, oracle_loglik(d, tpm0, log(c(2, 8)), 0.2, dl), tolerance = 1e-12)
    expect_identical(attr(logLik(fit), "df"), 0L)
    expect_identical(nrow(fit$starts), 0L)
    expect_true(all(is.na(fit$vcov)))
    expect_identical(fit$method, "none")
    expect_output(print(summary(fit)), "every parameter fixed")
  }
  # the score there: the gradient of the log-likelihood at the fixed values
  g <- numDeriv::grad(function(th) oracle_loglik(d, rbind(c(th[1], 1 - th[1]), c(th[2], 1 - th[2])),
                                                  th[3:4], th[5], c(0.3, 0.7)),
                      c(0.9, 0.3, log(2), log(8), 0.2))
  fit <- poisson_hmm(y ~ x, data = d, nstates = 2, id = "id", delta = c(0.3, 0.7),
                     fixed = c("tpm[1,1]" = 0.9, "tpm[2,2]" = 0.7, cf))
  expect_equal(unname(fit$gradient), g, tolerance = 1e-6)
})

test_that("bootstrap refits keep the fixed parameters", {
  tpm0 <- matrix(c(0.85, 0.15, 0.2, 0.8), 2, byrow = TRUE)
  d <- sim_counts(120, tpm0, c(0.5, 0.5), c(1.5, 6), 0.3, nseq = 1, seed = 9)
  fit <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, fixed = c("tpm[2,1]" = 0.2, x = 0.3),
                     seed = 1)
  bt <- bootstrap(fit, B = 5, seed = 1, nstart = 1)
  expect_true(all(bt$status == "converged"))
  expect_true(all(bt$estimates[, "tpm[2,1]"] == 0.2 & bt$estimates[, "x"] == 0.3))
  expect_gt(sd(bt$estimates[, "tpm[1,2]"]), 0)
})

test_that("bad fixed parameters are refused with the parameter named", {
  d <- sim_counts(60, diag(2) * 0.8 + 0.1, c(0.5, 0.5), c(2, 8), 0.2, nseq = 1, seed = 3)
  cases <- list(
    list(c(z = 1), "`fixed` names no parameter of the model: 'z'"),
    list(c("tpm[3,1]" = 0.1), "'tpm\\[3,1\\]'"),
    list(c("tpm[1,1]" = 0.7, "tpm[1,2]" = 0.6), "row 1 sum to 1.3, more than 1"),
    list(c("tpm[2,1]" = 1.2), "must lie in \\[0, 1\\]: 'tpm\\[2,1\\]'"),
    list(c(x = NA_real_), "must be finite: 'x'"),
    list(c(x = 1, x = 2), "names 'x' more than once"),
    list(0.3, "`fixed` must be a named numeric vector"),
    list(list(tpm = diag(3)), "`fixed\\$tpm` must be a 2 x 2 matrix"),
    list(list(tpm = matrix(c(0.5, NA, 0.4, NA), 2)), "every transition probability of row 1 is fixed, but they sum to 0.9"),
    list(list(slope = 1), "unknown `fixed` entry: 'slope'")
  )
  for (cs in cases)
    expect_error(poisson_hmm(y ~ x, data = d, nstates = 2, fixed = cs[[1]]), cs[[2]])
  expect_error(poisson_hmm(y ~ x, data = d, nstates = 2, fixed = c(x = 0.2),
                           control = list(max_seconds = 1e-6)),
               "`fixed` parameters need the second-order refinement, .*control\\$max_seconds")
})
