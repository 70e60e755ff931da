# One model per group: independent fits spread over a cluster or a future
# plan. Each group is fitted by poisson_hmm() as it would be alone; the
# only shared thing is the random stream, from which every group gets its
# own seed up front, so that the fits do not depend on where they ran.

#' Fit one Poisson hidden Markov regression per group
#'
#' Splits `data` by `by` and fits [poisson_hmm()] to each
#' group, on the workers of `cluster`, through
#' `future.apply::future_lapply` when a `future::plan()` other
#' than sequential is set, or in turn. Unless `seed` is given in
#' `...`, every group gets a seed drawn from the random stream before
#' any fit starts, so the fits are the same wherever they run.
#'
#' @param formula,data as for [poisson_hmm()]; every variable of
#'   `formula` must be in `data`, which is what travels to the
#'   workers.
#' @param by the grouping: names of columns of `data` (their
#'   combinations form the groups), or a vector or factor with one value per
#'   row. Groups are taken in the order of `factor(by)`, empty ones
#'   dropped; rows with an `NA` group are left out.
#' @param ... further arguments of [count_hmm()] (`nstates` at least, and `family`
#'   for counts other than Poisson);
#'   not `cluster`, `subset` or
#'   `offset` (subset `data` first; write an offset as an
#'   `offset()` term of the formula).
#' @param cluster `NULL` or a cluster from [hmm_cluster()] or `parallel::makeCluster()`
#'   whose workers load this version of tavrel (see `poisson_hmm`).
#'   Each worker fits whole groups, the largest first.
#' @return An object of class `"poisson_hmm_by"`: a list with
#'   `fits`, the fits named by group (`NULL` for a group whose fit
#'   failed, with a warning), and `table`, a data frame with one row per
#'   group: `group`, `n` (observed counts), `logLik`,
#'   `df`, `AIC`, `converged`, the coefficients and the
#'   transition probabilities, and `error` (the message of a failed
#'   fit, else `NA`).
#' @examples
#' d <- data.frame(y = rpois(400, rep(c(2, 6, 3, 9), each = 100)),
#'                 region = rep(c("north", "south"), each = 200))
#' by_region <- poisson_hmm_by(y ~ 1, d, by = "region", nstates = 2)
#' by_region
#' @export
poisson_hmm_by <- function(formula, data, by, ..., cluster = NULL) {
  if (missing(data)) stop("'data' is required", call. = FALSE)
  if (missing(by)) stop_arg("`by` is required: column names of `data`, or one value per row")
  if (!is.data.frame(data)) data <- as.data.frame(data)
  # The names are checked before list(...) evaluates anything: subset and
  # offset would be evaluated here, outside the data, which is split anyway;
  # they belong in the data or the formula (offset() terms).
  nm <- ...names()
  known <- setdiff(names(formals(count_hmm)),
                   c("formula", "data", "cluster", "subset", "offset", "weights"))
  if (...length() && (is.null(nm) || any(!nzchar(nm))))
    stop_arg("the arguments in `...` must be named, as arguments of count_hmm() (%s)",
             paste(known, collapse = ", "))
  unknown <- setdiff(nm, known)
  if (any(c("subset", "offset") %in% unknown))
    stop_arg("`%s` cannot be passed on to the groups' fits, whose data are split from `data`: %s",
             intersect(c("subset", "offset"), unknown)[1L],
             "subset `data` before, or put the offset in the formula as offset(...)")
  if (length(unknown))
    stop_arg("`...` has argument(s) that count_hmm() does not take: %s; it takes %s",
             paste(unknown, collapse = ", "), paste(known, collapse = ", "))
  if (!"nstates" %in% nm) stop_arg("`nstates` is required (passed on to poisson_hmm())")
  args <- list(...)
  cluster <- check_cluster(cluster)

  group <- if (is.character(by) && length(by) <= ncol(data) && all(by %in% names(data))) {
    interaction(data[by], drop = TRUE, sep = ":", lex.order = TRUE)
  } else if (length(by) == nrow(data) && is.atomic(by)) {
    factor(by)
  } else if (is.character(by)) {
    stop_arg("`by` names no column of `data`: %s",
             paste(sQuote(setdiff(by, names(data)), FALSE), collapse = ", "))
  } else {
    stop_arg("`by` must name columns of `data` or have one value per row (%d), got %s",
             nrow(data), describe_value(by))
  }
  group <- droplevels(group)
  if (!nlevels(group)) stop_arg("`by` defines no group (every value is NA)")
  rows <- split(seq_len(nrow(data)), group)

  if (is.null(args$seed)) {
    seeds <- sample.int(.Machine$integer.max, length(rows))
  } else {
    seeds <- rep(check_seed(args$seed), length(rows))
  }
  args$seed <- NULL
  tasks <- lapply(seq_along(rows), function(g)
    list(group = names(rows)[g], formula = formula, data = data[rows[[g]], , drop = FALSE],
         args = c(args, list(seed = seeds[g]))))

  out <- if (!is.null(cluster)) {
    fits_on_cluster(cluster, tasks)
  } else if (isNamespaceLoaded("future") && requireNamespace("future.apply", quietly = TRUE) &&
             !inherits(future::plan(), "sequential")) {
    future.apply::future_lapply(tasks, fit_group, future.seed = NULL,
                                future.packages = "tavrel")
  } else {
    lapply(tasks, fit_group)
  }
  fits <- stats::setNames(lapply(out, function(o) o$fit), names(rows))
  for (g in seq_along(out))
    for (w in out[[g]]$warnings) warning(sprintf("group %s: %s", sQuote(names(rows)[g], FALSE), w),
                                         call. = FALSE)
  errors <- vapply(out, function(o) if (is.null(o$error)) NA_character_ else o$error, "")
  if (any(!is.na(errors)))
    warning(sprintf("the fit failed for group%s %s: %s",
                    if (sum(!is.na(errors)) > 1L) "s" else "",
                    paste(sQuote(names(rows)[!is.na(errors)], FALSE), collapse = ", "),
                    errors[!is.na(errors)][1L]), call. = FALSE)
  structure(list(fits = fits, table = by_table(fits, names(rows), errors), call = match.call()),
            class = "poisson_hmm_by")
}

# One group's fit, where it runs: the fit or the message of its error, and
# its warnings, which the caller gives again with the group's name.
fit_group <- function(task) {
  warns <- character(0)
  fit <- tryCatch(withCallingHandlers(
    do.call(if (is.null(task$args$family)) poisson_hmm else count_hmm,
            c(list(task$formula, task$data), task$args)),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  if (inherits(fit, "error")) return(list(error = conditionMessage(fit), warnings = warns))
  fit$call <- if (is.null(task$args$family)) call("poisson_hmm", task$formula, data = as.name(task$group))
    else call("count_hmm", task$formula, data = as.name(task$group), family = task$args$family)
  list(fit = fit, warnings = warns)
}

# Whole groups to the workers, the largest first, a round of one group per
# worker at a time.
fits_on_cluster <- function(cluster, tasks) {
  fe <- new.env(parent = emptyenv())
  fe$cluster <- cluster
  probe_workers(fe)
  W <- length(cluster)
  ord <- order(vapply(tasks, function(t) nrow(t$data), 0), decreasing = TRUE)
  out <- vector("list", length(tasks))
  for (start in seq(1L, length(ord), by = W)) {
    ks <- ord[start:min(start + W - 1L, length(ord))]
    res <- cluster_exec(fe, fit_group, lapply(ks, function(k) list(tasks[[k]])),
                        what = sprintf("the fit of group%s %s", if (length(ks) > 1L) "s" else "",
                                       paste(sQuote(vapply(tasks[ks], `[[`, "", "group"), FALSE),
                                             collapse = ", ")),
                        nodes = seq_along(ks), each = TRUE)
    out[ks] <- res
  }
  out
}

by_table <- function(fits, groups, errors) {
  ok <- !vapply(fits, is.null, FALSE)
  coef_names <- unique(unlist(lapply(fits[ok], function(f) names(f$beta))))
  N <- if (any(ok)) fits[[which(ok)[1L]]]$nstates else 0L
  tpm_names <- if (N > 0L) as.vector(outer(seq_len(N), seq_len(N),
                                          function(i, j) sprintf("tpm[%d,%d]", i, j))) else character(0)
  row <- function(f) {
    if (is.null(f)) return(c(n = NA, logLik = NA, df = NA, AIC = NA, converged = NA,
                             stats::setNames(rep(NA_real_, length(coef_names) + length(tpm_names)),
                                             c(coef_names, tpm_names))))
    b <- stats::setNames(rep(NA_real_, length(coef_names)), coef_names)
    b[names(f$beta)] <- f$beta
    c(n = f$nobs, logLik = f$loglik, df = f$df, AIC = -2 * f$loglik + 2 * f$df,
      converged = f$converged, b, stats::setNames(as.vector(f$tpm), tpm_names))
  }
  m <- do.call(rbind, lapply(fits, row))
  tab <- data.frame(group = groups, m, check.names = FALSE, row.names = NULL)
  tab$n <- as.integer(tab$n)
  tab$converged <- as.logical(tab$converged)
  tab$error <- errors
  tab
}

#' @rdname poisson_hmm_by
#' @param x an object of class `"poisson_hmm_by"`.
#' @param digits significant digits for the table.
#' @export
print.poisson_hmm_by <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_unused(..., .fn = "print")
  cat(sprintf("%s hidden Markov models by group: %d group%s\n\n", fits_label(x$fits, title = TRUE), nrow(x$table),
              if (nrow(x$table) == 1L) "" else "s"))
  tab <- x$table
  if (all(is.na(tab$error))) tab$error <- NULL
  print(tab, digits = digits, row.names = FALSE)
  invisible(x)
}
