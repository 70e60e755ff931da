# Residuals of a fitted hidden Markov regression.
#
# Given every other count, the state at t has weights proportional to
# [alpha(t-1)' Gamma_t](j) beta(t, j) (delta(j) beta(1, j) at t = 1), Gamma_t
# the matrix of the step into t (the one matrix of a chain without
# covariates, and delta that of the sequence): the
# chain's prediction from the past times what the future says of state j.
# The count at t is then the mixture of the states' count distributions
# with these weights, and its
# distribution function gives the pseudo-residuals. Dropping the backward
# factor leaves the one-step predictive distribution from the filtered
# probabilities at t - 1, which gives the forecast pseudo-residuals. The
# forward and backward probabilities are normalised per time point, so only
# the normalisation of the weights over j matters and the column factors of
# the scaled densities cancel.

# State weights at each time point (N x T): the one-step predictive ones,
# or with `conditional` those given every other count.
residual_weights <- function(object, conditional) {
  model <- fit_model(object)
  ev <- eval_point(model, fit_coefs(object), FALSE)
  N <- model$N
  chains <- fit_chains(object, model)
  w <- matrix(0, N, model$T)
  for (s in seq_along(model$parts)) {
    part <- model$parts[[s]]
    ch <- seq_chain(object, chains, s)
    dens <- part_cols(model, ev$dens, part)
    Ts <- part$T
    alpha <- matrix(ch_alpha(dens, ch, N, Ts), N, Ts)
    ws <- cbind(ch$delta, if (Ts > 1L) step_ahead(ch, alpha[, -Ts, drop = FALSE]))
    if (conditional) ws <- ws * matrix(ch_beta(dens, ch, N, Ts), N, Ts)
    w[, part$idx] <- ws
  }
  w / rep(colSums(w), each = N)
}

# z = qnorm(u) taken from whichever tail keeps the digits: for u above 1/2
# from its complement, so that residuals far in the upper tail stay finite
# and exact.
qnorm_tails <- function(u, v) {
  z <- u
  low <- !is.na(u) & u <= 0.5
  z[low] <- stats::qnorm(u[low])
  # weights summing to 1 within rounding can put a probability an ulp
  # outside [0, 1]
  z[!low] <- -stats::qnorm(pmin(pmax(v[!low], 0), 1))
  z
}

#' Residuals of a Poisson hidden Markov regression
#'
#' \describe{
#'   \item{`"pseudo"`}{(default) ordinary normal pseudo-residuals: with
#'     \eqn{F_t} the distribution function of the count at \eqn{t} given all
#'     the other counts, \eqn{u^-_t = P(Y_t < y_t)} and
#'     \eqn{u^+_t = P(Y_t \le y_t)} under it, the mid-pseudo-residual
#'     \eqn{\Phi^{-1}((u^-_t + u^+_t)/2)}. The interval
#'     \eqn{(\Phi^{-1}(u^-_t), \Phi^{-1}(u^+_t))} that a discrete count
#'     leaves is returned as the attributes `"lower"` and
#'     `"upper"`.}
#'   \item{`"forecast"`}{the same from the one-step-ahead predictive
#'     distribution, given the counts before \eqn{t} only (the filtered
#'     state probabilities at \eqn{t - 1} moved on by the transition matrix,
#'     with covariates on the chain the matrix of the step into \eqn{t};
#'     the initial distribution at the first point of each sequence).}
#'   \item{`"randomised"`}{\eqn{\Phi^{-1}(u_t)} with \eqn{u_t} drawn
#'     uniformly from \eqn{(u^-_t, u^+_t)}, under the one-step-ahead
#'     distribution (`given = "past"`, the default) or the one given
#'     all other counts (`given = "others"`). The uniforms come from
#'     R's random stream, one per time point (missing ones included), so
#'     `set.seed()` or `seed` makes them repeatable; the seed used
#'     is returned as the attribute `"seed"`, as in
#'     [simulate.count_hmm()].}
#'   \item{`"pearson"`}{\eqn{(y_t - m_t) / \sqrt{v_t}}, where \eqn{m_t}
#'     is the posterior mean count ([fitted.count_hmm()]) and
#'     \eqn{v_t = \sum_i p_{it}(\mu_{it} + (\mu_{it} - m_t)^2)} the variance
#'     of the Poisson mixture with the posterior state probabilities
#'     \eqn{p_{it}} as weights.}
#'   \item{`"response"`}{\eqn{y_t - m_t}.}
#' }
#' The conditional distributions come from the library's forward and
#' backward passes on the fitted model, one pass each per sequence. Every
#' residual is `NA` at a missing count.
#'
#' **Which to use for what.** Under the fitted model (with its
#' parameters taken as known) the randomised forecast pseudo-residuals are
#' independent standard normal draws, exactly, whatever the size of the
#' counts: they are the ones to test, for normality (`shapiro.test`,
#' a QQ plot) and for serial dependence (`acf`,
#' `Box.test`). The forecast mid-point residuals are uncorrelated
#' too, and do not depend on a draw: [plot.count_hmm()] shows
#' them; for counts of a few units they are less spread than normal, so
#' their QQ plot flattens at the ends and a normality test rejects a correct
#' model. Ordinary pseudo-residuals (`"pseudo"`) each see the
#' counts on both sides, which makes neighbours negatively correlated even
#' under the true model: do not read their autocorrelation. They locate an
#' outlying count best, as a count is judged against its two neighbours.
#'
#' @param object a `"count_hmm"` fit.
#' @param type the kind of residual, as described above.
#' @param given for `type = "randomised"`: the distribution each count
#'   is transformed by, `"past"` (the one-step-ahead forecast) or
#'   `"others"` (given all other counts).
#' @param seed for `type = "randomised"`: `NULL` to continue R's
#'   random stream, or a whole number passed to `set.seed` first (the
#'   caller's stream is restored afterwards).
#' @param ... not used: any argument here is an error.
#' @param cluster,file for a fit from shards, as for [decode()]: the
#'   workers that compute the residuals of each shard, and a file name
#'   pattern with one `%d` to write each shard's residuals to. The
#'   randomised ones use the uniforms a fit of the whole panel would draw,
#'   row after row over the shards, whether or not there is a cluster.
#' @return A numeric vector with one value per time point (the order of the
#'   data); for the pseudo-residual types with attributes `"lower"` and
#'   `"upper"`, and for the randomised ones `"seed"`. A fit made
#'   with `na.action = na.exclude` gets `NA` (in the attributes
#'   too) at the rows it dropped, as for `glm`.
#' @seealso [plot.count_hmm()] for their time plot, QQ plot and
#'   ACF.
#' @examples
#' fit <- poisson_hmm(DriversKilled ~ law, data = Seatbelts, nstates = 2, seed = 1)
#' r <- residuals(fit, type = "randomised", seed = 1)
#' shapiro.test(r)
#' Box.test(r, lag = 12, type = "Ljung-Box")
#' f <- residuals(fit, type = "forecast")
#' head(cbind(f, lower = attr(f, "lower"), upper = attr(f, "upper")))
#' head(residuals(fit, type = "pearson"))
#' @export
residuals.count_hmm <- function(object,
                                  type = c("pseudo", "forecast", "randomised", "pearson", "response"),
                                  given = c("past", "others"), seed = NULL, ...,
                                  cluster = NULL, file = NULL) {
  refuse_unused(..., .fn = "residuals")
  type <- choose_one(type, c("pseudo", "forecast", "randomised", "pearson", "response"), "type")
  if (type != "randomised") {
    if (!missing(given))
      stop_arg("`given` chooses the distribution of the randomised residuals: it is not used with type = \"%s\"", type)
    if (!is.null(seed))
      stop_arg("`seed` is used only with type = \"randomised\", not with type = \"%s\"", type)
  }
  given <- choose_one(given, c("past", "others"), "given")
  if (shard_route(object, cluster, file, .fn = "residuals"))
    return(shard_residuals(object, type, given, seed, cluster, file))
  y <- ifelse(object$miss, NA_real_, object$y)
  if (type %in% c("pearson", "response")) {
    post <- object$post
    st <- fit_states(object)
    mu <- states_mean(st)
    m <- colSums(post * mu)
    if (type == "response") return(pad_excluded(object, y - m, stats::naresid))
    dev <- mu - rep(m, each = nrow(mu))
    v <- colSums(post * (states_variance(st) + dev * dev))
    return(pad_excluded(object, (y - m) / sqrt(v), stats::naresid))
  }
  conditional <- type == "pseudo" || (type == "randomised" && given == "others")
  w <- residual_weights(object, conditional = conditional)
  N <- object$nstates
  st <- fit_states(object)
  yr <- rep(y, each = N)
  # lower and upper tails at y - 1 and y: P(Y < y), P(Y <= y) and their
  # complements, each summed from its own tail.
  lo <- colSums(w * states_cdf(st, yr - 1))
  hi <- colSums(w * states_cdf(st, yr))
  lo_c <- colSums(w * states_cdf(st, yr - 1, lower.tail = FALSE))
  hi_c <- colSums(w * states_cdf(st, yr, lower.tail = FALSE))
  lower <- qnorm_tails(lo, lo_c)
  upper <- qnorm_tails(hi, hi_c)
  lower[object$miss] <- NA
  upper[object$miss] <- NA
  if (type == "randomised") {
    st <- enter_seed(seed)
    if (!is.null(st$old)) on.exit(assign(".Random.seed", st$old, envir = globalenv()))
    v <- stats::runif(length(y))
    # u = lo + v (hi - lo), and its complement from the upper tails, since
    # hi - lo = lo_c - hi_c
    z <- qnorm_tails(lo + v * (hi - lo), lo_c - v * (lo_c - hi_c))
    z[object$miss] <- NA
    return(pad_excluded(object, structure(z, lower = lower, upper = upper, seed = st$seed),
                        stats::naresid))
  }
  mid <- qnorm_tails((lo + hi) / 2, (lo_c + hi_c) / 2)
  mid[object$miss] <- NA
  pad_excluded(object, structure(mid, lower = lower, upper = upper), stats::naresid)
}
