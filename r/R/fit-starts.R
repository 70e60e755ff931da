# Starting values.
#
# The likelihood of a hidden Markov model is multimodal, and EM from one
# start stops at whichever maximum it meets first. The fit therefore runs
# short EM from several starts, keeps the most promising and takes only
# those to convergence (fit-search.R). The starts:
#
# - deterministic starts: the states seeded by equal-count quantile groups
#   of the counts, and by a one-dimensional k-means split of their square
#   roots (the variance-stabilising scale of a Poisson count); each with a
#   persistent transition matrix (0.9 on the diagonal) and a mixing one
#   (uniform);
# - random starts: random quantile cut points and random transition rows.
#
# Every start is drawn before any is run, so running them in parallel (a
# future plan) gives the same results as running them in turn.

# The state groups (1..N per time point) and transition matrix of each start.
start_recipes <- function(model, N, nstart) {
  T <- model$T
  yo <- model$y[model$obs]
  fill <- function(g_obs) {
    group <- rep(1L, T)
    group[model$obs] <- g_obs
    # a missing point takes the group of the previous one
    if (model$any_miss) for (t in seq_len(T)[-1L]) if (model$miss[t]) group[t] <- group[t - 1L]
    group
  }
  by_cuts <- function(probs) {
    cuts <- stats::quantile(yo, probs, names = FALSE, type = 1)
    fill(findInterval(yo, cuts, left.open = TRUE) + 1L)
  }
  persistent <- matrix(0.1 / max(N - 1L, 1L), N, N)
  diag(persistent) <- 0.9
  mixing <- matrix(1 / N, N, N)
  if (N == 1L) return(list(list(kind = "quantile", group = rep(1L, T), tpm = matrix(1, 1L, 1L))))

  quant <- by_cuts(seq_len(N - 1L) / N)
  km <- kmeans_groups(sqrt(yo), N)
  det <- list(list(kind = "quantile, persistent", group = quant, tpm = persistent),
              list(kind = "k-means, persistent", group = if (is.null(km)) quant else fill(km),
                   tpm = persistent),
              list(kind = "quantile, mixing", group = quant, tpm = mixing),
              list(kind = "k-means, mixing", group = if (is.null(km)) quant else fill(km),
                   tpm = mixing))
  if (is.null(km)) det <- det[c(1L, 3L)]
  recipes <- det[seq_len(min(nstart, length(det)))]
  for (r in seq_len(max(nstart - length(det), 0L))) {
    rnd <- matrix(stats::rgamma(N * N, shape = 1), N, N) + diag(N, N)
    recipes[[length(recipes) + 1L]] <- list(kind = "random", group = by_cuts(sort(stats::runif(N - 1L))),
                                        tpm = rnd / rowSums(rnd))
  }
  recipes
}

# Lloyd's algorithm in one dimension from the quantile centres; NULL when the
# values do not have N distinct levels to split.
kmeans_groups <- function(v, N) {
  if (length(unique(v)) < N) return(NULL)
  centres <- unique(stats::quantile(v, (seq_len(N) - 0.5) / N, names = FALSE, type = 7))
  if (length(centres) < N) centres <- sort(unique(v))[round(seq(1, length(unique(v)), length.out = N))]
  for (it in 1:100) {
    brk <- c(-Inf, (centres[-1L] + centres[-N]) / 2, Inf)
    g <- findInterval(v, brk, left.open = TRUE)
    nc <- vapply(seq_len(N), function(k) if (any(g == k)) mean(v[g == k]) else centres[k], 0)
    if (isTRUE(all.equal(nc, centres, tolerance = 1e-12))) break
    centres <- sort(nc)
  }
  g
}

# Parameters of a start: the coefficients from the weighted Poisson
# regression on soft group weights (0.8 to the group's state), started by
# one weighted least-squares step on log(y + 0.5), which is where a Poisson
# IRLS starts too.
start_par <- function(model, recipe, delta) {
  N <- model$N; T <- model$T
  w <- matrix(if (N > 1L) 0.2 / (N - 1L) else 1, N, T)
  w[cbind(recipe$group, seq_len(T))] <- if (N > 1L) 0.8 else 1
  if (model$any_miss) w[, model$miss] <- 0
  z <- log(model$Yrep + 0.5)
  if (!is.null(model$offrep)) z <- z - model$offrep
  ww <- as.vector(w) * (model$Yrep + 0.5)
  X <- model$X
  info <- crossprod(X * sqrt(ww))
  beta <- newton_solve(info, as.vector(crossprod(X, ww * z)))
  if (is.null(beta)) beta <- numeric(model$K)
  eta <- model_eta(model, beta)
  mu <- exp(eta)
  list(tpm = recipe$tpm,
       beta = m_step(model, as.vector(w), beta, mu, model$Yrep * eta - mu, steps = 2L),
       delta = if (is.null(delta)) rep(1 / N, N) else as.numeric(delta))
}

# lapply, or future.apply::future_lapply when the user has set a future
# plan other than sequential. The work items carry no random numbers, so
# the two give the same results.
map_starts <- function(X, FUN) {
  # A plan can only have been set with future loaded; checking that first
  # keeps the packages from being loaded into every fit.
  if (isNamespaceLoaded("future") && requireNamespace("future.apply", quietly = TRUE) &&
      !inherits(future::plan(), "sequential")) {
    return(future.apply::future_lapply(X, FUN, future.seed = NULL,
                                       future.packages = "tavrel"))
  }
  lapply(X, FUN)
}

# The default number of starts: the four deterministic ones and 4N random
# ones on a short series, N beyond 2e4 (state, time) pairs. Beyond 2e5 the
# starts are explored on a window of that size, so their number does not
# grow with the series.
default_nstart <- function(N, T) {
  if (N == 1L) return(1L)
  size <- as.double(N) * T
  4L + if (size <= 2e4) 4L * N else N
}

# Starts taken to convergence by default: all of them while the series is
# short (the refinement then costs about as much as the exploration), the
# best four beyond, and beyond a million (state, time) pairs the best one.
default_nrefine <- function(N, T, nstart) {
  size <- as.double(N) * T
  if (size <= 4000) nstart else if (size > 1e6) 1L else min(nstart, 4L)
}
