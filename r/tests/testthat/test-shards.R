# Panels given as shards: files or functions read where the blocks are
# built, the fit the same to the last bit as that of the bound data frame.

shard_panel <- function(seed = 1, ns = 12, n = 60) {
  set.seed(seed)
  d <- do.call(rbind, lapply(seq_len(ns), function(s) {
    st <- rep(rep(1:2, each = 15), length.out = n)
    x <- round(rnorm(n), 2)
    data.frame(id = s, y = rpois(n, exp(c(0.3, 1.8)[st] + 0.3 * x)), x = x,
               g = sample(c("a", "b"), n, TRUE), w = round(runif(n), 2))
  }))
  # a level seen in the last shard only, and a factor column
  d$g[d$id > 8 & d$x > 1] <- "c"
  d$f <- factor(ifelse(d$w > 0.5, "hi", "lo"), levels = c("lo", "hi", "none"))
  d
}

shard_files <- function(d, ext = "rds", groups = list(1:4, 5:8, 9:12)) {
  dir <- tempfile("shards")
  dir.create(dir)
  vapply(seq_along(groups), function(k) {
    f <- file.path(dir, sprintf("s%d.%s", k, ext))
    part <- d[d$id %in% groups[[k]], ]
    if (ext == "rds") saveRDS(part, f) else utils::write.csv(part, f, row.names = FALSE)
    f
  }, "")
}

same_fit <- function(a, b, tpm_exact = TRUE) {
  expect_identical(coef(a), coef(b))
  expect_identical(logLik(a), logLik(b))
  expect_identical(vcov(a), vcov(b))
  expect_identical(a$starts, b$starts)
  if (tpm_exact) expect_identical(a$tpm, b$tpm)
  expect_identical(a$xlevels, b$xlevels)
  expect_identical(a$seq_labels, b$seq_labels)
}

test_that("shards as RDS, CSV and functions fit as their bound data frame, to the bit", {
  d <- shard_panel()
  rds <- shard_files(d)
  csv <- shard_files(d, "csv")
  fns <- lapply(list(1:4, 5:8, 9:12), function(g) {
    force(g)
    function() d[d$id %in% g, ]
  })
  f0 <- poisson_hmm(y ~ x + g + f, d, nstates = 2, id = id, seed = 1)
  # (CSV holds characters where the data frame has factors)
  d_csv <- do.call(rbind, lapply(csv, utils::read.csv))
  f0_csv <- poisson_hmm(y ~ x + g + f, d_csv, nstates = 2, id = id, seed = 1)
  same_fit(f0, poisson_hmm(y ~ x + g + f, rds, nstates = 2, id = id, seed = 1))
  same_fit(f0_csv, poisson_hmm(y ~ x + g + f, csv, nstates = 2, id = "id", seed = 1))
  fs <- poisson_hmm(y ~ x + g + f, fns, nstates = 2, id = id, seed = 1)
  same_fit(f0, fs)
  # a level seen in one shard only is a level of every shard's design
  expect_identical(fs$xlevels$g, c("a", "b", "c"))
  expect_identical(fs$xlevels$f, c("lo", "hi"))
  # nothing per time point stays with the fit
  expect_null(fs$y)
  expect_null(fs$post)
  expect_identical(nobs(fs), nobs(f0))
  expect_identical(fs$shards$n, as.numeric(c(240, 240, 240)))
  # a reader for any other kind of file
  other <- sub("\\.rds$", ".bin", rds)
  file.copy(rds, other)
  same_fit(f0, poisson_hmm(y ~ x + g + f, other, nstates = 2, id = id, seed = 1, reader = readRDS))
})

test_that("shards on a cluster, with another family and covariates on the chain, are the serial fit", {
  d <- shard_panel(2)
  files <- shard_files(d, groups = list(1:3, 4:7, 8:12))
  cl <- local_workers(2)
  on.exit(stop_workers(cl))
  args <- list(y ~ x, nstates = 2, id = quote(id), seed = 1, family = "negbin",
               transition = ~ w, nstart = 2, control = list(block_pairs = 300))
  f0 <- do.call(count_hmm, c(list(data = d), args))
  expect_gt(f0$nblocks, 3L)
  same_fit(f0, do.call(count_hmm, c(list(data = files), args)))
  same_fit(f0, do.call(count_hmm, c(list(data = files, cluster = cl), args)))
  # a worker lost in the first pass: its shards are read by the other
  flag <- tempfile()
  fns <- lapply(list(1:3, 4:7, 8:12), function(g) {
    force(g)
    function() {
      if (identical(g, 4:7) && !file.exists(flag)) {
        file.create(flag)
        if (!identical(Sys.getenv("TAVREL_MASTER"), "yes")) quit("no")
      }
      d[d$id %in% g, ]
    }
  })
  cl3 <- local_workers(2)
  on.exit(stop_workers(cl3), add = TRUE)
  Sys.setenv(TAVREL_MASTER = "yes")
  on.exit(Sys.unsetenv("TAVREL_MASTER"), add = TRUE)
  expect_warning(lost <- do.call(count_hmm, c(list(data = fns, cluster = cl3), args)),
                 "worker 2 of `cluster` .* died or lost its connection during the first pass over the shards")
  same_fit(f0, lost)
  bad <- files
  bad[3] <- file.path(tempdir(), "gone.rds")
  expect_error(do.call(count_hmm, c(list(data = bad, cluster = cl), args)),
               "shard .*gone.rds.* cannot be read: there is no such file")
  # an offset and a subset, evaluated in each shard
  p0 <- poisson_hmm(y ~ x, d, nstates = 2, id = id, seed = 1, offset = log(1 + w), subset = x > -2)
  same_fit(p0, poisson_hmm(y ~ x, files, nstates = 2, id = id, seed = 1, offset = log(1 + w),
                           subset = x > -2, cluster = cl))
})

test_that("shards that cannot make one panel are errors naming them", {
  d <- shard_panel()
  files <- shard_files(d)
  fit <- function(data, ...) poisson_hmm(y ~ x, data, nstates = 2, id = id, ...)
  two <- shard_files(d, groups = list(1:5, 5:12))
  expect_error(fit(two), "`id` .5. appears in shard .*s1.rds.* and in shard .*s2.rds")
  expect_error(fit(c(files, file.path(tempdir(), "none.rds"))), "none.rds.* cannot be read: there is no such file")
  expect_error(fit(sub("rds$", "txt", files)), "no reader for the type of the file")
  expect_error(poisson_hmm(y ~ x, files, nstates = 2), "`id` is needed with several shards")
  expect_error(fit(files, reader = 3), "`reader` must be a function")
  expect_error(fit(list(function() d[d$id < 5, ], function() stop("no network"))),
               "shard 2 of `data` \\(a function\\) cannot be read: no network")
  expect_error(fit(list(function() 1:3)), "gives .*, not a data frame")
  expect_error(poisson_hmm(y ~ poly(x, 2), files, nstates = 2, id = id),
               "poly\\(x, 2\\) depends on the whole column")
  expect_error(poisson_hmm(y ~ factor(round(x)), files, nstates = 2, id = id),
               "the term .factor\\(round\\(x\\)\\). has the levels")
  # a shard that changes between the first pass and the blocks
  reads <- 0
  moving <- function() {
    reads <<- reads + 1
    p <- d[d$id > 4, ]
    if (reads > 1) p$y[1] <- p$y[1] + 1
    p
  }
  expect_error(fit(list(function() d[d$id <= 4, ], moving)),
               "shard 2 of `data` \\(a function\\) changed since the fit first read it")
  # a file rewritten after its second read
  grow <- file.path(dirname(files[1]), "grow.rds")
  file.copy(files[2], grow)
  seen <- 0
  rewrite <- function(f) {
    x <- readRDS(f)
    if (grepl("grow", f) && (seen <<- seen + 1) == 2) saveRDS(rbind(x, x[1, ]), f)
    x
  }
  expect_error(fit(c(files[1], grow), reader = rewrite),
               "grow.rds.* changed since the fit first read it")
})

test_that("a serial fit from shards whose blocks would not fit says what they need", {
  files <- shard_files(shard_panel())
  withr_free <- options(tavrel.free_memory = 1e5)
  on.exit(options(withr_free))
  expect_error(poisson_hmm(y ~ x, files, nstates = 2, id = id),
               "the blocks of this panel \\(720 counts, 2 states\\) need about .*, more than the .* this machine has free: fit it with `cluster =`")
})

test_that("a fit from shards survives a lost worker and resumes from its checkpoint", {
  d <- shard_panel(4)
  files <- shard_files(d, groups = list(1:2, 3:4, 5:6, 7:8, 9:10, 11:12))
  fit <- function(data, cluster = NULL, control = list(), ...)
    poisson_hmm(y ~ x + g, data, nstates = 2, id = id, seed = 1, nstart = 3, cluster = cluster,
                control = c(list(block_pairs = 240), control), ...)
  whole <- fit(d)
  # the n-th block of an operation in the process the hook is set in
  at_block <- function(op, n, act) {
    e <- new.env(parent = globalenv())
    e$op <- op; e$n <- n; e$act <- act; e$count <- 0
    environment(e$act) <- globalenv()
    f <- function(id, o) if (o == op && (count <<- count + 1) == n) act()
    environment(f) <- e
    f
  }
  cl <- local_workers(3)
  on.exit(stop_workers(cl), add = TRUE)
  set_hook <- function(h) {
    options(tavrel.block_hook = h)
    NULL
  }
  environment(set_hook) <- globalenv()
  parallel::clusterCall(cl[2], set_hook, at_block("estep", 2, function() quit(save = "no")))
  expect_warning(lost <- fit(files, cl),
                 "worker 2 of `cluster` .* died or lost its connection during the expectation pass: its blocks .* were placed on workers 1, 3")
  same_fit(whole, lost)
  # stopped in the refinement, serially, and resumed
  file <- tempfile(fileext = ".rds")
  old <- options(tavrel.block_hook = at_block("derivs", 3, function() stop("power cut")))
  expect_error(fit(files, control = list(checkpoint = file)), "power cut")
  options(old)
  same_fit(whole, fit(files, resume = file))
  # a checkpoint is of its shards' data
  d2 <- d
  d2$y[1] <- d2$y[1] + 1L
  expect_error(fit(shard_files(d2, groups = list(1:2, 3:4, 5:6, 7:8, 9:10, 11:12)), resume = file),
               "checkpoint|resume")
})
