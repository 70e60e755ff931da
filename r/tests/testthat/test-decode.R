# Decoding against oracles that share no code with it: every path of a tiny
# model enumerated in log space by the helpers, and the marginal posteriors
# enumerated the same way.

# log mu[i, t] from the design, the coefficients and the offset.
design_logmu <- function(fit, beta = fit$beta) {
  K <- dim(fit$xdes)[1]; N <- dim(fit$xdes)[2]
  matrix(crossprod(matrix(fit$xdes, K), beta), N) +
    matrix(fit$offset, N, length(fit$y), byrow = TRUE)
}

# Log densities, 0 at a missing count.
oracle_logdens <- function(fit) {
  N <- fit$nstates
  ld <- dpois(matrix(ifelse(fit$miss, 0, fit$y), N, length(fit$y), byrow = TRUE),
              exp(design_logmu(fit)), log = TRUE)
  ld[, fit$miss] <- 0
  ld
}

# The best path of every sequence; among equal scores, the lowest state at
# the last time point, then at the one before, and so on.
brute_viterbi <- function(fit) {
  ld <- oracle_logdens(fit)
  out <- integer(length(fit$y))
  for (s in fit$seqs) {
    e <- all_paths(ld[, s, drop = FALSE], fit$tpm, fit$delta, log = TRUE)
    best <- e$paths[e$logprob == max(e$logprob), , drop = FALSE]
    ord <- do.call(order, rev(as.data.frame(best)))
    out[s] <- best[ord[1], ]
  }
  out
}

brute_posterior_path <- function(fit) {
  ld <- oracle_logdens(fit)
  out <- integer(length(fit$y))
  for (s in fit$seqs) {
    e <- all_paths(ld[, s, drop = FALSE], fit$tpm, fit$delta, log = TRUE)
    w <- exp(e$logprob - max(e$logprob))
    post <- sapply(seq_along(s), function(t)
      vapply(seq_len(fit$nstates), function(i) sum(w[e$paths[, t] == i]), 0))
    out[s] <- apply(matrix(post, fit$nstates), 2, which.max)
  }
  out
}

# A small fitted model: counts with a covariate, optional sequences and a
# missing count. Its parameters are then replaced by arbitrary ones, so the
# oracle is not helped by a fit that happens to be easy to decode.
tiny_fit <- function(N, len, miss = integer(0), seed = 1, specific = ~ 1, nocov = integer(0)) {
  set.seed(seed)
  T <- sum(len)
  d <- data.frame(y = rpois(T, 4), x = rnorm(T), id = rep(seq_along(len), len))
  d$y[miss] <- NA
  d$x[nocov] <- NA      # a missing count whose mean is unknown too
  fit <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = N, id = "id",
                                      specific = specific, nstart = 2, seed = 1))
  tpm <- matrix(runif(N * N, 0.05, 1), N)
  fit$tpm <- tpm / rowSums(tpm)
  fit$delta <- prop.table(runif(N, 0.2, 1))
  fit$beta[] <- rnorm(length(fit$beta), 1, 0.8)
  fit
}

test_that("the Viterbi path is the best of all paths, per sequence and across a gap", {
  cases <- list(
    list(N = 2, len = 6, miss = integer(0)),
    list(N = 2, len = c(4, 2), miss = 3),
    list(N = 3, len = 5, miss = 2),
    list(N = 3, len = c(3, 1, 2), miss = c(1, 6)),
    list(N = 2, len = c(3, 3), miss = c(2, 4), nocov = 4),
    list(N = 3, len = c(5, 1), miss = integer(0), specific = ~ x)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    for (seed in 1:3) {
      fit <- tiny_fit(cs$N, cs$len, cs$miss, seed = 10 * k + seed,
                      specific = if (is.null(cs$specific)) ~ 1 else cs$specific,
                      nocov = if (is.null(cs$nocov)) integer(0) else cs$nocov)
      if (!is.null(cs$nocov)) expect_true(fit$nocov[cs$nocov])
      v <- decode(fit)
      expect_type(v, "integer")
      expect_identical(v, brute_viterbi(fit), info = paste("case", k, "seed", seed))
    }
  }
})

test_that("a new series is decoded with the fitted parameters, sequence by sequence", {
  fit <- tiny_fit(3, c(5, 4), miss = 2, seed = 4)
  set.seed(9)
  # labels that are not in the order of the rows, a gap with no covariate
  new <- data.frame(y = rpois(9, 4), x = rnorm(9), id = rep(c(7, 2, 7), c(3, 4, 2)))
  new$y[5] <- NA
  new$x[5] <- NA
  b <- unname(fit$beta)
  ld <- dpois(matrix(ifelse(is.na(new$y), 0, new$y), 3, 9, byrow = TRUE),
              exp(outer(b[1:3], rep(1, 9)) + outer(rep(b[4], 3), ifelse(is.na(new$x), 0, new$x))),
              log = TRUE)
  ld[, 5] <- 0
  want <- integer(9)
  for (rows in list(c(1:3, 8:9), 4:7)) {
    e <- all_paths(ld[, rows], fit$tpm, fit$delta, log = TRUE)
    want[rows] <- e$paths[which.max(e$logprob), ]
    w <- exp(e$logprob - max(e$logprob))
    post <- sapply(seq_along(rows), function(t)
      vapply(1:3, function(i) sum(w[e$paths[, t] == i]), 0))
    expect_identical(unname(decode(fit, "posterior", newdata = new)[rows]),
                     apply(post, 2, which.max))
  }
  v <- decode(fit, newdata = new)
  expect_identical(unname(v), want)
  expect_identical(names(v), rownames(new))
  # the fitted series given as new data decodes as the fit does
  d <- data.frame(y = ifelse(fit$miss, NA, fit$y), x = fit$xdes[4, 1, ], id = rep(1:2, c(5, 4)))
  expect_identical(unname(decode(fit, newdata = d)), decode(fit))
  expect_error(decode(fit, newdata = new["x"]), "decode() needs the counts", fixed = TRUE)
})

test_that("the posterior path is the marginal argmax of every time point", {
  for (cs in list(list(N = 2, len = c(4, 2), miss = 5), list(N = 3, len = c(2, 4), miss = 1))) {
    set.seed(cs$N)
    T <- sum(cs$len)
    d <- data.frame(y = rpois(T, c(1, 8)[rep(1:2, length.out = T)]),
                    id = rep(seq_along(cs$len), cs$len))
    d$y[cs$miss] <- NA
    fit <- suppressWarnings(poisson_hmm(y ~ 1, data = d, nstates = cs$N, nstart = 2, id = "id",
                                        seed = 1))
    expect_identical(decode(fit, "posterior"), brute_posterior_path(fit))
  }
})

test_that("ties go to the lowest state", {
  # States 2 and 3 share one coefficient and are exchangeable in tpm and
  # delta: every path has a twin with 2 and 3 swapped and the same score.
  set.seed(5)
  T <- 6
  y <- rpois(T, 3)
  xdes <- array(0, c(2, 3, T), dimnames = list(c("a", "b"), NULL, NULL))
  xdes[1, 1, ] <- 1
  xdes[2, 2:3, ] <- 1
  fit <- suppressWarnings(poisson_hmm_fit(y, xdes, nstart = 1))
  fit$tpm <- matrix(c(0.6, 0.2, 0.2, 0.2, 0.4, 0.4, 0.2, 0.4, 0.4), 3, byrow = TRUE)
  fit$delta <- c(0.2, 0.4, 0.4)
  for (beta in list(c(log(3), log(3)), c(log(0.5), log(3)), c(log(9), log(1)))) {
    fit$beta[] <- beta
    v <- decode(fit)
    expect_identical(v, brute_viterbi(fit))
    expect_false(any(v == 3L))
    # the posterior of state 3 equals that of state 2 exactly
    dens <- exp(oracle_logdens(fit))
    fit$post <- hmm_estep(dens, fit$tpm, fit$delta)$post
    expect_false(any(decode(fit, "posterior") == 3L))
  }
  # Nothing tells the two states of a symmetric model apart: all state 1.
  fit2 <- suppressWarnings(poisson_hmm_fit(y, array(1, c(1, 2, T)), nstart = 1))
  fit2$tpm <- matrix(0.5, 2, 2)
  fit2$delta <- c(0.5, 0.5)
  expect_identical(decode(fit2), rep(1L, T))
  expect_identical(decode(fit2), brute_viterbi(fit2))
})

test_that("well separated states decode the same both ways, and a single state is state 1", {
  set.seed(2)
  T <- 400
  s <- rep(rep(1:2, c(30, 20)), length.out = T)
  y <- rpois(T, c(1, 30)[s])
  y[c(17, 200)] <- NA
  fit <- poisson_hmm(y ~ 1, nstates = 2, nstart = 2, seed = 1)
  v <- decode(fit)
  expect_identical(v, decode(fit, "posterior"))
  truth <- if (fit$beta[1] < fit$beta[2]) s else 3L - s
  expect_gt(mean(v == truth), 0.98)

  fit1 <- poisson_hmm(y ~ 1, nstates = 1)
  expect_identical(decode(fit1), rep(1L, T))
  expect_identical(decode(fit1, "posterior"), rep(1L, T))
})

test_that("decode refuses a bad method and arguments it does not use", {
  fit <- suppressWarnings(tiny_fit(2, 6))
  expect_error(decode(fit, "forward"), "`method` must be one of \"viterbi\", \"posterior\"",
               fixed = TRUE)
  expect_error(decode(fit, method = 1), "`method` must be one of")
  expect_error(decode(fit, n = 2), "decode() does not use the argument `n`", fixed = TRUE)
  expect_identical(decode(fit, "post"), decode(fit, "posterior"))
})
