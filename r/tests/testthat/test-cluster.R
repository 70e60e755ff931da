# Fits spread over PSOCK workers on this machine. The workers are fresh R
# processes (helper-cluster.R starts them): they are pointed at this
# session's library paths, where the package under test is installed.

# A panel of short sequences with gaps, an offset and a covariate.
panel <- function(S = 24, len = 60, seed = 3) {
  set.seed(seed)
  tpm <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  s <- unlist(lapply(seq_len(S), function(i) sim_chain(len, tpm)))
  x <- rnorm(S * len)
  expo <- runif(S * len, 0.5, 2)
  y <- rpois(S * len, expo * exp(c(0.3, 1.7)[s] + 0.4 * x))
  gaps <- c(5, 70, 71, 400)
  y[gaps[gaps <= length(y)]] <- NA
  data.frame(y, x, expo, id = rep(seq_len(S), each = len))
}

fit_fields <- c("coefficients", "theta", "tpm", "delta", "loglik", "vcov_full",
                "tpm_se", "delta_se", "gradient", "starts", "mu", "post", "xdes")

test_that("fits on 2 and 3 workers are identical to the serial fit", {
  d <- panel()
  one_seq <- d[d$id <= 4, ]
  # sequences whose rows alternate in pairs (each block's time points are no
  # run of the series), and a gap whose covariate is missing too
  inter <- d[unlist(lapply(seq(1, 24, 2), function(i) rbind(which(d$id == i), which(d$id == i + 1)))), ]
  inter$x[which(is.na(inter$y))[1]] <- NA
  cases <- list(
    panel = list(data = d, id = "id", nblocks = 12L),
    single = list(data = transform(one_seq, id = 1), id = NULL, nblocks = 1L),
    interleaved = list(data = inter, id = "id", nblocks = 12L)
  )
  cl3 <- local_workers(3)
  on.exit(stop_workers(cl3), add = TRUE)
  cl2 <- cl3[1:2]
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    # the engine, not the search, is under test: the first round's four
    # deterministic starts, each refined on the workers
    fit <- function(cluster) poisson_hmm(y ~ x + offset(log(expo)), cs$data, nstates = 2,
                                         id = cs$id, seed = 11, cluster = cluster, nstart = 4,
                                         control = list(block_pairs = 200))
    serial <- fit(NULL)
    expect_identical(serial$nblocks, cs$nblocks, label = nm)
    for (cl in list(cl2, cl3)) {
      par <- fit(cl)
      for (f in fit_fields)
        expect_identical(par[[f]], serial[[f]], label = sprintf("%s, %d workers: %s", nm, length(cl), f))
    }
  }
  # the block sums are the whole sums: one block or twelve differ by rounding
  whole <- poisson_hmm(y ~ x + offset(log(expo)), d, nstates = 2, id = "id", seed = 11,
                       nstart = 4)
  expect_identical(whole$nblocks, 1L)
  blocked <- poisson_hmm(y ~ x + offset(log(expo)), d, nstates = 2, id = "id", seed = 11,
                         nstart = 4, control = list(block_pairs = 200))
  expect_equal(whole$loglik, blocked$loglik, tolerance = 1e-12)
  expect_equal(whole$beta, blocked$beta, tolerance = 1e-7)
  expect_equal(whole$post, blocked$post, tolerance = 1e-7)
})

test_that("a cluster without the package or with another version is refused", {
  cl <- local_workers(2)
  on.exit(stop_workers(cl), add = TRUE)
  # (a function of the test environment would load the package itself on
  # the worker, as its enclosure is the package's namespace)
  hide <- function() {
    .libPaths(character(0))
    requireNamespace("tavrel", quietly = TRUE)
  }
  environment(hide) <- globalenv()
  bare <- parallel::clusterCall(cl[2], hide)[[1]]
  skip_if(bare, "tavrel is installed in a system library")
  d <- panel(S = 4, len = 30)
  expect_error(poisson_hmm(y ~ x, d, nstates = 2, id = "id", cluster = cl),
               "not installed where worker 2 of `cluster` looks for packages")
  # another version: a fresh worker whose first library holds a copy of the
  # installed package that records version 0.0.0.9
  other_lib <- tempfile("other_lib")
  dir.create(other_lib)
  on.exit(unlink(other_lib, recursive = TRUE), add = TRUE)
  file.copy(system.file(package = "tavrel"), other_lib, recursive = TRUE)
  meta <- file.path(other_lib, "tavrel", "Meta", "package.rds")
  info <- readRDS(meta)
  info$DESCRIPTION[["Version"]] <- "0.0.0.9"
  saveRDS(info, meta)
  old <- local_workers(1, c(other_lib, .libPaths()))
  on.exit(stop_workers(old), add = TRUE)
  expect_error(poisson_hmm(y ~ x, d, nstates = 2, id = "id", cluster = old),
               "worker 1 of `cluster` loads tavrel 0.0.0.9, this session")
  expect_error(poisson_hmm(y ~ x, d, nstates = 2, cluster = "localhost"),
               "`cluster` must be a cluster from parallel::makeCluster\\(\\) or NULL")
})

test_that("a failing block stops the fit, a dying worker does not, and the cluster stays in step", {
  d <- panel()
  fit <- function(cluster) poisson_hmm(y ~ x, d, nstates = 2, id = "id", seed = 2, nstart = 4,
                                       cluster = cluster, control = list(block_pairs = 200))
  serial <- fit(NULL)
  cl <- local_workers(3)
  on.exit(stop_workers(cl), add = TRUE)
  set_hook <- function(cl, hook) {
    if (is.function(hook)) environment(hook) <- globalenv()
    set <- function(h) { options(tavrel.block_hook = h); NULL }
    environment(set) <- globalenv()
    parallel::clusterCall(cl, set, hook)
  }
  set_hook(cl[2], function(id, op) if (op == "derivs") stop("deliberately broken"))
  expect_error(fit(cl), "block [0-9]+ \\(sequences [0-9]+ to [0-9]+\\) on worker 2 \\(.*pid [0-9]+\\) failed during the derivative recursions: deliberately broken")
  set_hook(cl[2], NULL)
  again <- fit(cl)
  for (f in fit_fields) expect_identical(again[[f]], serial[[f]], label = f)

  set_hook(cl[3], function(id, op) if (op == "estep") quit(save = "no", status = 3))
  expect_warning(lost <- fit(cl), "worker 3 of `cluster` \\(.*\\) died or lost its connection during the expectation pass: its blocks [0-9]+ to 12 were placed on workers 1, 2 and the step repeated")
  for (f in fit_fields) expect_identical(lost[[f]], serial[[f]], label = f)
  # the others answer their own calls, not left-over ones
  expect_identical(parallel::clusterCall(cl[1:2], function(k) k + 1, 41),
                   list(42, 42))
  rest <- fit(cl[1:2])
  for (f in fit_fields) expect_identical(rest[[f]], serial[[f]], label = f)
})

test_that("poisson_hmm_by fits each group alone, the same in turn and on a cluster", {
  set.seed(6)
  g <- lapply(1:3, function(k) {
    s <- sim_chain(150, matrix(c(0.9, 0.1, 0.1, 0.9), 2))
    x <- rnorm(150)
    data.frame(y = rpois(150, exp(c(0.2, 1.5 + k / 3)[s] + 0.3 * x)), x,
               region = c("north", "south", "west")[k])
  })
  d <- do.call(rbind, g)
  d$y[d$region == "west"] <- NA
  set.seed(1)
  expect_warning(seq_by <- poisson_hmm_by(y ~ x, d, by = "region", nstates = 2),
                 "the fit failed for group 'west': all counts are NA")
  tab <- seq_by$table
  expect_identical(tab$group, c("north", "south", "west"))
  expect_null(seq_by$fits$west)
  expect_true(is.na(tab$logLik[3]) && grepl("all counts are NA", tab$error[3]))
  # each group's fit is its own: the group alone, from the seed it was given
  set.seed(1)
  seeds <- sample.int(.Machine$integer.max, 3)
  alone <- poisson_hmm(y ~ x, d[d$region == "south", ], nstates = 2, seed = seeds[2])
  expect_identical(seq_by$fits$south$coefficients, alone$coefficients)
  expect_equal(tab$AIC[1:2], -2 * tab$logLik[1:2] + 2 * tab$df[1:2])
  expect_equal(unname(unlist(tab[2, c("(Intercept):state1", "(Intercept):state2", "x")])),
               unname(seq_by$fits$south$beta))
  expect_equal(tab$n[1:2], c(150L, 150L))

  cl <- local_workers(2)
  on.exit(stop_workers(cl), add = TRUE)
  set.seed(1)
  expect_warning(par_by <- poisson_hmm_by(y ~ x, d, by = d$region, nstates = 2, cluster = cl),
                 "group 'west'")
  expect_identical(par_by$table, seq_by$table)
  expect_identical(par_by$fits$south$coefficients, seq_by$fits$south$coefficients)

  expect_error(poisson_hmm_by(y ~ x, d, by = "region", nstates = 2, clusters = cl),
               "does not take: clusters")
  expect_error(poisson_hmm_by(y ~ x, d, by = "area", nstates = 2), "names no column of `data`: 'area'")
  expect_error(poisson_hmm_by(y ~ x, d, by = "region", nstates = 2, subset = x > 0),
               "`subset` cannot be passed on")
  expect_output(print(seq_by), "3 groups")
})

test_that("hmm_cluster() makes no-delay workers that load packages from the given paths", {
  lib <- tempfile("lib")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  before <- getOption("socketOptions")
  cl <- hmm_cluster(2, libpaths = c(lib, .libPaths()))
  on.exit(stop_workers(cl), add = TRUE)
  # this session's option is left as it was
  expect_identical(getOption("socketOptions"), before)
  got <- parallel::clusterEvalQ(cl, list(opt = getOption("socketOptions"), libs = .libPaths()))
  for (g in got) {
    expect_identical(g$opt, "no-delay")
    expect_identical(normalizePath(g$libs[1L]), normalizePath(lib))
  }
  expect_error(hmm_cluster(0), "`workers` must be a number of workers")
  expect_error(hmm_cluster(2.5), "`workers` must be a number of workers")
  expect_error(hmm_cluster(), "`workers` is required")
  expect_error(hmm_cluster(2, rscript_args = "--vanilla"), "`rscript_args` is hmm_cluster")
  expect_error(hmm_cluster(2, libpaths = NA_character_), "`libpaths` must be")
})
