# What `converged` promises: the free gradient in units of the standard
# errors (or, without them, of a complete-data scale) is below gradtol at
# the returned point, whichever refinement ran; standard errors are then
# those of the stationary point. Entries on the boundary are reported, not
# warned about.

# Two overlapping states in two sequences: the initial distribution is
# interior, and its standard errors exceed 1.
two_seq <- sim_counts(300, matrix(c(0.9, 0.1, 0.1, 0.9), 2), c(0.5, 0.5),
                      c(2, 3), 0.3, nseq = 2, seed = 4)
one_seq <- sim_counts(400, matrix(c(0.9, 0.2, 0.1, 0.8), 2), c(1, 0),
                      c(1.5, 6), 0.3, nseq = 1, seed = 5)

test_that("the refinement stops on the scaled gradient, and the standard errors are those of the stationary point", {
  cases <- list(one = list(d = one_seq, id = NULL), two = list(d = two_seq, id = "id"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- poisson_hmm(y ~ x, cs$d, nstates = 2, nstart = 2, id = cs$id)
    expect_true(fit$converged, info = nm)
    expect_lte(fit$scaled_gradient, fit$control$gradtol)
    # from the returned point, to a gradient a million times smaller
    tight <- poisson_hmm(y ~ x, cs$d, nstates = 2, id = cs$id, start = fit,
                         control = list(gradtol = 1e-13))
    expect_true(tight$converged, info = nm)
    expect_lte(tight$scaled_gradient, 1e-13)
    se <- sqrt(diag(fit$vcov_full))
    se_tight <- sqrt(diag(tight$vcov_full))
    expect_true(all(is.finite(se)), info = nm)
    expect_lt(max(abs(se / se_tight - 1)), 1e-9)
    # a loose gradtol stops earlier, at a gradient it allows
    loose <- poisson_hmm(y ~ x, cs$d, nstates = 2, nstart = 2, id = cs$id,
                         control = list(gradtol = 1e-2))
    expect_true(loose$converged, info = nm)
    expect_lte(loose$scaled_gradient, 1e-2)
    expect_gt(loose$scaled_gradient, fit$scaled_gradient)
  }
})

test_that("with several sequences delta's standard errors come from the positive definite information, even above 1", {
  skip_if_not_installed("numDeriv")
  fit <- poisson_hmm(y ~ x, two_seq, nstates = 2, nstart = 2, id = "id")
  expect_true(all(fit$delta > 0.1))
  expect_length(fit$se_notes, 0)
  expect_gt(fit$delta_se[[1]], 1)
  K <- dim(fit$xdes)[1]
  seqs <- split(seq_len(nrow(two_seq)), two_seq$id)
  # (tpm[1,1], tpm[2,1], intercepts, slope, delta[1]) through hmm_loglik,
  # summed over the sequences
  ll <- function(p) {
    tpm <- rbind(c(p[1], 1 - p[1]), c(p[2], 1 - p[2]))
    mu <- exp(matrix(crossprod(matrix(fit$xdes, K), p[3:5]), 2))
    dens <- dpois(matrix(two_seq$y, 2, nrow(two_seq), byrow = TRUE), mu)
    sum(vapply(seqs, function(s) hmm_loglik(dens[, s], tpm, c(p[6], 1 - p[6])), 0))
  }
  p0 <- c(fit$coefficients, fit$delta[1])
  expect_equal(ll(p0), fit$loglik, tolerance = 1e-10)
  V <- solve(-numDeriv::hessian(ll, p0))
  expect_equal(unname(sqrt(diag(fit$vcov_full))), sqrt(diag(V)), tolerance = 1e-5)
  expect_equal(unname(fit$delta_se), rep(sqrt(V[6, 6]), 2), tolerance = 1e-5)
})

test_that("a probability held on the boundary is reported by print and summary, without a warning", {
  # state 1 is absorbing: the refinement's steps run into tpm[1, 2] = 0
  set.seed(3)
  d <- data.frame(y = c(rpois(80, 12), rpois(220, 1.5)))
  expect_no_warning(fit <- poisson_hmm(y ~ 1, d, nstates = 2, nstart = 2))
  expect_true(fit$converged)
  expect_identical(fit$tpm[[1, 2]], 0)
  expect_output(print(fit), "Held at 0 on the boundary (standard errors condition on it): tpm[1,2]",
                fixed = TRUE)
  out <- capture.output(print(summary(fit)))
  expect_match(out, "tpm[1,2]", fixed = TRUE, all = FALSE)
  expect_match(out, "1 transition probability on the boundary", all = FALSE)
  expect_false(any(grepl("did not converge", out)))
})

test_that("the quasi-Newton refinement is judged by the same test, and says when it fails it", {
  ctl <- list()
  newton <- poisson_hmm(y ~ x, one_seq, nstates = 2, nstart = 2)
  # (max_seconds bounds the whole fit: the Hessian is put out of reach by
  # its rate instead)
  old <- options(tavrel.kernel_rates = transform(tavrel:::kernel_rate_table,
                                                 rate = ifelse(kind == "hessian", 1e-3, rate)))
  on.exit(options(old))
  quasi <- suppressWarnings(poisson_hmm(y ~ x, one_seq, nstates = 2, nstart = 2, control = ctl))
  expect_identical(quasi$method, "quasi-newton")
  expect_true(quasi$converged)
  expect_lte(quasi$scaled_gradient, 1e-7)
  expect_equal(quasi$coefficients, newton$coefficients, tolerance = 1e-5)

  msgs <- character(0)
  strict <- withCallingHandlers(
    poisson_hmm(y ~ x, one_seq, nstates = 2, nstart = 2, control = c(ctl, gradtol = 1e-15)),
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_false(strict$converged)
  expect_gt(strict$scaled_gradient, 1e-15)
  expect_match(msgs, "the fit did not converge: the quasi-Newton refinement .*above control\\$gradtol = 1e-15; refit with start = fit",
               all = FALSE)
  expect_output(print(strict), "did not converge")
  expect_output(print(summary(strict)), "NOT CONVERGED")
})

test_that("an entry whose maximum lies within the boundary is held, not freed and snapped back in turn", {
  # tpm[2, 1]: its gradient pulls it inside, the Newton step leaves it
  # within 1e-6 of 0; freed on the gradient and snapped back, it kept the
  # refinement from converging until lm_maxit
  tpm <- matrix(0.05, 3, 3); diag(tpm) <- 0.9
  d <- sim_counts(240, tpm, rep(1 / 3, 3), c(1, 3, 8), 0.3, nseq = 2, seed = 21)
  expect_no_warning(fit <- poisson_hmm(y ~ x, d, nstates = 3, id = "id", seed = 21,
                                       nstart = 6, control = list(nrefine = 1)))
  expect_true(fit$converged)
  expect_lt(fit$lm_iterations, 20)
  expect_true(fit$held_entries$tpm[2, 1])
  expect_identical(fit$tpm[[2, 1]], 0)
  expect_gt(fit$gradient[["tpm[2,1]"]], 0)
  expect_true(is.na(fit$tpm_se[2, 1]))
})
