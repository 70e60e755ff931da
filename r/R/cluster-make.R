#' A cluster of workers for fits
#'
#' Starts PSOCK workers (`parallel::makePSOCKcluster()`), or takes the
#' workers of the MPI job this session runs in, ready for the `cluster =`
#' argument of [poisson_hmm()]: the workers load packages from `libpaths`,
#' by default this session's, so that they find the same tavrel, and every
#' PSOCK connection, at the workers and in this session, uses `"no-delay"`
#' sockets. A fit gives the same bits on any of these clusters, with any
#' number of workers, as in this process alone.
#'
#' A fit makes hundreds of round trips to its workers. With R's default
#' sockets a small message waits for the peer's delayed acknowledgement
#' (Nagle's algorithm), about 90 ms per round trip on Linux, against under
#' a millisecond with `"no-delay"` at both ends; the option is read when a
#' connection opens, so it must be set before the cluster is made, here and
#' in every worker. The library paths travel as data: they are set by a
#' call on each worker once it runs, not written into its command line.
#'
#' @section Workers on other machines (SSH):
#' Give the host names, one entry per worker: `hmm_cluster(c("node1",
#' "node1", "node2"), libpaths = "/path/to/R/library")`. Each host needs
#' password-less SSH from this machine (`ssh node1 Rscript --version` must
#' run without a prompt), R at the same path as here (or `rscript =` its
#' path there, or `homogeneous = FALSE` for the `Rscript` on the remote
#' `PATH`), and the same version of tavrel installed under `libpaths`; the
#' fit checks the version on every worker before it sends anything. The
#' workers connect back to this machine by its host name, or by `master =`
#' (an address the hosts can reach); `user =` and `rshcmd =` change the SSH
#' login and command. The same cluster made with the parallel package
#' alone, this session's sockets set first:
#'
#' ```
#' options(socketOptions = "no-delay")
#' cl <- parallel::makePSOCKcluster(c("node1", "node2"), rscript_args = c(
#'   "-e", shQuote("options(socketOptions = 'no-delay')"),
#'   "-e", shQuote(".libPaths(c('/path/to/R/library', .libPaths()))")))
#' ```
#'
#' (R 4.2's `makePSOCKcluster()` has no way to set the workers'
#' environment, so the library goes in a call on their command line.)
#'
#' @section MPI:
#' With `type = "MPI"` the workers are the other ranks of the MPI job that
#' this R session is rank 0 of, started with snow's `RMPISNOW` script (in
#' `system.file(package = "snow")`, with the Rmpi package installed): for
#' three workers on the hosts of an MPI host file,
#'
#' ```
#' mpirun -n 4 --hostfile hosts $(Rscript -e 'cat(system.file("RMPISNOW", package = "snow"))') \
#'   --no-save -f fit.R
#' ```
#'
#' and in `fit.R`, `cl <- hmm_cluster(type = "MPI")`. Rank 0 runs the
#' script; the cluster is stopped when the job ends (or by
#' `parallel::stopCluster(cl)`). The messages go through MPI, so there are
#' no sockets to set. On Debian, Rmpi opens `libmpi.so`, which only the
#' development package of Open MPI installs (`libopenmpi-dev`); a symbolic
#' link of that name to the installed `libmpi.so.40`, in a directory on
#' `LD_LIBRARY_PATH`, does as well. A cluster spawned from an ordinary
#' session by `snow::makeMPIcluster(n)` (or `parallel::makeCluster(n, type
#' = "MPI")`) also fits, once its workers' library paths are set, but with
#' Debian's Open MPI 4.1 its `stopCluster()` does not return: use the
#' `mpirun` route.
#'
#' @param workers the number of workers on this machine, or a character
#'   vector of host names, one worker per entry, as
#'   `parallel::makePSOCKcluster()` takes them. With `type = "MPI"` it may
#'   be left out (the job's workers are those `mpirun` started); if given,
#'   it must be their number.
#' @param libpaths the library paths of the workers, a character vector (by
#'   default this session's `.libPaths()`).
#' @param type `"PSOCK"` (the default) to start workers, or `"MPI"` for
#'   those of the running MPI job.
#' @param ... for PSOCK workers, further arguments of
#'   `parallel::makePSOCKcluster()`, such as `rshcmd`, `user`, `master` or
#'   `rscript`; `rscript_args` is set here, and refused. An MPI cluster
#'   takes none.
#' @return A cluster from the parallel package (or from snow, for MPI);
#'   stop it with `parallel::stopCluster()`.
#' @examples
#' \donttest{
#' cl <- hmm_cluster(2)
#' d <- data.frame(y = rpois(400, rep(c(2, 8), each = 50)), id = rep(1:4, each = 100))
#' fit <- poisson_hmm(y ~ 1, data = d, nstates = 2, id = id, cluster = cl, seed = 1)
#' parallel::stopCluster(cl)
#' }
#' @seealso [poisson_hmm()] (`cluster`)
#' @export
hmm_cluster <- function(workers, libpaths = .libPaths(), type = c("PSOCK", "MPI"), ...) {
  if (!requireNamespace("parallel", quietly = TRUE))
    stop("hmm_cluster() needs the parallel package", call. = FALSE)
  if (missing(type)) type <- "PSOCK"
  if (!is.character(type) || length(type) != 1L || !type %in% c("PSOCK", "MPI"))
    stop_arg("`type` must be \"PSOCK\" or \"MPI\", got %s", describe_value(type))
  if (!is.character(libpaths) || !length(libpaths) || anyNA(libpaths))
    stop_arg("`libpaths` must be a character vector of library paths, got %s", describe_value(libpaths))
  dots <- list(...)
  cl <- if (type == "MPI") {
    if (length(dots)) {
      given <- names(dots) %||% character(length(dots))
      stop_arg("hmm_cluster(type = \"MPI\") takes no further arguments (the workers are the ones mpirun started), got: %s",
               paste(ifelse(nzchar(given), given, "an unnamed argument"), collapse = ", "))
    }
    mpi_workers(if (missing(workers)) NULL else workers)
  } else {
    if (missing(workers)) stop_arg("`workers` is required: a number of workers or host names")
    check_workers(workers)
    if ("rscript_args" %in% names(dots))
      stop_arg("`rscript_args` is hmm_cluster()'s own (it sets the workers' no-delay sockets); give the workers' library paths as `libpaths`")
    op <- options(socketOptions = "no-delay")
    on.exit(options(op), add = TRUE)
    do.call(parallel::makePSOCKcluster,
            c(list(workers, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))),
              dots))
  }
  # A function of the global environment, so that sending it needs nothing
  # of this package on the workers before their paths are set.
  set <- function(p) {
    .libPaths(p)
    invisible()
  }
  environment(set) <- globalenv()
  tryCatch(parallel::clusterCall(cl, set, libpaths), error = function(e) {
    # the workers of an MPI job are the job's, and end with it
    if (type == "PSOCK") parallel::stopCluster(cl)
    stop(e)
  })
  cl
}

check_workers <- function(workers) {
  hosts <- is.character(workers) && length(workers) && !anyNA(workers) && all(nzchar(workers))
  count <- is.numeric(workers) && length(workers) == 1L && isTRUE(workers >= 1 && workers == round(workers))
  if (!hosts && !count)
    stop_arg("`workers` must be a number of workers (a whole number, at least 1) or host names, got %s",
             describe_value(workers))
}

# The MPI cluster snow made when this session started as rank 0 of
# `mpirun ... RMPISNOW`. snow keeps it in its namespace, and asking for it
# loads neither Rmpi nor MPI when there is none.
mpi_workers <- function(workers) {
  if (!is.null(workers)) {
    check_workers(workers)
    if (is.character(workers))
      stop_arg("with type = \"MPI\", `workers` is a number: the hosts are mpirun's (-host or --hostfile)")
  }
  if (!requireNamespace("snow", quietly = TRUE))
    stop("hmm_cluster(type = \"MPI\") needs the snow package (and Rmpi)", call. = FALSE)
  cl <- snow::getMPIcluster()
  if (is.null(cl))
    stop("hmm_cluster(type = \"MPI\") found no MPI job: start R as rank 0 of one, with snow's RMPISNOW script, as in `mpirun -n 4 RMPISNOW --no-save -f fit.R` for three workers (see ?hmm_cluster)",
         call. = FALSE)
  if (!is.null(workers) && workers != length(cl))
    stop_arg("the MPI job has %d worker%s (mpirun -n %d), `workers` is %d", length(cl),
             if (length(cl) == 1L) "" else "s", length(cl) + 1L, workers)
  cl
}
