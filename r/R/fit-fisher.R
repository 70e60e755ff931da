# Derivatives of the log-likelihood for the count families whose
# derivatives the library does not have (every family but the Poisson).
#
# The gradient is exact. In the coefficients (the regression's and the
# family's own) it is Fisher's identity: the gradient of log L is the
# expectation of the complete-data score under the state posteriors at the
# same point,
#
#   d log L / d beta = sum over (i, t) of post(i, t) d log dens(i, t) / d beta,
#
# the M step's score at the posteriors of one expectation pass. The
# transition probabilities and the initial distribution enter the
# likelihood only through the chain, whatever the densities, so their
# derivatives are those of the library's gradient recursion run on the
# family's densities with one all-zero covariate (whose derivative is then
# 0). That form stays exact at a probability of 0, where the expected-count
# form xi(i, j) / p(i, j) is 0 / 0.
#
# The Hessian is the central difference of that gradient, parameter by
# parameter, with step 1e-4 of the parameter's complete-data standard
# error: the truncation error is of order 1e-8 of the curvature and the
# rounding error of the gradient, divided by the step, stays well below
# that for any series length the fit takes, so the entries are good to
# about 1e-7 relative to the largest curvature of their row (the tests hold
# them to 1e-5 against the library's analytic Hessian on Poisson counts).
# A probability with no room for a central step takes a one-sided
# three-point one of the same order; one with no room either way (both it
# and the last entry of its vector at 0) gets no curvature, as the
# refinement holds such entries anyway. The steps depend only on the
# parameter value and the whole series, never on how the series is cut into
# blocks, so the blocks' differences add up to the difference of the sum.

fisher_gradient <- function(model, lay, par, ev) {
  if (!is.null(model$tr)) return(chain_fisher_gradient(model, lay, par, ev))
  N <- lay$N; nt <- lay$nt; nd <- lay$nd
  # the chain's layout: one all-zero covariate, then delta's
  chain_lay <- layout_dims(N, 1L, nd > 0L)
  K0 <- chain_lay$K
  P0 <- chain_lay$P
  arrays <- deriv_arrays(chain_lay)
  ddelta <- arrays$ddelta
  if (isTRUE(par$stationary)) ddelta <- stationary_derivs(par$tpm, par$delta, P0)$ddelta
  dtpm <- arrays$dtpm
  ll <- ev$logc
  gc <- 0
  post <- matrix(0, N, model$T)
  for (part in model$parts) {
    dens <- part_cols(model, ev$dens, part)
    chain <- list(y = part$y, miss = part$miss, xdes = array(0, c(K0, N, part$T)), T = part$T)
    r <- k_gradient(dens, part_cols(model, ev$mu, part), chain, par$tpm, par$delta, ddelta,
                    dtpm, N, K0, P0)
    ll <- ll + r$loglik
    gc <- gc + r$gradient
    post[, part$idx] <- k_estep(dens, par$tpm, par$delta, N, part$T)$post
  }
  w <- as.vector(post)
  if (model$any_miss) w[model$miss_pairs] <- 0
  g <- numeric(lay$P)
  g[seq_len(nt)] <- gc[seq_len(nt)]
  g[nt + seq_len(lay$nbeta)] <- model_score(model, w, ev)
  if (nd) g[nt + lay$nbeta + seq_len(nd)] <- gc[nt + 1L + seq_len(nd)]
  list(loglik = if (is.nan(ll)) -Inf else ll, gradient = g)
}

fisher_hessian <- function(model, lay, par, ev, steps) {
  base <- fisher_gradient(model, lay, par, ev)
  x <- pack_par(par, lay)
  # (a step in a density coefficient leaves a chain model's matrices as
  # they are)
  chain_of <- function(p) NULL
  if (!is.null(model$tr)) {
    ch0 <- model_chains(model, par$beta, par$delta)
    nd <- model$K + model$Ka
    chain_of <- function(p)
      if (identical(p$beta[-seq_len(nd)], par$beta[-seq_len(nd)]) && identical(p$delta, par$delta)) ch0
  }
  grad_at <- function(k, by) {
    xk <- x
    xk[k] <- xk[k] + by
    p <- unpack_par(xk, lay, par$delta)
    if (isTRUE(par$stationary)) p <- stationary_par(p)
    # (a step in a probability, or in the chain's coefficients, leaves the
    # densities as they are)
    e <- if (identical(dens_coefs(model, p$beta), dens_coefs(model, par$beta))) ev
         else eval_point(model, p$beta, 1L)
    if (length(e$bad)) stop_zero_density(e$bad)
    if (is.null(model$tr)) fisher_gradient(model, lay, p, e)$gradient
    else chain_fisher_gradient(model, lay, p, e, chain_of(p))$gradient
  }
  H <- matrix(0, lay$P, lay$P)
  for (k in seq_len(lay$P)) {
    h <- steps$h[k]
    H[, k] <- switch(as.character(steps$kind[k]),
      "0" = (grad_at(k, h) - grad_at(k, -h)) / (2 * h),
      "1" = (4 * grad_at(k, h) - grad_at(k, 2 * h) - 3 * base$gradient) / (2 * h),
      "-1" = (3 * base$gradient - 4 * grad_at(k, -h) + grad_at(k, -2 * h)) / (2 * h),
      numeric(lay$P))
  }
  list(loglik = base$loglik, gradient = base$gradient, matrix = (H + t(H)) / 2)
}

# The steps of the differences at par, from one expectation pass over the
# whole series: a probability p of a state visited n times (in expectation)
# has the binomial scale sqrt(p (1 - p) / n), kept above 1 / n, delta the
# same with n the number of sequences, a coefficient one over the square
# root of its complete-data information. kind: 0 central, 1 forward, -1
# backward, NA none.
fisher_steps <- function(fe, lay, par) {
  st <- engine_estep(fe, par)
  x <- pack_par(par, lay)
  scale <- rep(1, lay$P)
  visits <- rowSums(st$xsum)
  blocks <- prob_blocks(lay)
  for (r in seq_along(blocks)) {
    b <- blocks[[r]]
    p <- block_probs(x, b)
    n <- if (lay$nt && r <= lay$N) visits[r] else fe$nseq
    scale[b] <- sqrt(pmax(p * (1 - p), 1 / (n + 1)) / (n + 1))[-length(p)]
  }
  d <- abs(diag(as.matrix(st$info)))
  cb <- lay$nt + seq_len(lay$nbeta)
  scale[cb] <- ifelse(is.finite(d) & d > 0, 1 / sqrt(d), 1)
  h <- 1e-4 * scale
  # a coefficient the data hardly inform (a size running to infinity) is
  # differenced on the scale of its link rather than of its vague error
  h[cb] <- pmin(h[cb], 1e-3 * (1 + abs(x[cb])))
  kind <- integer(lay$P)
  for (b in blocks) {
    last <- 1 - sum(x[b])
    for (k in b) {
      pk <- x[k]
      if (pk >= h[k] && last >= h[k]) next
      if (last >= 2 * h[k]) kind[k] <- 1L
      else if (pk >= 2 * h[k]) kind[k] <- -1L
      else if (min(pk, last) > 0) h[k] <- min(pk, last) / 2
      else kind[k] <- NA_integer_
    }
  }
  list(h = h, kind = kind)
}

# With covariates on the chain every parameter but delta is a coefficient,
# and Fisher's identity gives the whole gradient from one expectation pass:
# the M step's score of the densities' coefficients and of the chain's
# logits at the posteriors of the same point. An estimated delta (free
# entries, the last one minus their sum) has, per sequence,
#
#   d log L / d delta_j = (b_j - b_N) / sum_k delta_k b_k,
#
# b_k = beta_1(k) dens(k, 1), the likelihood given state k at time 1 up to a
# factor common to all k: exact at a probability of 0 too.
chain_fisher_gradient <- function(model, lay, par, ev, chains = NULL) {
  N <- model$N
  nd <- lay$nd
  if (is.null(chains)) chains <- model_chains(model, par$beta, par$delta)
  ll <- ev$logc
  post <- matrix(0, N, model$T)
  es <- vector("list", length(model$parts))
  gd <- numeric(nd)
  for (s in seq_along(model$parts)) {
    part <- model$parts[[s]]
    dens <- part_cols(model, ev$dens, part)
    e <- ch_estep(dens, chains[[s]], N, part$T)
    ll <- ll + sum(log(e$scale))
    post[, part$idx] <- e$post
    es[[s]] <- e[c("xi", "post")]
    if (nd) {
      b1 <- e$beta[, 1L] * dens[seq_len(N)]
      gd <- gd + (b1[-N] - b1[N]) / sum(chains[[s]]$delta * b1)
    }
  }
  w <- as.vector(post)
  if (model$any_miss) w[model$miss_pairs] <- 0
  g <- c(model_score(model, w, ev), chain_stats(model, chain_counts(model, es), par$beta, "score")$score, gd)
  list(loglik = if (is.nan(ll)) -Inf else ll, gradient = g)
}
