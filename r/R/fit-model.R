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
# Internal calls go straight to the library: the arguments were checked once,
# when the model was built.

# Per-sequence slices of the data and the design laid out for the linear
# predictor: X is (N T) x K, row (i, t) the covariates of state i at time
# t, so that X beta fills an N x T matrix. (The tall layout: BLAS forms the
# M step's X' W X from it far faster than from the wide one.)
# (`slices = FALSE` leaves out the sequences' design slices, for whoever
# cuts them when needed.)
make_model <- function(y, xdes, offset, miss, seqs, slices = TRUE) {
  K <- dim(xdes)[1L]; N <- dim(xdes)[2L]; T <- length(y)
  y0 <- ifelse(miss, 0, y)
  parts <- lapply(seqs, function(s) list(
    idx = s,
    pairs = rep((s - 1L) * N, each = N) + seq_len(N),
    y = y0[s],
    miss = as.integer(miss[s]),
    xdes = if (slices) xdes[, , s, drop = FALSE],
    T = length(s)
  ))
  list(
    y = y, xdes = xdes, offset = offset, miss = miss, seqs = seqs,
    N = N, K = K, T = T, obs = which(!miss), any_miss = any(miss),
    X = t(matrix(xdes, nrow = K)),
    Yrep = rep(y0, each = N),
    offrep = if (any(offset != 0)) rep(offset, each = N) else NULL,
    lgy = sum(lgamma(y0[!miss] + 1)),
    miss_pairs = which(rep(miss, each = N)),
    parts = parts,
    one_part = length(seqs) == 1L
  )
}

# Linear predictor over the (state, time) pairs, state fastest.
model_eta <- function(model, beta) {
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

eval_point <- function(model, beta) model_dens(model, model_eta(model, beta))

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

# ---- direct kernel calls ------------------------------------------------------

k_loglik <- function(dens, tpm, delta, N, T) {
  r <- .C("getl_", dens, spare = 0, tpm, delta, N, T,
          phi = double(N), work = double(N), scale = double(T),
          NAOK = TRUE, PACKAGE = "tavrel")
  sum(log(r$scale))
}

k_estep <- function(dens, tpm, delta, N, T) {
  .C("recurse_", dens, delta, tpm, 0, N, T,
     work = double(N * N), scale = double(T),
     alpha = double(N * T), beta = double(N * T), post = double(N * T),
     xi = double(N * N * max(T - 1L, 0L)),
     NAOK = TRUE, PACKAGE = "tavrel")[c("scale", "post", "xi")]
}

# Gradient recursion: scale factors and psi. P = N(N - 1) + K.
k_gradient <- function(dens, mu, part, tpm, delta, ddelta, dtpm, N, K, P) {
  r <- .C("getgl_", dens, mu, part$y, part$miss, part$xdes, spare = 0, tpm, delta,
          ddelta, N, part$T, K, P, dtpm,
          d1dens = double(N * P), phi = double(N), work = double(N),
          psi = double(N * P), dwork = double(N * P), scale = double(part$T),
          NAOK = TRUE, PACKAGE = "tavrel")
  list(loglik = sum(log(r$scale)),
       gradient = psi_gradient(matrix(r$psi, N), r$scale[part$T]))
}

# Hessian recursion over one sequence. (The observed information is its
# exact negation, so the standard errors take it from here too.)
k_hessian <- function(dens, mu, part, tpm, delta, ddelta, dtpm, N, K, P,
                      d2delta = NULL) {
  zero <- double(N * P * P)
  if (is.null(d2delta)) d2delta <- zero
  r <- .C("gethgl_", dens, mu, part$y, part$miss, part$xdes, spare = 0, tpm, delta,
          ddelta, d2delta = d2delta, N, part$T, K, P, dtpm, d2tpm = 0,
          d1dens = double(N * P), d2dens = zero, phi = double(N), work = double(N),
          psi = double(N * P), omega = zero, dwork = double(N * P), d2work = zero,
          scale = double(part$T), hess = double(P * P), NAOK = TRUE, PACKAGE = "tavrel")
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
  for (part in model$parts)
    ll <- ll + k_loglik(part_cols(model, ev$dens, part), par$tpm, par$delta,
                        N, part$T)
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
  list(ddelta = ddelta, dtpm = dtpm_call(N, lay$P))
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
layout_dims <- function(N, K, free_delta) {
  nd <- if (free_delta && N > 1L) N - 1L else 0L
  list(N = N, K = K + nd, P = N * (N - 1L) + K + nd, nt = N * (N - 1L), nbeta = K, nd = nd)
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
  for (s in seq_along(model$parts)) {
    part <- model$parts[[s]]
    e <- k_estep(part_cols(model, ev$dens, part), par$tpm, par$delta, N, part$T)
    post[, part$idx] <- e$post
    if (pairwise) xi[[s]] <- array(e$xi, c(N, N, max(part$T - 1L, 0L)))
  }
  mu[, model$nocov] <- NA
  list(mu = mu, post = post, xi = xi)
}

# ---- parameter packing ---------------------------------------------------------

tpm_free <- function(tpm) {
  N <- nrow(tpm)
  if (N < 2L) return(numeric(0))
  as.vector(t(tpm[, -N, drop = FALSE]))
}

tpm_from_free <- function(free, N) {
  if (N < 2L) return(matrix(1, 1L, 1L))
  m <- matrix(free, nrow = N, ncol = N - 1L, byrow = TRUE)
  cbind(m, pmax(1 - rowSums(m), 0))
}

pack_par <- function(par, lay) {
  c(tpm_free(par$tpm), par$beta, if (lay$nd) par$delta[-lay$N])
}

unpack_par <- function(x, lay, delta) {
  N <- lay$N
  d <- if (lay$nd) {
    v <- x[lay$nt + lay$nbeta + seq_len(lay$nd)]
    c(v, max(1 - sum(v), 0))
  } else delta
  list(tpm = tpm_from_free(x[seq_len(lay$nt)], N),
       beta = x[lay$nt + seq_len(lay$nbeta)], delta = d)
}

# The probability vectors inside theta: each transition row, then delta
# when it is estimated, as the positions in theta of their entries 1..N-1
# (the N-th being one minus their sum).
prob_blocks <- function(lay) {
  N <- lay$N
  if (N < 2L) return(list())
  b <- lapply(seq_len(N), function(i) (i - 1L) * (N - 1L) + seq_len(N - 1L))
  if (lay$nd) b <- c(b, list(lay$nt + lay$nbeta + seq_len(lay$nd)))
  b
}

# The whole probability vector of a block: its free entries and the last.
block_probs <- function(x, b) c(x[b], 1 - sum(x[b]))

# ---- the stationary initial distribution ---------------------------------------
#
# delta A = delta with delta 1 = 1 is delta M = 1' for M = I - A + 1 1', so
# delta = 1' M^-1, unique while the chain has one closed class. Each free
# transition probability theta_p = A(i, j), j < N, enters A linearly, with
# dA/dtheta_p = e_i (e_j - e_N)', so dM = -dA and, from delta M = 1',
#
#   d delta / d theta_p = delta dA_p M^-1 = delta_i (m_j - m_N),
#
# m_j the rows of M^-1; differentiating once more (d2A = 0),
#
#   d2 delta / d theta_p d theta_q = (d delta_p dA_q + d delta_q dA_p) M^-1.
#
# These go to the derivative kernels as ddelta and d2delta, which makes
# their gradient and Hessian those of the likelihood with delta tied to A.

stationary_dist <- function(tpm) {
  N <- nrow(tpm)
  if (N == 1L) return(1)
  M <- diag(N) - tpm + 1
  d <- tryCatch(solve(t(M), rep(1, N)), error = function(e) NULL)
  if (is.null(d) || !all(is.finite(d))) {
    # several closed classes: any stationary distribution, from the null
    # space of I - A'
    s <- svd(diag(N) - t(tpm))
    d <- abs(s$v[, N])
  }
  d <- pmax(d, 0)
  d / sum(d)
}

# The inverse of M at tpm, NULL where the stationary distribution is not
# unique.
stationary_minv <- function(tpm) {
  N <- nrow(tpm)
  tryCatch(solve(diag(N) - tpm + 1), error = function(e) NULL)
}

# ddelta (N x P) and, when `second`, d2delta (N x P x P) of the stationary
# distribution delta of tpm over a layout with P parameters, the transition
# block first.
stationary_derivs <- function(tpm, delta, P, second = FALSE) {
  N <- nrow(tpm)
  nt <- N * (N - 1L)
  dd <- matrix(0, N, P)
  d2 <- if (second) array(0, c(N, P, P))
  if (N < 2L) return(list(ddelta = dd, d2delta = d2))
  Minv <- stationary_minv(tpm)
  if (is.null(Minv)) return(list(ddelta = dd + NaN, d2delta = if (second) d2 + NaN))
  # R[l, ] = m_l - m_N, l < N; theta_p is row k(p), column l(p)
  R <- Minv[-N, , drop = FALSE] - rep(Minv[N, ], each = N - 1L)
  kp <- rep(seq_len(N), each = N - 1L)
  lp <- rep(seq_len(N - 1L), N)
  D <- delta[kp] * R[lp, , drop = FALSE]         # nt x N, row p = d delta / d theta_p
  dd[, seq_len(nt)] <- t(D)
  if (second) {
    A1 <- D[, kp, drop = FALSE]                   # A1[p, q] = d delta_{k(q)} / d theta_p
    for (i in seq_len(N)) {
      T1 <- A1 * rep(R[lp, i], each = nt)        # column q scaled by R[l(q), i]
      d2[i, seq_len(nt), seq_len(nt)] <- T1 + t(T1)
    }
  }
  list(ddelta = dd, d2delta = d2)
}

# The parameters of a model with the stationary initial distribution in
# place of whatever delta they carry: what the blocks evaluate.
stationary_par <- function(par) {
  par$delta <- stationary_dist(par$tpm)
  par$stationary <- TRUE
  par
}

# ---- fixed parameters ------------------------------------------------------------
#
# `fixed` is a named numeric vector: "tpm[i,j]" for any entry of the
# transition matrix (the last column too) and the coefficient names; or a
# list with a matrix `tpm` (NA where free) and a named vector
# `coefficients`. Inside the fit it is a list with the matrix tpm and the
# vector beta, NA where free, plus whether every one of them is fixed. A
# row with every entry but one fixed is fixed whole, the last entry taking
# the rest; the free entries of any other row share the mass the fixed ones
# leave, in the proportions the data give them (the constrained EM update
# and the Newton steps both keep the row's sum over its free entries).

check_fixed <- function(fixed, N, coef_names) {
  if (is.null(fixed)) return(NULL)
  K <- length(coef_names)
  tpm <- matrix(NA_real_, N, N)
  beta <- rep(NA_real_, K)
  tpm_name <- function(i, j) sprintf("tpm[%d,%d]", i, j)
  all_tpm <- as.vector(t(outer(seq_len(N), seq_len(N), tpm_name)))
  if (is.list(fixed) && !is.data.frame(fixed)) {
    nm <- names(fixed)
    if (length(fixed) && (is.null(nm) || any(!nzchar(nm))))
      stop_arg("every entry of the list `fixed` must be named: tpm and/or coefficients")
    unknown <- setdiff(nm, c("tpm", "coefficients"))
    if (length(unknown))
      stop_arg("unknown `fixed` entr%s: %s; the list `fixed` has tpm and/or coefficients",
               if (length(unknown) == 1L) "y" else "ies", paste(sQuote(unknown, FALSE), collapse = ", "))
    v <- numeric(0)
    if (!is.null(fixed$tpm)) {
      m <- fixed$tpm
      if (!(is.numeric(m) || is.logical(m)) || !identical(dim(m), c(N, N)))
        stop_arg("`fixed$tpm` must be a %d x %d matrix with NA for the free entries, got %s",
                 N, N, describe_value(m))
      keep <- as.vector(t(!is.na(m)))
      v <- stats::setNames(as.double(as.vector(t(m)))[keep], all_tpm[keep])
    }
    if (!is.null(fixed$coefficients)) {
      cf <- fixed$coefficients
      if (!is.numeric(cf) || is.null(names(cf)) || any(!nzchar(names(cf))))
        stop_arg("`fixed$coefficients` must be a named numeric vector, got %s", describe_value(cf))
      v <- c(v, cf)
    }
    fixed <- v
  } else if (!is.numeric(fixed) || is.null(names(fixed)) || any(!nzchar(names(fixed)))) {
    stop_arg("`fixed` must be a named numeric vector such as c(\"tpm[1,2]\" = 0.05, x = 0.3), or a list with tpm and coefficients, got %s",
             describe_value(fixed))
  }
  if (!length(fixed)) return(NULL)
  nm <- gsub(" ", "", names(fixed), fixed = TRUE)
  if (anyDuplicated(nm))
    stop_arg("`fixed` names %s more than once", sQuote(nm[duplicated(nm)][1L], FALSE))
  is_tpm <- nm %in% all_tpm
  is_coef <- nm %in% coef_names
  bad <- !is_tpm & !is_coef
  if (any(bad))
    stop_arg("`fixed` names no parameter of the model: %s; the parameters are %s and the transition probabilities tpm[i,j], i, j in 1..%d",
             paste(sQuote(names(fixed)[bad], FALSE), collapse = ", "),
             paste(coef_names, collapse = ", "), N)
  val <- as.double(fixed)
  if (any(!is.finite(val[is_coef])))
    stop_arg("fixed coefficients must be finite: %s",
             paste(sQuote(nm[is_coef & !is.finite(val)], FALSE), collapse = ", "))
  beta[match(nm[is_coef], coef_names)] <- val[is_coef]
  pos <- match(nm[is_tpm], all_tpm)
  tv <- val[is_tpm]
  if (any(!is.finite(tv) | tv < 0 | tv > 1))
    stop_arg("fixed transition probabilities must lie in [0, 1]: %s",
             paste(sQuote(nm[is_tpm][!is.finite(tv) | tv < 0 | tv > 1], FALSE), collapse = ", "))
  tpm[cbind((pos - 1L) %/% N + 1L, (pos - 1L) %% N + 1L)] <- tv
  if (N == 1L && !is.na(tpm[1L, 1L]) && tpm[1L, 1L] != 1)
    stop_arg("with one state `tpm[1,1]` is 1, got %s", format(tpm[1L, 1L]))
  for (i in seq_len(N)) {
    f <- !is.na(tpm[i, ])
    if (!any(f)) next
    s <- sum(tpm[i, f])
    if (s > 1 + 1e-8)
      stop_arg("the fixed transition probabilities of row %d sum to %s, more than 1", i, format(s))
    if (all(f) && abs(s - 1) > 1e-8)
      stop_arg("every transition probability of row %d is fixed, but they sum to %s, not 1", i, format(s))
    if (sum(!f) == 1L) tpm[i, !f] <- max(1 - s, 0)
    else if (!all(f) && s >= 1 - 1e-12) tpm[i, !f] <- 0
  }
  list(tpm = tpm, beta = beta, all = !anyNA(tpm) && !anyNA(beta))
}

# par with the fixed values in place and each row's free entries scaled to
# the mass the fixed ones leave (shared equally where they have none).
fix_par <- function(par, fx) {
  if (is.null(fx)) return(par)
  f <- !is.na(fx$beta)
  par$beta[f] <- fx$beta[f]
  N <- nrow(fx$tpm)
  for (i in seq_len(N)) {
    fr <- is.na(fx$tpm[i, ])
    if (all(fr)) next
    row <- par$tpm[i, ]
    row[!fr] <- fx$tpm[i, !fr]
    if (any(fr)) {
      rest <- 1 - sum(row[!fr])
      s <- sum(row[fr])
      row[fr] <- if (s > 0) row[fr] * (rest / s) else rest / sum(fr)
    }
    par$tpm[i, ] <- row
  }
  par
}

# The fixed parameters in a derivative layout: `held` per probability
# block as the refinement holds its entries (a fixed entry j < N keeps
# theta_j, a fixed entry N the sum of the row's free entries: the same
# linear constraints as an entry held at 0), and the fixed coefficients as
# positions in theta.
fixed_layout <- function(fx, lay, blocks) {
  if (is.null(fx)) return(NULL)
  N <- lay$N
  held <- lapply(seq_along(blocks), function(r)
    if (r <= N) !is.na(fx$tpm[r, ]) else rep(FALSE, N))
  coords <- rep(FALSE, lay$P)
  coords[lay$nt + which(!is.na(fx$beta))] <- TRUE
  list(held = held, coords = coords)
}

or_held <- function(a, b) if (is.null(b)) a else mapply(`|`, a, b, SIMPLIFY = FALSE)

# A basis of free directions without those that move a fixed coefficient.
drop_fixed <- function(Z, fl) {
  if (is.null(fl) || !any(fl$coords)) return(Z)
  Z[, colSums(Z[fl$coords, , drop = FALSE] != 0) == 0, drop = FALSE]
}

# The M step's statistics with the fixed coefficients out of the Newton
# step: no score, and an information that leaves them alone.
fixed_stats <- function(st, fx) {
  if (is.null(fx) || !any(f <- !is.na(fx$beta))) return(st)
  if (!is.null(st$score)) st$score[f] <- 0
  if (!is.null(st$info)) {
    st$info[f, ] <- 0
    st$info[, f] <- 0
    st$info[cbind(which(f), which(f))] <- 1
  }
  st
}

# theta with the fixed values in place (see fix_par).
fix_x <- function(x, lay, fx) {
  if (is.null(fx)) return(x)
  pack_par(fix_par(unpack_par(x, lay, rep(1 / lay$N, lay$N)), fx), lay)
}
