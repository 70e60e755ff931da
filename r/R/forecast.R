# Forecasts of a fitted hidden Markov regression.
#
# From the filtered distribution alpha of the state at the last time point
# of a sequence, the state k steps on has distribution alpha' Gamma^k
# (alpha' Gamma_1 ... Gamma_k when the matrix of each step is a logit in
# that future time point's transition covariates), and the count there is
# the mixture sum_j p_k(j) F_j of the states' count
# distributions. Its
# quantiles are found by bisection on the mixture's distribution function,
# between the smallest and the largest of the states' own quantiles (the
# mixture's lies between them), so no grid of counts is needed for the
# intervals, whatever the size of the means.

# Cells beyond which the table of forecast probabilities over 0:max is not
# formed (dist() still gives any of them).
forecast_grid_cells <- 1e7

# Filtered state probabilities at the last time point of each sequence
# (N x number of sequences), from the guarded forward pass of the library
# on the fit's column-scaled densities (the column factors cancel in the
# normalisation).
filtered_last <- function(object) {
  model <- fit_model(object)
  ev <- eval_point(model, fit_coefs(object), FALSE)
  N <- model$N
  chains <- fit_chains(object, model)
  last <- vapply(seq_along(model$parts), function(s) {
    part <- model$parts[[s]]
    a <- ch_alpha(part_cols(model, ev$dens, part), seq_chain(object, chains, s), N, part$T)
    a[(part$T - 1L) * N + seq_len(N)]
  }, numeric(N))
  matrix(last, N)
}

# The fit's data as the kernels' model (the design as the fit stored it,
# with zeros where a missing count also lacks covariates), with the fit's
# transition and initial designs when it has them.
fit_model <- function(object) {
  make_model(object$y, object$xdes, object$offset, object$miss, object$seqs,
             family = fit_family(object), aux = object$aux_layout, tr = object$chain)
}

# The chain of every sequence of a model (fit_model(), or a new series
# under the fit) at the fitted coefficients; NULL when the fit has one
# transition matrix and one initial distribution for all.
fit_chains <- function(object, model) {
  if (is.null(model$tr)) return(NULL)
  model_chains(model, fit_coefs(object), unname(object$delta))
}

# The chain of sequence s: from fit_chains(), or the fit's own matrix and
# initial distribution, which then serve every sequence.
seq_chain <- function(object, chains, s) {
  if (is.null(chains)) list(tpm = unname(object$tpm), vary = FALSE, delta = unname(object$delta))
  else chains[[s]]
}

# The predicted state distributions one step on, t(Gamma_t) a_t for every
# column a_t of a (N x n), Gamma_t the chain's matrix of the step out of the
# time point of column t.
step_ahead <- function(ch, a) {
  if (!ch$vary) return(crossprod(ch$tpm, a))
  N <- nrow(a)
  out <- matrix(0, N, ncol(a))
  for (j in seq_len(N)) out[j, ] <- colSums(a * matrix(ch$tpm[, j, ], N))
  out
}

# The transition matrices of a forecast's m future steps (N x N x m), from
# the transition covariates of the future rows in newdata; NULL for a fit
# with one matrix. (A transition formula without variables needs no
# newdata; forecast_hmm() has asked for it where one with variables does.)
forecast_matrices <- function(object, newdata, m) {
  tr <- object$chain
  if (is.null(tr)) return(NULL)
  Z <- chain_new_design(object, newdata)
  if (nrow(Z) != m) Z <- Z[rep(1L, m), , drop = FALSE]
  bad <- rowSums(!is.finite(Z)) > 0
  if (any(bad))
    stop_arg("`newdata` has missing or non-finite transition covariates (%s) in row%s %s: every future step needs its transition matrix",
             paste(sQuote(colnames(Z)[colSums(!is.finite(Z[bad, , drop = FALSE])) > 0], FALSE),
                   collapse = ", "),
             if (sum(bad) > 1L) "s" else "", paste(utils::head(which(bad), 5L), collapse = ", "))
  chain_matrices(Z, chain_coefs(tr, fit_coefs(object))$G, tr$N)
}

# Smallest count y with sum_j w[j, r] F_j(y) >= p, F_j the distribution
# function of state j at column r (st, fit_states()), for every column at
# once.
mixture_quantile <- function(w, st, p) {
  N <- nrow(w)
  q <- states_quantile(st, p)
  lo <- apply(q, 2L, min)
  hi <- apply(q, 2L, max)
  while (any(open <- hi > lo)) {
    mid <- floor((lo + hi) / 2)
    cdf <- colSums(w * states_cdf(st, rep(mid, each = N)))
    up <- open & cdf >= p
    hi[up] <- mid[up]
    dn <- open & !up
    lo[dn] <- mid[dn] + 1
  }
  lo
}

# (`from`, for a fit from shards: the filtered distributions at the ends
# of the sequences, and the constant design, gathered from the shards)
forecast_hmm <- function(object, newdata, h, level, from = NULL) {
  N <- object$nstates
  nseq <- if (is.null(from)) length(object$seqs) else from$nseq
  m <- h * nseq
  nd <- if (is.null(from)) constant_design(object, m) else from$constant(m)
  if (is.null(newdata)) {
    if (!is.null(nd) && length(fit_zdes(object))) nd <- NULL
    tvars <- if (!is.null(object$chain)) all.vars(object$transition)
    if (is.null(nd) || length(tvars))
      stop_arg("`newdata` is required for a forecast of this model: %s, so give their values at the %d future time point%s (%d row%s per sequence, in sequence order)",
               paste(c(if (is.null(nd)) "its means depend on covariates or an offset",
                       if (length(tvars))
                         sprintf("the step into each future time point depends on the transition covariates %s",
                                 paste(sQuote(tvars, FALSE), collapse = ", "))),
                     collapse = " and "),
               m, if (m == 1L) "" else "s", h, if (h == 1L) "" else "s")
  } else {
    nd <- new_design(object, newdata)
    if (dim(nd$xdes)[3L] != m)
      stop_arg("`newdata` must have n.ahead x (number of sequences) = %d x %d = %d rows, %d per sequence in sequence order, got %d",
               h, nseq, m, h, dim(nd$xdes)[3L])
    check_forecast_ids(object, newdata, h)
  }
  mu <- exp(state_eta(nd$xdes, object$beta, nd$offset))
  if (any(!is.finite(mu))) {
    bad <- which(colSums(!is.finite(mu)) > 0)
    stop_arg("`newdata` has missing or non-finite covariates or offsets in row%s %s: a forecast needs every future mean",
             if (length(bad) > 1L) "s" else "",
             paste(utils::head(bad, 5L), collapse = ", "))
  }

  # (the step into future row r of a chain fit is taken by the matrix of
  # row r's transition covariates)
  steps <- forecast_matrices(object, newdata, m)
  alpha <- if (is.null(from)) filtered_last(object) else from$alpha()
  probs <- matrix(0, N, m)
  for (s in seq_len(nseq)) {
    p <- alpha[, s]
    for (k in seq_len(h)) {
      p <- as.vector(p %*% if (is.null(steps)) object$tpm else steps[, , (s - 1L) * h + k])
      probs[, (s - 1L) * h + k] <- p
    }
  }
  # Rounding can leave a distribution a few ulps off 1.
  probs <- probs / rep(colSums(probs), each = N)

  st <- list(family = fit_family(object), mu = mu,
             a = if (is.null(object$aux_layout)) list() else
               aux_at(object$aux_layout, object$aux, N, m, nd$z))
  a <- (1 - level) / 2
  mean <- colSums(probs * states_mean(st))
  lower <- mixture_quantile(probs, st, a)
  upper <- mixture_quantile(probs, st, 1 - a)

  snames <- paste0("state", seq_len(N))
  labels <- if (is.null(object$seq_labels)) seq_len(nseq) else object$seq_labels
  table <- data.frame(step = rep(seq_len(h), nseq))
  if (nseq > 1L) table <- data.frame(sequence = rep(labels, each = h), table)
  tt <- object$time
  if (!is.null(tt) && nseq == 1L && length(tt) >= 2L) {
    step <- tt[length(tt)] - tt[length(tt) - 1L]
    table$time <- tt[length(tt)] + step * seq_len(h)
  }
  table$mean <- mean
  table$lower <- lower
  table$upper <- upper
  sp <- t(probs)
  colnames(sp) <- snames
  table[paste0("P(", snames, ")")] <- as.data.frame(sp)
  sm <- t(states_mean(st))
  colnames(sm) <- snames

  # Every state's own tail beyond ymax is at most 1e-8, so the mixture's is.
  ymax <- max(states_quantile(st, 1e-8, lower.tail = FALSE)[probs > 0])
  grid <- NULL
  if (as.double(m) * (ymax + 1) <= forecast_grid_cells) {
    grid <- forecast_dist(probs, st, 0:ymax)
    colnames(grid) <- 0:ymax
  }
  dist <- local({
    w <- probs; s <- st
    function(y) {
      if (!is.numeric(y) || anyNA(y))
        stop_arg("`y` must be a vector of counts, got %s", describe_value(y))
      forecast_dist(w, s, y)
    }
  })
  colnames(alpha) <- if (nseq > 1L) as.character(labels) else NULL
  rownames(alpha) <- snames
  structure(list(table = table, state_probs = sp, state_means = sm,
                 probs = grid, dist = dist, filtered = alpha, level = level,
                 nseq = nseq, n.ahead = h,
                 response_name = object$response_name),
            class = "poisson_hmm_forecast")
}

# The rows of a forecast's newdata are taken h per sequence in the fit's
# order; when newdata carries the fit's id column, its labels must say so,
# which catches rows given in another order.
check_forecast_ids <- function(object, newdata, h) {
  e <- object$call$id
  labels <- object$seq_labels
  col <- if (is.symbol(e)) as.character(e) else if (is.character(e) && length(e) == 1L) e
  if (is.null(col) || is.null(labels) || !is.data.frame(newdata) || !col %in% names(newdata))
    return(invisible())
  want <- as.character(rep(labels, each = h))
  got <- as.character(newdata[[col]])
  bad <- which(is.na(got) | got != want)
  if (length(bad))
    stop_arg("`newdata` row %d has %s = %s where the forecast takes it for sequence %s: the rows run through the sequences in the fit's order (%s), %d each",
             bad[1L], col, got[bad[1L]], want[bad[1L]],
             paste(utils::head(as.character(labels), 5L), collapse = ", "), h)
  invisible()
}

# Probabilities of the counts y under each column's mixture: a matrix with
# one row per column of w and one column per count.
forecast_dist <- function(w, st, y) {
  out <- vapply(y, function(v) colSums(w * states_density(st, v)), numeric(ncol(w)))
  matrix(out, ncol(w), length(y))
}

#' @rdname predict.count_hmm
#' @param x a `"poisson_hmm_forecast"`.
#' @param digits digits to print.
#' @export
print.poisson_hmm_forecast <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_unused(..., .fn = "print")
  cat(sprintf("Forecast of %s, %d step%s ahead%s, %s%% prediction intervals:\n",
              if (is.null(x$response_name)) "the counts" else x$response_name,
              x$n.ahead, if (x$n.ahead == 1L) "" else "s",
              if (x$nseq > 1L) sprintf(" of each of %d sequences", x$nseq) else "",
              format(100 * x$level)))
  tab <- x$table
  # A time index in years needs its fraction of a year.
  if (!is.null(tab$time)) tab$time <- format(tab$time, digits = max(7L, digits))
  # Probabilities to fixed decimals: 1e-200 of a state reads as 0.
  pc <- grep("^P\\(", names(tab))
  tab[pc] <- lapply(tab[pc], function(p) format(round(p, digits), nsmall = digits))
  print(tab, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname predict.count_hmm
#' @param row.names,optional as for `as.data.frame`; `optional`
#'   is not used and is an error when given.
#' @export
as.data.frame.poisson_hmm_forecast <- function(x, row.names = NULL, optional, ...) {
  refuse_unused(..., .fn = "as.data.frame")
  if (!missing(optional))
    stop_arg("as.data.frame.poisson_hmm_forecast() does not use the argument 'optional'")
  out <- x$table
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}
