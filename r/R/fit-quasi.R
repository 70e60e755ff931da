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
  lay <- layout_dims(fe$N, fe$K, !delta_fixed)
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
  maxit <- max(10L, min(1000L, floor(ctrl$max_seconds / max(cost$seconds_call, 1e-6) / 2)))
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
  o <- stats::optim(to_u(x0), fn, gr, method = "BFGS",
                    control = list(maxit = maxit, reltol = 1e-12,
                                   trace = as.integer(ctrl$trace > 0)))
  x <- to_x(o$par)
  p <- unpack_par(x, lay, delta0)
  d <- engine_derivs(fe, lay$nd, p, "gradient")
  list(par = p, loglik = d$loglik, gradient = d$gradient,
       held = lapply(blocks, function(b) rep(FALSE, length(b) + 1L)),
       lay = lay, blocks = blocks, iterations = as.integer(o$counts[["gradient"]]),
       free_gradient = max(abs(d$gradient)),
       converged = o$convergence == 0L, method = "quasi-newton",
       why = if (o$convergence == 0L) "" else
         sprintf("the quasi-Newton refinement stopped after %d iterations", maxit),
       se_note = reason)
}
