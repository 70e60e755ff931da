#' tavrel: numerical kernels for hidden Markov models of count data
#'
#' The package compiles the library's C++ sources into its shared object and
#' calls the fifteen routines by symbol name through [.C()]. Every R function
#' checks its arguments (types, extents consistent with the numbers of
#' states `N`, time points `T`, covariates `K` and parameters
#' `P = N(N - 1) + K`, whole numbers where the library takes integers,
#' finite values where a non-finite one has no meaning) and allocates the
#' library's scratch arrays itself.
#'
#' Families:
#' \itemize{
#'   \item likelihood and expectation pass: [hmm_forward()], [hmm_loglik()],
#'     [hmm_estep()], [hmm_forward_probs()], [hmm_backward_probs()],
#'     [hmm_state_posteriors()], [hmm_pair_posteriors()];
#'   \item transition estimation and sampling: [estimate_tpm()],
#'     [draw_category()], [sample_states()];
#'   \item derivatives: [dens_deriv1()], [dens_deriv2()],
#'     [tpm_deriv_pattern()], [hmm_gradient()], [hmm_hessian()],
#'     [hmm_information()].
#' }
#'
#' The parameter vector `theta` of the derivative routines holds the free
#' transition probabilities `tpm[i, j]`, `j < N`, row by row (position
#' `(i - 1)(N - 1) + j`; `tpm[i, N]` is one minus the rest of its row),
#' followed by the `K` regression coefficients of the log-linear Poisson
#' means.
#'
#' @useDynLib tavrel
#' @importFrom stats coef fitted logLik nobs predict simulate vcov
#' @keywords internal
#' @md
"_PACKAGE"
