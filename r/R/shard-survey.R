# The first pass over the shards of a panel (fit-shards.R has the fit):
# poisson_hmm()'s own front end run on each shard as far as its model
# frame, for its sequences and factor levels, and the levels the whole
# panel has, agreed from them.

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
