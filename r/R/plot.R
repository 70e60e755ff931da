# Plots of a fitted Poisson hidden Markov regression.

#' Plots of a fitted Poisson hidden Markov regression
#'
#' Up to five panels, chosen by \code{which} as in \code{plot.lm}:
#' \enumerate{
#'   \item the counts over time, each point coloured by its most probable
#'     state (the posterior argmax), with the posterior mean count;
#'   \item the posterior state probabilities over time;
#'   \item the ordinary pseudo-residuals (see
#'     \code{\link{residuals.poisson_hmm}}) over time, with the 2.5\% and
#'     97.5\% points of the standard normal;
#'   \item their normal QQ plot;
#'   \item their autocorrelation function (over the sequences laid end to
#'     end, missing counts passed over).
#' }
#' The default shows panels 1 and 2; \code{which = 3:5} is the set for
#' checking the model, \code{which = 1:5} everything. The panels share one
#' page, arranged by \code{grDevices::n2mfrow}.
#'
#' @param x a \code{"poisson_hmm"} fit.
#' @param which the panels to draw, a vector of distinct numbers from 1 to 5.
#' @param cols colours of the states, one per state (default: the "Dark 3"
#'   palette of \code{grDevices::hcl.colors}).
#' @param main title of the first panel drawn (default: the response and the
#'   number of states).
#' @param ... not used: any argument here (graphical parameters included) is
#'   an error.
#' @return \code{x}, invisibly.
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' plot(fit)
#' plot(fit, which = 3:5)
#' @export
plot.poisson_hmm <- function(x, which = c(1L, 2L), cols = NULL, main = NULL, ...) {
  refuse_unused(..., .fn = "plot")
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(which != trunc(which)) ||
      any(which < 1 | which > 5) || anyDuplicated(which))
    stop_arg("`which` must hold distinct panel numbers from 1 to 5 (1 series, 2 state probabilities, 3 pseudo-residuals, 4 their QQ plot, 5 their ACF), got %s",
             if (is.numeric(which)) paste(format(which), collapse = ", ") else describe_value(which))
  which <- as.integer(which)
  N <- x$nstates
  if (is.null(cols)) {
    cols <- grDevices::hcl.colors(max(N, 2L), "Dark 3")[seq_len(N)]
  } else if (length(cols) != N) {
    stop_arg("`cols` must give one colour per state (%d), got %s", N, describe_value(cols))
  }
  if (is.null(main))
    main <- sprintf("%s: %d-state Poisson HMM",
                    if (is.null(x$response_name)) "counts" else x$response_name, N)
  tt <- if (is.null(x$time)) seq_along(x$y) else x$time
  x$na.action <- NULL  # the panels show the fitted rows, without na.exclude's padding
  res <- if (any(which >= 3L)) stats::residuals(x, type = "pseudo")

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
      graphics::plot(tt, x$y, type = "n", xlab = "time", ylab = "count",
                     main = panel_title("Counts by most probable state"),
                     ylim = c(yr[1L], yr[2L] + 0.15 * diff(yr)))  # room for the legend
      graphics::lines(tt, x$y, col = "grey70")
      graphics::points(tt, x$y, pch = 19, cex = 0.7, col = cols[state])
      graphics::lines(tt, stats::fitted(x), lwd = 1.5, col = "grey20")
      graphics::legend("topright", bty = "n", horiz = TRUE, cex = 0.8,
                       legend = c(paste("state", seq_len(N)), "posterior mean"),
                       col = c(cols, "grey20"), pch = c(rep(19, N), NA),
                       lty = c(rep(NA, N), 1))
    }, {
      graphics::matplot(tt, t(x$post), type = "l", lty = 1, lwd = 1.5, col = cols,
                        ylim = c(0, 1), xlab = "time", ylab = "P(state | data)",
                        main = panel_title("Posterior state probabilities"))
    }, {
      graphics::plot(tt, res, pch = 19, cex = 0.6, xlab = "time",
                     ylab = "pseudo-residual", main = panel_title("Pseudo-residuals"))
      graphics::abline(h = 0, col = "grey40")
      graphics::abline(h = stats::qnorm(c(0.025, 0.975)), lty = 2, col = "grey60")
    }, {
      stats::qqnorm(res, pch = 19, cex = 0.6, main = panel_title("Normal QQ plot of the pseudo-residuals"))
      stats::qqline(res, col = "grey40")
    }, {
      # drawn here rather than by plot.acf, which sets margins of its own
      a <- stats::acf(res, na.action = stats::na.pass, plot = FALSE)
      band <- stats::qnorm(0.975) / sqrt(sum(!is.na(res)))
      graphics::plot(a$lag, a$acf, type = "h", xlab = "lag", ylab = "ACF",
                     ylim = range(a$acf, band, -band), main = panel_title("ACF of the pseudo-residuals"))
      graphics::abline(h = 0, col = "grey40")
      graphics::abline(h = c(-band, band), lty = 2, col = "blue")
    })
  }
  invisible(x)
}
