# First-order refinement for models whose Hessian recursion is out of
# reach: BFGS with the library's analytic gradient (the gradient recursion
# costs T N^2 P per call against T N^2 P^2), on an unconstrained scale where
# each probability vector p is a softmax of u, u_N = 0. With G = (g, 0) the
# gradient of the free entries, the chain rule gives
#
#   d loglik / d u_k = p_k (G_k - sum_j p_j G_j),   k < N,
#
# and the regression block is unchanged. No standard errors come out of it.

refine_quasi <- function(fe, par, delta_fixed, ctrl, why_not) {
  lay <- layout_dims(fe$N, fe$K, !delta_fixed, !is.null(fe$dat$tr))
  blocks <- prob_blocks(lay)
  P <- lay$P
  x0 <- pack_par(par, lay)
  delta0 <- par$delta
  to_u <- function(x) {
    for (b in blocks) {
      p <- pmax(block_probs(x, b), 1e-12)
      x[b] <- log(p[-length(p)] / p[length(p)])
    }
    x
  }
  to_x <- function(u) {
    for (b in blocks) {
      e <- exp(c(u[b], 0) - max(c(u[b], 0)))
      p <- e / sum(e)
      u[b] <- p[-length(p)]
    }
    u
  }
  cost <- gradient_cost(lay$N, P, fe$T)
  maxit <- if (budget_over(ctrl$budget)) 0L else
    max(10L, min(1000L, floor(min(ctrl$max_seconds, budget_left(ctrl$budget)) /
                                max(cost$seconds_call, 1e-6) / 2)))
  reason <- sprintf("standard errors were not computed: the second-order refinement was skipped because %s", why_not)
  if (cost$seconds_call * 20 > ctrl$max_seconds || cost$bytes > ctrl$max_memory) {
    ll <- engine_loglik(fe, par)
    return(list(par = par, loglik = ll, gradient = rep(NA_real_, P),
                held = lapply(blocks, function(b) rep(FALSE, length(b) + 1L)),
                lay = lay, blocks = blocks, iterations = 0L, converged = FALSE,
                method = "em",
                why = sprintf("only EM was run: even the gradient recursion would take about %s per call",
                              format_seconds(cost$seconds_call)),
                se_note = reason))
  }
  fn <- function(u) {
    p <- unpack_par(to_x(u), lay, delta0)
    ll <- engine_loglik(fe, p)
    if (!is.finite(ll)) 1e300 else -ll
  }
  gr <- function(u) {
    x <- to_x(u)
    p <- unpack_par(x, lay, delta0)
    g <- engine_derivs(fe, lay$nd, p, "gradient")$gradient
    for (b in blocks) {
      pb <- block_probs(x, b)
      G <- c(g[b], 0)
      g[b] <- (pb * (G - sum(pb * G)))[-length(pb)]
    }
    -g
  }
  if (ctrl$trace > 0) message(sprintf("  quasi-Newton (BFGS, at most %d iterations)", maxit))
  # BFGS stops where its own tests say; the fit has converged only where the
  # scaled free gradient says so. Until it does, the runs go on from where
  # the last one stopped, with the entries that softmax had pressed against
  # 0 although the gradient pulls them inside lifted off it, while the
  # budget lasts and a run still gains something.
  x <- x0
  used <- 0L
  ll_prev <- -Inf
  repeat {
    # (with no time left, only the gradient at the start is taken, to judge it)
    if (maxit > 0L) {
      o <- stats::optim(to_u(x), fn, gr, method = "BFGS",
                        control = list(maxit = max(maxit - used, 1L), reltol = 0,
                                       trace = as.integer(ctrl$trace > 1)))
      used <- used + as.integer(o$counts[["gradient"]])
      x <- to_x(o$par)
    }
    d <- engine_derivs(fe, lay$nd, unpack_par(x, lay, delta0), "gradient")
    held <- active_entries(x, d$gradient, blocks, ctrl$boundary)
    xs <- snap_held(x, blocks, held)
    if (!identical(xs, x)) {
      x <- xs
      d <- engine_derivs(fe, lay$nd, unpack_par(x, lay, delta0), "gradient")
    }
    sg <- scaled_free_gradient(fe, lay, blocks, x, d$gradient, held, delta0)
    if (ctrl$trace > 0)
      message(sprintf("  quasi-Newton %4d  loglik %.8f  |scaled free grad| %.3e",
                      used, d$loglik, sg$scaled))
    if (sg$scaled <= ctrl$gradtol || used >= maxit) break
    gain <- d$loglik - ll_prev
    ll_prev <- d$loglik
    # Softmax reaches 0 only in the limit: entries near it that the gradient
    # pushes out are put there, which gains what the gradient promises, and
    # are held from then on.
    pushed <- FALSE
    if (any(unlist(sg$pushed))) {
      xo <- push_out(x, d$gradient, blocks, sg$pushed, held)
      llo <- engine_loglik(fe, unpack_par(xo, lay, delta0))
      used <- used + 1L
      if (is.finite(llo) && llo > d$loglik) {
        x <- xo
        pushed <- TRUE
      }
    }
    if (!pushed && gain <= 1e-12 * (1 + abs(d$loglik)) && !any(unlist(sg$pulled))) break
    x <- lift_pulled(x, blocks, sg$pulled)
  }
  # BFGS judges its steps by the log-likelihood, which stops resolving them
  # while the gradient is still above gradtol. Newton steps on a Hessian by
  # differences of the analytic gradient (one call per free direction, those
  # not held on the boundary) finish the job, each kept while it shrinks the
  # scaled free gradient without losing log-likelihood beyond rounding. One
  # such Hessian serves for as many steps as keep shrinking the gradient
  # (one call each), and is taken again when they stop or the held entries
  # change. Where the budget has no room for every free direction, the steps
  # are taken in the subspace of those with the largest scaled gradient,
  # half of what is left going to its Hessian.
  repeat {
    Z <- free_basis(P, blocks, held)
    room <- maxit - used - 2L
    if (sg$scaled <= ctrl$gradtol || !ncol(Z) || room < 1L) break
    if (ncol(Z) > room) {
      zs <- abs(as.vector(crossprod(Z, d$gradient))) * sqrt(colSums((Z * sg$scale)^2))
      Z <- Z[, order(zs, decreasing = TRUE)[seq_len(max(1L, room %/% 2L))], drop = FALSE]
    }
    Az <- -difference_hessian(fe, lay, blocks, x, d$gradient, delta0, Z, sg$scale)
    used <- used + ncol(Z)
    steps <- 0L
    while (sg$scaled > ctrl$gradtol && used < maxit) {
      nd <- newton_direction(Az, as.vector(crossprod(Z, d$gradient)))
      step <- as.vector(Z %*% nd$step)
      alpha <- min(1, feasible_fraction(x, step, blocks, held))
      xn <- onto_simplex(x + alpha * step, blocks)
      dn <- engine_derivs(fe, lay$nd, unpack_par(xn, lay, delta0), "gradient")
      used <- used + 1L
      if (!is.finite(dn$loglik) || dn$loglik < d$loglik - 1e-12 * (1 + abs(d$loglik))) break
      hn <- active_entries(xn, dn$gradient, blocks, ctrl$boundary)
      sn <- scaled_free_gradient(fe, lay, blocks, xn, dn$gradient, hn, delta0)
      if (!(sn$scaled < sg$scaled)) break
      x <- xn; d <- dn; sg <- sn
      steps <- steps + 1L
      if (ctrl$trace > 0)
        message(sprintf("  quasi-Newton %4d  loglik %.8f  |scaled free grad| %.3e  (difference Hessian)",
                        used, d$loglik, sg$scaled))
      if (!identical(hn, held)) { held <- hn; break }
    }
    if (!steps) break
  }
  p <- unpack_par(x, lay, delta0)
  converged <- sg$scaled <= ctrl$gradtol
  list(par = p, loglik = d$loglik, gradient = d$gradient, held = held,
       lay = lay, blocks = blocks, iterations = used,
       free_gradient = sg$free, scaled_grad = sg$scaled,
       converged = converged, method = "quasi-newton",
       why = if (converged) "" else
         sprintf("the quasi-Newton refinement ended after %d of the %d gradient calls control$max_seconds allows it%s, with the largest free gradient entry at %.3g complete-data standard errors, above control$gradtol = %g",
                 used, maxit,
                 if (used < maxit) " (no step shrinks its gradient any more)" else "",
                 sg$scaled, ctrl$gradtol),
       se_note = reason)
}

# The gradient free of the held entries, in units of a scale for each
# parameter, where no standard errors are at hand: those of the
# complete-data information at the posterior, which needs one
# forward-backward pass. A transition probability p of a state visited n
# times (in expectation) has the binomial scale sqrt(p (1 - p) / n), kept
# above 1 / n so that an entry at 0 that the gradient pulls inside counts;
# delta the same with n the number of sequences; a coefficient
# 1 / sqrt(sum post mu x^2), which does not depend on the covariate's
# units. Within a probability vector the free gradient of entry j is
# G_j - lambda, lambda the mean of G over the free entries.
scaled_free_gradient <- function(fe, lay, blocks, x, g, held, delta0) {
  N <- lay$N
  par <- unpack_par(x, lay, delta0)
  st <- engine_posterior(fe, par)
  obs <- !fe$dat$miss
  post <- st$post
  visits <- rowSums(post[, -vapply(fe$dat$seqs, function(s) s[length(s)], 0L), drop = FALSE])
  scaled <- 0
  free <- 0
  pulled <- pushed <- vector("list", length(blocks))
  scale_of <- rep(1, lay$P)
  for (r in seq_along(blocks)) {
    b <- blocks[[r]]
    p <- block_probs(x, b)
    G <- c(g[b], 0)
    h <- held[[r]]
    lam <- mean(G[!h])
    n <- if (r <= N) visits[r] else length(fe$dat$seqs)
    se <- sqrt(pmax(p * (1 - p), 1 / (n + 1)) / (n + 1))
    scale_of[b] <- se[-length(se)]
    fg <- ifelse(h, 0, G - lam)
    scaled <- max(scaled, abs(fg) * se)
    free <- max(free, abs(fg))
    pulled[[r]] <- !h & p <= 1e-8 & fg > 0
    pushed[[r]] <- !h & p <= 1e-3 & fg < 0
    if (all(pushed[[r]] | h)) pushed[[r]][] <- FALSE
  }
  fam <- fe$dat$family
  if ((is.null(fam) || fam$analytic) && is.null(fe$dat$tr)) {
    xdes <- if (is.null(fe$dat$xdes)) rows_design(fe$dat$rows) else fe$dat$xdes
    w <- post * st$mu
    w[, !obs] <- 0
    w[!is.finite(w)] <- 0
    cinfo <- vapply(seq_len(lay$nbeta), function(k) sum(w * xdes[k, , ]^2), 0)
  } else {
    # the family's complete-data information at the posterior
    cinfo <- diag(as.matrix(engine_estep(fe, par)$info))
  }
  for (k in seq_len(lay$nbeta)) {
    info <- cinfo[k]
    se <- if (is.finite(info) && info > 0) 1 / sqrt(info) else 1
    scale_of[lay$nt + k] <- se
    gk <- g[lay$nt + k]
    scaled <- max(scaled, abs(gk) * se)
    free <- max(free, abs(gk))
  }
  list(scaled = scaled, free = free, pulled = pulled, pushed = pushed, scale = scale_of)
}

# Hessian of the log-likelihood in the free directions (the columns of Z),
# by forward differences of the analytic gradient, one call per direction,
# the step a millionth of the direction's length in the parameters' scales;
# a step that would take a probability below 0 is taken the other way, and
# a direction with no room either way is left out (its curvature 0).
difference_hessian <- function(fe, lay, blocks, x, g, delta0, Z, scale) {
  m <- ncol(Z)
  HZ <- matrix(0, lay$P, m)
  inside <- function(v) all(vapply(blocks, function(b) all(block_probs(v, b) >= 0), TRUE))
  for (j in seq_len(m)) {
    h <- 1e-6 * sqrt(sum((Z[, j] * scale)^2))
    xj <- x + h * Z[, j]
    if (!inside(xj)) {
      h <- -h
      xj <- x + h * Z[, j]
      if (!inside(xj)) next
    }
    gj <- engine_derivs(fe, lay$nd, unpack_par(xj, lay, delta0), "gradient")$gradient
    HZ[, j] <- (gj - g) / h
  }
  A <- crossprod(Z, HZ)
  (A + t(A)) / 2
}

# Moves entries pressed against 0 to 1e-4, taking the mass from the largest
# entry of their vector, so that the softmax scale can move them again.
lift_pulled <- function(x, blocks, pulled) {
  for (r in seq_along(blocks)) {
    up <- pulled[[r]]
    if (!any(up)) next
    b <- blocks[[r]]
    p <- block_probs(x, b)
    add <- 1e-4 - p[up]
    p[up] <- 1e-4
    top <- which.max(p)
    p[top] <- p[top] - sum(add)
    if (p[top] > 0) x[b] <- p[-length(p)]
  }
  x
}

# Puts the pushed entries at 0, their mass on the entry of their vector
# that the gradient favours most: to first order that gains p_j (G_k - G_j),
# positive where G_j is below the mean of the free entries and G_k above it.
push_out <- function(x, g, blocks, pushed, held) {
  for (r in seq_along(blocks)) {
    out <- pushed[[r]]
    if (!any(out)) next
    b <- blocks[[r]]
    p <- block_probs(x, b)
    G <- c(g[b], 0)
    G[out | held[[r]]] <- -Inf
    k <- which.max(G)
    p[k] <- p[k] + sum(p[out])
    p[out] <- 0
    x[b] <- p[-length(p)]
  }
  x
}
