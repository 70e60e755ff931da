# Methods for fitted hidden Markov regressions.

#' Methods for fitted Poisson hidden Markov models
#'
#' `coef` gives the parameter vector theta (free transition
#' probabilities `tpm[i, j]`, j < N, row by row, then the regression
#' coefficients), or only one of its blocks; `vcov` its covariance from
#' the inverse observed information, conditional on the initial distribution.
#' `logLik` carries `df` (the length of theta, plus
#' `nstates - 1` when the initial distribution was estimated) and
#' `nobs` (the observed counts), so `AIC` and `BIC` work.
#' `summary` adds standard errors, Wald tests, the transition
#' probabilities with their standard errors and the course of the fit.
#'
#' @param object,x a `"count_hmm"` fit.
#' @param type for `coef`: `"all"`, `"regression"` or
#'   `"transition"`.
#' @param digits digits to print.
#' @param ... not used: anything given is an error.
#' @seealso [predict.count_hmm()], [fitted.count_hmm()],
#'   [residuals.count_hmm()], [decode()],
#'   [confint.count_hmm()], [anova.count_hmm()],
#'   [simulate.count_hmm()], [plot.count_hmm()].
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
print.count_hmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_unused(..., .fn = "print")
  if (!is.null(x$call)) {
    cat("Call:\n"); print(x$call); cat("\n")
  }
  cat(sprintf("%s hidden Markov model, %d state%s, %d observed count%s",
              family_title(x), x$nstates, if (x$nstates == 1L) "" else "s", x$nobs,
              if (x$nobs == 1L) "" else "s"))
  if (fit_nseq(x) > 1L) cat(sprintf(" in %d sequences", fit_nseq(x)))
  cat("\n\nCoefficients:\n")
  print(x$beta, digits = digits)
  if (length(x$aux)) {
    cat("\nFamily parameters:\n")
    v <- family_values(x)
    # (a parameter with a formula has no one value: its coefficients, on
    # their link scale)
    lk <- is.na(v)
    names(v)[lk] <- names(x$aux)[lk]
    v[lk] <- x$aux[lk]
    print(v, digits = digits)
  }
  if (!is.null(x$chain)) {
    cat(sprintf("\nTransition logits (%s):\n", deparse1(x$transition)))
    print(x$tr_coef, digits = digits)
    cat("\nTransition matrix at the means of the transition covariates (row = from):\n")
  } else {
    cat("\nTransition matrix (row = from):\n")
  }
  print(x$tpm, digits = digits)
  if (identical(x$delta_type, "modelled")) {
    cat(sprintf("\nInitial distribution: modelled by %s\n", deparse1(x$initial)))
  } else {
    cat(sprintf("\nInitial distribution (%s): %s\n",
                if (identical(x$delta_type, "stationary")) "stationary" else
                  if (x$delta_fixed) "fixed" else "estimated",
                paste(format(x$delta, digits = digits), collapse = " ")))
  }
  cat(sprintf("Log-likelihood: %s (df = %d)\n",
              format(x$loglik, digits = max(digits, 8L)), x$df))
  held <- held_names(x)
  if (length(held))
    cat(held_line(held, x$method == "newton"), "\n", sep = "")
  if (!isTRUE(x$converged))
    cat("Warning: the fit did not converge:", x$why, "\n")
  invisible(x)
}

# Probabilities held at 0 on the boundary. A delta at the vertex of one
# sequence is left out: there the maximum is a vertex by construction.
held_names <- function(x) {
  he <- x$held_entries
  if (is.null(he) || x$nstates < 2L) return(character(0))
  N <- x$nstates
  tp <- which(t(he$tpm))
  c(sprintf("tpm[%d,%d]", (tp - 1L) %/% N + 1L, (tp - 1L) %% N + 1L),
    if (!isTRUE(x$delta_vertex) && !x$delta_fixed && length(he$delta))
      sprintf("delta[%d]", which(he$delta)))
}

held_line <- function(held, with_se) {
  shown <- utils::head(held, 8L)
  sprintf("Held at 0 on the boundary%s: %s%s",
          if (with_se) sprintf(" (standard errors condition on %s)",
                               if (length(held) == 1L) "it" else "them") else "",
          paste(shown, collapse = ", "),
          if (length(held) > length(shown)) sprintf(" and %d more", length(held) - length(shown)) else "")
}

#' @rdname poisson_hmm-methods
#' @export
summary.count_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "summary")
  se <- sqrt(diag(object$vcov))
  names(se) <- names(object$coefficients)
  reg <- names(object$beta)
  est <- object$beta
  z <- est / se[reg]
  table <- cbind(Estimate = est, `Std. Error` = se[reg], `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  tr <- names(object$tr_coef)
  chain_table <- if (length(tr)) {
    zt <- object$tr_coef / se[tr]
    cbind(Estimate = object$tr_coef, `Std. Error` = se[tr], `z value` = zt,
          `Pr(>|z|)` = 2 * stats::pnorm(-abs(zt)))
  }
  fam <- names(object$aux)
  family_table <- if (length(fam))
    cbind(Estimate = object$aux, `Std. Error` = se[fam], Value = family_values(object))
  ll <- stats::logLik(object)
  held_tpm <- object$held_entries$tpm
  held_delta <- object$held_entries$delta
  structure(list(
    call = object$call, nstates = object$nstates, coefficients = table,
    family = family_title(object), family_table = family_table,
    chain_table = chain_table, transition = object$transition, initial = object$initial,
    tpm = object$tpm, tpm_se = object$tpm_se, delta = object$delta,
    delta_se = object$delta_se, delta_fixed = object$delta_fixed,
    delta_type = object$delta_type,
    loglik = object$loglik, df = object$df, nobs = object$nobs,
    aic = stats::AIC(ll), bic = stats::BIC(ll), converged = object$converged,
    why = object$why, method = object$method,
    em_iterations = object$em_iterations, lm_iterations = object$lm_iterations,
    max_gradient = object$free_gradient,
    scaled_gradient = if (is.null(object$scaled_gradient)) NA_real_ else object$scaled_gradient,
    held = held_names(object),
    nheld_tpm = if (object$nstates > 1L) sum(held_tpm) else 0L,
    nheld_delta = sum(held_delta),
    notes = object$se_notes, nseq = fit_nseq(object),
    n_best = object$n_best, n_refined = sum(!is.na(object$starts$refined)),
    nstart = nrow(object$starts), search = object$search
  ), class = "summary.count_hmm")
}

#' @rdname poisson_hmm-methods
#' @export
print.summary.count_hmm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      ...) {
  refuse_unused(..., .fn = "print")
  if (!is.null(x$call)) {
    cat("Call:\n"); print(x$call); cat("\n")
  }
  cat(sprintf("%s hidden Markov model, %d state%s, %d observed count%s%s\n\n",
              if (is.null(x$family)) "Poisson" else x$family,
              x$nstates, if (x$nstates == 1L) "" else "s", x$nobs,
              if (x$nobs == 1L) "" else "s",
              if (x$nseq > 1L) sprintf(" in %d sequences", x$nseq) else ""))
  cat("Coefficients (log mean):\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA")
  if (!is.null(x$family_table)) {
    cat("\nFamily parameters (estimates on the link scale; Value on the natural scale):\n")
    print(x$family_table, digits = digits, na.print = "NA")
  }
  if (!is.null(x$chain_table)) {
    init <- grepl("^init\\[", rownames(x$chain_table))
    cat(sprintf("\nTransition logits, %s (log-odds of moving from i to j against staying in i):\n",
                deparse1(x$transition)))
    stats::printCoefmat(x$chain_table[!init, , drop = FALSE], digits = digits, na.print = "NA")
    if (any(init)) {
      cat(sprintf("\nInitial-state logits, %s (log-odds of state j against state 1):\n",
                  deparse1(x$initial)))
      stats::printCoefmat(x$chain_table[init, , drop = FALSE], digits = digits, na.print = "NA")
    }
  }
  if (x$nstates > 1L) {
    cat(if (is.null(x$chain_table)) "\nTransition probabilities (row = from), standard errors in brackets:\n"
        else "\nTransition probabilities at the means of the transition covariates (row = from), standard errors in brackets:\n")
    se <- ifelse(is.na(x$tpm_se), "NA", formatC(x$tpm_se, digits = 2L, format = "g"))
    cell <- matrix(sprintf("%s (%s)", format(x$tpm, digits = digits), se),
                   nrow(x$tpm), dimnames = dimnames(x$tpm))
    print(noquote(cell))
  }
  delta_text <- paste(format(x$delta, digits = digits), collapse = " ")
  if (identical(x$delta_type, "modelled")) {
    cat("\nInitial distribution: modelled by the initial-state logits\n")
  } else if (identical(x$delta_type, "stationary")) {
    cat(sprintf("\nInitial distribution (stationary, from the transition matrix): %s\n",
                delta_text))
  } else if (x$delta_fixed) {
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
  analytic <- is.null(x$family_table) && is.null(x$chain_table)
  method <- switch(x$method,
                   newton = if (analytic) "Newton (analytic Hessian)" else
                     "Newton (exact gradient, differenced Hessian)",
                   `quasi-newton` = if (analytic) "quasi-Newton (analytic gradient)"
                     else "quasi-Newton (exact gradient)", em = "none",
                   none = "none (every parameter fixed)")
  scale <- switch(x$method, newton = "standard errors",
                  `quasi-newton` = "complete-data standard errors", NA)
  cat(sprintf("EM iterations: %d, refinement: %s, %d iterations, largest free |gradient|: %.2e%s%s\n",
              x$em_iterations, method, x$lm_iterations, x$max_gradient,
              if (is.finite(x$scaled_gradient) && !is.na(scale))
                sprintf(" (%.2g in %s)", x$scaled_gradient, scale) else "",
              if (x$converged) "" else "  NOT CONVERGED"))
  if (!x$converged) cat("Warning: the fit did not converge:", x$why, "\n")
  if (length(x$held)) cat(held_line(x$held, x$method == "newton"), "\n", sep = "")
  for (n in x$notes) cat("Note: ", n, "\n", sep = "")
  invisible(x)
}

#' @rdname poisson_hmm-methods
#' @export
coef.count_hmm <- function(object, type = c("all", "regression", "transition", "family"),
                             ...) {
  refuse_unused(..., .fn = "coef")
  type <- choose_one(type, c("all", "regression", "transition", "family"), "type")
  nt <- object$nstates * (object$nstates - 1L)
  switch(type,
         all = object$coefficients,
         regression = object$beta,
         transition = if (!is.null(object$chain)) object$tr_coef else object$coefficients[seq_len(nt)],
         family = if (is.null(object$aux)) numeric(0) else object$aux)
}

#' @rdname poisson_hmm-methods
#' @export
vcov.count_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "vcov")
  object$vcov
}

#' @rdname poisson_hmm-methods
#' @param newdata for `logLik`: optional new count series (a data frame
#'   with the response and the covariates, and the `id` column for a fit
#'   with sequences; see [predict.count_hmm()]), whose
#'   log-likelihood at the fitted parameters is returned, with the fit's
#'   `df` and the new series' observed counts as `nobs`. Nothing
#'   is re-estimated, so it measures how well the fitted model predicts data
#'   it has not seen. It comes after `...`, so it must be named in full.
#' @export
logLik.count_hmm <- function(object, ..., newdata = NULL) {
  refuse_unused(..., .fn = "logLik")
  if (is.null(newdata))
    return(structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik"))
  sc <- score_new(object, newdata, "logLik()")
  ll <- loglik_of(sc$model, list(tpm = unname(object$tpm), beta = fit_coefs(object),
                                 delta = unname(object$delta)), sc$ev)
  structure(ll, df = object$df, nobs = sc$nobs, class = "logLik")
}

#' @rdname poisson_hmm-methods
#' @param use.fallback passed by `stats` functions such as
#'   `drop1()` and `step()`; a fit always knows its number of
#'   observations, so there is nothing to fall back on.
#' @export
nobs.count_hmm <- function(object, use.fallback = FALSE, ...) {
  refuse_unused(..., .fn = "nobs")
  check_flag(use.fallback, "use.fallback")
  object$nobs
}

#' Model-comparison helpers for Poisson hidden Markov regressions
#'
#' The pieces that `stats::drop1()`, `add1()` and `step()`
#' use, so that they work on a fit as on a `glm`.
#'
#' `deviance` is `-2 logLik`. It is not a deviance against a
#' saturated model, which a hidden Markov model does not have: only
#' differences between fits of the same counts mean anything, and those are
#' likelihood-ratio statistics.
#' `df.residual` is the number of observed counts less the number of
#' parameters (`df` of `logLik`), and `extractAIC` gives
#' `c(df, -2 logLik + k df)`.
#'
#' `update` refits from the fit's call, evaluated where `update`
#' is called, like `update.default`; when the new formula drops a term
#' that `specific` made state-specific, it is dropped from
#' `specific` too (give `specific` to say otherwise), so that
#' `drop1` and `step` can remove any term (a fit started from
#' `start`, whose coefficients belong to its formula, is refused: refit
#' it with `start = NULL` first). `drop1` and
#' `step` refit every candidate model in full (all its starts), each
#' from the call of the fit in the environment of its formula; with
#' `test = "Chisq"` `drop1` gives the likelihood-ratio tests of
#' [anova.count_hmm()]. A fit from [poisson_hmm_fit()]
#' has a design array and no model terms, so these functions refuse it.
#'
#' @param object,fit a `"count_hmm"` fit.
#' @param scale not used by a Poisson model, which has no dispersion: only
#'   its default 0 is accepted.
#' @param k the penalty per parameter (2 for AIC, `log(nobs)` for BIC).
#' @param formula. changes to the formula, as for `update.formula`.
#' @param evaluate if `FALSE`, the new call is returned unevaluated.
#' @param x a `"count_hmm"` fit.
#' @param ... for `update`: arguments of [count_hmm()] that
#'   replace those of the call (`family =` refits a Poisson fit with
#'   another family, through `count_hmm()`); for the others not used, and
#'   an error when given.
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law + PetrolPrice, data = Seatbelts,
#'                    nstates = 2, seed = 1)
#' c(deviance = deviance(fit), df.residual = df.residual(fit))
#' drop1(fit, test = "Chisq")
#' @name poisson_hmm-glm
NULL

#' @rdname poisson_hmm-glm
#' @importFrom stats deviance
#' @export
deviance.count_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "deviance")
  -2 * object$loglik
}

#' @rdname poisson_hmm-glm
#' @importFrom stats df.residual
#' @export
df.residual.count_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "df.residual")
  object$nobs - object$df
}

#' @rdname poisson_hmm-glm
#' @importFrom stats extractAIC
#' @export
extractAIC.count_hmm <- function(fit, scale = 0, k = 2, ...) {
  refuse_unused(..., .fn = "extractAIC")
  if (!identical(scale, 0) && !identical(scale, 0L))
    stop_arg("`scale` is the dispersion of a Gaussian or quasi model; a Poisson hidden Markov model has none, so it must be 0, got %s",
             value_text(scale))
  if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 0)
    stop_arg("`k` must be a single number >= 0 (the penalty per parameter), got %s", value_text(k))
  c(fit$df, -2 * fit$loglik + k * fit$df)
}

#' @rdname poisson_hmm-glm
#' @importFrom stats terms
#' @export
terms.count_hmm <- function(x, ...) {
  refuse_unused(..., .fn = "terms")
  if (is.null(x$terms))
    stop_arg("this fit was made by poisson_hmm_fit() from a design array and has no model terms; drop1(), add1() and step() need a fit from poisson_hmm() with a formula")
  x$terms
}

#' @rdname poisson_hmm-glm
#' @importFrom stats update
#' @export
update.count_hmm <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (!is.call(call))
    stop_arg("the fit has no call to update")
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.)) {
    if (is.null(object$terms))
      stop_arg("`formula.` cannot change a fit from poisson_hmm_fit(), which has a design array and no formula")
    if (!is.null(call$start) && !"start" %in% names(extras))
      stop_arg("the fit was started from `start`, whose coefficients belong to its own formula; refit it without (update(fit, start = NULL)) before changing the formula")
    call$formula <- stats::update(stats::formula(object$formula), formula.)
    if (!"specific" %in% names(extras)) {
      # the fit's terms hold no `.`, so the new term labels need no data
      kept <- attr(stats::terms(stats::update(stats::formula(object$terms), formula.)),
                   "term.labels")
      by_state_terms <- object$specific
      gone <- if (!is.null(by_state_terms)) setdiff(attr(stats::terms(by_state_terms), "term.labels"), kept)
      for (g in gone)
        by_state_terms <- stats::update(by_state_terms, stats::as.formula(paste("~ . -", g),
                                                                          env = environment(by_state_terms)))
      if (length(gone)) call$specific <- by_state_terms
    }
  }
  if (length(extras)) {
    have <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[have]) call[[a]] <- extras[[a]]
    if (any(!have)) call <- as.call(c(as.list(call), extras[!have]))
  }
  # a family given to a Poisson entry point takes the entry point with one
  if ("family" %in% names(extras)) {
    f <- deparse1(call[[1L]])
    if (f %in% c("poisson_hmm", "tavrel::poisson_hmm")) call[[1L]] <- quote(count_hmm)
    if (f %in% c("poisson_hmm_fit", "tavrel::poisson_hmm_fit")) call[[1L]] <- quote(count_hmm_fit)
  }
  if (evaluate) eval(call, parent.frame()) else call
}
