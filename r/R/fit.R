# Fitting N-state Poisson hidden Markov regressions.
#
# Model: a Markov chain with transition matrix tpm (row = from) and initial
# distribution delta; given state i at time t the count y[t] is Poisson with
# log mu[i, t] = sum_k xdes[k, i, t] beta[k] + offset[t]. The parameter
# vector theta = (tpm[i, 1..N-1] row by row, beta), the last column of each
# row being one minus the others, which is the parameterisation of the
# derivative kernels.
#
# The fit runs EM from one or more starts (expectation pass in the library,
# closed-form transition and initial-distribution updates, a weighted
# Poisson GLM on the states stacked), then polishes the best EM solution by
# Levenberg-Marquardt on theta with the analytic gradient and Hessian, and
# takes standard errors from the inverse observed information.

#' Fit a Poisson hidden Markov regression
#'
#' Fits an \code{nstates}-state hidden Markov model whose count response is
#' Poisson in every state, with log-mean linear in regression coefficients.
#' By default each state has its own intercept and the slopes are shared by
#' all states; \code{specific} makes chosen terms state-specific as well.
#'
#' Estimation runs the EM algorithm (from \code{nstart} starts, keeping the
#' best), then refines the estimate by Levenberg-Marquardt on the
#' log-likelihood with its analytic gradient and Hessian, keeping every row
#' of the transition matrix a probability vector.
#'
#' \strong{Initial distribution and standard errors.} With \code{delta = NULL}
#' the initial distribution is estimated by EM (the mean over sequences of the
#' posterior of the first state) and then held fixed during the refinement.
#' With a numeric \code{delta} it is fixed at the value given throughout.
#' Either way the standard errors come from the observed information of the
#' transition probabilities and the regression coefficients
#' \emph{conditional on delta}: they do not include the uncertainty of an
#' estimated delta. An estimated delta does count in the degrees of freedom
#' of \code{logLik} (\code{nstates - 1} extra), a fixed one does not.
#'
#' Where a transition probability lies on the boundary (below
#' \code{control$boundary}), or the information matrix is singular in some
#' direction, the affected standard errors are \code{NA} and a warning says
#' why; the fit itself is still returned.
#'
#' \strong{Missing counts.} An \code{NA} response enters the model as a time
#' point whose densities are all 1: it carries no information but the chain
#' moves through it. Covariates may be \code{NA} only where the response is.
#'
#' @param formula a model formula, \code{count ~ covariates}; an
#'   \code{offset()} term is allowed.
#' @param data a data frame (or something \code{as.data.frame} accepts, such
#'   as a multivariate time series) holding the variables of \code{formula}.
#' @param nstates number of hidden states, a whole number of at least 1. The
#'   arrays handed to the library hold at most 2^31 - 1 elements each, which
#'   bounds it (to 73 states with a few coefficients, fewer for long series
#'   or many state-specific terms); the error message gives the bound.
#' @param specific one-sided formula naming the terms that get one coefficient
#'   per state; its intercept stands for the intercept. The default
#'   \code{~ 1} gives state-specific intercepts and shared slopes.
#' @param id optional sequence identifier: a vector with one value per row of
#'   \code{data}, or the name of a column of \code{data}. Rows with the same
#'   value form one independent sequence, in the order they appear.
#' @param delta \code{NULL} to estimate the initial distribution, or a
#'   probability vector of length \code{nstates} to fix it.
#' @param nstart number of EM starts: the first is deterministic (states
#'   seeded by quantiles of the response), the others random.
#' @param seed optional integer: when given, the random starts are drawn
#'   after \code{set.seed(seed)} and the caller's random stream is restored.
#' @param control list of settings, each a single number (defaults in
#'   brackets): \code{trace} (0 silent, 1 a line per iteration; TRUE/FALSE
#'   also work), \code{em_maxit} (500, a whole number >= 1), \code{em_tol}
#'   (1e-10, relative change of the log-likelihood, >= 0), \code{lm_maxit}
#'   (200, a whole number >= 0), \code{gradtol} (1e-6, largest absolute
#'   gradient entry at convergence, >= 0), \code{boundary} (1e-6, in [0, 1)).
#' @return An object of class \code{"poisson_hmm"}; see
#'   \code{\link{summary.poisson_hmm}} and the other methods.
#' @examples
#' fit <- poisson_hmm(VanKilled ~ law + PetrolPrice, data = Seatbelts,
#'                    nstates = 2)
#' summary(fit)
#' @seealso \code{\link{poisson_hmm_fit}} for the design-array interface.
#' @export
poisson_hmm <- function(formula, data, nstates, specific = ~ 1, id = NULL,
                        delta = NULL, nstart = 1L, seed = NULL,
                        control = list()) {
  cl <- match.call()
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula such as count ~ x", call. = FALSE)
  nstates <- check_nstates(nstates)
  if (missing(data)) stop("'data' is required", call. = FALSE)
  time_index <- if (stats::is.ts(data)) as.numeric(stats::time(data)) else NULL
  if (!is.data.frame(data)) data <- as.data.frame(data)
  if (nrow(data) < 1L) stop("'data' has no rows", call. = FALSE)

  env <- environment(formula)
  vars <- all.vars(formula)
  absent <- vars[!vars %in% names(data) &
                   !vapply(vars, exists, logical(1), envir = env)]
  if (length(absent))
    stop("variable(s) not found in 'data': ",
         paste(sQuote(absent, FALSE), collapse = ", "), call. = FALSE)

  mf <- stats::model.frame(formula, data = data, na.action = stats::na.pass,
                           drop.unused.levels = TRUE)
  mt <- attr(mf, "terms")
  yr <- stats::model.response(mf)
  y <- check_counts(yr)
  offset <- stats::model.offset(mf)
  mm <- stats::model.matrix(mt, mf)
  if (ncol(mm) < 1L)
    stop("the model has no coefficients", call. = FALSE)
  by_state <- specific_columns(mm, mt, specific)

  miss <- is.na(y)
  bad <- !miss & (rowSums(is.na(mm)) > 0 |
                    (if (is.null(offset)) FALSE else is.na(offset)))
  if (any(bad))
    stop("covariates are NA at observed counts (rows ",
         paste(utils::head(which(bad), 5), collapse = ", "),
         if (sum(bad) > 5) ", ..." else "",
         "); NA covariates are allowed only where the response is NA",
         call. = FALSE)
  # NA covariates at a missing count are left for poisson_hmm_fit, which
  # zeroes them (the kernels never read the design there).

  if (is.null(id)) {
    idv <- NULL
  } else if (is.character(id) && length(id) == 1L && nrow(data) != 1L) {
    if (!id %in% names(data))
      stop("'id' names no column of 'data': ", sQuote(id, FALSE), call. = FALSE)
    idv <- data[[id]]
  } else {
    idv <- id
  }
  # Before the design array is built, which would otherwise be the first
  # thing to overflow.
  nstates <- check_fit_size(nstates, sum(!by_state), sum(by_state),
                            longest_sequence(idv, nrow(mm)), "nstates")
  xdes <- expand_design(mm, nstates, by_state)

  fit <- poisson_hmm_fit(y, xdes, id = idv, offset = offset, delta = delta,
                         nstart = nstart, seed = seed, control = control)
  fit$call <- cl
  fit$formula <- formula
  fit$terms <- mt
  fit$specific <- specific
  fit$time <- time_index
  fit$response_name <- deparse(formula[[2L]])
  fit
}

#' Fit a Poisson hidden Markov regression from a design array
#'
#' The lower-level entry behind \code{\link{poisson_hmm}}: the counts and the
#' K x N x T design array are given directly, \code{xdes[k, i, t]} being
#' covariate k for state i at time t, so that
#' \code{log mu[i, t] = sum_k xdes[k, i, t] * beta[k] + offset[t]} with
#' \code{beta} shared by all states. The number of states is
#' \code{dim(xdes)[2]}. Estimation, missing values, sequences and standard
#' errors are as described for \code{\link{poisson_hmm}}.
#'
#' @param y counts, length T; \code{NA} marks a missing count.
#' @param xdes numeric array K x N x T.
#' @param id optional vector of length T identifying independent sequences.
#' @param offset optional numeric vector of length T added to every log-mean.
#' @inheritParams poisson_hmm
#' @return An object of class \code{"poisson_hmm"}.
#' @export
poisson_hmm_fit <- function(y, xdes, id = NULL, offset = NULL, delta = NULL,
                            nstart = 1L, seed = NULL, control = list()) {
  y <- check_counts(y)
  if (!is.numeric(xdes) || length(dim(xdes)) != 3L)
    stop("'xdes' must be a numeric K x N x T array", call. = FALSE)
  dx <- dim(xdes)
  K <- dx[1L]; N <- dx[2L]; T <- length(y)
  if (dx[3L] != T)
    stop("'xdes' has ", dx[3L], " time points but 'y' has ", T, call. = FALSE)
  if (K < 1L) stop("'xdes' has no covariates", call. = FALSE)
  if (N < 1L) stop("'xdes' has no states (its second extent is 0)", call. = FALSE)
  miss <- is.na(y)
  if (all(miss)) stop("all counts are NA: there is nothing to fit", call. = FALSE)
  storage.mode(xdes) <- "double"
  if (is.null(offset)) offset <- numeric(T)
  if (!is.numeric(offset) || length(offset) != T)
    stop("'offset' must be numeric with one value per count", call. = FALSE)
  offset <- as.double(offset)
  # A missing count may have missing covariates: its mean is then unknown
  # (NA in fitted()) and the zeros put in its place are never read.
  nocov <- miss & (apply(!is.finite(xdes), 3L, any) | !is.finite(offset))
  xdes[, , nocov] <- 0
  offset[nocov] <- 0
  if (any(!is.finite(xdes)) || any(!is.finite(offset)))
    stop("'xdes' or 'offset' has non-finite values at observed counts", call. = FALSE)
  if (is.null(dimnames(xdes)[[1L]]))
    dimnames(xdes) <- list(paste0("x", seq_len(K)), NULL, NULL)
  coef_names <- dimnames(xdes)[[1L]]

  if (is.null(id)) {
    seqs <- list(seq_len(T))
  } else {
    if (length(id) != T)
      stop("'id' must have one value per count (", T, ")", call. = FALSE)
    if (anyNA(id)) stop("'id' has NA values", call. = FALSE)
    seqs <- unname(split(seq_len(T), factor(id, levels = unique(id))))
  }
  N <- check_fit_size(N, K, 0, max(lengths(seqs)), "xdes")
  delta_fixed <- !is.null(delta)
  if (delta_fixed) {
    if (!is.numeric(delta) || length(delta) != N || anyNA(delta) ||
        any(delta < 0) || abs(sum(delta) - 1) > 1e-8)
      stop("'delta' must be a probability vector of length ", N, call. = FALSE)
  }
  nstart <- check_count(nstart, "nstart", 1L)
  # NULL here leaves the caller's random stream alone, so check_seed, which
  # would draw a seed for NULL, sees only a given one.
  if (!is.null(seed)) seed <- check_seed(seed)
  ctrl <- fit_control(control)

  model <- make_model(y, xdes, offset, miss, seqs)
  model$nocov <- nocov
  if (qr(model$X)$rank < K)
    stop("the design is rank deficient: some coefficients are not identifiable",
         call. = FALSE)
  if (N > 1L && !states_differ(xdes, miss))
    warning("every state has the same covariates, so the states cannot be ",
            "told apart; make some term state-specific", call. = FALSE)

  if (!is.null(seed)) {
    had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
    if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
    on.exit(if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
            else rm(".Random.seed", envir = globalenv()), add = TRUE)
    set.seed(seed)
  }

  starts <- vector("list", nstart)
  best <- NULL
  for (r in seq_len(nstart)) {
    init <- start_values(model, N, delta, random = r > 1L)
    if (ctrl$trace > 0 && nstart > 1L) message(sprintf("start %d of %d", r, nstart))
    em <- run_em(model, init, delta_fixed, ctrl)
    starts[[r]] <- em$loglik
    if (is.null(best) || em$loglik > best$loglik) best <- em
  }

  lm <- run_lm(model, best, ctrl)
  par <- lm$par
  se <- standard_errors(model, par, ctrl)

  theta <- c(tpm_free(par$tpm), par$beta)
  names(theta) <- names_of_theta(N, model)
  names(par$beta) <- coef_names
  dimnames(se$vcov) <- list(names(theta), names(theta))
  names(lm$gradient) <- names(theta)
  snames <- paste0("state", seq_len(N))
  dimnames(par$tpm) <- list(snames, snames)
  dimnames(se$tpm_se) <- list(snames, snames)
  names(par$delta) <- snames

  state <- posterior_all(model, par)
  structure(list(
    call = match.call(),
    nstates = N,
    coefficients = par$beta,
    theta = theta,
    tpm = par$tpm,
    delta = par$delta,
    delta_fixed = delta_fixed,
    vcov = se$vcov,
    tpm_se = se$tpm_se,
    se_notes = se$notes,
    loglik = lm$loglik,
    em_loglik = best$loglik,
    em_trace = best$trace,
    em_iterations = best$iterations,
    start_loglik = unlist(starts),
    gradient = lm$gradient,
    held = stats::setNames(!lm$free, names(theta)),
    lm_iterations = lm$iterations,
    converged = lm$converged,
    y = y, miss = miss, nocov = nocov, xdes = xdes, offset = offset, seqs = seqs,
    mu = state$mu, post = state$post, xi = state$xi,
    nobs = sum(!miss),
    df = length(theta) + if (delta_fixed) 0L else N - 1L,
    control = ctrl
  ), class = "poisson_hmm")
}

# ---- input checks ---------------------------------------------------------

# The number of states: a single whole number >= 1. Its upper limit depends on
# the model (check_fit_size), so it is returned as a double.
check_nstates <- function(nstates) {
  if (!is.numeric(nstates) || length(nstates) != 1L || !is.finite(nstates) ||
      nstates != trunc(nstates) || nstates < 1) {
    stop_arg("`nstates` must be a single whole number >= 1, got %s", value_text(nstates))
  }
  as.double(nstates)
}

# Element counts of the largest arrays a fit with n states builds or hands to
# the library, in doubles so that nothing overflows: the P = N(N - 1) + K
# parameters, the N x P x P derivative arrays of the Hessian, and the
# N x N x (T - 1) pairwise posteriors and K x N x T design slice of the
# longest sequence. K = k_shared + k_specific * N, a state-specific term
# giving one coefficient per state.
fit_sizes <- function(n, k_shared, k_specific, tmax) {
  n <- as.double(n)
  k <- as.double(k_shared) + as.double(k_specific) * n
  p <- n * (n - 1) + k
  c(parameters = p, derivatives = n * max(n, p) * p,
    pairs = n * n * max(as.double(tmax) - 1, 0), design = k * n * as.double(tmax))
}

fit_size_text <- c(parameters = "the parameter count P = N(N - 1) + K would be %s",
                   derivatives = "the N x P x P derivative arrays would have %s elements",
                   pairs = "the N x N x (T - 1) pairwise posteriors would have %s elements",
                   design = "the K x N x T design array would have %s elements")

# Stops unless a model with n states fits the 32-bit extents the library is
# called with (2^31 - 1 elements per array), naming the argument that set n
# and the largest number of states this model could have. Returns n as an
# integer.
check_fit_size <- function(n, k_shared, k_specific, tmax, name) {
  limit <- .Machine$integer.max
  fits <- function(m) all(fit_sizes(m, k_shared, k_specific, tmax) <= limit)
  if (fits(n)) return(as.integer(n))
  what_at <- function(m) {
    sizes <- fit_sizes(m, k_shared, k_specific, tmax)
    worst <- names(sizes)[which.max(sizes > limit)]
    paste(sprintf(fit_size_text[[worst]], format(sizes[[worst]], digits = 15L)),
          "more than the library's 32-bit extents allow (2^31 - 1)", sep = ", ")
  }
  k_text <- c(if (k_shared > 0) format(k_shared),
              if (k_specific > 0) paste0(if (k_specific > 1) format(k_specific), "N"))
  model <- sprintf("K = %s coefficients, longest sequence T = %s time points",
                   paste(k_text, collapse = " + "), format(tmax, scientific = FALSE))
  if (!fits(1)) {
    stop_arg("`%s`: even one state is too many for this model (%s): at N = 1 %s; reduce the covariates or the length of the series",
             name, model, what_at(1))
  }
  what <- what_at(n)
  lo <- 1; hi <- n
  while (hi - lo > 1) {
    mid <- floor((lo + hi) / 2)
    if (fits(mid)) lo <- mid else hi <- mid
  }
  given <- format(n, digits = 15L)
  if (name == "nstates") {
    stop_arg("`nstates` must be at most %s for this model (%s), got %s: %s",
             format(lo), model, given, what)
  }
  stop_arg("`%s` has %s states (its second extent), more than the %s this model can have (%s): %s",
           name, given, format(lo), model, what)
}

# The length of the longest sequence that `id` defines among T rows (T when
# id is NULL or of the wrong length, which the fit refuses later).
longest_sequence <- function(id, T) {
  if (is.null(id) || length(id) != T || T == 0L) return(T)
  max(tabulate(match(id, unique(id))))
}

check_counts <- function(y) {
  if (is.null(y)) stop("the model has no response", call. = FALSE)
  if (is.matrix(y) && ncol(y) != 1L)
    stop("the response must be a single count vector", call. = FALSE)
  if (!(is.numeric(y) || is.logical(y) && all(is.na(y))))
    stop("the response must be non-negative whole-number counts, not ",
         class(y)[1L], call. = FALSE)
  y <- as.numeric(y)
  ok <- y[!is.na(y)]
  if (length(ok) && (any(!is.finite(ok)) || any(ok < 0) || any(ok != round(ok))))
    stop("the response must be non-negative whole-number counts", call. = FALSE)
  y
}

# A single finite number in [lo, hi) (hi = Inf: no upper bound).
check_control_number <- function(x, name, lo, hi = Inf, what) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < lo || x >= hi) {
    stop_arg("`%s` must be %s, got %s", name, what, value_text(x))
  }
  as.double(x)
}

fit_control <- function(control) {
  defaults <- list(trace = 0, em_maxit = 500L, em_tol = 1e-10,
                   lm_maxit = 200L, gradtol = 1e-6, boundary = 1e-6)
  known <- paste(names(defaults), collapse = ", ")
  if (!is.list(control) || is.data.frame(control)) {
    stop_arg("`control` must be a list of settings (%s), got %s", known,
             describe_value(control))
  }
  nm <- names(control)
  if (length(control) && (is.null(nm) || any(is.na(nm) | !nzchar(nm)))) {
    stop_arg("every entry of `control` must be named, one of: %s", known)
  }
  unknown <- setdiff(nm, names(defaults))
  if (length(unknown)) {
    stop_arg("unknown `control` setting(s): %s; the settings are %s",
             paste(unknown, collapse = ", "), known)
  }
  checks <- list(
    trace = function(x) {
      if (is.logical(x) && length(x) == 1L && !is.na(x)) return(as.double(x))
      check_control_number(x, "control$trace", 0,
                           what = "a single number >= 0 (0 silent, 1 a line per iteration) or TRUE/FALSE")
    },
    em_maxit = function(x) check_count(x, "control$em_maxit", 1L),
    em_tol = function(x) check_control_number(x, "control$em_tol", 0,
                                              what = "a single finite number >= 0"),
    lm_maxit = function(x) check_count(x, "control$lm_maxit", 0L),
    gradtol = function(x) check_control_number(x, "control$gradtol", 0,
                                               what = "a single finite number >= 0"),
    boundary = function(x) check_control_number(x, "control$boundary", 0, 1,
                                                what = "a single number in [0, 1)")
  )
  # control[[n]] is NULL for an entry given as NULL, which the checks refuse.
  for (n in nm) defaults[[n]] <- checks[[n]](control[[n]])
  defaults
}

states_differ <- function(xdes, miss) {
  N <- dim(xdes)[2L]
  x <- xdes[, , !miss, drop = FALSE]
  for (i in seq_len(N)[-1L]) if (any(x[, i, ] != x[, 1L, ])) return(TRUE)
  FALSE
}

# ---- model pieces ---------------------------------------------------------

# Per-sequence slices of the data, plus the stacked GLM design of the
# observed (state, time) pairs used by the M step.
make_model <- function(y, xdes, offset, miss, seqs) {
  K <- dim(xdes)[1L]; N <- dim(xdes)[2L]; T <- length(y)
  obs <- which(!miss)
  # Rows ordered state-fastest within each observed time: row (i, t).
  X <- t(matrix(xdes[, , obs, drop = FALSE], nrow = K))
  list(
    y = y, xdes = xdes, offset = offset, miss = miss, seqs = seqs,
    N = N, K = K, T = T, obs = obs, X = X,
    Y = rep(y[obs], each = N),
    OFF = rep(offset[obs], each = N),
    parts = lapply(seqs, function(s) list(
      idx = s,
      y = ifelse(miss[s], 0, y[s]),
      miss = as.integer(miss[s]),
      xdes = xdes[, , s, drop = FALSE],
      offset = offset[s]
    ))
  )
}

# N x T means of one sequence; 1 at missing points (never read there).
part_mu <- function(part, beta, N) {
  K <- length(beta)
  eta <- matrix(crossprod(matrix(part$xdes, nrow = K), beta), nrow = N)
  mu <- exp(sweep(eta, 2L, part$offset, `+`))
  mu[, part$miss > 0L] <- 1
  mu
}

part_dens <- function(part, mu) {
  d <- stats::dpois(rep(part$y, each = nrow(mu)), mu)
  d <- matrix(d, nrow = nrow(mu))
  d[, part$miss > 0L] <- 1
  d
}

tpm_free <- function(tpm) {
  N <- nrow(tpm)
  if (N < 2L) return(numeric(0))
  as.vector(t(tpm[, -N, drop = FALSE]))
}

tpm_from_free <- function(free, N) {
  if (N < 2L) return(matrix(1, 1L, 1L))
  m <- matrix(free, nrow = N, ncol = N - 1L, byrow = TRUE)
  cbind(m, 1 - rowSums(m))
}

loglik_at <- function(model, par) {
  ll <- 0
  for (part in model$parts) {
    mu <- part_mu(part, par$beta, model$N)
    ll <- ll + hmm_loglik(part_dens(part, mu), par$tpm, par$delta)
  }
  ll
}

# Log-likelihood, gradient and Hessian (or information) summed over the
# independent sequences.
derivs_at <- function(model, par, what = c("hessian", "information")) {
  what <- match.arg(what)
  f <- if (what == "hessian") hmm_hessian else hmm_information
  ll <- 0; g <- 0; m <- 0
  for (part in model$parts) {
    mu <- part_mu(part, par$beta, model$N)
    r <- f(part_dens(part, mu), mu, part$y, part$miss, part$xdes,
           par$tpm, par$delta)
    ll <- ll + r$loglik
    g <- g + r$gradient
    m <- m + r[[what]]
  }
  list(loglik = ll, gradient = as.vector(g), matrix = m)
}

posterior_all <- function(model, par) {
  N <- model$N
  mu <- matrix(NA_real_, N, model$T)
  post <- matrix(NA_real_, N, model$T)
  xi <- vector("list", length(model$parts))
  for (s in seq_along(model$parts)) {
    part <- model$parts[[s]]
    m <- part_mu(part, par$beta, N)
    e <- hmm_estep(part_dens(part, m), par$tpm, par$delta)
    # the mean at a gap, from its covariates where it has them
    gap <- part$miss > 0L
    m[, gap] <- part_mu(list(xdes = part$xdes[, , gap, drop = FALSE],
                             offset = part$offset[gap],
                             miss = integer(sum(gap))), par$beta, N)
    m[, model$nocov[part$idx]] <- NA
    mu[, part$idx] <- m
    post[, part$idx] <- e$post
    xi[[s]] <- e$xi
  }
  list(mu = mu, post = post, xi = xi)
}

# ---- starting values --------------------------------------------------------

# States are seeded by quantile groups of the observed counts (random cut
# points for random starts), softened so that no state starts empty; the
# coefficients come from one weighted GLM on those weights and the transition
# matrix from the group path mixed with a sticky matrix.
start_values <- function(model, N, delta, random) {
  T <- model$T
  yo <- model$y[model$obs]
  probs <- if (random) sort(stats::runif(N - 1L)) else seq_len(N - 1L) / N
  cuts <- stats::quantile(yo, probs, names = FALSE, type = 1)
  group <- rep(1L, T)
  group[model$obs] <- findInterval(yo, cuts, left.open = TRUE) + 1L
  # a missing point takes the group of the previous one
  for (t in seq_len(T)[-1L]) if (model$miss[t]) group[t] <- group[t - 1L]
  w <- matrix(if (N > 1L) 0.2 / (N - 1L) else 1, N, T)
  w[cbind(group, seq_len(T))] <- if (N > 1L) 0.8 else 1
  beta <- m_step_beta(model, w, NULL)
  if (N > 1L) {
    sticky <- matrix(0.1 / (N - 1L), N, N); diag(sticky) <- 0.9
    counted <- estimate_tpm(group, N)
    tpm <- 0.5 * counted + 0.5 * sticky
    if (random) {
      rnd <- matrix(stats::rgamma(N * N, shape = 1), N, N) + diag(N, N)
      tpm <- rnd / rowSums(rnd)
    }
  } else {
    tpm <- matrix(1, 1L, 1L)
  }
  list(tpm = tpm, beta = beta,
       delta = if (is.null(delta)) rep(1 / N, N) else as.numeric(delta))
}

# ---- EM ---------------------------------------------------------------------

# Poisson GLM of the stacked (state, time) pairs weighted by the state
# posteriors: this maximises the expected complete-data log-likelihood over
# the shared coefficients.
m_step_beta <- function(model, post, start) {
  W <- as.vector(post[, model$obs, drop = FALSE])
  fit <- suppressWarnings(stats::glm.fit(
    model$X, model$Y, weights = W, start = start, offset = model$OFF,
    family = stats::poisson(),
    control = stats::glm.control(epsilon = 1e-12, maxit = 100L)))
  b <- fit$coefficients
  if (anyNA(b) || any(!is.finite(b)))
    stop("the weighted Poisson regression of the M step failed", call. = FALSE)
  b
}

run_em <- function(model, init, delta_fixed, ctrl) {
  par <- init
  N <- model$N
  trace <- numeric(0)
  prev <- -Inf
  for (it in seq_len(ctrl$em_maxit)) {
    ll <- 0
    xsum <- matrix(0, N, N)
    first <- matrix(0, N, length(model$parts))
    post <- matrix(0, N, model$T)
    for (s in seq_along(model$parts)) {
      part <- model$parts[[s]]
      mu <- part_mu(part, par$beta, N)
      e <- hmm_estep(part_dens(part, mu), par$tpm, par$delta)
      ll <- ll + e$loglik
      if (length(part$idx) > 1L) xsum <- xsum + apply(e$xi, c(1L, 2L), sum)
      first[, s] <- e$post[, 1L]
      post[, part$idx] <- e$post
    }
    if (!is.finite(ll))
      stop("the log-likelihood is not finite at the current EM estimate",
           call. = FALSE)
    trace <- c(trace, ll)
    change <- ll - prev
    if (ctrl$trace > 0)
      message(sprintf("EM %4d  loglik %.8f  change %.3e", it, ll, change))
    if (is.finite(prev) && abs(change) <= ctrl$em_tol * (abs(ll) + ctrl$em_tol))
      break
    prev <- ll
    if (N > 1L) {
      rs <- rowSums(xsum)
      keep <- rs > 0
      par$tpm[keep, ] <- xsum[keep, , drop = FALSE] / rs[keep]
    }
    if (!delta_fixed) par$delta <- rowMeans(first)
    par$beta <- m_step_beta(model, post, par$beta)
  }
  list(par = par, loglik = ll, trace = trace, iterations = length(trace))
}

# ---- Levenberg-Marquardt refinement ------------------------------------------

run_lm <- function(model, em, ctrl) {
  N <- model$N; nt <- N * (N - 1L); P <- nt + model$K
  par <- em$par
  theta <- c(tpm_free(par$tpm), par$beta)
  set_theta <- function(th) {
    list(tpm = tpm_from_free(th[seq_len(nt)], N), beta = th[nt + seq_len(model$K)],
         delta = par$delta)
  }
  d <- derivs_at(model, par, "hessian")
  lambda <- 1e-3
  converged <- FALSE
  iter <- 0L
  free <- rep(TRUE, P)
  for (iter in seq_len(ctrl$lm_maxit)) {
    g <- d$gradient
    free <- !held_at_boundary(par$tpm, g, N, model$K, ctrl$boundary)
    if (max(abs(g[free]), 0) <= ctrl$gradtol) { converged <- TRUE; break }
    A <- -(d$matrix + t(d$matrix)) / 2
    A <- A[free, free, drop = FALSE]
    noise <- 64 * .Machine$double.eps * (1 + abs(d$loglik))
    damp <- pmax(abs(diag(A)), 1e-8)
    accepted <- FALSE
    while (lambda <= 1e12) {
      sf <- tryCatch(solve(A + lambda * diag(damp, length(damp)), g[free]),
                     error = function(e) NULL)
      if (!is.null(sf) && all(is.finite(sf))) {
        step <- numeric(P)
        step[free] <- sf
        step <- step * feasible_fraction(par$tpm, step[seq_len(nt)], N)
        cand <- set_theta(theta + step)
        ll_new <- loglik_at(model, cand)
        if (is.finite(ll_new) && ll_new > d$loglik + noise) {
          accepted <- TRUE
          d_new <- NULL
          break
        }
        # Near the optimum the gain of a step falls below the rounding of the
        # log-likelihood; there a step counts if the gradient shrinks.
        if (is.finite(ll_new) && ll_new >= d$loglik - noise) {
          d_new <- derivs_at(model, cand, "hessian")
          if (max(abs(d_new$gradient[free]), 0) < max(abs(g[free]), 0)) {
            accepted <- TRUE
            break
          }
        }
      }
      lambda <- lambda * 10
    }
    if (!accepted) break
    change <- ll_new - d$loglik
    theta <- theta + step
    par <- cand
    d <- if (is.null(d_new)) derivs_at(model, par, "hessian") else d_new
    lambda <- max(lambda / 10, 1e-12)
    if (ctrl$trace > 0)
      message(sprintf("LM %4d  loglik %.8f  change %.3e  |grad| %.3e",
                      iter, d$loglik, change, max(abs(d$gradient[free]), 0)))
  }
  free <- !held_at_boundary(par$tpm, d$gradient, N, model$K, ctrl$boundary)
  if (!converged) {
    # stalled: converged all the same when the Newton step would gain
    # nothing the log-likelihood can resolve
    gf <- d$gradient[free]
    A <- -(d$matrix + t(d$matrix)) / 2
    dec <- tryCatch(sum(gf * solve(A[free, free, drop = FALSE], gf)),
                    error = function(e) Inf)
    converged <- max(abs(gf), 0) <= ctrl$gradtol ||
      (is.finite(dec) && dec >= 0 && dec <= 1e-9 * (1 + abs(d$loglik)))
  }
  list(par = par, loglik = d$loglik, gradient = d$gradient, free = free,
       iterations = iter, converged = converged)
}

# Transition parameters held where they are because their constraint is
# active and the log-likelihood would rise beyond it: an entry j < N near 0
# whose gradient is negative, or a whole row whose last entry (one minus the
# others) is near 0 while the gradient pushes some free entry up. At such a
# point the maximum lies on the boundary and the refinement works on the
# remaining parameters.
held_at_boundary <- function(tpm, g, N, K, eps) {
  held <- rep(FALSE, N * (N - 1L) + K)
  if (N < 2L) return(held)
  for (i in seq_len(N)) {
    block <- (i - 1L) * (N - 1L) + seq_len(N - 1L)
    gb <- g[block]
    if (tpm[i, N] < eps && any(gb > 0)) held[block] <- TRUE
    else held[block] <- tpm[i, -N] < eps & gb < 0
  }
  held
}

# Largest fraction (at most 1) of a step that keeps every transition
# probability, the implied last column included, non-negative; a step that
# would cross the boundary goes only 99% of the way to it.
feasible_fraction <- function(tpm, dfree, N) {
  if (N < 2L) return(1)
  dm <- matrix(dfree, nrow = N, byrow = TRUE)
  dtpm <- cbind(dm, -rowSums(dm))
  down <- dtpm < 0
  if (!any(down)) return(1)
  room <- tpm[down] / -dtpm[down]
  f <- min(room)
  if (f >= 1) 1 else 0.99 * f
}

# ---- standard errors -------------------------------------------------------------

# Inverse observed information, with NA for parameters on the boundary and
# for those entangled in a singular direction of the information.
standard_errors <- function(model, par, ctrl) {
  N <- model$N; nt <- N * (N - 1L); P <- nt + model$K
  d <- derivs_at(model, par, "information")
  info <- (d$matrix + t(d$matrix)) / 2
  notes <- character(0)
  na <- rep(FALSE, P)
  if (N > 1L) {
    tp <- par$tpm
    for (i in seq_len(N)) {
      block <- (i - 1L) * (N - 1L) + seq_len(N - 1L)
      if (tp[i, N] < ctrl$boundary) na[block] <- TRUE
      na[block] <- na[block] | tp[i, -N] < ctrl$boundary
    }
    if (any(na))
      notes <- c(notes, sprintf(
        "transition probabilities on the boundary (below %g): their standard errors are NA",
        ctrl$boundary))
  }
  V <- matrix(NA_real_, P, P)
  keep <- which(!na)
  if (!all(is.finite(info[keep, keep]))) {
    notes <- c(notes, "the information matrix is not finite: standard errors are NA")
    keep <- integer(0)
  }
  while (length(keep)) {
    ev <- eigen(info[keep, keep, drop = FALSE], symmetric = TRUE)
    small <- ev$values <= max(abs(ev$values)) * 1e-10
    if (!any(small)) {
      V[keep, keep] <- ev$vectors %*% (t(ev$vectors) / ev$values)
      break
    }
    loading <- abs(ev$vectors[, small, drop = FALSE]) > 1e-6
    hit <- rowSums(loading) > 0
    notes <- c(notes, sprintf(
      "the information matrix is singular or not positive definite: standard errors of %s are NA",
      paste(names_of_theta(N, model)[keep[hit]], collapse = ", ")))
    keep <- keep[!hit]
  }
  tpm_se <- matrix(NA_real_, N, N)
  if (N > 1L) {
    for (i in seq_len(N)) {
      block <- (i - 1L) * (N - 1L) + seq_len(N - 1L)
      vb <- V[block, block, drop = FALSE]
      tpm_se[i, -N] <- sqrt(diag(vb))
      # the last entry is one minus the others; entries held on the boundary
      # count as known, like everywhere else in V
      ok <- !is.na(diag(vb))
      tpm_se[i, N] <- if (any(ok)) sqrt(sum(vb[ok, ok])) else NA_real_
    }
  } else {
    tpm_se[1L, 1L] <- 0
  }
  for (n in unique(notes)) warning(n, call. = FALSE)
  list(vcov = V, tpm_se = tpm_se, notes = unique(notes))
}

names_of_theta <- function(N, model) {
  tn <- if (N > 1L)
    as.vector(t(outer(seq_len(N), seq_len(N - 1L),
                      function(i, j) sprintf("tpm[%d,%d]", i, j))))
  else character(0)
  c(tn, dimnames(model$xdes)[[1L]])
}
