# Decoding: the hidden state at every time point of a fitted series.
#
# Viterbi in log space: with l(i, t) = log f(y_t | S_t = i) (0 at a missing
# count), v_1(i) = log delta(i) + l(i, 1) and
#
#   v_t(j) = max_i [v_{t-1}(i) + log tpm(i, j)] + l(j, t),
#
# the back pointer b_t(j) being the maximising i. The path ends in the
# maximiser of v_T and is read back through the pointers. The log densities
# leave out log y_t!, which is the same in every state: it moves no maximum
# and adds no rounding to the comparisons. Every maximum takes the lowest
# state among equals, so of several equally probable paths the one returned
# has the lowest state at the last time point, among those the lowest at the
# one before, and so on back to the start.

# The Viterbi path of one sequence: ld its N x T log densities, lg the log
# transition matrix, ldelta the log initial distribution.
#
# The forward loop keeps only the values v_t, as N - 1 elementwise maxima of
# N-vectors per time point (the least interpreted work per step). The back
# pointers are then found for all time points at once: each candidate
# v_{t-1}(i) + log tpm(i, j) is formed again with the same operands, so it
# has the same bits as in the loop, and a strict > keeps the lower state on
# a tie.
viterbi_path <- function(ld, lg, ldelta) {
  N <- nrow(ld); T <- ncol(ld)
  v <- ldelta + ld[, 1L]
  if (T == 1L) return(first_max(v))
  rows <- lapply(seq_len(N), function(i) lg[i, ])
  from <- seq_len(N)[-1L]
  V <- matrix(0, N, T)
  V[, 1L] <- v
  for (t in 2:T) {
    best <- v[1L] + rows[[1L]]
    for (i in from) {
      cand <- v[i] + rows[[i]]
      up <- cand > best
      best[up] <- cand[up]
    }
    v <- best + ld[, t]
    V[, t] <- v
  }
  back <- matrix(0L, N, T)
  prev <- lapply(seq_len(N), function(i) V[i, -T])
  for (j in seq_len(N)) {
    best <- prev[[1L]] + lg[1L, j]
    arg <- rep(1L, T - 1L)
    for (i in from) {
      cand <- prev[[i]] + lg[i, j]
      up <- cand > best
      best[up] <- cand[up]
      arg[up] <- i
    }
    back[j, -1L] <- arg
  }
  path <- integer(T)
  s <- first_max(v)
  path[T] <- s
  for (t in T:2) {
    s <- back[s, t]
    path[t - 1L] <- s
  }
  path
}

# The lowest state of largest value; state 1 when no value is a number
# (every path impossible), like any other full tie.
first_max <- function(v) {
  s <- which.max(v)
  if (length(s)) s else 1L
}

#' Decode the hidden states of a fitted Poisson hidden Markov model
#'
#' Assigns a state to every time point of the fitted series, or of a new
#' series given as `newdata`, sequence by sequence.
#' `method = "viterbi"` (the default) gives the globally most
#' probable state sequence, the path maximising
#' `P(S_1, ..., S_T | y)`, found by the Viterbi algorithm in log space;
#' `method = "posterior"` takes at each time point the state of highest
#' posterior probability `P(S_t = i | y)` (local decoding). The two
#' usually agree where the states are well separated; where they are not,
#' the posterior path can contain transitions the fitted transition matrix
#' forbids, while the Viterbi path is always a path the chain can take.
#'
#' With covariates on the chain (`transition = ~ w`), each step of the path
#' is weighed by the transition matrix at the covariates of the time point
#' it enters, and each sequence starts from its own initial distribution
#' (`initial = ~ z`); a `newdata` then carries those covariates too.
#'
#' Ties go to the lowest state number: in the posterior path at each time
#' point; in the Viterbi path at each maximisation, so that of several
#' equally probable paths the one returned has the lowest state at the last
#' time point, then the lowest at the one before, and so on. A missing count
#' contributes density 1 in every state (the chain moves through it, guided
#' by its neighbours), as in the fit.
#'
#' `newdata` holds the counts and covariates of a new series (and its
#' sequence labels, for a fit with `id`), as for
#' [predict.count_hmm()]; it is decoded with the fitted
#' parameters, which are not re-estimated. Without it, a fit made with
#' `na.action = na.exclude` gets `NA` at the rows it dropped.
#'
#' The work is O(T N^2) with an R loop over time and vector operations over
#' states; a series of a million time points and three states takes a few
#' seconds.
#'
#' @param object a fitted model, here a `"count_hmm"` fit.
#' @param method `"viterbi"` or `"posterior"`.
#' @param newdata optional new series to decode: a data frame with the
#'   response and the covariates (a list with `y`, `xdes`,
#'   `offset` and `id` for a fit from a design array). It comes
#'   after `...`, so it must be named in full.
#' @param ... not used: any argument here is an error.
#' @param cluster for a fit from shards: optionally a cluster from
#'   [hmm_cluster()] or `parallel::makeCluster()`, whose workers read the
#'   shards and decode them (serially here without it). An error for any
#'   other fit.
#' @param file for a fit from shards: optionally a file name pattern with
#'   one `%d`, such as `"states-%d.rds"`; each shard's piece is then
#'   written to the RDS file of its number where it is computed, and the
#'   file names are returned invisibly instead of the states. Without it the
#'   pieces come back bound in the order of the shards.
#' @return An integer vector with one state (in `1..nstates`) per time
#'   point, in the order of the data (named by the rows of `newdata`
#'   when it is given).
#' @seealso [sample_paths()] for draws from the posterior
#'   distribution of the whole path; `predict(object, newdata, type =
#'   "posterior")` for the state probabilities of a new series.
#' @examples
#' fit <- poisson_hmm(VanKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' v <- decode(fit)
#' head(v, 12)
#' table(viterbi = v, posterior = decode(fit, "posterior"))
#' decode(fit, newdata = data.frame(VanKilled = c(2, 3, 12, 15, 4), law = 1))
#' @export
decode <- function(object, ...) UseMethod("decode")

#' @rdname decode
#' @export
decode.count_hmm <- function(object, method = c("viterbi", "posterior"), ..., newdata = NULL,
                             cluster = NULL, file = NULL) {
  refuse_unused(..., .fn = "decode")
  method <- choose_one(method, c("viterbi", "posterior"), "method")
  if (shard_route(object, cluster, file, newdata, "decode"))
    return(shard_decode(object, method, cluster, file))
  N <- object$nstates
  if (!is.null(newdata)) {
    sc <- score_new(object, newdata, "decode()")
    model <- sc$model
    ev <- sc$ev
    post <- if (method == "posterior") series_probs(object, model, ev)
  } else {
    model <- fit_model(object)
    ev <- if (method == "viterbi" && N > 1L) eval_point(model, fit_coefs(object), FALSE)
    post <- object$post
  }
  T <- model$T
  path <- if (N == 1L) {
    rep(1L, T)
  } else if (method == "posterior") {
    # the posteriors are exact numbers; "first" makes ties exact comparisons
    # that go to the lower state
    max.col(t(post), ties.method = "first")
  } else {
    ld <- ev$ld
    dim(ld) <- c(N, T)
    chains <- fit_chains(object, model)
    lg <- log(unname(object$tpm))
    ldelta <- log(unname(object$delta))
    p <- integer(T)
    for (k in seq_along(model$seqs)) {
      s <- model$seqs[[k]]
      ch <- if (!is.null(chains)) chains[[k]]
      p[s] <- if (is.null(ch)) viterbi_path(ld[, s, drop = FALSE], lg, ldelta)
              else if (ch$vary) vary_viterbi(ld[, s, drop = FALSE], log(ch$tpm), log(ch$delta))
              else viterbi_path(ld[, s, drop = FALSE], log(ch$tpm), log(ch$delta))
    }
    p
  }
  if (!is.null(newdata)) {
    names(path) <- sc$rownames
    return(path)
  }
  pad_excluded(object, path)
}
