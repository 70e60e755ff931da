# Covariates on the chain: the transition probabilities and the initial
# distribution as multinomial logits.
#
# Row i of the matrix of the step from time t - 1 to time t is a logit in
# the covariates z_t of time t (row t of the transition design), the
# diagonal entry the reference:
#
#   tpm_t(i, j) = exp(z_t' g_ij) / (1 + sum_{k != i} exp(z_t' g_ik)),  j != i,
#   tpm_t(i, i) = 1 / (1 + sum_{k != i} exp(z_t' g_ik)),
#
# so the covariates of a sequence's first time point never enter its chain.
# The initial distribution of sequence s is a logit in its covariates w_s,
# state 1 the reference: delta_s(j) = exp(w_s' h_j) / (1 + sum_{k > 1}
# exp(w_s' h_k)). With an intercept alone either one is the constant model,
# reparametrised.
#
# The coefficients follow the regression's and the family's own in the
# coefficient vector: the g_ij pair by pair (i = 1..N, then j != i in
# increasing order), the L columns of the design within a pair, then the
# h_j (j = 2..N), the columns of the initial design within each. The
# expected complete-data log-likelihood separates, so the M step's
# statistics of the chain are those of one weighted multinomial logistic
# regression per transition row, and one for the initial state: each
# step's pairwise posteriors are the counts of its row's outcomes.
#
# A sequence whose transition covariates are the same at every step has one
# matrix and goes to the library's recursions; a sequence whose matrices
# vary goes to the package's own (tavrelvary, vary-kernels.R), which give
# the library's bits whenever the matrices are equal.

# ---- the layout of the chain's coefficients --------------------------------------

# The chain's layout over the whole series: the transition design Z (T x L,
# row t for the step into time t) and the initial design W (one row per
# sequence), or NULL for a model without either. `at` is the position in the
# coefficient vector after which the chain's coefficients come.
chain_layout <- function(N, Z, W, at) {
  L <- ncol(Z)
  pairs <- chain_pairs(N)
  tnames <- if (nrow(pairs)) as.vector(t(outer(sprintf("tr[%d,%d]", pairs[, 1L], pairs[, 2L]),
                                              colnames(Z), paste, sep = ":")))
  Lw <- if (is.null(W)) 0L else ncol(W)
  inames <- if (Lw && N > 1L) as.vector(t(outer(sprintf("init[%d]", 2:N), colnames(W),
                                                paste, sep = ":")))
  Kt <- nrow(pairs) * L
  Ki <- if (Lw) (N - 1L) * Lw else 0L
  list(N = N, L = L, Z = Z, Lw = Lw, W = W, pairs = pairs, at = at, Kt = Kt, Ki = Ki,
       K = Kt + Ki, names = c(tnames, inames), cols = colnames(Z),
       init_cols = if (Lw) colnames(W))
}

chain_K <- function(tr) if (is.null(tr)) 0L else tr$K

# The design's column sums over the steps of each sequence (a row per
# sequence with steps, in their order) and, from them, its means over all
# the steps: summed sequence by sequence, so that a panel read from shards,
# which hold whole sequences, gives the same bits as one data frame.
chain_step_sums <- function(Z, seqs) {
  n <- pmax(lengths(seqs) - 1L, 0L)
  if (!sum(n)) return(Z[0L, , drop = FALSE])
  steps <- unlist(lapply(seqs, function(s) s[-1L]), use.names = FALSE)
  rowsum(Z[steps, , drop = FALSE], rep(seq_along(seqs), n), reorder = FALSE)
}

chain_zbar <- function(sums, nsteps, Z) {
  if (nsteps) colSums(sums) / nsteps else Z[1L, ]
}

# The steps of the whole series (counted over the shards for a fit from
# them).
chain_nsteps <- function(tr) {
  if (!is.null(tr$steps)) length(tr$steps) else if (is.null(tr$nsteps)) 0L else as.integer(tr$nsteps)
}

# The (from, to) pairs that carry coefficients, in their order.
chain_pairs <- function(N) {
  if (N < 2L) return(matrix(integer(0), 0L, 2L))
  p <- do.call(rbind, lapply(seq_len(N), function(i) cbind(i, setdiff(seq_len(N), i))))
  dimnames(p) <- NULL
  p
}

# The layout restricted to some time points (idx) and sequences (seq_ids).
chain_slice <- function(tr, idx, seq_ids = NULL) {
  if (is.null(tr)) return(NULL)
  tr$Z <- tr$Z[idx, , drop = FALSE]
  # (the steps index the whole series)
  tr$steps <- tr$zmax <- NULL
  if (tr$Lw && !is.null(seq_ids)) tr$W <- tr$W[seq_ids, , drop = FALSE]
  tr
}

# The chain's coefficients in a coefficient vector: G (L x pairs), H (Lw x
# N - 1).
chain_coefs <- function(tr, coef) {
  g <- coef[tr$at + seq_len(tr$Kt)]
  h <- coef[tr$at + tr$Kt + seq_len(tr$Ki)]
  list(G = matrix(g, tr$L, nrow(tr$pairs)),
       H = if (tr$Lw) matrix(h, tr$Lw, tr$N - 1L))
}

# ---- probabilities ----------------------------------------------------------------

# The transition matrices at the design rows Z (n x L): an N x N x n array.
# Each row's logits are shifted by their largest value (or 0, the
# reference's) before exponentiation, so that no logit overflows.
chain_matrices <- function(Z, G, N) {
  if (!is.matrix(Z)) Z <- as.matrix(Z)
  vary_logit_tpm(Z, G, N)
}

# The largest of each row of e and 0 (the reference's logit).
row_top <- function(e) {
  m <- pmax(e[, 1L], 0)
  for (k in seq_len(ncol(e))[-1L]) m <- pmax(m, e[, k])
  m
}

# The initial distributions at the design rows W (n x Lw): an N x n matrix.
chain_initial <- function(W, H, N) {
  e <- cbind(0, W %*% H)
  m <- apply(e, 1L, max)
  p <- exp(e - m)
  t(p / rowSums(p))
}

# The matrix at the design's column means over the steps (the transition
# matrix a summary shows), or at a given row z.
chain_mean_tpm <- function(tr, coef, z = tr$zbar) {
  cf <- chain_coefs(tr, coef)
  matrix(chain_matrices(matrix(z, 1L), cf$G, tr$N), tr$N, tr$N)
}

# ---- the chain of every sequence of a model ------------------------------------

# Per sequence (part) of a model: the rows of Z of its steps, and whether
# they are all one row (then one matrix serves the whole sequence).
chain_parts <- function(tr, parts) {
  lapply(parts, function(p) {
    steps <- p$idx[-1L]
    const <- length(steps) <= 1L || {
      Zs <- tr$Z[steps, , drop = FALSE]
      all(vapply(seq_len(ncol(Zs)), function(l) all(Zs[, l] == Zs[1L, l]), NA))
    }
    list(steps = steps, const = const)
  })
}

# The chain of every part at the coefficient vector coef: its matrix (N x N)
# or matrices (N x N x (T_s - 1), slab s the step into time s + 1), and its
# initial distribution (delta when there is no initial design).
model_chains <- function(model, coef, delta) {
  tr <- model$tr
  N <- model$N
  cf <- chain_coefs(tr, coef)
  cp <- model$chain_parts
  rows <- unlist(lapply(cp, function(c) if (c$const) c$steps[1L] else c$steps))
  rows <- rows[!is.na(rows)]
  A <- if (length(rows)) chain_matrices(tr$Z[rows, , drop = FALSE], cf$G, N)
  D <- if (tr$Lw) chain_initial(tr$W, cf$H, N)
  at <- 0L
  lapply(seq_along(cp), function(s) {
    c <- cp[[s]]
    n <- if (c$const) min(length(c$steps), 1L) else length(c$steps)
    tpm <- if (n == 0L) diag(N) else if (c$const) matrix(A[, , at + 1L], N, N)
           else A[, , at + seq_len(n), drop = FALSE]
    at <<- at + n
    list(tpm = tpm, vary = !c$const, delta = if (tr$Lw) D[, s] else delta)
  })
}

# The kernels over one part with its chain ch.
ch_loglik <- function(dens, ch, N, T) {
  sc <- if (ch$vary) vary_forward(dens, ch$tpm, ch$delta, N, T)$scale
        else kern_getl(dens, ch$tpm, ch$delta, N, T)$scale
  sum(log(sc))
}

ch_estep <- function(dens, ch, N, T) {
  r <- if (ch$vary) vary_recurse(dens, ch$delta, ch$tpm, 0, N, T)
       else kern_recurse(dens, ch$delta, ch$tpm, 0, N, T)
  r[c("scale", "post", "xi", "beta")]
}

ch_alpha <- function(dens, ch, N, T) {
  if (ch$vary) vary_afun(dens, ch$delta, ch$tpm, 0, T, N)$alpha
  else kern_afun(dens, ch$delta, ch$tpm, 0, T, N)$alpha
}

ch_beta <- function(dens, ch, N, T) {
  if (ch$vary) vary_bfun(dens, ch$tpm, 0, T, N) else kern_bfun(dens, ch$tpm, 0, T, N)
}

# ---- the M step's statistics ----------------------------------------------------

# What an expectation pass leaves for the chain's M step: the transition
# counts as the columns of C (N^2 x m, entry (i, j) at i + N (j - 1), the
# layout of xi) with their design rows Zc (one row per step of a varying
# sequence, one per constant sequence with its steps' counts summed), and
# the first-state posteriors F (sequences x N).
chain_counts <- function(model, es) {
  N <- model$N
  cp <- model$chain_parts
  Zr <- list(); Cr <- list()
  for (s in seq_along(cp)) {
    X <- es[[s]]$xi
    n <- length(cp[[s]]$steps)
    if (n < 1L) next
    dim(X) <- c(N * N, n)
    if (cp[[s]]$const) {
      Cr[[length(Cr) + 1L]] <- rowSums(X)
      Zr[[length(Zr) + 1L]] <- model$tr$Z[cp[[s]]$steps[1L], , drop = FALSE]
    } else {
      Cr[[length(Cr) + 1L]] <- X
      Zr[[length(Zr) + 1L]] <- model$tr$Z[cp[[s]]$steps, , drop = FALSE]
    }
  }
  L <- model$tr$L
  one <- length(Cr) == 1L
  list(Z = if (one) Zr[[1L]] else if (length(Zr)) do.call(rbind, Zr) else matrix(0, 0L, L),
       C = if (one) Cr[[1L]] else if (length(Cr)) do.call(cbind, Cr) else matrix(0, N * N, 0L),
       F = do.call(rbind, lapply(es, function(e) e$post[seq_len(N)])))
}

# The chain's part of the expected complete-data log-likelihood at coef
# under the counts tc, with its score and information (minus its Hessian)
# when `full`.
# (`full` TRUE for the score and information, "score" for the score alone,
# FALSE for the objective alone)
chain_stats <- function(model, tc, coef, full = TRUE) {
  tr <- model$tr
  N <- tr$N
  cf <- chain_coefs(tr, coef)
  q <- 0
  score <- numeric(tr$K)
  with_info <- isTRUE(full)
  info <- if (with_info) matrix(0, tr$K, tr$K)
  if (N > 1L && nrow(tc$Z)) {
    r <- vary_logit_stats(tc$Z, cf$G, tc$C, N, if (isFALSE(full)) 0L else if (with_info) 2L else 1L)
    q <- r$q
    pos <- seq_len(tr$Kt)
    score[pos] <- r$score
    if (with_info) info[pos, pos] <- r$info
  }
  if (tr$Lw && N > 1L) {
    E <- tr$W %*% cf$H
    r <- logit_row_stats(tr$W, E, tc$F[, -1L, drop = FALSE], tc$F[, 1L], full)
    q <- q + r$q
    if (!isFALSE(full)) {
      pos <- tr$Kt + seq_len(tr$Ki)
      score[pos] <- r$score
      if (with_info) info[pos, pos] <- r$info
    }
  }
  if (isFALSE(full)) return(list(q = q))
  list(q = q, score = score, info = info)
}

# One multinomial logit with a reference outcome: design X (n x L), the
# logits E (n x m) of the m other outcomes, their counts Y (n x m) and the
# reference's y0. Q = sum Y log p + y0 log p0, the score X'(Y - w p) and the
# information blocks X' diag(w p_j (1[j = k] - p_k)) X, w the row totals.
logit_row_stats <- function(X, E, Y, y0, full) {
  m <- ncol(E)
  L <- ncol(X)
  top <- row_top(E)
  num <- exp(E - top)
  den <- exp(-top) + rowSums(num)
  lden <- log(den) + top
  w <- y0 + rowSums(Y)
  # (the log-probabilities are finite, so a count of 0 contributes 0)
  q <- -sum(y0 * lden) + sum(Y * (E - lden))
  if (isFALSE(full)) return(list(q = q))
  p <- num / den
  score <- as.vector(crossprod(X, Y - w * p))
  if (identical(full, "score")) return(list(q = q, score = score))
  info <- matrix(0, m * L, m * L)
  for (j in seq_len(m)) for (k in j:m) {
    v <- w * p[, j] * ((j == k) - p[, k])
    blk <- crossprod(X * v, X)
    a <- (j - 1L) * L + seq_len(L)
    b <- (k - 1L) * L + seq_len(L)
    info[a, b] <- blk
    if (k != j) info[b, a] <- t(blk)
  }
  list(q = q, score = score, info = info)
}

# ---- starts ---------------------------------------------------------------------

# Chain coefficients that reproduce a constant transition matrix (and
# initial distribution) as closely as the designs allow: each logit
# log(tpm(i, j) / tpm(i, i)) as the least-squares fit of a constant on the
# design's columns (the intercept alone where there is one).
chain_start_coefs <- function(tr, tpm, delta) {
  N <- tr$N
  tpm <- pmax(tpm, 1e-6)
  tpm <- tpm / rowSums(tpm)
  const_fit <- function(X, v) {
    rows <- X[seq_len(min(nrow(X), 2000L)), , drop = FALSE]
    cf <- qr.coef(qr(rows), matrix(v, nrow(rows), length(v), byrow = TRUE))
    cf[is.na(cf)] <- 0
    cf
  }
  g <- if (nrow(tr$pairs)) {
    lg <- log(tpm[tr$pairs] / tpm[cbind(tr$pairs[, 1L], tr$pairs[, 1L])])
    as.vector(const_fit(tr$Z, lg))
  }
  h <- if (tr$Lw && N > 1L) {
    d <- pmax(delta, 1e-6)
    as.vector(const_fit(tr$W, log(d[-1L] / d[1L])))
  }
  c(g, h)
}

# ---- the matrices with their standard errors --------------------------------------

# The transition matrices at the design rows Z (n x L) with the delta
# method's standard errors from V, the covariance of the coefficient vector
# (NA where V is): an N x N x n array of probabilities `p` and of standard
# errors `se` on the probability scale, `se_logit` on the logit scale. With
# p_i the row of from-state i, dp_ij / dg_ik = p_ij (1[j = k] - p_ik) z for
# k != i (the diagonal's logit being 0).
# `held`: the coefficients held at infinity (logical, over the coefficient
# vector), known for the purpose: they add no variance.
chain_tpm_se <- function(tr, coef, V, Z, held = NULL) {
  N <- tr$N; L <- tr$L; n <- nrow(Z)
  if (any(held)) {
    h <- which(as.logical(held))
    V[h, ] <- 0
    V[, h] <- 0
  }
  cf <- chain_coefs(tr, coef)
  A <- chain_matrices(Z, cf$G, N)
  se <- array(NA_real_, dim(A))
  for (i in seq_len(if (N > 1L) N else 0L)) {
    js <- setdiff(seq_len(N), i)
    pos <- tr$at + ((i - 1L) * (N - 1L)) * L + seq_len((N - 1L) * L)
    Vi <- V[pos, pos, drop = FALSE]
    for (r in seq_len(n)) {
      p <- A[i, , r]
      J <- matrix(0, N, (N - 1L) * L)
      for (k in seq_along(js)) {
        d <- p * ((seq_len(N) == js[k]) - p[js[k]])
        J[, (k - 1L) * L + seq_len(L)] <- outer(d, Z[r, ])
      }
      se[i, , r] <- sqrt(pmax(rowSums((J %*% Vi) * J), 0))
    }
  }
  list(p = A, se = se, se_logit = se / (A * (1 - A)))
}

# Whether every logit can be constant: the constant lies in the column space
# of the transition design at the steps (and of the initial design).
chain_nests_constant <- function(tr) {
  spans <- function(X) {
    if (!nrow(X)) return(TRUE)
    qr(cbind(1, X))$rank == qr(X)$rank
  }
  # (a fit from shards has worked it out over them)
  if (!is.null(tr$nests)) return(tr$nests)
  spans(tr$Z[tr$steps, , drop = FALSE]) && (!tr$Lw || spans(tr$W))
}

# `fixed` without the chain's coefficients, for the fit without the chain.
drop_chain_fixed <- function(fixed) {
  chain_name <- function(n) grepl("^(tr|init)\\[", gsub(" ", "", n))
  if (is.null(fixed)) return(NULL)
  if (is.list(fixed) && !is.data.frame(fixed)) {
    if (!is.null(fixed$coefficients))
      fixed$coefficients <- fixed$coefficients[!chain_name(names(fixed$coefficients))]
    return(fixed)
  }
  fixed[!chain_name(names(fixed))]
}

# The chain's coefficients that the fit has sent toward infinity, where the
# likelihood no longer changes with them: all those of a pair whose
# probability is 0 (below 1e-10) at every step, and any whose standard error
# from V is vague beyond use (above 50 on the logit scale per standard
# deviation of its column, per unit for a constant one). A logical vector
# over the chain's coefficients.
chain_infinite <- function(tr, coef, V = NULL) {
  out <- logical(tr$K)
  if (!chain_nsteps(tr)) return(out)
  # (a fit from shards has the designs there, and their spread here)
  top <- if (is.function(tr$pair_max)) tr$pair_max(coef) else {
    Zs <- tr$Z[tr$steps, , drop = FALSE]
    A <- chain_matrices(Zs, chain_coefs(tr, coef)$G, tr$N)
    vapply(seq_len(nrow(tr$pairs)), function(k) max(A[tr$pairs[k, 1L], tr$pairs[k, 2L], ]), 0)
  }
  for (k in seq_len(nrow(tr$pairs)))
    if (top[k] < 1e-10) out[(k - 1L) * tr$L + seq_len(tr$L)] <- TRUE
  out <- out | chain_runaway(tr, coef)[tr$at + seq_len(tr$K)]
  if (!is.null(V)) {
    sc <- if (!is.null(tr$zsd)) tr$zsd else apply(Zs, 2L, stats::sd)
    sc[!(sc > 0)] <- 1
    se <- sqrt(pmax(diag(V)[tr$at + seq_len(tr$Kt)], 0))
    out[seq_len(tr$Kt)] <- out[seq_len(tr$Kt)] | (!is.na(se) & se * rep(sc, nrow(tr$pairs)) > 50)
  }
  out
}

# Coordinates (of a layout whose chain coefficients start after nt + at)
# of the chain's coefficients gone beyond any finite use: one whose term
# alone moves a logit by more than 20 at some step (a factor of e^20 in
# the odds) is at infinity for every purpose the data can tell.
chain_runaway <- function(tr, coef, nt = 0L, P = length(coef) + nt) {
  out <- logical(P)
  if (!chain_nsteps(tr) || !tr$Kt) return(out)
  g <- coef[tr$at + seq_len(tr$Kt)]
  out[nt + tr$at + seq_len(tr$Kt)] <- abs(g) * rep(tr$zmax, nrow(tr$pairs)) > 20
  out
}
