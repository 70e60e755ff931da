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
# and so every sum of the fit, are those of the data frame.

# ---- poisson_hmm()'s front end on one shard ---------------------------------------

# The stage of the front end a shard is read for: "survey" (the first pass:
# stop after the model frame) or "build" (stop before the fit, with its
# inputs); NULL for an ordinary call.
front_capture <- new.env(parent = emptyenv())
shard_surveying <- function() identical(front_capture$stage, "survey")
shard_building <- function() identical(front_capture$stage, "build")

# The factor and character columns of the frames, with their levels and the
# values present, keyed by column name.
frame_levels <- function(frames) {
  out <- list()
  for (f in frames) {
    if (is.null(f)) next
    for (v in names(f)) {
      if (startsWith(v, "(")) next
      x <- f[[v]]
      lv <- if (is.factor(x)) {
        list(kind = "factor", levels = levels(x),
             present = levels(x)[sort(unique(as.integer(x[!is.na(x)])))])
      } else if (is.character(x)) list(kind = "character", present = sort(unique(x[!is.na(x)])))
      if (is.null(lv)) next
      if (!is.null(out[[v]])) lv$present <- union(out[[v]]$present, lv$present)
      out[[v]] <- lv
    }
  }
  out
}

# What the first pass keeps of a shard's model frame (after na.action).
shard_seen <- function(mf, seen, tvars, time_index) {
  # a basis computed from the whole column would differ between shards
  mt <- attr(mf, "terms")
  pv <- attr(mt, "predvars")
  if (!is.null(pv) && !identical(pv, attr(mt, "variables"))) {
    v <- as.list(attr(mt, "variables"))[-1L]
    p <- as.list(pv)[-1L]
    odd <- vapply(seq_along(v), function(j) !identical(v[[j]], p[[j]]), NA)
    stop_arg("%s depends on the whole column, which no shard holds: with shards, compute it into the shards' data",
             paste(vapply(v[odd], deparse1, ""), collapse = ", "))
  }
  y <- stats::model.response(mf)
  obs <- !is.na(y)
  list(ids = mf[["(id)"]], n = nrow(mf), levels = seen, tvars = tvars, nobs = sum(obs),
       positive = any(y[obs] > 0))
}

# The front end on the data frame of one shard, at the given stage. The
# variables of `id`, `subset` and `offset` are looked up in the shard, then
# in the formula's environment.
shard_front <- function(front, d, stage, label) {
  front_capture$stage <- stage
  on.exit(front_capture$stage <- NULL)
  args <- list(formula = front$formula, data = d, nstates = front$nstates,
               specific = front$specific, transition = front$transition,
               initial = front$initial, family = front$family)
  for (a in c("id", "subset", "offset", "na.action"))
    if (!is.null(front[[a]])) args[a] <- list(front[[a]])
  cl <- as.call(c(list(count_hmm), args))
  tryCatch(eval(cl, environment(front$formula)),
           error = function(e) stop(sprintf("%s: %s", label, conditionMessage(e)), call. = FALSE))
}

# The factor and character columns of a shard as factors of the agreed
# levels, so that every shard's design has the same columns.
apply_levels <- function(d, levels) {
  for (v in names(levels)) {
    lv <- levels[[v]]
    if (isTRUE(lv$column) && v %in% names(d)) d[[v]] <- factor(d[[v]], levels = lv$agreed)
  }
  d
}

# ---- the first pass -----------------------------------------------------------------

shard_survey_one <- function(src, front) {
  r <- read_shard(src)
  s <- shard_front(front, r$data, "survey", src$label)
  for (v in names(s$levels)) s$levels[[v]]$column <- v %in% names(r$data)
  ids <- s$ids
  if (is.null(ids)) {
    lens <- s$n
  } else {
    if (anyNA(ids)) stop(sprintf("%s: `id` is NA in some rows", src$label), call. = FALSE)
    ids <- unique(ids)
    lens <- tabulate(match(s$ids, ids), length(ids))
  }
  list(fp = r$fp, n = s$n, ids = ids, lens = lens, levels = s$levels, tvars = s$tvars,
       nobs = s$nobs, positive = s$positive)
}

shard_apply <- function(chunk, fun, ...) lapply(chunk, fun, ...)

# fun(item, ...) over the items, on the workers when there is a cluster
# (contiguous runs of items per worker), in item order. The runs of a
# worker that dies are given to the others, with a warning.
shard_map <- function(cluster, items, fun, ..., what = "the first pass over the shards") {
  if (is.null(cluster) || length(items) < 2L) return(lapply(items, fun, ...))
  fe <- new.env(parent = emptyenv())
  fe$cluster <- cluster
  probe_workers(fe)
  repeat {
    alive <- which(!fe$dead)
    if (!length(alive))
      stop_blocks(sprintf("every worker of `cluster` died during %s", what))
    W <- min(length(alive), length(items))
    of <- pmin(W, floor((seq_along(items) - 0.5) / length(items) * W) + 1L)
    runs <- split(seq_along(items), of)
    dead0 <- fe$dead
    extra <- list(...)
    out <- tryCatch(
      cluster_exec(fe, shard_apply, lapply(seq_len(W), function(w) c(list(items[runs[[w]]], fun), extra)),
                   what, nodes = alive[seq_len(W)], each = TRUE),
      tavrel_block_error = function(e) e)
    if (!inherits(out, "error")) break
    lost <- which(fe$dead & !dead0)
    # (a shard that cannot be read, say, is its own error)
    if (!length(lost))
      stop(sub("^.*could not run its part during [^:]*: ", "", conditionMessage(out)), call. = FALSE)
    for (w in lost)
      warning(sprintf("worker %d of `cluster` (%s) died or lost its connection during %s: the shards are read again by the others",
                      w, fe$workers[[w]]$label, what), call. = FALSE)
  }
  out <- unlist(out, recursive = FALSE, use.names = FALSE)
  # (the rest of the fit runs on the workers left)
  if (any(fe$dead)) attr(out, "cluster") <- cluster[!fe$dead]
  out
}

# The levels the whole panel has: those of a character column sorted, those
# of a factor in the order of the shards' levels; either restricted to the
# values present (as a model frame of the whole panel drops the unused
# ones). A term that makes a factor of its own (factor(x) of a number, say)
# has each shard's levels, which must then agree.
agree_levels <- function(surveys, labels) {
  out <- list()
  vars <- unique(unlist(lapply(surveys, function(s) names(s$levels))))
  for (v in vars) {
    has <- which(vapply(surveys, function(s) !is.null(s$levels[[v]]), NA))
    lv <- lapply(surveys[has], function(s) s$levels[[v]])
    present <- unique(unlist(lapply(lv, `[[`, "present")))
    column <- all(vapply(lv, function(l) isTRUE(l$column), NA))
    factors <- vapply(lv, function(l) identical(l$kind, "factor"), NA)
    if (!column) {
      own <- lapply(lv, function(l) if (is.null(l$levels)) l$present else l$levels)
      odd <- which(!vapply(own, identical, NA, own[[1L]]))
      if (length(odd))
        stop(sprintf("the term %s has the levels %s in %s but %s in %s: with shards, make it a factor column of the data with the same levels in every shard",
                     sQuote(v, FALSE), paste(own[[1L]], collapse = ", "), labels[has[1L]],
                     paste(own[[odd[1L]]], collapse = ", "), labels[has[odd[1L]]]), call. = FALSE)
      next
    }
    agreed <- if (any(factors)) {
      full <- unique(unlist(lapply(lv[factors], `[[`, "levels")))
      c(full[full %in% present], sort(setdiff(present, full)))
    } else sort(present)
    out[[v]] <- list(column = TRUE, agreed = agreed)
  }
  out
}

# Ranges and typical values of the transition covariates over the shards
# (for plot(which = 6)), the typical value weighted by the shards' rows.
agree_vars <- function(surveys) {
  tv <- surveys[[1L]]$tvars
  if (is.null(tv)) return(NULL)
  n <- vapply(surveys, `[[`, 0, "n")
  for (v in names(tv)) {
    all_v <- lapply(surveys, function(s) s$tvars[[v]])
    if (!is.null(tv[[v]]$range)) {
      tv[[v]]$range <- range(unlist(lapply(all_v, `[[`, "range")))
      tv[[v]]$typical <- sum(vapply(all_v, `[[`, 0, "typical") * n) / sum(n)
    } else if (!is.null(tv[[v]]$levels)) {
      lv <- unique(unlist(lapply(all_v, `[[`, "levels")))
      tv[[v]]$levels <- lv
      tv[[v]]$typical <- if (is.factor(tv[[v]]$typical)) factor(lv[1L], levels = lv) else lv[1L]
    }
  }
  tv
}

# ---- a shard's data, and the blocks built from it --------------------------------------

# The inputs of the fit from one shard, as fit_inputs() makes them for one
# data frame (its sequences numbered from 1 within the shard).
# With `first`, only the shard's first sequences (the window of the
# starts): their rows are picked by id before any design is built.
shard_local <- function(plan, k, first = NULL) {
  src <- plan$src[[k]]
  r <- read_shard(src, plan$fp[[k]])
  d <- r$data
  rm(r)
  lens <- plan$lens[[k]]
  if (!is.null(first) && first < length(lens)) {
    d <- d[d[[plan$front$id]] %in% plan$ids[[k]][seq_len(first)], , drop = FALSE]
    lens <- lens[seq_len(first)]
  }
  d <- apply_levels(d, plan$levels)
  p <- shard_front(plan$front, d, "build", src$label)
  rm(d)
  inp <- tryCatch(
    fit_inputs(p$y, NULL, p$id, p$offset, NULL, NULL, NULL, list(), NULL, NULL, p$rows, NULL,
               p$family, p$zdes, p$chain, local = TRUE),
    error = function(e) stop(sprintf("%s: %s", src$label, conditionMessage(e)), call. = FALSE))
  if (length(inp$seqs) != length(lens) || any(lengths(inp$seqs) != lens))
    stop(sprintf("%s no longer has the sequences the fit first read in it", src$label), call. = FALSE)
  if (!is.null(plan$coef_names) && !identical(inp$coef_names, plan$coef_names))
    stop(sprintf("%s gives the design the columns %s, the first shard %s", src$label,
                 paste(inp$coef_names, collapse = ", "), paste(plan$coef_names, collapse = ", ")),
         call. = FALSE)
  inp$fields <- p$fields
  inp$row0 <- plan$row0[k]
  inp
}

# The sequences js of a shard's inputs, re-indexed from 1, with the
# positions of their time points in the whole panel (gidx).
dat_take <- function(dat, js) {
  rows <- unlist(dat$seqs[js], use.names = FALSE)
  n <- lengths(dat$seqs[js])
  first <- cumsum(c(1L, n))
  dat$seqs <- lapply(seq_along(n), function(j) seq.int(first[j], length.out = n[j]))
  dat$y <- dat$y[rows]
  dat$rows$mm <- dat$rows$mm[rows, , drop = FALSE]
  dat$offset <- dat$offset[rows]
  dat$miss <- dat$miss[rows]
  dat$nocov <- dat$nocov[rows]
  dat$aux <- aux_slice(dat$aux, rows)
  dat$tr <- chain_slice(dat$tr, rows, js)
  dat$gidx <- dat$row0 + rows
  dat
}

# Pieces of shards laid end to end, as one series.
dat_join <- function(pieces) {
  if (length(pieces) == 1L) return(pieces[[1L]])
  out <- pieces[[1L]]
  n <- vapply(pieces, function(p) length(p$y), 0L)
  at <- cumsum(c(0L, n))
  cat_field <- function(f) unlist(lapply(pieces, `[[`, f), use.names = FALSE)
  out$y <- cat_field("y")
  out$offset <- cat_field("offset")
  out$miss <- cat_field("miss")
  out$nocov <- cat_field("nocov")
  out$gidx <- cat_field("gidx")
  out$rows$mm <- do.call(rbind, lapply(pieces, function(p) p$rows$mm))
  out$seqs <- unlist(lapply(seq_along(pieces), function(k) lapply(pieces[[k]]$seqs, `+`, at[k])),
                     recursive = FALSE)
  for (p in names(out$aux$parts))
    if (!is.null(out$aux$parts[[p]]$z))
      out$aux$parts[[p]]$z <- do.call(rbind, lapply(pieces, function(x) x$aux$parts[[p]]$z))
  if (!is.null(out$tr)) {
    out$tr$Z <- do.call(rbind, lapply(pieces, function(x) x$tr$Z))
    if (out$tr$Lw) out$tr$W <- do.call(rbind, lapply(pieces, function(x) x$tr$W))
  }
  out
}

# What one shard tells the whole fit: its observed counts, whether its
# states' designs differ, and over its steps the chain's design (sums,
# largest magnitudes, R factors for the ranks, its first rows, the initial
# design of its sequences).
shard_summary <- function(dat) {
  obs <- which(!dat$miss)
  first <- utils::head(obs, 100L)
  differ <- dat$N == 1L || states_differ(rows_design(dat$rows, first), logical(length(first)))
  if (!differ && length(obs)) differ <- states_differ(rows_design(dat$rows), dat$miss)
  out <- list(nobs = length(obs), positive = any(dat$y[obs] > 0), differ = differ)
  tr <- dat$tr
  if (!is.null(tr)) {
    steps <- unlist(lapply(dat$seqs, function(s) s[-1L]), use.names = FALSE)
    Zs <- tr$Z[steps, , drop = FALSE]
    rfac <- function(X) if (nrow(X)) qr.R(qr(X))[, order(qr(X)$pivot), drop = FALSE] else X
    out$chain <- list(nsteps = length(steps), sums = chain_step_sums(tr$Z, dat$seqs),
                      zsq = colSums(Zs^2),
                      zmax = if (length(steps)) apply(abs(Zs), 2L, max) else rep(0, ncol(Zs)),
                      r = rfac(Zs), r1 = rfac(cbind(1, Zs)),
                      head = tr$Z[seq_len(min(nrow(tr$Z), 2000L)), , drop = FALSE],
                      W = tr$W)
  }
  out
}

# The payload that makes a worker build blocks ks: where their sequences
# are (shard and sequence within it), and what reading a shard needs.
shard_payload <- function(fe, ks) {
  sh <- fe$shards
  blocks <- lapply(ks, function(k) {
    s <- fe$block_seqs[[k]]
    list(id = k, seq_ids = s, pieces = unname(split(sh$seq_local[s], sh$seq_shard[s])),
         shards = unique(sh$seq_shard[s]))
  })
  need <- sort(unique(unlist(lapply(blocks, `[[`, "shards"))))
  plan <- sh$plan
  plan$chain <- fe$chain_on
  structure(list(token = fe$token, plan = plan, blocks = blocks, need = need),
            class = "tavrel_shard_payload")
}

# The blocks of a payload, each shard read once (they come in shard
# order), and the summaries of the shards read.
build_shard_blocks <- function(payload) {
  plan <- payload$plan
  cur <- NULL
  sums <- list()
  get_shard <- function(k) {
    if (!is.null(cur) && cur$k == k) return(cur$dat)
    cur <<- NULL
    dat <- shard_local(plan, k)
    sums[[as.character(k)]] <<- shard_summary(dat)
    if (!plan$chain) dat$tr <- NULL
    cur <<- list(k = k, dat = dat)
    dat
  }
  blocks <- lapply(payload$blocks, function(blk) {
    pieces <- lapply(seq_along(blk$shards), function(j)
      dat_take(get_shard(blk$shards[j]), blk$pieces[[j]]))
    joined <- dat_join(pieces)
    d <- block_data(joined, blk$id, seq_along(joined$seqs), compact = TRUE)
    d$seq_ids <- blk$seq_ids
    g <- joined$gidx
    m <- length(g)
    d$run <- g[m] - g[1L] == m - 1L && !is.unsorted(g)
    d$idx <- if (d$run) c(g[1L], m) else g
    make_block(d)
  })
  # (blocks placed again after a worker was lost add to what is there)
  if (!is.null(payload$token)) {
    key <- paste(payload$token, "summaries")
    had <- worker_store[[key]]
    worker_store[[key]] <- c(had[setdiff(names(had), names(sums))], sums)
  }
  attr(blocks, "summaries") <- sums
  blocks
}

worker_summaries <- function(token) {
  key <- paste(token, "summaries")
  out <- worker_store[[key]]
  if (exists(key, envir = worker_store, inherits = FALSE)) rm(list = key, envir = worker_store)
  out
}

# The summaries of every shard, once the blocks are placed.
engine_summaries <- function(fe) {
  got <- if (is.null(fe$cluster)) list(fe$summaries) else {
    engine_settle(fe)
    cluster_exec(fe, worker_summaries, list(fe$token), what = "the summaries of the shards")
  }
  sums <- list()
  for (g in got) for (k in names(g)) sums[[k]] <- g[[k]]
  ks <- as.character(seq_along(fe$shards$plan$src))
  missing_k <- setdiff(ks[fe$shards$plan$lens_n > 0], names(sums))
  if (length(missing_k))
    stop_blocks(sprintf("no worker reported on %s", fe$shards$plan$src[[as.integer(missing_k[1L])]]$label))
  sums[intersect(ks, names(sums))]
}

# ---- the engine ----------------------------------------------------------------------------

# An engine over the shards (fit-engine.R's, with blocks built from them);
# `chain_on` builds the blocks with the chain's designs.
shard_engine <- function(sh, dat, chain_on, block_pairs, cluster, role = "fit") {
  fe <- new.env(parent = emptyenv())
  fe$role <- role
  fe$N <- sh$N
  fe$K <- dat$K
  fe$T <- sh$T
  fe$nseq <- length(sh$seq_n)
  fe$seq_n <- sh$seq_n
  fe$dat <- dat
  fe$window_dat <- sh$window
  fe$block_pairs <- block_pairs
  of <- block_of_sequences(sh$seq_n, fe$N, block_pairs)
  fe$block_seqs <- unname(split(seq_along(of), of))
  fe$nblocks <- length(fe$block_seqs)
  fe$cluster <- cluster
  fe$shards <- sh
  fe$chain_on <- chain_on
  clock_phase(paste0(if (role != "fit") paste0(role, ": "), "the placement of the blocks"))
  if (is.null(cluster)) {
    check_block_room(fe)
    fe$blocks <- build_shard_blocks(block_payload(fe, seq_len(fe$nblocks)))
    fe$summaries <- attr(fe$blocks, "summaries")
    attr(fe$blocks, "summaries") <- NULL
  } else {
    place_blocks(fe)
  }
  # (a checkpoint of the fit knows the shards by their fingerprints)
  fe$dat$fingerprints <- sh$plan$fp
  journal_engine(fe)
  fe
}

# ---- the fit -----------------------------------------------------------------------------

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

# The largest probability of each (from, to) pair over every step of the
# panel, at the coefficient vector coef.
block_pair_max <- function(b, coef) {
  m <- b$model
  tr <- m$tr
  steps <- unlist(lapply(m$parts, function(p) p$idx[-1L]), use.names = FALSE)
  np <- nrow(tr$pairs)
  if (!length(steps)) return(list(max = rep(-Inf, np)))
  A <- chain_matrices(tr$Z[steps, , drop = FALSE], chain_coefs(tr, coef)$G, tr$N)
  list(max = vapply(seq_len(np), function(k) max(A[tr$pairs[k, 1L], tr$pairs[k, 2L], ]), 0))
}
block_ops$pair_max <- block_pair_max

shard_pair_max <- function(fe, coef) {
  res <- engine_run(fe, "pair_max", list(coef))
  do.call(pmax, lapply(res, `[[`, "max"))
}

# A serial fit from shards holds the blocks of the whole panel here (the
# shards themselves are read one at a time): where the memory this machine
# has free is known, a panel whose blocks would not fit is refused before
# anything is read, with what it needs.
check_block_room <- function(fe) {
  need <- block_bytes(fe$N, fe$K) * fe$T
  free <- free_memory()
  if (!is.na(free) && need > free)
    stop(sprintf("the blocks of this panel (%.0f counts, %d states) need about %s, more than the %s this machine has free: fit it with `cluster =`, whose workers each hold the blocks of their own shards",
                 fe$T, fe$N, format_bytes(need), format_bytes(free)), call. = FALSE)
}

# Bytes a block holds per count: the design and its evaluations, by state.
block_bytes <- function(N, K) 8 * N * (2 * K + 12)

free_memory <- function() {
  # (option tavrel.free_memory stands in for the machine's, for the tests)
  given <- getOption("tavrel.free_memory")
  if (is.numeric(given)) return(given)
  info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0),
                   warning = function(w) character(0))
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable: *([0-9]+) kB$", "\\1",
                                        grep("^MemAvailable:", info, value = TRUE))))
  if (length(kb) == 1L && is.finite(kb)) kb * 1024 else NA_real_
}
