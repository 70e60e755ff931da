library(tavrel)

d <- sim_counts(300, matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE), c(0.5, 0.5),
                c(2, 8), 0.3, nseq = 10, seed = 1)
fit0 <- poisson_hmm(y ~ 1, data = d, nstates = 2, nstart = 2, id = "id")
fit1 <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "id")
fit2 <- poisson_hmm(y ~ x + z, data = d, nstates = 2, nstart = 2, id = "id")
one <- poisson_hmm(y ~ x, data = d, nstates = 1, id = "id")

test_that("anova orders nested fits by df and tests each against the one before", {
  a <- anova(fit2, fit0, fit1)
  expect_s3_class(a, c("anova", "data.frame"))
  expect_identical(rownames(a), c("fit0", "fit1", "fit2"))
  fits <- list(fit0, fit1, fit2)
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), 1)
  df <- vapply(fits, function(f) attr(logLik(f), "df"), 1)
  expect_equal(a$Df, df)
  expect_equal(a$logLik, ll)
  expect_equal(a$AIC, vapply(fits, AIC, 1))
  expect_equal(a$BIC, vapply(fits, BIC, 1))
  chisq <- 2 * diff(ll)
  expect_equal(a$Chisq, c(NA, chisq))
  expect_equal(a$`Chi Df`, c(NA, 1, 1))
  expect_equal(a$`Pr(>Chisq)`, c(NA, pchisq(chisq, 1, lower.tail = FALSE)))
  # x drives the simulated means, z is noise
  expect_lt(a$`Pr(>Chisq)`[2], 1e-6)
  expect_gt(a$`Pr(>Chisq)`[3], 0.01)
  heading <- paste(attr(a, "heading"), collapse = "")
  expect_match(heading, "2 states, 300 observed counts")
  expect_match(heading, "fit2: y ~ x + z", fixed = TRUE)
  out <- capture.output(print(a))
  expect_match(out, "^fit1 ", all = FALSE)

  single <- anova(fit1)
  expect_identical(dim(single), c(1L, 7L))
  expect_true(all(is.na(single[, c("Chisq", "Chi Df", "Pr(>Chisq)")])))
})

test_that("anova refuses fits that cannot be compared, saying why", {
  d_other <- d
  d_other$y[5] <- d_other$y[5] + 1L
  d_na <- d
  d_na$y[5] <- NA
  other <- poisson_hmm(y ~ x, data = d_other, nstates = 2, nstart = 2, id = "id")
  with_na <- poisson_hmm(y ~ x, data = d_na, nstates = 2, nstart = 2, id = "id")
  no_id <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2)
  fixed <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "id", delta = c(0.5, 0.5))
  fixed2 <- poisson_hmm(y ~ x + z, data = d, nstates = 2, nstart = 2, id = "id",
                        delta = c(0.2, 0.8))
  cases <- list(
    list(quote(anova(one, fit1)), "different numbers of states (one: 1, fit1: 2)"),
    list(quote(anova(one, fit1)), "no chi-square reference"),
    list(quote(anova(one, fit1)), "compare_nstates()"),
    list(quote(anova(fit1, other)), "different data (other counts)"),
    list(quote(anova(fit1, with_na)), "different data (other missing counts)"),
    list(quote(anova(fit1, no_id)), "different data (other sequences (`id`))"),
    list(quote(anova(fit1, fixed)), "fixed fixed the initial distribution and fit1 estimated it"),
    list(quote(anova(fixed, fixed2)), "different values"),
    list(quote(anova(fit1, 3)), "but `3` is a numeric vector"),
    list(quote(anova(fit0, fit1, test = "Chisq")), "does not use `test`"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})

test_that("anova warns about fits that did not converge or miss their maximum", {
  stalled <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "id",
                                          control = list(lm_maxit = 0)))
  expect_false(stalled$converged)
  expect_warning(anova(fit0, stalled), "stalled did not converge")
  # a larger model whose fit fell short of its maximum
  short <- fit2
  short$loglik <- fit1$loglik - 1
  expect_warning(a <- anova(fit1, short), "lower log-likelihood")
  expect_true(is.na(a$`Pr(>Chisq)`[2]))
})

test_that("compare_nstates tabulates the criteria of fits from a formula, a fit or a list", {
  cmp <- compare_nstates(y ~ x, nstates = 1:2, nstart = 2, data = d, id = "id")
  expect_s3_class(cmp, c("compare_nstates", "data.frame"))
  fits <- attr(cmp, "fits")
  expect_identical(names(fits), c("1", "2"))
  expect_identical(cmp$nstates, 1:2)
  expect_equal(fits[["2"]]$loglik, fit1$loglik)
  expect_equal(fits[["1"]]$loglik, one$loglik)
  expect_equal(cmp$logLik, c(one$loglik, fit1$loglik))
  expect_equal(cmp$AIC, c(AIC(one), AIC(fit1)))
  expect_equal(cmp$BIC, c(BIC(one), BIC(fit1)))
  expect_identical(cmp$df, c(one$df, fit1$df))
  expect_true(all(cmp$converged))
  # two well separated states: both criteria choose them
  expect_identical(attr(cmp, "best"), c(AIC = 2L, BIC = 2L))
  expect_identical(fits[["2"]]$call$nstates, 2L)
  out <- capture.output(print(cmp))
  expect_match(out[grepl("^2 ", out)], "\\*.*\\*")
  expect_false(any(grepl("\\*", out[grepl("^1 ", out)])))

  from_fit <- compare_nstates(fit1, nstates = 1:2)
  expect_identical(attr(from_fit, "fits")[["2"]], fit1)
  expect_equal(from_fit$logLik, cmp$logLik)
  # arguments given with a fit replace those of its call
  more <- compare_nstates(fit1, nstates = 2, nstart = 3)
  expect_identical(attr(more, "fits")[[1]]$call$nstart, 3)
  fixed <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "id", delta = c(0.5, 0.5))
  freed <- compare_nstates(fixed, nstates = 1:2, delta = NULL)
  expect_equal(freed$logLik, cmp$logLik)

  from_list <- compare_nstates(list(two = fit1, single = one))
  expect_identical(rownames(from_list), c("single", "two"))
  expect_equal(from_list$AIC, cmp$AIC)
})

test_that("compare_nstates says which fit a warning or an error comes from", {
  # (a boundary entry is a note, not a warning: a refinement cut short warns)
  expect_warning(expect_warning(
    compare_nstates(VanKilled ~ law, nstates = 1:2, data = Seatbelts, nstart = 1, control = list(lm_maxit = 0)),
    "^nstates = 2: the fit did not converge"), "^nstates = 2: .*singular")
  expect_error(compare_nstates(y ~ x, nstates = 1:2, data = d, control = list(em_maxit = -1)),
               "the fit with nstates = 2 failed: ")
})

test_that("compare_nstates refuses what it cannot use", {
  design <- poisson_hmm_fit(d$y, fit1$xdes)
  fixed <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "id", delta = c(0.5, 0.5))
  started <- poisson_hmm(y ~ x, data = d, nstates = 2, id = "id", start = fit1)
  cases <- list(
    list(quote(compare_nstates(y ~ x, nstates = 1:2, data = d, delta = c(0.5, 0.5))), "`delta` cannot be passed"),
    list(quote(compare_nstates(y ~ x, nstates = 1:2, data = d, start = fit1)), "`start` cannot be passed"),
    list(quote(compare_nstates(y ~ x, nstates = c(1, 1), data = d)), "holds 1 twice"),
    list(quote(compare_nstates(fixed, nstates = 1:2)), "pass delta = NULL"),
    list(quote(compare_nstates(started, nstates = 1:2)), "pass start = NULL"),
    list(quote(compare_nstates(y ~ x, nstates = 0:1, data = d)), "`nstates` must be whole numbers >= 1"),
    list(quote(compare_nstates(y ~ x, nstates = "2", data = d)), "`nstates` must be whole numbers >= 1"),
    list(quote(compare_nstates(list(fit1, one), nstates = 1:2)), "`nstates` is not used"),
    list(quote(compare_nstates(list(fit1, one), seed = 1)), "does not use the argument `seed`"),
    list(quote(compare_nstates(list(fit1, no_data <- poisson_hmm(y ~ x, data = d[-1, ], nstates = 1)))),
         "fit 2 and fit 1 were fitted to different data"),
    list(quote(compare_nstates(fit1, nstates = 1:2, 3)), "must be named"),
    list(quote(compare_nstates(design, nstates = 1:2)), "poisson_hmm_fit()"),
    list(quote(compare_nstates(d)), "`x` must be a model formula"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
})
