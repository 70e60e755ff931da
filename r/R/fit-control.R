# Checks of the fitting functions' arguments and their settings.

# The number of states: a single whole number >= 1. Its upper limit depends on
# the model (check_fit_size), so it is returned as a double.
check_nstates <- function(nstates) {
  if (!is.numeric(nstates) || length(nstates) != 1L || !is.finite(nstates) ||
      nstates != trunc(nstates) || nstates < 1) {
    stop_arg("`nstates` must be a single whole number >= 1, got %s", value_text(nstates))
  }
  as.double(nstates)
}

# Element counts of the largest arrays a fit with n states must hand to the
# library, in doubles so that nothing overflows: the P = N(N - 1) + K + N - 1
# parameters of the refinement (the initial distribution included), the
# N x N x P transition derivative pattern of the gradient recursion, and the
# N x N x (T - 1) pairwise posteriors and K x N x T design slice of the
# longest sequence. K = k_shared + k_specific * N, a state-specific term
# giving one coefficient per state. The N x P x P arrays of the Hessian are
# not among them: the refinement checks their cost itself and falls back to
# a first-order method when they are out of reach.
fit_sizes <- function(n, k_shared, k_specific, tmax) {
  n <- as.double(n)
  k <- as.double(k_shared) + as.double(k_specific) * n
  p <- n * (n - 1) + k + n - 1
  c(parameters = p, derivatives = n * n * p,
    pairs = n * n * max(as.double(tmax) - 1, 0), design = k * n * as.double(tmax))
}

fit_size_text <- c(parameters = "the parameter count P = N(N - 1) + K + N - 1 would be %s",
                   derivatives = "the N x N x P transition derivative pattern would have %s elements",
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
  r <- id_runs(id)
  if (!is.null(r)) return(max(r))
  max(tabulate(match(id, unique(id))))
}

# The lengths of the runs of equal ids when the ids are sorted numbers (no
# NA), and so each sequence is one run; NULL otherwise.
id_runs <- function(id) {
  if (!is.numeric(id) || !identical(is.unsorted(id), FALSE) || anyNA(id)) return(NULL)
  T <- length(id)
  diff(c(0L, which(id[-1L] != id[-T]), T))
}

# A single finite number in [lo, hi) (hi = Inf: no upper bound).
check_control_number <- function(x, name, lo, hi = Inf, what) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < lo || x >= hi) {
    stop_arg("`%s` must be %s, got %s", name, what, value_text(x))
  }
  as.double(x)
}

check_file_name <- function(x, name) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x))
    stop_arg("`%s` must be a file name (a single string), got %s", name, value_text(x))
  x
}

fit_control <- function(control) {
  defaults <- list(trace = 0, em_maxit = 500L, em_tol = 1e-10, em_handover = 1e-4,
                   em_explore = 10L, nrefine = NULL, lm_maxit = 100L, gradtol = 1e-7,
                   boundary = 1e-6, max_memory = 2 * 1024^3, max_seconds = 60,
                   block_pairs = NULL, checkpoint = NULL)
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
    em_handover = function(x) check_control_number(x, "control$em_handover", 0,
                                                   what = "a single finite number >= 0"),
    em_explore = function(x) check_count(x, "control$em_explore", 1L),
    nrefine = function(x) if (is.null(x)) NULL else check_count(x, "control$nrefine", 1L),
    lm_maxit = function(x) check_count(x, "control$lm_maxit", 0L),
    gradtol = function(x) check_control_number(x, "control$gradtol", 0,
                                               what = "a single finite number >= 0"),
    boundary = function(x) check_control_number(x, "control$boundary", 0, 1,
                                                what = "a single number in [0, 1)"),
    max_memory = function(x) check_control_number(x, "control$max_memory", 0,
                                                  what = "a single finite number of bytes >= 0"),
    max_seconds = function(x) check_control_number(x, "control$max_seconds", 0,
                                                   what = "a single finite number of seconds >= 0"),
    block_pairs = function(x) if (is.null(x)) NULL else
      check_control_number(x, "control$block_pairs", 1, what = "a single finite number >= 1"),
    checkpoint = function(x) if (is.null(x)) NULL else check_file_name(x, "control$checkpoint")
  )
  # control[[n]] is NULL for an entry given as NULL, which the checks refuse.
  for (n in nm) defaults[[n]] <- checks[[n]](control[[n]])
  defaults
}

states_differ <- function(xdes, miss) {
  N <- dim(xdes)[2L]
  # the first observed points settle it for most designs, without a copy of
  # the whole array
  first <- utils::head(which(!miss), 100L)
  x <- xdes[, , first, drop = FALSE]
  for (i in seq_len(N)[-1L]) if (any(x[, i, ] != x[, 1L, ])) return(TRUE)
  x <- xdes[, , !miss, drop = FALSE]
  for (i in seq_len(N)[-1L]) if (any(x[, i, ] != x[, 1L, ])) return(TRUE)
  FALSE
}


# A starting point given by the caller: a previous fit or a list with tpm,
# coefficients and optionally delta, checked against the model. Returns
# list(tpm, beta, delta), delta NULL when the start does not give one (or
# when delta is fixed, for a fit given as the start).
check_start <- function(start, N, coef_names, delta) {
  if (is.null(start)) return(NULL)
  K <- length(coef_names)
  if (inherits(start, "count_hmm")) {
    if (start$nstates != N)
      stop_arg("`start` is a fit with %d state%s, but this model has %d", start$nstates,
               if (start$nstates == 1L) "" else "s", N)
    s <- list(tpm = start$tpm, coefficients = c(start$beta, start$aux),
              delta = if (is.null(delta)) start$delta)
  } else if (is.list(start) && !is.data.frame(start)) {
    nm <- names(start)
    if (length(start) && (is.null(nm) || any(!nzchar(nm))))
      stop_arg("every entry of `start` must be named: tpm, coefficients and optionally delta")
    unknown <- setdiff(nm, c("tpm", "coefficients", "delta"))
    if (length(unknown))
      stop_arg("unknown `start` entr%s: %s; a start has tpm, coefficients and optionally delta",
               if (length(unknown) == 1L) "y" else "ies", paste(unknown, collapse = ", "))
    if (is.null(start$tpm) || is.null(start$coefficients))
      stop_arg("`start` needs both tpm and coefficients")
    if (!is.null(start$delta) && !is.null(delta))
      stop_arg("`start$delta` is a starting value but `delta` fixes the initial distribution: give one of them")
    s <- start
  } else {
    stop_arg("`start` must be a \"count_hmm\" fit or a list with tpm, coefficients and optionally delta, got %s",
             describe_value(start))
  }
  tpm <- s$tpm
  if (!is.null(why <- tpm_problem(tpm, N)))
    stop_arg("`start$tpm` must be a %d x %d transition matrix (non-negative rows summing to 1): %s",
             N, N, why)
  beta <- s$coefficients
  if (!is.numeric(beta) || length(beta) != K || !all(is.finite(beta)))
    stop_arg("`start$coefficients` must be %d finite numbers (%s), got %s", K,
             paste(coef_names, collapse = ", "), describe_value(beta))
  if (!is.null(names(beta))) {
    pos <- match(coef_names, names(beta))
    if (anyNA(pos))
      stop_arg("`start$coefficients` is named but lacks %s; the coefficients are %s",
               paste(sQuote(coef_names[is.na(pos)], FALSE), collapse = ", "),
               paste(coef_names, collapse = ", "))
    beta <- beta[pos]
  }
  d <- s$delta
  if (!is.null(d) && !is.null(why <- prob_vector_problem(d, N)))
    stop_arg("`start$delta` must be a probability vector of length %d: %s", N, why)
  list(tpm = unname(matrix(as.double(tpm), N, N)), beta = unname(as.double(beta)),
       delta = if (!is.null(d)) unname(as.double(d)))
}
