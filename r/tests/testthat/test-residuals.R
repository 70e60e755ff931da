# Residuals of fitted Poisson HMMs against brute-force enumeration, glm()
# and their distribution under a correct and a wrong model.

# A fit object carrying the given parameters instead of its estimates (the
# residuals read only the parameters, the data and the means).
set_params <- function(fit, tpm, beta, delta) {
  K <- dim(fit$xdes)[1]; N <- dim(fit$xdes)[2]
  fit$tpm <- tpm
  fit$delta <- delta
  fit$beta[] <- beta
  fit$mu <- exp(matrix(crossprod(matrix(fit$xdes, K), beta), N) +
                  rep(fit$offset, each = N))
  fit
}

# P(Y_t < y_t | the other counts) and P(Y_t <= y_t | ...) by summing the
# likelihood over every path with the count at t replaced by each value;
# with `past_only` the counts after t are dropped as well.
brute_cdf <- function(y, mu, tpm, delta, past_only = FALSE) {
  T <- length(y)
  dens <- dpois(matrix(y, nrow(mu), T, byrow = TRUE), mu)
  dens[, is.na(y)] <- 1
  lik <- function(d) sum(all_paths(d, tpm, delta)$prob)
  out <- matrix(NA_real_, T, 2)
  for (t in which(!is.na(y))) {
    d <- dens
    if (past_only && t < T) d[, (t + 1):T] <- 1
    d[, t] <- 1
    total <- lik(d)
    p <- vapply(0:y[t], function(k) { d[, t] <- dpois(k, mu[, t]); lik(d) }, 0) / total
    out[t, ] <- c(sum(p) - p[length(p)], sum(p))
  }
  out
}

test_that("pseudo-residuals match enumeration over the paths, per sequence, with gaps", {
  set.seed(5)
  T <- 11
  x <- round(rnorm(T), 2)
  y <- c(3, 0, 7, NA, 2, 9, 1, 4, NA, 12, 5)
  id <- rep(1:2, c(6, 5))
  off <- log(seq(1, 2, length.out = T))
  xdes <- array(0, c(3, 2, T))
  xdes[1, 1, ] <- 1; xdes[2, 2, ] <- 1; xdes[3, , ] <- rep(x, each = 2)
  fit <- suppressWarnings(poisson_hmm_fit(y, xdes, id = id, offset = off, nstart = 1))
  tpm <- matrix(c(0.7, 0.4, 0.3, 0.6), 2)
  fit <- set_params(fit, tpm, c(log(1.5), log(6), 0.4), c(0.35, 0.65))

  r <- residuals(fit)
  f <- residuals(fit, type = "forecast")
  for (s in 1:2) {
    idx <- which(id == s)
    for (past in c(FALSE, TRUE)) {
      u <- brute_cdf(y[idx], fit$mu[, idx], tpm, fit$delta, past_only = past)
      got <- if (past) f else r
      expect_equal(pnorm(attr(got, "lower")[idx]), u[, 1], tolerance = 1e-12)
      expect_equal(pnorm(attr(got, "upper")[idx]), u[, 2], tolerance = 1e-12)
      expect_equal(pnorm(got[idx]), rowMeans(u), tolerance = 1e-12)
    }
  }
  # a zero count has nothing below it; missing counts have no residual
  expect_equal(attr(r, "lower")[2], -Inf)
  for (type in c("pseudo", "forecast", "pearson", "response")) {
    res <- residuals(fit, type = type)
    expect_length(res, T)
    expect_true(all(is.na(res[c(4, 9)])))
    expect_true(all(is.finite(res[-c(4, 9)])))
  }
})

test_that("residuals far in the upper tail stay finite and exact", {
  # P(Y > 60 | mean 5) is about 1e-44: from the lower tail 1 - u rounds to 0
  y <- c(4, 6, 60, 5, 3)
  fit <- suppressWarnings(poisson_hmm_fit(y, array(1, c(1, 1, 5)), nstart = 1))
  fit <- set_params(fit, matrix(1), log(5), 1)
  r <- residuals(fit)
  expect_equal(attr(r, "upper")[3], qnorm(ppois(60, 5, lower.tail = FALSE), lower.tail = FALSE))
  expect_equal(r[1], qnorm((ppois(3, 5) + ppois(4, 5)) / 2))
})

test_that("a one-state fit has glm()'s Pearson and response residuals", {
  set.seed(8)
  d <- data.frame(x = rnorm(200), e = runif(200, 1, 3))
  d$y <- rpois(200, d$e * exp(0.5 + 0.3 * d$x))
  d$y[c(7, 150)] <- NA
  fit <- poisson_hmm(y ~ x + offset(log(e)), data = d, nstates = 1)
  g <- glm(y ~ x + offset(log(e)), family = poisson, data = d, na.action = na.exclude)
  expect_equal(residuals(fit, type = "pearson"), unname(residuals(g, type = "pearson")),
               tolerance = 1e-6)
  expect_equal(residuals(fit, type = "response"), unname(residuals(g, type = "response")),
               tolerance = 1e-6)
})

test_that("pseudo-residuals are standard normal under the right model and not under a wrong one", {
  d <- sim_counts(3000, matrix(c(0.95, 0.1, 0.05, 0.9), 2), c(0.5, 0.5), c(3, 15), 0.25, 1, seed = 20)
  d$y[c(100:110, 2000)] <- NA
  right <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1)
  wrong <- poisson_hmm(y ~ x, data = d, nstates = 1)
  # (Kolmogorov-Smirnov: mid-pseudo-residuals of small counts are a little
  # less spread than normal, which Shapiro-Wilk notices on long series.)
  for (type in c("pseudo", "forecast")) {
    r <- residuals(right, type = type)
    expect_gt(ks.test(r, "pnorm")$p.value, 0.05)
    expect_lt(abs(mean(r, na.rm = TRUE)), 0.1)
    expect_lt(abs(sd(r, na.rm = TRUE) - 1), 0.1)
    w <- residuals(wrong, type = type)
    expect_lt(ks.test(w, "pnorm")$p.value, 1e-6)
    expect_lt(shapiro.test(w)$p.value, 1e-6)
  }
  # the forecast residuals of the wrong model keep the chain's persistence
  rw <- residuals(wrong, type = "forecast")
  expect_gt(acf(rw, na.action = na.pass, plot = FALSE)$acf[2], 0.3)
})

test_that("randomised residuals are uniform draws within each count's interval, repeatable by seed", {
  y <- c(3, 0, 7, NA, 2, 9, 1, 4, NA, 12, 60)
  id <- rep(1:2, c(6, 5))
  fit <- suppressWarnings(poisson_hmm_fit(y, array(diag(2), c(2, 2, 11)), id = id, nstart = 1))
  fit <- set_params(fit, matrix(c(0.7, 0.4, 0.3, 0.6), 2), log(c(1.5, 6)), c(0.35, 0.65))
  for (given in c("past", "others")) {
    mid <- residuals(fit, type = if (given == "past") "forecast" else "pseudo")
    set.seed(9)
    v <- runif(11)
    r <- residuals(fit, type = "randomised", given = given, seed = 9)
    expect_identical(attributes(r)[c("lower", "upper")], attributes(mid)[c("lower", "upper")])
    lo <- pnorm(attr(mid, "lower")); hi <- pnorm(attr(mid, "upper"))
    # the count of 60 sits about 1e-27 into the upper tail of the mixture:
    # on the probability scale its residual is compared from that tail
    ok <- -c(4, 9, 11)
    expect_equal(pnorm(r[ok]), (lo + v * (hi - lo))[ok], tolerance = 1e-12)
    expect_true(is.finite(r[11]) && r[11] > attr(r, "lower")[11] && r[11] < attr(r, "upper")[11])
    expect_true(all(is.na(r[c(4, 9)])))
  }
  # one uniform per time point from the caller's stream, which a seed leaves alone
  set.seed(3)
  a <- residuals(fit, type = "randomised")
  after_a <- runif(1)
  set.seed(3)
  invisible(runif(11))
  expect_identical(after_a, runif(1))
  expect_identical(c(a), c(residuals(fit, type = "randomised", seed = 3)))
  set.seed(3)
  b <- residuals(fit, type = "randomised", seed = 5)
  expect_identical(runif(1), { set.seed(3); runif(1) })
  expect_identical(b, residuals(fit, type = "randomised", seed = 5))
  expect_false(isTRUE(all.equal(c(a), c(b))))
  expect_equal(as.integer(attr(b, "seed")), 5L)
})

test_that("at the true parameters only the forecast residuals are uncorrelated and only randomised ones normal", {
  # small counts, where the mid-points bunch; the parameters are the true
  # ones, so no estimation effect enters
  d <- sim_counts(2000, matrix(c(0.9, 0.2, 0.1, 0.8), 2), c(2, 1) / 3, c(1, 5), 0, 1, seed = 12)
  fit <- suppressWarnings(poisson_hmm(y ~ 1, data = d, nstates = 2, nstart = 1, seed = 1))
  fit <- set_params(fit, matrix(c(0.9, 0.2, 0.1, 0.8), 2), log(c(1, 5)), c(2, 1) / 3)
  lag1 <- function(r) acf(r, plot = FALSE)$acf[2]
  band <- 2 / sqrt(2000)
  expect_lt(lag1(residuals(fit, type = "pseudo")), -0.1)
  expect_lt(abs(lag1(residuals(fit, type = "forecast"))), band)
  rf <- residuals(fit, type = "randomised", seed = 1)
  expect_lt(abs(lag1(rf)), band)
  expect_gt(Box.test(rf, lag = 20, type = "Ljung-Box")$p.value, 0.01)
  expect_gt(shapiro.test(rf)$p.value, 0.01)
  expect_gt(shapiro.test(residuals(fit, type = "randomised", given = "others", seed = 1))$p.value, 0.01)
  expect_lt(shapiro.test(residuals(fit, type = "forecast"))$p.value, 1e-6)
})

test_that("residuals refuse arguments they do not use", {
  y <- c(1, 4, 2, 8, 3, 9)
  fit <- suppressWarnings(poisson_hmm_fit(y, array(1, c(1, 1, 6)), nstart = 1))
  expect_error(residuals(fit, type = "deviance"), "`type` must be one of", fixed = TRUE)
  expect_error(residuals(fit, newdata = 1), "does not use the argument `newdata`")
  expect_error(residuals(fit, type = "forecast", given = "past"), "`given` .* not used with type = \"forecast\"")
  expect_error(residuals(fit, type = "pearson", seed = 1), "`seed` is used only with type = \"randomised\"")
  expect_error(residuals(fit, type = "randomised", given = "future"), "`given` must be one of")
  expect_error(residuals(fit, type = "randomised", seed = 1.5), "`seed` must be NULL or a single whole number")
})
