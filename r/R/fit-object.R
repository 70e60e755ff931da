# The components of a "count_hmm" fit, in the order of the object. This
# table is the one description of the object: the help page's Value section
# is generated from it, and the tests hold both entry points to it, so a
# field added to the fit without a line here fails the suite.
fit_fields <- function() {
  f <- c(
    call = "the matched call.",
    nstates = "the number of hidden states `N`.",
    coefficients = "the named vector of estimated parameters that `coef()` returns and `vcov` describes: the free transition probabilities `tpm[i, j]`, `j < N`, row by row, then the `K` regression coefficients (`beta`), then the family's own coefficients (`aux`). With covariates on the chain (`transition`, `initial`) there are no free probabilities: the regression's and the family's coefficients are followed by the chain's logits (`tr_coef`).",
    beta = "the named vector of the `K` regression coefficients of the log-linear means, `coef(fit, \"regression\")`.",
    aux = "the named vector of the family's own coefficients on their link scale (log size, logit of the zero probability; empty for Poisson counts), `coef(fit, \"family\")`.",
    family = "the count family (a `\"tavrel_family\"` record, see `negbin()`); the fit's class begins with its name.",
    aux_layout = "`NULL` for Poisson counts; otherwise how the family's coefficients map onto its parameters: per parameter whether it is shared by the states, its design over the time points (`NULL` for an intercept) and its formula's terms.",
    tr_coef = "`NULL` without covariates on the chain; otherwise the named coefficients of the transition logits (`tr[i,j]:<column>`, the log-odds of moving from `i` to `j` against staying) and of the initial-state logits (`init[j]:<column>`, state 1 the reference), `coef(fit, \"transition\")`. They are also in `coefficients`, after the family's.",
    chain = "`NULL` without covariates on the chain; otherwise the designs of its logits: `Z` (one row per time point, row `t` governing the step from `t - 1` to `t`), `W` (one row per sequence, or `NULL`), the pairs `(i, j)` of the coefficients, their names, `steps` (the time points a step leads into: all but each sequence's first), and over them `zbar`, the means of `Z`, at which `tpm` is taken, and `zmax`, the largest magnitudes of its columns.",
    tpm = "the `N x N` transition matrix, row = from; also `tpm(fit)`. With covariates on the transitions, the matrix at the means of the transition design over the steps (`tpm(fit, newdata)` gives it at any covariate values).",
    delta = "the initial distribution (estimated, fixed, or the stationary distribution of `tpm`); also `delta(fit)`.",
    delta_fixed = "`TRUE` when the initial distribution was not estimated (fixed or stationary).",
    delta_type = "`\"estimated\"`, `\"fixed\"`, `\"stationary\"` or `\"modelled\"` (by `initial`).",
    fixed = "`NULL`, or the checked `fixed` argument: a list with the `N x N` matrix `tpm` and the vector `beta`, `NA` where a parameter is estimated.",
    vcov = "the covariance matrix of `coefficients`, the inverse observed information (conditional on the entries held on the boundary; `NA` for them, for fixed parameters and in singular directions, and throughout when the standard errors were not computed); `vcov(fit)`.",
    vcov_full = "the covariance matrix of `coefficients` and, when it is estimated, of the free entries `delta[1..N-1]` of the initial distribution.",
    tpm_se = "the `N x N` matrix of standard errors of `tpm` (the last entry of a row from the variance of the sum of the others), `NA` for held or fixed entries.",
    delta_se = "the standard errors of `delta`, `NA` when it is fixed or stationary.",
    se_notes = "character: why some standard errors are `NA` or conditional (singular directions, fixed parameters, entries on the boundary); printed by `summary()`.",
    boundary_notes = "character: the part of `se_notes` about probabilities held on the boundary.",
    delta_vertex = "`TRUE` when an estimated initial distribution lies at a vertex of its simplex (one sequence).",
    se_conditional = "`TRUE` when the standard errors condition on entries held on the boundary or on directions dropped as singular.",
    loglik = "the maximised log-likelihood; `logLik(fit)`.",
    em_loglik = "the log-likelihood where EM handed the best start over to the refinement.",
    em_trace = "the log-likelihood after each EM iteration of the best start.",
    em_iterations = "the number of EM iterations of the best start.",
    start_loglik = "the log-likelihood of every start after its short exploratory EM run (the column `explored` of `starts`).",
    starts = "a data frame with one row per start: `start` (its number), `kind` (how it was made), `recipe` (the family of starts it belongs to), `round` (the round of the search that drew it), `explored` (log-likelihood after the exploratory EM run), `refined` (log-likelihood after refinement, `NA` for starts not taken to convergence) and `best` (whether it reached the best log-likelihood).",
    n_best = "how many of the refined starts reached the best log-likelihood (within 1e-8 relative).",
    search = "the summary of the search over starts, `NULL` when nothing was searched (every parameter fixed): `starts`, `recipes` and `rounds` (how many of each), `n_best` and `best_recipes` (starts and recipes at the best log-likelihood), `n_independent` (those of them not derived from a fit already there), `adaptive` (whether `nstart` was left to the search) and `budget_out` (whether the search stopped on its budget before it settled).",
    gradient = "the gradient of the log-likelihood with respect to `coefficients` at the estimate.",
    free_gradient = "the largest absolute gradient entry free of the entries held on the boundary.",
    scaled_gradient = "the convergence statistic: the largest free gradient entry in units of its standard error, compared with `control$gradtol`.",
    held = "logical, named like `coefficients`: the entries held at 0 on the boundary by the refinement, and the chain's logits sent toward infinity (fixed parameters are in `fixed`).",
    held_entries = "a list: logical matrix `tpm` of the transition probabilities held at 0 and logical vector `delta` of the initial probabilities held at 0 (`NULL` when none can be).",
    method = "the refinement that produced the estimate: `\"newton\"`, `\"quasi-newton\"`, `\"em\"` (EM alone) or `\"none\"` (every parameter fixed).",
    lm_iterations = "the number of iterations of the refinement.",
    converged = "`TRUE` when the convergence test was met.",
    why = "when not converged, why (a phrase, used in the warning); otherwise `\"\"`.",
    y = "the counts, `NA` for missing ones.",
    miss = "logical: which counts are missing.",
    nocov = "logical: the missing counts whose covariates or offset are missing too (their mean is unknown).",
    xdes = "the `K x N x T` design array: `xdes[k, i, t]` multiplies coefficient `k` in the log-mean of state `i` at time `t`. It is kept because `predict()`, `residuals()`, `simulate()`, `bootstrap()`, `sample_paths()` and refits from the fit read it, and for `poisson_hmm_fit()` it is the user's own design.",
    offset = "the offset of the log-means, one value per count (0 without one).",
    seqs = "a list of integer vectors: the rows of each independent sequence, in time order.",
    mu = "the `N x T` matrix of fitted state-wise means of the count distribution (for zero-inflated families the mean before zero-inflation; `fitted()` gives the mean count).",
    post = "the `N x T` matrix of smoothed state probabilities `P(state i at t | all counts)`; `predict(fit, type = \"posterior\")` gives it as a `T x N` matrix with row names.",
    nblocks = "the number of blocks the sequences were cut into for the likelihood evaluations.",
    nobs = "the number of observed (non-missing) counts; `nobs(fit)`.",
    df = "the number of estimated parameters (free transition probabilities, free coefficients, and `N - 1` for an estimated initial distribution); the `df` of `logLik(fit)`.",
    control = "the control settings used, with defaults filled in (see `poisson_hmm()`).",
    seq_labels = "the `id` value of each sequence, in the order of `seqs`; `NULL` without `id`.",
    shards = "`NULL`, or for a fit from shards (`data` a set of files or functions) where its data are: `plan` (the sources `src`, their fingerprints `fp` (size and MD5 checksum), the agreed factor `levels`, the length of every sequence per shard `lens`, and the row of the panel before each shard, `row0`), `n` (the rows of each shard) and `nobs` (its observed counts). Such a fit holds nothing per time point (`y`, `xdes`, `offset`, `seqs`, `mu`, `post`, `miss` and `nocov` are `NULL`): its methods read the shards again.",
    formula = "the model formula (`NULL` for `poisson_hmm_fit()`).",
    terms = "the `terms` object of the model frame (`NULL` for `poisson_hmm_fit()`).",
    specific = "the `specific` formula (`NULL` for `poisson_hmm_fit()`).",
    by_state = "logical, named by the model-matrix columns: which are state-specific (`NULL` for `poisson_hmm_fit()`).",
    xlevels = "the levels of the factors of the model, as in `glm` (`NULL` for `poisson_hmm_fit()`).",
    contrasts = "the contrasts used for factors, as in `glm` (`NULL` without factors).",
    na.action = "the rows dropped by `na.action`, with the class of the action (`NULL` when none were).",
    time = "the time index of a time-series `data`, kept for the plots (`NULL` otherwise).",
    response_name = "the response, as written in the formula (`NULL` for `poisson_hmm_fit()`).",
    transition = "the `transition` formula (`NULL` without one; `~ 1` when only `initial` was given).",
    initial = "the `initial` formula (`NULL` without one).",
    chain_terms = "`NULL`, or the `terms`, `xlevels` and `contrasts` of the transition design and (`init_terms`, `init_xlevels`, `init_contrasts`) of the initial one, for new data."
  )
  f
}

# The formula-only components, NULL on a poisson_hmm_fit() fit.
formula_fields <- c("formula", "terms", "specific", "by_state", "xlevels", "contrasts",
                    "na.action", "time", "response_name", "transition", "initial", "chain_terms")

fields_rd <- function() {
  f <- fit_fields()
  d <- gsub("`([^`]+)`", "\\\\code{\\1}", f)
  c("\\value{",
    "A fit is a list of class \\code{c(\"<family>_hmm\", \"count_hmm\")}, \\code{c(\"poisson_hmm\", \"count_hmm\")} for Poisson counts. The entry points \\code{poisson_hmm()}, \\code{poisson_hmm_fit()}, \\code{count_hmm()} and \\code{count_hmm_fit()} all return every component below (some \\code{NULL}); the accessors and methods are the stable way to read it.",
    "\\describe{",
    sprintf("\\item{\\code{%s}}{%s}", names(f), d),
    "}}")
}

#' The fitted object of a Poisson hidden Markov regression
#'
#' What [poisson_hmm()] and [poisson_hmm_fit()] return, and the accessors of
#' its parts. `coef(fit)` is `fit$coefficients`: the free transition
#' probabilities and the regression coefficients, the parameters that
#' `vcov(fit)` and `confint(fit)` describe; `coef(fit, "regression")` is
#' `fit$beta`. `tpm(fit)` and `delta(fit)` are the transition matrix and the
#' initial distribution. The smoothed state probabilities are
#' `predict(fit, type = "posterior")` (and `fit$post`); the starts explored
#' by the search are the data frame `fit$starts`.
#'
#' @param object a `"count_hmm"` fit.
#' @param newdata for `tpm()` of a fit with a `transition` formula: a data
#'   frame of the transition covariates; the result is then the array
#'   `[from, to, row]` of the matrices of the steps into those rows (the
#'   covariates at time `t` govern the step from `t - 1` to `t`).
#' @param ... not used; anything given is an error.
#' @evalRd fields_rd()
#' @seealso [poisson_hmm()], [poisson_hmm-methods], [predict.count_hmm()]
#' @examples
#' set.seed(2)
#' n <- 200
#' state <- rep(rep(1:2, each = 20), length.out = n)
#' d <- data.frame(y = rpois(n, c(1, 6)[state]))
#' fit <- poisson_hmm(y ~ 1, data = d, nstates = 2, seed = 1)
#' tpm(fit)
#' delta(fit)
#' identical(coef(fit), fit$coefficients)
#' head(predict(fit, type = "posterior"))
#' fit$starts
#' @name poisson_hmm_object
#' @aliases poisson_hmm-class
NULL

#' @rdname poisson_hmm_object
#' @export
tpm <- function(object, ...) UseMethod("tpm")

#' @rdname poisson_hmm_object
#' @export
tpm.count_hmm <- function(object, newdata = NULL, ...) {
  refuse_unused(..., .fn = "tpm")
  if (is.null(newdata)) return(object$tpm)
  if (is.null(object$chain))
    stop_arg("`newdata`: the fit has no `transition` formula, so its transition matrix is one matrix, tpm(fit)")
  chain_at(object, newdata)$p
}

# The transition matrices of a chain fit at the rows of newdata, with their
# standard errors: arrays [from, to, row].
chain_at <- function(object, newdata, arg = "newdata") {
  Z <- chain_new_design(object, newdata, arg = arg)
  bad <- rowSums(!is.finite(Z)) > 0
  if (any(bad))
    stop_arg("`%s`: the transition covariates are NA or infinite in rows %s", arg,
             paste(utils::head(which(bad), 5L), collapse = ", "))
  held <- object$held
  r <- chain_tpm_se(object$chain, fit_coefs(object), object$vcov, Z,
                    if (!is.null(held)) held[names(object$coefficients)])
  s <- paste0("state", seq_len(object$nstates))
  rn <- rownames(as.data.frame(newdata))
  if (is.null(rn) || length(rn) != nrow(Z)) rn <- as.character(seq_len(nrow(Z)))
  dn <- list(from = s, to = s, row = rn)
  for (k in names(r)) dimnames(r[[k]]) <- dn
  r
}

#' @rdname poisson_hmm_object
#' @export
delta <- function(object, ...) UseMethod("delta")

#' @rdname poisson_hmm_object
#' @export
delta.count_hmm <- function(object, ...) {
  refuse_unused(..., .fn = "delta")
  object$delta
}
