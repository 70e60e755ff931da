# Refinement of an EM estimate by Newton's method on theta with the
# library's analytic Hessian, keeping every probability vector (each
# transition row, and delta when it is estimated) on the simplex.
#
# Constraints: an entry of a probability vector at (or below `boundary`
# from) 0 whose multiplier says the maximum lies beyond it is held at
# exactly 0. For a vector p with free entries p_1..p_{N-1} and gradient g,
# the full gradient is G = (g, 0) up to a constant; at a maximum on the
# simplex G_j is the same (lambda) for every positive entry and at most
# lambda for every zero one. An entry is held while G_j <= lambda, lambda the
# mean of G over the other entries, and also while the Newton step would
# push it through the bound or leave it within `boundary` of it (the
# first-order test is blind to the curvature that puts the maximum there).
# Holding p_j, j < N, fixes theta_j = 0; holding p_N fixes the sum of the
# row's free entries at 1. The Newton step is taken in the null space of the
# held constraints, built row by row so that no direction mixes parameters
# of different rows or units, and on the scale of the diagonal of the
# reduced information, so that it does not depend on the units of the
# covariates.

# Held entries of every probability block, as a list of logical vectors of
# length N (entry N last).
active_entries <- function(x, g, blocks, boundary) {
  lapply(blocks, function(b) {
    p <- block_probs(x, b)
    G <- c(g[b], 0)
    cand <- p <= boundary
    held <- rep(FALSE, length(p))
    if (!any(cand)) return(held)
    for (j in which(cand)) {
      others <- which(!cand)
      if (!length(others)) others <- setdiff(seq_along(p), j)
      held[j] <- G[j] <= mean(G[others])
    }
    # a vector cannot have every entry held
    if (all(held)) held[which.max(p)] <- FALSE
    held
  })
}

# Puts held entries exactly at 0: a held p_j, j < N, by zeroing theta_j, a
# held p_N by scaling the free entries up to sum 1. The mass moved is at most
# `boundary` per entry.
snap_held <- function(x, blocks, held) {
  for (r in seq_along(blocks)) {
    b <- blocks[[r]]
    h <- held[[r]]
    if (!any(h)) next
    n <- length(h)
    v <- x[b]
    v[h[-n]] <- 0
    if (h[n]) {
      v <- if (sum(v) > 0) v / sum(v) else { w <- numeric(n - 1L); w[which.max(x[b])] <- 1; w }
    } else if (sum(v) > 1) {
      v <- v / sum(v)
    }
    x[b] <- v
  }
  x
}

# Orthonormal basis (P x m) of the directions that keep the held entries
# where they are.
free_basis <- function(P, blocks, held) {
  Z <- diag(1, P)
  drop <- integer(0)
  for (r in seq_along(blocks)) {
    h <- held[[r]]
    if (!any(h)) next
    b <- blocks[[r]]
    n <- length(h)
    C <- matrix(0, sum(h), n - 1L)
    k <- 0L
    for (j in which(h)) {
      k <- k + 1L
      if (j < n) C[k, j] <- 1 else C[k, ] <- 1
    }
    q <- qr(t(C))
    rk <- q$rank
    Zb <- if (rk < n - 1L) qr.Q(q, complete = TRUE)[, -seq_len(rk), drop = FALSE] else
      matrix(0, n - 1L, 0L)
    Z[b, ] <- 0
    Z[b, b[seq_len(ncol(Zb))]] <- Zb
    drop <- c(drop, b[seq_along(b) > ncol(Zb)])
  }
  if (length(drop)) Z[, -drop, drop = FALSE] else Z
}

# Entries at (or within `boundary` of) 0, not yet held, that a step would
# make smaller or leave within `boundary`: the quadratic model puts their
# maximum at the bound, or closer to it than the bound is resolved.
pushed_out <- function(x, step, blocks, boundary, held) {
  mapply(function(b, h) {
    p <- block_probs(x, b)
    d <- c(step[b], -sum(step[b]))
    !h & p <= boundary & (d < 0 | p + d <= boundary)
  }, blocks, held, SIMPLIFY = FALSE)
}

# Largest fraction (at most 1) of a step that keeps every probability
# non-negative. Held entries do not move: the step keeps them where they
# are up to the rounding of its basis, which must not count as a move.
feasible_fraction <- function(x, step, blocks, held) {
  f <- 1
  for (r in seq_along(blocks)) {
    b <- blocks[[r]]
    p <- block_probs(x, b)
    d <- c(step[b], -sum(step[b]))
    down <- d < 0 & p >= 0 & !held[[r]]
    if (any(down)) f <- min(f, min(p[down] / -d[down]))
  }
  max(f, 0)
}

# Puts entries a rounding below 0 at 0 (and a last entry below 0 by scaling
# the others to sum 1), so that no point outside the simplex reaches the
# likelihood.
onto_simplex <- function(x, blocks) {
  below <- lapply(blocks, function(b) block_probs(x, b) < 0)
  if (any(unlist(below))) snap_held(x, blocks, below) else x
}

# Ascent direction on the reduced, diagonally scaled problem: the Newton
# step where -H is positive definite, otherwise the step of the matrix with
# the eigenvalues made positive (each replaced by at least 1e-8 of the
# largest magnitude).
newton_direction <- function(A, g) {
  d <- diag(A)
  s <- rep(1, length(d))
  pos <- is.finite(d) & d > 0
  s[pos] <- 1 / sqrt(d[pos])
  As <- A * outer(s, s)
  gs <- g * s
  ev <- eigen(As, symmetric = TRUE)
  lam <- ev$values
  big <- max(abs(lam), 1e-300)
  lam_used <- pmax(abs(lam), 1e-8 * big)
  z <- crossprod(ev$vectors, gs)
  dir <- s * as.vector(ev$vectors %*% (z / lam_used))
  # the decrement of the Newton step; and the gradient in units of the
  # standard errors the matrix implies
  list(step = dir, decrement = sum(z^2 / lam_used),
       scaled_grad = max(abs(g) * s * sqrt(rowSums(ev$vectors^2 / rep(lam_used, each = length(g))))),
       definite = all(lam > 1e-8 * big),
       # flat directions (an unidentified parameter) do not stop convergence,
       # a direction of clearly negative curvature (a saddle) does
       concave = all(lam > -1e-6 * big))
}

refine_newton <- function(fe, par, delta_fixed, ctrl, label = "Newton") {
  lay <- layout_dims(fe$N, fe$K, !delta_fixed, !is.null(fe$dat$tr))
  blocks <- prob_blocks(lay)
  P <- lay$P
  x <- pack_par(par, lay)
  delta0 <- par$delta
  # With covariates on the chain the Hessian is differenced, 2P + 1
  # expectation passes against one for the gradient: it is kept across
  # iterations (a chord method, every fourth iteration afresh) and taken
  # afresh wherever the stopping rule is tested, so that the estimate's
  # standard errors are those of its own point.
  chord <- !is.null(fe$dat$tr)
  kept <- NULL
  evaluate <- function(x, fresh = TRUE) {
    p <- unpack_par(x, lay, delta0)
    fresh <- fresh || !chord || is.null(kept)
    d <- engine_derivs(fe, lay$nd, p, if (fresh) "hessian" else "gradient")
    if (fresh) kept <<- d$matrix else d$matrix <- kept
    d$fresh <- fresh
    d$par <- p
    d$x <- x
    d
  }
  held <- lapply(blocks, function(b) rep(FALSE, length(b) + 1L))
  fl <- fixed_layout(fe$dat$fixed, lay, blocks)
  fixed_held <- if (is.null(fl)) held else fl$held
  runaway <- logical(P)
  x <- fix_x(x, lay, fe$dat$fixed)
  d <- evaluate(x)
  converged <- FALSE
  iter <- 0L
  info <- NULL
  gz <- numeric(0)
  stalled <- FALSE
  # Entries held by the Newton step rather than by their gradient stay held
  # while they are within the boundary: the gradient alone would free an
  # entry whose maximum lies a rounding inside the bound, and the snap put it
  # back, in a cycle.
  sticky <- held
  out_of_time <- FALSE
  for (iter in seq_len(ctrl$lm_maxit + 1L) - 1L) {
    first <- active_entries(x, d$gradient, blocks, ctrl$boundary)
    new_held <- mapply(function(f, k, b) {
      h <- f | (k & block_probs(x, b) <= ctrl$boundary)
      if (all(h)) f else h
    }, first, sticky, blocks, SIMPLIFY = FALSE)
    xs <- fix_x(snap_held(x, blocks, new_held), lay, fe$dat$fixed)
    new_held <- or_held(new_held, fl$held)
    first <- or_held(first, fl$held)
    if (!identical(xs, x)) {
      x <- xs
      d <- evaluate(x)
    }
    held <- new_held
    # Chain logits on their way to infinity are held where they are: the
    # likelihood stops changing with them long before, and Newton's steps
    # along its vanishing curvature would run on for ever.
    if (chord) runaway <- runaway | chain_runaway(fe$dat$tr, d$par$beta, lay$nt, P)
    A <- -(d$matrix + t(d$matrix)) / 2
    # An entry at its bound that the Newton step would push through is held
    # for this step too, until the step respects every bound it starts on.
    step_held <- first
    repeat {
      Z <- drop_fixed(free_basis(P, blocks, step_held), run_layout(fl, runaway))
      gz <- as.vector(crossprod(Z, d$gradient))
      Az <- crossprod(Z, A %*% Z)
      if (!length(gz)) break
      nd <- newton_direction(Az, gz)
      push <- pushed_out(x, as.vector(Z %*% nd$step), blocks, ctrl$boundary, step_held)
      if (!any(unlist(push))) break
      step_held <- mapply(`|`, step_held, push, SIMPLIFY = FALSE)
    }
    sticky <- mapply(function(h, f) h & !f, step_held, first, SIMPLIFY = FALSE)
    if (!length(gz)) { converged <- TRUE; break }
    info <- nd
    if (ctrl$trace > 0)
      message(sprintf("%s %3d  loglik %.8f  decrement %.3e  |scaled grad| %.3e",
                      label, iter, d$loglik, nd$decrement, nd$scaled_grad))
    # The one stopping rule: the gradient free of the held entries, in units
    # of the standard errors. (A rule on the decrement, or on the change of
    # the log-likelihood, fires at a point whose standard errors are those
    # of a nearby one.) The entries it holds must be at 0: one the step
    # has only now held is put there first, and the test made again.
    if (nd$concave && nd$scaled_grad <= ctrl$gradtol && !isTRUE(d$fresh)) {
      # (the test is made again on the Hessian of this point)
      d <- evaluate(x)
      if (iter < ctrl$lm_maxit) next
    }
    if (nd$concave && nd$scaled_grad <= ctrl$gradtol) {
      # (a fixed entry is held at its value, not at 0)
      off <- any(unlist(mapply(function(h, f, b) h & !f & block_probs(x, b) > 1e-12,
                               step_held, fixed_held, blocks,
                               SIMPLIFY = FALSE)))
      if (!off) {
        held <- step_held
        converged <- TRUE
        break
      }
      if (iter < ctrl$lm_maxit) next
    }
    if (iter == ctrl$lm_maxit) break
    if (budget_over(ctrl$budget)) { out_of_time <- TRUE; break }
    step <- as.vector(Z %*% nd$step)
    frac <- feasible_fraction(x, step, blocks, step_held)
    alpha <- min(1, frac)
    accepted <- FALSE
    dn <- NULL
    noise <- 1e-13 * (1 + abs(d$loglik))
    for (h in 0:40) {
      if (alpha <= 0) break
      # a step cut short by a bound ends a rounding away from it, on either
      # side: the trial point is put back on the simplex before it is seen
      xn <- onto_simplex(x + alpha * step, blocks)
      pn <- unpack_par(xn, lay, delta0)
      lln <- engine_loglik(fe, pn)
      if (is.finite(lln) && lln >= d$loglik + 1e-4 * alpha * nd$decrement) {
        accepted <- TRUE
        break
      }
      # Within rounding of the log-likelihood a step counts when it shrinks
      # the gradient.
      if (is.finite(lln) && lln >= d$loglik - noise) {
        dn <- evaluate(xn, FALSE)
        gzn <- as.vector(crossprod(Z, dn$gradient))
        dz <- pmax(diag(Az), 1e-300)
        if (sum(gzn^2 / dz) < sum(gz^2 / dz)) {
          accepted <- TRUE
          break
        }
      }
      alpha <- alpha / 2
    }
    if (!accepted) {
      if (ctrl$trace > 1)
        message(sprintf("%s stalled: feasible fraction %.3g, last step length %.3g",
                        label, frac, alpha * 2))
      stalled <- TRUE
      break
    }
    # an entry put at 0 by the projection is held or freed by the next pass
    x <- xn
    d <- if (!is.null(dn) && identical(dn$x, x)) dn else evaluate(x, iter %% 4L == 3L)
  }
  list(par = d$par, loglik = d$loglik, gradient = d$gradient, hessian = d$matrix,
       held = held, fixed = fl, runaway = runaway,
       lay = lay, blocks = blocks, iterations = iter, converged = converged,
       stalled = stalled, out_of_time = out_of_time, decrement = if (is.null(info)) 0 else info$decrement,
       free_gradient = max(abs(gz), 0),
       concave = is.null(info) || isTRUE(info$concave),
       scaled_grad = if (is.null(info)) 0 else info$scaled_grad)
}

# One more Newton step from a converged refinement, for the estimate the fit
# returns. The stopping rule leaves the gradient anywhere below gradtol
# standard errors, and the information there differs from that of the
# stationary point by about as much; past the rule Newton's method is
# quadratic, so one step takes the gradient to rounding and the standard
# errors to those of the stationary point. Kept unless it loses anything.
polish_newton <- function(fe, rf, ctrl) {
  # (a chain fit's refinement ends on a Hessian taken afresh at its point,
  # and a chord step would end on an older one)
  if (!is.null(fe$dat$tr)) return(rf)
  c1 <- ctrl
  c1$gradtol <- 0
  c1$lm_maxit <- 1L
  c1$trace <- 0
  pl <- refine_newton(fe, rf$par, rf$lay$nd == 0L, c1)
  if (!is.finite(pl$loglik) || pl$loglik < rf$loglik - 1e-12 * (1 + abs(rf$loglik)) ||
      !(pl$scaled_grad <= rf$scaled_grad))
    return(rf)
  keep <- setdiff(names(rf), names(pl))
  pl[keep] <- rf[keep]
  pl$converged <- TRUE
  pl$stalled <- FALSE
  pl$iterations <- rf$iterations + 1L
  pl$method <- rf$method
  pl$why <- ""
  pl
}

# The fixed layout with the runaway coordinates held too.
run_layout <- function(fl, runaway) {
  if (!any(runaway)) return(fl)
  if (is.null(fl)) return(list(coords = runaway))
  fl$coords <- fl$coords | runaway
  fl
}
