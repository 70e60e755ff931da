# Predictions at new covariate rows and forecasts, against the fit's own
# means and an independent forward recursion.

test_that("new covariate rows get the fit's own design: levels, contrasts, state terms, offsets", {
  set.seed(3)
  T <- 400
  s <- sim_chain(T, matrix(c(0.9, 0.2, 0.1, 0.8), 2), c(0.5, 0.5))
  d <- data.frame(x = rnorm(T), f = factor(sample(c("a", "b", "c"), T, TRUE)),
                  e = runif(T, 1, 2), w = runif(T, 0.5, 1))
  d$y <- rpois(T, d$e * d$w * exp(c(0.5, 2)[s] + c(0.3, -0.2)[s] * d$x +
                                    c(a = 0, b = 0.3, c = -0.3)[as.character(d$f)]))
  d$y[c(20, 21, 300)] <- NA
  fit <- poisson_hmm(y ~ x + f + offset(log(e)), data = d, nstates = 2, nstart = 2,
                     specific = ~ 1 + x, offset = log(w), seed = 1)
  link <- predict(fit, type = "link")
  expect_equal(dim(link), c(T, 2))
  expect_equal(unname(predict(fit, newdata = d, type = "link")), unname(link),
               tolerance = 1e-12)
  # a newdata holding one level of the factor only
  rows <- which(d$f == "c")[1:5]
  expect_equal(unname(predict(fit, newdata = d[rows, c("x", "f", "e", "w")])),
               unname(exp(link[rows, ])), tolerance = 1e-12)
  # the fitted series
  expect_equal(predict(fit), fitted(fit))
  post <- predict(fit, type = "posterior")
  expect_equal(rowSums(post), rep(1, T), tolerance = 1e-12)
  expect_identical(predict(fit, type = "state"), max.col(post, ties.method = "first"))
  expect_error(predict(fit, newdata = data.frame(x = 1, f = "z", e = 1, w = 1)),
               "newdata.*new level")
  expect_error(predict(fit, newdata = data.frame(x = 1, e = 1, w = 1)), "newdata.*'f'")

  # the design-array interface takes the array, and the offset when it had one
  fa <- poisson_hmm_fit(fit$y, fit$xdes, offset = fit$offset, nstart = 1, seed = 1)
  expect_equal(predict(fa, newdata = list(xdes = fa$xdes, offset = fa$offset), type = "link"),
               predict(fa, type = "link"), tolerance = 1e-12, ignore_attr = TRUE)
  expect_error(predict(fa, newdata = fa$xdes), "has an offset")
  expect_error(predict(fa, newdata = d), "6 x 2 x m numeric array")
})

test_that("forecasts move the filtered distribution on and take the mixture's quantiles", {
  set.seed(11)
  T <- 300
  tpm0 <- matrix(c(0.9, 0.15, 0.1, 0.85), 2)
  s <- sim_chain(T, tpm0, c(0.5, 0.5))
  y <- rpois(T, c(2, 10)[s])
  y[T] <- NA                       # the chain moves through a missing last count
  fit <- poisson_hmm(y ~ 1, data = data.frame(y = y), nstates = 2, nstart = 2, seed = 1)
  h <- 4
  fc <- predict(fit, n.ahead = h, level = 0.9)
  f <- forward_filtered(pois_logdens(y, log(fit$mu)), fit$tpm, fit$delta)
  expect_equal(as.vector(fc$filtered), f, tolerance = 1e-12)
  p <- f
  lam <- fit$mu[, 1]
  grid <- 0:200
  for (k in 1:h) {
    p <- as.vector(p %*% fit$tpm)
    expect_equal(unname(fc$state_probs[k, ]), p, tolerance = 1e-12)
    expect_equal(fc$table$mean[k], sum(p * lam), tolerance = 1e-12)
    pk <- colSums(p * sapply(grid, dpois, lambda = lam))
    cdf <- cumsum(pk)
    expect_equal(fc$table$lower[k], grid[which(cdf >= 0.05)[1]])
    expect_equal(fc$table$upper[k], grid[which(cdf >= 0.95)[1]])
    expect_equal(unname(fc$probs[k, ]), pk[seq_len(ncol(fc$probs))], tolerance = 1e-12)
  }
  expect_gt(min(rowSums(fc$probs)), 1 - 1e-8)
  expect_equal(fc$dist(c(0, 5, 1e4)), cbind(fc$probs[, c(1, 6)], 0), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_identical(as.data.frame(fc), fc$table)
  out <- capture.output(print(fc))
  expect_match(out[1], "4 steps ahead, 90% prediction intervals")
  expect_match(out[2], "step +mean +lower +upper +P\\(state1\\) +P\\(state2\\)")

  # huge means: the intervals need no grid, and the grid is not formed
  fb <- fit
  fb$beta[] <- log(c(1e8, 5e8))
  fb$delta <- c(0.5, 0.5)
  fb$mu <- exp(matrix(fb$beta, 2, T))
  fcb <- predict(fb, n.ahead = 2)
  expect_null(fcb$probs)
  expect_true(all(fcb$table$lower < fcb$table$upper & fcb$table$lower > 5e7))
})

test_that("each sequence is forecast from its own end, with h rows of newdata each", {
  set.seed(4)
  T <- 500
  id <- rep(c("b", "a"), c(260, 240))
  x <- rnorm(T)
  s <- sim_chain(T, matrix(c(0.9, 0.2, 0.1, 0.8), 2), c(0.5, 0.5))
  d <- data.frame(y = rpois(T, exp(c(0.5, 2)[s] + 0.3 * x)), x = x, id = id)
  fit <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "id", seed = 1)
  h <- 3
  new <- data.frame(x = c(0, 1, 2, -1, -2, 3))
  fc <- predict(fit, newdata = new, n.ahead = h)
  expect_identical(fc$table$sequence, rep(c("b", "a"), each = h))
  expect_identical(colnames(fc$filtered), c("b", "a"))
  # sequence 2 is "a", the second to appear; it uses rows 4 to 6
  a <- which(id == "a")
  f <- forward_filtered(pois_logdens(d$y[a], log(fit$mu[, a])), fit$tpm, fit$delta)
  expect_equal(unname(fc$filtered[, 2]), f, tolerance = 1e-12)
  expect_equal(unname(fc$state_probs[4, ]), as.vector(f %*% fit$tpm), tolerance = 1e-12)
  expect_equal(unname(fc$state_means[4:6, ]),
               unname(predict(fit, newdata = new[4:6, , drop = FALSE])), tolerance = 1e-12)
  expect_error(predict(fit, newdata = new[1:3, , drop = FALSE], n.ahead = h),
               "3 x 2 = 6 rows, 3 per sequence")
  expect_error(predict(fit, n.ahead = h), "`newdata` is required")
  # an id column in newdata must follow the fit's order of the sequences
  expect_identical(predict(fit, newdata = cbind(new, id = rep(c("b", "a"), each = h)), n.ahead = h)$table,
                   fc$table)
  expect_error(predict(fit, newdata = cbind(new, id = rep(c("a", "b"), each = h)), n.ahead = h),
               "row 1 has id = a where the forecast takes it for sequence b")
  expect_error(predict(fit, newdata = data.frame(x = c(1:5, NA)), n.ahead = h),
               "non-finite.*row 6")
})

test_that("the methods refuse arguments they do not use", {
  fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, nstart = 2, seed = 1)
  new <- data.frame(law = rep(1, 2))
  cases <- list(
    list(quote(fitted(fit, newdata = new)), "fitted\\(\\) does not use the argument `newdata`.*predict"),
    list(quote(predict(fit, foo = 1, bar = 2)), "does not use the arguments `foo`, `bar`"),
    list(quote(predict(fit, level = 0.9)), "`level` is used only"),
    list(quote(predict(fit, newdata = new, type = "state")), "needs the counts of the new series.*no column 'DriversKilled'"),
    list(quote(predict(fit, newdata = new, n.ahead = 2, type = "link")), "`type` is not used with `n.ahead`"),
    list(quote(predict(fit, newdata = new, n.ahead = 0)), "`n.ahead` must be a single whole number >= 1"),
    list(quote(predict(fit, newdata = new, n.ahead = 2, level = 1)), "`level` must be a single number strictly between 0 and 1"),
    list(quote(predict(fit, newdata = 1:3)), "`newdata` must be a data frame"),
    list(quote(print(predict(fit, newdata = new, n.ahead = 2), foo = 1)), "does not use the argument `foo`")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  # a monthly series carries its time index into the forecast
  fc <- predict(fit, newdata = new, n.ahead = 2)
  expect_equal(fc$table$time, 1985 + c(0, 1) / 12, tolerance = 1e-9)
})

test_that("only a model whose means do not change over time forecasts without newdata", {
  set.seed(6)
  d <- data.frame(y = rpois(150, 4), e = runif(150, 1, 2))
  one <- poisson_hmm(y ~ 1, data = d, nstates = 1)
  fc <- predict(one, n.ahead = 2)
  expect_equal(fc$table$mean, rep(mean(d$y), 2), tolerance = 1e-6)
  expect_equal(fc$table$upper, rep(qpois(0.975, mean(d$y)), 2))
  # an offset makes the means change: the future exposures are needed
  off <- poisson_hmm(y ~ 1, data = d, nstates = 1, offset = log(e))
  expect_error(predict(off, n.ahead = 2), "`newdata` is required")
  expect_error(predict(off, newdata = data.frame(z = 1:2), n.ahead = 2),
               "does not give the fit's `offset` \\(log\\(e\\)\\)")
  fo <- predict(off, newdata = data.frame(e = c(1, 3)), n.ahead = 2)
  expect_equal(fo$table$mean[2] / fo$table$mean[1], 3, tolerance = 1e-12)
})

test_that("a new series is scored with the fitted parameters, sequence by sequence", {
  set.seed(8)
  T <- 300
  s <- sim_chain(T, matrix(c(0.85, 0.2, 0.15, 0.8), 2), c(0.5, 0.5))
  d <- data.frame(x = rnorm(T), e = runif(T, 1, 2), g = rep(1:3, each = 100))
  d$y <- rpois(T, d$e * exp(c(0.3, 1.8)[s] + 0.4 * d$x))
  fit <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, offset = log(e), id = g, seed = 1)
  # the fitted data scored again is the fit itself
  expect_equal(logLik(fit, newdata = d), logLik(fit), tolerance = 1e-10)
  expect_equal(predict(fit, newdata = d, type = "posterior"),
               predict(fit, type = "posterior"), tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(unname(predict(fit, newdata = d, type = "state")), predict(fit, type = "state"))
  expect_identical(predict(fit, newdata = d, type = "filtered"), predict(fit, type = "filtered"),
                   ignore_attr = TRUE)

  # two short new sequences (labels "q" and "p", in that order), a gap whose
  # covariate is missing too
  new <- data.frame(y = c(0, 1, NA, 7, 9, 2, 5, 6, 0, 8, 1), x = c(0.1, -1, NA, rnorm(8)),
                    e = runif(11, 1, 2), g = rep(c("q", "p"), c(6, 5)))
  b <- unname(coef(fit, "regression"))
  mu <- exp(outer(b[1:2], rep(1, 11)) + outer(rep(b[3], 2), new$x) + outer(rep(1, 2), log(new$e)))
  filt <- predict(fit, newdata = new, type = "filtered")
  post <- predict(fit, newdata = new, type = "posterior")
  expect_identical(rownames(post), rownames(new))
  ll <- 0
  for (rows in list(1:6, 7:11)) {
    dens <- dpois(matrix(new$y[rows], 2, length(rows), byrow = TRUE), mu[, rows])
    dens[, is.na(new$y[rows])] <- 1
    b <- brute_posteriors(dens, fit$tpm, fit$delta)
    ll <- ll + b$loglik
    expect_equal(unname(post[rows, ]), t(b$post), tolerance = 1e-10)
    for (k in seq_along(rows)) {
      f <- forward_filtered(pois_logdens(new$y[rows[1:k]], log(mu[, rows[1:k], drop = FALSE])),
                            fit$tpm, fit$delta)
      expect_equal(filt[rows[k], ], f, tolerance = 1e-10, ignore_attr = TRUE)
    }
  }
  lln <- logLik(fit, newdata = new)
  expect_equal(as.numeric(lln), ll, tolerance = 1e-10)
  expect_identical(attr(lln, "df"), attr(logLik(fit), "df"))
  expect_identical(attr(lln, "nobs"), 10L)
  expect_identical(unname(predict(fit, newdata = new, type = "state")),
                   max.col(post, ties.method = "first"))
  # the means at new covariate values need no counts, as before
  expect_equal(unname(predict(fit, newdata = new[-3, c("x", "e")])), t(mu[, -3]), tolerance = 1e-12)

  # the same series given as a design array to a fit without terms
  fa <- fit
  fa$terms <- NULL
  xa <- array(0, c(3, 2, 11))
  xa[1, 1, ] <- xa[2, 2, ] <- 1
  xa[3, , ] <- rep(new$x, each = 2)
  arr <- list(y = new$y, xdes = xa, offset = log(new$e), id = new$g)
  expect_equal(logLik(fa, newdata = arr), lln, tolerance = 1e-12)
  expect_equal(unname(predict(fa, newdata = arr, type = "posterior")), unname(post), tolerance = 1e-12)

  cases <- list(
    list(quote(predict(fit, newdata = new[c("x", "e", "g")], type = "posterior")),
         "type = \"posterior\" needs the counts of the new series, but `newdata` has no column 'y'"),
    list(quote(logLik(fit, newdata = new[c("y", "x", "e")])),
         "`newdata` has no column 'g', which cuts the fit's series into sequences (`id`)"),
    list(quote(logLik(fit, newdata = transform(new, x = replace(x, 5, NA)))),
         "'x' is NA or infinite at observed counts of `newdata` (rows 5)"),
    list(quote(logLik(fit, newdata = transform(new, y = NA_real_))), "every count in `newdata` is NA"),
    list(quote(logLik(fit, newdata = transform(new, y = -1))), "the response in `newdata`"),
    list(quote(logLik(fa, newdata = arr[c("xdes", "offset")])), "logLik() needs the counts"),
    list(quote(logLik(fit, newdata = new, 2)), "logLik() does not use the argument"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
