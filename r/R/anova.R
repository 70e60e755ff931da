# Likelihood-ratio tests between nested hidden Markov regressions.
#
# Nested fits with the same number of states differ by restrictions in the
# interior of the parameter space (a coefficient at 0, say), where
# 2 (l1 - l0) is asymptotically chi-square with the difference in parameter
# counts as its degrees of freedom. Between different numbers of states the
# smaller model sits on the boundary of the larger and leaves some of its
# parameters unidentified, so that reference does not hold and the fits are
# refused; AIC and BIC (compare_nstates) are the tools there.

# One line describing the model of a fit, for headings.
model_text <- function(fit) {
  fam <- fit_family(fit)
  if (is.null(fit$formula))
    return(sprintf("design array with %s%s", paste(dimnames(fit$xdes)[[1L]], collapse = ", "),
                   if (fam$family != "poisson") paste0(", ", fam$label) else ""))
  text <- deparse1(fit$formula)
  if (fam$family != "poisson") text <- paste0(text, ", ", fam$label)
  if (!is.null(fit$specific) && !identical(deparse1(fit$specific), "~1"))
    text <- paste0(text, ", specific = ", deparse1(fit$specific))
  if (!is.null(fit$transition))
    text <- paste0(text, ", transition = ", deparse1(fit$transition))
  if (!is.null(fit$initial))
    text <- paste0(text, ", initial = ", deparse1(fit$initial))
  if (fit$delta_fixed && !identical(fit$delta_type, "modelled"))
    text <- paste0(text, if (identical(fit$delta_type, "stationary")) ", delta stationary" else ", delta fixed")
  text
}

# Stops unless every fit in `fits` (labelled by `labels`) was fitted to the
# same counts: the same values, the same missing time points and the same
# sequences. Likelihoods of different data say nothing about each other.
check_same_data <- function(fits, labels) {
  if (check_same_shards(fits, labels)) return(invisible())
  ref <- fits[[1L]]
  for (m in seq_along(fits)[-1L]) {
    f <- fits[[m]]
    what <- if (length(f$y) != length(ref$y)) {
      sprintf("%d time points against %d", length(f$y), length(ref$y))
    } else if (!identical(f$miss, ref$miss)) {
      "other missing counts"
    } else if (!isTRUE(all(f$y[!f$miss] == ref$y[!ref$miss]))) {
      "other counts"
    } else if (!identical(lapply(f$seqs, as.integer), lapply(ref$seqs, as.integer))) {
      "other sequences (`id`)"
    }
    if (!is.null(what))
      stop_arg("%s and %s were fitted to different data (%s); their likelihoods cannot be compared",
               labels[m], labels[1L], what)
  }
  invisible()
}

#' Likelihood-ratio tests for nested Poisson hidden Markov models
#'
#' Compares fits of the same counts with the same number of states by
#' likelihood-ratio tests, in the manner of `anova` for `glm` and
#' `lme4` fits: the models are ordered by their number of parameters
#' and each is tested against the one before it, with
#' \eqn{2(\ell_1 - \ell_0)} referred to a chi-square distribution on the
#' difference in parameters. It is the user's part to give nested models (the
#' smaller one a restriction of the larger, such as a covariate dropped or a
#' term made common to all states); the test is only valid for those. With a
#' single fit the table has one row and no test.
#'
#' **Different numbers of states.** Fits with different numbers of states
#' are refused. The model with fewer states is the larger one with some
#' parameters on the boundary of the parameter space (the transition
#' probabilities into an extra state at 0) and, at that point, the extra
#' state's other parameters (its means and the probabilities of leaving it)
#' are not identified at all: the likelihood is flat in them. Wilks' theorem
#' needs an interior null and identified parameters, so the likelihood-ratio
#' statistic has no chi-square reference there (its null distribution
#' depends on the model and is not chi-square with any number of degrees of
#' freedom). Choose the number of states by AIC or BIC, as
#' [compare_nstates()] tabulates, or calibrate the statistic by a
#' parametric bootstrap.
#'
#' **Different count families.** A Poisson fit is the negative binomial
#' one with its sizes at infinity, and a zero-inflated fit without
#' zero-inflation is the fit of its count family: the smaller family is
#' nested in the larger, with the extra parameters on the boundary of their
#' range, where the statistic is not chi-square on their number `k`. It is
#' referred instead to the mixture \eqn{\sum_j \binom{k}{j} 2^{-k}
#' \chi^2_{d + j}}{sum_j choose(k, j) 2^-k chisq(d + j)}, `d` the other
#' restrictions (for one shared size, the 50:50 mixture of
#' \eqn{\chi^2_0}{chisq(0)} and \eqn{\chi^2_1}{chisq(1)}, which halves the
#' chi-square p-value), and the table says so. The mixture weights assume
#' that the `k` boundary parameters are asymptotically independent (one
#' size per state of well-separated states); otherwise they are an
#' approximation. Families neither of which reduces to the other (negative
#' binomial and zero-inflated Poisson) are refused.
#'
#' The fits must also agree on the initial distribution: both estimated, or
#' both fixed at the same value. An estimated initial distribution of one
#' sequence has its maximum at a vertex, on the boundary too.
#'
#' @param object a `"count_hmm"` fit.
#' @param ... further `"count_hmm"` fits; nothing else.
#' @return A data frame of class `c("anova", "data.frame")`, one row per
#'   model in increasing number of parameters, with columns `Df` (the
#'   number of parameters, as in `logLik`), `logLik`, `AIC`,
#'   `BIC`, `Chisq` (the statistic against the row above),
#'   `Chi Df` and `Pr(>Chisq)`, and a heading naming the models.
#' @examples
#' fit0 <- poisson_hmm(VanKilled ~ law, data = Seatbelts, nstates = 2)
#' fit1 <- poisson_hmm(VanKilled ~ law + PetrolPrice, data = Seatbelts,
#'                     nstates = 2)
#' anova(fit0, fit1)
#' @seealso [compare_nstates()] to compare numbers of states,
#'   [confint.count_hmm()].
#' @export
anova.count_hmm <- function(object, ...) {
  exprs <- as.list(substitute(list(object, ...)))[-1L]
  given <- names(exprs)
  if (is.null(given)) given <- rep("", length(exprs))
  fits <- c(list(object), list(...))
  labels <- ifelse(nzchar(given) & given != "object", given,
                   vapply(exprs, function(e) deparse1(e), ""))
  for (m in seq_along(fits)[-1L]) {
    if (!inherits(fits[[m]], "count_hmm")) {
      if (nzchar(given[m]))
        stop_arg("anova() for tavrel fits does not use `%s`: every argument must be a \"count_hmm\" fit",
                 given[m])
      stop_arg("anova() compares \"count_hmm\" fits, but `%s` is %s",
               labels[m], describe_value(fits[[m]]))
    }
  }
  labels <- make.unique(labels)

  N <- vapply(fits, function(f) f$nstates, 1L)
  if (length(unique(N)) > 1L)
    stop_arg(paste(
      "the models have different numbers of states (%s): a likelihood-ratio test between them has no chi-square reference,",
      "because the model with fewer states lies on the boundary of the larger and leaves the extra state's parameters unidentified;",
      "compare them by AIC or BIC, e.g. with compare_nstates()"),
      paste(sprintf("%s: %d", labels, N), collapse = ", "))
  check_same_data(fits, labels)
  stat <- vapply(fits, function(f) identical(f$delta_type, "stationary"), TRUE)
  if (any(stat) && !all(stat))
    stop_arg("%s tied the initial distribution to the stationary one and %s did not; compare fits that treat it alike",
             paste(labels[stat], collapse = ", "), paste(labels[!stat], collapse = ", "))
  fixed <- vapply(fits, function(f) isTRUE(f$delta_fixed) && !identical(f$delta_type, "stationary"), TRUE)
  if (length(unique(fixed)) > 1L)
    stop_arg("%s fixed the initial distribution and %s estimated it; compare fits that treat it alike",
             paste(labels[fixed], collapse = ", "), paste(labels[!fixed], collapse = ", "))
  if (all(fixed) && length(fits) > 1L) {
    d1 <- fits[[1L]]$delta
    other <- vapply(fits, function(f) isTRUE(all.equal(unname(f$delta), unname(d1),
                                                       tolerance = 1e-12)), TRUE)
    if (!all(other))
      stop_arg("%s and %s fixed the initial distribution at different values: they are not nested",
               labels[which(!other)[1L]], labels[1L])
  }
  unconv <- !vapply(fits, function(f) isTRUE(f$converged), TRUE)
  if (any(unconv))
    warning(sprintf("%s did not converge: the test compares likelihoods that may not be maxima",
                    paste(labels[unconv], collapse = ", ")), call. = FALSE)

  df <- vapply(fits, function(f) as.double(f$df), 1)
  ll <- vapply(fits, function(f) as.double(f$loglik), 1)
  o <- order(df)
  df <- df[o]; ll <- ll[o]; labels <- labels[o]; fits <- fits[o]
  nobs <- fits[[1L]]$nobs
  M <- length(fits)
  chisq <- chi_df <- p <- rep(NA_real_, M)
  notes <- character(0)
  if (M > 1L) {
    chisq[-1L] <- 2 * diff(ll)
    chi_df[-1L] <- diff(df)
    # A statistic a rounding below 0 is 0: two fits of the same maximum.
    tiny <- !is.na(chisq) & chisq < 0 & chisq > -1e-6
    chisq[tiny] <- 0
    worse <- which(!is.na(chisq) & chisq < 0 & chi_df > 0)
    if (length(worse))
      warning(sprintf("%s has more parameters than %s but a lower log-likelihood: a fit missed its maximum or the models are not nested",
                      labels[worse[1L]], labels[worse[1L] - 1L]), call. = FALSE)
    test <- !is.na(chisq) & chi_df > 0 & chisq >= 0
    p[test] <- stats::pchisq(chisq[test], chi_df[test], lower.tail = FALSE)
    # A smaller family nested in a larger one is the larger with some of its
    # own parameters at the boundary of their range (a size of infinity, a
    # zero probability of 0): there the statistic is referred to the mixture
    # of chi-squares those k parameters give, sum_j C(k, j) 2^-k chi2(d + j),
    # d the other restrictions (the 50:50 mixture of chi2(0) and chi2(1) for
    # one shared size).
    for (m in seq_len(M)[-1L]) {
      k <- family_boundary(fits[[m - 1L]], fits[[m]], labels[m - 1L], labels[m])
      if (!k) next
      d <- chi_df[m] - k
      if (d < 0)
        stop_arg("%s has fewer parameters than its family adds to %s: the models are not nested",
                 labels[m], labels[m - 1L])
      if (test[m]) p[m] <- sum(stats::dbinom(0:k, k, 0.5) *
                               stats::pchisq(chisq[m], d + 0:k, lower.tail = FALSE))
      notes <- c(notes, sprintf(
        "%s vs %s: %d parameter%s of the %s family at the boundary of %s range under %s, so Pr(>Chisq) is from the mixture of chi-squares on %d to %d df with binomial(%d, 1/2) weights",
        labels[m], labels[m - 1L], k, if (k == 1L) "" else "s", fit_family(fits[[m]])$label,
        if (k == 1L) "its" else "their", labels[m - 1L], d, d + k, k))
    }
  }
  tab <- data.frame(Df = df, logLik = ll, AIC = -2 * ll + 2 * df,
                    BIC = -2 * ll + log(nobs) * df, Chisq = chisq,
                    `Chi Df` = chi_df, `Pr(>Chisq)` = p,
                    row.names = labels, check.names = FALSE)
  fam <- unique(vapply(fits, function(f) fit_family(f)$label, ""))
  heading <- c(sprintf("Likelihood-ratio test%s for %shidden Markov models, %d state%s, %d observed counts\n",
                       if (M > 2L) "s" else "", if (length(fam) == 1L) paste0(fam, " ") else "",
                       N[1L], if (N[1L] == 1L) "" else "s", nobs),
               paste0(paste(sprintf("%s: %s", labels,
                                    vapply(fits, model_text, "")), collapse = "\n"), "\n"),
               if (length(notes)) paste0(paste("Note:", notes, collapse = "\n"), "\n"))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}
