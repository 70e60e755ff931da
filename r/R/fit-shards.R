# The fit of a panel given as shards (shards.R), without its data ever
# passing through this process.
#
# A first pass reads every shard (on the workers of a cluster, or here one
# at a time) as far as its model frame, and brings back a few numbers per
# sequence (its id and length) and the factor levels each shard has. The
# levels are agreed here (the ones the whole panel, read as one data frame,
# would have) before any design is built. The sequences are then cut into
# blocks exactly as for one data frame, in shard order, and each block is
# built where it is evaluated, from the shards that hold its sequences, with
# the agreed levels; a shard's summaries (counts observed, the chain's
# design over its steps) come back with the placement. The starts are
# explored here on the first sequences, as for a data frame, read from the
# first shards. Whatever the number of workers, and serially, the blocks,
# and so every sum of the fit, are those of the data frame. The first pass
# is in shard-survey.R, the blocks and their engine in shard-blocks.R.

shard_fit <- function(cl, formula, data, reader, nstates, specific, id, delta, nstart, seed,
                      control, subset, na.action, offset, start, cluster, fixed, transition,
                      initial, family, resume = NULL) {
  src <- shard_set(data, reader)
  if (is.null(id) && length(src) > 1L)
    stop_arg("`id` is needed with several shards: each shard holds whole sequences, told apart by `id`")
  if (!is.null(id) && !(is.symbol(id) || is.character(id) && length(id) == 1L))
    stop_arg("`id`: with shards, name a column of the shards (id = g or id = \"g\")")
  if (is.symbol(id)) id <- as.character(id)
  cluster <- check_cluster(cluster)
  fit_control(control)
  front <- list(formula = formula, nstates = nstates, specific = specific,
                transition = transition, initial = initial, family = family, id = id,
                subset = subset, offset = offset, na.action = na.action)

  # the first pass: sequences and levels
  surveys <- shard_map(cluster, src, shard_survey_one, front)
  if (!is.null(attr(surveys, "cluster"))) cluster <- attr(surveys, "cluster")
  labels <- vapply(src, `[[`, "", "label")
  if (!is.null(id)) {
    all_ids <- unlist(lapply(surveys, function(s) as.character(s$ids)), use.names = FALSE)
    where <- rep(seq_along(surveys), vapply(surveys, function(s) length(s$ids), 0L))
    dup <- which(duplicated(all_ids))
    if (length(dup)) {
      a <- where[match(all_ids[dup[1L]], all_ids)]
      b <- where[dup[1L]]
      stop(sprintf("`id` %s appears in %s and in %s: each shard must hold whole sequences",
                   sQuote(all_ids[dup[1L]], FALSE), labels[a], labels[b]), call. = FALSE)
    }
  }
  lens <- lapply(surveys, `[[`, "lens")
  n <- vapply(surveys, `[[`, 0, "n")
  plan <- list(src = src, front = front, fp = lapply(surveys, `[[`, "fp"),
               levels = agree_levels(surveys, labels), lens = lens,
               lens_n = lengths(lens), row0 = c(0, cumsum(n))[seq_along(n)], coef_names = NULL,
               ids = lapply(surveys, `[[`, "ids"))

  sh <- new.env(parent = emptyenv())
  sh$plan <- plan
  sh$T <- sum(n)
  sh$seq_n <- unlist(lens, use.names = FALSE)
  sh$seq_shard <- rep(seq_along(lens), lengths(lens))
  sh$seq_local <- unlist(lapply(lens, seq_along), use.names = FALSE)
  sh$nobs <- sum(vapply(surveys, `[[`, 0L, "nobs"))
  sh$positive <- any(vapply(surveys, `[[`, NA, "positive"))
  sh$seq_labels <- if (!is.null(id)) unlist(lapply(surveys, `[[`, "ids"), use.names = FALSE)

  # the window of the starts: the first sequences, from the first shards
  N <- check_nstates(nstates)
  L <- floor(explore_pairs / N)
  pieces <- list()
  got <- 0
  for (k in seq_along(src)) {
    # (the sequences that reach L time points, in the shards' own row
    # order, which the starts read as the data frame's)
    first <- if (!is.null(id)) which(got + cumsum(lens[[k]]) >= L)[1L]
    p <- shard_local(plan, k, if (length(first) && !is.na(first)) first)
    p$gidx <- p$row0 + seq_along(p$y)
    pieces[[k]] <- p
    got <- got + length(pieces[[k]]$y)
    if (got >= L) break
  }
  proto <- pieces[[1L]]
  sh$plan$coef_names <- proto$coef_names
  win <- dat_join(pieces)
  sh$N <- proto$N
  sh$window <- win
  sh$fields <- proto$fields
  if (!is.null(sh$fields[[12L]])) sh$fields[[12L]]$vars <- agree_vars(surveys)
  # (the rows na.action dropped are counted per shard, not listed)
  sh$fields[7L] <- list(NULL)
  rm(pieces)

  K <- proto$K
  aux <- proto$aux
  # (the family's designs over the panel live with the blocks: here a
  # design of no rows keeps their columns)
  for (p in names(aux$parts))
    if (!is.null(aux$parts[[p]]$z)) aux$parts[[p]]$z <- aux$parts[[p]]$z[0L, , drop = FALSE]
  has_chain <- !is.null(proto$tr)
  fit <- shard_design(sh, proto, aux, has_chain, delta, nstart, seed, control, start, cluster,
                      fixed, cl, resume)
  fit$call <- cl
  fit[c("seq_labels", formula_fields)] <- c(list(sh$seq_labels), sh$fields)
  # (what reading a shard again needs: shard_local(fit$shards$plan, k))
  plan <- sh$plan
  plan$chain <- has_chain
  fit$shards <- list(plan = plan, n = n, nobs = sh$nobs)
  fit
}

# The master's part of the fit on the shards: the settings, the engine(s)
# and the fit object, as fit_design() does for one data frame.
shard_design <- function(sh, proto, aux, has_chain, delta, nstart, seed, control, start,
                         cluster, fixed, call, resume = NULL) {
  N <- sh$N; K <- proto$K
  dens_names <- proto$dens_names
  lite <- function(tr, st, chain_on) {
    list(N = N, K = K + aux$K + if (chain_on) chain_K(tr) else 0L, Kx = K,
         stationary = st$stationary, fixed = st$fx, family = proto$family,
         aux = if (aux$K) aux, tr = if (chain_on) tr)
  }
  ctrl0 <- fit_control(control)
  bp <- block_size(ctrl0$block_pairs, N, sh$T)
  if (!is.null(resume)) resume <- check_file_name(resume, "resume")
  jr <- journal_open(ctrl0$checkpoint, resume, is.null(seed))
  on.exit(journal_close(jr), add = TRUE)
  # a first engine without the chain: the nested model's, which also
  # summarises the chain's design over the shards
  if (has_chain) {
    if (N < 2L) stop_arg("`transition` and `initial` need at least two states")
    if (identical(delta, "stationary"))
      stop_arg("`delta = \"stationary\"` needs one transition matrix; with covariates on the transitions give `delta` or leave it NULL (estimated)")
    if (proto$tr$Lw && !is.null(delta))
      stop_arg("`delta` fixes the initial distribution, but `initial` models it: give one of them")
  }
  st0 <- fit_settings(N, K, aux, NULL, dens_names, dens_names,
                      if (has_chain && proto$tr$Lw) NULL else delta, nstart, seed, control,
                      if (has_chain) NULL else start, cluster,
                      if (has_chain) drop_chain_fixed(fixed) else fixed)
  if (sh$nobs == 0L) stop("all counts are NA: there is nothing to fit", call. = FALSE)
  # The refinement's reach is known before anything is read again: without
  # the posteriors gathered here, a fit from shards has no first-order
  # fallback.
  P <- (if (has_chain) 0L else N * (N - 1L)) + K + aux$K + chain_K(proto$tr) +
    if (is.null(delta) && !(has_chain && proto$tr$Lw) && length(sh$seq_n) > 1L) N - 1L else 0L
  why_not <- refine_affordable(N, P, sh$T, ctrl0, has_chain)
  if (!is.null(why_not))
    stop("a fit from shards needs the second-order refinement, which is out of reach: ", why_not,
         "; raise control$max_memory or control$max_seconds", call. = FALSE)
  fe0 <- shard_engine(sh, lite(NULL, st0, FALSE), FALSE, bp, cluster)
  on.exit(engine_close(fe0), add = TRUE)
  # the shards' summaries: the chain's at once, the others' once the
  # workers have built their blocks (while this process explores the starts)
  sums <- NULL
  summarise <- function() {
    sums <<- engine_summaries(fe0)
    if (!any(vapply(sums, `[[`, NA, "differ"))) warn_states_alike()
  }
  if (has_chain) summarise()
  tr <- if (has_chain) chain_lite(proto$tr, sums)
  inp_of <- function(st, tr, coef_names) {
    st <- fit_limits(st, N, K, sh$T, aux, tr, sh$seq_n)
    c(list(y = NULL, xdes = NULL, rows = NULL, N = N, K = K, miss = NULL, offset = NULL,
           nocov = NULL, coef_names = coef_names, reg_names = proto$reg_names,
           family = proto$family, aux = aux, tr = tr, chain = NULL, seqs = NULL), st)
  }
  one_fit <- function(fe, inp) {
    run <- fit_run(fe, inp)
    if (is.null(sums)) summarise()
    fit_assemble(fe, inp, run, call)
  }
  if (!has_chain) return(one_fit(fe0, inp_of(st0, NULL, dens_names)))

  st <- fit_settings(N, K, aux, tr, proto$coef_names, dens_names, delta, nstart, seed, control,
                     start, cluster, fixed)
  inp <- inp_of(st, tr, proto$coef_names)
  if (is.null(start) && tr$nests) {
    warned <- FALSE
    pilot <- withCallingHandlers(one_fit(fe0, inp_of(st0, NULL, dens_names)),
                                 warning = function(w) {
                                   warned <<- TRUE
                                   invokeRestart("muffleWarning")
                                 })
    inp$start <- list(tpm = unname(pilot$tpm), beta = fit_coefs(pilot),
                      delta = if (!inp$delta_fixed) unname(pilot$delta),
                      chain = chain_start_coefs(tr, pilot$tpm, pilot$delta), pilot = TRUE,
                      pilot_confirmed = !warned && isTRUE(pilot$converged))
  }
  engine_close(fe0)
  fe <- shard_engine(sh, lite(tr, st, TRUE), TRUE, bp, cluster)
  on.exit(engine_close(fe), add = TRUE)
  tr$pair_max <- function(coef) shard_pair_max(fe, coef)
  inp$tr <- tr
  fe$dat$tr <- tr
  fit <- one_fit(fe, inp)
  # (the engine it reaches goes with this call)
  fit$chain$pair_max <- NULL
  fit
}

# The chain's layout in this process: the designs' summaries over the
# shards instead of the designs (the initial design, one row per sequence,
# is kept whole).

chain_lite <- function(tr, sums) {
  cs <- lapply(sums, `[[`, "chain")
  nsteps <- sum(vapply(cs, `[[`, 0, "nsteps"))
  zsq <- Reduce(`+`, lapply(cs, `[[`, "zsq"))
  head <- do.call(rbind, lapply(cs, `[[`, "head"))
  tr$zbar <- chain_zbar(do.call(rbind, lapply(cs, `[[`, "sums")), nsteps, head)
  tr$zmax <- do.call(pmax, lapply(cs, `[[`, "zmax"))
  tr$nsteps <- nsteps
  tr$zsd <- sqrt(pmax(zsq - nsteps * tr$zbar^2, 0) / max(nsteps - 1, 1))
  tr$steps <- NULL
  R <- do.call(rbind, lapply(cs, `[[`, "r"))
  q <- qr(R)
  if (q$rank < tr$L) {
    al <- tr$cols[q$pivot[seq.int(q$rank + 1L, tr$L)]]
    stop_arg("the `transition` design is rank deficient at the transitions: %s %s a linear combination of the other columns",
             paste(sQuote(al, FALSE), collapse = ", "), if (length(al) == 1L) "is" else "are")
  }
  tr$Z <- head[seq_len(min(nrow(head), 2000L)), , drop = FALSE]
  if (tr$Lw) tr$W <- do.call(rbind, lapply(cs, `[[`, "W"))
  R1 <- do.call(rbind, lapply(cs, `[[`, "r1"))
  tr$nests <- qr(R1)$rank == q$rank && (!tr$Lw || qr(cbind(1, tr$W))$rank == qr(tr$W)$rank)
  tr
}

shard_pair_max <- function(fe, coef) {
  res <- engine_run(fe, "pair_max", list(coef))
  do.call(pmax, lapply(res, `[[`, "max"))
}
