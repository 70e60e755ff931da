# The EM algorithm: the expectation pass in the library, closed-form updates
# of the transition matrix and the initial distribution, and for the
# regression coefficients a few Newton steps on the expected complete-data
# log-likelihood
#
#   Q(beta) = sum over observed (i, t) of w(i, t) log dens(i, t),
#
# w the state posteriors (for Poisson counts: score X'(w (y - mu)),
# information X' diag(w mu) X; the other families' statistics are in
# fit-family.R, with their own parameters beside beta).
# A step is halved until Q does not fall, so every iteration is a
# generalised EM step and the log-likelihood never decreases.

# Weighted Poisson Newton on Q from beta, whose objective, score and
# information are q0, score and info. candidate(b, full) gives Q at b, and
# with full = TRUE the score and information there too (when another step
# follows). Returns the accepted beta.
m_newton <- function(q0, score, info, beta, candidate, steps = 1L) {
  for (s in seq_len(steps)) {
    step <- newton_solve(info, score)
    if (is.null(step)) break
    dec <- sum(step * score)
    if (!is.finite(dec) || dec <= 1e-12 * (1 + abs(q0))) break
    accepted <- FALSE
    for (h in 0:30) {
      b <- beta + step
      cand <- candidate(b, s < steps)
      if (is.finite(cand$q) && cand$q >= q0) { accepted <- TRUE; break }
      step <- step / 2
    }
    if (!accepted) break
    beta <- b
    gain <- cand$q - q0
    q0 <- cand$q
    score <- cand$score
    info <- cand$info
    if (gain <= 1e-10 * (1 + abs(q0))) break
  }
  beta
}

# The weighted Poisson M step on a model held whole (the starts): w is a
# vector over the (state, time) pairs, zero at missing counts, and mu and
# ld = y eta - mu are those at beta, the regression coefficients.
m_step <- function(model, w, beta, mu, ld, steps = 1L) {
  st <- poisson_stats(model, w, mu, ld)
  m_newton(st$q, st$score, st$info, beta, function(b, full) {
    e <- model_eta(model, b)
    m <- exp(e)
    poisson_stats(model, w, m, model$Yrep * e - m, full)
  }, steps)
}

# The M step of the model's own family on the whole coefficient vector.
m_step_family <- function(model, w, coef, steps = 1L) {
  st <- model_stats(model, w, eval_point(model, coef))
  m_newton(st$q, st$score, st$info, coef,
           function(b, full) model_stats(model, w, eval_point(model, b, if (full) 2L else 0L), full),
           steps)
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
# `tol` or `maxit` iterations have run, on the blocks of the engine fe, or
# until the fit's budget (fit-cost.R) has run out: the run then ends with
# out_of_time set and is not converged.
run_em <- function(fe, par, delta_fixed, maxit, tol, trace = 0, label = "EM",
                   budget = NULL) {
  N <- fe$N
  lls <- numeric(0)
  prev <- -Inf
  it <- 0L
  converged <- FALSE
  out_of_time <- FALSE
  fx <- fe$dat$fixed
  par <- fix_par(par, fx)
  st <- fixed_stats(engine_estep(fe, par), fx)
  while (it < maxit) {
    it <- it + 1L
    ll <- st$loglik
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
    if (budget_over(budget)) {
      out_of_time <- TRUE
      break
    }
    # (with covariates on the chain its coefficients are in the Newton step
    # below, beside the densities')
    chain <- !is.null(fe$dat$tr)
    if (N > 1L && !chain) {
      rs <- rowSums(st$xsum)
      keep <- rs > 0
      par$tpm[keep, ] <- st$xsum[keep, , drop = FALSE] / rs[keep]
      par <- fix_par(par, fx)
    }
    if (!delta_fixed && !(chain && fe$dat$tr$Lw)) par$delta <- st$first / fe$nseq
    par$beta <- m_newton(st$q, st$score, st$info, par$beta,
                         function(b, full) fixed_stats(engine_candidate(fe, b, full), fx))
    st <- fixed_stats(engine_estep(fe, par), fx)
  }
  list(par = par, loglik = ll, trace = lls, iterations = it, converged = converged,
       out_of_time = out_of_time)
}
