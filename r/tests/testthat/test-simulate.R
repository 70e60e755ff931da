# New series from a fitted model, checked against the model's own moments,
# and posterior state paths.

# A fit whose parameters are then set to known values (simulate uses only
# them and the fitted means).
two_state_fit <- function(T = 60, id = NULL, seed = 1) {
  set.seed(seed)
  d <- data.frame(y = rpois(T, rep(c(2, 9), length.out = T)), x = sin(seq_len(T) / 5))
  if (!is.null(id)) d$id <- id
  suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1,
                               id = if (!is.null(id)) "id"))
}

test_that("simulate follows stats::simulate: repeatable, a seed attribute, the stream restored", {
  fit <- two_state_fit()
  a <- simulate(fit, nsim = 3, seed = 99)
  expect_s3_class(a, "data.frame")
  expect_named(a, c("sim_1", "sim_2", "sim_3"))
  expect_identical(dim(a), c(60L, 3L))
  expect_identical(simulate(fit, nsim = 3, seed = 99), a)
  expect_identical(attr(a, "seed"), structure(99L, kind = as.list(RNGkind())))
  st <- attr(a, "states")
  expect_true(is.integer(st) && identical(dim(st), c(60L, 3L)) && all(st %in% 1:2))
  expect_true(all(unlist(a) >= 0) && is.numeric(a$sim_1))

  # seed = NULL: the attribute is .Random.seed before the draws
  set.seed(8)
  before <- .Random.seed
  b <- simulate(fit, nsim = 2)
  expect_identical(attr(b, "seed"), before)
  set.seed(8)
  expect_identical(simulate(fit, nsim = 2), b)
  assign(".Random.seed", attr(b, "seed"), envir = globalenv())
  expect_identical(simulate(fit, nsim = 2)$sim_2, b$sim_2)

  # a given seed leaves the caller's stream where it was
  set.seed(3); simulate(fit, seed = 5); after <- runif(1)
  set.seed(3); expect_identical(runif(1), after)
  expect_false(identical(simulate(fit, seed = 6)$sim_1, simulate(fit, seed = 7)$sim_1))
})

test_that("simulated counts and states have the model's marginal moments", {
  fit <- two_state_fit()
  fit$tpm <- matrix(c(0.8, 0.2, 0.35, 0.65), 2, byrow = TRUE)
  fit$delta <- c(0.9, 0.1)
  nsim <- 4000
  sims <- simulate(fit, nsim = nsim, seed = 1)
  y <- as.matrix(sims)
  st <- attr(sims, "states")
  # P(S_t = i) = delta tpm^(t - 1)
  T <- nrow(y)
  p <- matrix(0, 2, T)
  p[, 1] <- fit$delta
  for (t in 2:T) p[, t] <- p[, t - 1] %*% fit$tpm
  m <- colSums(p * fit$mu)
  v <- colSums(p * fit$mu) + colSums(p * fit$mu^2) - m^2   # Poisson mixture variance
  z_y <- (rowMeans(y) - m) / sqrt(v / nsim)
  z_s <- (rowMeans(st == 1) - p[1, ]) / sqrt(p[1, ] * (1 - p[1, ]) / nsim)
  # 60 time points at 4.5 standard errors: a chance failure has probability
  # below 1e-3.
  expect_lt(max(abs(z_y)), 4.5)
  expect_lt(max(abs(z_s)), 4.5)
  # each count is Poisson with the mean of the state drawn with it
  mu_drawn <- fit$mu[cbind(as.vector(st), rep(seq_len(T), nsim))]
  for (i in 1:2) {
    at <- as.vector(st) == i
    expect_lt(abs(sum(y[at] - mu_drawn[at])) / sqrt(sum(mu_drawn[at])), 4.5)
  }
})

test_that("transitions follow tpm within each of several interleaved sequences", {
  T <- 240
  id <- rep(c("a", "b", "c"), length.out = T)   # interleaved rows
  id[1:30] <- "c"
  fit <- two_state_fit(T, id = id)
  fit$tpm <- matrix(c(0.9, 0.1, 0.3, 0.7), 2, byrow = TRUE)
  fit$delta <- c(1, 0)
  sims <- simulate(fit, nsim = 100, seed = 2)
  st <- attr(sims, "states")
  # every sequence starts afresh from delta: in state 1
  starts <- vapply(fit$seqs, `[`, 1L, 1L)
  expect_true(all(st[starts, ] == 1L))
  counts <- matrix(0, 2, 2)
  for (s in fit$seqs) {
    from <- st[s[-length(s)], ]
    to <- st[s[-1], ]
    counts <- counts + table(factor(from, 1:2), factor(to, 1:2))
  }
  n <- rowSums(counts)
  phat <- counts / n
  se <- sqrt(fit$tpm * (1 - fit$tpm) / n)
  expect_lt(max(abs(phat - fit$tpm) / se), 4.5)
  # The chain of the data order (across the sequences) is not this chain.
  expect_gt(min(n), 5000)
})

test_that("counts are drawn at missing counts with known covariates, NA where the mean is unknown", {
  set.seed(4)
  d <- data.frame(y = rpois(40, 5), x = rnorm(40))
  d$y[c(5, 6)] <- NA
  d$x[6] <- NA
  fit <- suppressWarnings(poisson_hmm(y ~ x, data = d, nstates = 2, nstart = 2, seed = 1))
  sims <- simulate(fit, nsim = 20, seed = 1)
  expect_true(all(is.na(sims[6, ])))
  expect_false(anyNA(sims[-6, ]))
  expect_true(all(attr(sims, "states")[6, ] %in% 1:2))
})

test_that("simulate refuses bad counts and seeds, unused arguments and series beyond the memory limit", {
  fit <- two_state_fit()
  cases <- list(
    list(list(nsim = 0), "`nsim` must be a single whole number >= 1, got 0"),
    list(list(nsim = NA), "`nsim` must be a single whole number >= 1, got NA"),
    list(list(nsim = "3"), "`nsim` must be a single whole number >= 1, got a character"),
    list(list(nsim = c(2, 3)), "`nsim` must be a single whole number >= 1"),
    # 60 time points: at most floor((2^31 - 1) / 60) paths
    list(list(nsim = .Machine$integer.max), "`nsim` must be at most 35791394"),
    list(list(nsim = 1, seed = NA), "`seed` must be NULL or a single whole number"),
    list(list(nsim = 1, seed = "a"), "`seed` must be NULL or a single whole number")
  )
  for (cs in cases) {
    expect_error(do.call(simulate, c(list(fit), cs[[1]])), cs[[2]], fixed = TRUE,
                 info = deparse(cs[[1]]))
  }
  expect_error(simulate(fit, 2, 1, newdata = 3), "simulate() does not use the argument `newdata`",
               fixed = TRUE)
  fit$control$max_memory <- 1e4
  expect_error(simulate(fit, nsim = 10), "`nsim` = 10 simulated series of 60 time points would need about")
  expect_error(sample_paths(fit, n = 10), "reduce `n`")
  expect_silent(simulate(fit, nsim = 5))
})

test_that("sample_paths draws posterior paths, repeatably, one-point sequences included", {
  set.seed(4)
  T <- 301
  s <- rep(rep(1:2, c(40, 20)), length.out = T)
  y <- rpois(T, c(1, 12)[s])
  id <- c(rep(1, T - 1), 2)   # the last sequence has one time point
  fit <- poisson_hmm(y ~ 1, nstates = 2, nstart = 2, id = id, seed = 1)
  a <- sample_paths(fit, n = 3, seed = 99)
  expect_true(is.integer(a) && identical(dim(a), c(301L, 3L)) && all(a %in% 1:2))
  expect_identical(sample_paths(fit, n = 3, seed = 99), a)
  # other seeds, other paths (where the posterior leaves any doubt)
  set.seed(2)
  y2 <- rpois(80, rep(c(3, 6), each = 20))
  vague <- poisson_hmm(y2 ~ 1, nstates = 2, nstart = 2, seed = 1)
  expect_gt(sum(pmin(vague$post[1, ], vague$post[2, ])), 5)
  expect_false(identical(sample_paths(vague, seed = 100), sample_paths(vague, seed = 101)))
  set.seed(8); c1 <- sample_paths(fit); set.seed(8)
  expect_identical(sample_paths(fit), c1)
  set.seed(3); sample_paths(fit, seed = 5); after <- runif(1)
  set.seed(3); expect_identical(runif(1), after)
  # the frequencies of the draws follow the posterior
  p <- sample_paths(fit, n = 2000, seed = 1)
  expect_lt(max(abs(rowMeans(p == 1) - fit$post[1, ])), 0.05)
  # with states this well apart a draw mostly agrees with the decoded path
  expect_gt(mean(a[, 1] == predict(fit, type = "state")), 0.9)
  expect_error(sample_paths(list()), "`fit` must be a \"count_hmm\" fit", fixed = TRUE)
  expect_error(sample_paths(fit, n = 0), "`n` must be a single whole number >= 1")
})

test_that("a path the sampler cannot complete is NA from its failure, with a warning", {
  fit <- two_state_fit()
  xi <- tavrel:::fit_pairwise(fit)
  xi[[1]][, , 10] <- 0    # no pair has any weight at time points 10, 11
  expect_warning(p <- tavrel:::draw_paths(fit, xi, n = 2, seed = 1),
                 "2 state path\\(s\\) could not be drawn")
  expect_true(all(is.na(p[11:60, ])))
  expect_false(anyNA(p[1:10, ]))
})
