# The blocks of a fit on the workers of a cluster from the parallel package
# (the engine that runs them, here or there, is in fit-engine.R).
#
# On a cluster the blocks are placed once, when the fit starts: each worker
# gets a contiguous run of blocks (about the same number of (state, time)
# pairs each) and builds them itself. From then on a call sends the
# operation and the parameter values to every worker at once and reads the
# answers back in worker order: per block a few numbers, N x N transition
# counts and a P x P matrix at most. The master then adds the blocks up in
# block order, exactly as the serial fit does with the same blocks.
#
# Messages go through the parallel package's own send and receive, the ones
# behind clusterCall(), because clusterCall() stops reading at the first
# worker that fails: the answers of the workers after it would stay in their
# connections and come back as the answers to the next call. Here every
# worker's answer is read before any error is raised, so the cluster stays
# in step after a block fails or a worker dies. (The package only suggests
# parallel: a cluster can come from nowhere else, so it is loaded whenever
# one is passed.)

# A store of blocks per fit on each worker (and in this process for the
# serial fit, which keeps its blocks in the engine itself).
worker_store <- new.env(parent = emptyenv())

# Frees the blocks on the workers; a worker that has died is left alone.
engine_close <- function(fe) {
  if (is.null(fe$cluster) || is.null(fe$token)) return(invisible())
  # a placement still unread is read first, and a worker that failed at it
  # marked dead
  try(engine_settle(fe), silent = TRUE)
  alive <- which(!fe$dead)
  if (length(alive))
    try(cluster_exec(fe, worker_drop, list(fe$token), what = "the release of the blocks",
                     nodes = alive), silent = TRUE)
  fe$token <- NULL
  invisible()
}

# ---- on the workers -------------------------------------------------------------

# The blocks' part of the rank check is done as soon as they are built,
# while the master is still exploring the starts, and kept for its call.
worker_put <- function(token, data) {
  blocks <- build_blocks(data)
  worker_store[[token]] <- blocks
  worker_store[[paste(token, "design_r")]] <- run_blocks(blocks, "design_r", list())
  length(data)
}

worker_run <- function(token, op, args) {
  blocks <- worker_store[[token]]
  if (is.null(blocks)) stop("this worker holds no blocks of the fit (was it restarted?)")
  done <- paste(token, op)
  if (exists(done, envir = worker_store, inherits = FALSE)) {
    res <- worker_store[[done]]
    rm(list = done, envir = worker_store)
    return(res)
  }
  run_blocks(blocks, op, args)
}

worker_drop <- function(token) {
  keys <- intersect(c(token, paste(token, "design_r")), ls(worker_store))
  rm(list = keys, envir = worker_store)
  TRUE
}

# ---- the cluster ------------------------------------------------------------------

check_cluster <- function(cluster) {
  if (is.null(cluster)) return(NULL)
  if (!inherits(cluster, "cluster") || !length(cluster))
    stop_arg("`cluster` must be a cluster from parallel::makeCluster() or NULL, got %s",
             if (inherits(cluster, "cluster")) "a cluster with no workers" else describe_value(cluster))
  cluster
}

# Asks every worker for the package and its version before anything is sent.
# The question itself must not need the package, so it is a function of the
# global environment, which is serialised by reference.
probe_workers <- function(fe) {
  probe <- function() {
    ok <- suppressWarnings(requireNamespace("tavrel", quietly = TRUE))
    list(ok = ok, version = if (ok) as.character(getNamespaceVersion("tavrel")) else NA_character_,
         host = Sys.info()[["nodename"]], pid = Sys.getpid(), libs = .libPaths())
  }
  environment(probe) <- globalenv()
  fe$workers <- lapply(seq_along(fe$cluster), function(w) list(label = sprintf("worker %d", w)))
  fe$dead <- rep(FALSE, length(fe$cluster))
  info <- cluster_exec(fe, probe, list(), what = "the check of the workers")
  mine <- as.character(utils::packageVersion("tavrel"))
  fe$workers <- lapply(info, function(i) list(label = sprintf("%s, pid %d", i$host, i$pid)))
  lacking <- which(!vapply(info, function(i) isTRUE(i$ok), FALSE))
  if (length(lacking))
    stop(sprintf("the tavrel package is not installed where worker%s %s of `cluster` look%s for packages (%s): install it there, or point the workers at this session's library with parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())",
                 if (length(lacking) > 1L) "s" else "", paste(lacking, collapse = ", "),
                 if (length(lacking) > 1L) "" else "s",
                 paste(info[[lacking[1L]]]$libs, collapse = ", ")), call. = FALSE)
  other <- which(vapply(info, function(i) !identical(i$version, mine), FALSE))
  if (length(other))
    stop(sprintf("worker%s %s of `cluster` load%s tavrel %s, this session %s: the fit needs the same version everywhere, so that every block is computed by the same code",
                 if (length(other) > 1L) "s" else "", paste(other, collapse = ", "),
                 if (length(other) > 1L) "" else "s",
                 info[[other[1L]]]$version, mine), call. = FALSE)
}

# Contiguous runs of blocks, one per worker, of about equal numbers of
# (state, time) pairs. Each worker's data is cut and sent in turn, so that
# only one slice is held here besides the series itself, and the workers
# build their blocks while the next ones receive theirs; the answers are
# read once all is sent.
place_blocks <- function(fe) {
  cl <- fe$cluster
  probe_workers(fe)
  W <- length(cl)
  pairs <- vapply(fe$block_seqs, function(s) sum(fe$seq_n[s]), 0) * fe$N
  cum <- cumsum(pairs) - pairs / 2
  fe$worker_of <- pmin(W, floor(cum / sum(pairs) * W) + 1L)
  fe$token <- sprintf("fit-%d-%s-%d", Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"),
                      next_fit_number())
  slice <- function(w) list(fe$token, block_payload(fe, which(fe$worker_of == w)))
  # The workers build their blocks while this process gets on with the fit
  # (the exploration of the starts on the window): their answers are read
  # by the next call that needs them (engine_settle(), or any operation).
  fe$unread <- cluster_send(fe, worker_put, slice, what = "the placement of the blocks",
                            nodes = seq_len(W), each = TRUE)
  invisible()
}

# Waits for the placement to finish, reporting a worker that failed at it.
engine_settle <- function(fe) {
  if (is.null(fe$unread)) return(invisible())
  clock_phase(paste0(if (fe$role != "fit") paste0(fe$role, ": "), "the placement of the blocks"))
  ticket <- fe$unread
  fe$unread <- NULL
  cluster_collect(fe, ticket)
  invisible()
}

# What a worker is sent to build blocks ks: their data, cut here from the
# series this process holds.
block_payload <- function(fe, ks) {
  if (!is.null(fe$shards)) return(shard_payload(fe, ks))
  zero_offset <- !any(fe$dat$offset != 0)
  lapply(ks, function(k)
    block_data(fe$dat, k, fe$block_seqs[[k]], compact = TRUE, zero_offset = zero_offset))
}

# The blocks of a payload, built where they will be evaluated.
build_blocks <- function(payload) {
  if (inherits(payload, "tavrel_shard_payload")) build_shard_blocks(payload)
  else lapply(payload, make_block)
}

fit_counter <- new.env(parent = emptyenv())
next_fit_number <- function() {
  fit_counter$n <- if (is.null(fit_counter$n)) 1L else fit_counter$n + 1L
  fit_counter$n
}

# Calls fun(args) on the given workers (on nodes[j], fun(args[[j]]) when
# `each`, or fun(args(nodes[j])) when args is then a function) and returns
# their values in worker order. Every answer is read,
# whatever happens, before a worker that died or could not run the call is
# reported.
cluster_exec <- function(fe, fun, args, what, nodes = which(!fe$dead), each = FALSE) {
  cluster_collect(fe, cluster_send(fe, fun, args, what, nodes, each))
}

# The sending half: the call goes to every worker and what is needed to read
# the answers comes back. A call whose answers were left for later (the
# placement, while this process gets on with other work) is read first.
cluster_send <- function(fe, fun, args, what, nodes = which(!fe$dead), each = FALSE) {
  if (!is.null(fe$unread)) {
    ticket <- fe$unread
    fe$unread <- NULL
    cluster_collect(fe, ticket)
    nodes <- setdiff(nodes, which(fe$dead))
  }
  cl <- fe$cluster
  if (is.null(fe$pending)) fe$pending <- rep(FALSE, length(cl))
  # An answer left unread by an interrupt is read first, or it would be
  # taken for the answer to this call.
  for (k in which(fe$pending)) {
    tryCatch(node_recv(cl[[k]]), error = function(e) fe$dead[k] <- TRUE)
    fe$pending[k] <- FALSE
  }
  sent <- rep(FALSE, length(nodes))
  failure <- NULL
  # The bytes of every message of the iterations, counted for the scale
  # benchmark when it asks (an environment as option tavrel.traffic):
  # serialised again here, in the form the parallel package sends them. The
  # one-off transfers of the data and the posteriors are left out, as
  # serialising them twice would be felt in the time measured.
  traffic <- getOption("tavrel.traffic")
  if (what %in% c("the placement of the blocks", "the posteriors")) traffic <- NULL
  for (j in seq_along(nodes)) {
    sent[j] <- tryCatch({
      a <- if (!each) args else if (is.function(args)) args(nodes[j]) else args[[j]]
      if (is.environment(traffic))
        count_bytes(traffic, "sent", what,
                    list(type = "EXEC", data = list(fun = fun, args = a, return = TRUE, tag = NULL),
                         tag = NULL))
      node_send(cl[[nodes[j]]], fun, a)
      fe$pending[nodes[j]] <- TRUE
      TRUE
    }, error = function(e) {
      failure <<- c(failure, list(list(node = nodes[j], dead = TRUE, message = conditionMessage(e))))
      FALSE
    })
  }
  list(nodes = nodes, sent = sent, failure = failure, what = what, traffic = traffic)
}

count_bytes <- function(traffic, dir, what, x) {
  key <- paste(dir, what)
  traffic[[key]] <- c(traffic[[key]], length(serialize(x, NULL, xdr = TRUE)))
}

# The reading half: every answer of a call, in worker order.
cluster_collect <- function(fe, ticket) {
  cl <- fe$cluster
  nodes <- ticket$nodes
  failure <- ticket$failure
  traffic <- ticket$traffic
  out <- vector("list", length(nodes))
  for (j in seq_along(nodes)[ticket$sent]) {
    msg <- tryCatch(node_recv(cl[[nodes[j]]]), error = function(e) e)
    fe$pending[nodes[j]] <- FALSE
    if (is.environment(traffic) && !inherits(msg, "error"))
      count_bytes(traffic, "received", ticket$what, msg)
    if (inherits(msg, "error")) {
      failure <- c(failure, list(list(node = nodes[j], dead = TRUE, message = conditionMessage(msg))))
    } else if (!isTRUE(msg$success)) {
      failure <- c(failure, list(list(node = nodes[j], dead = FALSE,
                                      message = paste(as.character(msg$value), collapse = " "))))
    } else {
      out[[j]] <- msg$value
    }
  }
  if (length(failure)) {
    f <- failure[[1L]]
    if (f$dead) fe$dead[f$node] <- TRUE
    for (g in failure) if (g$dead) fe$dead[g$node] <- TRUE
    holds <- if (!is.null(fe$worker_of) && any(fe$worker_of == f$node))
      sprintf(", which holds block%s %s", if (sum(fe$worker_of == f$node) > 1L) "s" else "",
              seq_range(which(fe$worker_of == f$node))) else ""
    stop_blocks(sprintf("worker %d of `cluster` (%s)%s %s during %s: %s",
                        f$node, fe$workers[[f$node]]$label, holds,
                        if (f$dead) "died or lost its connection" else "could not run its part",
                        ticket$what, trimws(f$message)))
  }
  out
}
