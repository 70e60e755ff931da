# What the phases of a fit will cost, worked out before they start, and the
# fit-wide budget they are held to.
#
# The Hessian and information recursions carry N x P x P arrays and do of
# the order of T N^2 P^2 multiply-adds per call; the gradient recursion
# N x P arrays and T N^2 P; an EM iteration (expectation pass, and the M
# step's X' diag(w mu) X over the N T rows of the K-column design, with its
# line search) of the order of T N (N + K^2). The rates of these units fall
# with N as the recursions' arrays outgrow the caches, so they are kept by
# N, measured on the package as the fit calls it (R's copies of the
# arguments included; bench/phases/rates.R), and interpolated in log N in
# between. Beyond the last measured N the last rate is used. They only need
# to be right within a factor of two or so.
kernel_rate_table <- data.frame(
  kind = rep(c("hessian", "gradient", "em"), c(10L, 9L, 8L)),
  N = c(2, 4, 6, 8, 10, 12, 15, 20, 25, 30,
        2, 5, 10, 15, 20, 30, 50, 70, 100,
        2, 5, 10, 20, 30, 50, 70, 100),
  rate = c(3.45e8, 2.27e9, 1.65e9, 2.45e9, 1.97e9, 2.52e9, 8.94e8, 2.33e8, 2.34e8, 2.79e8,
           1.43e8, 1.03e9, 2.52e9, 3.56e9, 9.71e8, 7.86e8, 5.47e8, 4.27e8, 2.17e8,
           6.47e7, 1.26e8, 1.77e8, 3.11e8, 4.04e8, 5.75e8, 6.87e8, 8.12e8))

# Rate (units per second) of `kind` at N states. Option tavrel.kernel_rates,
# a table like kernel_rate_table (what bench/phases/rates.R prints), puts
# the rates of another machine in its place.
kernel_rate <- function(kind, N) {
  tab <- getOption("tavrel.kernel_rates", kernel_rate_table)
  tab <- tab[tab$kind == kind, , drop = FALSE]
  exp(stats::approx(log(tab$N), log(tab$rate), log(max(as.double(N), 2)),
                    rule = 2, ties = "ordered")$y)
}

# Bytes held while one second-order call runs: the N x P x P arrays d2delta,
# d2dens, omega and d2work, each allocated in R and copied by .C, the zero
# array they are copies of, and the N x N x P transition derivative pattern
# (built, copied by .C and returned: three copies at once).
# With covariates on the chain (`differenced`) the Hessian is the central
# difference of the exact gradient: 2P + 1 expectation passes, each with the
# chain's matrices and statistics, about five EM iterations' kernel work
# (measured at N = 2 and 3), and nothing of size N x P x P.
refine_cost <- function(N, P, T, calls = 20, differenced = FALSE) {
  N <- as.double(N); P <- as.double(P); T <- as.double(T)
  if (differenced) {
    call <- (2 * P + 1) * 5 * em_cost(N, 1, T)
    return(list(bytes = 8 * 4 * P * P, seconds_call = call, seconds = calls * call))
  }
  call <- T * N * N * P * P / kernel_rate("hessian", N)
  list(bytes = 8 * (9 * N * P * P + 3 * N * N * P + 4 * P * P),
       seconds_call = call, seconds = calls * call)
}

gradient_cost <- function(N, P, T, calls = 200) {
  N <- as.double(N); P <- as.double(P); T <- as.double(T)
  call <- T * N * N * P / kernel_rate("gradient", N)
  list(bytes = 8 * (10 * N * P + 3 * N * N * P),
       seconds_call = call, seconds = calls * call)
}

# Seconds of one EM iteration over T time points.
em_cost <- function(N, K, T) {
  N <- as.double(N); K <- as.double(K); T <- as.double(T)
  T * N * (N + K * K) / kernel_rate("em", N)
}

format_bytes <- function(b) {
  u <- c("bytes", "KB", "MB", "GB", "TB")
  k <- max(0, min(floor(log(max(b, 1), 1024)), 4))
  sprintf("%.3g %s", b / 1024^k, u[k + 1L])
}

format_seconds <- function(s) {
  if (s < 120) sprintf("%.3g s", s) else if (s < 7200) sprintf("%.3g min", s / 60) else
    sprintf("%.3g h", s / 3600)
}

# Whether the second-order refinement of a model is affordable under the
# limits in ctrl; the reason when it is not. The choice depends on the model
# and the settings alone, not on how much of the fit's time is left, so that
# the same call gives the same method; the time left bounds the iterations.
refine_affordable <- function(N, P, T, ctrl, differenced = FALSE) {
  # (a differenced Newton step costs little beyond its Hessian: fewer calls
  # tell the affordable from the hopeless)
  c2 <- refine_cost(N, P, T, if (differenced) 8 else 20, differenced)
  if (c2$bytes > ctrl$max_memory)
    return(sprintf("its N x P x P arrays (N = %d, P = %d) would need %s, more than control$max_memory (%s)",
                   N, P, format_bytes(c2$bytes), format_bytes(ctrl$max_memory)))
  if (c2$seconds > ctrl$max_seconds)
    return(if (differenced)
      sprintf("its differenced Hessians (2P + 1 = %d expectation passes each) would take about %s for the refinement, more than control$max_seconds (%s)",
              2L * P + 1L, format_seconds(c2$seconds), format_seconds(ctrl$max_seconds))
    else sprintf("its T N^2 P^2 = %.3g multiply-adds per call would take about %s for the refinement, more than control$max_seconds (%s)",
                   as.double(T) * N * N * P * P, format_seconds(c2$seconds),
                   format_seconds(ctrl$max_seconds)))
  NULL
}

# ---- the fit-wide budget ------------------------------------------------------
#
# One budget is made when a fit starts: a deadline control$max_seconds after
# it and the memory limit control$max_memory. Every phase asks it before it
# starts (phase_fits) and every iterating loop asks it between iterations
# (budget_over), so that the fit as a whole, not each of its starts, is
# bounded. The deadline is a clock time, so that a copy of the budget in
# another process (a future plan's worker) keeps it. What a phase cut
# because of the budget is written down (budget_note) and reported by the
# fit.

fit_budget <- function(ctrl) {
  b <- new.env(parent = emptyenv())
  b$seconds <- ctrl$max_seconds
  b$memory <- ctrl$max_memory
  b$started <- Sys.time()
  b$deadline <- b$started + ctrl$max_seconds
  b$planned <- 0
  b$notes <- character(0)
  b
}

# Seconds left before the deadline (Inf without a budget).
budget_left <- function(b) {
  if (is.null(b)) return(Inf)
  journal_clock(max(as.double(difftime(b$deadline, Sys.time(), units = "secs")), 0))
}

budget_spent <- function(b) {
  if (is.null(b)) return(0)
  journal_clock(as.double(difftime(Sys.time(), b$started, units = "secs")))
}

budget_over <- function(b) !is.null(b) && budget_left(b) <= 0

# Whether work estimated at `seconds` and holding `bytes` fits in what is
# left; `share` of the whole time at most when given, so that an early
# phase leaves room for the later ones.
phase_fits <- function(b, seconds, bytes = 0, share = 1) {
  if (is.null(b)) return(TRUE)
  seconds <= min(budget_left(b), share * b$seconds) && bytes <= b$memory
}

# How many of n units of work costing `each` seconds fit in `share` of the
# fit's time less what earlier phases were planned to take, at least
# `least`; their time is added to the plan. The count depends on the
# estimates alone, not on the clock, so that a fit does not change with the
# load of the machine; the clock only stops work that overruns its
# estimate (budget_over).
budget_count <- function(b, n, each, share = 1, least = 1L) {
  if (is.null(b)) return(as.integer(n))
  room <- budget_room(b, share)
  k <- if (n <= least) n else max(least, min(n, floor(room / max(each, 1e-300))))
  b$planned <- b$planned + k * each
  as.integer(k)
}

# Seconds of `share` of the fit's time not yet planned for.
budget_room <- function(b, share = 1) max(share * b$seconds - b$planned, 0)

budget_note <- function(b, text) {
  if (!is.null(b) && !text %in% b$notes) b$notes <- c(b$notes, text)
  invisible(text)
}

# The reason a phase stopped at the deadline, for the fit's `why`.
budget_why <- function(b, what) {
  sprintf("%s stopped at the time limit, control$max_seconds = %s, after %s",
          what, format_seconds(b$seconds), format_seconds(budget_spent(b)))
}

# ---- the phases' shares -------------------------------------------------------

# Of the starts, how many are explored: their short EM runs on the window
# may take a quarter of the fit's time, the deterministic starts (the first
# four) always run. Fewer starts is a choice made before any runs, from the
# estimate, so that it does not depend on the load of the machine.
explore_count <- function(ctrl, n, K, model) {
  its <- min(ctrl$em_explore, ctrl$em_maxit)
  each <- its * em_cost(model$N, K, model$T)
  k <- budget_count(ctrl$budget, n, each, share = 0.25, least = min(n, 4L))
  if (k < n)
    budget_note(ctrl$budget, sprintf("%d of the %d starts were explored: %d EM iterations from each would take about %s, and the exploration may take a quarter of control$max_seconds = %s",
                                     k, n, its, format_seconds(each), format_seconds(ctrl$max_seconds)))
  k
}

# How many explored starts are taken to convergence: as many as their EM
# runs (about 30 iterations each on the whole series) and second-order
# refinements are estimated to fit in the time left, at least the best one.
# A refinement from an explored start takes some 50 Hessian calls' time
# (its iterations, their line searches and eigen decompositions: 44 at N =
# 10, T = 300), more than the 20 of the choice of method, which only has to
# tell the affordable from the hopeless.
refine_count <- function(fe, ctrl, nrefine, delta_fixed) {
  each <- converge_seconds(fe, ctrl, delta_fixed)
  room <- if (is.null(ctrl$budget)) Inf else budget_room(ctrl$budget)
  k <- budget_count(ctrl$budget, nrefine, each)
  if (k < nrefine)
    budget_note(ctrl$budget, sprintf("the best %d of the starts were taken to convergence, not %d: each would take about %s, and the exploration left about %s of control$max_seconds = %s",
                                     k, nrefine, format_seconds(each), format_seconds(room),
                                     format_seconds(ctrl$max_seconds)))
  k
}

# Estimated seconds of one start of a later round of the search: its short
# EM run on the window and, as in refine_count, its way to convergence.
start_seconds <- function(fe, ctrl, delta_fixed, model) {
  min(ctrl$em_explore, ctrl$em_maxit) * em_cost(model$N, cost_K(fe), model$T) +
    converge_seconds(fe, ctrl, delta_fixed)
}

# Estimated seconds of taking one explored start to convergence: about 30 EM
# iterations on the whole series and, where it is affordable, 50 Hessian
# calls' worth of second-order refinement (3 differenced Hessians: the
# chord refinement takes few, and its other steps one gradient each).
converge_seconds <- function(fe, ctrl, delta_fixed) {
  N <- fe$N
  P <- refine_params(fe, delta_fixed)
  dif <- !is.null(fe$dat$tr)
  30 * em_cost(N, cost_K(fe), fe$T) +
    if (is.null(refine_affordable(N, P, fe$T, ctrl, dif)))
      refine_cost(N, P, fe$T, if (dif) 3 else 50, dif)$seconds else 0
}

# The coefficient count that prices an EM iteration: the densities'; the
# chain's logits add one native pass of statistics, priced as a few more.
cost_K <- function(fe) if (is.null(fe$dat$tr)) fe$K else fe$K - fe$dat$tr$K + 4L

# A start whose EM or refinement ran into the deadline has not converged,
# whatever its last step looked like, and says why.
budget_verdict <- function(rf, em, b) {
  if (!isTRUE(em$out_of_time) && !isTRUE(rf$out_of_time)) return(rf)
  rf$converged <- FALSE
  rf$why <- paste0(budget_why(b, if (isTRUE(em$out_of_time)) "EM" else "the refinement"),
                   if (nzchar(rf$why)) paste0("; ", rf$why))
  rf
}

# Bytes the data of a fit hold while EM runs over T time points with K
# coefficients: the K x N x T design array, the blocks' copies of it, the
# (N T) x K matrix the linear predictor is formed from and the M step's
# scaled copy of that.
em_bytes <- function(N, K, T) 8 * 4 * as.double(K) * N * T

# Bytes of the P x P covariance matrices the fit returns (that of every
# parameter and that of theta, and the copies made while they are formed
# and named: a peak of 3.8 P^2 doubles measured at N = 40), held whether or
# not there are standard errors to fill them.
vcov_bytes <- function(P) 8 * 4 * as.double(P) * P

# Stops, with the estimate, when the data EM works on (the whole series,
# the exploration's window of it, the expectation pass's pairwise
# posteriors of the longest sequence, tmax time points, estep_bytes) and
# the fit's own covariance matrices would not fit in control$max_memory
# together: before anything runs.
check_fit_memory <- function(N, K, T, P, estep_bytes, ctrl) {
  parts <- c(em = em_bytes(N, K, T) + em_bytes(N, K, min(T, explore_pairs / N)),
             estep = estep_bytes, vcov = vcov_bytes(P))
  if (sum(parts) > ctrl$max_memory)
    stop(sprintf("the fit would need about %s (%s for EM's copies of the K x N x T design, K = %d coefficients, N = %d states, T = %d time points; %s for the expectation pass; %s for the P x P covariance matrices, P = %d parameters), more than control$max_memory (%s)",
                 format_bytes(sum(parts)), format_bytes(parts[["em"]]), as.integer(K),
                 as.integer(N), as.integer(T), format_bytes(parts[["estep"]]),
                 format_bytes(parts[["vcov"]]), as.integer(P),
                 format_bytes(ctrl$max_memory)), call. = FALSE)
  invisible(sum(parts))
}
