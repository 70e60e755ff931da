test_that("the log-likelihood matches brute-force enumeration and an R forward pass", {
  for (shape in list(c(1, 4), c(2, 5), c(3, 4), c(4, 3))) {
    m <- random_hmm(shape[1], shape[2], seed = sum(shape))
    e <- all_paths(m$dens, m$tpm, m$delta)
    expect_equal(hmm_loglik(m$dens, m$tpm, m$delta), log(sum(e$prob)), tolerance = 1e-13)
  }
  m <- random_hmm(3, 400, seed = 3)
  f <- hmm_forward(m$dens, m$tpm, m$delta)
  expect_equal(f$loglik, r_forward_loglik(m$dens, m$tpm, m$delta), tolerance = 1e-13)
  expect_identical(f$loglik, sum(log(f$scale)))
  expect_equal(sum(f$phi), 1, tolerance = 1e-15)
})

test_that("rows of tpm and delta are used as passed, not renormalised", {
  m <- random_hmm(2, 4, seed = 9)
  tpm <- m$tpm * c(2, 0.5)
  e <- all_paths(m$dens, tpm, 3 * m$delta)
  expect_equal(hmm_loglik(m$dens, tpm, 3 * m$delta), log(sum(e$prob)), tolerance = 1e-13)
})

test_that("a time point where every density is 0 gives scale 0 and NaN afterwards", {
  m <- random_hmm(2, 4, seed = 2)
  m$dens[, 2] <- 0
  f <- hmm_forward(m$dens, m$tpm, m$delta)
  expect_identical(f$scale[2], 0)
  expect_true(all(is.nan(f$scale[3:4])))
  expect_true(is.nan(f$loglik))
})

test_that("posteriors match brute-force enumeration and sum to 1", {
  for (shape in list(c(2, 4), c(3, 4), c(1, 3))) {
    m <- random_hmm(shape[1], shape[2], seed = 10 + sum(shape))
    b <- brute_posteriors(m$dens, m$tpm, m$delta)
    e <- hmm_estep(m$dens, m$tpm, m$delta)
    expect_equal(e$post, b$post, tolerance = 1e-13)
    expect_equal(e$xi, b$xi, tolerance = 1e-13)
    expect_equal(e$loglik, b$loglik, tolerance = 1e-13)
    expect_equal(colSums(e$post), rep(1, shape[2]), tolerance = 1e-15)
    expect_equal(apply(e$xi, 3, sum), rep(1, shape[2] - 1), tolerance = 1e-15)
    expect_identical(dim(e$xi), as.integer(c(shape[1], shape[1], shape[2] - 1)))
  }
})

test_that("the expectation pass equals its parts and the forward pass bit for bit", {
  m <- random_hmm(3, 30, seed = 4)
  e <- hmm_estep(m$dens, m$tpm, m$delta, tol = 1e-300)
  f <- hmm_forward_probs(m$dens, m$tpm, m$delta, tol = 1e-300)
  b <- hmm_backward_probs(m$dens, m$tpm, tol = 1e-300)
  expect_identical(e$scale, f$scale)
  expect_identical(e$alpha, f$alpha)
  expect_identical(e$beta, b)
  expect_identical(e$post, hmm_state_posteriors(f$alpha, b, tol = 1e-300))
  expect_identical(e$xi, hmm_pair_posteriors(f$alpha, b, m$dens, m$tpm, tol = 1e-300))
  g <- hmm_forward(m$dens, m$tpm, m$delta)
  expect_identical(f$scale, g$scale)
  expect_identical(f$alpha[, 30], g$phi)
  expect_identical(e$loglik, g$loglik)
})

test_that("the guard replaces vanished sums by uniform columns and marks them", {
  m <- random_hmm(2, 5, seed = 5)
  e <- hmm_estep(m$dens, m$tpm, m$delta, tol = Inf)
  expect_identical(e$scale, rep(-1, 5))
  expect_identical(e$alpha, matrix(0.5, 2, 5))
  expect_identical(e$beta, cbind(matrix(0.5, 2, 4), 1))
  expect_identical(e$xi, array(0.25, c(2, 2, 4)))
  expect_identical(e$loglik, NA_real_)

  # One small sum: only that time point is guarded; earlier columns keep
  # their values.
  m$dens[, 3] <- 1e-10
  unguarded <- hmm_forward_probs(m$dens, m$tpm, m$delta)
  f <- hmm_forward_probs(m$dens, m$tpm, m$delta, tol = 1e-6)
  expect_identical(f$scale[3], -1)
  expect_identical(f$scale[1:2], unguarded$scale[1:2])
  expect_identical(f$alpha[, 3], c(0.5, 0.5))
  expect_true(all(f$scale[-3] > 0))
})

test_that("one time point gives an empty xi and post equal to normalised alpha", {
  m <- random_hmm(3, 1, seed = 6)
  e <- hmm_estep(m$dens, m$tpm, m$delta)
  expect_identical(dim(e$xi), c(3L, 3L, 0L))
  expect_identical(e$beta, matrix(1, 3, 1))
  expect_equal(e$post[, 1], m$delta * m$dens[, 1] / sum(m$delta * m$dens[, 1]),
               tolerance = 1e-15)
  expect_identical(dim(hmm_pair_posteriors(e$alpha, e$beta, m$dens, m$tpm)), c(3L, 3L, 0L))
})

test_that("integer and plain-vector inputs are accepted and converted", {
  dens <- matrix(c(1L, 2L, 3L, 4L), 2, 2)
  tpm <- matrix(c(1L, 0L, 0L, 1L), 2, 2)
  expect_equal(hmm_loglik(dens, tpm, matrix(c(0.5, 0.5), 1)),
               log(0.5 * 1 * 3 + 0.5 * 2 * 4))
})
