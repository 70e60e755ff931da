# The sampling family for users: esttpm_, xrf_, states_, checked here and
# called through kernels.R.

#' Transition matrix counted from a state path
#'
#' Counts the transitions between consecutive time points of `path` and
#' returns either the row-wise estimate (each row of counts divided by its
#' total; a state that is never left gets the uniform row `1 / nstates`) or,
#' with `pooled = TRUE`, the pooled estimate, in which every row is the
#' distribution of the destinations of all counted transitions.
#'
#' A state outside `1..nstates`, or `NA`, at time `t` removes both the
#' transition into `t` and the one out of it from the counts. With
#' `pooled = TRUE` and no counted transition the result is `NaN` throughout
#' (0 / 0).
#'
#' @param path Vector of whole numbers, the states at times `1..T`
#'   (`T = length(path)` may be 0 or 1). `NA` is allowed and is skipped like
#'   any other value outside `1..nstates`.
#' @param nstates Number of states `N`, a whole number >= 1.
#' @param pooled `TRUE` for the pooled estimate, `FALSE` (default) for the
#'   row-wise one.
#' @return The `nstates x nstates` transition matrix, row = from-state.
#' @examples
#' estimate_tpm(c(1, 2, 2, 1), 2)
#' estimate_tpm(c(1, 2, 2, 1), 2, pooled = TRUE)
#' @export
estimate_tpm <- function(path, nstates, pooled = FALSE) {
  n <- check_count(nstates, "nstates", 1L)
  if (!(is.numeric(path) || (is.logical(path) && all(is.na(path)))) || is.data.frame(path) ||
        length(dim(path)) > 2L) {
    stop_arg("`path` must be a vector of whole-number states (NA allowed), got %s",
             describe_value(path))
  }
  path <- check_int_vector(path, "path", length(path), allow_na = TRUE,
                           what = "whole-number states (NA allowed)")
  pooled <- check_flag(pooled, "pooled")
  check_size(c(n, n), "the transition matrix", "`nstates`")
  kern_esttpm(path, n, pooled)
}

#' One categorical draw
#'
#' Draws one category from the running sums of `prob`, with the library's
#' own generator (the minimal standard Lehmer generator of Park and Miller,
#' multiplier 16807, modulus 2^31 - 1). Its state is one word for the whole
#' process, updated under a lock, so draws from several threads each take a
#' number of their own but interleave in no fixed order. The draw takes one
#' number `r`, forms `u = (r mod 10^7) / 10^7` and returns the first
#' category whose running sum of `prob` reaches `u`. The weights are used as
#' they are: they are not normalised, so weights totalling less than 1 fail
#' for large `u`.
#'
#' The control word `seed`: `NULL` (the default) takes a fresh word from R's
#' generator, a whole number in `2..2147483646`, so [set.seed()] makes the
#' draws repeatable and parallel workers with their own R streams draw
#' differently. An explicit `seed` passes through unchanged: `0` continues
#' the library's own sequence, `1` restarts its fixed sequence, any other
#' value `c` starts a sequence from `16807 c mod (2^31 - 1)` (a negative `c`
#' wraps modulo 2^64 first: `-1` gives 2147466844). The words whose
#' reduction is 0, `2147483647` and `-1335740706`, restart the fixed sequence
#' as `1` does, as does `123459876`, whose reduction is the fixed sequence's
#' first number; the state is never 0, so no word can stall the generator.
#'
#' @param prob Numeric vector of finite weights, length >= 1.
#' @param seed `NULL` or a single whole number, the control word of the
#'   draw.
#' @return The drawn category, an integer in `1..length(prob)`, or
#'   `NA_integer_` when the running sum never reached `u` (the library's
#'   `-1`).
#' @examples
#' draw_category(c(0.05, 0.05, 0.9), seed = 1)   # 2
#' set.seed(7); a <- draw_category(c(0.3, 0.7))
#' set.seed(7); identical(a, draw_category(c(0.3, 0.7)))
#' @export
draw_category <- function(prob, seed = NULL) {
  if (!is.numeric(prob) || is.data.frame(prob) || length(prob) < 1L ||
        length(dim(prob)) > 2L) {
    stop_arg("`prob` must be a numeric vector of length >= 1, got %s", describe_value(prob))
  }
  prob <- as.double(prob)
  check_finite(prob, "prob")
  seed <- check_seed(seed)
  choice <- kern_xrf(prob, seed)
  if (choice < 1L) NA_integer_ else choice
}

#' A state path drawn from pairwise posteriors
#'
#' Draws a path of `T = dim(xi)[3] + 1` states: the state at time 1 from the
#' row sums of slab 1 of `xi` (used as they are), the state at each later
#' time `t` from row `path[t - 1]` of slab `t - 1`, normalised. With the
#' pairwise posteriors of [hmm_estep()] this is one draw of the hidden state
#' sequence given the observations.
#'
#' `seed` steers the first draw only, exactly as in [draw_category()]; the
#' later draws continue the library's sequence. With the default
#' `seed = NULL` the control word comes from R's generator, so [set.seed()]
#' makes the path repeatable. For the state paths of a fitted model, drawn
#' from its own posteriors, use [sample_paths()].
#'
#' @param xi Numeric `N x N x (T - 1)` array with at least one slab
#'   (an `N x N` matrix is taken as one slab, `T = 2`), finite.
#' @inheritParams draw_category
#' @return A list with `path`, the integer states at times `1..T` (`NA`
#'   from the failed time point on), and `status`: `-1` when the whole path
#'   was drawn, otherwise the time point whose draw reached no state (for
#'   example a row of zeros).
#' @examples
#' dens <- matrix(c(0.5, 0.25, 0.25, 0.5, 1, 0.5), 2, 3)
#' tpm <- matrix(c(0.75, 0.5, 0.25, 0.5), 2, 2)
#' e <- hmm_estep(dens, tpm, c(0.5, 0.5))
#' sample_states(e$xi, seed = 1)
#' @export
sample_states <- function(xi, seed = NULL) {
  d <- dim(xi)
  if (is.numeric(xi) && length(d) == 2L) {
    d <- c(d, 1L)
    dim(xi) <- d
  }
  if (!is.numeric(xi) || length(d) != 3L || d[1L] < 1L || d[1L] != d[2L] || d[3L] < 1L) {
    stop_arg("`xi` must be an N x N x (T - 1) numeric array with N >= 1 and at least one slab, %s",
             got_text(xi, 3L))
  }
  xi <- as_real(xi)
  check_finite(xi, "xi")
  seed <- check_seed(seed)
  n <- as.integer(d[1L])
  nt <- as.integer(d[3L] + 1L)
  kern_states(xi, seed, n, nt)
}
