# Standard errors from the inverse observed information.
#
# Entries held on the boundary are known (they are 0); the covariance of the
# others is that of the constrained maximum, Z (Z' I Z)^{-1} Z', Z a basis of
# the directions that keep the held entries at 0, and is conditional on
# them. Whether Z' I Z is singular is decided on its correlation scale (unit
# diagonal), so that the units of the covariates cannot make it look
# singular or regular; parameters in a singular direction get NA, and the
# rest are conditional on them too.
#
# `hessian` is the refinement's last Hessian, taken at this very point: the
# observed information is its exact negation.
standard_errors <- function(lay, held, blocks, ctrl, names_ext, hessian, fixed = NULL) {
  P <- lay$P
  info <- -(hessian + t(hessian)) / 2
  notes <- character(0)
  in_block <- unlist(blocks)
  in_tpm <- if (lay$nt) unlist(blocks[seq_len(min(length(blocks), lay$N))])
  # fixed parameters constrain like the held entries; the note on the
  # boundary counts only the latter
  held_on_bound <- held
  held <- or_held(held, fixed$held)
  held_par <- held_theta(held, blocks, P) | (if (is.null(fixed)) FALSE else fixed$coords)
  dropped <- rep(FALSE, P)
  singular <- dropped
  V <- matrix(NA_real_, P, P)
  if (!all(is.finite(info))) {
    notes <- "the information matrix is not finite: standard errors are NA"
    dropped[] <- TRUE
  }
  while (!all(dropped | held_par)) {
    h2 <- held
    for (r in seq_along(blocks)) {
      h2[[r]][-length(h2[[r]])] <- h2[[r]][-length(h2[[r]])] | dropped[blocks[[r]]]
    }
    Z <- drop_fixed(free_basis(P, blocks, h2), fixed)
    Z <- Z[, colSums(Z[dropped & !(seq_len(P) %in% in_block), , drop = FALSE] != 0) == 0,
           drop = FALSE]
    if (!ncol(Z)) break
    R <- crossprod(Z, info %*% Z)
    dr <- diag(R)
    bad_diag <- !is.finite(dr) | dr <= 0
    s <- ifelse(bad_diag, 0, 1 / sqrt(pmax(dr, 1e-300)))
    Rs <- R * outer(s, s)
    ev <- eigen(Rs, symmetric = TRUE)
    small <- ev$values <= max(abs(ev$values)) * 1e-10
    if (!any(small) && !any(bad_diag)) {
      W <- Z %*% (s * ev$vectors)
      V <- W %*% (t(W) / ev$values)
      # Transition probabilities have no units, so their scale is known: a
      # standard error above 1 means the likelihood does not depend on them
      # beyond rounding (states with the same densities, say). Not so the
      # initial distribution of a few sequences, which it may be as vague
      # about as a positive definite information says.
      vague <- seq_len(P) %in% in_tpm & !dropped & !held_par & diag(V) > 1
      if (!any(vague)) break
      hit <- vague
    } else {
      # parameters that move along a singular direction
      u <- Z %*% (s * ev$vectors[, small, drop = FALSE])
      if (any(bad_diag)) u <- cbind(u, Z[, bad_diag, drop = FALSE])
      load <- sweep(abs(u), 2L, pmax(apply(abs(u), 2L, max), 1e-300), "/") > 1e-6
      hit <- rowSums(load) > 0 & !dropped & !held_par
    }
    if (!any(hit)) { dropped[!held_par] <- TRUE; break }
    singular <- singular | hit
    dropped <- dropped | hit
  }
  if (any(singular))
    notes <- c(notes, sprintf(
      "the information matrix is singular or not positive definite: standard errors of %s are NA",
      paste(names_ext[singular], collapse = ", ")))
  na <- dropped | held_par
  V[na, ] <- NA_real_
  V[, na] <- NA_real_
  # an entry pinned by held neighbours (the other entry of a two-state row,
  # say) has variance exactly 0: it is known only through the constraints
  pinned <- !na & is.finite(diag(V)) & diag(V) <= 0
  V[pinned, ] <- NA_real_
  V[, pinned] <- NA_real_
  ntpm <- if (lay$nt) min(length(blocks), lay$N) else 0L
  nh <- sum(unlist(held_on_bound[seq_len(ntpm)]))
  # A probability held at 0 is an estimate like any other, not a fault to
  # act on: it is reported by print() and summary(), not warned about.
  boundary <- character(0)
  if (nh) {
    boundary <- c(boundary, sprintf(
      "%d transition probabilit%s on the boundary (below %g) %s held at 0: %s NA, and the other standard errors are conditional on %s",
      nh, if (nh == 1L) "y" else "ies", ctrl$boundary, if (nh == 1L) "is" else "are",
      if (nh == 1L) "its standard error is" else "their standard errors are",
      if (nh == 1L) "it" else "them"))
  }
  # With one sequence the likelihood is linear in delta, so its maximum is a
  # vertex: a held initial probability is the rule there and no cause for a
  # warning; summary() says that the standard errors condition on it.
  list(V = V, notes = unique(notes), boundary = boundary,
       conditional = any(unlist(held_on_bound)) || any(dropped))
}

# The standard errors of the fit object, from the refinement's last Hessian
# (a Newton estimate) or none: the covariance named by the parameters, the
# tables of tpm and delta (the last entry of a row from the variance of the
# sum of the others), the held entries and the notes. What the user must act
# on is warned about here; the boundary notes and the fixed parameters are
# left to print() and summary().
fit_se <- function(best, fl, fx, ctrl, coef_names, delta_fixed, delta, chain = FALSE) {
  lay <- best$lay
  N <- lay$N; K <- length(coef_names)
  nt <- if (chain) 0L else N * (N - 1L)
  snames <- paste0("state", seq_len(N))
  theta_names <- if (chain) coef_names else names_of_theta(N, coef_names)
  ext_names <- c(theta_names, if (lay$nd) paste0("delta[", seq_len(lay$nd), "]"))
  se <- if (best$method == "newton") {
    standard_errors(lay, best$held, best$blocks, ctrl, ext_names, best$hessian, fl)
  } else {
    list(V = matrix(NA_real_, lay$P, lay$P), notes = best$se_note, boundary = character(0),
         conditional = FALSE)
  }
  for (n in se$notes) warning(n, call. = FALSE)
  V <- se$V
  se$V <- NULL  # (so that naming V does not copy it)
  dimnames(V) <- list(ext_names, ext_names)
  tpm_se <- matrix(NA_real_, N, N, dimnames = list(snames, snames))
  delta_se <- stats::setNames(rep(NA_real_, N), snames)
  held <- best$held
  # (with covariates on the chain its matrices' standard errors come from
  # the delta method, where a matrix is asked for: tpm())
  nrow_b <- if (chain) 0L else N
  if (N > 1L) {
    for (i in seq_len(nrow_b))
      tpm_se[i, ] <- block_se(V, best$blocks[[i]], held[[i]] | fixed_in_row(fx, i, N))
    if (lay$nd) delta_se[] <- block_se(V, best$blocks[[nrow_b + 1L]], held[[nrow_b + 1L]])
  } else {
    tpm_se[1L, 1L] <- 0
  }
  if (delta_fixed || N == 1L) delta_se[] <- if (N == 1L && !delta_fixed) 0 else NA_real_

  fixed_names <- fixed_names_of(fx, coef_names)
  if (length(fixed_names))
    se$notes <- c(se$notes, sprintf("fixed (not estimated, no standard error): %s",
                                    paste(fixed_names, collapse = ", ")))
  keep <- seq_len(nt + K)
  vcov <- if (length(keep) == nrow(V)) V else V[keep, keep, drop = FALSE]
  held_theta_v <- stats::setNames(held_theta(held, best$blocks, lay$P)[keep], theta_names)
  held_entries <- if (N > 1L) {
    h <- if (chain) matrix(FALSE, N, N, dimnames = list(snames, snames)) else
      matrix(unlist(held[seq_len(N)]), N, N, byrow = TRUE, dimnames = list(snames, snames))
    list(tpm = h, delta = if (lay$nd) stats::setNames(held[[nrow_b + 1L]], snames) else
           if (isTRUE(best$delta_vertex)) stats::setNames(delta == 0, snames))
  } else list(tpm = matrix(FALSE, 1L, 1L), delta = NULL)
  list(V = V, vcov = vcov, tpm_se = tpm_se, delta_se = delta_se, notes = se$notes,
       boundary = se$boundary, conditional = se$conditional, held = held_theta_v,
       held_entries = held_entries)
}

# Parameters of theta fixed by the held entries: a held entry j < N of a
# block fixes theta itself, and a block with one entry left free is fixed
# whole.
held_theta <- function(held, blocks, P) {
  out <- rep(FALSE, P)
  for (r in seq_along(blocks)) {
    h <- held[[r]]
    # with every entry but one held, the block is known outright
    out[blocks[[r]]] <- h[-length(h)] | sum(!h) == 1L
  }
  out
}

# Standard errors of every entry of each probability block (N of them, the
# last one minus the others): NA where held or unknown.
block_se <- function(V, b, h) {
  v <- V[b, b, drop = FALSE]
  se <- sqrt(pmax(diag(v), 0))
  last <- if (anyNA(v)) {
    ok <- !is.na(diag(v))
    if (any(ok) && !h[length(h)]) sqrt(max(sum(v[ok, ok]), 0)) else NA_real_
  } else if (h[length(h)]) NA_real_ else sqrt(max(sum(v), 0))
  out <- c(se, last)
  out[h] <- NA_real_
  out
}
