# Methods of fits from shards against the same methods on the fit of the
# bound data frame: 12 sequences of 60 counts in 3 shards of 4 sequences.
# The second shard has its rows interleaved (two sequences alternate), so a
# shard's rows are not its sequences laid end to end; a few counts are NA.

shard_panel <- local({
  tpm <- matrix(c(0.9, 0.1, 0.2, 0.8), 2, byrow = TRUE)
  d <- sim_counts(720, tpm, c(0.5, 0.5), c(2, 8), 0.3, 12, 5)
  set.seed(4)
  d$w <- rnorm(nrow(d))
  d$v <- rep(rnorm(12), each = 60)
  d$id <- paste0("s", d$id)
  # overdispersed counts, for the negative binomial model
  d$ynb <- rnbinom(720, size = 2, mu = 0.5 + d$y)
  d$y[c(5, 300, 301, 719)] <- NA
  parts <- unname(split(d, rep(1:3, each = 240)))
  p2 <- parts[[2L]]
  parts[[2L]] <- p2[c(rbind(1:60, 61:120), 121:240), ]
  parts <- lapply(parts, function(p) {
    rownames(p) <- NULL
    p
  })
  bind <- function(parts) {
    out <- do.call(rbind, parts)
    rownames(out) <- NULL
    out
  }
  runs <- parts
  runs[[2L]] <- p2
  list(parts = parts, bound = bind(parts), runs = runs, bound_runs = bind(runs),
       funs = lapply(parts, function(p) function() p),
       rows = split(seq_len(720), rep(1:3, each = 240)))
})

shard_files <- local({
  dir <- tempfile("shards-")
  dir.create(dir)
  paths <- file.path(dir, sprintf("part-%d.rds", 1:3))
  # (sequences as runs of rows: the negative binomial fit of interleaved
  # shards is not yet the data frame's to the last bit)
  for (k in 1:3) saveRDS(shard_panel$runs[[k]], paths[k])
  paths
})

fit_pair <- function(fun, ..., shards = shard_panel$funs, bound = shard_panel$bound) {
  list(df = fun(..., data = bound, id = id, seed = 1),
       sh = fun(..., data = shards, id = id, seed = 1))
}

shard_models <- suppressWarnings(list(
  poisson = fit_pair(poisson_hmm, y ~ x, nstates = 2),
  negbin = fit_pair(count_hmm, ynb ~ x, nstates = 2, family = negbin(), nstart = 2, shards = shard_files,
                    bound = shard_panel$bound_runs),
  chain = fit_pair(poisson_hmm, y ~ x, nstates = 2, transition = ~ w, initial = ~ v)
))

test_that("a shard's local fit is the panel's fit at that shard's rows, bit for bit", {
  for (nm in names(shard_models)) {
    m <- shard_models[[nm]]
    expect_null(m$sh$y)
    for (k in 2:3) {
      rows <- shard_panel$rows[[k]]
      lf <- tavrel:::shard_local_fit(m$sh, k)
      expect_identical(lf$post, m$df$post[, rows], info = nm)
      expect_identical(lf$mu, m$df$mu[, rows], info = nm)
      expect_identical(lf$y, m$df$y[rows], info = nm)
      expect_identical(unname(lf$xdes), unname(m$df$xdes[, , rows, drop = FALSE]), info = nm)
      expect_identical(lf$seq_labels, m$df$seq_labels[(k - 1) * 4 + 1:4], info = nm)
      expect_null(lf$shards)
      # the ordinary methods on it, unchanged
      expect_identical(decode(lf), decode(m$df)[rows], info = nm)
      r_loc <- residuals(lf, "forecast")
      r_all <- residuals(m$df, "forecast")
      expect_identical(as.vector(r_loc), as.vector(r_all)[rows], info = nm)
      expect_identical(attr(r_loc, "lower"), attr(r_all, "lower")[rows], info = nm)
    }
  }
})

test_that("decode, fitted, residuals and predict over the shards are the data-frame fit's", {
  calls <- list(
    viterbi = function(f) decode(f),
    posterior_path = function(f) decode(f, "posterior"),
    fitted = function(f) fitted(f),
    pseudo = function(f) residuals(f),
    forecast = function(f) residuals(f, type = "forecast"),
    randomised = function(f) residuals(f, type = "randomised", seed = 7),
    randomised_others = function(f) residuals(f, type = "randomised", given = "others", seed = 7),
    pearson = function(f) residuals(f, type = "pearson"),
    response = function(f) residuals(f, type = "response"),
    p_response = function(f) predict(f),
    p_link = function(f) predict(f, type = "link"),
    p_posterior = function(f) predict(f, type = "posterior"),
    p_filtered = function(f) predict(f, type = "filtered"),
    p_state = function(f) predict(f, type = "state"))
  for (nm in names(shard_models)) {
    m <- shard_models[[nm]]
    for (cn in names(calls))
      expect_identical(calls[[cn]](m$sh), calls[[cn]](m$df), info = paste(nm, cn))
  }
})

test_that("with na.exclude each shard's piece is padded at the rows it dropped, as the panel's", {
  gap <- function(d, at) {
    d$x[at] <- NA
    d
  }
  funs <- list(function() gap(shard_panel$parts[[1L]], 10), function() shard_panel$parts[[2L]],
               function() gap(shard_panel$parts[[3L]], c(3, 200)))
  bound <- do.call(rbind, lapply(funs, function(f) f()))
  m <- suppressWarnings(fit_pair(poisson_hmm, y ~ x, nstates = 2, na.action = na.exclude,
                                 shards = funs, bound = bound))
  expect_identical(fitted(m$sh), fitted(m$df))
  expect_length(fitted(m$sh), 720L)
  expect_identical(residuals(m$sh, type = "randomised", seed = 1),
                   residuals(m$df, type = "randomised", seed = 1))
  expect_identical(predict(m$sh, type = "posterior"), predict(m$df, type = "posterior"))
  # the fit has warned of the dropped rows; its methods do not again
  expect_no_warning(decode(m$sh))
})

test_that("randomised residuals without a seed draw the data frame's uniforms and leave the stream as it does", {
  m <- shard_models$chain
  set.seed(11)
  a <- residuals(m$sh, type = "randomised")
  after_a <- runif(1)
  set.seed(11)
  b <- residuals(m$df, type = "randomised")
  after_b <- runif(1)
  expect_identical(a, b)
  expect_identical(after_a, after_b)
  # a seed leaves the caller's stream alone
  set.seed(2)
  residuals(m$sh, type = "randomised", seed = 3)
  x <- runif(1)
  set.seed(2)
  expect_identical(runif(1), x)
})

test_that("newdata needs no shards, and forecasts start from the shards' filtered ends", {
  for (nm in c("poisson", "chain")) {
    m <- shard_models[[nm]]
    nd <- data.frame(y = c(1, 5, 9, NA, 2), x = 0.1, w = c(0.2, -1, 0, 1, 2), v = 1, id = "new")
    expect_identical(decode(m$sh, newdata = nd), decode(m$df, newdata = nd), info = nm)
    expect_identical(predict(m$sh, newdata = nd, type = "filtered"),
                     predict(m$df, newdata = nd, type = "filtered"), info = nm)
    expect_identical(predict(m$sh, newdata = nd), predict(m$df, newdata = nd), info = nm)
    expect_identical(logLik(m$sh, newdata = nd), logLik(m$df, newdata = nd), info = nm)
    fd <- data.frame(x = rep(c(0, 0.5), 12), w = 0.3, id = rep(unique(shard_panel$bound$id), each = 2))
    a <- predict(m$sh, newdata = fd, n.ahead = 2)
    b <- predict(m$df, newdata = fd, n.ahead = 2)
    expect_identical(a$dist(0:20), b$dist(0:20), info = nm)
    a$dist <- b$dist <- NULL
    expect_identical(a, b, info = nm)
  }
  # a model whose means do not change forecasts without newdata
  m <- fit_pair(poisson_hmm, y ~ 1, nstates = 2)
  a <- predict(m$sh, n.ahead = 3, level = 0.8)
  b <- predict(m$df, n.ahead = 3, level = 0.8)
  expect_identical(a$table, b$table)
  expect_identical(a$filtered, b$filtered)
  expect_error(predict(shard_models$poisson$sh, n.ahead = 2),
               "`newdata` is required for a forecast")
})

test_that("file = writes each shard's piece to its own RDS file and returns the names invisibly", {
  m <- shard_models$chain
  dir <- tempfile("pieces-")
  dir.create(dir)
  pat <- file.path(dir, "res-%d.rds")
  expect_invisible(out <- residuals(m$sh, type = "randomised", seed = 5, file = pat))
  expect_identical(out, normalizePath(sprintf(pat, 1:3)))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(out))
  pieces <- lapply(out, readRDS)
  whole <- residuals(m$df, type = "randomised", seed = 5)
  expect_identical(unlist(pieces), as.vector(whole))
  expect_identical(unlist(lapply(pieces, attr, "upper")), attr(whole, "upper"))
  # a 100%% in the name is a literal percent sign
  out <- predict(m$sh, type = "posterior", file = file.path(dir, "post-100%%-%d.rds"))
  expect_true(all(file.exists(file.path(dir, sprintf("post-100%%-%d.rds", 1:3)))))
  expect_identical(do.call(rbind, lapply(out, readRDS)), predict(m$df, type = "posterior"))
  # a width pads the shard's number
  decode(m$sh, file = file.path(dir, "path-%03d.rds"))
  expect_true(all(file.exists(file.path(dir, sprintf("path-%03d.rds", 1:3)))))
  bad <- list("res.rds", "res-%d-%d.rds", "res-%s.rds", "res-%5.rds", c("a-%d", "b-%d"), 3, NA_character_)
  for (b in bad)
    expect_error(decode(m$sh, file = b), "`file`", info = deparse(b))
  expect_error(fitted(m$sh, file = file.path(dir, "no-such-dir", "f-%d.rds")),
               "`file`: the directory")
})

test_that("cluster and file are refused where they have no use", {
  df <- shard_models$poisson$df
  sh <- shard_models$poisson$sh
  nd <- data.frame(y = 1:3, x = 0, id = "a")
  for (f in list(function(...) decode(df, ...), function(...) fitted(df, ...),
                 function(...) residuals(df, ...), function(...) predict(df, ...),
                 function(...) simulate(df, ...), function(...) sample_paths(df, ...))) {
    expect_error(f(cluster = "x"), "`cluster` .* used only for a fit from shards")
    expect_error(f(file = "a-%d.rds"), "`file` .* used only for a fit from shards")
  }
  expect_error(decode(sh, newdata = nd, file = "a-%d.rds"), "not with `newdata`")
  expect_error(predict(sh, newdata = nd, type = "posterior", cluster = "x"), "not with `newdata`")
  expect_error(predict(sh, newdata = nd, n.ahead = 1, file = "a-%d.rds"), "`file` is not used with `n.ahead`")
  expect_error(decode(sh, cluster = "x"), "`cluster` must be a cluster")
})

test_that("the methods that need no data give what the data-frame fit gives", {
  for (nm in names(shard_models)) {
    m <- shard_models[[nm]]
    same <- function(f) expect_identical(f(m$sh), f(m$df), info = nm)
    same(coef); same(vcov); same(confint); same(logLik); same(AIC); same(BIC); same(nobs)
    same(deviance); same(df.residual); same(tpm); same(delta)
    same(function(f) coef(f, type = "regression"))
    same(function(f) summary(f)$coefficients)
    same(function(f) capture.output(print(summary(f)))[-(1:3)])
  }
  # anova of two shard fits is that of the two data-frame fits
  small <- fit_pair(poisson_hmm, y ~ 1, nstates = 2)
  a <- anova(small$sh, shard_models$poisson$sh)
  b <- anova(small$df, shard_models$poisson$df)
  for (col in names(b)) expect_identical(a[[col]], b[[col]], info = col)
  expect_error(anova(small$sh, shard_models$poisson$df), "fitted to shards and .* to a data frame")
  expect_error(anova(shard_models$poisson$sh, shard_models$negbin$sh), "different data \\(other shards")
})

test_that("simulate() and sample_paths() draw shard by shard, repeatably, into pieces or files", {
  sh <- shard_models$chain$sh
  s1 <- simulate(sh, nsim = 2, seed = 9)
  expect_identical(simulate(sh, nsim = 2, seed = 9), s1)
  expect_identical(dim(s1), c(720L, 2L))
  expect_identical(names(s1), c("sim_1", "sim_2"))
  st <- attr(s1, "states")
  expect_identical(dim(st), c(720L, 2L))
  expect_true(all(st %in% 1:2))
  expect_identical(as.vector(attr(s1, "seed")), 9L)
  dir <- tempfile("sims-")
  dir.create(dir)
  out <- simulate(sh, nsim = 2, seed = 9, file = file.path(dir, "sim-%d.rds"))
  pieces <- lapply(out, readRDS)
  expect_identical(unlist(lapply(pieces, `[[`, "sim_2")), s1$sim_2)
  expect_identical(do.call(rbind, lapply(pieces, attr, "states")), st)
  p <- sample_paths(sh, n = 3, seed = 1)
  expect_identical(dim(p), c(720L, 3L))
  expect_identical(sample_paths(sh, n = 3, seed = 1), p)
  # the draws follow the posteriors: a state of posterior ~1 is drawn
  sure <- which(shard_models$chain$df$post[2, ] > 1 - 1e-9)
  expect_true(all(p[sure, ] == 2L))
})

test_that("on a cluster the shards' pieces are the serial ones", {
  cl <- local_workers(2)
  on.exit(stop_workers(cl))
  sh <- shard_models$chain$sh
  expect_identical(decode(sh, cluster = cl), decode(shard_models$chain$df))
  expect_identical(residuals(sh, type = "randomised", seed = 4, cluster = cl),
                   residuals(sh, type = "randomised", seed = 4))
  expect_identical(simulate(sh, nsim = 1, seed = 2, cluster = cl), simulate(sh, nsim = 1, seed = 2))
  fd <- data.frame(x = 0, w = 0, id = unique(shard_panel$bound$id))
  expect_identical(predict(sh, newdata = fd, n.ahead = 1, cluster = cl)$table,
                   predict(sh, newdata = fd, n.ahead = 1)$table)
  nb <- shard_models$negbin$sh
  out <- fitted(nb, cluster = cl, file = file.path(tempdir(), "nb-fitted-%d.rds"))
  expect_identical(unlist(lapply(out, readRDS)), fitted(shard_models$negbin$df))
})

test_that("what needs the whole panel gathers it within max_memory or says what to do", {
  m <- shard_models$chain
  g <- tavrel:::shard_gather_fit(m$sh, "plot()")
  for (f in c("y", "miss", "offset", "seqs", "mu", "post"))
    expect_identical(g[[f]], m$df[[f]], info = f)
  expect_identical(unname(g$xdes), unname(m$df$xdes))
  expect_identical(g$chain$Z, m$df$chain$Z[, , drop = FALSE], ignore_attr = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(m$sh, which = 1:6, seed = 1))
  tiny <- m$sh
  tiny$control$max_memory <- 1e4
  expect_error(plot(tiny, which = 3), "max_memory.*`file =`")
  expect_invisible(plot(tiny, which = 6))
  expect_error(bootstrap(m$sh, B = 2), "bootstrap\\(\\).*leaves its data in the shards")
})
