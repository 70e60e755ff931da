# Fitted values and predictions of a Poisson hidden Markov regression.

#' @rdname poisson_hmm-methods
#' @export
fitted.poisson_hmm <- function(object, ...) {
  colSums(object$post * object$mu)
}

#' @rdname poisson_hmm-methods
#' @export
predict.poisson_hmm <- function(object, type = c("posterior", "state"), ...) {
  type <- match.arg(type)
  post <- t(object$post)
  colnames(post) <- paste0("state", seq_len(object$nstates))
  if (type == "posterior") return(post)
  max.col(post, ties.method = "first")
}

