# Clusters of other kinds than parallel's PSOCK workers. A fit on MPI
# workers needs an MPI job around this process, so tools/mpi-check.sh runs
# it (under mpirun); here, snow's socket workers, a node class of another
# package that the same send and receive must serve, and the refusals of
# hmm_cluster(type = "MPI") outside an MPI job.

# Six sequences with gaps, cut into more blocks than two workers.
io_panel <- function() {
  set.seed(3)
  id <- rep(1:6, each = 80)
  s <- sim_chain(length(id), matrix(c(0.9, 0.2, 0.1, 0.8), 2), delta = c(0.5, 0.5), id = id)
  x <- rnorm(length(id))
  d <- data.frame(y = rpois(length(id), exp(c(0.3, 1.7)[s] + 0.4 * x)), x = x, id = id)
  d$y[c(2, 90)] <- NA
  d
}
io_fit <- function(d, cluster) poisson_hmm(y ~ x, d, nstates = 2, id = id, seed = 5, nstart = 4,
                                           cluster = cluster, control = list(block_pairs = 200))

test_that("a fit on snow's socket workers is identical to the serial fit", {
  # snow starts its workers with Rscript, which reads R_PROFILE_USER: that
  # is how they get no-delay sockets (the master's are set here), without
  # which every round trip would wait for a delayed acknowledgement
  prof <- tempfile(fileext = ".R")
  writeLines("options(socketOptions = 'no-delay')", prof)
  old_prof <- Sys.getenv("R_PROFILE_USER", unset = NA)
  Sys.setenv(R_PROFILE_USER = prof)
  op <- options(socketOptions = "no-delay")
  cl <- tryCatch(snow::makeSOCKcluster(2), finally = {
    options(op)
    if (is.na(old_prof)) Sys.unsetenv("R_PROFILE_USER") else Sys.setenv(R_PROFILE_USER = old_prof)
  })
  on.exit(stop_workers(cl), add = TRUE)
  expect_s3_class(cl[[1]], "SOCKnode")
  set_worker_libs(cl, .libPaths())

  d <- io_panel()
  fit <- function(cluster) io_fit(d, cluster)
  serial <- fit(NULL)
  par <- fit(cl)
  # more blocks than workers, so that some worker adds up several
  expect_gt(par$nblocks, length(cl))
  for (f in c("coefficients", "loglik", "vcov_full", "gradient", "post", "starts"))
    expect_identical(par[[f]], serial[[f]], label = f)
  # a block that fails on a snow worker is reported as on parallel's, and
  # the workers answer their own next call
  hook <- function(id, op) if (op == "derivs") stop("deliberately broken")
  environment(hook) <- globalenv()
  set <- function(h) { options(tavrel.block_hook = h); NULL }
  environment(set) <- globalenv()
  parallel::clusterCall(cl[2], set, hook)
  expect_error(fit(cl), "on worker 2 .* failed during the derivative recursions: deliberately broken")
  parallel::clusterCall(cl[2], set, NULL)
  expect_identical(fit(cl)$coefficients, serial$coefficients)
})

test_that("hmm_cluster() reaches workers by host name through the SSH command", {
  # no SSH server here: a stand-in for ssh that runs the command it is
  # given on this machine, after the options and the host name, so that
  # the command line is quoted for a remote shell as for a real host
  fake <- tempfile("ssh")
  writeLines(c("#!/bin/sh", "while [ \"$1\" = -l ]; do shift 2; done", "shift", "exec sh -c \"$1\""),
             fake)
  Sys.chmod(fake, "0755")
  lib <- tempfile("lib")
  dir.create(lib)
  on.exit(unlink(c(fake, lib), recursive = TRUE), add = TRUE)
  cl <- hmm_cluster(c("node1", "node2"), libpaths = c(lib, .libPaths()), rshcmd = fake,
                    master = "localhost")
  on.exit(stop_workers(cl), add = TRUE)
  got <- parallel::clusterEvalQ(cl, list(opt = getOption("socketOptions"), lib = .libPaths()[1L]))
  for (g in got) {
    expect_identical(g$opt, "no-delay")
    expect_identical(normalizePath(g$lib), normalizePath(lib))
  }
  d <- io_panel()
  expect_identical(io_fit(d, cl)$coefficients, io_fit(d, NULL)$coefficients)
})

test_that("hmm_cluster() refuses a bad `type`, and MPI workers outside an MPI job", {
  cases <- list(
    list(args = list(2, type = "FORK"), msg = "`type` must be \"PSOCK\" or \"MPI\", got"),
    list(args = list(2, type = c("PSOCK", "MPI")), msg = "`type` must be"),
    list(args = list(type = "MPI"), msg = "found no MPI job: start R as rank 0 of one, with snow's RMPISNOW"),
    list(args = list(3, type = "MPI"), msg = "found no MPI job"),
    list(args = list(c("node1", "node2"), type = "MPI"),
         msg = "with type = \"MPI\", `workers` is a number: the hosts are mpirun's"),
    list(args = list(0, type = "MPI"), msg = "`workers` must be a number of workers"),
    list(args = list(type = "MPI", rshcmd = "ssh"),
         msg = "takes no further arguments .*got: rshcmd"),
    list(args = list(type = "MPI", libpaths = 1), msg = "`libpaths` must be a character vector")
  )
  for (cs in cases)
    expect_error(do.call(hmm_cluster, cs$args), cs$msg, label = deparse(cs$args))
})
