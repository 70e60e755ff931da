# PSOCK workers on this machine for the tests of the cluster fit, made as
# the package recommends, by hmm_cluster(): no-delay sockets at both ends
# (R's default ones wait about 90 ms per round trip for a delayed
# acknowledgement) and the library paths of this session.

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
local_workers <- function(n, paths = .libPaths()) hmm_cluster(n, libpaths = paths)

stop_workers <- function(cl) try(parallel::stopCluster(cl), silent = TRUE)
