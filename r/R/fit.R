# Fitting N-state hidden Markov regressions for counts.
#
# Model: a Markov chain with transition matrix tpm (row = from) and initial
# distribution delta; given state i at time t the count y[t] follows the
# family (Poisson by default, family-*.R) with mean parameter mu[i, t],
# log mu[i, t] = sum_k xdes[k, i, t] beta[k] + offset[t]. The parameter
# vector theta = (tpm[i, 1..N-1] row by row, beta, the family's own
# coefficients), the last column of each row being one minus the others,
# which is the parameterisation of the derivative kernels.
#
# The entry points check their arguments once and cut the sequences into
# blocks (fit-blocks.R), which the engine (fit-engine.R) evaluates here or
# on the workers of a cluster (cluster.R) by the model code of fit-model.R
# (the library through kernels.R, the parameters packed by fit-params.R);
# the search over starts
# (fit-search.R, fit-starts.R) runs EM (fit-em.R) and the refinement (fit-refine.R, or fit-quasi.R where the
# Hessian is out of reach, fit-cost.R), and the standard errors come from
# fit-se.R. Nothing inside the loops checks arguments again.

#' Fit a Poisson hidden Markov regression
#'
#' Fits an `nstates`-state hidden Markov model whose count response is
#' Poisson in every state, with log-mean linear in regression coefficients.
#' By default each state has its own intercept and the slopes are shared by
#' all states; `specific` makes chosen terms state-specific as well.
#'
#' **Estimation.** Densities are evaluated in log form and every time
#' point's densities are divided by their largest value before the library
#' sees them (the factors are added back to the log-likelihood), so counts
#' and means of any size fit; a time point whose densities are all 0 is
#' reported by index. The likelihood is multimodal, so the fit explores
#' several starts (see `nstart`) by a short EM run each, takes the
#' `control$nrefine` best to convergence and keeps the highest: EM with
#' a weighted Poisson Newton M step until its relative change falls below
#' `control$em_handover`, then Newton's method on the log-likelihood
#' with the library's analytic gradient and Hessian, in which the initial
#' distribution is estimated jointly with the other parameters and every
#' probability vector stays on its simplex. The fit records, in
#' `fit$starts`, every start's recipe, round and log-likelihoods and
#' whether it reached the best log-likelihood (within 1e-8 relative), and
#' warns that the maximum may not be global when the starts that reached it
#' came from one recipe only, or when the adaptive search spent its budget
#' before it settled. With a `future::plan()` other than sequential
#' (and the future.apply package installed) the starts run through
#' `future.apply::future_lapply`, with the same results as in turn.
#'
#' **Bounded work.** `control$max_seconds` bounds the whole fit:
#' its clock starts when the fit does. Each phase is sized from rates
#' measured by number of states: the exploration explores fewer starts
#' when their short EM runs would take more than a quarter of the time
#' (the four deterministic ones always run), fewer starts are taken to
#' convergence when they would not fit in the time left, and EM and the
#' refinement stop at the deadline, the fit then being reported as not
#' converged with the reason. Where the memory of the refinement's
#' N x P x P arrays exceeds `control$max_memory`, or 20 of its Hessian
#' calls (T N^2 P^2 operations each) would take more than
#' `control$max_seconds`, it refines by a quasi-Newton method on the
#' analytic gradient instead (T N^2 P per call), skips the standard errors
#' and warns with the cost. Whatever was cut is reported in a warning. An
#' interrupt (Ctrl-C) is seen between calls into the library, one per
#' sequence and pass: with the defaults a Hessian or gradient call over one
#' sequence is estimated at no more than `control$max_seconds / 20`.
#'
#' **Convergence.** A fit has converged when the largest entry of the
#' gradient free of the entries held on the boundary is below
#' `control$gradtol` in units of its standard error (for the
#' quasi-Newton refinement, which has none, of the standard error of the
#' complete-data information), whichever refinement ran; the refinement
#' stops on that test and nothing else, and a Newton estimate is
#' polished by one more Newton step, so that its standard errors are those
#' of the stationary point. A fit that does not converge warns "the fit did
#' not converge", and `print` and `summary` say so too.
#'
#' **Standard errors** come from the inverse observed information. An
#' estimated initial distribution is a parameter like the others: with one
#' sequence its maximum is a vertex (the likelihood is linear in it), which is
#' held on the boundary. Probabilities on the boundary (below
#' `control$boundary`, where the maximum lies beyond it) are held at 0
#' and their standard errors are `NA`; every other standard error is
#' computed and is then conditional on them. This is reported by
#' `print` and `summary`, not warned about.
#' Singularity of the information is judged on its correlation scale, so the
#' units of the covariates do not matter; parameters in a singular direction
#' get `NA` with a warning. An estimated delta counts in the degrees of
#' freedom of `logLik` (`nstates - 1` extra), a fixed or
#' stationary one does not.
#'
#' **Missing counts.** An `NA` response enters the model as a time
#' point whose densities are all 1: it carries no information but the chain
#' moves through it. Covariates may be `NA` only where the response is.
#' This is what the default `na.action` does, and it is what a time
#' series needs: the rows are consecutive time points, so dropping a row (as
#' `na.action = na.omit` does, with a warning) joins its neighbours as
#' if they were one step apart.
#'
#' @param formula a model formula, `count ~ covariates`, as for
#'   `glm()`: `offset()` terms and `y ~ .` (every other column
#'   of `data` but the `id` column) are allowed.
#' @param data an optional data frame (or something `as.data.frame`
#'   accepts, such as a multivariate time series, whose time index is kept for
#'   the plots) holding the variables of `formula`; variables not found
#'   there are taken from the formula's environment. Or a panel given as
#'   *shards*: a character vector of files (`.rds` and `.csv` are read as
#'   they are, any other kind by `reader`) or a list of functions that each
#'   return a data frame, each shard holding whole sequences (`id` is then
#'   needed, a column of the shards, and an `id` in two shards is an
#'   error). The shards are read where they are used: by the workers of
#'   `cluster`, or here one at a time, and never gathered into one data
#'   frame. A first pass reads each shard's model frame for its sequences and
#'   its factor levels, which are agreed before any design is built (the
#'   levels the shards would have as one data frame), so the fit is the same,
#'   to the last bit, as that of the data frame the shards make when bound
#'   together (with covariates on the transitions, the matrix `tpm` at their
#'   means agrees to rounding). Every later read is checked against the
#'   size and MD5 checksum of the first: a shard that changed, or cannot be
#'   read, is an error naming it. `id`, `subset` and `offset` are evaluated
#'   in each shard; terms whose bases depend on the whole column (`poly()`,
#'   `ns()`, `scale()`) must be computed into the shards. The fit keeps
#'   nothing per time point (see `fit$shards`).
#' @param reader with shards given as files, a function of a file name
#'   that returns the shard's data frame (for example
#'   `function(f) arrow::read_parquet(f)`); `NULL` reads `.rds` files with
#'   `readRDS()` and `.csv` files with `utils::read.csv()`.
#' @param subset optional expression or logical or index vector selecting the
#'   rows to fit, evaluated in `data` as for `glm()`.
#' @param na.action optional function (or its name) applied to the model
#'   frame. By default (or with `NULL`) NA counts are kept as missing time points and NA
#'   covariates are allowed only there; `na.omit` drops every row with an
#'   NA and warns that this breaks the time spacing; `na.exclude` drops
#'   them in the same way, and `fitted`, `residuals`,
#'   `predict` and `decode` then give `NA` at the dropped
#'   rows, as for `glm`; `na.fail` stops at any NA.
#' @param offset optional offset, evaluated in `data`, added to the log
#'   mean together with any `offset()` terms (for example
#'   `offset = log(exposure)`).
#' @param start optional starting point: a previous `"poisson_hmm"` fit
#'   with the same number of states and coefficients, or a list with
#'   `tpm` (N x N), `coefficients` (length K, in the order of the
#'   fit's coefficients or named like them) and optionally `delta` (a
#'   fit's delta is not used when `delta` fixes the initial
#'   distribution). It is the first start; unless `nstart` is given
#'   too, it is the only one.
#' @param weights not supported (each time point enters the likelihood once,
#'   through the chain): `NULL`, as `glm()` takes it, means no
#'   weights, and anything else is an error. Use `offset` for exposures.
#' @param nstates number of hidden states, a whole number of at least 1. The
#'   arrays handed to the library hold at most 2^31 - 1 elements each, which
#'   bounds it (about 200 states with a few coefficients, fewer for long
#'   series or many state-specific terms); the error message gives the bound.
#' @param specific one-sided formula naming the terms that get one coefficient
#'   per state; its intercept stands for the intercept. The default
#'   `~ 1` gives state-specific intercepts and shared slopes.
#' @param id optional sequence identifier: a column of `data`, given
#'   bare (`id = g`) or by its name (`id = "g"`), or a vector with
#'   one value per row of `data`. Like `subset` and `offset`
#'   it is evaluated in `data` first, then where the call is made. Rows
#'   with the same value form one independent sequence, in the order they
#'   appear; the values label the sequences in forecasts, and new data to be
#'   scored (see [predict.count_hmm()]) gives its own in the same
#'   way.
#' @param delta `NULL` to estimate the initial distribution,
#'   `"stationary"` to take the stationary distribution of the
#'   transition matrix (the usual choice for one long series, where the
#'   chain has run long before it is observed), or a probability vector of
#'   length `nstates` to fix it. A stationary delta is no parameter of
#'   its own: the likelihood depends on the transition matrix through it
#'   too, the refinement and the standard errors take that into account
#'   exactly, `logLik` counts no degrees of freedom for it, and
#'   `simulate` and `bootstrap` start every sequence from it.
#' @param fixed optional parameters held at given values instead of being
#'   estimated, by the names `coef()` and `print` use: a named
#'   numeric vector such as `c("tpm[1,2]" = 0.05, x = 0)`, where
#'   `"tpm[i,j]"` is any transition probability (the last column
#'   too) and the other names are coefficients; or a list with a matrix
#'   `tpm` (`NA` for the free entries) and a named vector
#'   `coefficients`. The free probabilities of a row share the mass its
#'   fixed ones leave (a row with one free entry is fixed whole), so a row's
#'   fixed entries must not sum to more than 1, nor a fully fixed row to
#'   anything but 1. Fixed parameters keep their values throughout, have
#'   `NA` standard errors (`summary` lists them), and do not count in
#'   the degrees of freedom of `logLik`, so `anova` can test a fit
#'   against one with some parameters fixed. With every parameter fixed (and
#'   `delta` given or `"stationary"`) nothing is searched: the fit
#'   is the model at those values, and its `logLik` the log-likelihood
#'   there. Fixed parameters need the second-order refinement (see
#'   *Bounded work*).
#' @param transition optional one-sided formula such as `~ x1 + x2`:
#'   covariates that drive the switching. Row `i` of the transition matrix
#'   of the step from time `t - 1` to time `t` is then a multinomial
#'   logit of the covariates **at time `t`** (the row of `t` in `data`),
#'   the diagonal entry the reference:
#'   `tpm_t[i, j] = exp(z_t' g_ij) / (1 + sum_{k != i} exp(z_t' g_ik))`
#'   for `j != i`. The covariates of a sequence's first time point are never
#'   used (they may be `NA`); elsewhere an `NA` is an error naming the
#'   rows, unless `na.action` drops them. Variables are looked up in
#'   `data`, then in the formula's environment, and may vary in time and
#'   between sequences; factors, interactions, `poly()` and
#'   `splines::ns()` work as in `glm()`. The coefficients, named
#'   `"tr[i,j]:<column>"` (the log-odds of moving from `i` to `j`
#'   against staying), follow the regression's and the family's in
#'   `coef()`; `~ 1` is the model without covariates, reparametrised
#'   (with a probability at 0 a logit at minus infinity, which the fit
#'   approaches but does not reach). `tpm(fit, newdata)` gives the matrices
#'   at any covariate values, `confint(fit, "tpm", newdata = )` their
#'   intervals, `plot(fit, which = 6)` a probability against a
#'   covariate, and `anova()` tests the formula. A sequence whose
#'   covariates do not change has one matrix and the library's recursions;
#'   matrices that vary run through the package's own, which give the
#'   library's results whenever the matrices are equal. The fit is EM
#'   with a weighted multinomial logistic M step per row, then Newton's
#'   method on the exact gradient (Fisher's identity, from the pairwise
#'   posteriors) and, for the standard errors, its central differences (a
#'   Hessian good to about 1e-7 relative to its largest entries). The
#'   search starts from the fit without `transition` (the model it nests),
#'   so the fit never ends below it. `delta = "stationary"` and fixed
#'   transition probabilities need one matrix and are refused; fix
#'   coefficients by their names instead.
#' @param initial optional one-sided formula such as `~ z` of covariates
#'   of whole sequences (panels with `id` only; a variable that changes
#'   within a sequence is an error): the initial distribution of each
#'   sequence is then a multinomial logit of them, state 1 the reference,
#'   with coefficients `"init[j]:<column>"`. Without `transition` the
#'   transition matrix takes the intercept-only logit.
#' @param nstart number of starts, or `NULL` (default) for an adaptive
#'   search. The starts come in rounds. The first holds the deterministic
#'   starts (states seeded by quantile groups and by a k-means split of the
#'   square-root counts, and, where some counts stand far above the rest, a
#'   state reserved for them; each with a persistent and a mixing transition
#'   matrix) and random ones (random quantile cuts, and random runs of time
#'   points grouped by their mean count, with random or mostly off-diagonal
#'   transition rows): 4 + N in all. Each later round (3 + N starts) splits
#'   the most dispersed state of the best fit so far and merges its closest
#'   pair, perturbs its state path, and adds two fresh random starts. The
#'   adaptive search stops after two rounds that find nothing better (three
#'   when another maximum lies within 2 units of the best; one, when none
#'   does and three quarters of the starts, of three recipes or more, agree),
#'   once the best log-likelihood has been reached by three starts of two
#'   recipes not derived from a fit already there, or when its budget (the work of
#'   2.2 times 4 + 4N starts, at most 4 times that many starts, within
#'   `control$max_seconds`) is spent; beyond N T = 2e4 it has the first
#'   round only. On a series of more than 2e5 (state, time) pairs the
#'   starts are explored on its first 2e5 / N time points (the first
#'   sequences), and only the chosen ones continue on the whole series. A
#'   given number is a search of exactly that many starts, in the same
#'   rounds; one state has one start.
#' @param seed optional integer: when given, the random starts are drawn
#'   after `set.seed(seed)` and the caller's random stream is restored.
#' @param cluster `NULL` (the default) to fit in this process, or a
#'   cluster from `parallel::makeCluster()` to spread the sequences
#'   over its workers. The sequences are cut, in order, into blocks of about
#'   `control$block_pairs` (state, time) pairs, which are placed on the
#'   workers once; each iteration then sends the parameters and gets back
#'   per-block sums (log-likelihood, transition counts, the M step's score
#'   and information, the gradient and Hessian). The serial fit uses the
#'   same blocks and adds them up in the same order, so the estimates,
#'   log-likelihood and standard errors are identical, to the last bit, for
#'   any number of workers. Every worker must load the same version of
#'   tavrel as this session (PSOCK workers see the library paths of a fresh
#'   R session: set `R_LIBS`, or run
#'   `parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())` first); a
#'   cluster that does not is refused before anything is sent. A block that
#'   fails stops the fit with an error naming it; the cluster's workers stay
#'   usable. A worker that dies or loses its connection does not: its blocks
#'   are built again on the workers left (from the shards, when `data`
#'   gives them), the interrupted step is repeated for them, and the fit,
#'   identical to the undisturbed one, warns once per lost worker (an error
#'   only when none is left). The exploration of the starts runs here, on a
#'   window of the series. With `data` given as shards each worker reads
#'   the shards that hold its blocks, and the posteriors stay there. Make
#'   the cluster with
#'   [hmm_cluster()]: a PSOCK round trip waits about 90 ms unless both ends
#'   use `"no-delay"` sockets, which it sets, with the workers' library
#'   paths.
#' @param control list of settings, each a single number (defaults in
#'   brackets): `trace` (0 silent, 1 a line per iteration and phase, 2
#'   also why a refinement stalls; TRUE/FALSE also work), `em_maxit` (500, EM iterations in all),
#'   `em_explore` (10, EM iterations per start while exploring),
#'   `em_handover` (1e-4, relative change of the log-likelihood at which
#'   EM hands over to Newton), `em_tol` (1e-10, relative change at which
#'   EM stops when there is no second-order refinement), `nrefine`
#'   (starts of a round taken to convergence: all of them while N T is at
#'   most 4000, up to N T = 1e6 the best 4 of the first round and 2 of a
#'   later one, the best one beyond; `NULL` for that default), `lm_maxit` (100, refinement
#'   iterations, >= 0), `gradtol` (1e-7, largest free gradient entry at
#'   convergence, in units of its standard error; see Convergence), `boundary` (1e-6, in
#'   \[0, 1)), `max_memory` (2 GiB, bytes the refinement may hold),
#'   `max_seconds` (60, the time the whole fit may take; see Bounded
#'   work) and
#'   `block_pairs` (the (state, time) pairs per block of sequences,
#'   see `cluster`; `NULL`, the default, for 1e5, or more where
#'   the blocks would number more than 8192). `checkpoint` (`NULL`, or a
#'   file name) saves the fit's state to that file as it goes: after each
#'   of its steps (as often as the writing takes under 3% of the fit's
#'   time, which on a long fit is after every step) and whenever the fit
#'   stops, by an error or an interrupt; continue it with `resume`. The
#'   file is written beside itself and renamed, so it always holds a whole
#'   checkpoint; it is not kept in the fit's `control`.
#' @param resume `NULL`, or the file of a fit's `control$checkpoint`: the
#'   fit, called again with the same data, model and settings, continues
#'   from where that one stopped, on this process or a cluster of any size.
#'   What the checkpoint holds is not computed again, so the result is
#'   identical to the fit that was never stopped: with `seed = NULL` the
#'   random stream is set to where that fit started (and left where it
#'   would have ended), and the readings of the clock that
#'   `control$max_seconds` decides by are those of the first run, so
#'   the budget cuts what it cut then. Past the checkpoint the clock runs
#'   from the start of the resumed call, which has the whole
#'   `control$max_seconds` again: where the budget would have cut the rest
#'   of the first run, the resumed fit may go further. It goes on writing
#'   to the same file unless `control$checkpoint` names another. A file
#'   that is no checkpoint, or one of a fit on other data or whose settings
#'   take it elsewhere, is an error naming it.
#' @return An object of class `"poisson_hmm"`, whose components and
#'   accessors are described in [poisson_hmm_object]; see
#'   [summary.count_hmm()] and the other methods.
#' @examples
#' fit <- poisson_hmm(VanKilled ~ law + PetrolPrice, data = Seatbelts,
#'                    nstates = 2)
#' summary(fit)
#' @seealso [poisson_hmm_fit()] for the design-array interface; [count_hmm()]
#'   for negative binomial and zero-inflated counts.
#' @export
poisson_hmm <- function(formula, data, nstates, specific = ~ 1, id = NULL,
                        delta = NULL, nstart = NULL, seed = NULL,
                        control = list(), subset, na.action, offset = NULL,
                        start = NULL, weights, cluster = NULL, fixed = NULL,
                        transition = NULL, initial = NULL, resume = NULL, reader = NULL) {
  cl <- match.call()
  # (count_hmm() is this function with a `family` argument)
  family <- if (exists("family", inherits = FALSE)) as_count_family(family) else family_poisson()
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    stop_arg("`formula` must be a two-sided formula such as count ~ x")
  nstates <- check_nstates(nstates)
  env <- environment(formula)
  # data given as shards, read where they are used (fit-shards.R)
  if (!missing(data) && is_shard_input(data)) {
    if (!missing(weights) && !is.null(substitute(weights)))
      stop_arg("`weights` are not supported (use `offset` for exposures)")
    return(shard_fit(cl, formula, data, reader, nstates, specific, substitute(id), delta,
                     nstart, seed, control, if (!missing(subset)) substitute(subset),
                     if (!missing(na.action)) na.action, substitute(offset), start, cluster,
                     fixed, transition, initial, family, resume))
  }
  if (!is.null(reader))
    stop_arg("`reader` reads shards: it needs `data` to be a character vector of files")
  if (missing(data)) {
    data <- NULL
    time_index <- NULL
  } else {
    time_index <- if (stats::is.ts(data)) as.numeric(stats::time(data)) else NULL
    if (!is.data.frame(data)) data <- as.data.frame(data)
    if (nrow(data) < 1L) stop_arg("`data` has no rows")
  }
  # weights = NULL, as glm() takes it, is no weights; anything else is refused
  # (evaluated in `data` like the other model variables)
  if (!missing(weights) && !is.null(substitute(weights)) &&
      !is.null(tryCatch(eval(substitute(weights), data, parent.frame()), error = function(e) e)))
    stop_arg(paste0("`weights` are not supported: every time point enters the hidden Markov likelihood once, ",
                    "through the chain; for counts over different exposures use `offset` (for example ",
                    "offset = log(exposure))"))

  # `id` is evaluated in `data` first, as model.frame() evaluates `subset`
  # and `offset`, then where the call was made; a single string names a
  # column.
  id_expr <- substitute(id)
  idv <- if (is.null(id_expr)) NULL else tryCatch(
    eval(id_expr, data, parent.frame()),
    error = function(e) stop_arg("`id` (%s) is neither a column of `data` nor a variable: %s",
                                 deparse1(id_expr), conditionMessage(e)))
  id_col <- NULL
  if (is.character(idv) && length(idv) == 1L && !is.null(data) && nrow(data) != 1L) {
    if (!idv %in% names(data))
      stop_arg("`id` names no column of `data`: %s", sQuote(idv, FALSE))
    id_col <- idv
    idv <- data[[idv]]
  } else if (is.symbol(id_expr) && as.character(id_expr) %in% names(data)) {
    id_col <- as.character(id_expr)
  }

  if ("." %in% all.vars(formula) && is.null(data))
    stop_arg("`.` in the formula needs `data`")
  vars <- all.vars(formula)
  vars <- vars[vars != "."]
  absent <- vars[!vars %in% names(data) &
                   !vapply(vars, exists, logical(1), envir = env)]
  if (length(absent))
    stop_arg("variable(s) not found in %s: %s",
             if (is.null(data)) "the formula's environment" else "`data`",
             paste(sQuote(absent, FALSE), collapse = ", "))

  # The model frame is built as glm() builds it, with the sequence labels and
  # the time index carried along so that `subset` and `na.action` drop their
  # rows too. NAs are kept here: an NA count is a gap in the series.
  mcall <- cl[c(1L, match(c("formula", "data", "subset", "offset"), names(cl), 0L))]
  mcall[[1L]] <- quote(stats::model.frame)
  # `y ~ .` means the covariates, not the sequence labels
  mcall$formula <- if (is.null(data)) formula else
    stats::terms(formula, data = data[setdiff(names(data), id_col)])
  mcall$data <- data
  mcall$na.action <- stats::na.pass
  # (a shard keeps every level the shards agreed on)
  mcall$drop.unused.levels <- !shard_building()
  if (!is.null(idv)) mcall[["id"]] <- idv
  if (!is.null(time_index)) mcall[["time"]] <- time_index
  mf <- tryCatch(eval(mcall, parent.frame()), error = function(e) {
    msg <- conditionMessage(e)
    if (!is.null(idv) && grepl("variable lengths differ", msg, fixed = TRUE))
      msg <- sprintf("`id` must have one value per row of the data (%d), got %d",
                     if (is.null(data)) NA_integer_ else nrow(data), length(idv))
    stop_arg("%s", msg)
  })
  if (nrow(mf) < 1L) stop_arg("no rows are left to fit (after `subset`)")

  # the chain's covariates, row for row with the counts' (design-chain.R)
  nrows <- if (is.null(data)) nrow(mf) else nrow(data)
  tf <- chain_frame(transition, "transition", data, nrows)
  wf <- chain_frame(initial, "initial", data, nrows)
  tt <- attr(tf, "terms")
  wt <- attr(wf, "terms")
  tvars <- attr(tf, "vars")
  pick_rows <- function(f) if (!is.null(f) && ncol(f)) f[match(rownames(mf), rownames(f)), , drop = FALSE]
  tf <- pick_rows(tf)
  wf <- pick_rows(wf)
  # a shard's first pass wants the levels before na.action drops rows
  seen <- if (shard_surveying()) frame_levels(list(mf, tf, wf))
  dropped <- NULL
  if (!missing(na.action) && !is.null(na.action)) {
    act <- na.action
    if (is.character(act) && length(act) == 1L) {
      name <- act
      act <- get0(name, envir = env, mode = "function")
      if (is.null(act)) stop_arg("`na.action` names no function: %s", sQuote(name, FALSE))
    }
    if (!is.function(act))
      stop_arg("`na.action` must be a function such as na.omit, or its name")
    n0 <- nrow(mf)
    if (is.null(tf) && is.null(wf)) {
      mf <- act(mf)
      dropped <- attr(mf, "na.action")
    } else {
      # (the rows with NA chain covariates go too)
      both <- act(do.call(cbind, c(list(mf), Filter(Negate(is.null), list(tf, wf)))))
      dropped <- attr(both, "na.action")
      if (length(dropped)) {
        mt0 <- attr(mf, "terms")
        keep <- -as.integer(dropped)
        mf <- mf[keep, , drop = FALSE]
        attr(mf, "terms") <- mt0
        if (!is.null(tf)) tf <- tf[keep, , drop = FALSE]
        if (!is.null(wf)) wf <- wf[keep, , drop = FALSE]
      }
    }
    if (nrow(mf) < 1L) stop_arg("`na.action` left no rows to fit")
    if (nrow(mf) < n0)
      warning(sprintf("'na.action' dropped %d row%s with NA values: the rows left are fitted as consecutive time points, which breaks the time spacing of the series (by default an NA count is kept as a missing time point)",
                      n0 - nrow(mf), if (n0 - nrow(mf) == 1L) "" else "s"), call. = FALSE)
  }
  if (shard_surveying())
    return(shard_seen(mf, seen, tvars, time_index))
  mt <- attr(mf, "terms")
  y <- check_response(stats::model.response(mf), deparse1(formula[[2L]]), rownames(mf))
  off <- stats::model.offset(mf)
  mm <- stats::model.matrix(mt, mf)
  if (ncol(mm) < 1L)
    stop("the model has no coefficients", call. = FALSE)
  by_state <- specific_columns(mm, mt, specific)
  idv <- mf[["(id)"]]
  if (!is.null(time_index)) time_index <- mf[["(time)"]]

  miss <- is.na(y)
  na_cov <- if (anyNA(mm)) !miss & rowSums(is.na(mm)) > 0 else FALSE
  na_off <- !miss & (if (is.null(off)) FALSE else is.na(off))
  rows_text <- function(bad)
    paste0(paste(utils::head(rownames(mf)[bad], 5), collapse = ", "), if (sum(bad) > 5) ", ..." else "")
  if (anyNA(idv))
    stop_arg("`id` is NA in rows %s", rows_text(is.na(idv)))
  if (any(na_off))
    stop("the offset is NA at observed counts (rows ", rows_text(na_off),
         "); it may be NA only where the response is NA", call. = FALSE)
  if (any(na_cov)) {
    cols <- colnames(mm)[colSums(is.na(mm[na_cov, , drop = FALSE])) > 0]
    stop("covariates are NA at observed counts (", paste(sQuote(cols, FALSE), collapse = ", "),
         " in rows ", rows_text(na_cov),
         "); NA covariates are allowed only where the response is NA, or drop those rows with na.action = na.omit",
         call. = FALSE)
  }
  # An infinite covariate (log(0), say) is named here, by its column and
  # the rows of the data, before the design array exists.
  check_infinite_inputs(mm, mf, mt, miss, cl$offset, rows_text)
  # NA covariates at a missing count are left for poisson_hmm_fit, which
  # zeroes them (the kernels never read the design there).

  # Before the design array is built, which would otherwise be the first
  # thing to overflow.
  nstates <- check_fit_size(nstates, sum(!by_state), sum(by_state),
                            longest_sequence(idv, nrow(mm)), "nstates")
  recipe <- design_recipe(colnames(mm), nstates, by_state)
  mm0 <- mm
  dimnames(mm0) <- NULL
  fd <- family_designs(family, data, mf, env, miss)
  cd <- chain_designs(transition, initial, tf, wf, mf, idv, rows_text, tt, wt, tvars)
  if (shard_building())
    return(list(y = y, id = idv, offset = off, family = family, zdes = fd, chain = cd,
                rows = list(mm = mm0, src = recipe$src, N = nstates, names = recipe$names),
                fields = list(formula, mt, specific, stats::setNames(by_state, colnames(mm)),
                              stats::.getXlevels(mt, mf), attr(mm, "contrasts"), dropped,
                              time_index, deparse(formula[[2L]]), cd$transition, cd$initial,
                              if (!is.null(cd)) cd[c("terms", "xlevels", "contrasts", "vars",
                                                     "init_terms", "init_xlevels",
                                                     "init_contrasts")])))
  fit <- fit_design(y, NULL, id = idv, offset = off, delta = delta,
                    nstart = nstart, seed = seed, control = control, start = start,
                    cluster = cluster, fixed = fixed,
                    rows = list(mm = mm0, src = recipe$src, N = nstates, names = recipe$names),
                    family = family, zdes = fd, chain = cd, resume = resume)
  fit$call <- cl
  # (`[<-` keeps a NULL component, so that every fit has the same ones)
  fit[c("seq_labels", formula_fields)] <- list(
    sequence_labels(idv, fit$seqs), formula, mt, specific,
    stats::setNames(by_state, colnames(mm)), stats::.getXlevels(mt, mf),
    attr(mm, "contrasts"), dropped, time_index, deparse(formula[[2L]]),
    cd$transition, cd$initial,
    if (!is.null(cd)) cd[c("terms", "xlevels", "contrasts", "vars", "init_terms",
                           "init_xlevels", "init_contrasts")])
  fit
}

#' Fit a Poisson hidden Markov regression from a design array
#'
#' The lower-level entry behind [poisson_hmm()]: the counts and the
#' K x N x T design array are given directly, `xdes[k, i, t]` being
#' covariate k for state i at time t, so that
#' `log mu[i, t] = sum_k xdes[k, i, t] * beta[k] + offset[t]` with
#' `beta` shared by all states. The number of states is
#' `dim(xdes)[2]`. Estimation, missing values, sequences and standard
#' errors are as described for [poisson_hmm()].
#'
#' @param y counts, length T; `NA` marks a missing count.
#' @param xdes numeric array K x N x T.
#' @param id optional vector of length T identifying independent sequences.
#' @param offset optional numeric vector of length T added to every log-mean.
#' @param start optional starting point, as for [poisson_hmm()]: a
#'   previous fit or a list with `tpm`, `coefficients` (length K)
#'   and optionally `delta`.
#' @inheritParams poisson_hmm
#' @return An object of class `"poisson_hmm"` with the components of
#'   [poisson_hmm_object] (the formula ones `NULL`).
#' @examples
#' # two states, a shared slope on x and state-specific intercepts, built by hand
#' set.seed(1)
#' n <- 300
#' state <- rep(rep(1:2, each = 25), length.out = n)
#' x <- rnorm(n)
#' y <- rpois(n, exp(c(0.5, 2)[state] + 0.4 * x))
#' xdes <- array(0, c(3, 2, n), dimnames = list(c("state1", "state2", "x"), NULL, NULL))
#' xdes[1, 1, ] <- 1
#' xdes[2, 2, ] <- 1
#' xdes[3, , ] <- rep(x, each = 2)
#' fit <- poisson_hmm_fit(y, xdes, seed = 1)
#' coef(fit, "regression")
#' @export
poisson_hmm_fit <- function(y, xdes, id = NULL, offset = NULL, delta = NULL,
                            nstart = NULL, seed = NULL, control = list(), start = NULL,
                            cluster = NULL, fixed = NULL, resume = NULL) {
  # (count_hmm_fit() is this function with a `family` argument)
  family <- if (exists("family", inherits = FALSE)) as_count_family(family) else NULL
  if (!is.null(family) && !all(vapply(family$settings, is_intercept_formula, TRUE)))
    stop_arg("`family` has a formula for its own parameters, which needs the variables of `data`: fit it with count_hmm()")
  fit <- fit_design(y, xdes, id = id, offset = offset, delta = delta, nstart = nstart,
                    seed = seed, control = control, start = start, cluster = cluster,
                    fixed = fixed, family = family, resume = resume)
  fit$call <- match.call()
  fit["seq_labels"] <- list(sequence_labels(id, fit$seqs))
  fit
}

#' Hidden Markov regressions for counts of other families
#'
#' `count_hmm()` is [poisson_hmm()] with a `family` argument, and
#' `count_hmm_fit()` is [poisson_hmm_fit()] with one: every other
#' argument, the estimation, the fit object and its methods are as
#' described there. The states' counts follow the family given; its own
#' parameters (a negative binomial size, a zero-inflation probability) are
#' estimated with the other parameters, per state or shared as the family
#' says, and appear in `coef()` and `vcov()` on their link scale (log size,
#' logit of the zero probability), after the regression coefficients.
#'
#' For the Poisson family the library's analytic derivatives give the
#' refinement and the standard errors. For the others the gradient is
#' exact, by Fisher's identity (the expected complete-data score under the
#' state posteriors, from one expectation pass), and the Hessian is its
#' central difference, with a step of 1e-4 complete-data standard errors
#' per parameter: its entries are good to about 1e-7 relative to the
#' largest curvature of their row, which is far below what matters for a
#' standard error.
#'
#' @param family the count family: `"poisson"` (the default, as
#'   [poisson_hmm()]), `"negbin"`, `"zip"` or `"zinb"`, a family object
#'   from [negbin()], [zipoisson()] or [zinegbin()], or `stats::poisson()`.
#' @inheritParams poisson_hmm
#' @return A fit of class `c("<family>_hmm", "count_hmm")`, with the
#'   components of [poisson_hmm_object] (and its methods).
#' @examples
#' set.seed(1)
#' state <- rep(rep(1:2, each = 50), 3)
#' d <- data.frame(y = rnbinom(300, mu = c(4, 15)[state], size = 3))
#' fit <- count_hmm(y ~ 1, data = d, nstates = 2, family = "negbin", seed = 1)
#' fit
#' @name count_hmm
#' @export
count_hmm <- poisson_hmm
formals(count_hmm) <- append(formals(poisson_hmm), alist(family = "poisson"), after = 3L)

#' @rdname count_hmm
#' @inheritParams poisson_hmm_fit
#' @export
count_hmm_fit <- poisson_hmm_fit
formals(count_hmm_fit) <- append(formals(poisson_hmm_fit), alist(family = "poisson"), after = 2L)

# The fit itself, from the design array xdes or, from poisson_hmm(), from
# `rows` instead (xdes NULL): the model matrix (mm, without dimnames), the
# map src of expand_rows(), the number of states N and the coefficient
# names. A serial fit expands it at once. A cluster fit sends the workers
# model-matrix rows, a fraction of the expanded array, and expands its own
# copy (for the fit object) while they run the first derivative recursions.
fit_design <- function(y, xdes, id = NULL, offset = NULL, delta = NULL,
                       nstart = NULL, seed = NULL, control = list(), start = NULL,
                       cluster = NULL, rows = NULL, fixed = NULL, family = NULL,
                       zdes = list(), chain = NULL, resume = NULL) {
  inp <- fit_inputs(y, xdes, id, offset, delta, nstart, seed, control, start, cluster,
                    rows, fixed, family, zdes, chain)
  if (!is.null(resume)) resume <- check_file_name(resume, "resume")
  jr <- journal_open(inp$ctrl$checkpoint, resume, is.null(inp$seed))
  on.exit(journal_close(jr), add = TRUE)
  # A chain model whose logits can be constant nests the model without
  # covariates on the chain, whose fit the library's exact derivatives make
  # fast and whose search is sure-footed: its estimate is the first start of
  # the chain model's search, which therefore ends no lower. (Transition
  # probabilities at 0 are logits at minus infinity, which EM on the logits
  # approaches only slowly, and the search may otherwise settle on another
  # maximum at infinity.)
  if (!is.null(inp$tr) && is.null(start) && chain_nests_constant(inp$tr)) {
    warned <- FALSE
    pilot <- withCallingHandlers(
      fit_design(y, xdes, id, offset, if (is.null(chain$W)) delta, nstart, seed, control,
                 NULL, cluster, rows, drop_chain_fixed(fixed), family, zdes, chain = NULL),
      warning = function(w) {
        # (a lost worker is no property of the pilot's fit: it is reported)
        if (inherits(w, "tavrel_worker_lost")) return()
        warned <<- TRUE
        invokeRestart("muffleWarning")
      })
    inp$start <- list(tpm = unname(pilot$tpm), beta = fit_coefs(pilot),
                      delta = if (!inp$delta_fixed) unname(pilot$delta),
                      chain = chain_start_coefs(inp$tr, pilot$tpm, pilot$delta), pilot = TRUE,
                      pilot_confirmed = !warned && isTRUE(pilot$converged))
  }
  # The engine stays open until the fit is assembled, which reads the
  # posterior from it; its workers are let go however the fit ends.
  fe <- with(inp, fit_engine(list(y = y, xdes = xdes, offset = offset, miss = miss, seqs = seqs,
                                  nocov = nocov, rows = rows, N = N,
                                  K = K + aux$K + chain_K(tr), Kx = K,
                                  stationary = stationary, fixed = fx, family = family,
                                  aux = if (aux$K) aux, tr = tr),
                             block_size(ctrl$block_pairs, N, length(y)), cluster))
  on.exit(engine_close(fe), add = TRUE)
  if (is.null(inp$xdes)) fe$idle$derivs <- function() fe$dat$xdes <- rows_design(inp$rows)
  run <- fit_run(fe, inp)
  fit_assemble(fe, inp, run, match.call())
}

# The checks of every argument, the sequences and the design, sized against
# control$max_memory before any work is done: a list of what the run and
# the assembly read.
fit_inputs <- function(y, xdes, id, offset, delta, nstart, seed, control, start, cluster,
                       rows, fixed, family = NULL, zdes = list(), chain = NULL, local = FALSE) {
  if (is.null(family)) family <- family_poisson()
  if (is.null(rows)) {
    y <- check_counts(y)
    if (!is.numeric(xdes) || length(dim(xdes)) != 3L)
      stop_arg("`xdes` must be a numeric K x N x T array")
    dx <- dim(xdes)
    K <- dx[1L]; N <- dx[2L]; T <- length(y)
    if (dx[3L] != T)
      stop_arg("`xdes` has %d time points but `y` has %d", dx[3L], T)
    if (K < 1L) stop_arg("`xdes` has no covariates")
    if (N < 1L) stop_arg("`xdes` has no states (its second extent is 0)")
    storage.mode(xdes) <- "double"
  } else {
    # (poisson_hmm() has checked the counts already)
    K <- length(rows$names); N <- rows$N; T <- length(y)
  }
  miss <- is.na(y)
  if (all(miss)) stop("all counts are NA: there is nothing to fit", call. = FALSE)
  if (is.null(offset)) offset <- numeric(T)
  if (!is.numeric(offset) || length(offset) != T)
    stop_arg("`offset` must be numeric with one value per count")
  offset <- as.double(offset)
  # A missing count may have missing covariates: its mean is then unknown
  # (NA in fitted()) and the zeros put in its place are never read.
  # (a finite sum shows a finite array without a logical copy of it; every
  # column of rows$mm is in the design, so its values are the design's)
  vals <- if (is.null(rows)) xdes else rows$mm
  finite_x <- is.finite(sum(vals))
  bad_x <- if (finite_x) FALSE else if (is.null(rows)) {
    colSums(matrix(!is.finite(xdes), ncol = T)) > 0
  } else rowSums(!is.finite(rows$mm)) > 0
  nocov <- miss & (bad_x | !is.finite(offset))
  for (z in zdes) nocov[attr(z, "unknown")] <- TRUE
  if (any(nocov)) {
    if (is.null(rows)) xdes[, , nocov] <- 0 else rows$mm[nocov, ] <- 0
    offset[nocov] <- 0
  }
  if (!(finite_x || all(is.finite(if (is.null(rows)) xdes else rows$mm))) ||
      any(!is.finite(offset)))
    stop_design_nonfinite(if (is.null(rows)) xdes, offset, miss)
  if (is.null(rows)) {
    if (is.null(dimnames(xdes)[[1L]]))
      dimnames(xdes) <- list(paste0("x", seq_len(K)), NULL, NULL)
    coef_names <- dimnames(xdes)[[1L]]
  } else coef_names <- rows$names
  # the family's own coefficients follow the regression's (fit-family.R)
  aux <- aux_layout(family, N, zdes)
  reg_names <- coef_names
  coef_names <- c(coef_names, aux$names)
  dens_names <- coef_names

  if (is.null(id)) {
    seqs <- list(seq_len(T))
  } else {
    if (length(id) != T)
      stop_arg("`id` must have one value per count (%d)", T)
    if (anyNA(id)) stop_arg("`id` has NA values")
    # each sequence one run of rows, the common layout, needs no split
    n <- id_runs(id)
    if (is.null(n)) {
      u <- unique(id)
      g <- match(id, u)
      if (!is.unsorted(g)) n <- tabulate(g, length(u))
    }
    seqs <- if (!is.null(n)) {
      first <- cumsum(c(1L, n))
      lapply(seq_along(n), function(j) seq.int(first[j], length.out = n[j]))
    } else {
      unname(split(seq_len(T), structure(g, levels = as.character(seq_along(u)), class = "factor")))
    }
  }
  N <- check_fit_size(N, K, 0, max(lengths(seqs)), "xdes")
  # covariates on the chain (fit-chain.R): their coefficients follow the
  # densities'
  tr <- NULL
  if (!is.null(chain)) {
    if (N < 2L) stop_arg("`transition` and `initial` need at least two states")
    if (identical(delta, "stationary"))
      stop_arg("`delta = \"stationary\"` needs one transition matrix; with covariates on the transitions give `delta` or leave it NULL (estimated)")
    if (!is.null(chain$W) && !is.null(delta))
      stop_arg("`delta` fixes the initial distribution, but `initial` models it: give one of them")
    tr <- chain_layout(N, chain$Z, chain$W, K + aux$K)
    coef_names <- c(coef_names, tr$names)
  }
  # (one shard of a panel: the checks of the whole panel are the caller's)
  if (local)
    return(list(y = y, rows = rows, N = N, K = K, miss = miss, offset = offset, nocov = nocov,
                coef_names = coef_names, reg_names = reg_names, dens_names = dens_names,
                family = family, aux = aux, tr = tr, chain = chain, seqs = seqs))
  if (!is.null(tr)) {
    # the time points a step leads into (all but each sequence's first), and
    # over them the design's means and largest magnitudes
    tr$steps <- unlist(lapply(seqs, function(s) s[-1L]), use.names = FALSE)
    Zs <- tr$Z[if (length(tr$steps)) tr$steps else 1L, , drop = FALSE]
    tr$zbar <- chain_zbar(chain_step_sums(tr$Z, seqs), length(tr$steps), tr$Z)
    tr$zmax <- apply(abs(Zs), 2L, max)
    # a design short of rank at the steps has coefficients no data inform
    q <- qr(Zs)
    if (q$rank < tr$L) {
      al <- tr$cols[q$pivot[seq.int(q$rank + 1L, tr$L)]]
      stop_arg("the `transition` design is rank deficient at the transitions: %s %s a linear combination of the other columns",
               paste(sQuote(al, FALSE), collapse = ", "), if (length(al) == 1L) "is" else "are")
    }
  }
  st <- fit_settings(N, K, aux, tr, coef_names, dens_names, delta, nstart, seed, control,
                     start, cluster, fixed)
  cluster <- st$cluster
  if (is.null(xdes) && is.null(cluster)) xdes <- rows_design(rows)

  # (without the array, the first observed points settle it for most designs)
  first_obs <- utils::head(which(!miss), 100L)
  differ <- N == 1L || is.null(xdes) &&
    states_differ(rows_design(rows, first_obs), logical(length(first_obs)))
  if (!differ) {
    if (is.null(xdes)) xdes <- rows_design(rows)
    differ <- states_differ(xdes, miss)
  }
  if (!differ) warn_states_alike()
  st <- fit_limits(st, N, K, T, aux, tr, lengths(seqs))
  c(list(y = y, xdes = xdes, rows = rows, N = N, K = K, miss = miss, offset = offset,
         nocov = nocov, coef_names = coef_names, reg_names = reg_names, family = family,
         aux = aux, tr = tr, chain = chain, seqs = seqs), st)
}

warn_states_alike <- function()
  warning("every state has the same covariates, so the states cannot be ",
          "told apart; make some term state-specific", call. = FALSE)

# The settings of a fit that do not depend on its data: delta, fixed
# parameters, the start, the search's and the control's settings.
fit_settings <- function(N, K, aux, tr, coef_names, dens_names, delta, nstart, seed, control,
                         start, cluster, fixed) {
  stationary <- identical(delta, "stationary")
  delta_fixed <- !is.null(delta)
  if (delta_fixed && !stationary) {
    if (!is.numeric(delta) || length(delta) != N || anyNA(delta) ||
        any(delta < 0) || abs(sum(delta) - 1) > 1e-8)
      stop_arg("`delta` must be NULL (estimated), \"stationary\" or a probability vector of length %d", N)
  }
  # The search sees a stationary delta as a fixed one: the engine puts the
  # stationary distribution of each transition matrix in its place.
  delta_search <- if (stationary) rep(1 / N, N) else delta
  # (an initial design models delta: the search holds the placeholder fixed)
  if (!is.null(tr) && tr$Lw) {
    delta_fixed <- TRUE
    delta_search <- rep(1 / N, N)
  }
  fx <- check_fixed(fixed, N, coef_names)
  if (!is.null(tr) && !is.null(fx) && any(!is.na(fx$tpm)))
    stop_arg("`fixed` transition probabilities tpm[i,j] have no place with covariates on the transitions: fix their coefficients (%s) instead",
             paste(utils::head(tr$names, 2L), collapse = ", "))
  start0 <- start
  start <- check_start(start, N, dens_names, delta)
  # (a fit of the same chain model starts its chain where it ended; any
  # other start, from its transition matrix)
  if (!is.null(start) && !is.null(tr) && inherits(start0, "count_hmm") &&
      identical(names(start0$tr_coef), tr$names))
    start$chain <- unname(start0$tr_coef)
  nstart <- if (!is.null(nstart)) check_count(nstart, "nstart", 1L)
            else if (!is.null(start)) 1L
  if (!is.null(nstart) && nstart > 1000L)
    stop_arg("`nstart` must be at most 1000 (each start is an EM run of its own), got %d", nstart)
  # NULL here leaves the caller's random stream alone, so check_seed, which
  # would draw a seed for NULL, sees only a given one.
  if (!is.null(seed)) seed <- check_seed(seed)
  ctrl <- fit_control(control)
  ctrl$budget <- fit_budget(ctrl)
  cluster <- check_cluster(cluster)
  list(stationary = stationary, delta_fixed = delta_fixed, delta_search = delta_search,
       fx = fx, start = start, nstart = nstart, seed = seed, ctrl = ctrl, cluster = cluster)
}

# What the fit's size allows, from the lengths of its sequences (seq_n),
# checked before any work is done; st: fit_settings().
fit_limits <- function(st, N, K, T, aux, tr, seq_n) {
  fx <- st$fx; delta_fixed <- st$delta_fixed; ctrl <- st$ctrl
  every_fixed <- !is.null(fx) && fx$all && delta_fixed
  # The first-order refinement works on an unconstrained scale that has no
  # place for fixed entries; this is known before any work is done.
  if (!is.null(fx) && !every_fixed) {
    P <- (if (is.null(tr)) N * (N - 1L) else 0L) + K + aux$K + chain_K(tr) +
      if (!delta_fixed && length(seq_n) > 1L) N - 1L else 0L
    why_not <- refine_affordable(N, P, T, ctrl, !is.null(tr))
    if (!is.null(why_not))
      stop("`fixed` parameters need the second-order refinement, which is out of reach for this model: ",
           why_not, "; raise control$max_memory or control$max_seconds", call. = FALSE)
  }
  # The E step holds the N x N x (T - 1) pairwise posteriors of a sequence
  # and R's copies of them; nothing cheaper computes them.
  estep_bytes <- 8 * 3 * (as.double(N) * N * max(seq_n) + 4 * N * max(seq_n))
  if (estep_bytes > ctrl$max_memory)
    stop(sprintf("the expectation pass would need %s for the longest sequence (N = %d, T = %d), more than control$max_memory (%s)",
                 format_bytes(estep_bytes), N, max(seq_n),
                 format_bytes(ctrl$max_memory)), call. = FALSE)
  check_fit_memory(N, K, T, N * (N - 1) + K + aux$K + chain_K(tr) + if (delta_fixed) 0 else N - 1,
                   estep_bytes, ctrl)
  st$every_fixed <- every_fixed
  st
}

# The search over starts (or the evaluation of a fully fixed model) and the
# Newton polish, under the given seed; the caller's random stream is back
# when it returns.
fit_run <- function(fe, inp) {
  seed <- inp$seed; fx <- inp$fx; ctrl <- inp$ctrl
  if (!is.null(seed)) {
    had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
    if (had_seed) old_seed <- get(".Random.seed", envir = globalenv())
    on.exit(if (had_seed) assign(".Random.seed", old_seed, envir = globalenv())
            else rm(".Random.seed", envir = globalenv()), add = TRUE)
    set.seed(seed)
  }
  search <- if (inp$every_fixed) evaluate_fixed(fe, fx, inp$delta_search) else
    search_fit(fe, inp$nstart, inp$delta_search, ctrl, inp$start, inp$coef_names)
  best <- search$best
  if (best$method == "newton" && best$converged) best <- polish_newton(fe, best, ctrl)
  par <- best$par
  # (the last column of a row is one minus the others in theta: a fixed
  # entry there comes back within rounding, and is put back exactly)
  if (!is.null(fx) && is.null(inp$tr)) par$tpm[!is.na(fx$tpm)] <- fx$tpm[!is.na(fx$tpm)]
  if (inp$stationary) par$delta <- stationary_dist(par$tpm)
  # (with covariates on the chain, the matrix at their means stands for it)
  if (!is.null(inp$tr)) par$tpm <- chain_mean_tpm(inp$tr, par$beta)
  # the refinement holds fixed entries as it holds those on the boundary
  fl <- fixed_layout(fx, best$lay, best$blocks)
  # a family parameter at its limit is known there (fit-family.R): the
  # standard errors condition on it, as on a fixed one
  lim <- unlist(family_at_limit(inp$family, inp$aux, par$beta[inp$K + seq_len(inp$aux$K)]))
  if (length(lim) && !is.null(best$lay)) {
    if (is.null(fl)) fl <- list(held = lapply(best$blocks, function(b) rep(FALSE, length(b) + 1L)),
                                coords = rep(FALSE, best$lay$P))
    fl$coords[best$lay$nt + inp$K + lim] <- TRUE
  }
  if (!is.null(fl)) best$held <- mapply(function(h, f) h & !f, best$held, fl$held, SIMPLIFY = FALSE)
  list(search = search, best = best, par = par, fl = fl)
}

# The fit object: standard errors, names, the warnings, in this order.
fit_assemble <- function(fe, inp, run, call) {
  y <- inp$y; miss <- inp$miss; N <- inp$N; fx <- inp$fx; ctrl <- inp$ctrl
  # K: every coefficient, the regression's, the family's own and the chain's
  tr <- inp$tr
  K <- inp$K + inp$aux$K + chain_K(tr)
  coef_names <- inp$coef_names; delta_fixed <- inp$delta_fixed; stationary <- inp$stationary
  search <- run$search; best <- run$best; par <- run$par; fl <- run$fl
  nt <- if (is.null(tr)) N * (N - 1L) else 0L
  snames <- paste0("state", seq_len(N))
  theta_names <- if (is.null(tr)) names_of_theta(N, coef_names) else coef_names
  se <- if (is.null(tr)) fit_se(best, fl, fx, ctrl, coef_names, delta_fixed, par$delta)
        else chain_se(best, fl, fx, ctrl, coef_names, delta_fixed, par, tr)
  theta <- stats::setNames(c(if (nt) tpm_free(par$tpm), par$beta), theta_names)
  gradient <- stats::setNames(best$gradient[seq_len(nt + K)], theta_names)
  names(par$beta) <- coef_names
  aux_coef <- par$beta[inp$K + seq_len(inp$aux$K)]
  tr_coef <- par$beta[inp$K + inp$aux$K + seq_len(chain_K(tr))]
  par$beta <- par$beta[seq_len(inp$K)]
  se <- family_limits(se, inp$family, inp$aux, aux_coef)
  # the matrix a chain fit shows is the one at its covariates' means
  if (!is.null(tr))
    se$tpm_se[] <- chain_tpm_se(tr, unname(c(par$beta, aux_coef, tr_coef)), se$V,
                                matrix(tr$zbar, 1L), se$held)$se[, , 1L]
  dimnames(par$tpm) <- list(snames, snames)
  names(par$delta) <- snames

  if (if (is.null(fe$shards)) all(y[!miss] == 0) else !fe$shards$positive) {
    warning("every observed count is 0: the fitted rates are numerically 0",
            call. = FALSE)
  }
  if (!best$converged)
    warning(sprintf("the fit did not converge: %s; refit with start = fit, or raise %s",
                    best$why,
                    if (best$method == "newton" && !isTRUE(best$out_of_time)) "control$lm_maxit"
                    else "control$max_seconds"),
            call. = FALSE)
  for (n in ctrl$budget$notes) warning(n, call. = FALSE)
  if (!is.null(search$warning)) warning(search$warning, call. = FALSE)

  # (a fit from shards leaves what is per time point where it is)
  shards <- !is.null(fe$shards)
  state <- if (!shards) engine_posterior(fe, run$par)
  xdes <- if (shards) NULL else if (is.null(fe$dat$xdes)) rows_design(inp$rows) else fe$dat$xdes
  structure(c(list(
    call = call,
    nstates = N,
    coefficients = theta,
    beta = par$beta,
    aux = aux_coef,
    family = inp$family,
    aux_layout = if (inp$aux$K) inp$aux,
    tr_coef = if (!is.null(tr)) tr_coef,
    chain = tr,
    tpm = par$tpm,
    delta = par$delta,
    delta_fixed = delta_fixed,
    delta_type = if (stationary) "stationary" else if (!is.null(tr) && tr$Lw) "modelled"
                 else if (delta_fixed) "fixed" else "estimated",
    fixed = fx,
    vcov = se$vcov,
    vcov_full = se$V,
    tpm_se = se$tpm_se,
    delta_se = se$delta_se,
    se_notes = c(se$notes, se$boundary),
    boundary_notes = se$boundary,
    delta_vertex = isTRUE(best$delta_vertex),
    se_conditional = se$conditional,
    loglik = best$loglik,
    em_loglik = best$em$loglik,
    em_trace = best$em$trace,
    em_iterations = best$em_iterations,
    start_loglik = search$explored,
    starts = search$table,
    n_best = search$n_best,
    search = search$report,
    gradient = gradient,
    free_gradient = if (is.null(best$free_gradient)) NA_real_ else best$free_gradient,
    scaled_gradient = if (is.null(best$scaled_grad)) NA_real_ else best$scaled_grad,
    held = se$held,
    held_entries = se$held_entries,
    method = best$method,
    lm_iterations = best$iterations,
    converged = best$converged,
    why = best$why,
    y = y, miss = miss, nocov = inp$nocov, xdes = xdes, offset = inp$offset, seqs = inp$seqs,
    mu = state$mu, post = state$post, nblocks = fe$nblocks,
    nobs = if (shards) fe$shards$nobs else sum(!miss),
    df = (if (is.null(tr)) free_count(fx, N, K)
          else if (is.null(fx)) K else sum(is.na(fx$beta))) + if (delta_fixed) 0L else N - 1L,
    control = ctrl[!names(ctrl) %in% c("budget", "checkpoint")],
    seq_labels = NULL,
    shards = NULL
  ), stats::setNames(vector("list", length(formula_fields)), formula_fields)),
  class = fit_class(inp$family))
}

names_of_theta <- function(N, coef_names) {
  tn <- if (N > 1L)
    as.vector(t(outer(seq_len(N), seq_len(N - 1L),
                      function(i, j) sprintf("tpm[%d,%d]", i, j))))
  else character(0)
  c(tn, coef_names)
}


fixed_in_row <- function(fx, i, N) if (is.null(fx)) logical(N) else !is.na(fx$tpm[i, ])

# The free parameters of theta: N - 1 per transition row less its fixed
# entries (none where the row is fixed whole), and the free coefficients.
free_count <- function(fx, N, K) {
  if (is.null(fx)) return(N * (N - 1L) + K)
  k <- rowSums(!is.na(fx$tpm))
  as.integer(sum(pmax(N - 1L - k, 0L)) + sum(is.na(fx$beta)))
}

fixed_names_of <- function(fx, coef_names) {
  if (is.null(fx)) return(character(0))
  N <- nrow(fx$tpm)
  at <- which(t(!is.na(fx$tpm)), arr.ind = TRUE)
  c(if (N > 1L && nrow(at)) sprintf("tpm[%d,%d]", at[, 2L], at[, 1L]),
    coef_names[!is.na(fx$beta)])
}

# With every parameter fixed there is nothing to search: the fit is the
# model at those values, its log-likelihood and score.
evaluate_fixed <- function(fe, fx, delta) {
  N <- fe$N
  par <- list(tpm = fx$tpm, beta = fx$beta, delta = as.numeric(delta))
  lay <- layout_dims(N, fe$K, FALSE, !is.null(fe$dat$tr))
  ll <- engine_loglik(fe, par)
  g <- if (is.finite(ll)) engine_derivs(fe, 0L, par, "gradient")$gradient else rep(NA_real_, lay$P)
  blocks <- prob_blocks(lay)
  best <- list(par = par, loglik = ll, gradient = g, lay = lay, blocks = blocks,
               held = lapply(blocks, function(b) rep(FALSE, length(b) + 1L)),
               method = "none", converged = TRUE, why = "",
               em = list(loglik = NA_real_, trace = numeric(0)), em_iterations = 0L,
               iterations = 0L, free_gradient = 0)
  list(best = best, explored = numeric(0), n_best = 1L, n_refined = 0L,
       table = data.frame(start = integer(0), kind = character(0), explored = numeric(0),
                          refined = numeric(0)))
}

# The search over starts, after the rank check of the design.
search_fit <- function(fe, nstart, delta, ctrl, start, coef_names) {
  # (the rank check is of the regression's design)
  K <- if (is.null(fe$dat$Kx)) fe$K else fe$dat$Kx
  # The starts are explored before the rank check, while a cluster's workers
  # build their blocks; the rank check's error comes first all the same, as
  # a rank-deficient design can make the exploration fail in its own way.
  xp <- tryCatch(explore_all(fe, nstart, delta, ctrl, start), error = function(e) e)
  if (inherits(xp, "tavrel_block_error")) stop(xp)
  q <- engine_qr(fe)
  if (q$rank < K) {
    aliased <- coef_names[q$pivot[seq.int(q$rank + 1L, K)]]
    stop(sprintf("the design is rank deficient at the observed counts: %s %s a linear combination of the other columns and cannot be estimated; drop %s",
                 paste(sQuote(aliased, FALSE), collapse = ", "),
                 if (length(aliased) == 1L) "is" else "are",
                 if (length(aliased) == 1L) "it" else "them"), call. = FALSE)
  }
  if (inherits(xp, "error")) stop(xp)
  search_starts(fe, xp, delta, ctrl)
}

# The standard errors of a chain fit. Logits sent toward infinity (a
# transition probability at 0, chain_infinite()) are held like parameters
# on the boundary: no standard error, and the others condition on them.
chain_se <- function(best, fl, fx, ctrl, coef_names, delta_fixed, par, tr) {
  hold <- function(fl, inf) {
    if (!any(inf)) return(fl)
    if (is.null(fl)) fl <- list(held = lapply(best$blocks, function(b) rep(FALSE, length(b) + 1L)),
                                coords = rep(FALSE, best$lay$P))
    fl$coords[tr$at + which(inf)] <- TRUE
    fl
  }
  inf <- logical(tr$K)
  if (best$method == "newton") {
    inf <- chain_infinite(tr, par$beta)
    # (a first pass, quiet, finds the logits whose standard errors are vague)
    se0 <- withCallingHandlers(
      fit_se(best, hold(fl, inf), fx, ctrl, coef_names, delta_fixed, par$delta, TRUE),
      warning = function(w) invokeRestart("muffleWarning"))
    inf <- inf | chain_infinite(tr, par$beta, se0$V)
  }
  se <- fit_se(best, hold(fl, inf), fx, ctrl, coef_names, delta_fixed, par$delta, TRUE)
  if (any(inf)) {
    who <- tr$names[inf]
    many <- length(who) > 1L
    se$notes <- c(se$notes, sprintf(
      "the fit sent the transition logit%s %s toward infinity (a transition probability at 0 or 1 where %s used, so the likelihood no longer changes with %s): %s NA, and the other standard errors condition on %s",
      if (many) "s" else "", paste(who, collapse = ", "), if (many) "they are" else "it is",
      if (many) "them" else "it",
      if (many) "their standard errors are" else "its standard error is",
      if (many) "them" else "it"))
    se$conditional <- TRUE
    # (held on the boundary of their range, as the fit's `held` says)
    se$held[who] <- TRUE
  }
  se
}
