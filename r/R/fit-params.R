# The parameters of the fit as the optimisers see them: theta packed from
# and unpacked into (tpm, beta, delta), the probability blocks inside it,
# the stationary initial distribution with its derivatives, and the fixed
# parameters. Nothing here calls the library; fit-model.R evaluates the
# model at these values.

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
  c(if (lay$nt) tpm_free(par$tpm), par$beta, if (lay$nd) par$delta[-lay$N])
}

unpack_par <- function(x, lay, delta) {
  N <- lay$N
  d <- if (lay$nd) {
    v <- x[lay$nt + lay$nbeta + seq_len(lay$nd)]
    c(v, max(1 - sum(v), 0))
  } else delta
  # (with covariates on the chain, the matrices come from the coefficients)
  list(tpm = if (lay$nt || N < 2L) tpm_from_free(x[seq_len(lay$nt)], N),
       beta = x[lay$nt + seq_len(lay$nbeta)], delta = d)
}

# The probability vectors inside theta: each transition row, then delta
# when it is estimated, as the positions in theta of their entries 1..N-1
# (the N-th being one minus their sum).
prob_blocks <- function(lay) {
  N <- lay$N
  if (N < 2L) return(list())
  b <- if (lay$nt) lapply(seq_len(N), function(i) (i - 1L) * (N - 1L) + seq_len(N - 1L))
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
    if (lay$nt && r <= N) !is.na(fx$tpm[r, ]) else rep(FALSE, N))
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
