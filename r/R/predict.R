# Fitted values and predictions of a hidden Markov regression for counts.

#' Fitted values of a Poisson hidden Markov regression
#'
#' The posterior mean count at each time point of the fitted series,
#' `sum_i P(state i | all counts) mu[i, t]`: the states are weighted by
#' their posterior probabilities given the whole series, the count at
#' `t` included. At a missing count it is the mean the chain predicts
#' there (`NA` when the covariates are missing too). For means at new
#' covariate values, or forecasts, use [predict.count_hmm()].
#'
#' With `na.action = na.exclude` the rows dropped from the fit are
#' padded back as `NA`, as `fitted()` of a `glm` does; with
#' `na.omit` they are left out.
#'
#' @param object a `"count_hmm"` fit.
#' @param ... not used: any argument here (such as `newdata`) is an
#'   error.
#' @param cluster,file for a fit from shards, as for [decode()]: the
#'   workers that compute each shard's fitted values, and a file name
#'   pattern with one `%d` to write them to, one RDS file per shard.
#' @return A numeric vector with one value per time point.
#' @seealso [predict.count_hmm()], [residuals.count_hmm()]
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' head(fitted(fit))
#' @export
fitted.count_hmm <- function(object, ..., cluster = NULL, file = NULL) {
  refuse_unused(..., .fn = "fitted",
                .hint = "; for means at new covariate values or forecasts use predict(object, newdata = , n.ahead = )")
  if (shard_route(object, cluster, file, .fn = "fitted")) return(shard_fitted(object, cluster, file))
  pad_excluded(object, colSums(object$post * states_mean(fit_states(object))))
}

# A vector or a matrix over the fitted rows, padded with NA at the rows that
# na.exclude dropped (stats::napredict, which leaves anything else alone);
# attributes of the same length, such as the interval limits of the
# pseudo-residuals, are padded alike.
pad_excluded <- function(object, x, pad = stats::napredict) {
  omit <- object$na.action
  if (!inherits(omit, "exclude")) return(x)
  extra <- attributes(x)
  extra <- extra[setdiff(names(extra), c("names", "dim", "dimnames"))]
  attributes(x)[names(extra)] <- NULL
  out <- pad(omit, x)
  for (a in names(extra))
    attr(out, a) <- if (length(extra[[a]]) == NROW(x)) pad(omit, extra[[a]]) else extra[[a]]
  out
}

#' Predictions and forecasts of a Poisson hidden Markov regression
#'
#' Without `newdata` and `n.ahead`, predictions for the fitted
#' series itself; with `newdata` alone, the state-dependent means at new
#' covariate values or, when `newdata` holds counts, the states of that
#' new series; with `n.ahead`, forecasts beyond the end of each
#' sequence.
#'
#' **The fitted series.** `type = "response"` gives the posterior
#' mean count (as [fitted.count_hmm()]); `"link"` the
#' T x N matrix of state-dependent log means, `log mu[i, t]`;
#' `"posterior"` the T x N matrix of smoothed state probabilities,
#' given the whole series, `P(S_t = i | y_1, ..., y_T)`;
#' `"filtered"` the filtered ones, given the counts up to and including
#' `t`, `P(S_t = i | y_1, ..., y_t)` (what was known of the state
#' at time `t` as it happened); `"state"` the most probable state
#' at each time point taken one at a time (the argmax of the smoothed
#' probabilities, ties to the lower state), which need not be a possible
#' path of the chain. For the most probable path as a whole see
#' [decode()]. With `na.action = na.exclude` the rows dropped
#' from the fit come back as `NA`, as for `glm`.
#'
#' **New covariate values.** `"link"` and `"response"` give
#' a matrix with one row per row of `newdata` and one column per state,
#' the log means and the means (whether or not `newdata` has counts).
#' Factor levels, contrasts, the state-specific terms and the offsets
#' (`offset()` terms and the `offset` argument of the fit) are
#' those of the fit. A fit from [poisson_hmm_fit()] takes as
#' `newdata` a K x N x m design array, or a list with `xdes` (the
#' array) and `offset` (length m; required when the fit had an
#' offset).
#'
#' **A new series.** When `newdata` holds the response too, it is
#' a new count series under the fitted model: `"posterior"`,
#' `"filtered"` and `"state"` are those of the new series, from
#' the forward and backward passes with the fitted transition matrix,
#' initial distribution and coefficients (nothing is re-estimated); with
#' covariates on the chain, with the matrix of each step and the initial
#' distribution of each sequence at the `transition` and `initial`
#' covariates of `newdata`, which it must then hold. The
#' design is built from `newdata` as above. A fit with sequences cuts
#' `newdata` into sequences by its `id`, evaluated in
#' `newdata` (a fit with `id = g` or `id = "g"` needs the
#' column `g`); each starts from the initial distribution. An
#' `NA` count is a missing time point, as in the fit, and its
#' covariates may be `NA`. For a design-array fit, `newdata` is a
#' list with `y` (the counts), `xdes`, `offset` and
#' optionally `id`. `decode(object, newdata = )` gives the
#' Viterbi path of the new series and `logLik(object, newdata = )` its
#' log-likelihood.
#'
#' **Forecasts.** With `n.ahead = h`, each sequence is forecast
#' from its filtered state probabilities at its last time point, the
#' distribution of the state given the counts up to there (a missing last
#' count just lets the chain move on). The state distribution `k`
#' steps ahead is `alpha %*% Gamma^k` (alpha as a row vector); with
#' covariates on the transitions it is `alpha %*% Gamma_1 %*% ... %*%
#' Gamma_k`, `Gamma_k` the matrix at the transition covariates of the
#' k-th future row, so that `newdata` must give them (a `transition = ~ 1`
#' needs none); the
#' count there is the mixture of the states' Poisson distributions with
#' these weights, whose mean is the forecast mean and whose quantiles at `(1 - level) / 2` and
#' `(1 + level) / 2` are the limits of the prediction interval (the
#' smallest count whose distribution function reaches the probability;
#' being discrete, the interval covers at least `level`). The
#' covariates of the future time points come from `newdata`, whose rows
#' are taken as `h` rows per sequence, the sequences in the order of
#' the fit (the order in which their `id` values first appear): rows
#' 1 to h forecast the first sequence, rows h + 1 to 2h the second, and so
#' on; when `newdata` has the fit's `id` column, its values must
#' follow that order. A model whose means do not change over time (an intercept-only
#' formula without offsets, or a design array whose time slices are all
#' alike and no offset) needs no `newdata`; any other does.
#'
#' Every argument that a call does not use is an error: `level`
#' without `n.ahead`, a `type` other than `"response"` with
#' `n.ahead`, and anything in `...`; `type = "posterior"`,
#' `"filtered"` or `"state"` with a `newdata` that has no
#' counts is an error too.
#'
#' @param object a `"count_hmm"` fit.
#' @param newdata optional data frame of covariate values, with or without
#'   counts (see Details).
#' @param type `"response"` (default), `"link"`, `"posterior"`,
#'   `"filtered"` or `"state"`, as described in Details.
#' @param n.ahead optional number of steps to forecast, a whole number of at
#'   least 1.
#' @param level coverage of the forecast prediction intervals, in (0, 1);
#'   used only with `n.ahead`.
#' @param ... not used: any argument here is an error.
#' @param cluster,file for a fit from shards, as for [decode()]: the
#'   workers that compute each shard's predictions (or, with `n.ahead`,
#'   the filtered state distributions the forecasts start from), and a file
#'   name pattern with one `%d` to write each shard's predictions to (not
#'   with `n.ahead` or `newdata`).
#' @return Without `n.ahead`, a vector or matrix as described in
#'   Details. With `n.ahead`, an object of class
#'   `"poisson_hmm_forecast"`: a list with
#'   \describe{
#'     \item{table}{a data frame with one row per sequence and step:
#'       `sequence` (when there are several: the sequence's `id`
#'       value), `step`, `time`
#'       (for a fit to a time series), `mean`, `lower`,
#'       `upper` and the state probabilities `P(state1)`, ...;
#'       `print` shows it and `as.data.frame` returns it;}
#'     \item{state_probs, state_means}{matrices with one row per row of
#'       `table` and one column per state: the state distribution and
#'       the state-dependent means;}
#'     \item{probs}{the forecast distribution of the count on the grid
#'       `0:max` (columns named by count) that holds all but at most
#'       1e-8 of every row's probability, or `NULL` when that grid would
#'       have more than 1e7 entries;}
#'     \item{dist}{a function of a vector of counts returning their forecast
#'       probabilities, one row per row of `table`, at any size of
#'       count;}
#'     \item{filtered}{the filtered state probabilities at the end of each
#'       sequence (N x number of sequences, columns named by `id`);}
#'     \item{level}{the coverage of the intervals.}
#'   }
#' @seealso [fitted.count_hmm()], [residuals.count_hmm()],
#'   [decode()]
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' head(predict(fit))                     # posterior mean counts
#' head(predict(fit, type = "posterior"))
#' predict(fit, newdata = data.frame(law = c(0, 1)))
#' predict(fit, newdata = data.frame(law = rep(1, 6)), n.ahead = 6)
#' # a new series scored with the fitted parameters
#' new <- data.frame(DriversKilled = c(90, 100, 150, 160, 95), law = 1)
#' predict(fit, newdata = new, type = "filtered")
#' @export
predict.count_hmm <- function(object, newdata = NULL,
                                type = c("response", "link", "posterior", "filtered", "state"),
                                n.ahead = NULL, level = 0.95, ..., cluster = NULL,
                                file = NULL) {
  refuse_unused(..., .fn = "predict")
  types <- c("response", "link", "posterior", "filtered", "state")
  type_given <- !missing(type)
  type <- choose_one(type, types, "type")
  if (!is.null(n.ahead)) {
    if (type_given && type != "response")
      stop_arg("`type` is not used with `n.ahead` (the forecast holds the means, intervals and state probabilities), got \"%s\"", type)
    h <- check_count(n.ahead, "n.ahead", 1L)
    level <- check_level(level)
    if (!is_shard_fit(object) || !is.null(file)) shard_route(object, cluster, file, .fn = "predict")
    if (!is.null(file))
      stop_arg("predict(): `file` is not used with `n.ahead`: a forecast is a few rows per sequence, returned whole")
    return(forecast_hmm(object, newdata, h, level,
                        if (is_shard_fit(object)) shard_forecast_from(object, check_cluster(cluster))))
  }
  if (!missing(level))
    stop_arg("`level` is used only for the prediction intervals of a forecast (give `n.ahead`)")
  if (shard_route(object, cluster, file, newdata, "predict"))
    return(shard_predict(object, type, cluster, file))
  N <- object$nstates
  snames <- paste0("state", seq_len(N))
  by_state <- function(m, rn = NULL) {
    m <- t(m)
    dimnames(m) <- list(rn, snames)
    m
  }
  if (!is.null(newdata)) {
    if (type %in% c("link", "response")) {
      nd <- new_design(object, newdata)
      eta <- state_eta(nd$xdes, object$beta, nd$offset)
      if (type == "link") return(by_state(eta, nd$rownames))
      st <- list(family = fit_family(object), mu = exp(eta),
                 a = if (is.null(object$aux_layout)) list() else
                   aux_at(object$aux_layout, object$aux, N, ncol(eta), nd$z))
      return(by_state(states_mean(st), nd$rownames))
    }
    sc <- score_new(object, newdata, sprintf("type = \"%s\"", type))
    p <- series_probs(object, sc$model, sc$ev, filtered = type == "filtered")
    if (type == "state") {
      st <- max.col(t(p), ties.method = "first")
      names(st) <- sc$rownames
      return(st)
    }
    return(by_state(p, sc$rownames))
  }
  out <- switch(type,
         response = return(stats::fitted(object)),
         link = by_state(log(object$mu)),
         posterior = by_state(object$post),
         filtered = {
           model <- fit_model(object)
           by_state(series_probs(object, model, eval_point(model, fit_coefs(object), FALSE), TRUE))
         },
         state = max.col(t(object$post), ties.method = "first"))
  pad_excluded(object, out)
}

# State probabilities (N x T) of a series under the fitted parameters:
# filtered, from the forward pass, or smoothed, from the forward and
# backward passes, sequence by sequence on the column-scaled densities (the
# column factors cancel in the normalisation). The smoothed ones are formed
# without the pairwise posteriors of the full expectation pass, whose
# N x N x T array a long new series could not afford.
series_probs <- function(object, model, ev, filtered = FALSE) {
  N <- model$N
  chains <- fit_chains(object, model)
  out <- matrix(NA_real_, N, model$T)
  for (s in seq_along(model$parts)) {
    part <- model$parts[[s]]
    ch <- seq_chain(object, chains, s)
    dens <- part_cols(model, ev$dens, part)
    alpha <- ch_alpha(dens, ch, N, part$T)
    out[, part$idx] <- if (filtered) alpha else
      kern_gfun(alpha, ch_beta(dens, ch, N, part$T), 0, part$T, N)
  }
  out
}

# A new count series as the kernels' model under the fitted parameters:
# the model, its evaluation at the fitted coefficients, its row names and
# its number of observed counts. `what` names the use, for the message
# when `newdata` has no counts.
score_new <- function(object, newdata, what) {
  ns <- if (is.null(object$terms)) new_series_array(object, newdata, what)
        else new_series(object, newdata, what)
  if (all(ns$miss))
    stop_arg("every count in `newdata` is NA: there is no series to score")
  model <- make_model(ns$y, ns$xdes, ns$offset, ns$miss, ns$seqs,
                      family = fit_family(object), aux = aux_with(object$aux_layout, ns$z),
                      tr = new_chain(object, newdata, ns))
  ev <- eval_point(model, fit_coefs(object), FALSE)
  if (length(ev$bad)) {
    rows <- if (is.null(ns$rownames)) ev$bad else ns$rownames[ev$bad]
    stop_arg("the count%s in row%s %s of `newdata` %s impossible under the fitted model: every state gives %s probability 0",
             if (length(ev$bad) > 1L) "s" else "", if (length(ev$bad) > 1L) "s" else "",
             paste(utils::head(rows, 5L), collapse = ", "),
             if (length(ev$bad) > 1L) "are" else "is", if (length(ev$bad) > 1L) "them" else "it")
  }
  list(model = model, ev = ev, rownames = ns$rownames, nobs = sum(!ns$miss))
}

# The chain's layout at a new series (ns, from new_series()): the fit's,
# with its transition design, and its initial design one row per sequence,
# evaluated in newdata; NULL for a fit without covariates on the chain.
# Only the first row of a sequence may lack transition covariates (no
# step enters it).
new_chain <- function(object, newdata, ns) {
  tr <- object$chain
  if (is.null(tr)) return(NULL)
  m <- length(ns$y)
  rows_text <- function(bad) {
    rn <- if (is.null(ns$rownames)) which(bad) else ns$rownames[bad]
    paste0(paste(utils::head(rn, 5L), collapse = ", "), if (sum(bad) > 5L) ", ..." else "")
  }
  first <- vapply(ns$seqs, `[`, 1L, 1L)
  Z <- chain_new_design(object, newdata)
  if (nrow(Z) != m) Z <- Z[rep(1L, m), , drop = FALSE]
  bad <- rowSums(!is.finite(Z)) > 0
  bad[first] <- FALSE
  if (any(bad))
    stop_arg("`newdata`: the transition covariates %s are NA or infinite in rows %s, where the chain steps into a time point (only the first row of a sequence may lack them)",
             paste(sQuote(colnames(Z)[colSums(!is.finite(Z[bad, , drop = FALSE])) > 0], FALSE),
                   collapse = ", "), rows_text(bad))
  Z[!is.finite(Z)] <- 0
  dimnames(Z) <- list(NULL, tr$cols)
  tr$Z <- Z
  if (tr$Lw) {
    Wf <- chain_new_design(object, newdata, initial = TRUE)
    g <- integer(m)
    for (k in seq_along(ns$seqs)) g[ns$seqs[[k]]] <- k
    W <- Wf[first, , drop = FALSE]
    d <- Wf - W[g, , drop = FALSE]
    off <- !is.finite(d) | d != 0
    bad <- rowSums(off) > 0
    if (any(bad))
      stop_arg("`newdata`: the initial-state covariates %s must be given, and be the same at every row of a sequence; they are not in rows %s",
               paste(sQuote(tr$init_cols[colSums(off) > 0], FALSE), collapse = ", "), rows_text(bad))
    dimnames(W) <- list(NULL, tr$init_cols)
    tr$W <- W
  }
  tr
}

# The N x m log means at the rows of a design array and their offsets.
state_eta <- function(xdes, beta, offset) {
  d <- dim(xdes)
  eta <- crossprod(matrix(beta, d[1L]), matrix(xdes, d[1L]))
  eta <- matrix(eta, d[2L], d[3L])
  eta + rep(offset, each = d[2L])
}

# The design array (K x N x m) and offsets for new covariate rows, laid out
# as the fit's own design; with `response`, the counts too (`what` says what
# needs them), and the model matrix for messages that name its columns.
new_design <- function(object, newdata, response = FALSE, what = NULL) {
  if (is.null(object$terms)) return(new_design_array(object, newdata))
  if (stats::is.ts(newdata) || is.matrix(newdata)) newdata <- as.data.frame(newdata)
  if (!is.data.frame(newdata))
    stop_arg("`newdata` must be a data frame of covariate values, got %s",
             describe_value(newdata))
  tt <- stats::delete.response(object$terms)
  if (response) {
    rv <- all.vars(object$terms[[2L]])
    absent <- rv[!rv %in% names(newdata)]
    if (length(absent))
      stop_arg("%s needs the counts of the new series, but `newdata` has no column %s (the response)",
               what, paste(sQuote(absent, FALSE), collapse = ", "))
    tt <- object$terms
  }
  mf <- tryCatch(
    stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels),
    error = function(e) stop_arg("`newdata` does not give the model's covariates: %s",
                                 conditionMessage(e)))
  if (!is.null(cls <- attr(tt, "dataClasses"))) stats::.checkMFClasses(cls, mf)
  mm <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  m <- nrow(mm)
  off <- stats::model.offset(mf)
  if (is.null(off)) off <- numeric(m)
  if (!is.null(object$call$offset)) {
    extra <- tryCatch(eval(object$call$offset, newdata, environment(object$formula)),
                      error = function(e) stop_arg("`newdata` does not give the fit's `offset` (%s): %s",
                                                   deparse(object$call$offset, nlines = 1L),
                                                   conditionMessage(e)))
    if (!is.numeric(extra) || length(extra) != m)
      stop_arg("the fit's `offset` evaluated in `newdata` must give %d numbers, got %s",
               m, describe_value(extra))
    off <- off + extra
  }
  check_size(c(length(object$beta), object$nstates, m), "the design array of `newdata`",
             "the rows of `newdata`")
  xdes <- expand_design(mm, object$nstates, specific_columns(mm, tt, object$specific))
  if (!identical(dimnames(xdes)[[1L]], names(object$beta)))
    stop_arg("`newdata` gives the design columns %s where the fit has %s",
             paste(dimnames(xdes)[[1L]], collapse = ", "),
             paste(names(object$beta), collapse = ", "))
  y <- if (response) tryCatch(check_counts(stats::model.response(mf)), error = function(e)
    stop_arg("the response in `newdata`: %s", conditionMessage(e)))
  list(xdes = xdes, offset = as.double(off), rownames = rownames(newdata),
       constant = FALSE, y = y, mm = mm, z = family_new_designs(object$aux_layout, newdata))
}

# The counts, design and sequences of a new series for a formula fit.
new_series <- function(object, newdata, what) {
  nd <- new_design(object, newdata, response = TRUE, what = what)
  m <- length(nd$y)
  miss <- is.na(nd$y)
  rows_text <- function(bad)
    paste0(paste(utils::head(nd$rownames[bad], 5L), collapse = ", "),
           if (sum(bad) > 5L) ", ..." else "")
  bad_x <- !is.finite(nd$mm) & !miss
  if (any(bad_x)) {
    cols <- colnames(nd$mm)[colSums(bad_x) > 0]
    stop_arg("%s %s NA or infinite at observed counts of `newdata` (rows %s); covariates may be missing only where the count is NA",
             paste(sQuote(cols, FALSE), collapse = ", "), if (length(cols) == 1L) "is" else "are",
             rows_text(rowSums(bad_x) > 0))
  }
  bad_off <- !is.finite(nd$offset) & !miss
  if (any(bad_off))
    stop_arg("the offset is NA or infinite at observed counts of `newdata` (rows %s)",
             rows_text(bad_off))
  for (p in names(nd$z)) {
    bad_z <- !miss & rowSums(!is.finite(nd$z[[p]])) > 0
    if (any(bad_z))
      stop_arg("the covariates of the family's `%s` formula are NA or infinite at observed counts of `newdata` (%s in rows %s)",
               p, paste(sQuote(colnames(nd$z[[p]])[colSums(!is.finite(nd$z[[p]][bad_z, , drop = FALSE])) > 0],
                               FALSE), collapse = ", "),
               rows_text(bad_z))
    nd$z[[p]][!is.finite(nd$z[[p]])] <- 0
  }
  ids <- new_ids(object, newdata, m)
  out <- finish_series(nd$y, nd$xdes, nd$offset, miss, ids, nd$rownames)
  out$z <- nd$z
  out
}

# The sequence labels of new rows: the fit's `id` evaluated in `newdata`
# as poisson_hmm() evaluated it in `data`; NULL for a fit without `id`.
new_ids <- function(object, newdata, m) {
  e <- object$call$id
  if (is.null(e)) return(NULL)
  if (is.symbol(e) && !as.character(e) %in% names(newdata) &&
      !exists(as.character(e), envir = environment(object$formula)))
    stop_arg("`newdata` has no column %s, which cuts the fit's series into sequences (`id`); a single new series needs it too, with one value",
             sQuote(as.character(e), FALSE))
  v <- tryCatch(eval(e, newdata, environment(object$formula)), error = function(err)
    stop_arg("`newdata` does not give the fit's sequences (`id = %s`): %s",
             deparse1(e), conditionMessage(err)))
  if (is.character(v) && length(v) == 1L && m != 1L) {
    if (!v %in% names(newdata))
      stop_arg("`newdata` has no column %s, which cuts the fit's series into sequences (`id`)",
               sQuote(v, FALSE))
    v <- newdata[[v]]
  }
  if (length(v) != m)
    stop_arg("the fit's `id` (%s) gives %d values in `newdata`, which has %d rows; give the new rows' sequence labels as a column of `newdata`",
             deparse1(e), length(v), m)
  if (anyNA(v))
    stop_arg("the fit's `id` (%s) is NA in row %d of `newdata`", deparse1(e), which(is.na(v))[1L])
  v
}

# Gaps whose covariates are missing too get zeros, which the kernels never
# read (their densities are 1), and the rows are cut into sequences in the
# order their labels first appear, each keeping the order of its rows.
finish_series <- function(y, xdes, offset, miss, ids, rownames) {
  m <- length(y)
  nocov <- miss & (colSums(matrix(!is.finite(xdes), ncol = m)) > 0 | !is.finite(offset))
  if (any(nocov)) {
    xdes[, , nocov] <- 0
    offset[nocov] <- 0
  }
  seqs <- if (is.null(ids)) list(seq_len(m)) else {
    g <- match(ids, unique(ids))
    unname(split(seq_len(m), factor(g, levels = seq_len(max(g)))))
  }
  list(y = y, xdes = xdes, offset = offset, miss = miss, seqs = seqs,
       rownames = rownames)
}

new_design_array <- function(object, newdata, response = FALSE, what = NULL) {
  d0 <- dim(object$xdes)
  off <- NULL
  parts <- NULL
  if (is.list(newdata) && !is.data.frame(newdata)) {
    unknown <- setdiff(names(newdata), c("xdes", "offset", "y", "id"))
    if (is.null(names(newdata)) || length(unknown) || is.null(newdata$xdes))
      stop_arg("`newdata` for a fit from a design array must be a %d x %d x m array, or a list with `xdes` (the array), `offset` and, to score a new series, `y` and `id`",
               d0[1L], d0[2L])
    parts <- newdata
    off <- newdata$offset
    newdata <- newdata$xdes
  }
  d <- dim(newdata)
  if (!is.numeric(newdata) || length(d) != 3L || d[1L] != d0[1L] || d[2L] != d0[2L])
    stop_arg("`newdata` for a fit from a design array must be a %d x %d x m numeric array (covariates x states x rows), got %s",
             d0[1L], d0[2L], describe_value(newdata))
  if (is.null(off)) {
    if (any(object$offset != 0))
      stop_arg("the fit has an offset: give `newdata` as list(xdes = , offset = ) with one offset per row")
    off <- numeric(d[3L])
  }
  off <- check_vector(off, "newdata$offset", d[3L], finite = FALSE)
  out <- list(xdes = newdata, offset = off, rownames = NULL, constant = FALSE)
  if (response) {
    if (is.null(parts$y))
      stop_arg("%s needs the counts of the new series: give `newdata` as list(y = , xdes = , offset = , id = )",
               what)
    if (length(parts$y) != d[3L])
      stop_arg("`newdata$y` must have one count per time point of `newdata$xdes` (%d), got %d",
               d[3L], length(parts$y))
    out$y <- tryCatch(check_counts(parts$y), error = function(e)
      stop_arg("`newdata$y`: %s", conditionMessage(e)))
    out$id <- parts$id
    if (!is.null(out$id) && (length(out$id) != d[3L] || anyNA(out$id)))
      stop_arg("`newdata$id` must have one non-NA value per time point of `newdata$xdes` (%d)", d[3L])
  }
  out
}

# The same for a design-array fit: newdata = list(y, xdes, offset, id).
new_series_array <- function(object, newdata, what) {
  nd <- new_design_array(object, newdata, response = TRUE, what = what)
  miss <- is.na(nd$y)
  m <- length(nd$y)
  bad <- matrix(!is.finite(nd$xdes), ncol = m)
  bad[, miss] <- FALSE
  if (any(bad)) {
    ind <- arrayInd(which(bad)[1L], dim(nd$xdes))
    stop_arg("`newdata$xdes[%s]` is %s at an observed count; the design may be missing only where `y` is NA",
             paste(ind, collapse = ", "), format(nd$xdes[which(bad)[1L]]))
  }
  bo <- which(!is.finite(nd$offset) & !miss)
  if (length(bo))
    stop_arg("`newdata$offset[%d]` is %s at an observed count", bo[1L], format(nd$offset[bo[1L]]))
  finish_series(nd$y, nd$xdes, nd$offset, miss, nd$id, NULL)
}

# The design of a model whose means do not depend on time, repeated over m
# rows; NULL when the means do change.
constant_design <- function(object, m) {
  if (!is.null(object$terms)) {
    tt <- object$terms
    if (length(attr(tt, "term.labels")) || !is.null(attr(tt, "offset")) ||
        !is.null(object$call$offset))
      return(NULL)
  } else if (any(object$offset != 0)) {
    return(NULL)
  }
  keep <- which(!object$nocov)
  x <- object$xdes[, , keep, drop = FALSE]
  first <- x[, , 1L]
  if (any(x != as.vector(first))) return(NULL)
  list(xdes = array(first, c(dim(x)[1:2], m)), offset = numeric(m),
       rownames = NULL, constant = TRUE)
}
