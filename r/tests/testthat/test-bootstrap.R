# The parametric bootstrap on a small, fast model.

boot_fit <- function(T = 200, seed = 3) {
  set.seed(seed)
  s <- rep(rep(1:2, c(25, 15)), length.out = T)
  x <- cos(seq_len(T) / 7)
  d <- data.frame(y = rpois(T, exp(c(0.7, 2.1)[s] + 0.3 * x)), x = x)
  d$y[c(10, 120)] <- NA
  suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 2, seed = 1))
}
# made once: the tests below only read it
boot_base <- boot_fit()

test_that("the bootstrap returns aligned replicates, percentile intervals and a spread like the fit's", {
  fit <- boot_base
  bt <- bootstrap(fit, B = 40, seed = 1)
  expect_s3_class(bt, "poisson_hmm_boot")
  nm <- c("tpm[1,1]", "tpm[1,2]", "tpm[2,1]", "tpm[2,2]", names(fit$beta),
          "delta[1]", "delta[2]")
  expect_identical(colnames(bt$estimates), nm)
  expect_identical(dim(bt$estimates), c(40L, length(nm)))
  expect_identical(bt$status, rep("converged", 40))
  expect_identical(bt$failed, c(error = 0L, `not converged` = 0L))
  expect_equal(rowSums(bt$estimates[, 1:2]), rep(1, 40))
  expect_identical(unname(bt$original[names(fit$coefficients)]), unname(fit$coefficients))

  # The replicates are centred on the fit and spread about as its standard
  # errors say: well separated states at T = 200, where the Wald errors are
  # sound; 40 replicates pin a standard deviation to about 11%.
  reg <- names(fit$beta)
  boot_se <- apply(bt$estimates[, reg], 2, sd)
  ratio <- boot_se / sqrt(diag(fit$vcov))[reg]
  expect_true(all(ratio > 0.6 & ratio < 1.6), info = paste(format(ratio), collapse = " "))
  expect_lt(max(abs(colMeans(bt$estimates[, reg]) - fit$beta) / boot_se), 1.5)

  # The same series refitted from the fitted parameters alone: the default
  # search, which includes that start, never ends lower.
  b1 <- bootstrap(fit, B = 40, seed = 1, nstart = 1)
  expect_true(all(bt$loglik >= b1$loglik - 1e-8 * abs(b1$loglik)))
  expect_identical(b1$nstart, 1L)
  expect_gt(bt$nstart, 1L)

  ci <- confint(bt)
  expect_identical(dimnames(ci), list(nm, c("2.5 %", "97.5 %")))
  expect_true(all(ci[, 1] <= bt$original + 1e-12 | ci[, 2] >= bt$original - 1e-12))
  expect_true(all(ci[1:4, ] >= 0 & ci[1:4, ] <= 1))
  ci90 <- confint(bt, c("tpm[1,2]", reg[1]), level = 0.9)
  expect_identical(dimnames(ci90), list(c("tpm[1,2]", reg[1]), c("5 %", "95 %")))
  expect_true(all(ci90[, 1] >= ci[c("tpm[1,2]", reg[1]), 1] &
                    ci90[, 2] <= ci[c("tpm[1,2]", reg[1]), 2]))
  expect_identical(confint(bt, 2), confint(bt, "tpm[1,2]"))
  expect_output(print(bt), "Parametric bootstrap of a 2-state Poisson hidden Markov model: 40 replicates")
  expect_output(print(bt), "40 converged")
})

test_that("a refit with its states in another order is relabelled to the fit's", {
  set.seed(6)
  T <- 150
  s <- rep(rep(1:3, c(20, 15, 10)), length.out = T)
  x <- rnorm(T)
  d <- data.frame(y = rpois(T, exp(c(0.3, 1.5, 2.6)[s] + c(0.2, -0.3, 0.1)[s] * x)), x = x)
  fit <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 3, specific = ~ x, nstart = 4,
                                      seed = 1))
  align <- tavrel:::state_aligner(fit)
  perm <- c(3L, 1L, 2L)                 # refit state a is the fit's state perm[a]
  inv <- order(perm)
  K <- length(fit$beta)
  # the fit's coefficients moved to the states they would have in the refit
  beta <- fit$beta
  names_now <- names(beta)
  refit_beta <- beta
  for (j in c("(Intercept)", "x")) {
    at <- paste0(j, ":state", 1:3)
    refit_beta[at] <- beta[at][perm]
  }
  r <- list(tpm = unname(fit$tpm[perm, perm]), beta = unname(refit_beta),
            delta = unname(fit$delta[perm]))
  a <- align(r)
  expect_identical(a$perm, inv)
  expect_identical(a$tpm, unname(fit$tpm))
  expect_identical(a$beta, unname(fit$beta))
  expect_identical(a$delta, unname(fit$delta))
  # the fit itself stays as it is
  expect_identical(align(list(tpm = fit$tpm, beta = unname(beta), delta = fit$delta))$perm, 1:3)
})

test_that("refits that fail or do not converge are counted and reported, not dropped", {
  fit <- boot_base
  # Room for the series of 5 replicates but not for a refit's expectation
  # pass: every refit stops with an error.
  bt <- bootstrap(fit, B = 5, seed = 1, control = list(max_memory = 4e4))
  expect_identical(bt$status, rep("error", 5))
  expect_identical(bt$failed, c(error = 5L, `not converged` = 0L))
  expect_true(all(is.na(bt$estimates)))
  expect_match(bt$messages, "the expectation pass would need")
  expect_true(all(is.na(confint(bt))))
  expect_output(print(bt), "0 converged, 5 failed with an error")
  expect_output(print(bt), "no refit converged")

  # One refinement step is too few to converge: the estimates are kept.
  bt2 <- bootstrap(fit, B = 4, seed = 1, control = list(lm_maxit = 0, em_maxit = 1))
  expect_identical(bt2$failed, c(error = 0L, `not converged` = 4L))
  expect_identical(bt2$status, rep("not converged", 4))
  expect_false(anyNA(bt2$estimates))
  expect_false(anyNA(bt2$messages))
  expect_output(print(bt2), "4 did not converge (left out of the intervals)", fixed = TRUE)
})

test_that("the bootstrap is repeatable and the same sequentially and through future", {
  fit <- boot_base
  # nstart = 6 adds a random start to every refit, drawn from its own seed
  b1 <- bootstrap(fit, B = 6, seed = 11, nstart = 6)
  expect_identical(bootstrap(fit, B = 6, seed = 11, nstart = 6)$estimates, b1$estimates)
  expect_identical(attr(simulate(fit, seed = 11), "seed"), b1$seed)
  set.seed(2); b2 <- bootstrap(fit, B = 3); after <- runif(1)
  set.seed(2); expect_identical(bootstrap(fit, B = 3)$estimates, b2$estimates)
  set.seed(3); bootstrap(fit, B = 2, seed = 4); x <- runif(1)
  set.seed(3); expect_identical(runif(1), x)

  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  bp <- bootstrap(fit, B = 6, seed = 11, nstart = 6)
  for (f in c("estimates", "status", "loglik", "messages", "warnings", "intervals", "seed"))
    expect_identical(bp[[f]], b1[[f]], info = f)
})

test_that("bootstrap arguments are checked before any work", {
  fit <- boot_base
  cases <- list(
    list(list(fit = 1), "`fit` must be a \"count_hmm\" fit"),
    list(list(fit = fit, B = 0), "`B` must be a single whole number >= 1, got 0"),
    list(list(fit = fit, B = 2.5), "`B` must be a single whole number >= 1"),
    list(list(fit = fit, level = 1), "`level` must be a single number strictly between 0 and 1, got 1"),
    list(list(fit = fit, level = NA), "`level` must be a single number strictly between 0 and 1"),
    list(list(fit = fit, nstart = 0), "`nstart` must be a single whole number >= 1"),
    list(list(fit = fit, control = list(tol = 1)), "unknown `control` setting(s): tol"),
    list(list(fit = fit, control = 3), "`control` must be a list of settings"),
    list(list(fit = fit, seed = "a"), "`seed` must be NULL or a single whole number"),
    # 200 time points of 4e5 series: beyond the default 2 GiB
    list(list(fit = fit, B = 4e5), "`B` = 400000 simulated series of 200 time points would need about"),
    list(list(fit = fit, B = 2, extra = 1), "unused argument")
  )
  for (cs in cases)
    expect_error(do.call(bootstrap, cs[[1]]), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  bt <- bootstrap(fit, B = 2, seed = 1)
  expect_error(confint(bt, "tpm[3,1]"), "`parm` names no parameter of the bootstrap: 'tpm[3,1]'",
               fixed = TRUE)
  expect_error(confint(bt, 0), "`parm` must be parameter names or positions in 1..9", fixed = TRUE)
  expect_error(confint(bt, level = 2), "`level` must be")
  expect_error(confint(bt, method = "bca"), "confint() does not use the argument `method`",
               fixed = TRUE)
  expect_error(print(bt, 3, 4), "print() does not use the argument `4` (unnamed)", fixed = TRUE)
})
