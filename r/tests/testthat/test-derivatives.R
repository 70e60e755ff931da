test_that("the transition pattern has +1 and -1 at the worked positions", {
  d <- tpm_deriv_pattern(2, 1)
  expect_identical(dim(d), c(2L, 2L, 3L))
  expected <- array(0, c(2, 2, 3))
  expected[1, 1, 1] <- 1
  expected[1, 2, 1] <- -1
  expected[2, 1, 2] <- 1
  expected[2, 2, 2] <- -1
  expect_identical(d, expected)
  d3 <- tpm_deriv_pattern(3, 0)
  expect_identical(c(d3[2, 2, 4], d3[2, 3, 4]), c(1, -1))
  expect_identical(sum(d3 != 0), 12L)
  expect_identical(tpm_deriv_pattern(1, 2), array(0, c(1, 1, 2)))
})

test_that("density derivatives match the closed forms and numDeriv", {
  xdes <- rbind(c(1, 2, 3), c(0.3, -0.8, 1.1))
  beta <- c(0.2, -0.5)
  y <- 4
  mu_of <- function(b) exp(as.vector(crossprod(xdes, b)))
  mu <- mu_of(beta)
  dens <- dpois(y, mu)
  d1 <- dens_deriv1(dens, mu, y, FALSE, xdes)
  expect_identical(dim(d1), c(3L, 8L))
  expect_identical(d1[, 1:6], matrix(0, 3, 6))
  expect_equal(d1[, 7:8], t(xdes) * (y - mu) * dens, tolerance = 1e-14)
  jac <- numDeriv::jacobian(function(b) dpois(y, mu_of(b)), beta)
  expect_equal(d1[, 7:8], jac, tolerance = 1e-8)

  d2 <- dens_deriv2(dens, mu, y, FALSE, xdes)
  expect_identical(dim(d2), c(3L, 8L, 8L))
  expect_identical(sum(d2[, 1:6, ] != 0) + sum(d2[, , 1:6] != 0), 0L)
  for (i in 1:3) {
    h <- numDeriv::hessian(function(b) dpois(y, mu_of(b))[i], beta)
    expect_equal(d2[i, 7:8, 7:8], h, tolerance = 1e-6)
  }
  # A missing time point has no derivatives, whatever the means hold.
  expect_identical(dens_deriv1(dens, c(0, 0, 0), y, TRUE, xdes), matrix(0, 3, 8))
  expect_identical(dens_deriv2(dens, mu, y, 1L, xdes), array(0, c(3, 8, 8)))
  # Extra parameters stay zero.
  expect_identical(dens_deriv1(dens, mu, y, 0, xdes, nparams = 10)[, 1:8], d1)
})

test_that("the gradient matches numDeriv on a Poisson HMM with covariates", {
  fx <- poisson_fixture(n = 3, nt = 15, k = 2)
  m <- poisson_model(fx, fx$theta)
  g <- hmm_gradient(m$dens, m$mu, fx$y, NULL, fx$xdes, m$tpm, fx$delta)
  num <- numDeriv::grad(function(th) poisson_loglik(fx, th), fx$theta)
  expect_length(g$gradient, 8L)
  expect_equal(g$gradient, num, tolerance = 1e-7)
  expect_equal(g$loglik, poisson_loglik(fx, fx$theta), tolerance = 1e-13)
  expect_identical(g$scale, hmm_forward(m$dens, m$tpm, fx$delta)$scale)
})

test_that("the Hessian and the information match numDeriv", {
  fx <- poisson_fixture(n = 3, nt = 15, k = 2)
  fx$miss[5] <- 1L
  m <- poisson_model(fx, fx$theta)
  y <- fx$y
  y[5] <- NA                      # never read at a missing time point
  mu <- m$mu
  mu[, 5] <- NA
  h <- hmm_hessian(m$dens, mu, y, fx$miss, fx$xdes, m$tpm, fx$delta)
  num <- numDeriv::hessian(function(th) poisson_loglik(fx, th), fx$theta)
  expect_identical(dim(h$hessian), c(8L, 8L))
  expect_equal(h$hessian, num, tolerance = 1e-6)
  expect_equal(h$gradient, numDeriv::grad(function(th) poisson_loglik(fx, th), fx$theta),
               tolerance = 1e-7)
  g <- hmm_gradient(m$dens, mu, y, fx$miss, fx$xdes, m$tpm, fx$delta)
  expect_identical(h$psi, g$psi)
  expect_identical(h$gradient, g$gradient)
  info <- hmm_information(m$dens, mu, y, fx$miss, fx$xdes, m$tpm, fx$delta)
  expect_identical(info$information, -h$hessian)
  expect_identical(info$omega, h$omega)
})

test_that("derivatives of delta enter through ddelta and d2delta", {
  # delta = softmax-free parameterisation: delta(theta) = (a, 1 - a) with a
  # the first transition parameter, so ddelta has +1/-1 in column 1.
  fx <- poisson_fixture(n = 2, nt = 8, k = 1, seed = 5)
  loglik <- function(th) {
    m <- poisson_model(fx, th)
    r_forward_loglik(m$dens, m$tpm, c(th[1], 1 - th[1]))
  }
  m <- poisson_model(fx, fx$theta)
  delta <- c(fx$theta[1], 1 - fx$theta[1])
  ddelta <- matrix(0, 2, 3)
  ddelta[, 1] <- c(1, -1)
  h <- hmm_hessian(m$dens, m$mu, fx$y, NULL, fx$xdes, m$tpm, delta, ddelta = ddelta,
                   d2delta = array(0, c(2, 3, 3)))
  expect_equal(h$gradient, numDeriv::grad(loglik, fx$theta), tolerance = 1e-7)
  expect_equal(h$hessian, numDeriv::hessian(loglik, fx$theta), tolerance = 1e-6)
})

test_that("one state without covariates has no parameters", {
  dens <- matrix(c(0.2, 0.5, 0.1), 1)
  h <- hmm_hessian(dens, dens, c(1, 2, 3), NULL, array(0, c(0, 1, 3)), matrix(1), 1)
  expect_identical(h$gradient, numeric(0))
  expect_identical(dim(h$hessian), c(0L, 0L))
  expect_identical(h$scale, c(0.2, 0.5, 0.1))
})
