# The EM algorithm: the expectation pass in the library, closed-form updates
# of the transition matrix and the initial distribution, and for the
# regression coefficients a few Newton steps on the expected complete-data
# log-likelihood
#
#   Q(beta) = sum over observed (i, t) of w(i, t) (y(t) eta(i, t) - mu(i, t)),
#
# w the state posteriors: score X'(w (y - mu)), information X' diag(w mu) X.
# A step is halved until Q does not fall, so every iteration is a
# generalised EM step and the log-likelihood never decreases.

# Weighted Poisson Newton on Q from beta (whose linear predictor, means and
# y eta - mu are eta, mu and ld, vectors over the (state, time) pairs). w
# is such a vector too, with zeros at missing counts. The terms y eta - mu
# of the accepted point come back with it: they are the log densities up to
# log y!, which the next expectation pass needs.
m_step <- function(model, w, beta, eta, mu, ld, steps = 1L) {
  Y <- model$Yrep
  X <- model$X
  q0 <- sum(w * ld)
  for (s in seq_len(steps)) {
    wm <- w * mu
    score <- as.vector(crossprod(X, w * Y - wm))
    # X' diag(w mu) X as the cross-product of one scaled copy: half the work
    info <- crossprod(X * sqrt(wm))
    step <- newton_solve(info, score)
    if (is.null(step)) break
    dec <- sum(step * score)
    if (!is.finite(dec) || dec <= 1e-12 * (1 + abs(q0))) break
    accepted <- FALSE
    for (h in 0:30) {
      b <- beta + step
      e <- model_eta(model, b)
      m <- exp(e)
      l <- Y * e - m
      q1 <- sum(w * l)
      if (is.finite(q1) && q1 >= q0) { accepted <- TRUE; break }
      step <- step / 2
    }
    if (!accepted) break
    beta <- b; eta <- e; mu <- m; ld <- l
    gain <- q1 - q0
    q0 <- q1
    if (gain <= 1e-10 * (1 + abs(q0))) break
  }
  list(beta = beta, eta = eta, mu = mu, ld = ld)
}

# Solution of info %*% step = score for a symmetric positive semi-definite
# info, on the scale of its diagonal (so that the units of the covariates
# do not matter); directions with no information get no step.
newton_solve <- function(info, score) {
  d <- diag(info)
  if (!all(is.finite(d)) || !all(is.finite(score))) return(NULL)
  s <- numeric(length(d))
  s[d > 0] <- 1 / sqrt(d[d > 0])
  a <- info * outer(s, s)
  x <- tryCatch(solve(a, s * score), error = function(e) NULL)
  if (!is.null(x) && all(is.finite(x)) && sum(x * s * score) >= 0) return(s * x)
  ev <- eigen(a, symmetric = TRUE)
  keep <- ev$values > max(ev$values, 0) * 1e-12
  if (!any(keep)) return(NULL)
  v <- ev$vectors[, keep, drop = FALSE]
  s * as.vector(v %*% (crossprod(v, s * score) / ev$values[keep]))
}

# EM from par until the relative change of the log-likelihood is at most
# `tol` or `maxit` iterations have run. ev is the evaluation at par$beta.
run_em <- function(model, par, delta_fixed, maxit, tol, trace = 0, label = "EM",
                   ev = eval_point(model, par$beta)) {
  N <- model$N
  lls <- numeric(0)
  prev <- -Inf
  if (length(ev$bad)) stop_zero_density(ev$bad)
  it <- 0L
  converged <- FALSE
  while (it < maxit) {
    it <- it + 1L
    ll <- ev$logc
    xsum <- 0
    first <- matrix(0, N, length(model$parts))
    post <- if (model$one_part) NULL else matrix(0, N, model$T)
    for (s in seq_along(model$parts)) {
      part <- model$parts[[s]]
      e <- k_estep(part_cols(model, ev$dens, part), par$tpm, par$delta, N, part$T)
      ll <- ll + sum(log(e$scale))
      if (part$T > 1L) xsum <- xsum + rowSums(array(e$xi, c(N, N, part$T - 1L)), dims = 2L)
      first[, s] <- e$post[seq_len(N)]
      if (model$one_part) post <- e$post else post[, part$idx] <- e$post
    }
    if (!is.finite(ll))
      stop("the log-likelihood is not finite at the current EM estimate", call. = FALSE)
    lls <- c(lls, ll)
    change <- ll - prev
    if (trace > 0)
      message(sprintf("%s %4d  loglik %.8f  change %.3e", label, it, ll, change))
    if (is.finite(prev) && abs(change) <= tol * (abs(ll) + tol)) {
      converged <- TRUE
      break
    }
    prev <- ll
    if (it == maxit) break
    if (N > 1L && is.matrix(xsum)) {
      rs <- rowSums(xsum)
      keep <- rs > 0
      par$tpm[keep, ] <- xsum[keep, , drop = FALSE] / rs[keep]
    }
    if (!delta_fixed) par$delta <- rowMeans(first)
    w <- as.vector(post)
    if (model$any_miss) w[model$miss_pairs] <- 0
    m <- m_step(model, w, par$beta, ev$eta, ev$mu, ev$ld)
    par$beta <- m$beta
    ev <- model_dens(model, m$eta, m$mu, m$ld)
    if (length(ev$bad)) stop_zero_density(ev$bad)
  }
  list(par = par, loglik = ll, trace = lls, iterations = it, converged = converged,
       ev = ev)
}
