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
#
# A worker that dies, or whose connection breaks, costs the fit only its
# blocks' share of a call: they are built again on the workers left, from
# block_payload(), given the state the interrupted call started from (the
# expectation passes that made it, repeated on them alone) and the call is
# repeated for them alone. Every block's answer is the same bits wherever it
# is computed, and the sums still run in block order, so the fit is the one
# it would have been.

# A store of blocks per fit on each worker (and in this process for the
# serial fit, which keeps its blocks in the engine itself).
worker_store <- new.env(parent = emptyenv())

# Frees the blocks on the workers; a worker that has died is left alone.
engine_close <- function(fe) {
  if (is.null(fe$cluster) || is.null(fe$token)) return(invisible())
  # a placement still unread is read first, and a worker that failed at it
  # marked dead
  try(engine_settle(fe, recover = FALSE), silent = TRUE)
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

# Blocks of a worker that died, built here after the worker's own; the rank
# check of a placement not yet asked for covers them too.
worker_add <- function(token, data) {
  blocks <- worker_store[[token]]
  if (is.null(blocks)) stop("this worker holds no blocks of the fit (was it restarted?)")
  more <- build_blocks(data)
  worker_store[[token]] <- c(blocks, more)
  done <- paste(token, "design_r")
  if (exists(done, envir = worker_store, inherits = FALSE))
    worker_store[[done]] <- c(worker_store[[done]], run_blocks(more, "design_r", list()))
  length(data)
}

# `ids`: the blocks to run, by number, when not all of the worker's.
worker_run <- function(token, op, args, ids = NULL) {
  blocks <- worker_store[[token]]
  if (is.null(blocks)) stop("this worker holds no blocks of the fit (was it restarted?)")
  if (!is.null(ids))
    return(run_blocks(blocks[match(ids, vapply(blocks, function(b) b$id, 0L))], op, args))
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
  fe$dead_msg <- vector("list", length(fe$cluster))
  info <- cluster_exec(fe, probe, list(), what = "the check of the workers", tolerate = TRUE)
  gone <- which(fe$dead)
  if (length(gone) == length(fe$cluster))
    stop_blocks(sprintf("no worker of `cluster` answered the check of the workers: worker 1 died or lost its connection (%s)",
                        fe$dead_msg[[1L]]))
  # (one reported lost already, by this fit's pilot or an earlier fit, is
  # left out quietly)
  for (w in gone) if (!lost_before(fe$cluster[[w]]))
    warn_lost(sprintf("worker %d of `cluster` died or lost its connection during the check of the workers: the fit runs on the others",
                      w), fe$cluster[[w]])
  mine <- as.character(utils::packageVersion("tavrel"))
  fe$workers[!fe$dead] <- lapply(info[!fe$dead], function(i)
    list(label = sprintf("%s, pid %d", i$host, i$pid)))
  info[fe$dead] <- list(list(ok = TRUE, version = mine))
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
  alive <- which(!fe$dead)
  W <- length(alive)
  pairs <- vapply(fe$block_seqs, function(s) sum(fe$seq_n[s]), 0) * fe$N
  cum <- cumsum(pairs) - pairs / 2
  fe$worker_of <- alive[pmin(W, floor(cum / sum(pairs) * W) + 1L)]
  # each worker's blocks in the order of its store
  fe$held <- lapply(seq_along(cl), function(w) which(fe$worker_of == w))
  fe$token <- sprintf("fit-%d-%s-%d", Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"),
                      next_fit_number())
  slice <- function(w) list(fe$token, block_payload(fe, which(fe$worker_of == w)))
  # The workers build their blocks while this process gets on with the fit
  # (the exploration of the starts on the window): their answers are read
  # by the next call that needs them (engine_settle(), or any operation).
  fe$unread <- cluster_send(fe, worker_put, slice, what = "the placement of the blocks",
                            nodes = alive, each = TRUE)
  invisible()
}

# Waits for the placement to finish; the blocks of a worker that died at it
# go to the others (unless the fit is being closed).
engine_settle <- function(fe, recover = TRUE) {
  if (is.null(fe$unread)) return(invisible())
  clock_phase(paste0(if (fe$role != "fit") paste0(fe$role, ": "), "the placement of the blocks"))
  ticket <- fe$unread
  fe$unread <- NULL
  cluster_collect(fe, ticket, tolerate = TRUE)
  if (recover) recover_blocks(fe, ticket$what)
  invisible()
}

# One operation on every block of the cluster, in block order.
cluster_run <- function(fe, op, args) {
  what <- op_text(op)
  res <- vector("list", fe$nblocks)
  nodes <- which(!fe$dead & lengths(fe$held) > 0L)
  ticket <- cluster_send(fe, worker_run, list(fe$token, op, args), what = what, nodes = nodes)
  # work of this process's own that waits for such a call, done while the
  # workers compute
  idle <- fe$idle[[op]]
  if (is.function(idle)) {
    fe$idle[[op]] <- NULL
    idle()
  }
  # (the blocks each worker was sent are read before it can die and lose them)
  sent <- fe$held[ticket$nodes]
  out <- cluster_collect(fe, ticket, tolerate = TRUE)
  for (j in seq_along(out)) {
    o <- out[[j]]
    if (length(o)) res[sent[[j]][seq_along(o)]] <- o
  }
  # a block that failed fails wherever it runs: that is reported as it is
  if (any(vapply(res, inherits, FALSE, "tavrel_block_failure"))) return(res)
  recover_blocks(fe, what, op, args, res)
}

# The blocks of the workers that died go to the workers left, each lost
# worker's in contiguous runs spread evenly over them; they are built there,
# given the state of the blocks (`fe$esteps`, see note_estep()) and, for an
# operation `op`, computed. A worker that dies meanwhile loses its blocks,
# old and new, in the next round.
recover_blocks <- function(fe, what, op = NULL, args = NULL, res = NULL) {
  repeat {
    lost_w <- which(fe$dead & lengths(fe$held) > 0L)
    if (!length(lost_w)) break
    new <- vector("list", length(fe$cluster))
    for (w in lost_w) {
      lost <- sort(fe$held[[w]])
      fe$held[w] <- list(integer(0))
      alive <- which(!fe$dead)
      if (!length(alive))
        stop_blocks(sprintf("worker %d of `cluster` (%s), which holds block%s %s, died or lost its connection during %s, and no worker of `cluster` is left to take its blocks: %s",
                            w, fe$workers[[w]]$label, if (length(lost) > 1L) "s" else "",
                            blocks_text(lost), what, fe$dead_msg[[w]]))
      to <- alive[pmin(length(alive), floor((seq_along(lost) - 0.5) / length(lost) * length(alive)) + 1L)]
      fe$worker_of[lost] <- to
      for (t in unique(to)) {
        fe$held[[t]] <- c(fe$held[[t]], lost[to == t])
        new[[t]] <- c(new[[t]], lost[to == t])
      }
      warn_lost(sprintf("worker %d of `cluster` (%s) died or lost its connection during %s: its block%s %s %s placed on worker%s %s%s",
                        w, fe$workers[[w]]$label, what, if (length(lost) > 1L) "s" else "",
                        blocks_text(lost), if (length(lost) > 1L) "were" else "was",
                        if (length(unique(to)) > 1L) "s" else "", paste(unique(to), collapse = ", "),
                        if (is.null(op)) "" else " and the step repeated"), fe$cluster[[w]])
    }
    targets <- which(lengths(new) > 0L)
    cluster_exec(fe, worker_add, function(t) list(fe$token, block_payload(fe, new[[t]])),
                 what = what, nodes = targets, each = TRUE, tolerate = TRUE)
    if (is.null(op)) next
    for (a in fe$esteps) {
      targets <- targets[!fe$dead[targets]]
      state <- cluster_exec(fe, worker_run, function(t) list(fe$token, "estep", a, new[[t]]),
                            what = what, nodes = targets, each = TRUE, tolerate = TRUE)
      failed <- unlist(lapply(state, function(o) Filter(function(r) inherits(r, "tavrel_block_failure"), o)),
                       recursive = FALSE)
      if (length(failed)) return(replace(res, failed[[1L]]$block, failed[1L]))
    }
    targets <- targets[!fe$dead[targets]]
    out <- cluster_exec(fe, worker_run, function(t) list(fe$token, op, args, new[[t]]),
                        what = what, nodes = targets, each = TRUE, tolerate = TRUE)
    for (j in seq_along(targets)) {
      o <- out[[j]]
      if (length(o)) res[new[[targets[j]]][seq_along(o)]] <- o
    }
    if (any(vapply(res, inherits, FALSE, "tavrel_block_failure"))) return(res)
  }
  res
}

# A lost worker is a fault of the machinery, not a property of the fit: its
# warning has a class of its own, which what judges a fit by its warnings
# (the pilot of a chain model) lets through.
# Each is reported once: the nodes reported are remembered by their
# connection for the rest of the session.
warn_lost <- function(message, node) {
  key <- node_key(node)
  if (!is.null(key)) assign(key, TRUE, envir = lost_nodes)
  warning(structure(class = c("tavrel_worker_lost", "warning", "condition"),
                    list(message = message, call = NULL)))
}

lost_nodes <- new.env(parent = emptyenv())

lost_before <- function(node) {
  key <- node_key(node)
  !is.null(key) && exists(key, envir = lost_nodes, inherits = FALSE)
}

node_key <- function(node) {
  tryCatch({
    con <- node$con
    paste(summary(con)$description, as.integer(con))
  }, error = function(e) NULL)
}

# Block numbers as runs: "3 to 5, 9".
blocks_text <- function(ks) {
  ks <- sort(ks)
  runs <- split(ks, cumsum(c(1L, diff(ks) != 1L)))
  paste(vapply(runs, seq_range, ""), collapse = ", ")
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
cluster_exec <- function(fe, fun, args, what, nodes = which(!fe$dead), each = FALSE,
                         tolerate = FALSE) {
  cluster_collect(fe, cluster_send(fe, fun, args, what, nodes, each), tolerate)
}

# The sending half: the call goes to every worker and what is needed to read
# the answers comes back. A call whose answers were left for later (the
# placement, while this process gets on with other work) is read first.
cluster_send <- function(fe, fun, args, what, nodes = which(!fe$dead), each = FALSE) {
  if (!is.null(fe$unread)) {
    ticket <- fe$unread
    fe$unread <- NULL
    cluster_collect(fe, ticket, tolerate = TRUE)
  }
  cl <- fe$cluster
  if (is.null(fe$pending)) fe$pending <- rep(FALSE, length(cl))
  # An answer left unread by an interrupt is read first, or it would be
  # taken for the answer to this call.
  for (k in which(fe$pending)) {
    tryCatch(node_recv(cl[[k]]), error = function(e) {
      fe$dead[k] <- TRUE
      fe$dead_msg[[k]] <- conditionMessage(e)
    })
    fe$pending[k] <- FALSE
  }
  # (a worker found dead here is left out; its blocks are placed again by
  # the caller)
  nodes <- nodes[!fe$dead[nodes]]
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

# The reading half: every answer of a call, in worker order. A worker that
# died is marked so; with `tolerate` its answer is left NULL for the caller
# to make up for, otherwise it stops the fit.
cluster_collect <- function(fe, ticket, tolerate = FALSE) {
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
  if (is.null(fe$dead_msg)) fe$dead_msg <- vector("list", length(cl))
  for (g in failure) if (g$dead) {
    fe$dead[g$node] <- TRUE
    fe$dead_msg[[g$node]] <- trimws(g$message)
  }
  if (tolerate) failure <- Filter(function(g) !g$dead, failure)
  if (length(failure)) {
    f <- failure[[1L]]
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
