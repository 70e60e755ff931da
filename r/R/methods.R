# Methods for fitted Poisson hidden Markov regressions.

#' Methods for fitted Poisson hidden Markov models
#'
#' \code{coef} gives the parameter vector theta (free transition
#' probabilities \code{tpm[i, j]}, j < N, row by row, then the regression
#' coefficients), or only one of its blocks; \code{vcov} its covariance from
#' the inverse observed information, conditional on the initial distribution.
#' \code{logLik} carries \code{df} (the length of theta, plus
#' \code{nstates - 1} when the initial distribution was estimated) and
#' \code{nobs} (the observed counts), so \code{AIC} and \code{BIC} work.
#' \code{summary} adds standard errors, Wald tests, the transition
#' probabilities with their standard errors and the course of the fit.
#'
#' @param object,x a \code{"poisson_hmm"} fit.
#' @param type for \code{coef}: \code{"all"}, \code{"regression"} or
#'   \code{"transition"}.
#' @param digits digits to print.
#' @param ... not used: anything given is an error.
#' @seealso \code{\link{predict.poisson_hmm}}, \code{\link{fitted.poisson_hmm}},
#'   \code{\link{residuals.poisson_hmm}}, \code{\link{decode}},
#'   \code{\link{confint.poisson_hmm}}, \code{\link{anova.poisson_hmm}},
#'   \code{\link{simulate.poisson_hmm}}, \code{\link{plot.poisson_hmm}}.
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' fit
#' summary(fit)
#' coef(fit, "regression")
#' sqrt(diag(vcov(fit)))
#' c(logLik = logLik(fit), AIC = AIC(fit), BIC = BIC(fit), n = nobs(fit))
#' @name poisson_hmm-methods
NULL

#' @rdname poisson_hmm-methods
#' @export
print.poisson_hmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_unused(..., .fn = "print")
  if (!is.null(x$call)) {
    cat("Call:\n"); print(x$call); cat("\n")
  }
  cat(sprintf("Poisson hidden Markov model, %d state%s, %d observed count%s",
              x$nstates, if (x$nstates == 1L) "" else "s", x$nobs,
              if (x$nobs == 1L) "" else "s"))
  if (length(x$seqs) > 1L) cat(sprintf(" in %d sequences", length(x$seqs)))
  cat("\n\nCoefficients:\n")
  print(x$coefficients, digits = digits)
  cat("\nTransition matrix (row = from):\n")
  print(x$tpm, digits = digits)
  cat(sprintf("\nInitial distribution (%s): %s\n",
              if (x$delta_fixed) "fixed" else "estimated",
              paste(format(x$delta, digits = digits), collapse = " ")))
  cat(sprintf("Log-likelihood: %s (df = %d)\n",
              format(x$loglik, digits = max(digits, 8L)), x$df))
  if (!isTRUE(x$converged))
    cat("Warning: the fit did not converge:", x$why, "\n")
  invisible(x)
}

#' @rdname poisson_hmm-methods
#' @export
summary.poisson_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "summary")
  se <- sqrt(diag(object$vcov))
  names(se) <- names(object$theta)
  reg <- names(object$coefficients)
  est <- object$coefficients
  z <- est / se[reg]
  table <- cbind(Estimate = est, `Std. Error` = se[reg], `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  ll <- stats::logLik(object)
  held_tpm <- object$held_entries$tpm
  held_delta <- object$held_entries$delta
  structure(list(
    call = object$call, nstates = object$nstates, coefficients = table,
    tpm = object$tpm, tpm_se = object$tpm_se, delta = object$delta,
    delta_se = object$delta_se, delta_fixed = object$delta_fixed,
    loglik = object$loglik, df = object$df, nobs = object$nobs,
    aic = stats::AIC(ll), bic = stats::BIC(ll), converged = object$converged,
    why = object$why, method = object$method,
    em_iterations = object$em_iterations, lm_iterations = object$lm_iterations,
    max_gradient = object$free_gradient,
    nheld_tpm = if (object$nstates > 1L) sum(held_tpm) else 0L,
    nheld_delta = sum(held_delta),
    notes = object$se_notes, nseq = length(object$seqs),
    n_best = object$n_best, n_refined = sum(!is.na(object$starts$refined)),
    nstart = nrow(object$starts), search = object$search
  ), class = "summary.poisson_hmm")
}

#' @rdname poisson_hmm-methods
#' @export
print.summary.poisson_hmm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      ...) {
  refuse_unused(..., .fn = "print")
  if (!is.null(x$call)) {
    cat("Call:\n"); print(x$call); cat("\n")
  }
  cat(sprintf("Poisson hidden Markov model, %d state%s, %d observed count%s%s\n\n",
              x$nstates, if (x$nstates == 1L) "" else "s", x$nobs,
              if (x$nobs == 1L) "" else "s",
              if (x$nseq > 1L) sprintf(" in %d sequences", x$nseq) else ""))
  cat("Coefficients (log mean):\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA")
  if (x$nstates > 1L) {
    cat("\nTransition probabilities (row = from), standard errors in brackets:\n")
    se <- ifelse(is.na(x$tpm_se), "NA", formatC(x$tpm_se, digits = 2L, format = "g"))
    cell <- matrix(sprintf("%s (%s)", format(x$tpm, digits = digits), se),
                   nrow(x$tpm), dimnames = dimnames(x$tpm))
    print(noquote(cell))
  }
  delta_text <- paste(format(x$delta, digits = digits), collapse = " ")
  if (x$delta_fixed) {
    cat(sprintf("\nInitial distribution (fixed; standard errors condition on it): %s\n",
                delta_text))
  } else if (x$nstates > 1L && x$nheld_delta > 0L) {
    cat(sprintf("\nInitial distribution (estimated; %d entr%s on the boundary, held at 0: standard errors condition on %s): %s\n",
                x$nheld_delta, if (x$nheld_delta == 1L) "y" else "ies",
                if (x$nheld_delta == 1L) "it" else "them", delta_text))
  } else {
    cat(sprintf("\nInitial distribution (estimated): %s\n", delta_text))
    if (x$nstates > 1L && any(is.finite(x$delta_se)))
      cat(sprintf("  standard errors: %s\n",
                  paste(formatC(x$delta_se, digits = 2L, format = "g"), collapse = " ")))
  }
  cat(sprintf("\nLog-likelihood: %s on %d df   AIC: %s   BIC: %s\n",
              format(x$loglik, digits = max(digits, 8L)), x$df,
              format(x$aic, digits = max(digits, 6L)),
              format(x$bic, digits = max(digits, 6L))))
  if (x$nstart > 1L && !is.null(x$search)) {
    sr <- x$search
    cat(sprintf("Starts: %d explored (%d recipe%s, %d round%s), %d taken to convergence; %d start%s from %d recipe%s reached the best log-likelihood%s\n",
                sr$starts, sr$recipes, if (sr$recipes == 1L) "" else "s", sr$rounds,
                if (sr$rounds == 1L) "" else "s", x$n_refined, sr$n_best,
                if (sr$n_best == 1L) "" else "s", sr$best_recipes,
                if (sr$best_recipes == 1L) "" else "s",
                if (sr$budget_out) " (the search's budget ran out first)" else ""))
  } else if (x$nstart > 1L)
    cat(sprintf("Starts: %d explored, %d taken to convergence, %d reached the best log-likelihood\n",
                x$nstart, x$n_refined, x$n_best))
  method <- switch(x$method, newton = "Newton (analytic Hessian)",
                   `quasi-newton` = "quasi-Newton (analytic gradient)", em = "none")
  cat(sprintf("EM iterations: %d, refinement: %s, %d iterations, largest free |gradient|: %.2e%s\n",
              x$em_iterations, method, x$lm_iterations, x$max_gradient,
              if (x$converged) "" else "  NOT CONVERGED"))
  if (!x$converged) cat("Warning: the fit did not converge:", x$why, "\n")
  for (n in x$notes) cat("Note: ", n, "\n", sep = "")
  invisible(x)
}

#' @rdname poisson_hmm-methods
#' @export
coef.poisson_hmm <- function(object, type = c("all", "regression", "transition"),
                             ...) {
  refuse_unused(..., .fn = "coef")
  type <- choose_one(type, c("all", "regression", "transition"), "type")
  nt <- object$nstates * (object$nstates - 1L)
  switch(type,
         all = object$theta,
         regression = object$coefficients,
         transition = object$theta[seq_len(nt)])
}

#' @rdname poisson_hmm-methods
#' @export
vcov.poisson_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "vcov")
  object$vcov
}

#' @rdname poisson_hmm-methods
#' @export
logLik.poisson_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "logLik")
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @rdname poisson_hmm-methods
#' @export
nobs.poisson_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "nobs")
  object$nobs
}
