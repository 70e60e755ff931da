# Plots of a fitted hidden Markov regression.

# Autocorrelations of residuals r over the sequences (a list of index
# vectors), pooled: products are taken only between points of the same
# sequence, so that no lag runs from the end of one sequence into the next,
# and all are centred at the overall mean and divided by the overall sum of
# squares, as acf() does for one series. Missing values drop out of the
# pairs they are in. Lags 1 to lag_max; n is the number of residuals.
# With them the Ljung-Box statistic n (n + 2) sum_k r_k^2 / n_k, n_k the
# number of pairs at lag k (n - k for one complete series), chi-squared on
# lag_max degrees of freedom for independent residuals.
residual_acf <- function(r, seqs, lag_max = NULL) {
  n <- sum(!is.na(r))
  if (is.null(lag_max))
    lag_max <- floor(10 * log10(n / length(seqs)))
  lag_max <- as.integer(max(1L, min(lag_max, max(lengths(seqs)) - 1L)))
  d <- r - mean(r, na.rm = TRUE)
  # the sequences end to end, a pair kept when both ends are in one sequence
  e <- d[unlist(seqs, use.names = FALSE)]
  sid <- rep.int(seq_along(seqs), lengths(seqs))
  m <- length(e)
  num <- numeric(lag_max)
  pairs <- numeric(lag_max)
  for (k in seq_len(lag_max)) {
    later <- -seq_len(k)
    earlier <- seq_len(m - k)
    p <- e[later] * e[earlier]
    p[sid[later] != sid[earlier]] <- NA
    num[k] <- sum(p, na.rm = TRUE)
    pairs[k] <- sum(!is.na(p))
  }
  a <- num / sum(d * d, na.rm = TRUE)
  used <- pairs > 0
  q <- n * (n + 2) * sum(a[used]^2 / pairs[used])
  list(lag = seq_len(lag_max), acf = a, n = n, q = q,
       p = stats::pchisq(q, lag_max, lower.tail = FALSE))
}

# Where each time point goes on the plots' horizontal axis: with one
# sequence at its time (or position); with several, the sequences one after
# the other, each in its own order, with an empty position between them so
# that lines break there. `ord` indexes the data (NA at the breaks), `at`
# is the horizontal coordinate of each entry of `ord`, and `starts` the
# coordinates where the second and later sequences begin.
plot_layout <- function(x) {
  seqs <- x$seqs
  if (length(seqs) == 1L) {
    tt <- if (is.null(x$time)) seq_along(x$y) else x$time
    s <- seqs[[1L]]
    return(list(ord = s, at = tt[s], starts = numeric(0), xlab = "time"))
  }
  ord <- unlist(lapply(seqs, function(s) c(NA_integer_, s)), use.names = FALSE)[-1L]
  at <- seq_along(ord)
  list(ord = ord, at = at, starts = at[which(is.na(ord)) + 1L] - 0.5,
       xlab = "time point (the sequences in turn)")
}

#' Plots of a fitted Poisson hidden Markov regression
#'
#' Up to six panels, chosen by `which` as in `plot.lm`:
#' \enumerate{
#'   \item the counts over time, each point coloured by its most probable
#'     state (the posterior argmax), with the posterior mean count;
#'   \item the posterior state probabilities over time;
#'   \item forecast pseudo-residuals (see
#'     [residuals.count_hmm()]) over time, with the 2.5% and
#'     97.5% points of the standard normal;
#'   \item their normal QQ plot, with the line of the standard normal they
#'     follow under the model;
#'   \item their autocorrelation function, with the bounds
#'     \eqn{\pm 1.96/\sqrt{n}} of independent residuals and the p-value of
#'     the Ljung-Box test on the lags shown. (Each bar leaves the bounds with
#'     probability 5% under the model, so among 30 lags some bar usually
#'     does: the test is the check at the 5% level.)
#'   \item for a fit with a `transition` formula, the probability of moving
#'     from each state to each other one against a covariate of that
#'     formula (`covariate`), with pointwise intervals.
#' }
#' The default shows panels 1 and 2; `which = 3:5` is the set for
#' checking the model, `which = 1:5` everything. The panels share one
#' page, arranged by `grDevices::n2mfrow`.
#'
#' The residuals are forecast ones, each count judged from the counts before
#' it, because they are independent under the model: correlation in the
#' ACF panel points to a fault of the model, where ordinary pseudo-residuals
#' would be correlated anyway. By default they are randomised, which makes
#' them exactly standard normal under the model even for small counts, and
#' the QQ plot honest; `resid = "forecast"` shows the mid-point ones,
#' which depend on no draw but are less spread than normal when the counts
#' are a few units.
#'
#' A fit to several sequences is drawn with the sequences one after the
#' other, a break and a dotted line between them; the autocorrelations are
#' taken within each sequence and pooled, so no lag spans two sequences.
#'
#' For a fit from shards, panels 1 to 5 read the shards back, one at a
#' time, and draw the whole panel, as long as it fits within the fit's
#' `control$max_memory` (an error says so otherwise: compute the residuals
#' shard by shard with `residuals(fit, file = )` instead); panel 6 needs no
#' data.
#'
#' @param x a `"count_hmm"` fit.
#' @param which the panels to draw, a vector of distinct numbers from 1 to 6.
#' @param cols colours of the states, one per state (default: the "Dark 3"
#'   palette of `grDevices::hcl.colors`).
#' @param main title of the first panel drawn (default: the response and the
#'   number of states).
#' @param resid the residuals of panels 3 to 5: `"randomised"` or
#'   `"forecast"` (mid-point) forecast pseudo-residuals.
#' @param seed for `resid = "randomised"`: `NULL` to continue R's
#'   random stream, or a whole number passed to `set.seed` first (the
#'   caller's stream is restored afterwards).
#' @param covariate for panel 6: the variable of the `transition` formula
#'   to draw the transition probabilities against (default its first); the
#'   other variables are held at their means (factors at their first
#'   level), and the dotted lines (bars for a factor) are pointwise 95%
#'   intervals built on the logit scale.
#' @param ... not used: any argument here (graphical parameters included) is
#'   an error.
#' @return `x`, invisibly.
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' plot(fit)
#' plot(fit, which = 3:5, seed = 1)
#' @export
plot.count_hmm <- function(x, which = c(1L, 2L), cols = NULL, main = NULL,
                             resid = c("randomised", "forecast"), seed = NULL,
                             covariate = NULL, ...) {
  refuse_unused(..., .fn = "plot")
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(which != trunc(which)) ||
      any(which < 1 | which > 6) || anyDuplicated(which))
    stop_arg("`which` must hold distinct panel numbers from 1 to 6 (1 series, 2 state probabilities, 3 forecast pseudo-residuals, 4 their QQ plot, 5 their ACF, 6 transition probabilities against a covariate), got %s",
             if (is.numeric(which)) paste(format(which), collapse = ", ") else describe_value(which))
  which <- as.integer(which)
  if (6L %in% which && is.null(x$chain))
    stop_arg("panel 6 (`which`) draws transition probabilities against a covariate of the `transition` formula, and the fit has none")
  if (!is.null(covariate) && !6L %in% which)
    stop_arg("`covariate` chooses the variable of panel 6, and it is not drawn (which = %s)",
             paste(which, collapse = ", "))
  if (!any(which >= 3L) && (!missing(resid) || !is.null(seed)))
    stop_arg("`%s` chooses the residuals of panels 3 to 5, and none of them is drawn (which = %s)",
             if (!missing(resid)) "resid" else "seed", paste(which, collapse = ", "))
  resid <- choose_one(resid, c("randomised", "forecast"), "resid")
  if (resid == "forecast" && !is.null(seed))
    stop_arg("`seed` is used only with resid = \"randomised\"")
  N <- x$nstates
  if (is.null(cols)) {
    cols <- grDevices::hcl.colors(max(N, 2L), "Dark 3")[seq_len(N)]
  } else if (length(cols) != N) {
    stop_arg("`cols` must give one colour per state (%d), got %s", N, describe_value(cols))
  }
  if (is.null(main))
    main <- sprintf("%s: %d-state %s HMM",
                    if (is.null(x$response_name)) "counts" else x$response_name, N,
                    fit_family(x)$label)
  x["na.action"] <- list(NULL)  # the panels show the fitted rows, without na.exclude's padding
  if (is_shard_fit(x) && any(which <= 5L)) x <- shard_gather_fit(x, "plot() of panels 1 to 5")
  lay <- plot_layout(x)
  ord <- lay$ord
  at <- lay$at
  res <- if (any(which >= 3L)) {
    if (resid == "randomised") stats::residuals(x, type = "randomised", seed = seed)
    else stats::residuals(x, type = "forecast")
  }
  res_name <- if (resid == "randomised") "randomised residual" else "mid-point residual"
  breaks <- function() {
    if (length(lay$starts)) graphics::abline(v = lay$starts, lty = 3, col = "grey50")
  }
  op <- graphics::par(mfrow = grDevices::n2mfrow(length(which)),
                      mar = c(4, 4, 2.5, 1), mgp = c(2.2, 0.7, 0))
  on.exit(graphics::par(op))
  first <- TRUE
  panel_title <- function(default) {
    if (first) { first <<- FALSE; main } else default
  }
  for (w in which) {
    switch(w, {
      state <- stats::predict(x, type = "state")
      yr <- range(x$y, na.rm = TRUE)
      graphics::plot(at, x$y[ord], type = "n", xlab = lay$xlab, ylab = "count",
                     main = panel_title("Counts by most probable state"),
                     ylim = c(yr[1L], yr[2L] + 0.15 * diff(yr)))  # room for the legend
      breaks()
      graphics::lines(at, x$y[ord], col = "grey70")
      graphics::points(at, x$y[ord], pch = 19, cex = 0.7, col = cols[state[ord]])
      graphics::lines(at, stats::fitted(x)[ord], lwd = 1.5, col = "grey20")
      graphics::legend("topright", bty = "n", horiz = TRUE, cex = 0.8,
                       legend = c(paste("state", seq_len(N)), "posterior mean"),
                       col = c(cols, "grey20"), pch = c(rep(19, N), NA),
                       lty = c(rep(NA, N), 1))
    }, {
      graphics::matplot(at, t(x$post)[ord, , drop = FALSE], type = "l", lty = 1, lwd = 1.5,
                        col = cols, ylim = c(0, 1.15), yaxt = "n", xlab = lay$xlab,
                        ylab = "P(state | data)",
                        main = panel_title("Posterior state probabilities"))
      graphics::axis(2, at = seq(0, 1, 0.25))
      breaks()
      # lines in the legend, as the probabilities are drawn
      graphics::legend("topright", bty = "n", horiz = TRUE, cex = 0.8,
                       legend = paste("state", seq_len(N)), col = cols, lty = 1, lwd = 1.5)
    }, {
      graphics::plot(at, res[ord], pch = 19, cex = 0.6, xlab = lay$xlab,
                     ylab = res_name, main = panel_title("Forecast pseudo-residuals"))
      breaks()
      graphics::abline(h = 0, col = "grey40")
      graphics::abline(h = stats::qnorm(c(0.025, 0.975)), lty = 2, col = "grey60")
    }, {
      stats::qqnorm(res, pch = 19, cex = 0.6, ylab = res_name,
                    main = panel_title("Normal QQ plot of the forecast pseudo-residuals"))
      graphics::abline(0, 1, col = "grey40")
    }, {
      # drawn here rather than by plot.acf, which sets margins of its own
      a <- residual_acf(res, x$seqs)
      band <- stats::qnorm(0.975) / sqrt(a$n)
      # a bar outside the bounds somewhere among many lags is the rule even
      # for independent residuals; the test on all of them is not
      pv <- if (a$p < 1e-4) "p < 0.0001" else sprintf("p = %.2g", a$p)
      graphics::plot(a$lag, a$acf, type = "h", ylab = "ACF",
                     xlab = sprintf("lag (Ljung-Box on lags 1-%d: %s)", max(a$lag), pv),
                     xlim = c(0, max(a$lag)), ylim = range(a$acf, 2 * band, -2 * band),
                     main = panel_title("ACF of the forecast pseudo-residuals"))
      graphics::abline(h = 0, col = "grey40")
      graphics::abline(h = c(-band, band), lty = 2, col = "blue")
    }, {
      transition_panel(x, covariate, cols, panel_title("Transition probabilities"))
    })
  }
  invisible(x)
}

# The probabilities of moving from each state to each other one against a
# variable of the transition formula, the others held at their means (or
# first levels), with pointwise 95% intervals built on the logit scale.
transition_panel <- function(x, covariate, cols, main) {
  vars <- Filter(Negate(is.null), x$chain_terms$vars)
  if (!length(vars))
    stop_arg("the `transition` formula (%s) has no covariate to draw the probabilities against",
             deparse1(x$transition))
  if (is.null(covariate)) covariate <- names(vars)[1L]
  if (!is.character(covariate) || length(covariate) != 1L || !covariate %in% names(vars))
    stop_arg("`covariate` must name a variable of the transition formula (%s), got %s",
             paste(sQuote(names(vars), FALSE), collapse = ", "), describe_value(covariate))
  v <- vars[[covariate]]
  grid <- if (!is.null(v$range)) seq(v$range[1L], v$range[2L], length.out = 101L)
          else if (is.factor(v$typical)) factor(v$levels, levels = v$levels) else v$levels
  nd <- as.data.frame(lapply(vars, function(u) rep(u$typical, length(grid))),
                      stringsAsFactors = FALSE)
  nd[[covariate]] <- grid
  r <- chain_at(x, nd)
  N <- x$nstates
  z <- stats::qnorm(0.975)
  pairs <- chain_pairs(N)
  lty <- rep_len(1:6, N)
  xs <- if (is.null(v$range)) seq_along(grid) else grid
  graphics::plot(range(xs), c(0, 1.15), type = "n", xlab = covariate, yaxt = "n",
                 ylab = "P(move from i to j)", main = main,
                 xaxt = if (is.null(v$range)) "n" else "s")
  if (is.null(v$range)) graphics::axis(1, at = xs, labels = as.character(grid))
  graphics::axis(2, at = seq(0, 1, 0.25))
  for (k in seq_len(nrow(pairs))) {
    i <- pairs[k, 1L]; j <- pairs[k, 2L]
    p <- r$p[i, j, ]
    h <- z * r$se_logit[i, j, ]
    lo <- stats::plogis(stats::qlogis(p) - h)
    hi <- stats::plogis(stats::qlogis(p) + h)
    if (is.null(v$range)) {
      graphics::points(xs, p, pch = 19, col = cols[i])
      graphics::arrows(xs, lo, xs, hi, angle = 90, code = 3, length = 0.04, col = cols[i])
    } else {
      graphics::lines(xs, p, col = cols[i], lty = lty[j], lwd = 1.5)
      graphics::lines(xs, lo, col = cols[i], lty = 3)
      graphics::lines(xs, hi, col = cols[i], lty = 3)
    }
  }
  graphics::legend("topright", bty = "n", horiz = TRUE, cex = 0.8,
                   legend = sprintf("%d > %d", pairs[, 1L], pairs[, 2L]),
                   col = cols[pairs[, 1L]], lty = lty[pairs[, 2L]], lwd = 1.5)
}
