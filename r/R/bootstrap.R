# Parametric bootstrap of a fitted hidden Markov regression.
#
# B series are simulated from the fit, all on the calling process with R's
# generator, and each is refitted on the fit's own design, offset,
# sequences, initial-distribution setting and control. Every refit gets a
# seed of its own, drawn with the series, so a refit's result depends only
# on its series and its seed: running the refits through future.apply or in
# turn gives the same numbers.

# The replicate layout: every transition probability row by row (the last
# column included), the coefficients, and the initial distribution unless it
# was fixed (a stationary one varies with the transition matrix).
boot_names <- function(fit) {
  N <- fit$nstates
  c(as.vector(t(outer(seq_len(N), seq_len(N), function(i, j) sprintf("tpm[%d,%d]", i, j)))),
    names(fit$beta), names(fit$aux), names(fit$tr_coef),
    if (boot_has_delta(fit)) sprintf("delta[%d]", seq_len(N)))
}

boot_has_delta <- function(fit) !fit$delta_fixed || identical(fit$delta_type, "stationary")

boot_vector <- function(tpm, beta, delta, with_delta, aux = NULL, tr = NULL) {
  c(as.vector(t(tpm)), beta, aux, tr, if (with_delta) delta)
}

# The fit's fixed parameters as poisson_hmm_fit() takes them.
boot_fixed <- function(fit) {
  fx <- fit$fixed
  if (is.null(fx)) return(NULL)
  f <- !is.na(fx$beta)
  list(tpm = fx$tpm, coefficients = stats::setNames(fx$beta[f], c(names(fit$beta), names(fit$aux),
                                                                   names(fit$tr_coef))[f]))
}

# The relabellings of the states to try, best match first. The cost of
# relabelling refit state perm[a] as state a is
#   sum_t (eta_refit(perm[a], t) - eta_fit(a, t))^2
# over the observed time points: the permutation whose state log-means
# follow the fit's most closely. Up to 8 states every permutation is
# ranked (stable, so the identity wins a tie); beyond, one is built
# greedily, cheapest pair first.
rank_perms <- function(D, perms) {
  N <- nrow(D)
  if (!is.null(perms)) {
    np <- nrow(perms)
    cost <- rowSums(matrix(D[cbind(as.vector(perms), rep(seq_len(N), each = np))], np))
    return(lapply(order(cost), function(r) as.vector(perms[r, ])))
  }
  perm <- integer(N)
  left <- D
  for (step in seq_len(N)) {
    at <- arrayInd(which.min(left), dim(left))
    perm[at[2L]] <- at[1L]
    left[at[1L], ] <- Inf
    left[, at[2L]] <- Inf
  }
  list(perm, seq_len(N))
}

all_perms <- function(n) {
  if (n == 1L) return(matrix(1L, 1L, 1L))
  sub <- all_perms(n - 1L)
  do.call(rbind, lapply(seq_len(n), function(first)
    cbind(first, matrix(setdiff(seq_len(n), first)[sub], nrow(sub)), deparse.level = 0L)))
}

# Maps a refit's estimates onto the fit's state labels. A relabelling is
# usable only if some reordering of the coefficients reproduces the design
# with its states permuted (coefficient sigma[k] plays for state a the part
# coefficient k played for state perm[a]); with the designs poisson_hmm()
# builds, every relabelling is, but an arbitrary design array may admit only
# the identity.
state_aligner <- function(fit) {
  N <- fit$nstates
  # fixed parameters pin the states' labels: a refit keeps them where the fit has them
  if (N == 1L || !is.null(fit$fixed)) return(function(r) c(r, list(perm = seq_len(N))))
  K <- length(fit$beta)
  M <- matrix(fit$xdes, K)
  X <- t(M[, rep(!fit$miss, each = N), drop = FALSE])
  eta0 <- matrix(X %*% unname(fit$beta), N)
  perms <- if (N <= 8L) all_perms(N) else NULL
  # A fixed weighting of the design's entries, to find candidate rows
  # before comparing them exactly (no random numbers: R's stream is not
  # touched).
  w <- sin(seq_len(ncol(M)))
  fp <- as.vector(M %*% w)
  tol <- 1e-8 * (abs(fp) + 1)
  cache <- new.env(parent = emptyenv())
  coef_perm <- function(perm) {
    key <- paste(perm, collapse = ",")
    if (!is.null(cache[[key]])) return(cache[[key]])
    Mp <- matrix(fit$xdes[, perm, , drop = FALSE], K)
    fpp <- as.vector(Mp %*% w)
    sigma <- integer(K)
    for (k in seq_len(K)) {
      cand <- which(abs(fp - fpp[k]) <= tol)
      hit <- cand[vapply(cand, function(c) all(M[c, ] == Mp[k, ]), logical(1))]
      if (length(hit) != 1L || hit %in% sigma) {
        sigma <- NA
        break
      }
      sigma[k] <- hit
    }
    cache[[key]] <- sigma
    sigma
  }
  function(r) {
    eta <- matrix(X %*% unname(r$beta), N)
    D <- matrix(0, N, N)
    for (i in seq_len(N)) for (a in seq_len(N)) D[i, a] <- sum((eta[i, ] - eta0[a, ])^2)
    for (perm in rank_perms(D, perms)) {
      sigma <- coef_perm(perm)
      if (!anyNA(sigma)) break
    }
    if (anyNA(sigma)) {
      perm <- seq_len(N)
      sigma <- seq_len(K)
    }
    beta <- numeric(K)
    beta[sigma] <- r$beta
    list(tpm = r$tpm[perm, perm, drop = FALSE], beta = beta, delta = r$delta[perm],
         aux = permute_aux(fit$aux_layout, r$aux, perm),
         tr_coef = permute_chain(fit$chain, r$tr_coef, perm), perm = perm)
  }
}

# The chain's coefficients of a refit with its state perm[a] relabelled as
# state a. The logit of the move a -> b against staying in a is the refit's
# of perm[a] -> perm[b]; the initial logit of state a against state 1 is the
# refit's of perm[a] less its of perm[1] (state 1's own being 0).
permute_chain <- function(tr, coef, perm) {
  if (is.null(tr) || is.null(coef)) return(coef)
  N <- tr$N
  cf <- chain_coefs(tr, c(numeric(tr$at), coef))
  pair <- function(i, j) (i - 1L) * (N - 1L) + j - (j > i)
  G <- cf$G
  for (k in seq_len(nrow(tr$pairs))) {
    a <- tr$pairs[k, 1L]; b <- tr$pairs[k, 2L]
    G[, k] <- cf$G[, pair(perm[a], perm[b])]
  }
  H <- NULL
  if (tr$Lw) {
    Hf <- cbind(0, cf$H)
    H <- Hf[, perm[-1L], drop = FALSE] - Hf[, perm[1L]]
  }
  c(as.vector(G), as.vector(H))
}

# One refit as a function of its series and seed, closing over only what
# the refits need (a worker is sent this environment, not the whole fit).
# Only numbers come back: status, the estimates, the log-likelihood and
# the messages of errors and warnings.
boot_refitter <- function(xdes, id, offset, delta, nstart, control, start, fixed = NULL,
                          family = NULL, zdes = list(), chain = NULL) {
  force(xdes); force(id); force(offset); force(delta)
  force(nstart); force(control); force(start); force(fixed); force(family); force(zdes)
  force(chain)
  function(job) {
    warned <- character(0)
    r <- tryCatch(withCallingHandlers(
      fit_design(job$y, xdes, id = id, offset = offset, delta = delta,
                 nstart = nstart, seed = job$seed, control = control, start = start,
                 fixed = fixed, family = family, zdes = zdes, chain = chain),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      }), error = function(e) e)
    if (inherits(r, "error"))
      return(list(status = "error", message = conditionMessage(r), warnings = warned))
    list(status = if (isTRUE(r$converged)) "converged" else "not converged",
         message = if (isTRUE(r$converged)) NA_character_ else r$why,
         tpm = unname(r$tpm), beta = unname(r$beta), aux = unname(r$aux),
         tr_coef = unname(r$tr_coef), delta = unname(r$delta),
         loglik = r$loglik, warnings = warned)
  }
}

percent_labels <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3L), "%")
}

# Percentile intervals over the converged replicates, one row per column of
# `est`.
percentile_intervals <- function(est, ok, level) {
  probs <- c((1 - level) / 2, (1 + level) / 2)
  out <- matrix(NA_real_, ncol(est), 2L,
                dimnames = list(colnames(est), percent_labels(probs)))
  if (any(ok)) {
    for (p in seq_len(ncol(est)))
      out[p, ] <- stats::quantile(est[ok, p], probs, names = FALSE, type = 7L)
  }
  out
}

#' Parametric bootstrap of a fitted Poisson hidden Markov model
#'
#' Simulates `B` count series from the fitted model (as
#' [simulate.count_hmm()] does, with the gaps of the data: the
#' fit's missing counts are missing in every simulated series), refits the
#' model to each with [poisson_hmm_fit()] on the fit's own design,
#' offset, sequences, number of states, initial-distribution setting (fixed,
#' stationary or estimated), fixed parameters and control settings (and the
#' transition and initial designs of a fit with covariates on the chain),
#' and collects the estimates. The
#' spread of the replicates estimates the sampling distribution of the
#' estimator; `confint` gives percentile intervals from it, which, unlike
#' Wald intervals, follow the skewness of the estimates and stay in \[0, 1\]
#' for probabilities.
#'
#' **Starts.** Each refit starts from the fitted parameters, the true
#' values of the simulated series, moved 0.1% toward the uniform
#' distribution so that no probability starts at exactly 0 (EM cannot leave
#' 0), and by default explores the usual starts of a fit as well: the
#' likelihood is multimodal, and a refit from the true values alone now and
#' then stays at a local maximum near them, which makes the replicates look
#' less variable than they are. `nstart = 1` refits from the fitted
#' parameters only, several times faster.
#'
#' **Label switching.** The states of a refit can come out in a
#' different order. Each replicate is relabelled to match the fit: among all
#' orderings of its states (up to 8 states; beyond, one built greedily) the
#' one whose state log-means, over the observed time points, are closest to
#' the fit's in squared distance. Transition rows and columns, the initial
#' distribution, the state-specific coefficients and the chain's logits are
#' permuted accordingly. The number of relabelled replicates is reported. A fit with
#' fixed parameters is not relabelled: the fixed values tie the states to
#' their labels.
#'
#' **Randomness and parallel refits.** All series, and a seed for each
#' refit, are drawn up front from R's generator, so `set.seed()` (or
#' `seed`) makes the whole bootstrap repeatable. With a
#' `future::plan()` other than sequential, and the future.apply package
#' installed, the refits run through `future.apply::future_lapply`;
#' otherwise in turn. The results are identical either way.
#'
#' **Failures.** A refit that stops with an error, or that does not
#' converge, is kept and counted: its row of `estimates` is `NA`
#' (error) or holds the unconverged estimates, `status` says which,
#' `messages` why, and `print` reports the counts. The intervals
#' use the converged refits only. Warnings of the refits are collected in
#' `warnings`, not shown.
#'
#' @param fit a `"count_hmm"` fit (not one from shards, whose panel is not held
#'   here: that is an error).
#' @param B number of bootstrap replicates, a whole number of at least 1;
#'   the B simulated series must fit in `control$max_memory`.
#' @param level confidence level of the percentile intervals.
#' @param seed `NULL` to continue R's random stream, or a whole number
#'   passed to `set.seed` first (the caller's stream is restored
#'   afterwards).
#' @param nstart number of starts of each refit, the fitted parameters
#'   first: `NULL` (default) for them and as many of the usual starts
#'   as [poisson_hmm()] explores by default, 1 for the fitted
#'   parameters only, any other number for them and `nstart - 1` of the
#'   usual starts.
#' @param control settings that replace the fit's own for the refits (see
#'   [poisson_hmm()]); `trace` is 0 unless given here.
#' @return An object of class `"poisson_hmm_boot"`, a list with
#'   \item{estimates}{the B x P matrix of replicate estimates, aligned to the
#'     fit's states: every transition probability `tpm[i,j]` row by
#'     row (with covariates on the chain, of the matrix at the means of the
#'     transition covariates), the coefficients (the chain's logits
#'     `tr[i,j]:...` and `init[j]:...` among them, which start each refit
#'     at their fitted values), and `delta[j]` when the initial
#'     distribution was estimated or stationary;}
#'   \item{original}{the fit's values in the same layout;}
#'   \item{status}{per replicate `"converged"`, `"not converged"`
#'     or `"error"`;}
#'   \item{messages, warnings}{per replicate, the error or non-convergence
#'     message (`NA` for none) and the warnings of the refit;}
#'   \item{failed}{the counts of errors and unconverged refits;}
#'   \item{relabelled}{the number of replicates whose states were
#'     reordered;}
#'   \item{loglik}{the refits' log-likelihoods;}
#'   \item{intervals}{percentile intervals at `level`;}
#'   \item{B, level, nstart, seed, call}{the settings (`seed` as in
#'     [simulate.count_hmm()]).}
#' @seealso [confint.poisson_hmm_boot()]
#' @examples
#' set.seed(3)
#' s <- rep(rep(1:2, each = 25), 4)
#' y <- rpois(200, c(2, 9)[s])
#' fit <- poisson_hmm(y ~ 1, nstates = 2, seed = 1)
#' bt <- bootstrap(fit, B = 20, seed = 1)
#' bt
#' confint(bt, parm = c("tpm[1,2]", "tpm[2,1]"), level = 0.9)
#' @export
bootstrap <- function(fit, B = 100, level = 0.95, seed = NULL, nstart = NULL, control = list()) {
  cl <- match.call()
  if (!inherits(fit, "count_hmm"))
    stop_arg("`fit` must be a \"count_hmm\" fit, got %s", describe_value(fit))
  if (is_shard_fit(fit))
    stop_shards("bootstrap() (it refits simulated copies of the panel)",
                "use the standard errors and confint() of the fit, or bootstrap a fit to a data frame of some of the sequences")
  B <- check_count(B, "B", 1L)
  level <- check_level(level)
  nstart <- if (is.null(nstart)) {
    if (fit$nstates == 1L) 1L else min(1000L, 1L + default_nstart(fit$nstates, length(fit$y)))
  } else check_count(nstart, "nstart", 1L)
  if (nstart > 1000L)
    stop_arg("`nstart` must be at most 1000 (each start is an EM run of its own), got %d", nstart)
  if (!is.list(control) || is.data.frame(control))
    stop_arg("`control` must be a list of settings, got %s", describe_value(control))
  ctrl <- fit$control
  ctrl$trace <- 0
  ctrl <- utils::modifyList(ctrl, control)
  ctrl <- fit_control(ctrl)
  T <- length(fit$y)
  N <- fit$nstates
  check_sim_size(B, "B", T, ctrl$max_memory)

  st <- enter_seed(seed)
  if (!is.null(st$old)) on.exit(assign(".Random.seed", st$old, envir = globalenv()))
  y <- draw_series(fit, B)$y
  y[fit$miss, ] <- NA
  seeds <- sample.int(.Machine$integer.max, B)
  jobs <- lapply(seq_len(B), function(b) list(y = y[, b], seed = seeds[b]))
  rm(y)

  id <- integer(T)
  for (s in seq_along(fit$seqs)) id[fit$seqs[[s]]] <- s
  nudge <- function(p) (1 - 1e-3) * p + 1e-3 / N
  start <- list(tpm = nudge(unname(fit$tpm)), coefficients = c(fit$beta, fit$aux),
                delta = if (!fit$delta_fixed) nudge(unname(fit$delta)))
  # A chain's logits put no probability at 0, so its coefficients start
  # where the fit has them; a start of the fit's own kind carries them.
  if (!is.null(fit$chain))
    start <- structure(list(nstates = N, tpm = start$tpm, beta = fit$beta, aux = fit$aux,
                            delta = start$delta, tr_coef = fit$tr_coef), class = class(fit))
  stationary <- identical(fit$delta_type, "stationary")
  modelled <- identical(fit$delta_type, "modelled")
  refit <- boot_refitter(fit$xdes, if (length(fit$seqs) > 1L) id, fit$offset,
                         if (stationary) "stationary"
                         else if (fit$delta_fixed && !modelled) unname(fit$delta),
                         nstart, ctrl, start, boot_fixed(fit), fit_family(fit), fit_zdes(fit),
                         if (!is.null(fit$chain)) fit$chain[c("Z", "W")])
  res <- map_starts(jobs, refit)

  nm <- boot_names(fit)
  est <- matrix(NA_real_, B, length(nm), dimnames = list(NULL, nm))
  status <- vapply(res, `[[`, "", "status")
  loglik <- rep(NA_real_, B)
  align <- state_aligner(fit)
  relabelled <- 0L
  for (b in which(status != "error")) {
    a <- align(res[[b]])
    if (any(a$perm != seq_len(N))) relabelled <- relabelled + 1L
    est[b, ] <- boot_vector(a$tpm, a$beta, a$delta, boot_has_delta(fit), a$aux, a$tr_coef)
    loglik[b] <- res[[b]]$loglik
  }
  ok <- status == "converged"
  structure(list(
    estimates = est,
    original = stats::setNames(boot_vector(unname(fit$tpm), unname(fit$beta),
                                           unname(fit$delta), boot_has_delta(fit),
                                           unname(fit$aux), unname(fit$tr_coef)), nm),
    status = status,
    messages = vapply(res, function(r) as.character(r$message), ""),
    warnings = lapply(res, `[[`, "warnings"),
    failed = c(error = sum(status == "error"), `not converged` = sum(status == "not converged")),
    relabelled = relabelled,
    loglik = loglik,
    intervals = percentile_intervals(est, ok, level),
    B = B, level = level, nstart = nstart, nstates = N, seed = st$seed, call = cl,
    family = fit_family(fit)$label
  ), class = "poisson_hmm_boot")
}

#' Percentile intervals from a parametric bootstrap
#'
#' The `(1 - level) / 2` and `(1 + level) / 2` quantiles of the
#' converged replicates of [bootstrap()], for each parameter.
#'
#' @param object a `"poisson_hmm_boot"` object.
#' @param parm parameters, by name (such as `"tpm[1,2]"` or a
#'   coefficient name) or by position in `colnames(object$estimates)`;
#'   all by default.
#' @param level confidence level; by default the one given to
#'   `bootstrap`.
#' @param x a `"poisson_hmm_boot"` object.
#' @param digits digits to print.
#' @param ... not used: any argument here is an error.
#' @return `confint`: a matrix with one row per parameter and the lower
#'   and upper limits as columns, labelled in percent as by
#'   `stats::confint`. `print`: `x`, invisibly.
#' @examples
#' set.seed(3)
#' y <- rpois(200, c(2, 9)[rep(rep(1:2, each = 25), 4)])
#' bt <- bootstrap(poisson_hmm(y ~ 1, nstates = 2, seed = 1), B = 10, seed = 2)
#' confint(bt)
#' confint(bt, 1:2, level = 0.8)
#' @importFrom stats confint
#' @export
confint.poisson_hmm_boot <- function(object, parm, level = object$level, ...) {
  refuse_unused(..., .fn = "confint")
  level <- check_level(level)
  nm <- colnames(object$estimates)
  if (missing(parm)) {
    pick <- seq_along(nm)
  } else if (is.character(parm) && !anyNA(parm)) {
    pick <- match(parm, nm)
    if (anyNA(pick))
      stop_arg("`parm` names no parameter of the bootstrap: %s; the parameters are %s",
               paste(sQuote(parm[is.na(pick)], FALSE), collapse = ", "),
               paste(nm, collapse = ", "))
  } else if (is.numeric(parm) && length(parm) && all(int32_ok(parm)) &&
             all(parm >= 1 & parm <= length(nm))) {
    pick <- as.integer(parm)
  } else {
    stop_arg("`parm` must be parameter names or positions in 1..%d, got %s", length(nm),
             describe_value(parm))
  }
  ci <- percentile_intervals(object$estimates[, pick, drop = FALSE],
                             object$status == "converged", level)
  ci
}

#' @rdname confint.poisson_hmm_boot
#' @export
print.poisson_hmm_boot <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_unused(..., .fn = "print")
  ok <- x$status == "converged"
  cat(sprintf("Parametric bootstrap of a %d-state %s hidden Markov model: %d replicate%s\n",
              x$nstates, if (is.null(x$family)) "Poisson" else x$family, x$B, if (x$B == 1L) "" else "s"))
  cat(sprintf("  %d converged", sum(ok)))
  if (x$failed[["not converged"]] > 0L)
    cat(sprintf(", %d did not converge", x$failed[["not converged"]]))
  if (x$failed[["error"]] > 0L)
    cat(sprintf(", %d failed with an error", x$failed[["error"]]))
  if (!all(ok)) cat(" (left out of the intervals)")
  cat("\n")
  if (x$relabelled > 0L)
    cat(sprintf("  %d replicate%s had %s states relabelled to match the fit\n", x$relabelled,
                if (x$relabelled == 1L) "" else "s", if (x$relabelled == 1L) "its" else "their"))
  if (any(ok)) {
    e <- x$estimates[ok, , drop = FALSE]
    tab <- cbind(Estimate = x$original, `Boot mean` = colMeans(e),
                 `Boot SE` = if (sum(ok) > 1L) apply(e, 2L, stats::sd) else NA_real_,
                 x$intervals)
    cat("\n")
    print(tab, digits = digits)
  } else {
    cat("  no refit converged: there are no intervals\n")
  }
  errs <- unique(stats::na.omit(x$messages[x$status == "error"]))
  if (length(errs))
    cat(sprintf("\nError%s of the failed refits: %s\n", if (length(errs) == 1L) "" else "s",
                paste(utils::head(errs, 3L), collapse = "; ")))
  invisible(x)
}
