# How the fit uses a count family (a record of family-*.R): the layout of
# the family's own parameters, their values over the (state, time) pairs,
# and the M step's statistics.
#
# A family's own parameters (a negative binomial size, a zero-inflation
# probability) are linear predictors on their link scale: per state by
# default, or one shared by every state, each with the columns of its own
# design over the time points (an intercept unless the family has a formula
# for it). Their coefficients follow the regression coefficients in the
# fit's coefficient vector, so that EM, the refinements and the standard
# errors see one block of coefficients whatever the family.

# The family's parameters: per parameter its design over the time points
# (z, T x q, NULL for an intercept), whether it is shared, its coefficients'
# positions within the family block and names. `zdes` holds the designs of
# the parameters that have a formula.
aux_layout <- function(family, N, zdes = list()) {
  parts <- list()
  nm <- character(0)
  at <- 0L
  for (p in family$aux) {
    z <- zdes[[p]]
    shared <- identical(family$settings[[p]], "shared")
    ns <- if (shared) 1L else N
    cols <- if (is.null(z)) "(Intercept)" else colnames(z)
    base <- sprintf("%s(%s)", family$links[[p]], p)
    one <- ifelse(cols == "(Intercept)", base, paste0(base, ":", cols))
    names_p <- if (shared) one else
      as.vector(t(outer(seq_len(ns), one, function(s, o) paste0(o, ":state", s))))
    q <- length(cols)
    parts[[p]] <- list(name = p, z = z, shared = shared, ns = ns, q = q, at = at + seq_len(q * ns))
    nm <- c(nm, names_p)
    at <- at + q * ns
  }
  list(parts = parts, names = nm, K = at)
}

# The layout restricted to the time points idx (a block, a window).
aux_slice <- function(aux, idx) {
  if (is.null(aux)) return(NULL)
  for (p in names(aux$parts))
    if (!is.null(aux$parts[[p]]$z)) aux$parts[[p]]$z <- aux$parts[[p]]$z[idx, , drop = FALSE]
  aux
}

# The design of one parameter over the (state, time) pairs, state fastest:
# (N T) x (q ns), the column of coefficient (state s, column k) holding
# z(t, k) at the pairs of state s (of every state when shared).
aux_pairs_design <- function(part, N, T) {
  z <- if (is.null(part$z)) matrix(1, T, 1L) else part$z
  if (part$shared) return(z[rep(seq_len(T), each = N), , drop = FALSE])
  out <- matrix(0, N * T, part$q * N)
  for (s in seq_len(N)) {
    rows <- seq.int(s, by = N, length.out = T)
    out[rows, (s - 1L) * part$q + seq_len(part$q)] <- z
  }
  out
}

# The family parameters' values over the pairs at the coefficient vector
# `coef` (regression coefficients first), as the family record takes them.
model_aux <- function(model, coef) {
  a <- list()
  for (p in names(model$aux$parts)) {
    part <- model$aux$parts[[p]]
    a[[p]] <- as.vector(model$Z[[p]] %*% coef[model$K + part$at])
  }
  a
}

# Starting coefficients of the family parameters from the record's
# per-state starting values: the intercept of each state (or their mean
# where the parameter is shared), the other columns 0.
aux_start_coefs <- function(aux, values) {
  out <- numeric(aux$K)
  for (p in names(aux$parts)) {
    part <- aux$parts[[p]]
    v <- values[[p]]
    if (part$shared) v <- mean(v)
    cols <- if (is.null(part$z)) "(Intercept)" else colnames(part$z)
    icpt <- match("(Intercept)", cols)
    b <- matrix(0, part$q, part$ns)
    if (!is.na(icpt)) b[icpt, ] <- v
    out[part$at] <- as.vector(b)
  }
  out
}

# Statistics of the M step at an evaluation ev under the weights w: Q = sum
# w ld, its score and (with `full`) the information, minus its Hessian.
# The Poisson family keeps its own exact statistics; for the others the
# record gives per pair the first derivatives d and minus the second
# derivatives h of the log density with respect to (eta, a_1, ...), and
# with the pair designs M_0 = X, M_p = Z_p the blocks are
#
#   score_g = M_g' (w d_g),   info_gh = M_g' diag(w h_gh) M_h.
model_stats <- function(model, w, ev, full = TRUE) {
  fam <- model$family
  if (!is.null(fam$stats)) return(fam$stats(model, w, ev$mu, ev$ld, full))
  q <- sum(w * ev$ld)
  if (!full) return(list(q = q))
  M <- c(list(model$X), unname(model$Z))
  G <- length(M)
  score <- unlist(lapply(seq_len(G), function(g) crossprod(M[[g]], w * ev$d[, g])))
  info <- matrix(0, length(score), length(score))
  at <- split(seq_along(score), rep(seq_len(G), vapply(M, ncol, 0L)))
  for (g in seq_len(G)) for (k in g:G) {
    blk <- crossprod(M[[g]] * (w * ev$h[, g, k]), M[[k]])
    info[at[[g]], at[[k]]] <- blk
    if (k != g) info[at[[k]], at[[g]]] <- t(blk)
  }
  list(q = q, score = score, info = info)
}

# The score alone at ev under w (the gradient of the log-likelihood in the
# coefficients when w are the state posteriors at ev's point, by Fisher's
# identity).
model_score <- function(model, w, ev) {
  fam <- model$family
  if (!is.null(fam$stats)) return(as.vector(crossprod(model$X, w * (model$Yrep - ev$mu))))
  M <- c(list(model$X), unname(model$Z))
  unlist(lapply(seq_along(M), function(g) crossprod(M[[g]], w * ev$d[, g])))
}

# ---- the family of a fit ------------------------------------------------------

# The family record of a fit (a fit made before families were kept has
# Poisson counts).
fit_family <- function(fit) if (is.null(fit$family)) family_poisson() else fit$family

# The whole coefficient vector of a fit as the model evaluates it: the
# regression coefficients, then the family's own.
fit_coefs <- function(fit) unname(c(fit$beta, fit$aux))

# The class of a fit of the family.
fit_class <- function(family) {
  if (family$family == "poisson") "poisson_hmm" else c(paste0(family$family, "_hmm"), "poisson_hmm")
}
