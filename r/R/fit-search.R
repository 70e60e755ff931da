# The search over starts: short EM from every start, then the most promising
# taken to convergence (EM until its relative change falls below the
# hand-over tolerance, then the second-order refinement, or a first-order
# one when the second-order one is out of reach).
#
# On a long series the starts are told apart on its beginning: a window of
# at most `explore_pairs` (state, time) pairs, the first time points of the
# sequences in order. That ranks the starts almost as well for a fraction of
# the cost; the chosen ones then continue on the whole series.

explore_pairs <- 2e5

# The short runs from every start, on the window: everything of the search
# that the whole series is not needed for, so that a cluster fit does it
# while the workers build their blocks.
explore_all <- function(fe, nstart, delta, ctrl, start = NULL) {
  N <- fe$N
  delta_fixed <- !is.null(delta)
  win <- explore_window(fe)
  # a start given by the caller comes first, then the usual ones
  recipes <- if (is.null(start)) start_recipes(win$model, N, nstart) else
    c(list(list(kind = "given")), if (nstart > 1L) start_recipes(win$model, N, nstart - 1L))
  recipes <- recipes[seq_len(explore_count(ctrl, length(recipes), fe$K, win$model))]
  inits <- lapply(recipes, function(rc) {
    if (rc$kind != "given") return(start_par(win$model, rc, delta))
    list(tpm = start$tpm, beta = start$beta,
         delta = if (delta_fixed) as.numeric(delta)
                 else if (is.null(start$delta)) rep(1 / N, N) else start$delta)
  })
  if (ctrl$trace > 0 && win$windowed)
    message(sprintf("exploring the starts on the first %d of %d time points", win$model$T, fe$T))
  list(win = win, recipes = recipes,
       ex = explore_starts(win, recipes, inits, delta_fixed, ctrl))
}

search_starts <- function(fe, xp, delta, ctrl) {
  N <- fe$N
  delta_fixed <- !is.null(delta)
  win <- xp$win
  recipes <- xp$recipes
  ex <- xp$ex
  explored <- vapply(ex, function(e) e$loglik, 0)
  if (!any(is.finite(explored))) stop(ex[[1L]]$error, call. = FALSE)
  ord <- order(explored, decreasing = TRUE)
  nrefine <- if (is.null(ctrl$nrefine)) default_nrefine(N, fe$T, length(recipes)) else ctrl$nrefine
  # Without the Hessian the refinement is a long first-order run: the time
  # allowed goes to the best start alone.
  if (!is.null(refine_affordable(N, refine_params(fe, delta_fixed), fe$T, ctrl)))
    nrefine <- 1L
  nrefine <- refine_count(fe, ctrl, nrefine, delta_fixed)
  top <- ord[seq_len(min(nrefine, sum(is.finite(explored))))]
  finish <- function(r) {
    if (r != top[1L] && budget_over(ctrl$budget)) return(NULL)
    if (ctrl$trace > 0) message(sprintf("refining start %d", r))
    finish_start(fe, ex[[r]], delta_fixed, ctrl)
  }
  # Starts whose short runs ended at the same point (to rounding) would be
  # refined to the same maximum: each is refined once and counted for all.
  vec <- lapply(ex, function(e) if (is.finite(e$loglik))
    c(e$loglik, e$par$tpm, e$par$beta, e$par$delta))
  same <- function(a, b) all(abs(a - b) <= 1e-10 * (1 + abs(a)))
  rep_of <- integer(length(top))
  for (k in seq_along(top)) {
    rep_of[k] <- k
    for (j in seq_len(k - 1L)) if (rep_of[j] == j && same(vec[[top[k]]], vec[[top[j]]])) {
      rep_of[k] <- j
      break
    }
  }
  uniq <- which(rep_of == seq_along(top))
  # A cluster's connections cannot travel to the processes of a future plan:
  # with one, the starts are refined in turn, each spread over the cluster.
  map_fin <- if (is.null(fe$cluster)) map_starts else lapply
  fin <- map_fin(top[uniq], finish)[match(rep_of, uniq)]
  done <- !vapply(fin, is.null, FALSE)
  if (!all(done))
    budget_note(ctrl$budget, sprintf("%d of the %d starts chosen for refinement were left unrefined: the time limit control$max_seconds = %s was reached",
                                     sum(!done), length(top), format_seconds(ctrl$max_seconds)))
  top <- top[done]
  fin <- fin[done]
  lls <- vapply(fin, function(f) f$loglik, 0)
  b <- which.max(lls)
  near <- 1e-8 * max(abs(lls[b]), 1)
  table <- data.frame(start = seq_along(recipes),
                      kind = vapply(recipes, function(s) s$kind, ""),
                      explored = explored, refined = NA_real_)
  table$refined[top] <- lls
  list(best = fin[[b]], explored = explored, table = table, explore_T = win$model$T,
       n_best = sum(lls >= lls[b] - near), n_refined = length(top))
}

# With one sequence an estimated delta is refined at a vertex (see
# refine_at_vertex), with several it is a parameter of the Hessian.
delta_at_vertex <- function(fe, delta_fixed) {
  !delta_fixed && fe$N > 1L && fe$nseq == 1L
}

refine_params <- function(fe, delta_fixed) {
  N <- fe$N
  N * (N - 1L) + fe$K +
    if (delta_fixed || delta_at_vertex(fe, delta_fixed)) 0L else N - 1L
}

# The short EM runs from every start, on the window's engine. They are built
# in a function of their own so that the closure a future plan ships holds
# the window and nothing of the whole series.
explore_starts <- function(win, recipes, inits, delta_fixed, ctrl) {
  we <- win$engine
  windowed <- win$windowed
  explore <- function(r) {
    if (ctrl$trace > 0)
      message(sprintf("start %d of %d (%s): EM", r, length(recipes), recipes[[r]]$kind))
    em <- tryCatch(run_em(we, inits[[r]], delta_fixed, min(ctrl$em_explore, ctrl$em_maxit),
                          ctrl$em_handover, ctrl$trace, "  EM", ctrl$budget),
                   # (one handler: a second one's stop() would be caught by
                   # the first)
                   error = function(e) {
                     if (inherits(e, "tavrel_block_error")) stop(e)
                     list(loglik = -Inf, error = conditionMessage(e))
                   })
    # a short run on the window has not converged on the whole series
    if (windowed) {
      em$converged <- FALSE
      em$window <- TRUE
    }
    em
  }
  map_ex <- if (is.null(we$cluster)) map_starts else lapply
  map_ex(seq_along(recipes), explore)
}

finish_start <- function(fe, em0, delta_fixed, ctrl) {
  N <- fe$N
  # a start whose short run already met the hand-over tolerance goes
  # straight to the refinement
  if (isTRUE(em0$converged) || em0$iterations >= ctrl$em_maxit) {
    em <- em0
    em_iterations <- em0$iterations
  } else {
    em <- run_em(fe, em0$par, delta_fixed, max(ctrl$em_maxit - em0$iterations, 1L),
                 ctrl$em_handover, ctrl$trace, "  EM", ctrl$budget)
    # the trace is that of the whole series: a window's log-likelihood is
    # another function
    em$trace <- if (isTRUE(em0$window)) em$trace else c(em0$trace, em$trace[-1L])
    em_iterations <- em0$iterations + em$iterations - 1L
  }
  why_not <- refine_affordable(N, refine_params(fe, delta_fixed), fe$T, ctrl)
  if (is.null(why_not)) {
    rf <- if (delta_at_vertex(fe, delta_fixed)) {
      refine_at_vertex(fe, em$par, ctrl)
    } else {
      refine_newton(fe, em$par, delta_fixed, ctrl, "  Newton")
    }
    rf$method <- "newton"
    rf$why <- if (rf$converged || isTRUE(rf$out_of_time)) "" else if (rf$stalled) {
      sprintf("no step changes the log-likelihood or its gradient any more, with the largest free gradient entry at %.3g standard errors, above control$gradtol = %g",
              rf$scaled_grad, ctrl$gradtol)
    } else {
      sprintf("the refinement reached control$lm_maxit = %d iterations with the largest free gradient entry at %.3g standard errors, above control$gradtol = %g",
              ctrl$lm_maxit, rf$scaled_grad, ctrl$gradtol)
    }
  } else {
    if (ctrl$trace > 0) message("  second-order refinement skipped: ", why_not)
    trace0 <- em$trace
    em <- run_em(fe, em$par, delta_fixed, max(ctrl$em_maxit - em_iterations, 1L),
                 ctrl$em_tol, ctrl$trace, "  EM", ctrl$budget)
    em$trace <- c(trace0, em$trace[-1L])
    em_iterations <- em_iterations + em$iterations - 1L
    rf <- refine_quasi(fe, em$par, delta_fixed, ctrl, why_not)
  }
  rf <- budget_verdict(rf, em, ctrl$budget)
  rf$em <- em
  rf$em_iterations <- em_iterations
  rf
}

# The series restricted to the first time points of its sequences, at most
# explore_pairs (state, time) pairs in all, as a model (for the starts) and
# an engine (for their EM runs); the whole series, and the fit's own engine,
# when it is no longer than that or the window would hold too few observed
# counts. The window is always evaluated in this process.
explore_window <- function(fe) {
  dat <- fe$dat
  L <- floor(explore_pairs / fe$N)
  wdat <- NULL
  if (fe$T > L) {
    keep <- integer(0)
    seqs <- list()
    for (s in dat$seqs) {
      room <- L - length(keep)
      if (room < 2L) break
      take <- s[seq_len(min(length(s), room))]
      seqs[[length(seqs) + 1L]] <- length(keep) + seq_along(take)
      keep <- c(keep, take)
    }
    if (sum(!dat$miss[keep]) >= 10L * fe$K)
      wdat <- list(y = dat$y[keep],
                   xdes = if (is.null(dat$xdes)) rows_design(dat$rows, keep)
                          else dat$xdes[, , keep, drop = FALSE],
                   offset = dat$offset[keep], miss = dat$miss[keep], seqs = seqs,
                   nocov = dat$nocov[keep], stationary = dat$stationary, fixed = dat$fixed)
  }
  windowed <- !is.null(wdat)
  if (!windowed) {
    # a series this short is expanded here at once (a cluster fit's is not yet)
    if (is.null(dat$xdes)) fe$dat$xdes <- rows_design(dat$rows)
    wdat <- fe$dat
  }
  model <- make_model(wdat$y, wdat$xdes, wdat$offset, wdat$miss, wdat$seqs)
  model$nocov <- wdat$nocov
  list(model = model, windowed = windowed,
       engine = if (windowed) fit_engine(wdat, fe$block_pairs, role = "window") else fe)
}

# With one sequence the likelihood is linear in delta, L = sum_j delta_j L_j
# (L_j the likelihood given state j at time 1), so its maximum over delta is
# the vertex of the largest L_j. The refinement then runs with delta at a
# vertex, which spares the Hessian recursion N - 1 parameters, and moves to
# another vertex while one has the larger L_j: L_k / L_j = beta_1(k)
# dens(k, 1) / (beta_1(j) dens(j, 1)), from the backward pass at the
# estimate.
refine_at_vertex <- function(fe, par, ctrl) {
  N <- fe$N
  j <- which.max(par$delta)
  tried <- integer(0)
  repeat {
    par$delta <- replace(numeric(N), j, 1)
    rf <- refine_newton(fe, par, TRUE, ctrl, "  Newton")
    tried <- c(tried, j)
    l <- engine_first_state(fe, rf$par)
    k <- which.max(l)
    if (!is.finite(l[k]) || l[k] <= l[j] * (1 + 1e-12) || k %in% tried) break
    if (ctrl$trace > 0) message(sprintf("  initial state %d is more likely than %d: refining there", k, j))
    j <- k
    par <- rf$par
  }
  rf$delta_vertex <- TRUE
  rf
}
