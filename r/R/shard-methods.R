# Methods of a fit from shards (fit-shards.R).
#
# Such a fit holds nothing per time point. A method that answers per time
# point reads each shard again, makes of it an ordinary fit of that shard's
# sequences at the fit's parameters (shard_local_fit()), and runs the
# ordinary method there: since every sequence's forward and backward passes
# see only its own counts, a shard's piece has the bits the method gives for
# those rows on the fit of the whole panel. The pieces are bound in shard
# order, which is the panel's, or written where they are computed, one file
# per shard, so that this process never holds more than a shard's worth.

# An ordinary fit restricted to shard k: its data as fit_inputs() made it,
# the means and state posteriors at the fit's parameters (from one block of
# the shard's sequences, as the fit's own blocks computed them), the labels
# of its sequences, the family's and the chain's designs over its rows. The
# chain keeps the fit's summaries over the panel (its means and largest
# magnitudes), which the methods read as those of the fit.
shard_local_fit <- function(fit, k) {
  plan <- fit$shards$plan
  # (what the front end warns of, such as the rows na.action drops, the fit
  # has said already)
  loc <- suppressWarnings(shard_local(plan, k))
  out <- fit
  out$shards <- NULL
  out$y <- loc$y
  out$miss <- loc$miss
  out$nocov <- loc$nocov
  out$offset <- loc$offset
  out$seqs <- loc$seqs
  out$xdes <- rows_design(loc$rows)
  out$nobs <- sum(!loc$miss)
  # (the rows na.action dropped from this shard, which its pieces are
  # padded back at)
  out$na.action <- loc$fields[[match("na.action", formula_fields)]]
  s0 <- sum(plan$lens_n[seq_len(k - 1L)])
  if (!is.null(fit$seq_labels)) out$seq_labels <- fit$seq_labels[s0 + seq_along(loc$seqs)]
  if (!is.null(fit$aux_layout)) {
    for (p in names(fit$aux_layout$parts))
      if (!is.null(fit$aux_layout$parts[[p]]$z))
        out$aux_layout$parts[[p]]$z <- loc$aux$parts[[p]]$z
  }
  if (!is.null(fit$chain)) {
    tr <- fit$chain
    tr$Z <- loc$tr$Z
    if (tr$Lw) tr$W <- loc$tr$W
    tr$steps <- unlist(lapply(loc$seqs, function(s) s[-1L]), use.names = FALSE)
    # (the largest probabilities over the panel are the engine's, gone with it)
    tr$pair_max <- NULL
    out$chain <- tr
  }
  dat <- list(y = loc$y, rows = loc$rows, offset = loc$offset, miss = loc$miss,
              seqs = loc$seqs, family = fit_family(fit), aux = out$aux_layout, tr = out$chain)
  b <- make_block(block_data(dat, 1L, seq_along(dat$seqs), compact = TRUE))
  s <- block_posterior(b, list(tpm = unname(fit$tpm), beta = fit_coefs(fit),
                               delta = unname(fit$delta)))
  rm(b)
  N <- fit$nstates
  Tk <- length(loc$y)
  order <- unlist(loc$seqs, use.names = FALSE)
  lay <- function(x) {
    dim(x) <- c(N, Tk)
    if (identical(order, seq_len(Tk))) return(x)
    out <- matrix(NA_real_, N, Tk)
    out[, order] <- x
    out
  }
  out$mu <- lay(s$mu)
  out$post <- lay(s$post)
  out$mu[, loc$nocov] <- NA
  out
}

# The fit as it is sent to the shards: the chain's closure over the
# engine, which no longer runs, stays behind.
shard_fit_light <- function(fit) {
  if (!is.null(fit$chain)) fit$chain$pair_max <- NULL
  fit
}

is_shard_fit <- function(object) !is.null(object$shards)

# Whether a method runs over the shards; `cluster` and `file` are refused
# where they have no use (on a fit of a data frame, or with `newdata`,
# which is scored here, shards or not).
shard_route <- function(object, cluster, file, newdata = NULL, .fn) {
  shards <- is_shard_fit(object)
  if (!shards || !is.null(newdata)) {
    why <- if (!shards) "a fit from shards (data given as files or functions)"
           else "the fit's own series, not with `newdata`"
    if (!is.null(cluster))
      stop_arg("%s(): `cluster` spreads the work over the shards: it is used only for %s", .fn, why)
    if (!is.null(file))
      stop_arg("%s(): `file` writes one file per shard: it is used only for %s", .fn, why)
    return(FALSE)
  }
  check_cluster(cluster)
  if (!is.null(file)) check_shard_file(file)
  TRUE
}

check_shard_file <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    stop_arg("`file` must be one file name pattern with %%d for the shard's number, such as \"out-%%d.rds\", got %s",
             describe_value(file))
  # one %d (a width such as %02d allowed), every other % doubled
  rest <- gsub("%%", "", file, fixed = TRUE)
  n <- lengths(regmatches(rest, gregexpr("%", rest, fixed = TRUE)))
  if (n != 1L || lengths(regmatches(rest, gregexpr("%[0-9]*d", rest))) != 1L)
    stop_arg("`file` must hold exactly one %%d, where the shard's number goes (and %%%% for a literal %%), got \"%s\"",
             file)
  invisible(file)
}

# The file of shard k's piece.
shard_file <- function(file, k) normalizePath(sprintf(file, k), mustWork = FALSE)

# Writes x to path by way of a temporary file beside it, so that a reader
# never sees half a file.
save_atomic <- function(x, path) {
  tmp <- tempfile(paste0(".", basename(path), "-"), tmpdir = dirname(path))
  on.exit(unlink(tmp))
  saveRDS(x, tmp)
  if (!file.rename(tmp, path))
    stop(sprintf("cannot write %s: renaming the temporary file %s failed", sQuote(path, FALSE), sQuote(tmp, FALSE)),
         call. = FALSE)
  invisible(path)
}

# One shard's piece: the method `fun` (a name in this package's namespace)
# on the shard's local fit, with its random stream where the panel's
# stream stands at the shard's first row when `rng` is given; written to
# the shard's file when there is one.
shard_piece <- function(item, fit, fun, args, file) {
  lf <- shard_local_fit(fit, item$k)
  attr(lf, "shard") <- item$k
  if (!is.null(item$rng)) assign(".Random.seed", item$rng, envir = globalenv())
  res <- do.call(get(fun, envir = asNamespace("tavrel")), c(list(lf), args))
  rm(lf)
  if (!is.null(file)) res <- save_atomic(res, item$path)
  # R collects when its heap reaches a trigger that grows with the heap:
  # without a collection here the garbage of each shard would pile up
  # until the heap had grown with the panel
  gc(verbose = FALSE, full = FALSE)
  res
}

# The method over every shard, serially or on the cluster's workers, with
# the shard's streams given (rng, one per shard), the pieces bound by
# `bind` or written to the files of the pattern `file`.
shard_run <- function(object, fun, args, cluster, file, bind, rng = NULL) {
  K <- length(object$shards$plan$src)
  # (the names are made here, so that a relative pattern means the same
  # file on a worker with another working directory)
  paths <- if (!is.null(file)) vapply(seq_len(K), function(k) shard_file(file, k), "")
  items <- lapply(seq_len(K), function(k) list(k = k, rng = rng[[k]], path = paths[k]))
  if (!is.null(file)) {
    if (anyDuplicated(paths)) stop_arg("`file` gives every shard the same file: it needs %%d")
    bad <- !dir.exists(dirname(paths))
    if (any(bad))
      stop_arg("`file`: the directory %s does not exist", sQuote(dirname(paths[bad][1L]), FALSE))
  }
  res <- shard_map(cluster, items, shard_piece, shard_fit_light(object), fun, args, file)
  if (!is.null(file)) return(invisible(unlist(res, use.names = FALSE)))
  bind(res)
}

# Vectors over the rows bound end to end, with their attributes over the
# rows (the limits of the pseudo-residuals) bound alike.
bind_rows_vec <- function(pieces) {
  out <- unlist(pieces, use.names = TRUE)
  if (is.null(names(out))) names(out) <- NULL
  at <- attributes(pieces[[1L]])
  for (a in setdiff(names(at), c("names", "seed")))
    attr(out, a) <- unlist(lapply(pieces, attr, a), use.names = FALSE)
  out
}

bind_rows_mat <- function(pieces) do.call(rbind, pieces)

# The streams of the shards: the state of R's stream at each shard's first
# row, as if the uniforms of every row were drawn in one go (one per row of
# the fit, shard after shard). The caller's stream is left after them all.
shard_streams <- function(object) {
  n <- object$shards$n
  out <- vector("list", length(n))
  for (k in seq_along(n)) {
    out[[k]] <- get(".Random.seed", envir = globalenv())
    left <- n[k]
    # (in pieces, so that a long shard needs no vector of its length)
    while (left > 0) {
      m <- min(left, 1e6)
      stats::runif(m)
      left <- left - m
    }
  }
  out
}

# ---- the methods over the shards ------------------------------------------------

shard_decode <- function(object, method, cluster, file) {
  shard_run(object, "decode", list(method = method), cluster, file, bind_rows_vec)
}

shard_fitted <- function(object, cluster, file) {
  shard_run(object, "fitted", list(), cluster, file, bind_rows_vec)
}

shard_residuals <- function(object, type, given, seed, cluster, file) {
  if (type != "randomised")
    return(shard_run(object, "residuals", list(type = type), cluster, file, bind_rows_vec))
  st <- enter_seed(seed)
  if (!is.null(st$old)) on.exit(assign(".Random.seed", st$old, envir = globalenv()))
  rng <- shard_streams(object)
  after <- get(".Random.seed", envir = globalenv())
  # (each piece carries the seed of the whole call)
  args <- list(type = "randomised", given = given)
  res <- shard_run(object, "residuals", args, cluster, file, function(p) {
    out <- bind_rows_vec(p)
    attr(out, "seed") <- st$seed
    out
  }, rng)
  if (is.null(st$old)) assign(".Random.seed", after, envir = globalenv())
  res
}

shard_predict <- function(object, type, cluster, file) {
  bind <- if (type == "state" || type == "response") bind_rows_vec else bind_rows_mat
  shard_run(object, "predict", list(type = type), cluster, file, bind)
}

# What a forecast needs of the panel: the filtered state distribution at
# the end of every sequence (a few numbers per sequence), and, for a model
# whose means do not change, its design, which the first shard shows.
# (read once newdata has passed its checks)
shard_forecast_from <- function(object, cluster) {
  list(nseq = sum(object$shards$plan$lens_n),
       alpha = function() shard_run(object, "filtered_last", list(), cluster, NULL,
                                    function(p) do.call(cbind, p)),
       constant = function(m) constant_design_shards(object, m))
}

constant_design_shards <- function(object, m) {
  tt <- object$terms
  if (length(attr(tt, "term.labels")) || !is.null(attr(tt, "offset")) ||
      !is.null(object$call$offset))
    return(NULL)
  constant_design(shard_local_fit(object, 1L), m)
}

# ---- draws ------------------------------------------------------------------------

# Draws over the shards: each shard from a stream of its own, seeded by
# numbers drawn from the caller's stream (or from `seed`), so that the
# draws are the same serially and on any cluster. They are not those of
# the fit of the bound data frame, whose draws run across its sequences.
shard_draws <- function(object, fun, args, seed, cluster, file, bind) {
  st <- enter_seed(seed)
  if (!is.null(st$old)) on.exit(assign(".Random.seed", st$old, envir = globalenv()))
  K <- length(object$shards$plan$src)
  seeds <- sample.int(.Machine$integer.max, K)
  args$seed <- NULL
  res <- shard_run(object, "shard_draw_piece", list(fun = fun, args = args, seeds = seeds),
                   cluster, file, function(p) {
                     out <- bind(p)
                     attr(out, "seed") <- st$seed
                     out
                   })
  res
}

# (called on the local fit of shard k: which shard it is comes with the
# item, so the seeds travel whole and each piece takes its own)
shard_draw_piece <- function(lf, fun, args, seeds) {
  k <- attr(lf, "shard")
  res <- do.call(get(fun, envir = asNamespace("tavrel")),
                 c(list(lf), args, list(seed = seeds[k])))
  res
}

shard_simulate <- function(object, nsim, seed, cluster, file) {
  if (is.null(file))
    check_sim_size(nsim, "nsim", sum(object$shards$n), object$control$max_memory)
  shard_draws(object, "simulate", list(nsim = nsim), seed, cluster, file, function(p) {
    out <- do.call(rbind, lapply(p, function(x) {
      attr(x, "seed") <- attr(x, "states") <- NULL
      x
    }))
    rownames(out) <- NULL
    attr(out, "states") <- do.call(rbind, lapply(p, attr, "states"))
    out
  })
}

shard_sample_paths <- function(fit, n, seed, cluster, file) {
  if (is.null(file)) check_sim_size(n, "n", sum(fit$shards$n), fit$control$max_memory)
  shard_draws(fit, "sample_paths", list(n = n), seed, cluster, file, function(p)
    do.call(rbind, lapply(p, function(x) {
      attr(x, "seed") <- NULL
      x
    })))
}

# ---- the whole panel gathered ------------------------------------------------------

# The fit with the shards' data bound back into it, for the methods that
# draw every time point at once (the plots); sized before a shard is read.
shard_gather_fit <- function(fit, what) {
  T <- sum(fit$shards$n)
  N <- fit$nstates
  K <- length(fit$beta)
  bytes <- 8 * as.double(T) * (N * K + 4 * N + 8)
  if (bytes > fit$control$max_memory)
    stop(sprintf("%s draws every time point, and the %.0f time points of the shards would need about %s here, more than the fit's control$max_memory (%s): compute the pieces shard by shard with residuals(), fitted() or decode() and `file =`",
                 what, T, format_bytes(bytes), format_bytes(fit$control$max_memory)), call. = FALSE)
  K <- length(fit$shards$plan$src)
  pieces <- lapply(seq_len(K), function(k) shard_local_fit(fit, k))
  out <- pieces[[1L]]
  at <- cumsum(c(0L, vapply(pieces, function(p) length(p$y), 0L)))
  cat_field <- function(f) unlist(lapply(pieces, `[[`, f), use.names = FALSE)
  for (f in c("y", "miss", "nocov", "offset")) out[[f]] <- cat_field(f)
  out$seqs <- unlist(lapply(seq_len(K), function(k) lapply(pieces[[k]]$seqs, `+`, at[k])),
                     recursive = FALSE)
  out$mu <- do.call(cbind, lapply(pieces, `[[`, "mu"))
  out$post <- do.call(cbind, lapply(pieces, `[[`, "post"))
  xd <- lapply(pieces, `[[`, "xdes")
  out$xdes <- array(unlist(xd, use.names = FALSE), c(dim(xd[[1L]])[1:2], at[K + 1L]),
                    dimnames = list(dimnames(xd[[1L]])[[1L]], NULL, NULL))
  for (p in names(out$aux_layout$parts))
    if (!is.null(out$aux_layout$parts[[p]]$z))
      out$aux_layout$parts[[p]]$z <- do.call(rbind, lapply(pieces, function(x) x$aux_layout$parts[[p]]$z))
  if (!is.null(out$chain)) {
    out$chain$Z <- do.call(rbind, lapply(pieces, function(x) x$chain$Z))
    if (out$chain$Lw) out$chain$W <- do.call(rbind, lapply(pieces, function(x) x$chain$W))
    out$chain$steps <- unlist(lapply(out$seqs, function(s) s[-1L]), use.names = FALSE)
  }
  out$seq_labels <- fit$seq_labels
  out$nobs <- fit$nobs
  out["na.action"] <- list(NULL)
  out
}

# ---- what a fit from shards cannot do ------------------------------------------------

stop_shards <- function(what, instead) {
  stop(sprintf("%s needs the whole panel in this process, and a fit from shards leaves its data in the shards: %s",
               what, instead), call. = FALSE)
}

# Fits compared by their likelihoods must be of the same data: for fits
# from shards, the same shards (their fingerprints), the same rows kept
# and the same sequences.
check_same_shards <- function(fits, labels) {
  sh <- vapply(fits, is_shard_fit, NA)
  if (!any(sh)) return(FALSE)
  if (!all(sh))
    stop_arg("%s %s fitted to shards and %s to a data frame: compare fits of the same shards (poisson_hmm(data = <the same files or functions>))",
             paste(labels[sh], collapse = ", "), if (sum(sh) > 1L) "were" else "was",
             paste(labels[!sh], collapse = ", "))
  key <- function(f) list(fp = f$shards$plan$fp, n = f$shards$n, nobs = f$shards$nobs,
                          lens = f$shards$plan$lens, labels = f$seq_labels)
  ref <- key(fits[[1L]])
  for (m in seq_along(fits)[-1L]) {
    k <- key(fits[[m]])
    what <- if (!identical(k$fp, ref$fp)) "other shards, or shards that changed"
            else if (!identical(k$n, ref$n) || !identical(k$nobs, ref$nobs)) "other rows or missing counts"
            else if (!identical(k$lens, ref$lens) || !identical(k$labels, ref$labels)) "other sequences (`id`)"
    if (!is.null(what))
      stop_arg("%s and %s were fitted to different data (%s); their likelihoods cannot be compared",
               labels[m], labels[1L], what)
  }
  TRUE
}

# The number of sequences of a fit, whether it holds them or its shards do.
fit_nseq <- function(fit) {
  if (is_shard_fit(fit)) sum(fit$shards$plan$lens_n) else length(fit$seqs)
}
