# Wald intervals for a fitted hidden Markov regression.
#
# A regression coefficient gets b +- z se(b) on its own log-mean scale. A
# probability p (an entry of the transition matrix or of an estimated initial
# distribution) gets its interval on the logit scale, where the delta method
# gives se(logit p) = se(p) / (p (1 - p)), and the bounds are mapped back by
# plogis: they stay inside (0, 1) and are not symmetric about p. se(p) is the
# fit's own (tpm_se, delta_se), which for the last entry of a row is that of
# 1 minus the others, sqrt(1' V 1) over the row's free entries.
#
# A probability held on the boundary, or pinned at 1 by held neighbours, has
# no sampling distribution to speak of (its logit is infinite and its
# standard error NA), and nor has anything whose standard error the fit
# could not compute: those bounds are NA and a note says why.

# "2.5 %", "97.5 %": the column labels of stats' confint methods.
format_percent <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3L), "%")
}

# Every quantity confint() knows about, in print order: the coefficients,
# the N x N transition probabilities row by row, then the initial
# distribution when it was estimated. `why` is the reason a row has no
# interval ("" where it has one).
wald_table <- function(object, newdata = NULL) {
  N <- object$nstates
  # (the family's own coefficients are coefficients too, on their link scale,
  # and so are the chain's logits)
  beta <- c(object$beta, object$aux)
  se_beta <- sqrt(pmax(diag(object$vcov)[names(beta)], 0))
  rows <- data.frame(name = names(beta), group = "coefficients", estimate = unname(beta),
                     se = unname(se_beta), prob = FALSE, held = FALSE,
                     stringsAsFactors = FALSE)
  if (!is.null(object$chain)) {
    tc <- object$tr_coef
    rows <- rbind(rows, data.frame(
      name = names(tc), group = ifelse(grepl("^init\\[", names(tc)), "initial", "transition"),
      estimate = unname(tc), se = sqrt(pmax(diag(object$vcov)[names(tc)], 0)),
      prob = FALSE, held = FALSE, stringsAsFactors = FALSE))
  }
  if (N > 1L && !is.null(object$chain)) {
    # the transition probabilities at the rows of newdata (by default at the
    # means of the transition covariates), by the delta method
    r <- if (is.null(newdata)) {
      list(p = array(object$tpm, c(N, N, 1L)), se = array(object$tpm_se, c(N, N, 1L)))
    } else chain_at(object, newdata)
    n <- dim(r$p)[3L]
    tag <- if (is.null(newdata)) rep("", n) else sprintf(" at %s", dimnames(r$p)[[3L]])
    ij <- expand.grid(j = seq_len(N), i = seq_len(N), r = seq_len(n))
    rows <- rbind(rows, data.frame(
      name = sprintf("tpm[%d,%d]%s", ij$i, ij$j, tag[ij$r]), group = "tpm",
      estimate = r$p[cbind(ij$i, ij$j, ij$r)], se = r$se[cbind(ij$i, ij$j, ij$r)],
      prob = TRUE, held = FALSE, stringsAsFactors = FALSE))
  } else if (N > 1L) {
    ij <- expand.grid(j = seq_len(N), i = seq_len(N))
    held <- object$held_entries$tpm
    if (is.null(held)) held <- matrix(FALSE, N, N)
    rows <- rbind(rows, data.frame(
      name = sprintf("tpm[%d,%d]", ij$i, ij$j), group = "tpm",
      estimate = as.vector(t(object$tpm)), se = as.vector(t(object$tpm_se)),
      prob = TRUE, held = as.vector(t(held)), stringsAsFactors = FALSE))
  }
  if (N > 1L && !object$delta_fixed) {
    held <- object$held_entries$delta
    if (is.null(held)) held <- rep(FALSE, N)
    rows <- rbind(rows, data.frame(
      name = sprintf("delta[%d]", seq_len(N)), group = "delta",
      estimate = unname(object$delta), se = unname(object$delta_se),
      prob = TRUE, held = unname(held), stringsAsFactors = FALSE))
  }
  # a chain's probability at 0 or 1 to rounding: its logit is at infinity
  at_edge <- rows$group == "tpm" & !is.null(object$chain) &
    (rows$estimate < 1e-8 | rows$estimate > 1 - 1e-8)
  p <- rows$estimate
  rows$why <- ifelse(
    rows$prob & rows$held, "held at 0 on the boundary",
    ifelse(rows$prob & p >= 1, "equal to 1, the other entries being held at 0",
           ifelse(rows$prob & p <= 0, "equal to 0",
                  ifelse(!is.finite(rows$se) | (rows$prob & rows$se <= 0),
                         "no standard error", ""))))
  rows$why[at_edge] <- "at 0 or 1, its logit at infinity"
  inf <- rows$group %in% c("transition", "initial") & rows$name %in% names(which(object$held))
  rows$why[inf] <- "sent toward infinity, where the likelihood no longer changes with it"
  rows$why[rows$name %in% fixed_names_of(object$fixed, c(names(beta), names(object$tr_coef)))] <- "fixed"
  rows
}

# The rows of `tab` that `parm` selects: names of rows, group names, or
# indices into the whole table.
select_parm <- function(tab, parm, object) {
  groups <- c("coefficients", "transition", "initial", "tpm", "delta")
  if (is.numeric(parm)) {
    ok <- int32_ok(parm) & parm >= 1 & parm <= nrow(tab)
    if (!length(parm) || !all(ok))
      stop_arg("`parm` must hold indices between 1 and %d (the rows of confint(object)), got %s",
               nrow(tab), if (length(parm)) format(parm[!ok][1L]) else "none")
    return(as.integer(parm))
  }
  if (!is.character(parm) || !length(parm) || anyNA(parm))
    stop_arg("`parm` must be parameter names, the groups %s, or indices, got %s",
             paste(sprintf("\"%s\"", groups), collapse = ", "), describe_value(parm))
  unlist(lapply(parm, function(p) {
    hit <- which(tab$name == p)
    if (length(hit)) return(hit)
    if (p %in% groups) {
      hit <- which(tab$group == p)
      if (length(hit)) return(hit)
      if (p == "tpm")
        stop_arg("`parm`: a one-state model has no transition probabilities")
      if (p == "delta")
        stop_arg("`parm`: the initial distribution was %s, so it has no interval",
                 if (object$nstates == 1L) "the single state" else "fixed, not estimated")
    }
    stop_arg("`parm`: no parameter is called \"%s\"; the names are %s, or the groups %s",
             p, paste(utils::head(tab$name, 8L), collapse = ", "),
             paste(sprintf("\"%s\"", groups), collapse = ", "))
  }), use.names = FALSE)
}

#' Wald confidence intervals for a Poisson hidden Markov model
#'
#' Intervals for the regression coefficients, the transition probabilities
#' and, when it was estimated, the initial distribution, from the standard
#' errors of the fit (the inverse observed information).
#'
#' A regression coefficient gets \eqn{b \pm z\,se(b)} on its own scale, the
#' log mean. A probability \eqn{p} gets its interval on the logit scale,
#' \eqn{logit(p) \pm z\,se(p) / (p(1 - p))} (the delta method), mapped back
#' by `plogis`, so its bounds lie in (0, 1); they are not symmetric
#' about \eqn{p}. Every entry of the transition matrix is given, the last
#' column included: its standard error is that of one minus the row's other
#' entries.
#'
#' Some quantities have no interval, and get `NA` bounds with a note
#' (printed, and kept in the attribute `"notes"`): probabilities held at 0
#' on the boundary and entries equal to 1 because the rest of their row is
#' held (the estimate, 0 or 1, is in the attribute `"estimate"`), with
#' one sequence the initial distribution, whose maximum is a vertex, and
#' anything whose standard error is `NA`: parameters in a singular
#' direction of the information, or every parameter of a fit refined by the
#' quasi-Newton fallback, which computes no standard errors. Intervals of the
#' other parameters are conditional on the held entries.
#'
#' @param object a `"count_hmm"` fit.
#' @param parm which intervals: missing for all of them; names such as
#'   `"law"`, `"tpm[1,2]"` or `"delta[1]"`; the group names
#'   `"coefficients"`, `"tpm"` (all transition probabilities) and
#'   `"delta"`; or indices into the rows of the full result (the
#'   coefficients, then the transition probabilities row by row, then the
#'   initial distribution). A parameter name takes precedence over a group
#'   name.
#' @param level the confidence level, a number in (0, 1).
#' @param newdata for a fit with a `transition` formula: a data frame of
#'   transition covariates at whose rows the transition probabilities get
#'   their intervals (rows named `"tpm[i,j] at <row>"`); by default they
#'   are those at the means of the transition design. The logits'
#'   coefficients are the groups `"transition"` and `"initial"`. It
#'   comes after `...`, so it must be named in full.
#' @param ... not used; anything given is an error.
#' @return A matrix with one row per selected quantity and the lower and
#'   upper bounds in columns labelled like `"2.5 %"` and
#'   `"97.5 %"`, of class `"confint_poisson_hmm"` (which only adds
#'   the notes when printed), with attributes `"estimate"` (the point
#'   estimates), `"scale"` (`"log mean"` or `"logit"`, the
#'   scale each interval was built on) and `"notes"`.
#' @examples
#' fit <- poisson_hmm(VanKilled ~ law + PetrolPrice, data = Seatbelts,
#'                    nstates = 2)
#' confint(fit)
#' confint(fit, "tpm", level = 0.9)
#' @seealso [summary.count_hmm()] for the standard errors,
#'   [anova.count_hmm()] for likelihood-ratio tests.
#' @export
confint.count_hmm <- function(object, parm, level = 0.95, ..., newdata = NULL) {
  refuse_unused(..., .fn = "confint")
  level <- check_level(level)
  if (!is.null(newdata) && is.null(object$chain))
    stop_arg("`newdata`: the fit has no `transition` formula, so its transition probabilities do not depend on covariates")
  tab <- wald_table(object, newdata)
  if (!missing(parm)) tab <- tab[select_parm(tab, parm, object), , drop = FALSE]

  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  est <- tab$estimate
  ok <- !nzchar(tab$why)
  lo <- hi <- rep(NA_real_, nrow(tab))
  lin <- ok & !tab$prob
  lo[lin] <- est[lin] - z * tab$se[lin]
  hi[lin] <- est[lin] + z * tab$se[lin]
  pr <- ok & tab$prob
  p <- est[pr]
  half <- z * tab$se[pr] / (p * (1 - p))
  lo[pr] <- stats::plogis(stats::qlogis(p) - half)
  hi[pr] <- stats::plogis(stats::qlogis(p) + half)

  notes <- character(0)
  if (all(is.na(object$vcov)) && length(object$vcov) && !identical(object$method, "none")) {
    notes <- "the fit computed no standard errors (the second-order refinement was out of reach, see ?poisson_hmm): every interval is NA"
  } else {
    for (why in setdiff(unique(tab$why), "")) {
      who <- tab$name[tab$why == why]
      notes <- c(notes, sprintf("no interval for %s: %s", paste(who, collapse = ", "),
                                if (why == "no standard error") "its standard error is NA" else why))
    }
    if (!object$delta_fixed && object$nstates > 1L && fit_nseq(object) == 1L &&
          any(tab$group == "delta"))
      notes <- c(notes, "with one sequence the likelihood is linear in the initial distribution, so its maximum is a vertex")
    if (any(tab$prob & tab$held) || any(object$held_entries$tpm))
      notes <- c(notes, "the other intervals are conditional on the entries held at 0")
  }

  ci <- cbind(lo, hi)
  dimnames(ci) <- list(tab$name, format_percent(c(a, 1 - a)))
  structure(ci, estimate = stats::setNames(est, tab$name),
            scale = stats::setNames(ifelse(tab$prob, "logit", "log mean"), tab$name),
            notes = notes, class = c("confint_poisson_hmm", "matrix", "array"))
}

#' @rdname confint.count_hmm
#' @param x a `"confint_poisson_hmm"` matrix.
#' @param digits digits to print.
#' @export
print.confint_poisson_hmm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_unused(..., .fn = "print")
  m <- unclass(x)
  notes <- attr(m, "notes")
  attr(m, "estimate") <- attr(m, "scale") <- attr(m, "notes") <- NULL
  print(m, digits = digits)
  for (n in notes) cat("Note: ", n, "\n", sep = "")
  invisible(x)
}
