# Fitting Poisson HMM regressions: recovery, the EM/refinement contract,
# standard errors, missing counts and several sequences, against the
# helpers' simulator and forward recursion, which share no code with the
# package.

# log mu[i, t] = sum_k xdes[k, i, t] beta[k]
design_mu <- function(xdes, beta) {
  K <- dim(xdes)[1]; N <- dim(xdes)[2]
  exp(matrix(crossprod(matrix(xdes, K), beta), N))
}

# Log-likelihood of theta = (tpm[i, 1..N-1] row by row, beta) by the
# helpers' forward recursion; a missing count has density 1 in every state.
oracle_loglik <- function(theta, y, xdes, delta) {
  N <- dim(xdes)[2]; nt <- N * (N - 1)
  m <- matrix(theta[seq_len(nt)], N, N - 1, byrow = TRUE)
  tpm <- cbind(m, 1 - rowSums(m))
  beta <- theta[-seq_len(nt)]
  forward_loglik(pois_logdens(y, log(design_mu(xdes, beta))), tpm, delta)
}

within_4se <- function(fit, truth) {
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(is.finite(se)))
  z <- (coef(fit) - truth) / se
  expect_true(all(abs(z) < 4), info = paste(names(z), round(z, 2), collapse = " "))
}

test_that("a 2-state model with shared slopes is recovered, and the fit obeys the EM and refinement contract", {
  set.seed(11)
  T <- 2500
  tpm <- matrix(c(0.92, 0.15, 0.08, 0.85), 2)
  x <- rnorm(T); z <- rbinom(T, 1, 0.4)
  s <- sim_chain(T, tpm, c(0.5, 0.5))
  beta <- c(log(2), log(9), 0.3, -0.4)
  mu <- exp(beta[s] + beta[3] * x + beta[4] * z)
  d <- data.frame(y = rpois(T, mu), x = x, z = z)
  fit <- poisson_hmm(y ~ x + z, data = d, nstates = 2, nstart = 2)

  expect_s3_class(fit, "poisson_hmm")
  expect_named(coef(fit, "regression"), c("(Intercept):state1", "(Intercept):state2", "x", "z"))
  within_4se(fit, c(tpm[1, 1], tpm[2, 1], beta))

  # EM never lowers the log-likelihood; the refinement starts from EM's
  # solution, ends with a vanishing gradient and gives up nothing.
  expect_gt(length(fit$em_trace), 2)
  expect_true(all(diff(fit$em_trace) >= -1e-9 * abs(fit$em_trace[-1])))
  expect_gte(fit$loglik, fit$em_loglik)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  expect_true(fit$converged)
  expect_equal(fit$loglik, oracle_loglik(coef(fit), d$y, fit$xdes, fit$delta),
               tolerance = 1e-10)

  # logLik carries df and nobs for AIC/BIC; df counts the EM-estimated delta.
  ll <- logLik(fit)
  expect_equal(attr(ll, "df"), 2 + 4 + 1)
  expect_equal(attr(ll, "nobs"), T)
  expect_equal(BIC(fit), -2 * fit$loglik + log(T) * 7)
  expect_equal(dim(vcov(fit)), c(6, 6))

  # fitted is the posterior mean count; predict gives probabilities and states
  p <- predict(fit, type = "posterior")
  expect_equal(dim(p), c(T, 2))
  expect_equal(rowSums(p), rep(1, T), tolerance = 1e-12)
  expect_equal(fitted(fit), rowSums(p * t(fit$mu)))
  expect_gt(mean(predict(fit, type = "state") == s), 0.85)

  out <- capture.output(summary(fit))
  expect_true(any(grepl("Pr\\(>\\|z\\|\\)", out)))
  expect_true(any(grepl("Transition probabilities", out)))
})

test_that("a 3-state model with a state-specific slope is recovered", {
  set.seed(23)
  T <- 3000
  tpm <- matrix(c(0.90, 0.05, 0.05,
                  0.05, 0.90, 0.10,
                  0.05, 0.05, 0.85), 3)
  x <- rnorm(T); w <- runif(T)
  s <- sim_chain(T, tpm, rep(1 / 3, 3))
  icpt <- log(c(1.5, 6, 18)); wslope <- c(0.8, 0, -0.6); xslope <- 0.25
  y <- rpois(T, exp(icpt[s] + wslope[s] * w + xslope * x))
  fit <- poisson_hmm(y ~ x + w, data = data.frame(y, x, w), nstates = 3, nstart = 4,
                     specific = ~ 1 + w)
  expect_named(coef(fit, "regression"),
               c(paste0("(Intercept):state", 1:3), "x", paste0("w:state", 1:3)))
  truth <- c(as.vector(t(tpm[, 1:2])), icpt, xslope, wslope)
  within_4se(fit, truth)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  expect_gte(fit$loglik, fit$em_loglik)
  expect_true(all(diff(fit$em_trace) >= -1e-9 * abs(fit$em_trace[-1])))
  # transition standard errors: the last column's from the row's covariance
  V <- vcov(fit)[1:2, 1:2]
  expect_equal(fit$tpm_se[1, 3], sqrt(sum(V)))
})

test_that("one state is a Poisson GLM", {
  set.seed(6)
  d <- data.frame(x = rnorm(300), z = runif(300))
  d$y <- rpois(300, exp(0.5 + 0.4 * d$x - 0.3 * d$z))
  fit <- poisson_hmm(y ~ x + z, data = d, nstates = 1)
  ref <- glm(y ~ x + z, family = poisson, data = d)
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-7)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(ref)))),
               tolerance = 1e-6)
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-10)
  expect_equal(attr(logLik(fit), "df"), 3)
})

test_that("standard errors agree with a numerical Hessian of the log-likelihood", {
  skip_if_not_installed("numDeriv")
  set.seed(5)
  T <- 400
  x <- rnorm(T)
  s <- sim_chain(T, matrix(c(0.9, 0.2, 0.1, 0.8), 2), c(1, 0))
  y <- rpois(T, exp(c(0.5, 2)[s] + 0.3 * x))
  fit <- poisson_hmm(y ~ x, data = data.frame(y, x), nstates = 2, nstart = 2)
  H <- numDeriv::hessian(oracle_loglik, coef(fit), y = y, xdes = fit$xdes,
                         delta = fit$delta)
  se_num <- sqrt(diag(solve(-H)))
  expect_equal(unname(sqrt(diag(vcov(fit)))), se_num, tolerance = 1e-5)
})

test_that("missing counts enter with density 1 and the chain moves through them", {
  set.seed(9)
  T <- 600
  x <- rnorm(T)
  s <- sim_chain(T, matrix(c(0.9, 0.1, 0.1, 0.9), 2), c(0.5, 0.5))
  y <- rpois(T, exp(c(0.3, 2)[s] + 0.2 * x))
  y[c(1, 50:60, 333, T)] <- NA
  x[c(55, T)] <- NA     # covariates may be missing where the count is
  fit <- poisson_hmm(y ~ x, data = data.frame(y, x), nstates = 2, nstart = 2)
  expect_equal(nobs(fit), T - 14)
  expect_equal(fit$loglik, oracle_loglik(coef(fit), y, fit$xdes, fit$delta),
               tolerance = 1e-10)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  # the posterior at a missing point is the chain's prediction, not NA
  expect_true(all(is.finite(predict(fit, type = "posterior")[50:60, ])))
  expect_true(is.na(fitted(fit)[55]))
  expect_true(is.finite(fitted(fit)[56]))
  # deleting the missing rows instead is a different model (no gap steps)
  keep <- !is.na(y)
  fit_del <- poisson_hmm(y ~ x, data = data.frame(y, x)[keep, ], nstates = 2, nstart = 2)
  expect_false(isTRUE(all.equal(fit$loglik, fit_del$loglik)))
})

test_that("several sequences sum their log-likelihoods, gradients and information", {
  set.seed(31)
  tpm <- matrix(c(0.85, 0.2, 0.15, 0.8), 2)
  make <- function(T) {
    x <- rnorm(T); s <- sim_chain(T, tpm, c(0.5, 0.5))
    data.frame(y = rpois(T, exp(c(0.5, 2.2)[s] + 0.4 * x)), x = x)
  }
  a <- make(700); b <- make(500)
  d <- rbind(cbind(a, g = "a"), cbind(b, g = "b"))
  fit <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = "g")
  expect_length(fit$seqs, 2)
  th <- coef(fit)
  xa <- fit$xdes[, , 1:700]; xb <- fit$xdes[, , 701:1200]
  la <- oracle_loglik(th, a$y, xa, fit$delta)
  lb <- oracle_loglik(th, b$y, xb, fit$delta)
  expect_equal(fit$loglik, la + lb, tolerance = 1e-10)
  expect_lt(max(abs(fit$gradient)), 1e-4)
  # the same id given as a vector; interleaved rows keep their order per id
  fit2 <- poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, id = d$g)
  expect_equal(coef(fit2), th)
  # one long sequence is a different likelihood at the same parameters
  one <- poisson_hmm_fit(d$y, fit$xdes, nstart = 2)
  expect_false(isTRUE(all.equal(oracle_loglik(th, d$y, fit$xdes, fit$delta),
                                la + lb)))
  expect_s3_class(one, "poisson_hmm")
  # the information of the joint fit is the sum over sequences; with two
  # sequences the estimated delta is interior and enters it as a parameter,
  # so the inverse agrees with a numerical Hessian over (theta, delta[1])
  expect_true(all(fit$delta > 1e-3))
  skip_if_not_installed("numDeriv")
  H <- numDeriv::hessian(function(p) {
    dl <- c(p[length(p)], 1 - p[length(p)])
    th <- p[-length(p)]
    oracle_loglik(th, a$y, xa, dl) + oracle_loglik(th, b$y, xb, dl)
  }, c(th, fit$delta[1]))
  V <- solve(-H)
  expect_equal(unname(sqrt(diag(vcov(fit)))), sqrt(diag(V))[seq_along(th)],
               tolerance = 1e-5)
  expect_equal(unname(fit$delta_se[1]), sqrt(V[length(th) + 1, length(th) + 1]),
               tolerance = 1e-5)
})

test_that("the design-array entry, a fixed delta and repeatable random starts", {
  set.seed(2)
  T <- 500
  x <- rnorm(T)
  s <- sim_chain(T, matrix(c(0.9, 0.1, 0.1, 0.9), 2), c(1, 0))
  y <- rpois(T, exp(c(0.4, 2)[s] + 0.5 * x))
  xdes <- array(0, c(3, 2, T), dimnames = list(c("a1", "a2", "slope"), NULL, NULL))
  xdes[1, 1, ] <- 1; xdes[2, 2, ] <- 1; xdes[3, 1, ] <- x; xdes[3, 2, ] <- x
  fit <- poisson_hmm_fit(y, xdes, delta = c(1, 0), nstart = 2)
  via_formula <- poisson_hmm(y ~ x, data = data.frame(y, x), nstates = 2, nstart = 2,
                             delta = c(1, 0))
  expect_equal(unname(coef(fit)), unname(coef(via_formula)), tolerance = 1e-8)
  expect_equal(unname(fit$delta), c(1, 0))
  expect_equal(attr(logLik(fit), "df"), 5)   # a fixed delta is not counted
  expect_lt(max(abs(fit$gradient)), 1e-4)

  before <- runif(1); set.seed(2); runif(1)
  f1 <- poisson_hmm_fit(y, xdes, nstart = 3, seed = 77)
  after <- runif(1)
  f2 <- poisson_hmm_fit(y, xdes, nstart = 3, seed = 77)
  expect_identical(coef(f1), coef(f2))
  expect_identical(f1$start_loglik, f2$start_loglik)
  expect_length(f1$start_loglik, 3)
  expect_gte(f1$loglik, max(f1$start_loglik))
  set.seed(2); runif(1)
  expect_identical(after, runif(1))   # the caller's stream is left alone
})

test_that("boundary transitions give NA standard errors with a note, a singular information with a warning", {
  # state 1 is absorbing: tpm[1, 2] is driven to 0
  set.seed(3)
  y <- c(rpois(80, 12), rpois(220, 1.5))
  expect_no_warning(fit <- poisson_hmm(y ~ 1, data = data.frame(y), nstates = 2, nstart = 2))
  se <- sqrt(diag(vcov(fit)))
  expect_true(any(is.na(se[c("tpm[1,1]", "tpm[2,1]")])))
  expect_true(all(is.finite(se[c("(Intercept):state1", "(Intercept):state2")])))
  expect_output(print(summary(fit)), "boundary")

  # states with identical covariates and coefficients: the transition
  # probabilities do not enter the likelihood at all
  x <- rnorm(200)
  d <- data.frame(y = rpois(200, exp(1 + 0.3 * x)), x = x)
  expect_warning(
    expect_warning(fit2 <- poisson_hmm(y ~ x, data = d, nstates = 2, specific = NULL),
                   "cannot be told apart"),
    "singular")
  se2 <- sqrt(diag(vcov(fit2)))
  expect_true(all(is.na(se2[1:2])))
})

test_that("trace prints progress, silent by default", {
  set.seed(1)
  y <- rpois(100, rep(rep(c(1, 8), each = 10), 5))
  expect_silent(poisson_hmm(y ~ 1, data = data.frame(y), nstates = 2))
  msgs <- capture_messages(poisson_hmm(y ~ 1, data = data.frame(y), nstates = 2,
                                       control = list(trace = 1)))
  expect_match(msgs[1], "^start 1 of [0-9]+ \\(quantile, persistent\\): EM")
  expect_true(any(grepl("^  EM +1 +loglik -[0-9.]+ +change", msgs)))
  expect_true(any(grepl("^  Newton +[0-9]+ +loglik", msgs)))
  expect_gt(length(msgs), 2)
})

test_that("the demo model fits and plots", {
  fit <- suppressWarnings(
    poisson_hmm(VanKilled ~ law + PetrolPrice, data = Seatbelts, nstates = 2))
  expect_equal(nobs(fit), nrow(Seatbelts))
  expect_true(fit$converged)
  expect_lt(fit$free_gradient, 1e-4)
  expect_equal(fit$time, as.numeric(time(Seatbelts)))
  f <- tempfile(fileext = ".png")
  png(f); plot(fit); dev.off()
  expect_gt(file.size(f), 1000)
})
