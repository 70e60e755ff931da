# Blocks of sequences and what each contributes to the fit.
#
# The sequences are cut, in their order, into blocks of about
# control$block_pairs (state, time) pairs; a sequence is never split. Every
# sum over sequences is taken block by block: inside a block in sequence
# order, then over the blocks in block order. The cut depends on the data
# alone, so whether the blocks are evaluated in this process or spread over
# the workers of a cluster, and however many workers there are, every sum is
# rounded the same way and the fit comes out the same to the last bit.
#
# A block is an environment: its data as a model of its own (model_core()
# on its sequences, with the design kept as model-matrix columns and
# expanded per call), where its time points sit in the whole series, and
# what the last calls left behind for the next ones: the evaluation at the
# last coefficient vector and the state posteriors of the last expectation
# pass, which the M step weighs by.
# Each operation returns only sufficient statistics, never a vector over
# time points, except the posteriors gathered once at the end.

# The (state, time) pairs per block: the setting, or by default 1e5, more on
# a series so long that the blocks would number more than 8192. The answers
# of one call grow with the number of blocks (a P x P matrix each for the
# Hessian), so that bounds what crosses the network per iteration, while
# leaving enough blocks to share among a few thousand cores.
block_size <- function(setting, N, T) {
  if (!is.null(setting)) return(setting)
  max(1e5, ceiling(as.double(N) * T / 8192))
}

# The block of each sequence (1, 2, ... in sequence order). A block is closed
# as soon as it holds at least `pairs` (state, time) pairs.
block_of_sequences <- function(lengths, N, pairs) {
  size <- as.double(N) * lengths
  out <- integer(length(lengths))
  b <- 1L
  acc <- 0
  for (s in seq_along(lengths)) {
    if (acc >= pairs) {
      b <- b + 1L
      acc <- 0
    }
    out[s] <- b
    acc <- acc + size[s]
  }
  out
}

# The data of one block, as plain vectors and arrays: its sequences
# re-indexed from 1 within the block. `compact` (what is sent to a worker)
# gives, when the fit has them, the block's model-matrix rows instead of the
# design array, a column that is one nonzero value throughout as that value,
# the counts as integers where they fit and the block's time points as a
# run where they are one; it leaves out what the worker can tell itself (the
# missing counts, an offset that is 0 throughout). make_block() rebuilds
# the same bits.
block_data <- function(dat, id, seq_ids, compact = FALSE, zero_offset = FALSE) {
  seqs <- dat$seqs[seq_ids]
  idx <- unlist(seqs, use.names = FALSE)
  n <- lengths(seqs)
  # idx lays the sequences end to end, so each is a run of positions in it
  first <- cumsum(c(1L, n))
  local <- lapply(seq_along(n), function(j) seq.int(first[j], length.out = n[j]))
  rows <- if (compact) dat$rows
  if (is.null(rows))
    return(list(id = id, seq_ids = seq_ids, idx = idx, y = dat$y[idx],
                xdes = dat$xdes[, , idx, drop = FALSE], offset = dat$offset[idx],
                miss = dat$miss[idx], seqs = local, family = dat$family,
                aux = aux_slice(dat$aux, idx), tr = chain_slice(dat$tr, idx, seq_ids)))
  m <- length(idx)
  run <- idx[m] - idx[1L] == m - 1L && !is.unsorted(idx)
  y <- dat$y[idx]
  if (isTRUE(suppressWarnings(max(y, na.rm = TRUE)) <= .Machine$integer.max)) y <- as.integer(y)
  cols <- lapply(seq_len(ncol(rows$mm)), function(j) {
    v <- rows$mm[idx, j]
    # equal nonzero finite doubles are the same bits
    if (is.finite(v[1L]) && v[1L] != 0 && isTRUE(all(v == v[1L]))) v[1L] else v
  })
  list(id = id, seq_ids = seq_ids, idx = if (run) c(idx[1L], m) else idx, run = run, n = m,
       y = y, cols = cols, src = rows$src, N = rows$N,
       offset = if (!zero_offset) dat$offset[idx], seqs = local, family = dat$family,
       aux = aux_slice(dat$aux, idx), tr = chain_slice(dat$tr, idx, seq_ids))
}

make_block <- function(d) {
  b <- new.env(parent = emptyenv())
  b$id <- d$id
  b$seq_ids <- d$seq_ids
  if (is.null(d$cols)) {
    n <- length(d$y)
    idx <- d$idx
    b$idx <- if (n && idx[n] - idx[1L] == n - 1L && !is.unsorted(idx))
      seq.int(idx[1L], length.out = n) else idx
    des <- design_columns(d$xdes)
    miss <- d$miss
    offset <- d$offset
  } else {
    n <- d$n
    b$idx <- if (d$run) seq.int(d$idx[1L], length.out = n) else d$idx
    des <- list(cols = d$cols, src = d$src, N = d$N)
    miss <- is.na(d$y)
    offset <- d$offset
  }
  des$K <- length(des$src) %/% des$N
  des$n <- n
  y0 <- ifelse(miss, 0, d$y)
  b$design <- des
  b$model <- model_core(y0, miss, d$seqs, des$N, des$K, family = d$family, aux = d$aux,
                        tr = lean_chain(d$tr))
  # whole counts are held as integers, and as doubles again per call
  yi <- suppressWarnings(as.integer(y0))
  b$y0 <- if (!anyNA(yi) && identical(as.double(yi), as.double(y0))) yi else y0
  b$miss <- if (any(miss)) miss
  b$offset <- if (!is.null(offset) && any(offset != 0)) offset
  b$evs <- list()
  b$w <- NULL
  b$layouts <- list()
  b
}

# The chain's design rows without the model frame's row names, which cost
# more than the rows themselves and are read by nothing here.
lean_chain <- function(tr) {
  if (!is.null(tr)) rownames(tr$Z) <- NULL
  tr
}

# A design array as the columns of a model matrix and the map that expands
# them (design_recipe()): one column per (covariate, state) entry, a column
# that is one nonzero value throughout as that value, an entry that is +0
# throughout as no column, and a column equal bit for bit to an earlier one
# (a slope shared by the states) as that one.
design_columns <- function(xdes) {
  K <- dim(xdes)[1L]; N <- dim(xdes)[2L]
  src <- integer(K * N)
  cols <- list()
  for (i in seq_len(N)) for (k in seq_len(K)) {
    v <- xdes[k, i, ]
    if (!length(v) || isTRUE(all(v == 0 & 1 / v > 0))) next
    if (is.finite(v[1L]) && v[1L] != 0 && isTRUE(all(v == v[1L]))) v <- v[1L]
    j <- Position(function(w) identical(w, v, num.eq = FALSE), cols, nomatch = 0L)
    if (!j) {
      cols[[length(cols) + 1L]] <- v
      j <- length(cols)
    }
    src[(i - 1L) * K + k] <- j
  }
  list(cols = cols, src = src, N = N)
}

# The block's design laid out as make_model() lays it, X (N n) x K, from its
# columns: the same values, copied.
design_X <- function(des) {
  N <- des$N; K <- des$K; n <- des$n
  src <- matrix(des$src, K, N)
  cols <- des$cols
  X <- unlist(lapply(seq_len(K), function(k) {
    js <- src[k, ]
    one <- js > 0L & vapply(js, function(j) j == 0L || length(cols[[j]]) == 1L, NA)
    if (all(js == 0L | one)) {
      # one value per state throughout: the pattern of a time point repeated
      v <- numeric(N)
      v[js > 0L] <- unlist(cols[js[js > 0L]], use.names = FALSE)
      return(rep.int(v, n))
    }
    # (a shared column, each value N times: faster as the rows of a matrix
    # than by rep(each = N))
    if (all(js == js[1L])) return(matrix(cols[[js[1L]]], N, n, byrow = TRUE))
    x <- matrix(0, N, n)
    for (i in which(js > 0L)) x[i, ] <- cols[[js[i]]]
    x
  }), use.names = FALSE)
  dim(X) <- c(N * n, K)
  X
}

# The design array (K x N x T_s) of the time points s of the block, as
# expand_rows() makes it from the model-matrix rows.
design_slice <- function(des, s) {
  n <- length(s)
  tx <- matrix(c(numeric(0), unlist(lapply(des$cols, function(v)
    if (length(v) == 1L) rep.int(v, n) else v[s]), use.names = FALSE)), ncol = n, byrow = TRUE)
  expand_rows(tx, des$src, des$N)
}

# The block's model complete for one call: its design, the vectors over the
# pairs and (`parts`) the sequences' counts for the derivative recursions.
# Built again per call rather than kept: the design alone would be most of
# what a block holds.
block_model <- function(b, parts = FALSE) {
  m <- b$model
  y0 <- as.double(b$y0)
  miss <- if (is.null(b$miss)) logical(m$T) else b$miss
  m$miss <- miss
  m$X <- design_X(b$design)
  m <- model_arrays(m, y0, b$offset)
  if (parts) m$parts <- part_data(m$parts, y0, miss)
  m
}

# The last evaluation, kept for the next calls: a line-search candidate that
# is accepted is the next expectation pass's point, and the derivative
# recursions follow the log-likelihood at the same point. The cache only
# spares work, since an evaluation is a function of beta alone. `model`,
# the block's model complete (block_model()), is built here if the
# evaluation is not at hand.
# (`derivs`: the order of the family's derivatives wanted, 2 for the M
# step, 1 for the gradient, 0 for the likelihood alone; `ld`: whether
# the caller reads the log densities, which the Poisson family's cached
# evaluation forms again from eta and the means, as eval_point() does,
# rather than keep.)
block_eval <- function(b, beta, derivs = 0L, model = NULL, ld = TRUE) {
  # (the chain's coefficients do not move the densities)
  beta <- dens_coefs(b$model, beta)
  analytic <- b$model$family$analytic
  for (k in seq_along(b$evs)) {
    e <- b$evs[[k]]
    if (!identical(e$beta, beta)) next
    ev <- e$ev
    if (ld && is.null(ev$ld)) {
      if (is.null(model)) model <- block_model(b)
      ev$ld <- model$Yrep * model_eta(model, beta) - ev$mu
      if (model$any_miss) ev$ld[model$miss_pairs] <- 0
    }
    if (!derivs || analytic) return(ev)
    if (is.null(model)) model <- block_model(b)
    e$ev <- ev_derivs(model, ev, derivs)
    b$evs[[k]] <- e
    return(e$ev)
  }
  if (is.null(model)) model <- block_model(b)
  # the old evaluation goes before the new one is made
  b$evs <- b$evs[seq_len(max(0L, min(length(b$evs), eval_cache - 1L)))]
  ev <- eval_point(model, beta, derivs)
  keep <- ev
  if (analytic) keep$eta <- keep$ld <- NULL
  if (eval_cache > 0L) b$evs <- c(list(list(beta = beta, ev = keep)), b$evs)
  if (analytic) ev$eta <- NULL
  ev
}

# (how many evaluations a block keeps)
eval_cache <- 1L

# A family's derivatives per pair, once an operation has used them, leave
# the cached evaluation: the next call at the same point that wants them
# again is rare (the M step's candidates ask for the objective alone), and
# they are most of an evaluation's size.
forget_derivs <- function(b) {
  if (b$model$family$analytic) return(invisible())
  for (k in seq_along(b$evs)) b$evs[[k]]$ev[c("dlog", "hlog")] <- NULL
}

block_bad <- function(b, ev) list(bad = b$idx[ev$bad])

# ---- the operations -----------------------------------------------------------

# Expectation pass at par: log-likelihood, transition counts, the sum of the
# first-state posteriors over the block's sequences, and the M step's
# statistics at par$beta under the new posteriors, which are kept.
block_estep <- function(b, par) {
  m <- block_model(b)
  N <- m$N
  ev <- block_eval(b, par$beta, 2L, m)
  if (length(ev$bad)) return(block_bad(b, ev))
  ll <- ev$logc
  xsum <- matrix(0, N, N)
  first <- numeric(N)
  post <- if (m$one_part) NULL else matrix(0, N, m$T)
  chains <- if (!is.null(m$tr)) model_chains(m, par$beta, par$delta)
  es <- if (!is.null(chains)) vector("list", length(m$parts))
  for (s in seq_along(m$parts)) {
    part <- m$parts[[s]]
    dens <- part_cols(m, ev$dens, part)
    e <- if (is.null(chains)) k_estep(dens, par$tpm, par$delta, N, part$T)
         else ch_estep(dens, chains[[s]], N, part$T)
    if (!is.null(es)) es[[s]] <- e[c("xi", "post")]
    # (-1 marks a time point where the forward guard fired: no likelihood)
    ll <- ll + if (any(e$scale <= 0)) -Inf else sum(log(e$scale))
    if (part$T > 1L) xsum <- xsum + rowSums(array(e$xi, c(N, N, part$T - 1L)), dims = 2L)
    first <- first + e$post[seq_len(N)]
    if (m$one_part) post <- e$post else post[, part$idx] <- e$post
  }
  w <- as.vector(post)
  if (m$any_miss) w[m$miss_pairs] <- 0
  b$w <- w
  st <- model_stats(m, w, ev)
  if (!is.null(es)) {
    tc <- chain_counts(m, es)
    st <- add_stats(st, chain_stats(m, tc, par$beta))
    # (the design rows of the counts are the chain's own, cut again when
    # needed)
    tc$Z <- NULL
    b$tc <- tc
  }
  forget_derivs(b)
  c(list(loglik = ll, xsum = xsum, first = first), st)
}

# The M step's statistics of the densities' coefficients and of the
# chain's side by side: the objectives add, the information is block
# diagonal (the expected complete-data log-likelihood separates).
add_stats <- function(a, b) {
  out <- list(q = a$q + b$q)
  if (!is.null(a$score)) {
    out$score <- c(a$score, b$score)
    na <- length(a$score); nb <- length(b$score)
    info <- matrix(0, na + nb, na + nb)
    info[seq_len(na), seq_len(na)] <- a$info
    info[na + seq_len(nb), na + seq_len(nb)] <- b$info
    out$info <- info
  }
  out
}

# The M step's objective at a candidate beta under the posteriors of the last
# expectation pass, with the score and information there when `full`.
block_candidate <- function(b, beta, full) {
  m <- block_model(b)
  ev <- block_eval(b, beta, if (full) 2L else 0L, m)
  st <- model_stats(m, b$w, ev, full)
  if (!is.null(m$tr)) {
    tc <- b$tc
    tc$Z <- chain_count_rows(m)
    st <- add_stats(st, chain_stats(m, tc, beta, full))
  }
  forget_derivs(b)
  st
}

# The design rows of chain_counts(): one per step of a sequence whose chain
# varies, one per other sequence with a step.
chain_count_rows <- function(m) {
  rows <- unlist(lapply(m$chain_parts, function(c)
    if (length(c$steps) < 1L) NULL else if (c$const) c$steps[1L] else c$steps))
  m$tr$Z[as.integer(rows), , drop = FALSE]
}

block_loglik <- function(b, par) {
  list(loglik = loglik_of(b$model, par, block_eval(b, par$beta, ld = FALSE)))
}

block_derivs <- function(b, par, nd, what, steps = NULL) {
  m <- b$model
  if (!m$family$analytic || !is.null(m$tr)) {
    m <- block_model(b, parts = TRUE)
    ev <- block_eval(b, par$beta, 1L, m)
    if (length(ev$bad)) return(block_bad(b, ev))
    lay <- layout_dims(m$N, m$K + m$Ka + chain_K(m$tr), nd > 0L, !is.null(m$tr))
    out <- if (what == "gradient") fisher_gradient(m, lay, par, ev)
           else fisher_hessian(m, lay, par, ev, steps)
    forget_derivs(b)
    return(out)
  }
  key <- as.character(nd)
  if (is.null(b$layouts[[key]])) {
    dims <- layout_dims(m$N, m$K, nd > 0L)
    b$layouts[[key]] <- c(dims, deriv_arrays(dims))
  }
  ev <- block_eval(b, par$beta, ld = FALSE)
  if (length(ev$bad)) return(block_bad(b, ev))
  lay <- b$layouts[[key]]
  parts <- part_data(m$parts, as.double(b$y0), if (is.null(b$miss)) logical(m$T) else b$miss)
  des <- b$design
  for (s in seq_along(parts)) parts[[s]]$xdes <- design_slice(des, parts[[s]]$idx)
  lay$parts <- extend_parts(parts, lay)
  derivs_of(m, lay, par, what, ev)
}

# With one sequence: L_j / c, the likelihood given state j at time 1 up to
# a common factor, from the backward pass.
block_first_state <- function(b, par) {
  m <- b$model
  N <- m$N
  ev <- block_eval(b, par$beta, ld = FALSE)
  b1 <- if (is.null(m$tr)) kern_bfun(ev$dens, par$tpm, 0, m$T, N)
        else ch_beta(ev$dens, model_chains(m, par$beta, par$delta)[[1L]], N, m$T)
  list(l = b1[seq_len(N)] * ev$dens[seq_len(N)])
}

block_posterior <- function(b, par) {
  s <- posterior_all(block_model(b), par, pairwise = FALSE)
  list(mu = s$mu, post = s$post)
}

# The pairwise posteriors of a fit, one N x N x (T_s - 1) array per
# sequence, computed block by block as the fit cut them, so that they are
# the bits the fit's own expectation pass gives at its estimates.
fit_pairwise <- function(fit) {
  dat <- list(y = fit$y, xdes = fit$xdes, offset = fit$offset, miss = fit$miss,
              seqs = fit$seqs, family = fit_family(fit), aux = fit$aux_layout,
              tr = fit$chain)
  N <- fit$nstates
  of <- block_of_sequences(lengths(dat$seqs), N,
                           block_size(fit$control$block_pairs, N, length(dat$y)))
  par <- list(tpm = fit$tpm, beta = fit_coefs(fit), delta = fit$delta)
  xi <- vector("list", length(dat$seqs))
  for (ids in unname(split(seq_along(of), of))) {
    b <- make_block(block_data(dat, 0L, ids))
    xi[ids] <- posterior_all(block_model(b), par)$xi
  }
  xi
}

# R of a QR decomposition of the block's design at the observed counts, in
# the original column order: stacked over the blocks they have the rank of
# the whole design.
block_design_r <- function(b) {
  m <- block_model(b)
  X <- m$X[rep(!m$miss, each = m$N), , drop = FALSE]
  if (!nrow(X)) return(list(r = matrix(0, 0L, m$K)))
  q <- qr(X)
  list(r = qr.R(q)[, order(q$pivot), drop = FALSE])
}

block_ops <- list(estep = block_estep, candidate = block_candidate,
                  loglik = block_loglik, derivs = block_derivs,
                  first_state = block_first_state, posterior = block_posterior,
                  design_r = block_design_r)

# Runs one operation on a list of blocks, in their order. A failure stops
# there and comes back as a value naming the block, so that the caller can
# say where it happened and every worker's answer is still read. Option
# tavrel.block_hook, a function of the block number and the operation run
# before each block, lets the tests break a block or end a worker on
# purpose.
run_blocks <- function(blocks, op, args) {
  f <- block_ops[[op]]
  out <- vector("list", length(blocks))
  hook <- getOption("tavrel.block_hook")
  for (k in seq_along(blocks)) {
    b <- blocks[[k]]
    r <- tryCatch({
      if (is.function(hook)) hook(b$id, op)
      do.call(f, c(list(b), args))
    }, error = function(e) structure(list(block = b$id, message = conditionMessage(e)),
                                      class = "tavrel_block_failure"))
    out[[k]] <- r
    if (inherits(r, "tavrel_block_failure")) break
  }
  out
}
