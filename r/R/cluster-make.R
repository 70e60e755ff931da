#' A cluster of workers for fits
#'
#' Starts PSOCK workers (`parallel::makePSOCKcluster()`) ready for the
#' `cluster =` argument of [poisson_hmm()]: every connection, at the
#' workers and in this session, uses `"no-delay"` sockets, and the
#' workers load packages from `libpaths`, by default this session's, so
#' that they find the same tavrel.
#'
#' A fit makes hundreds of round trips to its workers. With R's default
#' sockets a small message waits for the peer's delayed acknowledgement
#' (Nagle's algorithm), about 90 ms per round trip on Linux, against under
#' a millisecond with `"no-delay"` at both ends; the option is read when a
#' connection opens, so it must be set before the cluster is made, here and
#' in every worker.
#'
#' Workers on other machines are reached over SSH by giving their host
#' names: `hmm_cluster(c("node1", "node1", "node2"), libpaths =
#' "/path/to/R/library")`, with tavrel installed under that library on each
#' host (the same version as here) and password-less SSH to them. The
#' library paths travel as data (they are set by a call on each worker, not
#' written into its command line).
#'
#' @param workers the number of workers on this machine, or a character
#'   vector of host names, one worker per entry, as
#'   `parallel::makePSOCKcluster()` takes them.
#' @param libpaths the library paths of the workers, a character vector (by
#'   default this session's `.libPaths()`).
#' @param ... further arguments of `parallel::makePSOCKcluster()`, such as
#'   `rshcmd`, `user` or `rscript`; `rscript_args` is set here, and
#'   refused.
#' @return A cluster from the parallel package; stop it with
#'   `parallel::stopCluster()`.
#' @examples
#' \donttest{
#' cl <- hmm_cluster(2)
#' d <- data.frame(y = rpois(400, rep(c(2, 8), each = 50)), id = rep(1:4, each = 100))
#' fit <- poisson_hmm(y ~ 1, data = d, nstates = 2, id = id, cluster = cl, seed = 1)
#' parallel::stopCluster(cl)
#' }
#' @seealso [poisson_hmm()] (`cluster`)
#' @export
hmm_cluster <- function(workers, libpaths = .libPaths(), ...) {
  if (!requireNamespace("parallel", quietly = TRUE))
    stop("hmm_cluster() needs the parallel package", call. = FALSE)
  if (missing(workers)) stop_arg("`workers` is required: a number of workers or host names")
  hosts <- is.character(workers) && length(workers) && !anyNA(workers) && all(nzchar(workers))
  count <- is.numeric(workers) && length(workers) == 1L && isTRUE(workers >= 1 && workers == round(workers))
  if (!hosts && !count)
    stop_arg("`workers` must be a number of workers (a whole number, at least 1) or host names, got %s",
             describe_value(workers))
  if (!is.character(libpaths) || !length(libpaths) || anyNA(libpaths))
    stop_arg("`libpaths` must be a character vector of library paths, got %s", describe_value(libpaths))
  dots <- list(...)
  if ("rscript_args" %in% names(dots))
    stop_arg("`rscript_args` is hmm_cluster()'s own (it sets the workers' no-delay sockets); give the workers' library paths as `libpaths`")
  op <- options(socketOptions = "no-delay")
  on.exit(options(op), add = TRUE)
  cl <- do.call(parallel::makePSOCKcluster,
                c(list(workers, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))),
                  dots))
  # A function of the global environment, so that sending it needs nothing
  # of this package on the workers before their paths are set.
  set <- function(p) {
    .libPaths(p)
    invisible()
  }
  environment(set) <- globalenv()
  tryCatch(parallel::clusterCall(cl, set, libpaths), error = function(e) {
    parallel::stopCluster(cl)
    stop(e)
  })
  cl
}
