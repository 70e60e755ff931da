# The formula interface behaves like glm()'s: data optional, subset,
# na.action, y ~ ., offsets in both forms, a start, and errors that name what
# is wrong.

two_state_data <- function(T = 120, seed = 3) {
  set.seed(seed)
  s <- rep(rep(1:2, each = 15), length.out = T)
  x <- round(stats::rnorm(T), 3)
  e <- round(stats::runif(T, 1, 3), 3)
  y <- stats::rpois(T, e * exp(c(0.5, 2)[s] + 0.3 * x))
  data.frame(y = y, x = x, e = e, g = rep(1:2, each = T / 2))
}

same_fit <- function(a, b) {
  expect_equal(coef(a), coef(b), tolerance = 1e-6)
  expect_equal(logLik(a), logLik(b), tolerance = 1e-10)
}

test_that("the ways of giving the same model give the same fit", {
  d <- two_state_data()
  ref <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1)

  # variables from the formula's environment
  y <- d$y; x <- d$x
  same_fit(poisson_hmm(y ~ x, nstates = 2, nstart = 2, seed = 1), ref)

  # y ~ . takes every column but the sequence labels
  with_id <- poisson_hmm(y ~ ., data = d[c("y", "x", "g")], nstates = 2, nstart = 2, id = "g",
                         seed = 1)
  expect_identical(names(coef(with_id, "regression")), c("(Intercept):state1", "(Intercept):state2", "x"))
  same_fit(with_id, poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = d$g, seed = 1))
  # id as a bare column name, looked up in data as subset and offset are;
  # a string held in a variable still names a column
  bare <- poisson_hmm(y ~ ., data = d[c("y", "x", "g")], nstates = 2, nstart = 2, id = g, seed = 1)
  expect_identical(names(coef(bare, "regression")), names(coef(with_id, "regression")))
  same_fit(bare, with_id)
  col <- "g"
  same_fit(poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = col, seed = 1), with_id)

  # subset is evaluated in data, and subsets the id and the time index too
  # (a short series: a transition probability may sit on the boundary)
  sub <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, subset = g == 2,
                                      id = "g", seed = 1))
  same_fit(sub, suppressWarnings(poisson_hmm(y ~ x, data = d[d$g == 2, ], nstates = 2, nstart = 2,
                                             seed = 1)))
  sb <- suppressWarnings(poisson_hmm(VanKilled ~ law, data = Seatbelts, nstates = 2, nstart = 2,
                                     subset = seq_len(nrow(Seatbelts)) > 12))
  expect_identical(sb$time, as.numeric(stats::time(Seatbelts))[-(1:12)])

  # offset argument, offset() term, or both adding up
  arg <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, offset = log(e), seed = 1)
  same_fit(arg, poisson_hmm(y ~ x + offset(log(e)), data = d, nstates = 2, nstart = 2, seed = 1))
  same_fit(poisson_hmm(y ~ x + offset(log(e)), data = d, nstates = 2, nstart = 2, offset = log(e),
                       seed = 1),
           poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, offset = 2 * log(e), seed = 1))
  expect_false(isTRUE(all.equal(coef(arg), coef(ref))))
})

test_that("NA handling: gaps by default, rows dropped with a warning by na.omit", {
  d <- two_state_data()
  d$y[c(10, 11)] <- NA
  d$x[11] <- NA                       # at a missing count: allowed
  gap <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1)
  expect_identical(c(length(gap$y), gap$nobs), c(120L, 118L))

  d$x[40] <- NA                       # at an observed count: not allowed by default
  expect_error(poisson_hmm(y ~ x, data = d, nstates = 2), "'x' in rows 40", fixed = TRUE)
  expect_warning(om <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, na.action = na.omit,
                                   seed = 1),
                 "dropped 3 rows with NA values.*breaks the time spacing")
  expect_identical(length(om$y), 117L)
  expect_identical(as.integer(om$na.action), c(10L, 11L, 40L))
  same_fit(om, suppressWarnings(poisson_hmm(y ~ x, data = stats::na.omit(d), nstates = 2, nstart = 2,
                                            seed = 1)))
  expect_error(poisson_hmm(y ~ x, data = d, nstates = 2, na.action = "na.fail"), "missing values")
})

test_that("a start is taken from a fit or a list, and checked", {
  d <- two_state_data()
  ref <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1)
  again <- poisson_hmm(y ~ x, data = d, nstates = 2, start = ref)
  expect_identical(nrow(again$starts), 1L)
  expect_equal(logLik(again), logLik(ref), tolerance = 1e-10)
  # named coefficients are matched by name
  lst <- list(tpm = ref$tpm, coefficients = rev(coef(ref, "regression")))
  expect_equal(logLik(poisson_hmm(y ~ x, data = d, nstates = 2, start = lst)), logLik(ref),
               tolerance = 1e-10)
  more <- poisson_hmm(y ~ x, data = d, nstates = 2, start = ref, nstart = 3, seed = 1)
  expect_identical(more$starts$kind[1], "given")
  expect_identical(nrow(more$starts), 3L)

  cases <- list(
    list(list(tpm = diag(3), coefficients = 1:3), "`start$tpm` must be a 2 x 2 transition matrix"),
    list(list(tpm = diag(2), coefficients = 1), "`start$coefficients` must be 3 finite numbers"),
    list(list(tpm = diag(2), coefficients = c(a = 1, b = 2, x = 3)), "lacks '(Intercept):state1'"),
    list(list(tpm = diag(2), coefficients = 1:3, beta = 1), "unknown `start` entry: beta"),
    list(list(tpm = diag(2)), "needs both tpm and coefficients"),
    list(list(tpm = diag(2), coefficients = 1:3, delta = c(2, -1)), "`start$delta` must be a probability"),
    list("ref", "`start` must be a \"count_hmm\" fit or a list")
  )
  cases <- c(cases, list(
    list(list(tpm = matrix(c(0.5, 0.2, 0.5, 0.7), 2), coefficients = 1:3), "row 2 sums to 0.9"),
    list(list(tpm = matrix(c(1.1, 0, -0.1, 1), 2), coefficients = 1:3), "entry [1, 2] is negative (-0.1)"),
    list(list(tpm = matrix(c(1, NA, 0, 1), 2), coefficients = 1:3), "entry [2, 1] is NA"),
    list(list(tpm = diag(2), coefficients = 1:3, delta = c(0.5, 0.6)), "its entries sum to 1.1")))
  for (cs in cases)
    expect_error(poisson_hmm(y ~ x, data = d, nstates = 2, start = cs[[1]]), cs[[2]], fixed = TRUE)
  expect_error(poisson_hmm(y ~ x, data = d, nstates = 3, start = ref),
               "`start` is a fit with 2 states, but this model has 3", fixed = TRUE)
  expect_error(poisson_hmm(y ~ x, data = d, nstates = 2, delta = c(0.5, 0.5),
                           start = c(lst, list(delta = c(0.5, 0.5)))), "give one of them")
})

test_that("errors name what is wrong", {
  d <- two_state_data(40)
  d$e[5] <- NA
  cases <- list(
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, weights = e)), "`weights` are not supported"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, offset = log(e))),
         "the offset is NA at observed counts (rows 5)"),
    list(quote(poisson_hmm(y ~ x + I(2 * x), data = d, nstates = 2)),
         "'I(2 * x)' is a linear combination of the other columns"),
    list(quote(poisson_hmm(y ~ 0 + x, data = d, nstates = 2)),
         "`specific` asks for a state-specific intercept (its default is ~ 1) but the model has none; use specific = ~ 0"),
    list(quote(poisson_hmm(factor(y) ~ x, data = d, nstates = 2)), "got a factor"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = factor(2))), "got a factor"),
    list(quote(poisson_hmm(y ~ ., nstates = 2)), "`.` in the formula needs `data`"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, id = 1:3)),
         "`id` must have one value per row of the data (40), got 3"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, subset = y < 0)), "no rows are left to fit (after `subset`)"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, na.action = 3)), "`na.action` must be a function"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, na.action = "nothing")),
         "`na.action` names no function: 'nothing'"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, na.action = function(f) f[0, ])),
         "`na.action` left no rows to fit"),
    list(quote(poisson_hmm(~ x, data = d, nstates = 2)), "`formula` must be a two-sided formula"),
    list(quote(poisson_hmm(y ~ x, data = d[0, ], nstates = 2)), "`data` has no rows"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, specific = y ~ x)),
         "`specific` must be a one-sided formula"),
    list(quote(poisson_hmm(y - 1 ~ x, data = d, nstates = 2)),
         "the response 'y - 1' must be non-negative whole-number counts, but row"),
    list(quote(poisson_hmm(y ~ x, data = inf, nstates = 2, id = replace(g, 4, NA))),
         "`id` is NA in rows 4"),
    list(quote(poisson_hmm(y ~ x, data = d, nstates = 2, id = nothere)),
         "`id` (nothere) is neither a column of `data` nor a variable"),
    list(quote(poisson_hmm(y ~ x, data = inf, nstates = 2)),
         "'x' is infinite at observed counts (rows 9, 12)"),
    list(quote(poisson_hmm(y ~ log(e), data = inf, nstates = 2)),
         "'log(e)' is infinite at observed counts (rows 3)"),
    list(quote(poisson_hmm(y ~ 1, data = inf, nstates = 2, offset = log(e))),
         "the offset 'log(e)' (argument 'offset') is infinite at observed counts (rows 3)"),
    list(quote(poisson_hmm(y ~ offset(log(e)), data = inf, nstates = 2)),
         "the offset term 'offset(log(e))' is infinite at observed counts (rows 3)"),
    list(quote(poisson_hmm_fit(d$y, xa, offset = off)),
         "`xdes[2, 1, 6]` is Inf at time point 6, whose count is observed"),
    list(quote(poisson_hmm_fit(d$y, array(1, c(1, 2, 40)), offset = off)),
         "`offset[4]` is -Inf at time point 4, whose count is observed")
  )
  inf <- d
  inf$e[c(3, 5)] <- 0
  inf$y[5] <- NA                      # never read at a missing count
  inf$x[c(9, 12)] <- c(Inf, -Inf)
  xa <- array(1, c(2, 2, 40))
  xa[2, 1, 6] <- Inf
  off <- replace(numeric(40), 4, -Inf)
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
