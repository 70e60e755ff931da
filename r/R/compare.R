# AIC and BIC across numbers of states.
#
# Between numbers of states the likelihood-ratio statistic has no
# chi-square reference (see anova.R), so the choice rests on information
# criteria: AIC = -2 l + 2 df and BIC = -2 l + log(n) df, n the observed
# counts and df the parameters of logLik().

check_nstates_set <- function(nstates) {
  if (!is.numeric(nstates) || !length(nstates) || !is.null(dim(nstates)) ||
        !all(int32_ok(nstates)) || any(nstates < 1))
    stop_arg("`nstates` must be whole numbers >= 1 (the numbers of states to fit), got %s",
             if (is.numeric(nstates) && length(nstates) && is.null(dim(nstates)))
               paste(format(nstates), collapse = ", ") else describe_value(nstates))
  if (anyDuplicated(nstates))
    stop_arg("`nstates` holds %d twice; give each number of states once",
             as.integer(nstates[anyDuplicated(nstates)]))
  sort(as.integer(nstates))
}

# Evaluates a call of poisson_hmm() once per number of states, largest
# first: the fit that may exceed a size limit is the first one tried, so a
# refusal comes before any work. Warnings and errors say which fit they
# come from.
fit_each_nstates <- function(cl, nstates, envir) {
  fits <- vector("list", length(nstates))
  for (m in rev(seq_along(nstates))) {
    k <- nstates[m]
    cl$nstates <- k
    fits[[m]] <- withCallingHandlers(
      tryCatch(eval(cl, envir), error = function(e)
        stop(sprintf("the fit with nstates = %d failed: %s", k, conditionMessage(e)),
             call. = FALSE)),
      warning = function(w) {
        warning(sprintf("nstates = %d: %s", k, conditionMessage(w)), call. = FALSE)
        invokeRestart("muffleWarning")
      })
  }
  fits
}

#' Compare numbers of states by AIC and BIC
#'
#' Fits a Poisson hidden Markov model for each number of states in
#' `nstates` (or takes fits already made) and tabulates their
#' log-likelihoods, AIC and BIC. A likelihood-ratio test does not apply
#' between numbers of states (see [anova.count_hmm()]), so these
#' criteria are the usual guide; BIC, with its heavier penalty, tends to
#' choose fewer states, and either one is only as good as the fits' maxima:
#' the likelihood is multimodal, so a fit with more states can fall short of
#' its maximum (raise `nstart` if its log-likelihood is below that of a
#' fit with fewer states).
#'
#' @param x a model formula, a `"count_hmm"` fit made by
#'   [poisson_hmm()], or a list of `"count_hmm"` fits of
#'   the same counts. A formula is fitted by `poisson_hmm(x, nstates =
#'   k, ...)` for every `k`; a fit is refitted from its call with each
#'   `nstates` (evaluated in the caller's environment, as by
#'   `update`, and the fit itself is reused for its own number of
#'   states); a list is tabulated as it is.
#' @param nstates the numbers of states to fit, whole numbers of at least 1;
#'   not used with a list of fits. The fits run from the largest down, so a
#'   size limit is met before any work is done.
#' @param ... with a formula, further arguments of [count_hmm()]
#'   (`data`, `family`, `specific`, `id`, `subset`,
#'   `offset`, `nstart`, `seed`, `control`,
#'   `delta = "stationary"`, ...; not a fixed `delta`,
#'   `start` or `fixed`, whose sizes are set by the number of
#'   states); with a fit, arguments that replace those of its call
#'   (`delta = NULL`, `start = NULL` and `fixed = NULL`
#'   drop them); with a list, nothing.
#' @return A data frame of class `"compare_nstates"`, one row per fit in
#'   increasing number of states, with columns `nstates`, `df`,
#'   `logLik`, `AIC`, `BIC` and `converged`; its
#'   attribute `"fits"` holds the fits, in the same order, and
#'   `"best"` the rows with the lowest AIC and BIC. `print` marks
#'   those with `*`.
#' @examples
#' cmp <- compare_nstates(VanKilled ~ law + PetrolPrice, nstates = 1:2,
#'                        data = Seatbelts)
#' cmp
#' best <- attr(cmp, "fits")[[attr(cmp, "best")[["BIC"]]]]
#' @seealso [anova.count_hmm()] for nested fits with the same
#'   number of states.
#' @export
compare_nstates <- function(x, nstates = 1:3, ...) {
  envir <- parent.frame()
  if (inherits(x, "formula")) {
    nstates <- check_nstates_set(nstates)
    for (a in intersect(c("delta", "start", "fixed"), ...names())) {
      if (a == "delta" && identical(list(...)[["delta"]], "stationary")) next
      stop_arg("`%s` cannot be passed: %s, so no single value fits every `nstates`",
               a, switch(a, delta = "a fixed initial distribution has one entry per state",
                         start = "a starting transition matrix has one row per state",
                         fixed = "fixed parameters are named by their states"))
    }
    cl <- match.call(expand.dots = TRUE)
    cl[[1L]] <- if ("family" %in% names(cl)) quote(tavrel::count_hmm) else quote(tavrel::poisson_hmm)
    names(cl)[names(cl) == "x"] <- "formula"
    labels <- NULL
    if ("family" %in% ...names()) {
      # several families: every number of states of each, in one table
      fams <- family_list(...elt(match("family", ...names())))
      fits <- list()
      for (f in fams) {
        cl$family <- f
        fits <- c(fits, fit_each_nstates(cl, nstates, envir))
      }
    } else {
      fits <- fit_each_nstates(cl, nstates, envir)
    }
  } else if (inherits(x, "count_hmm")) {
    nstates <- check_nstates_set(nstates)
    if (is.null(x$formula) || !is.call(x$call))
      stop_arg("`x` was fitted by poisson_hmm_fit(), whose design array fixes the number of states; pass a formula or a list of fits")
    cl <- x$call
    extra <- as.list(substitute(list(...)))[-1L]
    if (length(extra) && (is.null(names(extra)) || !all(nzchar(names(extra)))))
      stop_arg("arguments in `...` must be named: they replace arguments of the call of `x`")
    for (a in names(extra)) cl[[a]] <- extra[[a]]
    if (!is.null(cl$fixed))
      stop_arg("`x` was fitted with `fixed` parameters, which are named by their states; pass fixed = NULL to refit without them")
    if (!is.null(cl$delta) && !identical(cl$delta, "stationary"))
      stop_arg("`x` fixes the initial distribution (`delta`), whose length is the number of states; pass delta = NULL to estimate it")
    if (!is.null(cl$start))
      stop_arg("`x` was fitted from `start`, which has the number of states of `x`; pass start = NULL to refit without it")
    own <- if (!length(extra)) match(x$nstates, nstates) else NA_integer_
    todo <- if (is.na(own)) nstates else nstates[-own]
    fits <- vector("list", length(nstates))
    if (length(todo)) fits[nstates %in% todo] <- fit_each_nstates(cl, todo, envir)
    if (!is.na(own)) fits[[own]] <- x
    labels <- NULL
  } else if (is.list(x) && length(x) &&
               all(vapply(x, inherits, TRUE, what = "count_hmm"))) {
    if (!missing(nstates))
      stop_arg("`nstates` is not used with a list of fits: each fit has its own")
    refuse_unused(..., .fn = "compare_nstates")
    fits <- x
    labels <- if (is.null(names(x))) sprintf("fit %d", seq_along(x)) else
      ifelse(nzchar(names(x)), names(x), sprintf("fit %d", seq_along(x)))
    check_same_data(fits, labels)
    o <- order(vapply(fits, function(f) f$nstates, 1L), vapply(fits, function(f) f$df, 1L))
    fits <- fits[o]
    labels <- labels[o]
    if (is.null(names(x))) labels <- NULL
  } else {
    stop_arg("`x` must be a model formula, a \"count_hmm\" fit or a list of such fits, got %s",
             describe_value(x))
  }

  ll <- vapply(fits, function(f) as.double(f$loglik), 1)
  df <- vapply(fits, function(f) as.double(f$df), 1)
  nobs <- fits[[1L]]$nobs
  tab <- data.frame(nstates = vapply(fits, function(f) f$nstates, 1L),
                    df = as.integer(df), logLik = ll, AIC = -2 * ll + 2 * df,
                    BIC = -2 * ll + log(nobs) * df,
                    converged = vapply(fits, function(f) isTRUE(f$converged), TRUE))
  fam <- vapply(fits, function(f) fit_family(f)$family, "")
  if (length(unique(fam)) > 1L || any(fam != "poisson")) {
    tab <- data.frame(family = fam, tab)
    if (is.null(labels) && anyDuplicated(tab$nstates)) labels <- paste(fam, tab$nstates)
  }
  if (!is.null(labels)) row.names(tab) <- labels
  names(fits) <- if (is.null(labels)) as.character(tab$nstates) else labels
  structure(tab, fits = fits, best = c(AIC = which.min(tab$AIC), BIC = which.min(tab$BIC)),
            nobs = nobs, class = c("compare_nstates", "data.frame"))
}

#' @rdname compare_nstates
#' @param digits digits to print.
#' @export
print.compare_nstates <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_unused(..., .fn = "print")
  nobs <- attr(x, "nobs")
  cat(if (is.null(x$family)) "Poisson hidden Markov models by number of states" else
        if (length(unique(x$family)) > 1L) "Hidden Markov models by family and number of states" else
          sprintf("%s hidden Markov models by number of states", family_title(attr(x, "fits")[[1L]])),
      if (!is.null(nobs)) sprintf(", %d observed counts", nobs), "\n\n", sep = "")
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attr(tab, "fits") <- attr(tab, "best") <- attr(tab, "nobs") <- NULL
  row.names(tab) <- row.names(x)
  # Two decimals in every column: differences below 0.01 in a criterion
  # mean nothing.
  fmt <- function(v) format(round(v, 2L), digits = max(digits, 6L), nsmall = 2L)
  mark <- function(v) paste0(fmt(v), ifelse(seq_along(v) == which.min(v), " *", "  "))
  tab$logLik <- fmt(tab$logLik)
  tab$AIC <- mark(tab$AIC)
  tab$BIC <- mark(tab$BIC)
  print(tab, right = TRUE)
  cat("\n* lowest AIC and lowest BIC\n")
  if (!all(x$converged))
    cat("Warning: the fits with converged = FALSE did not converge, so their criteria may be off\n")
  invisible(x)
}
