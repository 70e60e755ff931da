# Simulation from a fitted Poisson hidden Markov regression.

#' @rdname poisson_hmm-methods
#' @export
simulate.poisson_hmm <- function(object, nsim = 1, seed = NULL, ...) {
  T <- length(object$y)
  nsim <- check_count(nsim, "nsim", 1L)
  # The paths are returned as T x nsim integers, kept within 2^31 - 1.
  most <- max(1, floor(.Machine$integer.max / max(T, 1L)))
  if (nsim > most) {
    stop_arg("`nsim` must be at most %s for a fit with %d time points (2^31 - 1 simulated states in all), got %d",
             format(most), T, nsim)
  }
  if (!is.null(seed)) seed <- check_seed(seed)
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    stats::runif(1L)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
  }
  out <- matrix(NA_integer_, T, nsim)
  failed <- 0L
  for (r in seq_len(nsim)) {
    for (s in seq_along(object$seqs)) {
      idx <- object$seqs[[s]]
      if (length(idx) == 1L) {
        out[idx, r] <- draw_category(object$post[, idx])
        next
      }
      d <- sample_states(object$xi[[s]])
      if (d$status != -1L) failed <- failed + 1L
      else out[idx, r] <- d$path
    }
  }
  if (failed)
    warning(failed, " state path(s) could not be drawn and are NA", call. = FALSE)
  out <- as.data.frame(out)
  names(out) <- paste0("sim_", seq_len(nsim))
  attr(out, "seed") <- rng
  out
}

