# PSOCK workers on this machine for the tests of the cluster fit.
#
# The workers and the master talk with TCP_NODELAY ("no-delay"): with R's
# default socket options a small reply waits for the peer's delayed
# acknowledgement, about 90 ms per round trip on Linux against under 1 ms
# without Nagle's algorithm, and a fit makes hundreds of round trips. The
# option is read when a connection is opened, so the master sets it around
# makeCluster() and each worker sets it before it connects back.

# A copy of .libPaths sent to a worker would set the library paths of the
# copy (its closure travels by value), so the worker is asked to call its
# own. The function's enclosure is the global environment: one in the
# package's namespace would load the package on the worker before its paths
# are set.
set_worker_libs <- function(cl, paths) {
  set <- function(p) .libPaths(p)
  environment(set) <- globalenv()
  parallel::clusterCall(cl, set, paths)
}

# `n` fresh workers whose library paths are `paths` (this session's by
# default, where the package under test is installed).
local_workers <- function(n, paths = .libPaths()) {
  op <- options(socketOptions = "no-delay")
  on.exit(options(op), add = TRUE)
  cl <- parallel::makeCluster(n, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
  set_worker_libs(cl, paths)
  cl
}

stop_workers <- function(cl) try(parallel::stopCluster(cl), silent = TRUE)
