# The conventions of glm() that the fit follows: na.exclude padding,
# weights = NULL, and the deviance, residual df and AIC that drop1() and
# step() are built on, checked against fits made by hand.

glm_data <- function(T = 150, seed = 7) {
  d <- sim_counts(T, matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE), c(0.5, 0.5),
                  c(2, 8), 0.4, nseq = 1, seed = seed)
  d$id <- NULL
  d
}

test_that("na.exclude pads fitted values, residuals, predictions and paths as glm does", {
  d <- glm_data()
  d$y[3] <- NA
  d$x[7] <- NA
  fe <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, na.action = na.exclude,
                                     seed = 1))
  fo <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, na.action = na.omit,
                                     seed = 1))
  g <- glm(y ~ x, family = poisson, data = d, na.action = na.exclude)
  holes <- unname(which(is.na(fitted(g))))
  expect_identical(holes, c(3L, 7L))
  outputs <- list(
    fitted = function(f) fitted(f),
    pseudo = function(f) residuals(f),
    pearson = function(f) residuals(f, type = "pearson"),
    response = function(f) residuals(f, type = "response"),
    state = function(f) predict(f, type = "state"),
    viterbi = function(f) decode(f))
  for (nm in names(outputs)) {
    pe <- outputs[[nm]](fe)
    po <- outputs[[nm]](fo)
    expect_identical(length(pe), nrow(d), info = nm)
    expect_identical(which(is.na(pe)), holes, info = nm)
    expect_identical(as.vector(pe[-holes]), as.vector(po), info = nm)
  }
  r <- residuals(fe, type = "forecast")
  ro <- residuals(fo, type = "forecast")
  for (a in c("lower", "upper")) {
    expect_identical(which(is.na(attr(r, a))), holes)
    expect_identical(attr(r, a)[-holes], attr(ro, a))
  }
  for (type in c("posterior", "filtered", "link")) {
    p <- predict(fe, type = type)
    expect_identical(dim(p), c(nrow(d), 2L))
    expect_true(all(is.na(p[holes, ])))
    expect_equal(unname(p[-holes, ]), unname(predict(fo, type = type)))
  }
  # na.omit leaves the rows out, as glm's does
  expect_length(fitted(fo), nrow(d) - 2L)
  # the plots show the fitted rows
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot(fe))
})

test_that("weights = NULL is no weights; any other weights are refused", {
  d <- glm_data(100)
  ref <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1)
  w <- NULL
  for (fit in list(poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1, weights = NULL),
                   poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1, weights = w)))
    expect_identical(coef(fit), coef(ref))
  d$one <- 1
  for (e in list(quote(weights <- one), quote(weights <- rep(1, 100)), quote(weights <- nothere))) {
    cl <- quote(poisson_hmm(y ~ x, data = d, nstates = 2))
    cl$weights <- e[[3]]
    expect_error(eval(cl), "`weights` are not supported.*use `offset`", info = deparse(e))
  }
})

test_that("deviance, residual df and extractAIC follow logLik", {
  d <- glm_data(100)
  fit <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1)
  ll <- logLik(fit)
  expect_identical(deviance(fit), -2 * as.numeric(ll))
  expect_identical(df.residual(fit), nobs(fit) - attr(ll, "df"))
  expect_equal(extractAIC(fit), c(attr(ll, "df"), AIC(fit)))
  expect_equal(extractAIC(fit, k = log(nobs(fit)))[2], BIC(fit))
  expect_error(extractAIC(fit, scale = 1), "`scale`.*has none, so it must be 0")
  expect_error(deviance(fit, 1), "does not use the argument")
  expect_error(nobs(fit, use.fallback = NA), "`use.fallback` must be TRUE or FALSE")
})

test_that("drop1 and step refit each candidate and agree with fits made by hand", {
  d <- glm_data()
  fit <- poisson_hmm(y ~ x + z, data = d, nstates = 2, nstart = 2, seed = 1)
  no_z <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1)
  no_x <- poisson_hmm(y ~ z, data = d, nstates = 2, nstart = 2, seed = 1)
  dr <- drop1(fit, test = "Chisq")
  expect_identical(rownames(dr), c("<none>", "x", "z"))
  expect_equal(dr$AIC, c(AIC(fit), AIC(no_x), AIC(no_z)))
  a <- anova(no_z, fit)
  expect_equal(dr["z", "LRT"], a$Chisq[2])
  expect_equal(dr["z", "Pr(>Chi)"], a$`Pr(>Chisq)`[2])
  # x drives the simulated means, z is noise: step drops z and keeps x
  st <- step(fit, trace = 0)
  expect_identical(attr(terms(st), "term.labels"), "x")
  expect_equal(logLik(st), logLik(no_z))
  expect_identical(as.character(st$anova$Step), c("", "- z"))

  # a state-specific term leaves `specific` with it
  fs <- poisson_hmm(y ~ x + z, data = d, nstates = 2, specific = ~ 1 + x, nstart = 2, seed = 1)
  expect_identical(update(fs, . ~ . - x, evaluate = FALSE)$specific, ~1)
  expect_identical(deparse(update(fs, . ~ . - z, evaluate = FALSE)$specific), "~1 + x")
  ds <- drop1(fs)
  expect_identical(ds["x", "Df"], 2)
  expect_equal(ds["x", "AIC"], AIC(no_x))

  # a design-array fit has no terms to drop
  fa <- poisson_hmm_fit(fit$y, fit$xdes, nstart = 1, seed = 1)
  expect_error(drop1(fa), "design array and has no model terms")
  expect_error(update(fa, . ~ . - x), "cannot change a fit from poisson_hmm_fit")
  fst <- poisson_hmm(y ~ x + z, data = d, nstates = 2, start = fit)
  expect_error(drop1(fst), "refit it without \\(update\\(fit, start = NULL\\)\\)")
  expect_equal(logLik(update(fa, nstart = 2)), logLik(fa), tolerance = 1e-8)
})
