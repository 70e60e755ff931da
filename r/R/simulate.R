# Simulation from a fitted hidden Markov regression: new count series
# drawn from the fitted model, and state paths drawn from their posterior
# distribution given the observed counts.

# Checks `nsim` (or `n`) against the size of a T x nsim result: the states
# are a 32-bit integer matrix, and the counts, the states, their means and
# uniform draws take about 28 bytes per simulated time point, which must stay
# within the fit's control$max_memory.
check_sim_size <- function(nsim, name, T, max_memory) {
  most <- max(1, floor(.Machine$integer.max / max(T, 1L)))
  if (nsim > most) {
    stop_arg("`%s` must be at most %s for a fit with %d time points (2^31 - 1 simulated states in all), got %d",
             name, format(most), T, nsim)
  }
  bytes <- 28 * as.double(T) * nsim
  if (bytes > max_memory) {
    stop_arg("`%s` = %d simulated series of %d time points would need about %s, more than the fit's control$max_memory (%s); reduce `%s`",
             name, nsim, T, format_bytes(bytes), format_bytes(max_memory), name)
  }
  invisible(nsim)
}

# The stats::simulate convention for `seed`: NULL records the generator's
# state before the draws; a number seeds R's generator for the draws only
# and is recorded with the generator kind. Returns the "seed" attribute and
# the state to restore on exit (NULL when nothing is to be restored).
enter_seed <- function(seed) {
  if (!is.null(seed)) seed <- check_seed(seed)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    stats::runif(1L)
  if (is.null(seed)) return(list(seed = get(".Random.seed", envir = globalenv()), old = NULL))
  old <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(seed = structure(seed, kind = as.list(RNGkind())), old = old)
}

# Running sums of the rows of the probability matrix p, for drawing by
# inversion: the state is 1 + the number of running sums below a uniform u.
# From each row's last positive entry on the sums are +Inf, so a row sum a
# rounding short of 1 can never select a state of probability 0 (u < 1).
cum_rows <- function(p) {
  N <- ncol(p)
  C <- p
  for (j in seq_len(N)[-1L]) C[, j] <- C[, j - 1L] + p[, j]
  last <- max.col(p > 0, ties.method = "last")
  C[col(C) >= last] <- Inf
  C
}

# Markov chain paths from delta and tpm with R's generator: a T x nsim
# integer matrix, every sequence of `seqs` started afresh from delta. All
# sequences advance together, one time step of each per iteration, so the
# loop is as long as the longest sequence.
#
# With `steps` (covariates on the chain) the step into time point t is
# drawn from slab t of steps$A (N x N x T; the slab of a sequence's first
# point is not read), and sequence k starts from column k of steps$D
# (N x sequences). The draws are those of one matrix, with the same uniforms
# in the same order, so equal matrices give the same paths.
chain_paths <- function(tpm, delta, seqs, T, nsim, steps = NULL) {
  N <- length(delta)
  out <- matrix(1L, T, nsim)
  if (N == 1L) return(out)
  if (is.null(steps)) {
    cg <- cum_rows(tpm)
    cd <- cum_rows(matrix(delta, 1L))
  } else {
    # row from + N (t - 1): the running sums of row `from` of slab t
    cg <- cum_rows(matrix(aperm(steps$A, c(1L, 3L, 2L)), N * T, N))
    cd <- cum_rows(t(steps$D))
  }
  len <- lengths(seqs)
  pos <- integer(T)
  prev <- integer(T)
  for (s in seqs) {
    pos[s] <- seq_along(s)
    prev[s[-1L]] <- s[-length(s)]
  }
  sid <- integer(T)
  sid[unlist(seqs)] <- rep(seq_along(seqs), len)
  # time points ordered by their place in their sequence, then by sequence
  ord <- order(pos, sid)
  ends <- cumsum(tabulate(pos))
  draw <- function(C, from, n) {
    u <- stats::runif(n * nsim)
    1L + as.integer(rowSums(u > C[from, , drop = FALSE]))
  }
  at <- ord[seq_len(ends[1L])]
  out[at, ] <- draw(cd, if (is.null(steps)) rep(1L, length(at) * nsim) else rep(sid[at], nsim),
                    length(at))
  for (p in seq_along(ends)[-1L]) {
    at <- ord[(ends[p - 1L] + 1L):ends[p]]
    from <- out[prev[at], ]
    if (!is.null(steps)) from <- from + N * (rep(at, nsim) - 1L)
    out[at, ] <- draw(cg, from, length(at))
  }
  out
}

# The matrices of every step of a fit with covariates on the chain and the
# initial distribution of each sequence, as chain_paths() takes them.
fit_steps <- function(fit) {
  tr <- fit$chain
  # the matrices, their rows laid out for the draws and their running sums
  bytes <- 24 * as.double(tr$N)^2 * nrow(tr$Z)
  if (bytes > fit$control$max_memory)
    stop(sprintf("the transition matrices of the %d time points would need about %s to draw from, more than the fit's control$max_memory (%s)",
                 nrow(tr$Z), format_bytes(bytes), format_bytes(fit$control$max_memory)),
         call. = FALSE)
  cf <- chain_coefs(tr, fit_coefs(fit))
  nseq <- length(fit$seqs)
  list(A = chain_matrices(tr$Z, cf$G, tr$N),
       D = if (tr$Lw) chain_initial(tr$W, cf$H, tr$N) else matrix(unname(fit$delta), tr$N, nseq))
}

# Counts drawn given the state paths from the states' distributions st
# (fit_states()) at state[t] and t; NA where the mean is unknown.
state_counts <- function(st, states) {
  N <- nrow(st$mu); T <- ncol(st$mu)
  at <- as.vector(states) + N * (seq_len(T) - 1L)
  lambda <- st$mu[at]
  y <- rep(NA_integer_, length(lambda))
  known <- !is.na(lambda)
  y[known] <- st$family$random(lambda[known], lapply(st$a, function(v) v[at][known]))
  dim(y) <- dim(states)
  y
}

# New series from the fit: list(y, states), both T x nsim.
draw_series <- function(fit, nsim) {
  states <- chain_paths(unname(fit$tpm), unname(fit$delta), fit$seqs, length(fit$y), nsim,
                        if (!is.null(fit$chain)) fit_steps(fit))
  list(y = state_counts(fit_states(fit), states), states = states)
}

#' Simulate new count series from a fitted Poisson hidden Markov model
#'
#' Draws `nsim` new series from the fitted model, as
#' [stats::simulate()] does for other fitted models: each sequence
#' of the fit starts in a state drawn from the fitted initial distribution
#' (the stationary distribution of the fitted transition matrix for a fit
#' with `delta = "stationary"`) and moves by the fitted transition matrix
#' (with covariates on the chain, `transition = ~ w`, each step by the
#' matrix of the transition covariates at the time point it enters, and each
#' sequence from its own initial distribution under `initial = ~ z`), and given the state the count
#' at each time point is Poisson with the fitted mean there (the fit's own
#' covariates and offset). Counts are drawn at every time point whose mean
#' is known, so also where the fitted data had a missing count; they are
#' `NA` only where the covariates were missing as well. (To give a
#' simulated series the gaps of the data, set `is.na(object$y)` to
#' `NA`, as [bootstrap()] does.)
#'
#' All draws come from R's generator: first the state paths, then the
#' counts. As for `stats::simulate`, `set.seed()` before the call
#' makes it repeatable, and `seed` does so without touching the
#' caller's random stream.
#'
#' @param object a `"count_hmm"` fit.
#' @param nsim number of series, a whole number of at least 1.
#' @param seed `NULL` to continue R's random stream, or a whole number
#'   passed to `set.seed` before the draws (the caller's stream is
#'   restored afterwards).
#' @param ... not used: any argument here is an error.
#' @param cluster,file for a fit from shards, as for [decode()]: the
#'   workers that draw each shard's series, and a file name pattern with one
#'   `%d` to write each shard's draws to. Each shard draws from a stream of
#'   its own, seeded from R's stream (or from `seed`), so the draws are the
#'   same serially and on any cluster, but not those of a fit of the bound
#'   data frame.
#' @return A data frame with one row per time point and the columns
#'   `sim_1`, ..., `sim_<nsim>` of counts, with the attributes
#'   `"seed"` (as for `stats::simulate`: the value of
#'   `.Random.seed` before the draws, or `seed` with the generator
#'   kind as its `"kind"` attribute) and `"states"`, the T x nsim
#'   integer matrix of the simulated state paths.
#' @seealso [sample_paths()] for state paths drawn given the
#'   observed counts, [bootstrap()].
#' @examples
#' fit <- poisson_hmm(VanKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' sims <- simulate(fit, nsim = 3, seed = 42)
#' head(sims)
#' table(attr(sims, "states")[, 1])
#' @export
simulate.count_hmm <- function(object, nsim = 1, seed = NULL, ..., cluster = NULL, file = NULL) {
  refuse_unused(..., .fn = "simulate")
  T <- length(object$y)
  nsim <- check_count(nsim, "nsim", 1L)
  if (shard_route(object, cluster, file, .fn = "simulate"))
    return(shard_simulate(object, nsim, seed, cluster, file))
  check_sim_size(nsim, "nsim", T, object$control$max_memory)
  st <- enter_seed(seed)
  if (!is.null(st$old)) on.exit(assign(".Random.seed", st$old, envir = globalenv()))
  d <- draw_series(object, nsim)
  out <- as.data.frame(d$y)
  names(out) <- paste0("sim_", seq_len(nsim))
  attr(out, "seed") <- st$seed
  attr(out, "states") <- d$states
  out
}

#' State paths drawn from their posterior distribution
#'
#' Draws `n` paths of the hidden states given the observed counts,
#' from the pairwise posteriors of the fit, sequence by sequence, through
#' the library's sampler ([sample_states()]; a sequence of one
#' time point is drawn from its posterior with [draw_category()]).
#' Where [decode()] gives the single most probable path, these are
#' draws that show the uncertainty about it.
#'
#' The sampler takes its control word from R's generator, so
#' `set.seed()` makes the draws repeatable, and `seed` does so
#' without touching the caller's random stream. A path the sampler cannot
#' complete (a posterior row of zeros) is `NA` from the failed time
#' point to the end of its sequence, with a warning.
#'
#' @param fit a `"count_hmm"` fit.
#' @param n number of paths, a whole number of at least 1 (at most 2^31 - 1
#'   states in all).
#' @inheritParams simulate.count_hmm
#' @return A T x n integer matrix of states, one column per path, with the
#'   attribute `"seed"` as for [simulate.count_hmm()].
#' @examples
#' fit <- poisson_hmm(VanKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' paths <- sample_paths(fit, n = 100, seed = 1)
#' # the share of draws in state 2 follows its posterior probability
#' plot(rowMeans(paths == 2), fit$post[2, ], xlab = "draws", ylab = "posterior")
#' @export
sample_paths <- function(fit, n = 1, seed = NULL, cluster = NULL, file = NULL) {
  if (!inherits(fit, "poisson_hmm"))
    stop_arg("`fit` must be a \"count_hmm\" fit, got %s", describe_value(fit))
  T <- length(fit$y)
  n <- check_count(n, "n", 1L)
  if (shard_route(fit, cluster, file, .fn = "sample_paths"))
    return(shard_sample_paths(fit, n, seed, cluster, file))
  check_sim_size(n, "n", T, fit$control$max_memory)
  draw_paths(fit, fit_pairwise(fit), n, seed)
}

# The draws from the pairwise posteriors xi (one array per sequence).
draw_paths <- function(fit, xi, n, seed) {
  T <- length(fit$y)
  st <- enter_seed(seed)
  if (!is.null(st$old)) on.exit(assign(".Random.seed", st$old, envir = globalenv()))
  out <- matrix(NA_integer_, T, n)
  failed <- 0L
  for (r in seq_len(n)) {
    for (s in seq_along(fit$seqs)) {
      idx <- fit$seqs[[s]]
      if (length(idx) == 1L) {
        out[idx, r] <- draw_category(fit$post[, idx])
        next
      }
      d <- sample_states(xi[[s]])
      if (d$status != -1L) failed <- failed + 1L
      out[idx, r] <- d$path
    }
  }
  if (failed)
    warning(failed, " state path(s) could not be drawn to the end and are NA from there",
            call. = FALSE)
  attr(out, "seed") <- st$seed
  out
}
