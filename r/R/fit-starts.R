# Starting values.
#
# The likelihood of a hidden Markov model is multimodal, and EM from one
# start stops at whichever maximum it meets first. The fit therefore runs
# short EM from several starts, keeps the most promising and takes those to
# convergence (fit-search.R), in rounds. The starts come from recipes that
# differ in how they place the states, so that a maximum one kind of start
# cannot reach is within reach of another:
#
# - count cuts: the states seeded by equal-count quantile groups of the
#   counts, and by a one-dimensional k-means split of their square roots
#   (the variance-stabilising scale of a Poisson count); random quantile cut
#   points;
# - extreme counts: the largest counts, where they stand far from the rest,
#   in a state of their own, the others cut by quantiles (one outlier
#   otherwise drags the mean of every state it is shared with);
# - segments: a random partition of the time points into runs, the runs
#   grouped by their mean count, which seeds states by where they are in
#   time rather than by the size of the counts;
# - from the best fit so far: its most dispersed state split in two and its
#   closest pair of states merged, or its state path perturbed.
#
# each with a persistent transition matrix (0.9 on the diagonal), a mixing
# one (uniform), random rows, or rows far from the diagonal. A start's
# weights put nearly all of a time point on its group's state: with soft
# weights a single count of a million would move every state's mean.
#
# The starts of a round are drawn, in this process, before any is run, and
# a round depends only on the data, the seed and the results of the rounds
# before it; so running the starts in parallel (a future plan, a cluster)
# gives the same results as running them in turn.

# The state groups (1..N per time point) of a vector over the observed
# counts, a missing point taking the group of the previous one.
fill_groups <- function(model, g_obs) {
  T <- model$T
  group <- rep(1L, T)
  group[model$obs] <- g_obs
  if (model$any_miss) for (t in seq_len(T)[-1L]) if (model$miss[t]) group[t] <- group[t - 1L]
  group
}

persistent_tpm <- function(N) {
  m <- matrix(0.1 / max(N - 1L, 1L), N, N)
  diag(m) <- 0.9
  m
}

random_tpm <- function(N) {
  rnd <- matrix(stats::rgamma(N * N, shape = 1), N, N) + diag(N, N)
  rnd / rowSums(rnd)
}

# Rows that move more often than they stay: the diagonal at a fifth of the
# weight of a random row's other entries, and the rows sparse (gamma weights
# of shape 0.3), so that a state may lead to one other almost surely.
offdiag_tpm <- function(N) {
  rnd <- matrix(stats::rgamma(N * N, shape = 0.3), N, N) + 1e-3
  diag(rnd) <- 0.2 * diag(rnd)
  rnd / rowSums(rnd)
}

# Groups by cut points at the given probabilities of the observed counts.
cut_groups <- function(model, probs) {
  yo <- model$y[model$obs]
  cuts <- stats::quantile(yo, probs, names = FALSE, type = 1)
  fill_groups(model, findInterval(yo, cuts, left.open = TRUE) + 1L)
}

# The largest counts in state N when they stand far from the others: more
# than 4 robust standard deviations above the median on the square-root
# scale, at most a tenth of the counts (and at least one); the others in
# N - 1 quantile groups. NULL when no count stands out.
extreme_groups <- function(model, N) {
  yo <- model$y[model$obs]
  v <- sqrt(yo)
  spread <- max(stats::mad(v), stats::IQR(v) / 1.349, 0.5)
  top <- which(v > stats::median(v) + 4 * spread)
  if (!length(top)) return(NULL)
  if (length(top) > max(1, 0.1 * length(v))) top <- top[order(-v[top])][seq_len(max(1, floor(0.1 * length(v))))]
  rest <- setdiff(seq_along(v), top)
  g <- rep(N, length(v))
  if (N > 2L && length(rest)) {
    cuts <- stats::quantile(yo[rest], seq_len(N - 2L) / (N - 1L), names = FALSE, type = 1)
    g[rest] <- findInterval(yo[rest], cuts, left.open = TRUE) + 1L
  } else g[rest] <- 1L
  fill_groups(model, g)
}

# A random partition of the time points into 2N to 6N runs, the runs cut
# into N groups by the quantiles of their mean counts.
segment_groups <- function(model, N) {
  T <- model$T
  nseg <- min(T, N * sample.int(5L, 1L) + N)
  cuts <- sort(sample.int(T - 1L, nseg - 1L))
  seg <- findInterval(seq_len(T), cuts + 1L) + 1L
  yo <- model$y
  yo[model$miss] <- NA
  m <- vapply(seq_len(nseg), function(s) mean(yo[seg == s], na.rm = TRUE), 0)
  m[is.nan(m)] <- mean(yo, na.rm = TRUE)
  # ties among the runs' means are broken at random, so that N groups exist
  r <- rank(m + stats::runif(nseg, 0, 1e-9 * (1 + max(m))), ties.method = "first")
  g <- pmin(N, ceiling(r * N / nseg))
  g[seg]
}

recipe <- function(kind, family, group, tpm, parent = NA_real_)
  list(kind = kind, family = family, group = group, tpm = tpm, parent = parent)

# The starts of the first round: the deterministic ones first, then random
# ones of every family in turn.
first_round <- function(model, N, size) {
  if (N == 1L) return(list(recipe("quantile", "quantile", rep(1L, model$T), matrix(1, 1L, 1L))))
  quant <- cut_groups(model, seq_len(N - 1L) / N)
  km <- kmeans_groups(sqrt(model$y[model$obs]), N)
  if (!is.null(km)) km <- fill_groups(model, km)
  ext <- extreme_groups(model, N)
  pers <- persistent_tpm(N)
  mixing <- matrix(1 / N, N, N)
  det <- list(recipe("quantile, persistent", "quantile", quant, pers),
              if (!is.null(km)) recipe("k-means, persistent", "k-means", km, pers),
              if (!is.null(ext)) recipe("extreme counts, persistent", "extreme", ext, pers),
              recipe("quantile, mixing", "quantile", quant, mixing),
              if (!is.null(km)) recipe("k-means, mixing", "k-means", km, mixing),
              if (!is.null(ext)) recipe("extreme counts, mixing", "extreme", ext, mixing))
  det <- det[!vapply(det, is.null, NA)]
  out <- det[seq_len(min(size, length(det)))]
  k <- 0L
  while (length(out) < size) {
    k <- k + 1L
    out[[length(out) + 1L]] <- fresh_recipe(model, N, k)
  }
  out
}

# A random start of the families that need no fit, the k-th in turn.
fresh_recipe <- function(model, N, k) {
  switch((k - 1L) %% 4L + 1L,
         recipe("segments, persistent", "segments", segment_groups(model, N), persistent_tpm(N)),
         recipe("random cuts, off-diagonal", "random cuts",
                cut_groups(model, sort(stats::runif(N - 1L))), offdiag_tpm(N)),
         recipe("segments, off-diagonal", "segments", segment_groups(model, N), offdiag_tpm(N)),
         recipe("random cuts, random", "random cuts",
                cut_groups(model, sort(stats::runif(N - 1L))), random_tpm(N)))
}

# The starts of a later round: moves from the best fit so far (par, at
# log-likelihood ll), a split and merge of its states and N / 2 (rounded up)
# perturbations of its state path, then fresh random starts. `k0` numbers the fresh ones
# on from the earlier rounds', so that the families keep alternating.
later_round <- function(model, N, size, par, ll, k0) {
  out <- list()
  nfresh <- max(size - 1L - (N + 1L) %/% 2L, 1L)
  # (with covariates on the chain, its matrix at their means)
  best_tpm <- if (is.null(model$tr)) par$tpm else chain_mean_tpm(model$tr, par$beta)
  st <- tryCatch(posterior_all(model, par, pairwise = FALSE), error = function(e) NULL)
  if (!is.null(st) && all(is.finite(st$post[, model$obs]))) {
    g <- apply(st$post, 2L, which.max)
    sm <- split_merge_groups(model, g, st$mu, N)
    if (length(sm))
      out[[1L]] <- recipe("split and merge of the best", "split-merge", sm[[1L]],
                          persistent_tpm(N), ll)
    # a share of the time points (5 to 20 percent) moved to another state at
    # random, the transition matrix halfway to random rows
    share <- c(0.1, 0.2, 0.05, 0.15)
    j <- 0L
    while (length(out) < size - nfresh) {
      j <- j + 1L
      gp <- g
      move <- which(stats::runif(model$T) < share[(j - 1L) %% 4L + 1L])
      gp[move] <- (g[move] + sample.int(N - 1L, length(move), replace = TRUE) - 1L) %% N + 1L
      out[[length(out) + 1L]] <- recipe("perturbation of the best", "perturbation", gp,
                                        (best_tpm + random_tpm(N)) / 2, ll)
    }
  }
  k <- k0
  while (length(out) < size) {
    k <- k + 1L
    out[[length(out) + 1L]] <- fresh_recipe(model, N, k)
  }
  out
}

# The fitted state path with its most dispersed state (by the Pearson
# statistic of its counts about their fitted means) split in two by a
# k-means cut of the square-root counts, and the two states with the
# closest mean counts then merged, so that N states remain; for the two
# most dispersed states in turn. A merge that would undo the split takes
# the next closest pair.
split_merge_groups <- function(model, g, mu, N) {
  obs <- model$obs
  y <- model$y
  disp <- vapply(seq_len(N), function(i) {
    t <- obs[g[obs] == i]
    if (length(t) < 4L) return(-Inf)
    m <- mu[cbind(i, t)]
    sum((y[t] - m)^2 / pmax(m, 1e-300)) / length(t)
  }, 0)
  out <- list()
  for (i in order(disp, decreasing = TRUE)[seq_len(min(2L, N))]) {
    if (!is.finite(disp[i])) next
    t <- obs[g[obs] == i]
    km <- kmeans_groups(sqrt(y[t]), 2L)
    if (is.null(km)) next
    g2 <- g
    g2[t[km == 2L]] <- N + 1L
    means <- vapply(seq_len(N + 1L), function(j) {
      tt <- obs[g2[obs] == j]
      if (length(tt)) mean(y[tt]) else NA_real_
    }, 0)
    best <- NULL
    dist <- Inf
    for (a in seq_len(N)) for (b in (a + 1L):(N + 1L)) {
      if (a == i && b == N + 1L) next
      d <- abs(log1p(means[a]) - log1p(means[b]))
      if (is.na(d)) d <- 0
      if (d < dist) { dist <- d; best <- c(a, b) }
    }
    if (is.null(best)) next
    g2[g2 == best[2L]] <- best[1L]
    g2[g2 == N + 1L] <- best[2L]
    g2 <- match(g2, sort(unique(g2)))
    if (length(unique(g2[obs])) < N) next
    if (model$any_miss) for (t in seq_len(model$T)[-1L]) if (model$miss[t]) g2[t] <- g2[t - 1L]
    out[[length(out) + 1L]] <- g2
  }
  out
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
# regression on the group weights (1 - 1e-6 to the group's state), started
# by one weighted least-squares step on log(y + 0.5), which is where a
# Poisson IRLS starts too. The small weight elsewhere keeps every state's
# coefficients defined without letting a far count move them.
start_par <- function(model, recipe, delta) {
  N <- model$N; T <- model$T
  share <- 1 - 1e-6
  w <- matrix(if (N > 1L) (1 - share) / (N - 1L) else 1, N, T)
  w[cbind(recipe$group, seq_len(T))] <- if (N > 1L) share else 1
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
  beta <- m_step(model, as.vector(w), beta, mu, model$Yrep * eta - mu, steps = 2L)
  # The family's own parameters start from the record's values at these
  # Poisson means, and the family's M step then moves everything together.
  if (model$Ka) {
    mu <- exp(model_eta(model, beta))
    a0 <- model$family$start_aux(model$Yrep, as.vector(w), mu, N)
    beta <- m_step_family(model, as.vector(w), c(beta, aux_start_coefs(model$aux, a0)),
                          steps = 2L)
  }
  delta <- if (is.null(delta)) rep(1 / N, N) else as.numeric(delta)
  # covariates on the chain start from the recipe's matrix, constant
  if (!is.null(model$tr)) beta <- c(beta, chain_start_coefs(model$tr, recipe$tpm, delta))
  list(tpm = recipe$tpm, beta = beta, delta = delta)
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

# The number of starts of a fixed-size search (bootstrap refits use it):
# four deterministic ones and 4N random ones on a short series, N beyond 2e4
# (state, time) pairs. Beyond 2e5 the starts are explored on a window of
# that size, so their number does not grow with the series.
default_nstart <- function(N, T) {
  if (N == 1L) return(1L)
  size <- as.double(N) * T
  4L + if (size <= 2e4) 4L * N else N
}

# The first round of the adaptive search: 4 + N starts; later rounds 3 + N.
first_round_size <- function(N, T) {
  if (N == 1L) return(1L)
  4L + N
}

later_round_size <- function(N) 3L + N

# The adaptive search's cap on starts (its budget is one of work,
# search_work): four times the fixed search's on
# a short series, the first round alone from 2e4 (state, time) pairs on,
# where a start's refinement costs more than the whole exploration (and
# where the starts mostly agree).
search_budget <- function(N, T) {
  if (as.double(N) * T >= 2e4) first_round_size(N, T) else 4L * default_nstart(N, T)
}

# The adaptive search's budget of work, in starts of the first round's mean
# work: 2.2 times the fixed search's number of starts (later starts cost more
# than the first round's, so the time comes to about three times the fixed
# search's at most).
search_work <- function(N, T) 2.2 * default_nstart(N, T)

# Starts of a round taken to convergence by default: all of them while the
# series is short (the refinement then costs about as much as the
# exploration), the best four of the first round and two of a later one
# beyond, and beyond a million (state, time) pairs the best one.
# (With covariates on the chain the first start is the estimate of the model
# without them, which the chain model nests, and a refinement costs 2P + 1
# expectation passes a Hessian: beyond the short series that start and the
# best explored one are refined.)
default_nrefine <- function(N, T, nstart, round = 1L, chain = FALSE) {
  size <- as.double(N) * T
  if (size <= 4000) nstart else if (size > 1e6) 1L
  else if (chain) min(nstart, if (round == 1L) 2L else 1L)
  else min(nstart, if (round == 1L) 4L else 2L)
}
