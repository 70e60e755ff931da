test_that("every panel draws, and bad panel numbers or extra arguments are refused", {
  set.seed(2)
  y <- rpois(120, rep(c(2, 9, 3), each = 40))
  y[c(5, 60)] <- NA
  id <- rep(1:2, each = 60)
  fit <- poisson_hmm(y ~ 1, data = data.frame(y = y), nstates = 2, nstart = 2, id = id, seed = 1)
  file <- tempfile(fileext = ".png")
  png(file)
  on.exit({ dev.off(); unlink(file) })
  for (w in list(1, 2, 3, 4, 5, 1:5, c(5, 3))) expect_identical(plot(fit, which = w), fit)
  expect_identical(plot(fit, which = 3:5, resid = "forecast"), fit)
  bad <- list(0, 7, c(1, 1), 2.5, NA, "qq", integer(0))
  for (w in bad) expect_error(plot(fit, which = w), "`which` must hold distinct panel numbers from 1 to 6")
  # panel 6 needs a transition formula
  expect_error(plot(fit, which = 6), "panel 6")
  expect_error(plot(fit, lwd = 2), "does not use the argument `lwd`")
  expect_error(plot(fit, cols = "red"), "one colour per state")
  expect_error(plot(fit, which = 5, resid = "pseudo"), "`resid` must be one of")
  expect_error(plot(fit, which = 5, resid = "forecast", seed = 1), "`seed` is used only with resid = \"randomised\"")
  expect_error(plot(fit, which = 1:2, seed = 1), "`seed` chooses the residuals of panels 3 to 5, and none of them is drawn")
  expect_error(plot(fit, which = 1, resid = "forecast"), "`resid` chooses the residuals")
  # the randomised panels leave the caller's stream alone when seeded
  set.seed(4)
  plot(fit, which = 4, seed = 1)
  expect_identical(runif(1), { set.seed(4); runif(1) })
})

test_that("the ACF pools lags within sequences and the series are laid out sequence by sequence", {
  # without the pooling the pair (2, -2) across the boundary would count at lag 1
  a <- residual_acf(c(3, 1, 2, -2, -1, -3), list(1:3, 4:6))
  expect_equal(a$acf, c(10, 12) / 28)
  expect_identical(a$n, 6L)
  # the same sequences with their rows alternating
  b <- residual_acf(c(3, -2, 1, -1, 2, -3), list(c(1, 3, 5), c(2, 4, 6)))
  expect_equal(b$acf, a$acf)
  # a missing value drops out of its pairs, and the Ljung-Box statistic
  # divides by the pairs there are at each lag (3, 2, 1 here)
  m <- residual_acf(c(3, 1, NA, 2, -2, -1, -3), list(1:4, 5:7))
  expect_equal(m$acf, c(8, 8, 6) / 28)
  expect_equal(m$q, 6 * 8 * sum((c(8, 8, 6) / 28)^2 / c(3, 2, 1)))
  # one sequence: acf()'s estimate at its default lags
  set.seed(1)
  r <- rnorm(200)
  a1 <- residual_acf(r, list(1:200))
  expect_equal(a1$acf, drop(acf(r, plot = FALSE)$acf)[-1])
  expect_equal(a1$p, Box.test(r, lag = length(a1$lag), type = "Ljung-Box")$p.value)

  y <- c(4, 1, 6, 2, 5, 3, 8, 7)
  id <- c(1, 2, 1, 2, 1, 2, 3, 3)
  fit <- suppressWarnings(poisson_hmm(y ~ 1, data = data.frame(y = y), nstates = 1, id = id))
  lay <- plot_layout(fit)
  expect_identical(lay$ord, c(1L, 3L, 5L, NA, 2L, 4L, 6L, NA, 7L, 8L))
  expect_equal(lay$starts, c(4.5, 8.5))
  one <- plot_layout(poisson_hmm(DriversKilled ~ 1, data = Seatbelts, nstates = 1))
  expect_equal(one$at, as.numeric(time(Seatbelts)))
  expect_length(one$starts, 0)
})
