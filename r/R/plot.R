# Plots of a fitted Poisson hidden Markov regression.

#' @rdname poisson_hmm-methods
#' @export
plot.poisson_hmm <- function(x, cols = NULL, main = NULL, ...) {
  N <- x$nstates
  if (is.null(cols))
    cols <- grDevices::hcl.colors(max(N, 2L), "Dark 3")[seq_len(N)]
  tt <- if (is.null(x$time)) seq_along(x$y) else x$time
  state <- stats::predict(x, type = "state")
  post <- stats::predict(x, type = "posterior")
  if (is.null(main))
    main <- sprintf("%s: %d-state Poisson HMM",
                    if (is.null(x$response_name)) "counts" else x$response_name, N)
  op <- graphics::par(mfrow = c(2L, 1L), mar = c(2.5, 4, 2.5, 1), oma = c(1.5, 0, 0, 0))
  on.exit(graphics::par(op))
  yr <- range(x$y, na.rm = TRUE)
  graphics::plot(tt, x$y, type = "n", xlab = "", ylab = "count", main = main,
                 ylim = c(yr[1L], yr[2L] + 0.15 * diff(yr)))  # room for the legend
  graphics::lines(tt, x$y, col = "grey70")
  graphics::points(tt, x$y, pch = 19, cex = 0.7, col = cols[state])
  graphics::lines(tt, stats::fitted(x), lwd = 1.5, col = "grey20")
  graphics::legend("topright", bty = "n", horiz = TRUE, cex = 0.8,
                   legend = c(paste("state", seq_len(N)), "posterior mean"),
                   col = c(cols, "grey20"), pch = c(rep(19, N), NA),
                   lty = c(rep(NA, N), 1))
  graphics::matplot(tt, post, type = "l", lty = 1, lwd = 1.5, col = cols,
                    ylim = c(0, 1), xlab = "", ylab = "P(state | data)",
                    main = "Posterior state probabilities")
  graphics::mtext("time", side = 1, outer = TRUE, line = 0.3)
  invisible(x)
}
