# Design arrays for the Poisson HMM regression.
#
# The kernels take one K x N x T array: xdes[k, i, t] is covariate k for
# state i at time t, and log mu[i, t] = sum_k xdes[k, i, t] * beta[k] with
# beta shared by all states. A term that should differ between states is
# expanded into N coefficients, coefficient (term, state j) seeing the
# term's column only in state j and zero elsewhere.

# Expands an n x m model matrix into the K x N x n design array. `specific`
# is a logical vector over the columns of `mm`: TRUE gives the column one
# coefficient per state.
expand_design <- function(mm, nstates, specific) {
  r <- design_recipe(colnames(mm), nstates, specific)
  expand_rows(model_rows(mm), r$src, nstates, r$names)
}

# How the design array comes from the model matrix: entry (k, i) of a time
# point's K x N slice is model-matrix column src[(i - 1) K + k], or 0 where
# src is 0. A cluster fit sends the workers the model-matrix rows and this
# map, a fraction of the expanded array, and they expand their own blocks.
design_recipe <- function(cols, nstates, specific) {
  k_of <- ifelse(specific, nstates, 1L)
  K <- sum(k_of)
  src <- matrix(0L, K, nstates)
  coef_names <- character(K)
  k <- 0L
  for (j in seq_along(cols)) {
    if (specific[j]) {
      for (s in seq_len(nstates)) {
        k <- k + 1L
        src[k, s] <- j
        coef_names[k] <- paste0(cols[j], ":state", s)
      }
    } else {
      k <- k + 1L
      src[k, ] <- j
      coef_names[k] <- cols[j]
    }
  }
  list(src = as.vector(src), names = coef_names)
}

# The model matrix with one column per time point, which is how the
# expansion reads it (a row gather rather than K N strided stores).
model_rows <- function(mm) {
  dimnames(mm) <- NULL
  t(mm)
}

# The design array of fit_design()'s `rows`, at time points t (all by
# default).
rows_design <- function(rows, t = NULL) {
  mm <- if (is.null(t)) rows$mm else rows$mm[t, , drop = FALSE]
  expand_rows(t(mm), rows$src, rows$N, rows$names)
}

# tx: m x n (model_rows); the K x N x n design array, the values copied as
# they are, so that an array expanded from any columns of tx is the same
# slice of the whole one.
expand_rows <- function(tx, src, nstates, coef_names = NULL) {
  n <- ncol(tx)
  x <- rbind(tx, 0)[replace(src, src == 0L, nrow(tx) + 1L), , drop = FALSE]
  dim(x) <- c(length(src) %/% nstates, nstates, n)
  if (!is.null(coef_names))
    dimnames(x) <- list(coef_names, paste0("state", seq_len(nstates)), NULL)
  x
}

# Which model-matrix columns belong to the terms named in the one-sided
# formula `specific` (its intercept stands for the intercept column).
specific_columns <- function(mm, mt, specific) {
  assign <- attr(mm, "assign")
  if (is.null(specific)) return(rep(FALSE, ncol(mm)))
  if (!inherits(specific, "formula") || length(specific) != 2L)
    stop_arg("`specific` must be a one-sided formula such as ~ 1 + law")
  st <- stats::terms(specific)
  want <- attr(st, "term.labels")
  have <- attr(mt, "term.labels")
  unknown <- setdiff(want, have)
  if (length(unknown))
    stop_arg("`specific` names term(s) not in the model formula: %s",
             paste(sQuote(unknown, FALSE), collapse = ", "))
  idx <- match(want, have)
  out <- assign %in% idx
  if (attr(st, "intercept") == 1L) {
    if (!any(assign == 0L))
      stop_arg(paste0("`specific` asks for a state-specific intercept (its default is ~ 1) but the model has none; ",
                      "use specific = ~ 0 + <terms> to make terms state-specific, or specific = ~ 0 for none"))
    out <- out | assign == 0L
  }
  out
}
