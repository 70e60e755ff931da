# The journal of a fit, for control$checkpoint and `resume`.
#
# Everything the fit does is a function of its data, its settings, the
# random-number state it starts from and the answers of its engine calls:
# the master holds no other state that the blocks did not give it. So the
# journal records, in call order, what the blocks answered (per block, as
# engine_run() returns it) together with the operation and its arguments,
# and a resumed fit is the same code run again: each engine call that the
# journal holds, with the same operation and arguments, gets the recorded
# answer instead of being computed, and the first call past the end goes
# live. The recorded answers are the bits the blocks gave, so the resumed
# fit is identical to the uninterrupted one.
#
# Only the engines of the fit itself are journaled (the nested fit of a
# chain model's pilot has one too: both, in the order they run). The window
# on which the starts are explored is evaluated in this process on a short
# stretch of the series and simply runs again; the posteriors at the end,
# vectors over the whole series, are computed again as well.
#
# The blocks keep one piece of state between calls: the posteriors of the
# last expectation pass, which the M step weighs by. An engine that has
# replayed expectation passes repeats them on its blocks before its first
# live M step (engine_run()).
#
# The time budget (control$max_seconds) decides from the clock; the
# clock's readings are journaled as well (journal_clock()), so a resumed fit
# takes the same decisions as the fit it continues even where the budget
# binds. Past the journal the clock is read live, against the budget of the
# resumed call, which started afresh: the rest of the fit has the whole
# control$max_seconds again, and is the undisturbed fit's rest only where
# neither budget binds.

journal_state <- new.env(parent = emptyenv())

journal_format <- "tavrel fit journal"

# Opens the journal of a top-level fit (NULL when it keeps none, and for a
# fit nested in one, whose engines join the outer journal). `seedless`: the
# fit draws its random starts from the caller's stream, whose state is then
# recorded, and set again on resume.
journal_open <- function(checkpoint, resume, seedless) {
  if (!is.null(journal_state$current)) return(NULL)
  if (is.null(checkpoint) && is.null(resume)) return(NULL)
  jr <- new.env(parent = emptyenv())
  jr$path <- if (is.null(checkpoint)) resume else checkpoint
  jr$entries <- list()
  jr$n <- 0L
  jr$replay <- 0L
  jr$pos <- 0L
  jr$engines <- 0L
  jr$dirty <- FALSE
  jr$broken <- FALSE
  jr$write_seconds <- 0
  jr$opened <- proc.time()[["elapsed"]]
  jr$rng <- NULL
  if (!is.null(resume)) {
    old <- journal_read(resume)
    jr$entries <- old$entries
    jr$n <- jr$replay <- length(old$entries)
    jr$rng <- old$rng
    if (seedless && !is.null(old$rng)) assign(".Random.seed", old$rng, envir = globalenv())
    # a journal resumed into another file starts as a copy of it
    jr$dirty <- !identical(jr$path, resume)
  } else {
    # (a session that has drawn nothing yet gets its state now, so that
    # there is one to record)
    if (seedless) {
      if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) set.seed(NULL)
      jr$rng <- get(".Random.seed", envir = globalenv())
    }
    jr$dirty <- TRUE
  }
  jr$resume <- resume
  # a file that cannot be written is refused before the fit starts
  if (jr$dirty) journal_write(jr, fatal = TRUE)
  journal_state$current <- jr
  jr
}

# Ends the journal: what is not yet on disk is written, also when the fit
# stops with an error or an interrupt, so the file holds every call that
# completed.
journal_close <- function(jr) {
  if (is.null(jr)) return(invisible())
  if (identical(journal_state$current, jr)) journal_state$current <- NULL
  if (!jr$broken && jr$dirty) journal_write(jr)
  invisible()
}

journal_read <- function(path) {
  if (!file.exists(path))
    stop_arg("`resume` names the file %s, which does not exist", sQuote(path, FALSE))
  x <- tryCatch(readRDS(path), error = function(e) e)
  if (inherits(x, "error"))
    stop_arg("`resume`: the file %s cannot be read as a checkpoint of a fit: %s",
             sQuote(path, FALSE), conditionMessage(x))
  if (!is.list(x) || !identical(x$format, journal_format) || !is.list(x$entries))
    stop_arg("`resume`: the file %s is not a checkpoint of a tavrel fit (control$checkpoint writes them)",
             sQuote(path, FALSE))
  mine <- as.character(utils::packageVersion("tavrel"))
  if (!identical(x$tavrel, mine))
    stop_arg("`resume`: the checkpoint %s was written by tavrel %s, this session has %s: its results would not be those of this version's code",
             sQuote(path, FALSE), x$tavrel, mine)
  x
}

# Written beside the file and renamed onto it, so that the file is always a
# whole journal, the old one or the new one. A write that fails once the
# fit runs (a full disk, say) costs the checkpoint, not the fit.
journal_write <- function(jr, fatal = FALSE) {
  started <- proc.time()[["elapsed"]]
  tmp <- tempfile(".tavrel-checkpoint-", tmpdir = dirname(jr$path), fileext = ".rds")
  ok <- tryCatch({
    saveRDS(list(format = journal_format, version = 1L,
                 tavrel = as.character(utils::packageVersion("tavrel")),
                 rng = jr$rng, entries = jr$entries[seq_len(jr$n)]),
            tmp, compress = FALSE)
    file.rename(tmp, jr$path)
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!isTRUE(ok)) {
    unlink(tmp)
    jr$broken <- TRUE
    if (fatal)
      stop_arg("`control$checkpoint`: cannot write the checkpoint file %s", sQuote(jr$path, FALSE))
    warning(sprintf("the checkpoint file %s could not be written: the fit goes on without checkpoints",
                    sQuote(jr$path, FALSE)), call. = FALSE)
    return(invisible())
  }
  jr$dirty <- FALSE
  jr$write_seconds <- jr$write_seconds + proc.time()[["elapsed"]] - started
  invisible()
}

# The next recorded entry, when the fit is still within the journal; it
# must be the one asked for (`key`: the entry without its answer), or the
# fit is not the one that was checkpointed. NULL past the end.
journal_take <- function(jr, key) {
  if (jr$pos >= jr$replay) return(NULL)
  e <- jr$entries[[jr$pos + 1L]]
  if (!identical(e[names(key)], key)) {
    jr$broken <- TRUE
    journal_state$current <- NULL
    stop_arg("`resume`: this fit is not the one checkpointed in %s: its step %d is %s where the checkpoint has %s; resume with the data, model and settings of that fit",
             sQuote(jr$resume, FALSE), jr$pos + 1L, entry_text(key), entry_text(e))
  }
  jr$pos <- jr$pos + 1L
  e
}

entry_text <- function(e) {
  switch(e$type, run = op_text(e$op), clock = "a reading of the clock",
         engine = "the placement of the data", e$type)
}

# Appends an entry; the file is rewritten after an engine call as long as
# the writing has taken under 3% of the fit's time (a fit of many small
# calls would otherwise spend it writing), and in any case when the fit
# ends.
journal_add <- function(jr, entry, write = FALSE) {
  jr$n <- jr$n + 1L
  if (jr$n > length(jr$entries)) length(jr$entries) <- max(16L, 2L * jr$n)
  jr$entries[[jr$n]] <- entry
  jr$pos <- jr$replay <- jr$n
  jr$dirty <- TRUE
  if (write && !jr$broken && jr$write_seconds <= 0.03 * (proc.time()[["elapsed"]] - jr$opened))
    journal_write(jr)
  invisible()
}

# A reading of the clock by the time budget: recorded, or on resume taken
# from the journal (`value` is then not evaluated).
journal_clock <- function(value) {
  jr <- journal_state$current
  if (is.null(jr)) return(value)
  e <- journal_take(jr, list(type = "clock"))
  if (!is.null(e)) return(e$value)
  journal_add(jr, list(type = "clock", value = value))
  value
}

# An engine of the fit joins the journal with a fingerprint of its data and
# blocks: a resumed fit on other data stops at once.
journal_engine <- function(fe) {
  jr <- journal_state$current
  if (is.null(jr) || fe$role != "fit") return(invisible())
  jr$engines <- jr$engines + 1L
  fe$journal <- jr
  fe$jid <- jr$engines
  key <- list(type = "engine", engine = fe$jid,
              print = data_print(list(fe$dat, fe$block_seqs)))
  if (is.null(journal_take(jr, key))) journal_add(jr, key)
  invisible()
}

# An MD5 sum of the data without the functions and environments (of the
# family) that travel with them: those serialise differently from session
# to session.
data_print <- function(x) {
  plain <- function(v) {
    if (is.function(v) || is.environment(v)) return(NULL)
    if (is.list(v)) {
      a <- attributes(v)
      v <- lapply(v, plain)
      attributes(v) <- a
    }
    v
  }
  tmp <- tempfile("tavrel-print-")
  on.exit(unlink(tmp))
  saveRDS(plain(x), tmp, compress = FALSE, version = 3L)
  unname(tools::md5sum(tmp))
}
