# The methods after the fit on fits whose transition matrices move with
# covariates (transition = ~ w) and whose initial distribution is a logit
# of sequence covariates (initial = ~ z).

# Counts of a two-state chain in which the odds of leaving state 1 at the
# step into t are exp(-2 + 1.5 w_t), those of leaving state 2 exp(-2 -
# 1.5 w_t): high w drives the chain to state 2, low w back to state 1.
# Each sequence starts in state 2 with probability plogis(-1 + 2 z).
chain_fixture <- function(nseq, len, seed) {
  set.seed(seed)
  n <- nseq * len
  id <- rep(seq_len(nseq), each = len)
  z <- rep(rbinom(nseq, 1, 0.5), each = len)
  w <- rnorm(n)
  s <- integer(n)
  for (t in seq_len(n)) {
    s[t] <- if (t == 1L || id[t] != id[t - 1L]) 1L + rbinom(1, 1, plogis(-1 + 2 * z[t]))
            else if (s[t - 1L] == 1L) 1L + rbinom(1, 1, plogis(-2 + 1.5 * w[t]))
            else 2L - rbinom(1, 1, plogis(-2 - 1.5 * w[t]))
  }
  data.frame(y = rpois(n, c(1, 6)[s]), w = w, z = z, id = id)
}

d1 <- chain_fixture(1, 200, 1)
fit1 <- poisson_hmm(y ~ 1, data = d1, nstates = 2, transition = ~ w, seed = 1)
dp <- chain_fixture(8, 30, 2)
fitp <- poisson_hmm(y ~ 1, data = dp, nstates = 2, transition = ~ w, initial = ~ z, id = id,
                    seed = 1)

# The matrices of a two-state fit at w, by hand from its logits: [from, to, t].
hand_tpm <- function(fit, w) {
  g <- fit$tr_coef
  p12 <- plogis(g[["tr[1,2]:(Intercept)"]] + g[["tr[1,2]:w"]] * w)
  p21 <- plogis(g[["tr[2,1]:(Intercept)"]] + g[["tr[2,1]:w"]] * w)
  A <- array(0, c(2, 2, length(w)))
  A[1, 1, ] <- 1 - p12; A[1, 2, ] <- p12
  A[2, 1, ] <- p21; A[2, 2, ] <- 1 - p21
  A
}

hand_delta <- function(fit, z) {
  if (is.null(fit$initial)) return(unname(fit$delta))
  h <- fit$tr_coef
  p2 <- plogis(h[["init[2]:(Intercept)"]] + h[["init[2]:z"]] * z)
  c(1 - p2, p2)
}

test_that("a new series' Viterbi path, posteriors and log-likelihood are those of every path under the per-step matrices", {
  cases <- list(
    list(fit = fit1, nd = data.frame(y = c(0, 7, 5, 1, 8, 2), w = c(-1, 2, 0.3, -2, 1.5, 0))),
    # two sequences, each from the initial distribution of its own z; the
    # second's steps share one matrix (its first w enters no step)
    list(fit = fitp, nd = data.frame(y = c(6, 0, 4, 1, 9, 3), w = c(0, 1.2, -0.4, 9, 0.5, 0.5),
                                     z = c(0, 0, 0, 1, 1, 1), id = c(1, 1, 1, 2, 2, 2))))
  for (cs in cases) {
    fit <- cs$fit; nd <- cs$nd
    mu <- exp(unname(fit$beta))
    seqs <- split(seq_len(nrow(nd)), if (is.null(nd$id)) 1 else nd$id)
    path <- integer(0); post <- NULL; ll <- 0
    for (s in seqs) {
      A <- hand_tpm(fit, nd$w[s])
      delta <- hand_delta(fit, nd$z[s[1L]])
      paths <- as.matrix(expand.grid(rep(list(1:2), length(s))))
      lp <- apply(paths, 1, function(p) {
        v <- log(delta[p[1L]]) + sum(dpois(nd$y[s], mu[p], log = TRUE))
        for (t in seq_along(s)[-1L]) v <- v + log(A[p[t - 1L], p[t], t])
        v
      })
      path <- c(path, paths[which.max(lp), ])
      pr <- exp(lp - max(lp)) / sum(exp(lp - max(lp)))
      post <- c(post, sapply(seq_along(s), function(t) tapply(pr, paths[, t], sum))[2L, ])
      ll <- ll + max(lp) + log(sum(exp(lp - max(lp))))
    }
    expect_identical(unname(decode(fit, newdata = nd)), as.integer(path))
    expect_equal(unname(predict(fit, newdata = nd, type = "posterior")[, 2L]), as.vector(post),
                 tolerance = 1e-10)
    expect_equal(as.numeric(logLik(fit, newdata = nd)), ll, tolerance = 1e-10)
  }
  # the fitted series scored as new data gives the fit's own numbers
  expect_equal(as.numeric(logLik(fitp, newdata = dp)), fitp$loglik, tolerance = 1e-10)
  expect_identical(unname(decode(fitp, newdata = dp)), decode(fitp))
})

test_that("simulate() steps by each time point's matrix and starts each sequence from its own initial distribution", {
  sims <- simulate(fitp, nsim = 300, seed = 4)
  S <- attr(sims, "states")
  steps <- which(duplicated(dp$id))
  A <- hand_tpm(fitp, dp$w)
  from1 <- S[steps - 1L, ] == 1L
  moved <- from1 & S[steps, ] == 2L
  p12 <- A[1, 2, steps]
  for (g in list(dp$w[steps] > 0.5, dp$w[steps] < -0.5)) {
    n <- sum(from1[g, ])
    expect_gt(n, 500)
    expected <- sum(from1[g, ] * p12[g])
    expect_lt(abs(sum(moved[g, ]) - expected), 4 * sqrt(expected))
  }
  first <- which(!duplicated(dp$id))
  for (zv in 0:1) {
    at <- first[dp$z[first] == zv]
    p2 <- hand_delta(fitp, zv)[2L]
    n <- length(at) * ncol(S)
    expect_lt(abs(mean(S[at, ] == 2L) - p2), 4 * sqrt(p2 * (1 - p2) / n))
  }
  # the posterior draws of the path follow the chain fit's posteriors
  paths <- sample_paths(fit1, n = 400, seed = 1)
  expect_lt(max(abs(rowMeans(paths == 2L) - fit1$post[2L, ])), 4.5 * sqrt(0.25 / 400))
})

test_that("forecast pseudo-residuals move the filtered probabilities by each step's matrix, and are near N(0, 1)", {
  filt <- predict(fit1, type = "filtered")
  mu <- exp(unname(fit1$beta))
  A <- hand_tpm(fit1, d1$w)
  n <- nrow(d1)
  w <- rbind(unname(fit1$delta), t(vapply(2:n, function(t) as.vector(filt[t - 1L, ] %*% A[, , t]),
                                          numeric(2))))
  lo <- rowSums(w * sapply(mu, function(m) ppois(d1$y - 1, m)))
  hi <- rowSums(w * sapply(mu, function(m) ppois(d1$y, m)))
  expect_equal(as.vector(residuals(fit1, type = "forecast")), qnorm((lo + hi) / 2),
               tolerance = 1e-8)
  for (fit in list(fit1, fitp)) {
    r <- residuals(fit, type = "randomised", seed = 3)
    expect_lt(abs(mean(r)), 0.25)
    expect_gt(sd(r), 0.8)
    expect_lt(sd(r), 1.2)
  }
})

test_that("forecasts step through the future rows' matrices and need their transition covariates", {
  nd <- data.frame(w = c(-2, 0.5, 2))
  f <- predict(fit1, n.ahead = 3, newdata = nd)
  A <- hand_tpm(fit1, nd$w)
  p <- predict(fit1, type = "filtered")[nrow(d1), ]
  for (k in 1:3) {
    p <- as.vector(p %*% A[, , k])
    expect_equal(unname(f$state_probs[k, ]), p, tolerance = 1e-12)
  }
  expect_equal(f$table$mean, as.vector(f$state_probs %*% exp(fit1$beta)), tolerance = 1e-12)
  bad <- list(
    list(NULL, "`newdata` is required.*transition covariates 'w'"),
    list(data.frame(x = 1:3), "`newdata` lacks the transition covariate 'w'"),
    list(data.frame(w = c(1, NA, 0)), "`newdata` has missing or non-finite transition covariates \\('w'\\) in row 2"))
  for (b in bad) expect_error(predict(fit1, n.ahead = 3, newdata = b[[1L]]), b[[2L]])
  # a new series needs them where the chain steps into a time point
  expect_error(decode(fit1, newdata = data.frame(y = 1:3, w = c(NA, 1, NA))),
               "`newdata`: the transition covariates 'w' are NA or infinite in rows 3")
  expect_error(logLik(fitp, newdata = transform(dp[1:6, ], z = c(0, 1, 0, 0, 0, 0))),
               "initial-state covariates 'z'.*rows 2")
})

test_that("an intercept-only transition formula gives the methods of the fit without one", {
  d <- d1[1:120, ]
  f0 <- poisson_hmm(y ~ 1, data = d, nstates = 2, seed = 1)
  f1 <- poisson_hmm(y ~ 1, data = d, nstates = 2, transition = ~ 1, seed = 1)
  expect_false(is.null(f1$chain))
  nd <- data.frame(y = c(0, 6, 7, 1))
  for (m in c("viterbi", "posterior")) {
    expect_identical(decode(f1, m), decode(f0, m))
    expect_identical(decode(f1, m, newdata = nd), decode(f0, m, newdata = nd))
  }
  for (ty in c("pseudo", "forecast"))
    expect_equal(residuals(f1, type = ty), residuals(f0, type = ty), tolerance = 1e-8)
  expect_equal(predict(f1, type = "filtered"), predict(f0, type = "filtered"), tolerance = 1e-8)
  expect_equal(predict(f1, n.ahead = 3)$table, predict(f0, n.ahead = 3)$table, tolerance = 1e-8)
  expect_equal(as.numeric(logLik(f1, newdata = nd)), as.numeric(logLik(f0, newdata = nd)),
               tolerance = 1e-8)
  s0 <- simulate(f0, nsim = 3, seed = 5)
  s1 <- simulate(f1, nsim = 3, seed = 5)
  expect_identical(attr(s1, "states"), attr(s0, "states"))
  expect_identical(unclass(s1)[1:3], unclass(s0)[1:3])
})

test_that("relabelling a refit's states permutes its chain logits with them", {
  set.seed(8)
  N <- 3L
  Z <- cbind(1, rnorm(5)); colnames(Z) <- c("(Intercept)", "w")
  W <- cbind(1, c(0, 1)); colnames(W) <- c("(Intercept)", "z")
  tr <- tavrel:::chain_layout(N, Z, W, 2L)
  coef <- rnorm(tr$K)
  perm <- c(2L, 3L, 1L)
  cf <- tavrel:::chain_coefs(tr, c(0, 0, coef))
  pc <- tavrel:::chain_coefs(tr, c(0, 0, tavrel:::permute_chain(tr, coef, perm)))
  A <- tavrel:::chain_matrices(Z, cf$G, N)
  expect_equal(tavrel:::chain_matrices(Z, pc$G, N), A[perm, perm, , drop = FALSE], tolerance = 1e-12)
  expect_equal(tavrel:::chain_initial(W, pc$H, N), tavrel:::chain_initial(W, cf$H, N)[perm, ],
               tolerance = 1e-12)
})

test_that("bootstrap() refits the chain model and reports its logits", {
  for (fit in list(fit1, fitp)) {
    bt <- bootstrap(fit, B = 2, seed = 1, nstart = 1)
    expect_false(any(bt$status == "error"))
    # (a modelled initial distribution has its logits, not delta[j])
    expect_identical(colnames(bt$estimates),
                     c(sprintf("tpm[%d,%d]", c(1, 1, 2, 2), c(1, 2, 1, 2)), names(fit$beta),
                       names(fit$tr_coef), if (is.null(fit$initial)) c("delta[1]", "delta[2]")))
    expect_equal(bt$original[names(fit$tr_coef)], fit$tr_coef)
    expect_true(all(is.finite(bt$estimates[, names(fit$tr_coef)])))
    # the simulated series differ, so do the refits' logits
    expect_gt(max(abs(bt$estimates[1, names(fit$tr_coef)] - fit$tr_coef)), 1e-4)
  }
  # a fixed logit stays fixed in the refits
  ff <- poisson_hmm(y ~ 1, data = dp, nstates = 2, transition = ~ w, id = id, seed = 1,
                    fixed = list(coefficients = c("tr[1,2]:w" = 1)))
  bt <- bootstrap(ff, B = 1, seed = 2, nstart = 1)
  expect_identical(bt$status, "converged")
  expect_identical(unname(bt$estimates[1, "tr[1,2]:w"]), 1)
  expect_false(bt$estimates[1, "tr[2,1]:w"] == ff$tr_coef[["tr[2,1]:w"]])
})
