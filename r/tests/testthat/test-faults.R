# Faults: workers that die during a cluster fit, and fits stopped midway and
# resumed from their checkpoint. Either way the fit must be the one that
# would have run undisturbed, to the last bit.

fault_panel <- function(S = 12, len = 60, seed = 3) {
  set.seed(seed)
  tpm <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  s <- unlist(lapply(seq_len(S), function(i) sim_chain(len, tpm)))
  x <- rnorm(S * len)
  data.frame(y = rpois(S * len, exp(c(0.3, 1.7)[s] + 0.4 * x)), x, id = rep(seq_len(S), each = len))
}

# Two fits are the same fit when every component but the call is identical;
# the formulas' environments are the frames of the calls, which differ.
expect_same_fit <- function(got, want, label = "fit") {
  strip <- function(x) {
    if (is.list(x)) {
      a <- attributes(x)
      x <- lapply(x, strip)
      attributes(x) <- a
    }
    attr(x, ".Environment") <- NULL
    x
  }
  got$call <- want$call <- NULL
  for (n in union(names(got), names(want)))
    expect_identical(strip(got[[n]]), strip(want[[n]]), label = sprintf("%s: %s", label, n))
}

# Runs `hook` (a function of the block and the operation) before each block
# on the given workers; NULL removes it. (A hook's enclosure travels with it:
# the global environment, or one of its own under it, not the test's.)
set_worker_hook <- function(cl, hook) {
  set <- function(h) {
    options(tavrel.block_hook = h)
    NULL
  }
  environment(set) <- globalenv()
  parallel::clusterCall(cl, set, hook)
}

# A hook that calls `act` at the n-th block of operation `op` run in the
# process it is set in.
nth_block <- function(op, n, act) {
  e <- new.env(parent = globalenv())
  environment(act) <- globalenv()
  e$op <- op
  e$n <- n
  e$act <- act
  e$count <- 0
  f <- function(id, o) {
    if (o != op) return()
    count <<- count + 1
    if (count == n) act()
  }
  environment(f) <- e
  f
}

# The value of expr and the messages of the warnings it gave.
with_warnings <- function(expr) {
  warnings <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(fit = value, warnings = warnings)
}

test_that("a worker that dies is replaced by the others and the fit is unchanged", {
  d <- fault_panel()
  fit <- function(cluster) poisson_hmm(y ~ x, d, nstates = 2, id = "id", seed = 2, nstart = 4,
                                       cluster = cluster, control = list(block_pairs = 200))
  serial <- fit(NULL)
  cl <- local_workers(5)
  on.exit(stop_workers(cl), add = TRUE)
  # one worker of those still alive dies at each step in turn: its blocks
  # are built on the others, given the posteriors the M step reads, and the
  # step is repeated for them alone
  cases <- list(
    list(alive = 1:5, kill = 2, op = "estep", n = 5, step = "the expectation pass"),
    list(alive = c(1, 3, 4, 5), kill = 3, op = "candidate", n = 7, step = "the M step"),
    list(alive = c(1, 4, 5), kill = 1, op = "derivs", n = 3, step = "the derivative recursions")
  )
  warned_fit <- function(cluster) with_warnings(fit(cluster))
  for (cs in cases) {
    set_worker_hook(cl[cs$kill], nth_block(cs$op, cs$n, function() quit(save = "no")))
    got <- warned_fit(cl[cs$alive])
    expect_same_fit(got$fit, serial, cs$step)
    pos <- match(cs$kill, cs$alive)
    expect_length(got$warnings, 1L)
    expect_match(got$warnings, sprintf("^worker %d of `cluster` \\(.+, pid [0-9]+\\) died or lost its connection during %s: its blocks? [0-9]+( to [0-9]+)? (was|were) placed on workers? [0-9, ]+ and the step repeated$",
                                   pos, cs$step))
  }
  # the last one dies during the placement (its rank check): nothing to
  # repeat, and the fit on a single worker is still the same
  set_worker_hook(cl[5], nth_block("design_r", 1, function() quit(save = "no")))
  got <- warned_fit(cl[c(4, 5)])
  expect_same_fit(got$fit, serial, "placement")
  expect_length(got$warnings, 1L)
  expect_match(got$warnings, "worker 2 of `cluster` \\(.+\\) died or lost its connection during the placement of the blocks: its blocks 4 to 6 were placed on worker 1$")
  # with no worker left the fit stops, naming the last one
  set_worker_hook(cl[4], nth_block("estep", 1, function() quit(save = "no")))
  expect_error(fit(cl[4]), "worker 1 of `cluster` \\(.+, pid [0-9]+\\), which holds blocks 1 to 6, died or lost its connection during the expectation pass, and no worker of `cluster` is left")
})

test_that("a fit stopped midway resumes from its checkpoint to the same fit", {
  d <- fault_panel()
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  # seed NULL: the random starts come from the caller's stream, whose state
  # the checkpoint keeps
  fit <- function(control = list(), ...)
    poisson_hmm(y ~ x, d, nstates = 2, id = "id", control = c(list(block_pairs = 200), control), ...)
  set.seed(8)
  whole <- fit()
  after <- runif(1)
  # stopped by a failing block in EM (the blocks' posteriors must be
  # rebuilt before the M step goes on) and in the refinement
  old <- options()
  on.exit(options(old), add = TRUE)
  for (stop_at in list(c("candidate", 40), c("derivs", 3))) {
    options(tavrel.block_hook = nth_block(stop_at[1], as.integer(stop_at[2]),
                                          function() stop("power cut")))
    set.seed(8)
    expect_error(fit(list(checkpoint = file)), "power cut")
    options(tavrel.block_hook = NULL)
    set.seed(99)
    resumed <- fit(resume = file)
    expect_same_fit(resumed, whole, paste("resumed after", stop_at[1]))
    # the caller's stream is left where the whole fit left it
    expect_identical(runif(1), after)
  }
  # the completed journal replays the whole fit, also into another file
  other <- tempfile(fileext = ".rds")
  on.exit(unlink(other), add = TRUE)
  again <- fit(list(checkpoint = other), resume = file)
  expect_same_fit(again, whole, "replayed")
  expect_identical(readRDS(other)$entries, readRDS(file)$entries)
  # the fit's control does not carry the file: a refit from it (bootstrap,
  # update) would write over the checkpoint
  expect_null(resumed$control$checkpoint)
})

test_that("a chain model checkpointed on a cluster resumes there to the serial fit", {
  set.seed(5)
  n <- 300
  w <- rnorm(n)
  s <- sim_chain(n, matrix(c(0.85, 0.2, 0.15, 0.8), 2))
  d <- data.frame(y = rnbinom(n, mu = c(2, 8)[s], size = 4), w, id = rep(1:3, each = 100))
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  fit <- function(cluster = NULL, control = list(), ...)
    count_hmm(y ~ 1, d, 2, family = "negbin", id = id, transition = ~ w, nstart = 2, seed = 1,
              cluster = cluster, control = c(list(block_pairs = 200), control), ...)
  serial <- fit()
  cl <- local_workers(2)
  on.exit(stop_workers(cl), add = TRUE)
  # the worker holding the last blocks breaks one of them in the chain
  # model's own refinement, after the pilot fit and its engine
  set_worker_hook(cl[2], nth_block("derivs", 40, function() stop("power cut")))
  expect_error(fit(cl, list(checkpoint = file)), "failed during the derivative recursions: power cut")
  set_worker_hook(cl[2], NULL)
  entries <- readRDS(file)$entries
  expect_identical(sum(vapply(entries, function(e) identical(e$type, "engine"), FALSE)), 2L)
  expect_same_fit(fit(cl, resume = file), serial, "chain on a cluster")
  # a worker lost in the pilot fit is reported, and the pilot's fit is
  # judged as if nothing had happened
  set_worker_hook(cl[1], nth_block("estep", 3, function() quit(save = "no")))
  got <- with_warnings(fit(cl))
  expect_same_fit(got$fit, serial, "chain, a worker lost in the pilot")
  expect_match(got$warnings, "^worker 1 of `cluster` .* during the expectation pass: its block 1 was placed on worker 2 and the step repeated$")
})

test_that("a checkpoint of another fit, or no checkpoint, is refused naming the file", {
  d <- fault_panel(S = 4)
  file <- tempfile(fileext = ".rds")
  junk <- tempfile(fileext = ".rds")
  text <- tempfile(fileext = ".txt")
  on.exit(unlink(c(file, junk, text)), add = TRUE)
  fit <- function(data = d, seed = 2, ...) poisson_hmm(y ~ x, data, nstates = 2, id = "id",
                                                       seed = seed, nstart = 2, ...)
  fit(control = list(checkpoint = file))
  kept <- readRDS(file)
  saveRDS(list(a = 1), junk)
  writeLines("not a checkpoint", text)
  other <- d
  other$y[7] <- other$y[7] + 1
  cases <- list(
    list(call = quote(fit(other, resume = file)),
         msg = "this fit is not the one checkpointed in '%s'", path = file),
    list(call = quote(fit(delta = c(0.5, 0.5), resume = file)),
         msg = "this fit is not the one checkpointed in '%s'", path = file),
    list(call = quote(fit(resume = junk)), msg = "the file '%s' is not a checkpoint", path = junk),
    list(call = quote(fit(resume = text)), msg = "the file '%s' cannot be read", path = text),
    list(call = quote(fit(resume = paste0(file, ".gone"))), msg = "names the file '%s', which does not exist",
         path = paste0(file, ".gone"))
  )
  for (cs in cases)
    expect_error(eval(cs$call), gsub(".", "\\.", sprintf(cs$msg, cs$path), fixed = TRUE),
                 label = deparse(cs$call))
  # a refused resume leaves the checkpoint as it was
  expect_identical(readRDS(file), kept)
  expect_error(fit(resume = 1), "`resume` must be a file name")
  expect_error(fit(control = list(checkpoint = c("a", "b"))), "`control\\$checkpoint` must be a file name")
  nowhere <- file.path(tempfile(), "fit.rds")
  expect_error(fit(control = list(checkpoint = nowhere)),
               gsub(".", "\\.", sprintf("cannot write the checkpoint file '%s'", nowhere), fixed = TRUE))
})
