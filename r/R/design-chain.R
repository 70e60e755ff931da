# The designs of the chain from the formulas `transition` and `initial`,
# row for row with the model frame of the counts (fit-chain.R has the
# model they enter).

# The variables of a one-sided chain formula as a frame with the rows of
# the data (all of them: the caller picks the rows of its model frame).
chain_frame <- function(f, name, data, nrows) {
  if (is.null(f)) return(NULL)
  if (!inherits(f, "formula"))
    stop_arg("`%s` must be a one-sided formula such as ~ x, got %s", name, describe_value(f))
  if (length(f) != 2L)
    stop_arg("`%s` must be a one-sided formula such as ~ x: it has a response (%s), but the chain's covariates explain the states, not the counts",
             name, deparse1(f[[2L]]))
  env <- environment(f)
  if (is.null(env)) env <- parent.frame(2L)
  vars <- all.vars(f)
  absent <- vars[!vars %in% names(data) & !vapply(vars, exists, logical(1), envir = env)]
  if (length(absent))
    stop_arg("`%s`: variable(s) not found in %s: %s", name,
             if (is.null(data)) "the formula's environment" else "`data`",
             paste(sQuote(absent, FALSE), collapse = ", "))
  tf <- tryCatch(stats::model.frame(stats::terms(f, data = data), data = data,
                                    na.action = stats::na.pass,
                                    drop.unused.levels = !shard_building()),
                 error = function(e) stop_arg("`%s`: %s", name, conditionMessage(e)))
  if (nrow(tf) != nrows && length(vars))
    stop_arg("`%s`: its variables have %d values, but the data have %d rows", name, nrow(tf), nrows)
  # what a plot against one of the variables needs: its range (or levels)
  # and a typical value at which the others are held
  attr(tf, "vars") <- lapply(stats::setNames(vars, vars), function(v) {
    x <- tryCatch(eval(as.name(v), data, env), error = function(e) NULL)
    if (is.numeric(x) && !is.matrix(x)) list(range = range(x, na.rm = TRUE), typical = mean(x, na.rm = TRUE))
    else if (is.factor(x) || is.character(x) || is.logical(x)) {
      lv <- if (is.factor(x)) levels(x) else sort(unique(x[!is.na(x)]))
      list(levels = lv, typical = if (is.factor(x)) factor(lv[1L], levels = lv) else lv[1L])
    }
  })
  tf
}

# The design of a chain formula at the rows of the fit's model frame mf
# (rows picked by name, as model.frame() names them). NA values are an
# error naming the rows, except where the chain never reads them (`unread`).
# (mt: the terms of the chain's model frame, whose data-dependent bases,
# poly() or ns(), new data are then evaluated in)
chain_design <- function(f, tf, mt, name, mf, unread, rows_text) {
  if (!length(all.vars(f)) || is.null(mt)) {
    mt <- stats::terms(f)
    tf <- data.frame(.row = seq_len(nrow(mf)))
  }
  Z <- stats::model.matrix(mt, tf)
  if (ncol(Z) < 1L)
    stop_arg("`%s` has no columns: use ~ 1 for probabilities without covariates", name)
  na <- rowSums(!is.finite(Z)) > 0
  bad <- na & !unread
  if (any(bad)) {
    cols <- colnames(Z)[colSums(!is.finite(Z[bad, , drop = FALSE])) > 0]
    stop_arg("`%s`: the covariates %s are NA or infinite in rows %s; drop those rows with na.action = na.omit, or give them values",
             name, paste(sQuote(cols, FALSE), collapse = ", "), rows_text(bad))
  }
  Z[na, ] <- 0
  list(Z = Z, terms = mt, xlevels = stats::.getXlevels(mt, tf),
       contrasts = attr(Z, "contrasts"))
}

# The initial design: one row per sequence (in the order of their first
# rows), each sequence's covariates the same at all its rows.
initial_rows <- function(d, idv) {
  first <- !duplicated(idv)
  W <- d$Z[first, , drop = FALSE]
  g <- match(idv, idv[first])
  differ <- vapply(seq_len(ncol(W)), function(l) any(d$Z[, l] != W[g, l]), NA)
  if (any(differ)) {
    s <- which(vapply(seq_len(nrow(W)), function(k)
      any(d$Z[g == k, differ, drop = FALSE] != rep(W[k, differ], each = sum(g == k))), NA))[1L]
    stop_arg("`initial` takes covariates of whole sequences, but %s varies within sequence %s",
             paste(sQuote(colnames(W)[differ], FALSE), collapse = ", "), format(idv[first][s]))
  }
  rownames(W) <- NULL
  W
}

# The chain designs of a fit made by poisson_hmm(): transition (T x L) and
# initial (sequences x Lw), or NULL without either formula. With an initial
# design alone the transition probabilities take the intercept-only logit.
chain_designs <- function(transition, initial, tf, wf, mf, idv, rows_text, tt = NULL,
                          wt = NULL, tvars = NULL) {
  if (is.null(transition) && is.null(initial)) return(NULL)
  n <- nrow(mf)
  first <- if (is.null(idv)) seq_len(n) == 1L else !duplicated(idv)
  if (is.null(transition)) transition <- ~ 1
  td <- chain_design(transition, tf, tt, "transition", mf, first, rows_text)
  wd <- NULL
  if (!is.null(initial)) {
    if (is.null(idv) || sum(first) < 2L)
      stop_arg("`initial` needs several sequences (`id`): the initial state of one sequence is a single draw")
    wd <- chain_design(initial, wf, wt, "initial", mf, logical(n), rows_text)
    wd$W <- initial_rows(wd, idv)
  }
  list(Z = td$Z, W = if (!is.null(wd)) wd$W, transition = transition, initial = initial,
       terms = td$terms, xlevels = td$xlevels, contrasts = td$contrasts, vars = tvars,
       init_terms = wd$terms, init_xlevels = wd$xlevels, init_contrasts = wd$contrasts)
}

# The transition design (or, with `initial = TRUE`, the initial one) of a
# fit at new data, by the fit's terms, factor levels and contrasts: one row
# per row of newdata. `arg` names newdata in the errors.
chain_new_design <- function(fit, newdata, initial = FALSE, arg = "newdata") {
  ct <- fit$chain_terms
  f <- if (initial) fit$initial else fit$transition
  what <- if (initial) "initial" else "transition"
  if (is.null(ct) || is.null(f))
    stop_arg("the fit has no `%s` formula", what)
  mt <- if (initial) ct$init_terms else ct$terms
  xlev <- if (initial) ct$init_xlevels else ct$xlevels
  cons <- if (initial) ct$init_contrasts else ct$contrasts
  vars <- all.vars(f)
  if (!length(vars)) {
    n <- if (is.null(newdata)) 1L else nrow(as.data.frame(newdata))
    return(stats::model.matrix(mt, data.frame(.row = seq_len(n))))
  }
  if (is.null(newdata))
    stop_arg("`%s` must give the %s covariates (%s)", arg, what,
             paste(sQuote(vars, FALSE), collapse = ", "))
  newdata <- as.data.frame(newdata)
  # (a column of NA alone is logical in R: for a numeric covariate it is a
  # missing number, not a new kind of variable)
  for (v in setdiff(intersect(vars, names(newdata)), names(xlev)))
    if (is.logical(newdata[[v]]) && all(is.na(newdata[[v]]))) newdata[[v]] <- as.double(newdata[[v]])
  absent <- setdiff(vars, names(newdata))
  if (length(absent))
    stop_arg("`%s` lacks the %s covariate%s %s", arg, what, if (length(absent) > 1L) "s" else "",
             paste(sQuote(absent, FALSE), collapse = ", "))
  mf <- tryCatch(stats::model.frame(mt, newdata, na.action = stats::na.pass, xlev = xlev),
                 error = function(e) stop_arg("`%s`: %s", arg, conditionMessage(e)))
  Z <- stats::model.matrix(mt, mf, contrasts.arg = cons)
  cols <- if (initial) fit$chain$init_cols else fit$chain$cols
  if (!identical(colnames(Z), cols))
    stop_arg("`%s` gives the %s design the columns %s, but the fit has %s", arg, what,
             paste(colnames(Z), collapse = ", "), paste(cols, collapse = ", "))
  Z
}
