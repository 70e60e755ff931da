# The blocks of a fit from shards (fit-shards.R has the fit): a shard's
# inputs as one data frame's, the pieces of shards a block is made of, what
# each shard tells the whole fit, and the engine whose blocks are built from
# them where they are evaluated.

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
