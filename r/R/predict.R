# Fitted values and predictions of a Poisson hidden Markov regression.

#' Fitted values of a Poisson hidden Markov regression
#'
#' The posterior mean count at each time point of the fitted series,
#' \code{sum_i P(state i | all counts) mu[i, t]}: the states are weighted by
#' their posterior probabilities given the whole series, the count at
#' \code{t} included. At a missing count it is the mean the chain predicts
#' there (\code{NA} when the covariates are missing too). For means at new
#' covariate values, or forecasts, use \code{\link{predict.poisson_hmm}}.
#'
#' @param object a \code{"poisson_hmm"} fit.
#' @param ... not used: any argument here (such as \code{newdata}) is an
#'   error.
#' @return A numeric vector with one value per time point.
#' @seealso \code{\link{predict.poisson_hmm}}, \code{\link{residuals.poisson_hmm}}
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' head(fitted(fit))
#' @export
fitted.poisson_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "fitted",
                .hint = "; for means at new covariate values or forecasts use predict(object, newdata = , n.ahead = )")
  colSums(object$post * object$mu)
}

#' Predictions and forecasts of a Poisson hidden Markov regression
#'
#' Without \code{newdata} and \code{n.ahead}, predictions for the fitted
#' series itself; with \code{newdata} alone, the state-dependent means at new
#' covariate values; with \code{n.ahead}, forecasts beyond the end of each
#' sequence.
#'
#' \strong{The fitted series.} \code{type = "response"} gives the posterior
#' mean count (as \code{\link{fitted.poisson_hmm}}); \code{"link"} the
#' T x N matrix of state-dependent log means, \code{log mu[i, t]};
#' \code{"posterior"} the T x N matrix of posterior state probabilities
#' given the whole series; \code{"state"} the most probable state at each
#' time point taken one at a time (the argmax of the posterior
#' probabilities, ties to the lower state), which need not be a possible
#' path of the chain. For the most probable path as a whole see
#' \code{\link{decode}}.
#'
#' \strong{New covariate values.} For rows of \code{newdata} there are no
#' counts and so no state probabilities: \code{"link"} and \code{"response"}
#' both give a matrix with one row per row of \code{newdata} and one column
#' per state, the log means and the means. Factor levels, contrasts, the
#' state-specific terms and the offsets (\code{offset()} terms and the
#' \code{offset} argument of the fit) are those of the fit. A fit from
#' \code{\link{poisson_hmm_fit}} takes as \code{newdata} a K x N x m design
#' array, or a list with \code{xdes} (the array) and \code{offset} (length
#' m; required when the fit had an offset).
#'
#' \strong{Forecasts.} With \code{n.ahead = h}, each sequence is forecast
#' from its filtered state probabilities at its last time point, the
#' distribution of the state given the counts up to there (a missing last
#' count just lets the chain move on). The state distribution \code{k}
#' steps ahead is \code{alpha \%*\% Gamma^k} (alpha as a row vector); the
#' count there is the mixture of the states' Poisson distributions with
#' these weights, whose mean is the forecast mean and whose quantiles at \code{(1 - level) / 2} and
#' \code{(1 + level) / 2} are the limits of the prediction interval (the
#' smallest count whose distribution function reaches the probability;
#' being discrete, the interval covers at least \code{level}). The
#' covariates of the future time points come from \code{newdata}, whose rows
#' are taken as \code{h} rows per sequence, the sequences in the order of
#' the fit (the order in which their \code{id} values first appear): rows
#' 1 to h forecast the first sequence, rows h + 1 to 2h the second, and so
#' on. A model whose means do not change over time (an intercept-only
#' formula without offsets, or a design array whose time slices are all
#' alike and no offset) needs no \code{newdata}; any other does.
#'
#' Every argument that a call does not use is an error: \code{level}
#' without \code{n.ahead}, \code{type = "state"} or \code{"posterior"} with
#' \code{newdata}, a \code{type} other than \code{"response"} with
#' \code{n.ahead}, and anything in \code{...}.
#'
#' @param object a \code{"poisson_hmm"} fit.
#' @param newdata optional data frame of covariate values (see Details).
#' @param type \code{"response"} (default), \code{"link"}, \code{"posterior"}
#'   or \code{"state"}, as described in Details.
#' @param n.ahead optional number of steps to forecast, a whole number of at
#'   least 1.
#' @param level coverage of the forecast prediction intervals, in (0, 1);
#'   used only with \code{n.ahead}.
#' @param ... not used: any argument here is an error.
#' @return Without \code{n.ahead}, a vector or matrix as described in
#'   Details. With \code{n.ahead}, an object of class
#'   \code{"poisson_hmm_forecast"}: a list with
#'   \describe{
#'     \item{table}{a data frame with one row per sequence and step:
#'       \code{sequence} (when there are several), \code{step}, \code{time}
#'       (for a fit to a time series), \code{mean}, \code{lower},
#'       \code{upper} and the state probabilities \code{P(state1)}, ...;
#'       \code{print} shows it and \code{as.data.frame} returns it;}
#'     \item{state_probs, state_means}{matrices with one row per row of
#'       \code{table} and one column per state: the state distribution and
#'       the state-dependent means;}
#'     \item{probs}{the forecast distribution of the count on the grid
#'       \code{0:max} (columns named by count) that holds all but at most
#'       1e-8 of every row's probability, or \code{NULL} when that grid would
#'       have more than 1e7 entries;}
#'     \item{dist}{a function of a vector of counts returning their forecast
#'       probabilities, one row per row of \code{table}, at any size of
#'       count;}
#'     \item{filtered}{the filtered state probabilities at the end of each
#'       sequence (N x number of sequences);}
#'     \item{level}{the coverage of the intervals.}
#'   }
#' @seealso \code{\link{fitted.poisson_hmm}}, \code{\link{residuals.poisson_hmm}}
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' head(predict(fit))                     # posterior mean counts
#' head(predict(fit, type = "posterior"))
#' predict(fit, newdata = data.frame(law = c(0, 1)))
#' predict(fit, newdata = data.frame(law = rep(1, 6)), n.ahead = 6)
#' @export
predict.poisson_hmm <- function(object, newdata = NULL,
                                type = c("response", "link", "posterior", "state"),
                                n.ahead = NULL, level = 0.95, ...) {
  refuse_unused(..., .fn = "predict")
  type_given <- !missing(type)
  type <- choose_one(type, c("response", "link", "posterior", "state"), "type")
  if (!is.null(n.ahead)) {
    if (type_given && type != "response")
      stop_arg("`type` is not used with `n.ahead` (the forecast holds the means, intervals and state probabilities), got \"%s\"", type)
    h <- check_count(n.ahead, "n.ahead", 1L)
    level <- check_forecast_level(level)
    return(forecast_hmm(object, newdata, h, level))
  }
  if (!missing(level))
    stop_arg("`level` is used only for the prediction intervals of a forecast (give `n.ahead`)")
  N <- object$nstates
  snames <- paste0("state", seq_len(N))
  if (!is.null(newdata)) {
    if (type %in% c("posterior", "state"))
      stop_arg("`type = \"%s\"` needs counts: new covariate rows have no state probabilities; use type = \"link\" or \"response\" for the state-dependent means, or `n.ahead` for a forecast of the states",
               type)
    nd <- new_design(object, newdata)
    eta <- t(state_eta(nd$xdes, object$coefficients, nd$offset))
    colnames(eta) <- snames
    rownames(eta) <- nd$rownames
    return(if (type == "link") eta else exp(eta))
  }
  switch(type,
         response = stats::fitted(object),
         link = {
           eta <- log(t(object$mu))
           colnames(eta) <- snames
           eta
         },
         posterior = {
           post <- t(object$post)
           colnames(post) <- snames
           post
         },
         state = max.col(t(object$post), ties.method = "first"))
}

check_forecast_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    stop_arg("`level` must be a single number between 0 and 1 (exclusive), got %s",
             value_text(level))
  as.double(level)
}

# The N x m log means at the rows of a design array and their offsets.
state_eta <- function(xdes, beta, offset) {
  d <- dim(xdes)
  eta <- crossprod(matrix(beta, d[1L]), matrix(xdes, d[1L]))
  eta <- matrix(eta, d[2L], d[3L])
  eta + rep(offset, each = d[2L])
}

# The design array (K x N x m) and offsets for new covariate rows, laid out
# as the fit's own design.
new_design <- function(object, newdata) {
  if (is.null(object$terms)) return(new_design_array(object, newdata))
  if (stats::is.ts(newdata) || is.matrix(newdata)) newdata <- as.data.frame(newdata)
  if (!is.data.frame(newdata))
    stop_arg("`newdata` must be a data frame of covariate values, got %s",
             describe_value(newdata))
  tt <- stats::delete.response(object$terms)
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
  xdes <- expand_design(mm, object$nstates, specific_columns(mm, tt, object$specific))
  if (!identical(dimnames(xdes)[[1L]], names(object$coefficients)))
    stop_arg("`newdata` gives the design columns %s where the fit has %s",
             paste(dimnames(xdes)[[1L]], collapse = ", "),
             paste(names(object$coefficients), collapse = ", "))
  list(xdes = xdes, offset = as.double(off), rownames = rownames(newdata),
       constant = FALSE)
}

new_design_array <- function(object, newdata) {
  d0 <- dim(object$xdes)
  off <- NULL
  if (is.list(newdata) && !is.data.frame(newdata)) {
    unknown <- setdiff(names(newdata), c("xdes", "offset"))
    if (is.null(names(newdata)) || length(unknown) || is.null(newdata$xdes))
      stop_arg("`newdata` for a fit from a design array must be a %d x %d x m array, or a list with `xdes` (the array) and `offset`",
               d0[1L], d0[2L])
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
  list(xdes = newdata, offset = off, rownames = NULL, constant = FALSE)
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
