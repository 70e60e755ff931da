# The search over starts, in rounds: short EM from every start of a round,
# then the most promising taken to convergence (EM until its relative change
# falls below the hand-over tolerance, then the second-order refinement, or
# a first-order one when the second-order one is out of reach).
#
# Without a given `nstart` the search is adaptive. Every round after the
# first starts with moves from the best fit so far (splits and merges of its
# states, perturbations of its path), then fresh random starts. The search
# stops after two rounds that found nothing better than the best, once the
# best log-likelihood has been reached by three starts, from two recipes, that
# were not derived from a fit already at that value (a perturbation of the
# best that climbs back to it shows nothing); one such round is enough when
# three quarters of the starts taken to convergence, from three recipes or
# more, reached the best independently (one clear maximum). Another
# maximum within a few units of the best asks for a third such round and
# rules the one-round stop out. Otherwise it
# goes on until its budget of work is spent. (On short series with several close maxima, the
# perturbations of the best are what reaches the highest most often, and
# even a first round whose starts all agree may have missed it; the short
# runs rank the starts poorly there, which is why every start of a short
# series is refined.) Rounds are drawn whole and
# decided on whole, so the result depends on the data and the seed alone,
# not on how the starts of a round are spread over processes.
#
# On a long series the starts are told apart on its beginning: a window of
# at most `explore_pairs` (state, time) pairs, the first time points of the
# sequences in order. That ranks the starts almost as well for a fraction of
# the cost; the chosen ones then continue on the whole series.

explore_pairs <- 2e5

# Confirmation the adaptive search stops at: independent starts at the best
# log-likelihood, and the recipes they came from.
confirm_starts <- 3L
confirm_recipes <- 2L
# rounds of moves from the best that must find nothing better
idle_rounds <- 2L
# Another maximum within close_gap of the best asks for one idle round more,
# and for no early stop on agreement: where maxima lie that close together
# (short series, states of similar means) the highest one has a small basin,
# reached by perturbations of a nearby maximum rather than by fresh starts.
close_gap <- 2

# The first round's short runs, on the window: everything of the search
# that the whole series is not needed for, so that a cluster fit does it
# while the workers build their blocks. `nstart` NULL makes the search
# adaptive.
explore_all <- function(fe, nstart, delta, ctrl, start = NULL) {
  N <- fe$N
  delta_fixed <- !is.null(delta)
  win <- explore_window(fe)
  adaptive <- is.null(nstart)
  total <- if (adaptive) search_budget(N, fe$T) else nstart
  if (adaptive && N > 1L) {
    # the budget within control$max_seconds, by the estimated cost of one
    # start's refinement
    one <- refine_cost(N, refine_params(fe, delta_fixed), fe$T, calls = 10,
                       !is.null(fe$dat$tr))$seconds
    total <- max(first_round_size(N, fe$T), min(total, floor(ctrl$max_seconds / one)))
  }
  size <- min(total, first_round_size(N, fe$T))
  # With covariates on the chain the given start is the fit of the model
  # they extend, whose own search explored these recipes: on a series long
  # enough to be explored on a window, two of them are explored beside it.
  if (pilot_start(fe, start) && adaptive && as.double(N) * fe$T > explore_pairs)
    total <- size <- min(size, 3L)
  # a start given by the caller comes first, then the usual ones
  recipes <- if (is.null(start)) first_round(win$model, N, size) else
    c(list(given_recipe(start)),
      if (size > 1L) first_round(win$model, N, size - 1L))
  recipes <- recipes[seq_len(explore_count(ctrl, length(recipes), cost_K(fe), win$model))]
  inits <- lapply(recipes, function(rc) {
    if (rc$kind != "given") return(start_par(win$model, rc, delta))
    d0 <- if (delta_fixed) as.numeric(delta)
          else if (is.null(start$delta)) rep(1 / N, N) else start$delta
    tr <- win$model$tr
    list(tpm = start$tpm,
         beta = c(start$beta, if (!is.null(tr))
           if (is.null(start$chain)) chain_start_coefs(tr, start$tpm, d0) else start$chain),
         delta = d0)
  })
  if (ctrl$trace > 0 && win$windowed)
    message(sprintf("exploring the starts on the first %d of %d time points", win$model$T, fe$T))
  list(win = win, recipes = recipes, adaptive = adaptive, total = total,
       work_factor = if (adaptive) search_work(N, fe$T) else Inf,
       ex = explore_starts(win, recipes, inits, delta_fixed, ctrl))
}

search_starts <- function(fe, xp, delta, ctrl) {
  N <- fe$N
  delta_fixed <- !is.null(delta)
  win <- xp$win
  recipes <- xp$recipes
  ex <- xp$ex
  round <- rep(1L, length(recipes))
  fin <- vector("list", length(recipes))
  # The point each refined start's short run ended at: a later start whose
  # short run ends at the same point (to rounding) would be refined to the
  # same maximum, and is counted with it instead.
  vec_of <- function(e) if (is.finite(e$loglik)) c(e$loglik, e$par$tpm, e$par$beta, e$par$delta)
  same <- function(a, b) all(abs(a - b) <= 1e-10 * (1 + abs(a)))
  done <- integer(0)
  best_ll <- -Inf
  best <- NULL
  improved <- 0L
  # a Newton iteration's cost in expectation passes (the Hessian recursion
  # grows with P^2)
  # (2P + 1 of them for a differenced Hessian)
  hwork <- if (is.null(fe$dat$tr)) 1 + refine_params(fe, delta_fixed)^2 / 100
           else 2 * refine_params(fe, delta_fixed) + 1
  nfresh <- sum(vapply(recipes, function(r) r$family %in% c("segments", "random cuts"), NA))
  r <- 1L
  repeat {
    this <- which(round == r)
    explored <- vapply(ex[this], function(e) e$loglik, 0)
    nrefine <- if (is.null(ctrl$nrefine)) default_nrefine(N, fe$T, length(this), r, !is.null(fe$dat$tr)) else ctrl$nrefine
    # Without the Hessian the refinement is a long first-order run: the time
    # allowed goes to the best start alone.
    if (!is.null(refine_affordable(N, refine_params(fe, delta_fixed), fe$T, ctrl,
                                   !is.null(fe$dat$tr))))
      nrefine <- if (r == 1L) 1L else 0L
  if (r == 1L) nrefine <- refine_count(fe, ctrl, nrefine, delta_fixed)
    top <- this[order(explored, decreasing = TRUE)][seq_len(min(nrefine, sum(is.finite(explored))))]
    # The fit that a chain model nests is refined whatever its short run:
    # it is what keeps the fit from ending below that model. Past the short
    # series, another start is refined beside it only where its short run
    # ended higher.
    if (r == 1L && !is.null(fe$dat$tr) && recipes[[1L]]$kind == "given" &&
        is.finite(explored[1L]) && length(top)) {
      if (!1L %in% top) top[length(top)] <- 1L
      if (is.null(ctrl$nrefine) && as.double(N) * fe$T > 4000)
        top <- top[top == 1L | explored[top] > explored[1L]]
    }
    rep_of <- integer(length(top))
    for (k in seq_along(top)) {
      v <- vec_of(ex[[top[k]]])
      for (j in c(done, top[seq_len(k - 1L)])) if (same(v, vec_of(ex[[j]]))) {
        rep_of[k] <- j
        break
      }
    }
    todo <- top[rep_of == 0L]
    if (length(todo)) {
      res <- refine_starts(fe, ex, todo, delta_fixed, ctrl, keep_first = r == 1L)
      if (any(skipped <- vapply(res, is.null, NA)))
        budget_note(ctrl$budget, sprintf("%d of the %d starts chosen for refinement were left unrefined: the time limit control$max_seconds = %s was reached",
                                         sum(skipped), length(todo), format_seconds(ctrl$max_seconds)))
      fin[todo] <- res
      done <- c(done, todo)
    }
    # (single brackets: a start left unrefined is a NULL that [[<- would drop)
    for (k in which(rep_of > 0L)) fin[top[k]] <- fin[rep_of[k]]
    lls <- vapply(fin, function(f) if (is.null(f)) NA_real_ else f$loglik, 0)
    top_ll <- if (any(is.finite(lls))) max(lls, na.rm = TRUE) else -Inf
    if (top_ll > best_ll && (!is.finite(best_ll) || top_ll > best_ll + 1e-8 * max(abs(best_ll), 1))) {
      best_ll <- top_ll
      improved <- r
    }
    if (is.finite(best_ll)) {
      # among the starts at the best (to the tolerance that counts them),
      # a converged one, the highest of those
      near <- !is.na(lls) & lls >= best_ll - 1e-8 * max(abs(best_ll), 1)
      conv <- near & vapply(fin, function(f) isTRUE(f$converged), NA)
      pick <- if (any(conv)) conv else near
      b <- which(pick)[which.max(lls[pick])]
      best <- fin[[b]]
    }
    tally <- tally_best(recipes, lls, best_ll)
    # the work so far, in expectation passes, against the budget: the
    # fixed search's number of starts at the first round's mean work
    work <- vapply(seq_along(recipes), function(k) start_work(ex[[k]], fin[[k]], hwork), 0)
    if (r == 1L) budget <- xp$work_factor * mean(work)
    left <- xp$total - length(recipes)
    if (xp$adaptive && sum(work) >= budget) left <- 0L
    # a round of moves from the best that found nothing better, and the best
    # reached independently
    close <- close_maxima(lls, best_ll)
    clear <- !close && tally$n_indep >= 0.75 * sum(!is.na(lls)) && tally$n_indep_recipes >= 3L
    need <- idle_rounds + close
    settled <- tally$confirmed && (r - improved >= need || r - improved >= 1L && clear)
    if (N == 1L || left <= 0L || (xp$adaptive && settled) || is.null(best)) break
    # the next round: moves from the best fit, then fresh starts, as many
    # as the fit's time has room for by the estimates
    size <- budget_count(ctrl$budget, min(left, later_round_size(N)),
                         start_seconds(fe, ctrl, delta_fixed, win$model), least = 0L)
    if (size < 1L || budget_over(ctrl$budget)) {
      budget_note(ctrl$budget, sprintf("the search over starts stopped after %d round%s: another would not fit in control$max_seconds = %s",
                                       r, if (r == 1L) "" else "s", format_seconds(ctrl$max_seconds)))
      break
    }
    more <- later_round(win$model, N, size, best$par, best_ll, nfresh)
    nfresh <- nfresh + sum(vapply(more, function(m) m$family %in% c("segments", "random cuts"), NA))
    inits <- lapply(more, function(rc) start_par(win$model, rc, delta))
    if (ctrl$trace > 0)
      message(sprintf("round %d: %d more starts (the best so far %.6f)", r + 1L, length(more), best_ll))
    ex <- c(ex, explore_starts(win, more, inits, delta_fixed, ctrl, offset = length(recipes)))
    recipes <- c(recipes, more)
    round <- c(round, rep(r + 1L, length(more)))
    fin <- c(fin, vector("list", length(more)))
    r <- r + 1L
  }
  explored <- vapply(ex, function(e) e$loglik, 0)
  if (is.null(best)) {
    errs <- c(vapply(fin[!vapply(fin, is.null, NA)], function(f) f$error %||% "", ""),
              vapply(ex, function(e) e$error %||% "", ""))
    stop(errs[nzchar(errs)][1L], call. = FALSE)
  }
  lls <- vapply(fin, function(f) if (is.null(f)) NA_real_ else f$loglik, 0)
  tally <- tally_best(recipes, lls, best_ll)
  table <- data.frame(start = seq_along(recipes),
                      kind = vapply(recipes, function(s) s$kind, ""),
                      recipe = vapply(recipes, function(s) s$family, ""),
                      round = round, explored = explored, refined = lls,
                      best = tally$at_best, stringsAsFactors = FALSE)
  n_refined <- sum(!is.na(lls))
  # (with room for one round only, there was no adaptive stop to reach)
  budget_out <- xp$adaptive && N > 1L && xp$total > first_round_size(N, fe$T) &&
    !settled
  warn <- NULL
  need <- idle_rounds + close_maxima(lls, best_ll)
  # (the fit of the nested model, its own search settled, vouches for the
  # maximum that its estimate leads to)
  vouched <- isTRUE(recipes[[1L]]$confirmed) && isTRUE(tally$at_best[1L])
  if (!vouched && n_refined > 1L && tally$n_indep_recipes < 2L) {
    what <- if (tally$n_indep <= 1L && tally$n_best <= 1L) {
      sprintf("only one of the %d starts taken to convergence reached the best log-likelihood", n_refined)
    } else if (tally$n_indep <= 1L) {
      sprintf("only one start reached the best log-likelihood independently (%d of the %d starts taken to convergence reached it, the others by moves from the best fit)",
              tally$n_best, n_refined)
    } else {
      sprintf("only starts of one recipe (%s) reached the best log-likelihood (%d of the %d taken to convergence)",
              tally$indep_recipes[1L], tally$n_best, n_refined)
    }
    warn <- paste0(what, ": the maximum may not be global; try a larger `nstart`, or a `start` of your own")
  } else if (!vouched && budget_out && n_refined > 1L) {
    warn <- sprintf("the search spent its budget (%d starts) before it settled (%d rounds of moves from the best fit that find nothing better, with the best reached independently by %d starts from %d recipes; here %d from %d): the maximum may not be global; try a larger `nstart`",
                    length(recipes), need, confirm_starts, confirm_recipes,
                    tally$n_indep, tally$n_indep_recipes)
  }
  list(best = best, explored = explored, table = table, explore_T = win$model$T,
       n_best = tally$n_best, n_refined = n_refined, warning = warn,
       report = list(starts = length(recipes), recipes = length(unique(table$recipe)),
                     rounds = max(round), n_best = tally$n_best,
                     best_recipes = length(unique(table$recipe[tally$at_best])),
                     n_independent = tally$n_indep, adaptive = xp$adaptive,
                     budget_out = budget_out))
}

# Whether a maximum other than the best (more than 1e-3 below it, so not the
# best reached to a looser tolerance) lies within close_gap of it.
close_maxima <- function(lls, best_ll) {
  gap <- best_ll - lls[!is.na(lls)]
  any(gap > 1e-3 & gap <= close_gap)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The work of a start in expectation passes: its EM iterations, and its
# Newton iterations at hwork each.
start_work <- function(e, f, hwork) {
  if (is.null(f) || is.null(f$em_iterations)) return(as.double(max(e$iterations %||% 1L, 1L)))
  f$em_iterations + hwork * (f$iterations %||% 0L)
}

# Which starts reached the best log-likelihood (within 1e-8 relative), and
# how many of them, and from how many recipes, are independent of it: not
# derived from a fit that was already at the best value.
tally_best <- function(recipes, lls, best_ll) {
  near <- 1e-8 * max(abs(best_ll), 1)
  at <- !is.na(lls) & lls >= best_ll - near
  parent <- vapply(recipes, function(s) s$parent, 0)
  indep <- at & (is.na(parent) | parent < best_ll - near)
  fam <- vapply(recipes, function(s) s$family, "")
  n_indep_recipes <- length(unique(fam[indep]))
  list(at_best = at, n_best = sum(at), n_indep = sum(indep),
       n_indep_recipes = n_indep_recipes, indep_recipes = unique(fam[indep]),
       confirmed = sum(indep) >= confirm_starts && n_indep_recipes >= confirm_recipes)
}

# Chosen starts taken to convergence. A start whose refinement fails (a
# mean that underflows, a likelihood that is not finite) is a failed start,
# not a failed fit: the others go on.
refine_starts <- function(fe, ex, todo, delta_fixed, ctrl, keep_first = FALSE) {
  # past the deadline only the search's first choice is still refined, so
  # that a fit always has one
  finish <- function(r) {
    if (!(keep_first && r == todo[1L]) && budget_over(ctrl$budget)) return(NULL)
    if (ctrl$trace > 0) message(sprintf("refining start %d", r))
    tryCatch(finish_start(fe, ex[[r]], delta_fixed, ctrl), error = function(e) {
      if (inherits(e, "tavrel_block_error")) stop(e)
      list(loglik = -Inf, error = conditionMessage(e))
    })
  }
  # A cluster's connections cannot travel to the processes of a future plan:
  # with one, the starts are refined in turn, each spread over the cluster.
  map_fin <- if (is.null(fe$cluster)) map_starts else lapply
  map_fin(todo, finish)
}

# With one sequence an estimated delta is refined at a vertex (see
# refine_at_vertex), with several it is a parameter of the Hessian.
delta_at_vertex <- function(fe, delta_fixed) {
  !delta_fixed && fe$N > 1L && fe$nseq == 1L
}

refine_params <- function(fe, delta_fixed) {
  N <- fe$N
  (if (is.null(fe$dat$tr)) N * (N - 1L) else 0L) + fe$K +
    if (delta_fixed || delta_at_vertex(fe, delta_fixed)) 0L else N - 1L
}

# The short EM runs from every start, on the window's engine. They are built
# in a function of their own so that the closure a future plan ships holds
# the window and nothing of the whole series.
explore_starts <- function(win, recipes, inits, delta_fixed, ctrl, offset = 0L) {
  we <- win$engine
  windowed <- win$windowed
  explore <- function(r) {
    if (ctrl$trace > 0)
      message(sprintf("start %d of %d (%s): EM", offset + r, offset + length(recipes), recipes[[r]]$kind))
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
  why_not <- refine_affordable(N, refine_params(fe, delta_fixed), fe$T, ctrl, !is.null(fe$dat$tr))
  # (for a family without the library's Hessian it is differenced, 2P + 1
  # gradients a Newton step; quasi-Newton, one gradient a step, took more
  # time in all over the search's starts, for its many line searches)
  if (is.null(why_not)) {
    rf <- refine_second_order(fe, em$par, delta_fixed, ctrl)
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
  # (a fit from shards holds only its first sequences here, read for this)
  src <- if (is.null(fe$window_dat)) dat else fe$window_dat
  L <- floor(explore_pairs / fe$N)
  wdat <- NULL
  if (fe$T > L) {
    keep <- integer(0)
    seqs <- list()
    for (s in src$seqs) {
      room <- L - length(keep)
      if (room < 2L) break
      take <- s[seq_len(min(length(s), room))]
      seqs[[length(seqs) + 1L]] <- length(keep) + seq_along(take)
      keep <- c(keep, take)
    }
    if (sum(!src$miss[keep]) >= 10L * fe$K)
      wdat <- list(y = src$y[keep],
                   xdes = if (is.null(src$xdes)) rows_design(src$rows, keep)
                          else src$xdes[, , keep, drop = FALSE],
                   offset = src$offset[keep], miss = src$miss[keep], seqs = seqs,
                   nocov = src$nocov[keep], stationary = dat$stationary, fixed = dat$fixed,
                   family = dat$family, aux = aux_slice(src$aux, keep),
                   tr = if (!is.null(dat$tr)) chain_slice(src$tr, keep, seq_along(seqs)),
                   K = fe$K, Kx = dat$Kx)
  }
  windowed <- !is.null(wdat)
  if (!windowed && !is.null(fe$window_dat)) {
    wdat <- list(y = src$y, xdes = rows_design(src$rows), offset = src$offset, miss = src$miss,
                 seqs = src$seqs, nocov = src$nocov, family = dat$family, aux = src$aux,
                 tr = if (!is.null(dat$tr)) src$tr)
    if (!is.null(wdat$tr))
      wdat$tr$steps <- unlist(lapply(src$seqs, function(s) s[-1L]), use.names = FALSE)
  } else if (!windowed) {
    # a series this short is expanded here at once (a cluster fit's is not yet)
    if (is.null(dat$xdes)) fe$dat$xdes <- rows_design(dat$rows)
    wdat <- fe$dat
  }
  # (a fit from shards: the chain's means and magnitudes over the whole
  # panel, as one data frame has them)
  if (!is.null(fe$window_dat) && !is.null(wdat$tr))
    wdat$tr[if (windowed) "zbar" else c("zbar", "zmax")] <-
      dat$tr[if (windowed) "zbar" else c("zbar", "zmax")]
  model <- make_model(wdat$y, wdat$xdes, wdat$offset, wdat$miss, wdat$seqs,
                      family = wdat$family, aux = wdat$aux, tr = wdat$tr)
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

# The Newton refinement from par (at a vertex of delta for one sequence),
# with why it stopped where it has not converged.
refine_second_order <- function(fe, par, delta_fixed, ctrl) {
  rf <- if (delta_at_vertex(fe, delta_fixed)) {
    refine_at_vertex(fe, par, ctrl)
  } else {
    refine_newton(fe, par, delta_fixed, ctrl, "  Newton")
  }
  rf$method <- "newton"
  rf$why <- if (rf$converged || isTRUE(rf$out_of_time)) "" else if (rf$stalled) {
    sprintf("no step changes the log-likelihood or its gradient any more, with the largest free gradient entry at %.3g standard errors, above control$gradtol = %g",
            rf$scaled_grad, ctrl$gradtol)
  } else if (!isTRUE(rf$concave)) {
    sprintf("the refinement reached control$lm_maxit = %d iterations at a point where the log-likelihood is not concave (a saddle or a ridge), with the largest free gradient entry at %.3g standard errors",
            ctrl$lm_maxit, rf$scaled_grad)
  } else {
    sprintf("the refinement reached control$lm_maxit = %d iterations with the largest free gradient entry at %.3g standard errors, above control$gradtol = %g",
            ctrl$lm_maxit, rf$scaled_grad, ctrl$gradtol)
  }
  rf
}

# Whether the search's given start is the fit of the model without the
# chain's covariates (fit_design() puts it there).
pilot_start <- function(fe, start) !is.null(fe$dat$tr) && isTRUE(start$pilot)

# The recipe of a start given to the search: the caller's, or the fit of
# the model without the chain's covariates, `confirmed` when that fit's
# own search settled without a warning.
given_recipe <- function(start) {
  rc <- recipe("given", if (isTRUE(start$pilot)) "nested fit" else "given", NULL, start$tpm)
  rc$confirmed <- isTRUE(start$pilot_confirmed)
  rc
}
