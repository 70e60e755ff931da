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
    frame <- attr(z, "frame")
    if (!is.null(z)) attr(z, "frame") <- NULL
    parts[[p]] <- list(name = p, z = z, shared = shared, ns = ns, q = q, at = at + seq_len(q * ns),
                       frame = frame)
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
# A parameter with a limit where the likelihood stops depending on it (a
# size of infinity) is, once past the family's threshold of that limit
# (`above` or `below`), taken at a cap far beyond (`cap`), where the
# density equals the limit's to rounding: there the likelihood is flat and
# its derivatives 0, so the optimisers stop instead of creeping toward
# infinity, where the gradient vanishes only like the distance to the
# limit. Attribute "capped" marks those pairs.
model_aux <- function(model, coef) {
  a <- list()
  capped <- list()
  lim <- model$family$limits
  for (p in names(model$aux$parts)) {
    part <- model$aux$parts[[p]]
    v <- as.vector(model$Z[[p]] %*% coef[model$K + part$at])
    cap <- lim[[p]]$cap
    if (!is.null(cap)) {
      over <- if (!is.null(lim[[p]]$above)) v > lim[[p]]$above else v < lim[[p]]$below
      over[is.na(over)] <- FALSE
      if (any(over)) {
        v[over] <- cap
        capped[[p]] <- over
      }
    }
    a[[p]] <- v
  }
  attr(a, "capped") <- capped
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
  ev <- ev_derivs(model, ev, 2L)
  M <- c(list(model$X), unname(model$Z))
  G <- length(M)
  score <- unlist(lapply(seq_len(G), function(g) crossprod(M[[g]], w * ev[["dlog"]][, g])))
  info <- matrix(0, length(score), length(score))
  at <- split(seq_along(score), rep(seq_len(G), vapply(M, ncol, 0L)))
  for (g in seq_len(G)) for (k in g:G) {
    blk <- crossprod(M[[g]] * (w * ev[["hlog"]][, g, k]), M[[k]])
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
  ev <- ev_derivs(model, ev, 1L)
  M <- c(list(model$X), unname(model$Z))
  unlist(lapply(seq_along(M), function(g) crossprod(M[[g]], w * ev[["dlog"]][, g])))
}

# ---- the family of a fit ------------------------------------------------------

# The family record of a fit (a fit made before families were kept has
# Poisson counts).
fit_family <- function(fit) if (is.null(fit$family)) family_poisson() else fit$family

# The whole coefficient vector of a fit as the model evaluates it: the
# regression coefficients, then the family's own.
fit_coefs <- function(fit) unname(c(fit$beta, fit$aux, fit$tr_coef))

# The class of a fit of the family.
fit_class <- function(family) {
  c(paste0(family$family, "_hmm"), "count_hmm")
}

# The family's parameters per state at m time points (a list of N x m
# matrices on their link scales), from the layout, the coefficients of the
# family block and, for a parameter with a formula, its design rows z[[p]]
# at those points (the fit's own when not given).
aux_at <- function(lay, coef, N, m, z = list()) {
  out <- list()
  for (p in names(lay$parts)) {
    part <- lay$parts[[p]]
    zp <- if (!is.null(z[[p]])) z[[p]] else if (is.null(part$z)) matrix(1, m, 1L) else part$z
    A <- t(zp %*% matrix(unname(coef[part$at]), part$q, part$ns))
    out[[p]] <- if (part$shared) matrix(A, N, m, byrow = TRUE) else A
  }
  out
}

# The counts' distribution in each state at the fit's own time points:
# the family, the means of its count part (N x T) and its parameters.
fit_states <- function(fit) {
  list(family = fit_family(fit), mu = fit$mu,
       a = if (is.null(fit$aux_layout)) list() else
         aux_at(fit$aux_layout, fit$aux, fit$nstates, ncol(fit$mu)))
}

# The mean and the variance of the counts in each state (N x m).
states_mean <- function(st) {
  out <- st$family$mean(st$mu, st$a)
  dim(out) <- dim(st$mu)
  out
}

states_variance <- function(st) {
  out <- st$family$variance(st$mu, st$a)
  dim(out) <- dim(st$mu)
  out
}

# P(Y <= q) (or P(Y > q)) in each state, q an N x m matrix or recycled.
states_cdf <- function(st, q, lower.tail = TRUE) {
  out <- st$family$cdf(q, st$mu, st$a, lower.tail = lower.tail)
  dim(out) <- dim(st$mu)
  out
}

states_density <- function(st, y) {
  out <- st$family$density(y, st$mu, st$a)
  dim(out) <- dim(st$mu)
  out
}

states_quantile <- function(st, p, lower.tail = TRUE) {
  q <- st$family$quantile
  out <- if (lower.tail) q(p, st$mu, st$a) else if ("lower.tail" %in% names(formals(q)))
    q(p, st$mu, st$a, lower.tail = FALSE) else q(1 - p, st$mu, st$a)
  dim(out) <- dim(st$mu)
  out
}

# ---- formulas of the family's parameters ---------------------------------------

# The designs of the family's parameters that have a formula of their own
# (a zero-inflation probability that depends on covariates, say), at the
# rows of the model frame mf: evaluated in `data`, then where the model
# formula was written, as the model frame is. Each is a model matrix
# carrying what newdata needs (its terms, factor levels and contrasts) as
# attribute "frame". NA covariates are allowed only at missing counts.
family_designs <- function(family, data, mf, env, miss) {
  out <- list()
  for (p in family$aux) {
    f <- family$settings[[p]]
    # (no formula, or ~ 1: one intercept per state)
    if (is_intercept_formula(f)) next
    environment(f) <- env
    zf <- tryCatch(stats::model.frame(f, data = data, na.action = stats::na.pass),
                   error = function(e) stop_arg("the `%s` formula of the family cannot be evaluated: %s",
                                                p, conditionMessage(e)))
    rows <- if (is.null(data)) seq_len(nrow(mf)) else match(rownames(mf), rownames(zf))
    zf <- zf[rows, , drop = FALSE]
    tz <- attr(zf, "terms")
    z <- stats::model.matrix(tz, zf)
    bad <- !miss & rowSums(!is.finite(z)) > 0
    if (any(bad))
      stop_arg("the covariates of the `%s` formula are NA or infinite at observed counts (%s in rows %s)",
               p, paste(sQuote(colnames(z)[colSums(!is.finite(z[bad, , drop = FALSE])) > 0], FALSE),
                        collapse = ", "),
               paste(utils::head(rownames(mf)[bad], 5L), collapse = ", "))
    unknown <- miss & rowSums(!is.finite(z)) > 0
    z[unknown, ] <- 0
    frame <- list(terms = tz, xlevels = stats::.getXlevels(tz, zf),
                  contrasts = attr(z, "contrasts"))
    dimnames(z) <- list(NULL, colnames(z))
    attr(z, "frame") <- frame
    # (a missing count without these covariates has an unknown mean)
    attr(z, "unknown") <- which(unknown)
    out[[p]] <- z
  }
  out
}

# Those designs at the rows of newdata, for a fit's layout.
family_new_designs <- function(lay, newdata) {
  out <- list()
  if (is.null(lay)) return(out)
  for (p in names(lay$parts)) {
    fr <- lay$parts[[p]]$frame
    if (is.null(fr)) next
    tt <- stats::delete.response(fr$terms)
    zf <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = fr$xlevels),
                   error = function(e) stop_arg("`newdata` lacks what the `%s` formula needs: %s",
                                                p, conditionMessage(e)))
    out[[p]] <- stats::model.matrix(tt, zf, contrasts.arg = fr$contrasts)
  }
  out
}

# TRUE for no formula (a setting such as a size's "state") or one with an
# intercept alone.
is_intercept_formula <- function(f) {
  !inherits(f, "formula") || !length(attr(stats::terms(f), "term.labels")) &&
    identical(attr(stats::terms(f), "intercept"), 1L)
}

# ---- the family in the printouts ------------------------------------------------

# The family of several fits for a heading ("Poisson", "negative binomial",
# ...; "count" when they differ), capitalised to start one with `title`.
fits_label <- function(fits, title = FALSE) {
  lab <- unique(vapply(Filter(Negate(is.null), fits), function(f) fit_family(f)$label, ""))
  lab <- if (length(lab) == 1L) lab else "count"
  if (title) paste0(toupper(substring(lab, 1L, 1L)), substring(lab, 2L)) else lab
}

# "Poisson", "Negative binomial", ... for the headings.
family_title <- function(fit) {
  lab <- fit_family(fit)$label
  paste0(toupper(substring(lab, 1L, 1L)), substring(lab, 2L))
}

# The family's coefficients on their natural scale (size, probability),
# named as the coefficients; one at the limit of its range is shown as the
# limit (a size of Inf, a zero probability of 0).
family_values <- function(fit) {
  lay <- fit$aux_layout
  out <- fit$aux
  for (p in names(lay$parts)) {
    at <- lay$parts[[p]]$at
    link <- fit_family(fit)$links[[p]]
    v <- if (link == "log") exp(out[at]) else stats::plogis(out[at])
    # (with a formula the coefficients are not values of the parameter)
    if (!is.null(lay$parts[[p]]$frame)) v[] <- NA_real_
    out[at] <- v
  }
  lim <- family_at_limit(fit_family(fit), lay, fit$aux)
  for (p in names(lim)) out[lim[[p]]] <- fit_family(fit)$limits[[p]]$shown
  names(out) <- sub("^(log|logit)\\((.*)\\)", "\\2", names(out))
  out
}

# The family block of a refit relabelled as the fit's states: refit state
# perm[a] becomes state a (a shared parameter stays as it is).
permute_aux <- function(lay, aux, perm) {
  if (is.null(lay) || !length(aux)) return(aux)
  out <- aux
  for (part in lay$parts) {
    if (part$shared) next
    out[part$at] <- as.vector(matrix(aux[part$at], part$q, part$ns)[, perm, drop = FALSE])
  }
  out
}

# The designs of a fit's family parameters as fit_design() takes them (a
# bootstrap refit, a refit from the fit).
fit_zdes <- function(fit) {
  out <- list()
  lay <- fit$aux_layout
  if (is.null(lay)) return(out)
  for (p in names(lay$parts)) {
    part <- lay$parts[[p]]
    if (is.null(part$z)) next
    z <- part$z
    attr(z, "frame") <- part$frame
    out[[p]] <- z
  }
  out
}

# A family parameter at the limit of its range (a size beyond 1e8, a zero
# probability below 1e-8: the family's `limits`) no longer changes the
# likelihood beyond rounding: the fit there is that of the family without
# it, in those states. It is reported as such, with no standard error,
# rather than with the meaningless one of a flat direction.
family_at_limit <- function(family, lay, aux) {
  out <- list()
  for (p in names(family$limits)) {
    part <- lay$parts[[p]]
    if (is.null(part) || !is.null(part$frame)) next
    lim <- family$limits[[p]]
    v <- aux[part$at]
    hit <- if (!is.null(lim$above)) v > lim$above else v < lim$below
    if (any(hit)) out[[p]] <- part$at[hit]
  }
  out
}

family_limits <- function(se, family, lay, aux) {
  if (is.null(lay)) return(se)
  at <- family_at_limit(family, lay, aux)
  for (p in names(at)) {
    nm <- names(aux)[at[[p]]]
    for (n in nm) {
      if (n %in% rownames(se$vcov)) se$vcov[n, ] <- se$vcov[, n] <- NA_real_
      if (n %in% rownames(se$V)) se$V[n, ] <- se$V[, n] <- NA_real_
    }
    which <- if (lay$parts[[p]]$shared) "every state" else paste(sub(".*:", "", nm), collapse = ", ")
    se$notes <- c(se$notes, sprintf(family$limits[[p]]$note, which))
  }
  se
}

# A fit's layout with the designs of its formula parameters replaced by
# those of new rows (z, from family_new_designs()).
aux_with <- function(lay, z) {
  for (p in names(z)) lay$parts[[p]]$z <- z[[p]]
  lay
}

# The families of compare_nstates(): a vector of names, one family or a
# list of them.
family_list <- function(family) {
  if (is.character(family)) return(as.list(family))
  if (inherits(family, "tavrel_family") || is.function(family) || inherits(family, "family"))
    return(list(family))
  if (is.list(family) && length(family)) return(family)
  stop_arg("`family` must be family names, a family or a list of families, got %s",
           describe_value(family))
}

# How many of the larger fit's family coefficients the smaller fit's
# family lacks, each at the boundary of its range: 0 for fits of one
# family. A pair of families neither of which reduces to the other, or an
# extra parameter with a formula (whose slopes the boundary leaves
# unidentified), has no likelihood-ratio reference.
family_boundary <- function(small, large, small_label, large_label) {
  fs <- fit_family(small); fl <- fit_family(large)
  if (identical(fs$family, fl$family)) return(0L)
  lost <- fl$nests[[fs$family]]
  if (is.null(lost))
    stop_arg("%s (%s) and %s (%s) are not nested: neither family reduces to the other; compare them by AIC or BIC",
             small_label, fs$label, large_label, fl$label)
  lay <- large$aux_layout
  if (any(vapply(lost, function(p) !is.null(lay$parts[[p]]$frame), TRUE)))
    stop_arg("%s gives the %s parameter a formula: at the boundary its slopes are not identified, so the likelihood-ratio test has no reference; compare by AIC or BIC",
             large_label, paste(lost, collapse = " and "))
  kept <- setdiff(fl$aux, lost)
  for (p in kept)
    if (!identical(lay$parts[[p]]$shared, small$aux_layout$parts[[p]]$shared))
      stop_arg("%s and %s treat the %s parameter differently (per state or shared): the models are not nested",
               small_label, large_label, p)
  as.integer(sum(vapply(lost, function(p) length(lay$parts[[p]]$at), 0L)))
}
