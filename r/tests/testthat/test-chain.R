# Covariates on the chain: the transition logits and the initial-state
# logits, their fit and its derivatives.

# Two-state counts whose switching depends on w: the step into time t
# leaves state i with probability plogis(a[i] + b[i] w[t]).
chain_series <- function(n, seed, a = c(-2, -2), b = c(1.2, -1.2), nseq = 1L) {
  set.seed(seed)
  w <- rnorm(n)
  id <- rep(seq_len(nseq), each = n / nseq)
  s <- integer(n)
  for (t in seq_len(n)) {
    if (t == 1L || id[t] != id[t - 1L]) {
      s[t] <- sample.int(2L, 1L)
    } else {
      i <- s[t - 1L]
      s[t] <- if (stats::runif(1L) < stats::plogis(a[i] + b[i] * w[t])) 3L - i else i
    }
  }
  data.frame(y = stats::rpois(n, c(2, 8)[s]), w = w, x = stats::rnorm(n), id = id)
}

# The model a fit evaluates, and its log-likelihood at a coefficient vector
# (and delta).
fit_chain_model <- function(fit) {
  tavrel:::make_model(fit$y, fit$xdes, fit$offset, fit$miss, fit$seqs, tr = fit$chain)
}

# Every state path of one sequence with per-step matrices A[, , s] (the
# step into time s + 1): the likelihood, the state and pair posteriors.
brute_varying <- function(dens, A, delta) {
  N <- nrow(dens); nt <- ncol(dens)
  paths <- as.matrix(expand.grid(rep(list(seq_len(N)), nt)))
  prob <- apply(paths, 1L, function(s) {
    p <- delta[s[1L]] * dens[s[1L], 1L]
    for (t in seq_len(nt)[-1L]) p <- p * A[s[t - 1L], s[t], t - 1L] * dens[s[t], t]
    p
  })
  lik <- sum(prob)
  post <- matrix(0, N, nt)
  xi <- array(0, c(N, N, nt - 1L))
  for (r in seq_len(nrow(paths))) {
    s <- paths[r, ]
    post[cbind(s, seq_len(nt))] <- post[cbind(s, seq_len(nt))] + prob[r]
    for (t in seq_len(nt - 1L)) xi[s[t], s[t + 1L], t] <- xi[s[t], s[t + 1L], t] + prob[r]
  }
  list(loglik = log(lik), post = post / lik, xi = xi / lik)
}

test_that("an intercept-only transition formula is the model without one, reparametrised", {
  d <- chain_series(400, 1)
  f0 <- poisson_hmm(y ~ 1, d, 2, nstart = 2, seed = 1)
  f1 <- poisson_hmm(y ~ 1, d, 2, transition = ~ 1, nstart = 2, seed = 1)
  expect_true(all(f0$tpm > 0.01))
  expect_equal(as.numeric(logLik(f1)), as.numeric(logLik(f0)), tolerance = 1e-10)
  expect_equal(attr(logLik(f1), "df"), attr(logLik(f0), "df"))
  expect_equal(f1$tpm, f0$tpm, tolerance = 1e-6)
  # with two states the logit of leaving i is the log-odds of tpm[i, 3 - i]
  expect_equal(unname(stats::plogis(coef(f1, "transition"))), f0$tpm[cbind(1:2, 2:1)],
               tolerance = 1e-6)
  # the standard errors of the probabilities do not depend on the
  # parametrisation (delta method at the same maximum)
  expect_equal(f1$tpm_se, f0$tpm_se, tolerance = 1e-4)
  expect_equal(f1$beta, f0$beta, tolerance = 1e-6)
})

test_that("the likelihood and posteriors with varying matrices are those of every path", {
  set.seed(3)
  N <- 3L; nt <- 6L
  w <- rnorm(nt)
  y <- rpois(nt, 4)
  Z <- stats::model.matrix(~ w)
  # state intercepts, then the chain's logits
  tr <- tavrel:::chain_layout(N, Z, NULL, N)
  m <- tavrel:::make_model(y, array(diag(N), c(N, N, nt)), numeric(nt), logical(nt),
                           list(seq_len(nt)), tr = tr)
  cf <- c(log(c(2, 4, 7)), seq(-1.5, 1, length.out = tr$K))
  delta <- c(0.5, 0.3, 0.2)
  par <- list(beta = cf, delta = delta)
  # row t of the design governs the step from t - 1 to t
  cc <- tavrel:::chain_coefs(tr, cf)
  A <- tavrel:::chain_matrices(Z[-1L, , drop = FALSE], cc$G, N)
  expect_equal(apply(A, c(1L, 3L), sum), matrix(1, N, nt - 1L))
  expect_equal(A[2L, 3L, 4L] / A[2L, 2L, 4L], exp(sum(Z[5L, ] * cc$G[, 4L])))
  dens <- vapply(seq_len(nt), function(t) dpois(y[t], exp(cf[1:N])), numeric(N))
  br <- brute_varying(dens, A, delta)
  expect_equal(tavrel:::loglik_of(m, par), br$loglik, tolerance = 1e-12)
  ps <- tavrel:::posterior_all(m, par)
  expect_equal(ps$post, br$post, tolerance = 1e-12)
  expect_equal(ps$xi[[1L]], br$xi, tolerance = 1e-12)
})

test_that("the chain's gradient is exact and its differenced Hessian gives the standard errors", {
  skip_if_not_installed("numDeriv")
  d <- chain_series(240, 2, nseq = 3L)
  d$y[c(7, 100, 101)] <- NA
  d$e <- exp(rnorm(nrow(d), 0, 0.2))
  fit <- poisson_hmm(y ~ x, d, 2, id = id, offset = log(e), specific = ~ x,
                     transition = ~ w, nstart = 2, seed = 1)
  m <- fit_chain_model(fit)
  K <- length(tavrel:::fit_coefs(fit))
  lay <- tavrel:::layout_dims(2L, K, TRUE, TRUE)
  # the coefficients, then the free initial probability
  ll <- function(x) tavrel:::loglik_of(m, list(beta = x[seq_len(K)], delta = c(x[K + 1L], 1 - x[K + 1L])))
  gr <- function(x) {
    par <- list(beta = x[seq_len(K)], delta = c(x[K + 1L], 1 - x[K + 1L]))
    tavrel:::fisher_gradient(m, lay, par, tavrel:::eval_point(m, par$beta, 1L))$gradient
  }
  x0 <- c(tavrel:::fit_coefs(fit), 0.4) + c(rep_len(c(0.1, -0.1, 0.05, 0.2, -0.2, 0.3), K), 0)
  expect_equal(gr(x0), numDeriv::grad(ll, x0), tolerance = 1e-7)
  # at the estimate: the covariance against the inverse of the likelihood's
  # own curvature
  xhat <- c(tavrel:::fit_coefs(fit), fit$delta[1L])
  V <- solve(-numDeriv::hessian(ll, xhat))
  expect_equal(unname(sqrt(diag(fit$vcov_full))), sqrt(diag(V)), tolerance = 1e-5)
  expect_lt(max(abs(fit$gradient)), 1e-4)
})

test_that("sequence-level transition covariates and initial covariates", {
  d <- chain_series(300, 4, nseq = 6L)
  d$z <- rep(c(-1, -0.5, 0, 0.5, 1, 1.5), each = 50)
  fit <- poisson_hmm(y ~ 1, d, 2, id = id, transition = ~ z, initial = ~ z, nstart = 2,
                     seed = 1)
  m <- fit_chain_model(fit)
  # one matrix per sequence: the library's recursion, sequence by sequence
  expect_true(all(vapply(m$chain_parts, function(p) p$const, NA)))
  cf <- tavrel:::fit_coefs(fit)
  cc <- tavrel:::chain_coefs(fit$chain, cf)
  ll <- 0
  for (s in seq_along(fit$seqs)) {
    r <- fit$seqs[[s]]
    A <- tavrel:::chain_matrices(fit$chain$Z[r[2L], , drop = FALSE], cc$G, 2L)[, , 1L]
    dl <- tavrel:::chain_initial(fit$chain$W[s, , drop = FALSE], cc$H, 2L)[, 1L]
    dens <- rbind(dpois(d$y[r], exp(fit$beta[1L])), dpois(d$y[r], exp(fit$beta[2L])))
    ll <- ll + hmm_loglik(dens, A, dl)
  }
  expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-10)
  expect_identical(fit$delta_type, "modelled")
  expect_true(all(grepl("^init\\[2\\]", names(coef(fit, "transition"))[5:6])))
  # the fit's standard errors are those of its own likelihood's curvature
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
})

test_that("a chain fit on a cluster gives the serial fit's bits", {
  d <- chain_series(300, 5, nseq = 3L)
  ctl <- list(block_pairs = 200)
  serial <- poisson_hmm(y ~ 1, d, 2, id = id, transition = ~ w, nstart = 2, seed = 1,
                        control = ctl)
  cl <- local_workers(2)
  on.exit(stop_workers(cl), add = TRUE)
  par <- poisson_hmm(y ~ 1, d, 2, id = id, transition = ~ w, nstart = 2, seed = 1,
                     control = ctl, cluster = cl)
  expect_gt(serial$nblocks, 2L)
  expect_identical(par$coefficients, serial$coefficients)
  expect_identical(par$loglik, serial$loglik)
  expect_identical(par$vcov, serial$vcov)
  expect_identical(par$post, serial$post)
})

test_that("every count family takes a transition formula, and fits no worse than without", {
  d <- chain_series(300, 6)
  d$y <- d$y + rpois(nrow(d), 2) * rbinom(nrow(d), 1, 0.3)
  for (fam in c("negbin", "zip")) {
    f0 <- count_hmm(y ~ 1, d, 2, family = fam, nstart = 2, seed = 1)
    f1 <- count_hmm(y ~ 1, d, 2, family = fam, transition = ~ w, nstart = 2, seed = 1)
    expect_s3_class(f1, paste0(fam, "_hmm"))
    expect_gte(as.numeric(logLik(f1)), as.numeric(logLik(f0)) - 1e-6)
    expect_equal(attr(logLik(f1), "df"), attr(logLik(f0), "df") + 2)
    expect_true(all(is.finite(sqrt(diag(vcov(f1)))[names(f1$tr_coef)])))
  }
})

test_that("bad chain inputs are refused with errors naming them", {
  d <- chain_series(60, 7, nseq = 2L)
  d$wna <- d$w
  d$wna[c(5, 9)] <- NA
  d$wna[1] <- NA  # a sequence's first row is never read by the chain
  cases <- list(
    list(args = list(transition = y ~ w), msg = "`transition` must be a one-sided formula.*response"),
    list(args = list(transition = ~ wna), msg = "`transition`.*'wna'.*rows 5, 9"),
    list(args = list(transition = ~ nothere), msg = "`transition`.*'nothere'"),
    list(args = list(transition = "w"), msg = "`transition` must be a one-sided formula"),
    list(args = list(transition = ~ w, delta = "stationary"), msg = "stationary"),
    list(args = list(initial = ~ w), msg = "`initial` takes covariates of whole sequences"),
    list(args = list(transition = ~ w, fixed = c("tpm[1,2]" = 0.1)), msg = "`fixed` transition probabilities"),
    list(args = list(transition = ~ w + I(2 * w)), msg = "rank deficient")
  )
  for (cs in cases)
    expect_error(do.call(poisson_hmm, c(list(y ~ 1, d, 2, id = quote(id), nstart = 1), cs$args)),
                 cs$msg)
  expect_error(poisson_hmm(y ~ 1, d[d$id == 1, ], 2, initial = ~ x), "several sequences")
  expect_error(poisson_hmm(y ~ 1, d, 1, transition = ~ w), "at least two states")
  # rows with NA chain covariates can be dropped by na.action
  f <- suppressWarnings(poisson_hmm(y ~ 1, d, 2, id = id, transition = ~ wna, nstart = 1,
                                    na.action = na.omit))
  expect_identical(nobs(f), nrow(d) - 3L)
})

test_that("the methods of a chain fit: tables, matrices at new data, intervals, tests", {
  d <- chain_series(500, 8)
  f0 <- poisson_hmm(y ~ 1, d, 2, nstart = 2, seed = 1)
  f1 <- poisson_hmm(y ~ 1, d, 2, transition = ~ w, nstart = 2, seed = 1)
  s <- summary(f1)
  expect_identical(rownames(s$chain_table),
                   c("tr[1,2]:(Intercept)", "tr[1,2]:w", "tr[2,1]:(Intercept)", "tr[2,1]:w"))
  expect_equal(unname(s$chain_table[, "Std. Error"]),
               unname(sqrt(diag(vcov(f1)))[names(f1$tr_coef)]))
  out <- capture.output(print(s))
  expect_true(any(grepl("Transition logits, ~w", out, fixed = TRUE)))
  expect_true(any(grepl("at the means of the transition covariates", out, fixed = TRUE)))
  # the true effects are found: opposite signs, both clearly non-zero
  expect_true(s$chain_table["tr[1,2]:w", "Pr(>|z|)"] < 0.01 && f1$tr_coef[["tr[1,2]:w"]] > 0)
  expect_true(s$chain_table["tr[2,1]:w", "Pr(>|z|)"] < 0.01 && f1$tr_coef[["tr[2,1]:w"]] < 0)
  nd <- data.frame(w = c(-1, 0, 2))
  A <- tpm(f1, nd)
  expect_identical(dim(A), c(2L, 2L, 3L))
  expect_equal(unname(A[1L, 2L, ]), stats::plogis(f1$tr_coef[[1L]] + f1$tr_coef[[2L]] * nd$w))
  expect_equal(tpm(f1, data.frame(w = f1$chain$zbar[2L]))[, , 1L], unname(f1$tpm),
               ignore_attr = TRUE)
  expect_error(tpm(f1, data.frame(v = 1)), "`newdata` lacks the transition covariate 'w'")
  expect_error(tpm(f0, nd), "no `transition` formula")
  ci <- confint(f1, "tpm", newdata = nd)
  expect_identical(nrow(ci), 12L)
  p <- attr(ci, "estimate")
  expect_true(all(ci[, 1L] < p & p < ci[, 2L]))
  ci_tr <- confint(f1, "transition")
  expect_equal(unname(ci_tr[, 1L]), unname(f1$tr_coef - stats::qnorm(0.975) *
                                             sqrt(diag(vcov(f1)))[names(f1$tr_coef)]))
  a <- anova(f0, f1)
  expect_identical(a$`Chi Df`[2L], 2)
  expect_gt(a$Chisq[2L], 10)
  expect_true(any(grepl("transition = ~w", attr(a, "heading"), fixed = TRUE)))
  u <- update(f0, transition = ~ w)
  expect_equal(u$loglik, f1$loglik)
  # a fixed logit is held, and counts in no degree of freedom
  fx <- poisson_hmm(y ~ 1, d, 2, nstart = 2, seed = 1, transition = ~ w,
                    fixed = c("tr[1,2]:w" = 0))
  expect_identical(fx$tr_coef[["tr[1,2]:w"]], 0)
  expect_equal(attr(logLik(fx), "df"), attr(logLik(f1), "df") - 1)
  expect_true(is.na(vcov(fx)["tr[1,2]:w", "tr[1,2]:w"]))
  expect_lte(fx$loglik, f1$loglik + 1e-8)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(f1, which = 6))
  expect_error(plot(f0, which = 6), "panel 6")
  expect_error(plot(f1, which = 6, covariate = "x"), "`covariate` must name a variable")
})

test_that("the native logit statistics are those of one multinomial logit per row", {
  set.seed(9)
  N <- 3L; n <- 40L
  Z <- cbind(1, rnorm(n), rnorm(n))
  G <- matrix(rnorm(3 * N * (N - 1L)), 3L)
  C <- array(rpois(N * N * n, 2), c(N, N, n))
  C[2L, , 5L] <- 0  # a from-state not visited at a step
  r <- tavrel:::vary_logit_stats(Z, G, C, N, 2L)
  A <- tavrel:::vary_logit_tpm(Z, G, N)
  expect_equal(A, tavrel:::chain_matrices(Z, G, N))
  q <- 0; score <- numeric(0)
  info <- matrix(0, 3L * N * (N - 1L), 3L * N * (N - 1L))
  for (i in seq_len(N)) {
    js <- setdiff(seq_len(N), i)
    cols <- (i - 1L) * (N - 1L) + seq_len(N - 1L)
    q <- q + sum(C[i, , ] * log(A[i, , ]))
    ri <- tavrel:::logit_row_stats(Z, Z %*% G[, cols], t(C[i, js, ]), C[i, i, ], TRUE)
    expect_equal(ri$q, sum(C[i, , ] * log(A[i, , ])))
    score <- c(score, ri$score)
    at <- (i - 1L) * (N - 1L) * 3L + seq_len((N - 1L) * 3L)
    info[at, at] <- ri$info
  }
  expect_equal(r$q, q)
  expect_equal(r$score, score)
  expect_equal(r$info, info)
  # the score is the gradient of q
  f <- function(g) tavrel:::vary_logit_stats(Z, matrix(g, 3L), C, N, 0L)$q
  if (requireNamespace("numDeriv", quietly = TRUE))
    expect_equal(r$score, numDeriv::grad(f, as.vector(G)), tolerance = 1e-7)
})
