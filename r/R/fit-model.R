# The fitted model's data and its evaluation at a parameter value.
#
# Densities are handled in log space: log dens(i, t) = y(t) eta(i, t) -
# mu(i, t) - log y(t)!, and before the kernels see time point t its column is
# divided by its largest entry, m(t) = max_i of the log density. The kernels
# then see densities in (0, 1] with at least one 1 per column, whatever the
# size of the counts, and
#
#   log L = sum_t log scale(t) + sum_t m(t) - sum_t log y(t)!.
#
# The posteriors do not change under the column factors. Nor do the gradient
# and Hessian recursions, once the factors are held at their value at the
# evaluation point: d/dbeta [dens(i, t) / c(t)] = (dens(i, t) / c(t)) (y(t) -
# mu(i, t)) x, which is exactly what the kernels form from the scaled
# densities, so they return the derivatives of log L itself. log y! cancels
# from the scaled densities and is added back only to the log-likelihood.
#
# Internal calls go to the wrappers in kernels.R: the arguments were checked once,
# when the model was built.

# Per-sequence slices of the data and the design laid out for the linear
# predictor: X is (N T) x K, row (i, t) the covariates of state i at time
# t, so that X beta fills an N x T matrix. (The tall layout: BLAS forms the
# M step's X' W X from it far faster than from the wide one.)
# (`slices = FALSE` leaves out the sequences' design slices, for whoever
# cuts them when needed.)
# `family` is the count family's record (Poisson when NULL) and `aux` the
# layout of its own parameters (fit-family.R) over these time points.
make_model <- function(y, xdes, offset, miss, seqs, slices = TRUE, family = NULL,
                       aux = NULL, tr = NULL) {
  K <- dim(xdes)[1L]; N <- dim(xdes)[2L]
  y0 <- ifelse(miss, 0, y)
  model <- model_core(y0, miss, seqs, N, K, family, aux, tr)
  model$y <- y
  model$xdes <- xdes
  model$offset <- offset
  model$miss <- miss
  model$obs <- which(!miss)
  model$X <- t(matrix(xdes, nrow = K))
  model <- model_arrays(model, y0, offset)
  model$parts <- part_data(model$parts, y0, miss, if (slices) xdes)
  model
}

# What a model is without its design and without the vectors over the
# (state, time) pairs that are quick to form again: a block of a fit keeps
# this much between calls and model_arrays() completes it for one.
# y0: the counts with 0 at the missing ones.
model_core <- function(y0, miss, seqs, N, K, family = NULL, aux = NULL, tr = NULL) {
  N <- as.integer(N)
  if (is.null(family)) family <- family_poisson()
  parts <- lapply(seqs, function(s) list(idx = s, pairs = seq_pairs(s, N), T = length(s)))
  model <- list(
    seqs = seqs, N = N, K = K, T = length(y0), any_miss = any(miss),
    lgy = sum(lgamma(y0[!miss] + 1)),
    miss_pairs = which(rep(miss, each = N)),
    parts = parts,
    one_part = length(seqs) == 1L,
    family = family, aux = aux, Ka = if (is.null(aux)) 0L else aux$K,
    tr = tr
  )
  # (covariates on the chain: fit-chain.R)
  if (!is.null(tr)) model$chain_parts <- chain_parts(tr, parts)
  model
}

# The (state, time) pairs of the time points s. A sequence's time points are
# usually a run, and so are its pairs then: held as a run, they take no
# memory.
seq_pairs <- function(s, N) {
  n <- length(s)
  if (n && s[n] - s[1L] == n - 1L && !is.unsorted(s))
    return(seq.int((s[1L] - 1L) * N + 1L, length.out = N * n))
  rep((s - 1L) * N, each = N) + seq_len(N)
}

# The counts, the offsets and the family's parameter designs over the
# (state, time) pairs.
model_arrays <- function(model, y0, offset) {
  N <- model$N
  # (y0 N times each, as the rows of a matrix: faster than rep(each = N))
  Yrep <- matrix(y0, N, length(y0), byrow = TRUE)
  dim(Yrep) <- NULL
  model$Yrep <- Yrep
  model$offrep <- if (!is.null(offset) && any(offset != 0)) rep(offset, each = N)
  if (!is.null(model$aux))
    model$Z <- lapply(model$aux$parts, aux_pairs_design, N = N, T = model$T)
  model
}

# What the derivative recursions read of each sequence: its counts, where
# they are missing and (given xdes) its design slice.
part_data <- function(parts, y0, miss, xdes = NULL) {
  lapply(parts, function(p) {
    s <- p$idx
    p$y <- y0[s]
    p$miss <- as.integer(miss[s])
    if (!is.null(xdes)) p$xdes <- xdes[, , s, drop = FALSE]
    p
  })
}

# The coefficients the densities depend on: the regression's and the
# family's own (the chain's follow them).
dens_coefs <- function(model, coef) {
  n <- model$K + model$Ka
  if (length(coef) > n) coef[seq_len(n)] else coef
}

# Linear predictor over the (state, time) pairs, state fastest.
model_eta <- function(model, beta) {
  if (length(beta) > model$K) beta <- beta[seq_len(model$K)]
  eta <- model$X %*% beta
  dim(eta) <- NULL
  if (!is.null(model$offrep)) eta <- eta + model$offrep
  eta
}

# Means, column-scaled densities and the log column factors at a
# linear predictor; ld = y eta - mu may be passed when it is at hand. A
# missing count has density 1 in every state (factor 1). `bad` lists the
# observed time points at which every state has density exactly 0 (or an
# undefined one): no column factor can rescue those.
model_dens <- function(model, eta, mu = exp(eta), ld = model$Yrep * eta - mu) {
  N <- model$N; T <- model$T
  if (model$any_miss) ld[model$miss_pairs] <- 0
  if (N > 1L) {
    dim(ld) <- c(N, T)
    m <- ld[1L, ]
    for (i in 2:N) m <- pmax(m, ld[i, ])
  } else {
    m <- ld
  }
  bad <- which(!is.finite(m))
  if (length(bad)) m[bad] <- 0
  dens <- exp(ld - rep(m, each = N))
  dim(dens) <- NULL
  dim(ld) <- NULL
  list(eta = eta, mu = mu, ld = ld, dens = dens, logc = sum(m) - model$lgy, bad = bad)
}

# The evaluation at a coefficient vector (regression coefficients, then the
# family's own). For a family other than the Poisson, `derivs` also leaves
# the first and minus the second derivatives of the log density per pair
# (fit-family.R), 0 at the missing counts; ev_derivs() adds them later to
# an evaluation made without (a line search needs the likelihood alone).
eval_point <- function(model, beta, derivs = 2L) {
  fam <- model$family
  if (fam$analytic) return(model_dens(model, model_eta(model, beta)))
  eta <- model_eta(model, beta)
  mu <- exp(eta)
  a <- model_aux(model, beta)
  # A coefficient vector outside the family's range (a size that underflows
  # to 0, say) is no model: its densities are undefined, which the callers
  # see as impossible counts (a line search steps back from it).
  ld <- tryCatch(suppressWarnings(fam$logdens(model$Yrep, eta, mu, a)),
                 error = function(e) rep(NaN, length(eta)))
  ld[is.na(ld)] <- NaN
  ev <- model_dens(model, eta, mu, ld)
  ev$a <- a
  if (derivs > 0) ev_derivs(model, ev, derivs) else ev
}

# (order 1: the first derivatives, which the gradient needs; 2: the second
# ones too, for the M step)
ev_derivs <- function(model, ev, order = 2L) {
  fam <- model$family
  have <- if (!is.null(ev[["hlog"]])) 2L else if (!is.null(ev[["dlog"]])) 1L else 0L
  if (fam$analytic || have >= order) return(ev)
  n <- length(ev$eta)
  m <- length(fam$aux) + 1L
  dv <- tryCatch(suppressWarnings(fam$derivs(model$Yrep, ev$eta, ev$mu, ev$a, order = order)),
                 error = function(e) NULL)
  if (is.null(dv))
    dv <- list(d = matrix(NaN, n, m), h = if (order >= 2L) array(NaN, c(n, m, m)))
  capped <- attr(ev$a, "capped")
  zero_rows <- function(rows) {
    dv$d[rows, ] <<- 0
    if (!is.null(dv$h)) dv$h[rows, , ] <<- 0
  }
  if (model$any_miss) zero_rows(model$miss_pairs)
  for (p in names(capped)) {
    j <- 1L + match(p, fam$aux)
    dv$d[capped[[p]], j] <- 0
    if (!is.null(dv$h)) {
      dv$h[capped[[p]], j, ] <- 0
      dv$h[capped[[p]], , j] <- 0
    }
  }
  ev$dlog <- dv$d
  if (order >= 2L) ev$hlog <- dv$h
  ev
}

stop_zero_density <- function(bad) {
  stop(sprintf("the densities are 0 in every state at time point%s %s%s: the counts there are impossible under the current means",
               if (length(bad) > 1L) "s" else "",
               paste(utils::head(bad, 10L), collapse = ", "),
               if (length(bad) > 10L) ", ..." else ""), call. = FALSE)
}

# The (state, time) pairs of one sequence out of a vector over all of them
# (the whole vector for one sequence).
part_cols <- function(model, x, part) {
  if (model$one_part) x else x[part$pairs]
}

# ---- the kernels over one sequence ---------------------------------------------

k_loglik <- function(dens, tpm, delta, N, T) {
  sum(log(kern_getl(dens, tpm, delta, N, T)$scale))
}

k_estep <- function(dens, tpm, delta, N, T) {
  kern_recurse(dens, delta, tpm, 0, N, T)[c("scale", "post", "xi")]
}

# The unguarded forward and backward probabilities alone, for the filters
# and smoothers of a fitted series.
k_alpha <- function(dens, tpm, delta, N, T) {
  kern_afun(dens, delta, tpm, 0, T, N)$alpha
}

k_beta <- function(dens, tpm, N, T) {
  kern_bfun(dens, tpm, 0, T, N)
}

# Gradient recursion: scale factors and psi. P = N(N - 1) + K.
k_gradient <- function(dens, mu, part, tpm, delta, ddelta, dtpm, N, K, P) {
  r <- kern_getgl(dens, mu, part$y, part$miss, part$xdes, tpm, delta, ddelta,
                   N, part$T, K, P, dtpm)
  list(loglik = sum(log(r$scale)),
       gradient = psi_gradient(matrix(r$psi, N), r$scale[part$T]))
}

# Hessian recursion over one sequence. (The observed information is its
# exact negation, so the standard errors take it from here too.)
k_hessian <- function(dens, mu, part, tpm, delta, ddelta, dtpm, N, K, P,
                      d2delta = NULL) {
  if (is.null(d2delta)) d2delta <- double(N * P * P)
  r <- kern_gethgl(dens, mu, part$y, part$miss, part$xdes, tpm, delta, ddelta, d2delta,
                   N, part$T, K, P, dtpm)
  list(loglik = sum(log(r$scale)),
       gradient = psi_gradient(matrix(r$psi, N), r$scale[part$T]),
       matrix = matrix(r$hess, P, P))
}

# ---- the log-likelihood and its derivatives over all sequences ---------------

# A parameter value: tpm (N x N), beta (K), delta (N).
loglik_of <- function(model, par, ev = eval_point(model, par$beta)) {
  if (length(ev$bad)) return(-Inf)
  ll <- ev$logc
  N <- model$N
  if (!is.null(model$tr)) {
    chains <- model_chains(model, par$beta, par$delta)
    for (s in seq_along(model$parts)) {
      part <- model$parts[[s]]
      ll <- ll + ch_loglik(part_cols(model, ev$dens, part), chains[[s]], N, part$T)
    }
  } else {
    for (part in model$parts)
      ll <- ll + k_loglik(part_cols(model, ev$dens, part), par$tpm, par$delta,
                          N, part$T)
  }
  if (is.nan(ll)) -Inf else ll
}

# The derivative layout of the refinement: theta = (free transition
# probabilities, beta, free initial probabilities when delta is estimated).
# The initial probabilities ride in the regression block as coefficients
# whose covariates are all zero, so the kernels' parameter count stays
# N(N - 1) + K and their density derivatives are exactly 0; their
# derivatives enter through ddelta: delta(j) = theta_j for j < N and
# delta(N) = 1 - sum_j theta_j.
deriv_layout <- function(model, free_delta) {
  dims <- layout_dims(model$N, model$K, free_delta)
  c(dims, deriv_arrays(dims), list(parts = extend_parts(model$parts, dims)))
}

deriv_arrays <- function(lay) {
  N <- lay$N
  ddelta <- matrix(0, N, lay$P)
  if (lay$nd) {
    cols <- lay$nt + lay$nbeta + seq_len(lay$nd)
    ddelta[cbind(seq_len(lay$nd), cols)] <- 1
    ddelta[N, cols] <- -1
  }
  list(ddelta = ddelta, dtpm = kern_derivp(N, lay$P))
}

# The sequences' design slices with the all-zero covariates of the initial
# probabilities appended.
extend_parts <- function(parts, lay) {
  if (!lay$nd) return(parts)
  for (s in seq_along(parts)) {
    ext <- array(0, c(lay$K, lay$N, parts[[s]]$T))
    ext[seq_len(lay$nbeta), , ] <- parts[[s]]$xdes
    parts[[s]]$xdes <- ext
  }
  parts
}

# The dimensions of that layout alone, which is all the fit itself needs:
# the arrays are built where the blocks are.
# With covariates on the chain (`chain`) the transition probabilities are no
# parameters of their own: their coefficients are among the K.
layout_dims <- function(N, K, free_delta, chain = FALSE) {
  nd <- if (free_delta && N > 1L) N - 1L else 0L
  nt <- if (chain) 0L else N * (N - 1L)
  list(N = N, K = K + nd, P = nt + K + nd, nt = nt, nbeta = K, nd = nd)
}

derivs_of <- function(model, lay, par, what = c("hessian", "gradient"),
                      ev = eval_point(model, par$beta)) {
  what <- match.arg(what)
  if (length(ev$bad)) stop_zero_density(ev$bad)
  N <- lay$N
  ll <- ev$logc; g <- 0; m <- 0
  ddelta <- lay$ddelta
  d2delta <- NULL
  # a stationary delta moves with the transition matrix
  if (isTRUE(par$stationary)) {
    sd <- stationary_derivs(par$tpm, par$delta, lay$P, what == "hessian")
    ddelta <- sd$ddelta
    d2delta <- sd$d2delta
  }
  for (part in lay$parts) {
    dens <- part_cols(model, ev$dens, part)
    mu <- part_cols(model, ev$mu, part)
    r <- if (what == "gradient") {
      k_gradient(dens, mu, part, par$tpm, par$delta, ddelta, lay$dtpm, N, lay$K, lay$P)
    } else {
      k_hessian(dens, mu, part, par$tpm, par$delta, ddelta, lay$dtpm, N, lay$K, lay$P,
                d2delta)
    }
    ll <- ll + r$loglik
    g <- g + r$gradient
    if (what == "hessian") m <- m + r$matrix
  }
  list(loglik = ll, gradient = as.vector(g), matrix = if (what == "hessian") m)
}

# Means and posteriors of the fitted model, and the mean at a gap from its
# covariates where it has them.
posterior_all <- function(model, par, pairwise = TRUE) {
  N <- model$N
  ev <- eval_point(model, par$beta)
  mu <- matrix(ev$mu, N, model$T)
  post <- matrix(NA_real_, N, model$T)
  xi <- if (pairwise) vector("list", length(model$parts))
  chains <- if (!is.null(model$tr)) model_chains(model, par$beta, par$delta)
  for (s in seq_along(model$parts)) {
    part <- model$parts[[s]]
    dens <- part_cols(model, ev$dens, part)
    e <- if (is.null(chains)) k_estep(dens, par$tpm, par$delta, N, part$T)
         else ch_estep(dens, chains[[s]], N, part$T)
    post[, part$idx] <- e$post
    if (pairwise) xi[[s]] <- array(e$xi, c(N, N, max(part$T - 1L, 0L)))
  }
  mu[, model$nocov] <- NA
  list(mu = mu, post = post, xi = xi)
}
