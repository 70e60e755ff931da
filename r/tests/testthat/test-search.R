# The search over starts: maxima that only some kinds of start reach, what
# the fit reports about its search, and series on which the starts used to
# break the fit.

outlier_series <- function(big) {
  set.seed(1)
  x <- rnorm(200)
  y <- rpois(200, exp(c(.5, 2)[rep(rep(1:2, each = 20), 5)] + .4 * x))
  y[7] <- big
  data.frame(y = y, x = x)
}

quiet <- function(expr) {
  msgs <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# The default two-state fit of the series with the huge outlier, which
# three tests read.
outlier_fit <- quiet(poisson_hmm(y ~ x, data = outlier_series(1e6), nstates = 2, seed = 1))

test_that("one outlier gets a state of its own, as the fit started there finds", {
  for (big in c(1e6, 200)) {
    d <- outlier_series(big)
    # the start the search must find by itself: state 2 holds the outlier
    # alone, state 1 the rest
    held <- list(tpm = rbind(c(0.995, 0.005), c(0.99, 0.01)),
                 coefficients = c(log(mean(d$y[-7])), log(big), 0))
    there <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 2, start = held))
    r <- if (big == 1e6) outlier_fit else quiet(poisson_hmm(y ~ x, data = d, nstates = 2, seed = 1))
    fit <- r$value
    expect_gte(fit$loglik, there$loglik - 1e-8 * abs(there$loglik))
    # the outlier's state is the one with the larger intercept, and it holds
    # time point 7 and nothing else
    hi <- which.max(fit$coefficients[1:2])
    expect_gt(fit$post[hi, 7], 0.99, label = paste("big =", big))
    expect_lt(max(fit$post[hi, -7]), 0.01, label = paste("big =", big))
    expect_false(any(grepl("not be global", r$warnings)), label = paste("big =", big))
    # the recipe that reserves a state for the extreme counts is among those
    # that reached the best
    expect_true("extreme" %in% fit$starts$recipe[fit$starts$best])
  }
  # three states: a finite fit, at least as good as the best two-state one
  # (a fixed search: the first round's recipes are what hold the outlier)
  d <- outlier_series(1e6)
  two <- outlier_fit$value
  three <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 3, seed = 1, nstart = 8))
  expect_true(is.finite(three$loglik))
  expect_gte(three$loglik, two$loglik - 1e-6)
})

test_that("the summary reports the search: starts, recipes, rounds and who reached the best", {
  fit <- outlier_fit$value
  st <- fit$starts
  expect_true(all(c("kind", "recipe", "round", "explored", "refined", "best") %in% names(st)))
  at <- !is.na(st$refined) & st$refined >= fit$loglik - 1e-8 * abs(fit$loglik)
  expect_identical(st$best, at)
  expect_identical(fit$n_best, sum(at))
  expect_identical(fit$search$best_recipes, length(unique(st$recipe[at])))
  expect_identical(fit$search$rounds, max(st$round))
  # every later round opens with moves from the best fit so far
  if (fit$search$rounds > 1L)
    expect_true(all(st$recipe[st$round > 1L] %in%
                      c("split-merge", "perturbation", "segments", "random cuts")))
  out <- capture.output(print(summary(fit)))
  line <- grep("^Starts:", out, value = TRUE)
  expect_match(line, sprintf("^Starts: %d explored \\(%d recipes, %d rounds?\\), %d taken to convergence; %d starts from %d recipes? reached the best log-likelihood$",
                             nrow(st), length(unique(st$recipe)), max(st$round),
                             sum(!is.na(st$refined)), sum(at), length(unique(st$recipe[at]))))
})

test_that("the adaptive search is repeatable given the seed, whatever the caller's random stream", {
  d <- outlier_series(200)
  a <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 3, seed = 5))
  set.seed(99); runif(3)
  b <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 3, seed = 5))
  expect_identical(a$starts, b$starts)
  expect_identical(a$theta, b$theta)
  # a given nstart is a fixed search of that many starts, in rounds too
  f <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 3, seed = 5, nstart = 15))
  expect_identical(nrow(f$starts), 15L)
  expect_gt(max(f$starts$round), 1L)
  expect_false(f$search$adaptive)
})

test_that("on a series with one clear maximum the search stops after one round of moves", {
  d <- sim_counts(200, matrix(c(0.9, 0.1, 0.1, 0.9), 2), c(0.5, 0.5), c(2, 12), 0.4, 1, 1)
  fit <- suppressWarnings(poisson_hmm(y ~ x, d, nstates = 2, seed = 1))
  expect_identical(fit$search$rounds, 2L)
  # fewer starts than the fixed search would take, all at the one maximum
  expect_lt(fit$search$starts, tavrel:::default_nstart(2L, 200L))
  expect_true(all(fit$starts$best))
  expect_false(fit$search$budget_out)
})

close_states <- function(seed) {
  tpm <- matrix(0.125, 3, 3)
  diag(tpm) <- 0.75
  sim_counts(100, tpm, rep(1 / 3, 3), c(3, 6, 10), 0.3, 1, seed)
}

test_that("on a short series with close maxima the default reaches the long search's maximum", {
  # (seed 33: the maximum at -248.19 is reached by many starts of several
  # recipes and confirmed by the third round; the highest, 0.25 above it,
  # only in later rounds, by a fresh start and a perturbation of the other)
  for (seed in c(6, 33)) {
    d <- close_states(seed)
    ref <- suppressWarnings(poisson_hmm(y ~ x, d, nstates = 3, nstart = 40, seed = 1,
                                        control = list(nrefine = 40)))
    # the deterministic starts alone stop lower
    two <- suppressWarnings(poisson_hmm(y ~ x, d, nstates = 3, nstart = 2))
    expect_lt(two$loglik, ref$loglik - 0.1, label = paste("seed", seed))
    fit <- suppressWarnings(poisson_hmm(y ~ x, d, nstates = 3, seed = 1))
    expect_gte(fit$loglik, ref$loglik - 1e-8 * abs(ref$loglik), label = paste("seed", seed))
    expect_gt(fit$search$rounds, 1L)
  }
})

test_that("when only one start reaches the best, the fit warns that the maximum may not be global", {
  # the quantile and k-means starts stop more than 4 units below the long
  # search's maximum, given as the first start
  d <- close_states(3)
  ref <- suppressWarnings(poisson_hmm(y ~ x, d, nstates = 3, nstart = 40, seed = 1,
                                      control = list(nrefine = 40)))
  two <- suppressWarnings(poisson_hmm(y ~ x, d, nstates = 3, nstart = 2))
  expect_lt(two$loglik, ref$loglik - 1)
  r <- quiet(poisson_hmm(y ~ x, d, nstates = 3, nstart = 3, start = ref))
  expect_equal(r$value$loglik, ref$loglik, tolerance = 1e-8)
  expect_identical(r$value$search$n_best, 1L)
  expect_true(any(grepl("only one of the 3 starts taken to convergence reached the best log-likelihood: the maximum may not be global", r$warnings)))
  # and the summary says how few reached it
  expect_output(print(summary(r$value)), "; 1 start from 1 recipe reached the best log-likelihood")
})

test_that("a zero-heavy series with more states than it can fill fits without errors or stray warnings", {
  y <- integer(200)
  y[c(5, 6, 99, 159, 174, 180)] <- c(1, 1, 1, 1, 1, 2)
  # (twelve starts are enough to meet one whose refinement breaks down: a
  # state's mean underflows to 0 and its derivatives are NaN)
  r <- quiet(poisson_hmm(y ~ 1, nstates = 4, seed = 3, nstart = 12))
  expect_true(is.finite(r$value$loglik))
  # one state is glm's fit: four can only do better
  expect_gt(r$value$loglik, as.numeric(logLik(glm(y ~ 1, family = poisson))))
  expect_false(any(grepl("NaNs produced", r$warnings)))
})
