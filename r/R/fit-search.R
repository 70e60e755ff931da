# The search over starts: short EM from every start, then the most promising
# taken to convergence (EM until its relative change falls below the
# hand-over tolerance, then the second-order refinement, or a first-order
# one when the second-order one is out of reach).

search_starts <- function(model, nstart, delta, ctrl) {
  N <- model$N
  delta_fixed <- !is.null(delta)
  specs <- start_specs(model, N, nstart)
  inits <- lapply(specs, function(sp) start_par(model, sp, delta))
  explore <- function(r) {
    if (ctrl$trace > 0)
      message(sprintf("start %d of %d (%s): EM", r, length(specs), specs[[r]]$kind))
    em <- tryCatch(run_em(model, inits[[r]], delta_fixed, min(ctrl$em_explore, ctrl$em_maxit),
                          ctrl$em_handover, ctrl$trace, "  EM"),
                   error = function(e) list(loglik = -Inf, error = conditionMessage(e)))
    em$ev <- NULL
    em
  }
  ex <- map_starts(seq_along(specs), explore)
  explored <- vapply(ex, function(e) e$loglik, 0)
  if (!any(is.finite(explored))) stop(ex[[1L]]$error, call. = FALSE)
  ord <- order(explored, decreasing = TRUE)
  nrefine <- if (is.null(ctrl$nrefine)) default_nrefine(N, model$T, length(specs)) else ctrl$nrefine
  # Without the Hessian the refinement is a long first-order run: the time
  # allowed goes to the best start alone.
  P <- N * (N - 1L) + model$K + if (delta_fixed) 0L else N - 1L
  if (!is.null(refine_affordable(N, P, model$T, ctrl))) nrefine <- 1L
  top <- ord[seq_len(min(nrefine, sum(is.finite(explored))))]
  finish <- function(r) {
    if (ctrl$trace > 0) message(sprintf("refining start %d", r))
    finish_start(model, ex[[r]], delta_fixed, ctrl)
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
  fin <- map_starts(top[uniq], finish)[match(rep_of, uniq)]
  lls <- vapply(fin, function(f) f$loglik, 0)
  b <- which.max(lls)
  near <- 1e-8 * max(abs(lls[b]), 1)
  table <- data.frame(start = seq_along(specs),
                      kind = vapply(specs, function(s) s$kind, ""),
                      explored = explored, refined = NA_real_)
  table$refined[top] <- lls
  list(best = fin[[b]], explored = explored, table = table,
       n_best = sum(lls >= lls[b] - near), n_refined = length(top))
}

finish_start <- function(model, em0, delta_fixed, ctrl) {
  N <- model$N
  # a start whose short run already met the hand-over tolerance goes
  # straight to the refinement
  if (isTRUE(em0$converged) || em0$iterations >= ctrl$em_maxit) {
    em <- em0
    em_iterations <- em0$iterations
  } else {
    em <- run_em(model, em0$par, delta_fixed, max(ctrl$em_maxit - em0$iterations, 1L),
                 ctrl$em_handover, ctrl$trace, "  EM")
    em$trace <- c(em0$trace, em$trace[-1L])
    em_iterations <- em0$iterations + em$iterations - 1L
  }
  P <- N * (N - 1L) + model$K + if (delta_fixed) 0L else N - 1L
  why_not <- refine_affordable(N, P, model$T, ctrl)
  if (is.null(why_not)) {
    rf <- refine_newton(model, em$par, delta_fixed, ctrl, "  Newton")
    rf$method <- "newton"
    rf$why <- if (rf$converged) "" else if (rf$stalled) {
      sprintf("no step changes the log-likelihood or its gradient any more, with the largest gradient entry at %.3g standard errors",
              rf$scaled_grad)
    } else {
      sprintf("the refinement reached control$lm_maxit = %d iterations with the largest gradient entry at %.3g standard errors",
              ctrl$lm_maxit, rf$scaled_grad)
    }
  } else {
    if (ctrl$trace > 0) message("  second-order refinement skipped: ", why_not)
    trace0 <- em$trace
    em <- run_em(model, em$par, delta_fixed, max(ctrl$em_maxit - em_iterations, 1L),
                 ctrl$em_tol, ctrl$trace, "  EM")
    em$trace <- c(trace0, em$trace[-1L])
    em_iterations <- em_iterations + em$iterations - 1L
    rf <- refine_quasi(model, em$par, delta_fixed, ctrl, why_not)
  }
  rf$em <- em
  rf$em_iterations <- em_iterations
  rf
}
