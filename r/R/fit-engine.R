# The block engine: the series cut into blocks of whole sequences, each
# operation of the fit run over them and their results added up in block
# order. The serial fit keeps its blocks here; with a cluster the blocks live
# on the workers (cluster.R) and only the dimensions and the bookkeeping stay
# in this process. The blocks themselves are in fit-blocks.R.

# dat: y, xdes, offset, miss, seqs of the whole series. The blocks are cut
# from it; with a cluster they are sent away and only the engine's
# dimensions and the bookkeeping stay here.
fit_engine <- function(dat, block_pairs, cluster = NULL, role = "fit") {
  fe <- new.env(parent = emptyenv())
  fe$role <- role
  fe$N <- if (is.null(dat$N)) dim(dat$xdes)[2L] else dat$N
  fe$K <- if (is.null(dat$K)) dim(dat$xdes)[1L] else dat$K
  fe$T <- length(dat$y)
  fe$nseq <- length(dat$seqs)
  fe$seq_n <- lengths(dat$seqs)
  fe$dat <- dat
  fe$block_pairs <- block_pairs
  of <- block_of_sequences(lengths(dat$seqs), fe$N, block_pairs)
  fe$block_seqs <- unname(split(seq_along(of), of))
  fe$nblocks <- length(fe$block_seqs)
  fe$cluster <- cluster
  clock_phase(paste0(if (role != "fit") paste0(role, ": "), "the placement of the blocks"))
  if (is.null(cluster)) {
    fe$blocks <- lapply(seq_len(fe$nblocks), function(k)
      make_block(block_data(dat, k, fe$block_seqs[[k]])))
  } else {
    place_blocks(fe)
  }
  journal_engine(fe)
  fe
}

# The blocks' results of one operation, in block order. With a journal
# (fit-journal.R) a call it holds is answered from it; the posteriors at the
# end, a vector over the series, are not journaled.
engine_run <- function(fe, op, args = list()) {
  engine_settle(fe)
  if (isTRUE(fe$dat$stationary) && op %in% c("estep", "loglik", "derivs", "first_state", "posterior"))
    args[[1L]] <- stationary_par(args[[1L]])
  clock_phase(paste0(if (fe$role != "fit") paste0(fe$role, ": "), op_text(op)))
  jr <- fe$journal
  logged <- !is.null(jr) && op != "posterior"
  if (logged) {
    e <- journal_take(jr, list(type = "run", engine = fe$jid, op = op, args = args))
    if (!is.null(e)) {
      if (op == "estep") {
        note_estep(fe, args, e$res)
        fe$stale <- TRUE
      }
      return(e$res)
    }
  }
  # the blocks' posteriors are those of replayed passes, not yet of
  # computed ones: the M step needs them computed
  if (op == "candidate" && isTRUE(fe$stale)) {
    for (a in fe$esteps) engine_compute(fe, "estep", a)
    fe$stale <- FALSE
  }
  res <- engine_compute(fe, op, args)
  if (op == "estep") {
    note_estep(fe, args, res)
    fe$stale <- FALSE
  }
  if (logged) journal_add(jr, list(type = "run", engine = fe$jid, op = op, args = args,
                                   res = journal_result(op, res)), write = TRUE)
  res
}

# What the journal keeps of a call's answers. The callers of these
# operations use only the sums over the blocks, in block order
# (sum_blocks()): those sums, kept as the answer of one block, are the same
# bits to them, and the journal does not grow with the number of blocks.
journal_result <- function(op, res) {
  if (!op %in% c("estep", "candidate", "loglik", "derivs") ||
      any(vapply(res, function(r) !is.null(r$bad), FALSE)))
    return(res)
  fields <- names(res[[1L]])
  list(stats::setNames(lapply(fields, function(f) sum_blocks(res, f)), fields))
}

# The expectation passes that made the blocks' state: the last one that
# every block completed, then those after it (a block with a zero density
# stops before it replaces its posteriors, the others do not). Repeating
# them in order on a block rebuilds its state exactly.
note_estep <- function(fe, args, res) {
  bad <- any(vapply(res, function(r) !is.null(r$bad), FALSE))
  fe$esteps <- if (bad) c(fe$esteps, list(args)) else list(args)
}

engine_compute <- function(fe, op, args) {
  res <- if (is.null(fe$cluster)) {
    run_blocks(fe$blocks, op, args)
  } else {
    cluster_run(fe, op, args)
  }
  failed <- vapply(res, inherits, FALSE, "tavrel_block_failure")
  if (any(failed)) {
    f <- res[[which(failed)[1L]]]
    where <- if (is.null(fe$cluster)) "" else {
      w <- fe$worker_of[f$block]
      sprintf(" on worker %d (%s)", w, fe$workers[[w]]$label)
    }
    stop_blocks(sprintf("block %d (sequences %s)%s failed during %s: %s", f$block,
                        seq_range(fe$block_seqs[[f$block]]), where, op_text(op), f$message))
  }
  res
}

# A failure of the machinery that evaluates the blocks, as opposed to a
# property of the model at some parameter value: nothing that catches the
# latter (a start whose EM fails, say) may catch it.
stop_blocks <- function(message) {
  stop(structure(class = c("tavrel_block_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# Seconds per phase for the scale benchmark, when it asks (the environment
# of option tavrel.traffic), charged to the caller's frame on exit.
clock_phase <- function(what, env = parent.frame()) {
  clock <- getOption("tavrel.traffic")
  if (!is.environment(clock)) return(invisible())
  do.call(on.exit, list(bquote(clock_add(.(clock), .(paste("seconds", what)),
                                          .(proc.time()[["elapsed"]]))), add = TRUE),
          envir = env)
}

clock_add <- function(clock, key, started) {
  clock[[key]] <- c(clock[[key]], proc.time()[["elapsed"]] - started)
}

op_text <- function(op) {
  switch(op, estep = "the expectation pass", candidate = "the M step",
         loglik = "a log-likelihood evaluation", derivs = "the derivative recursions",
         first_state = "the initial-state likelihoods", posterior = "the posteriors",
         design_r = "the rank check of the design", place = "the placement of the blocks",
         op)
}

seq_range <- function(s) {
  if (length(s) == 1L) format(s) else sprintf("%d to %d", min(s), max(s))
}

# Sum of one field over the blocks, in block order.
sum_blocks <- function(res, field) {
  acc <- res[[1L]][[field]]
  for (r in res[-1L]) acc <- acc + r[[field]]
  acc
}

stop_if_bad <- function(res) {
  bad <- unlist(lapply(res, function(r) r$bad))
  if (length(bad)) stop_zero_density(sort(bad))
}

engine_estep <- function(fe, par) {
  res <- engine_run(fe, "estep", list(par))
  stop_if_bad(res)
  list(loglik = sum_blocks(res, "loglik"), xsum = sum_blocks(res, "xsum"),
       first = sum_blocks(res, "first"), q = sum_blocks(res, "q"),
       score = sum_blocks(res, "score"), info = sum_blocks(res, "info"))
}

engine_candidate <- function(fe, beta, full) {
  res <- engine_run(fe, "candidate", list(beta, full))
  list(q = sum_blocks(res, "q"),
       score = if (full) sum_blocks(res, "score"), info = if (full) sum_blocks(res, "info"))
}

engine_loglik <- function(fe, par) {
  ll <- sum_blocks(engine_run(fe, "loglik", list(par)), "loglik")
  if (is.nan(ll)) -Inf else ll
}

engine_derivs <- function(fe, nd, par, what = c("hessian", "gradient")) {
  what <- match.arg(what)
  # (a family without the library's derivatives differences its gradient,
  # with steps set here from the whole series)
  steps <- if (what == "hessian" && (!is.null(fe$dat$tr) ||
                                     !is.null(fe$dat$family) && !fe$dat$family$analytic))
    fisher_steps(fe, layout_dims(fe$N, fe$K, nd > 0L, !is.null(fe$dat$tr)), par)
  res <- engine_run(fe, "derivs", list(par, nd, what, steps))
  stop_if_bad(res)
  list(loglik = sum_blocks(res, "loglik"), gradient = sum_blocks(res, "gradient"),
       matrix = if (what == "hessian") sum_blocks(res, "matrix"))
}

engine_first_state <- function(fe, par) engine_run(fe, "first_state", list(par))[[1L]]$l

# QR decomposition of the blocks' R factors stacked: the rank and pivoting
# of the whole design at the observed counts.
engine_qr <- function(fe) {
  qr(do.call(rbind, lapply(engine_run(fe, "design_r"), function(x) x$r)))
}

# Means and state posteriors over the whole series, gathered once. The
# pairwise posteriors, N times larger, are not: what needs them computes a
# block's again from the fit (fit_pairwise()).
engine_posterior <- function(fe, par) {
  N <- fe$N
  res <- engine_run(fe, "posterior", list(par))
  # The blocks hold the time points of their sequences in order; where the
  # sequences run through the series in order as well (ids sorted), the
  # blocks' matrices laid end to end are the whole ones.
  gather <- function(field) {
    x <- unlist(lapply(res, `[[`, field), use.names = FALSE)
    dim(x) <- c(N, fe$T)
    x
  }
  order <- unlist(fe$dat$seqs, use.names = FALSE)
  if (identical(order, seq_len(fe$T))) {
    mu <- gather("mu")
    post <- gather("post")
  } else {
    mu <- post <- matrix(NA_real_, N, fe$T)
    mu[, order] <- gather("mu")
    post[, order] <- gather("post")
  }
  mu[, fe$dat$nocov] <- NA
  list(mu = mu, post = post)
}

