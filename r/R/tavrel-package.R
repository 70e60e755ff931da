#' tavrel: Poisson hidden Markov regression for count series
#'
#' Fits hidden Markov models whose counts are Poisson in every state, with
#' log-linear means in covariates, to one or several count series, with the
#' conventions of [glm()]: a formula, `data`, `subset`, `na.action`,
#' offsets, and the usual methods. A Markov chain with `nstates` states moves
#' between time points; given the state, the count is Poisson with a mean
#' that has its own intercept in each state (and state-specific slopes where
#' asked for).
#'
#' @section Fitting:
#' [poisson_hmm()] fits a model from a formula; [poisson_hmm_fit()] from a
#' design array built by hand; [poisson_hmm_by()] fits one model per group.
#' The likelihood has several maxima, so the fit searches over starts and
#' reports how many reached the best one. The fitted object, its components
#' and the accessors [tpm()] and [delta()] are described in
#' [poisson_hmm_object]. [compare_nstates()] chooses the number of states
#' by AIC and BIC.
#'
#' @section Inference and checking:
#' `summary()`, `coef()`, `vcov()`, `confint()` (Wald intervals, on the
#' logit scale for probabilities), `logLik()`, [anova()][anova.count_hmm]
#' for nested models, [bootstrap()] for parametric bootstrap intervals;
#' `residuals()` (pseudo-, forecast and randomised pseudo-residuals,
#' Pearson, response) and `plot()` for diagnostics; see
#' [poisson_hmm-methods].
#'
#' @section States, prediction and simulation:
#' [decode()] (posterior or Viterbi states), [sample_paths()] (state paths
#' drawn from the posterior), [predict()][predict.count_hmm] (fitted
#' means, state probabilities, new series, forecasts) and
#' [simulate()][simulate.count_hmm].
#'
#' @section Numerical kernels:
#' The fits rest on the library's C++ routines, compiled into the package
#' and exported as R functions that check every argument before the call
#' (extents consistent with the numbers of states `N`, time points, and
#' covariates `K`; whole numbers where the library takes integers):
#' * likelihood and expectation pass: [hmm_forward()], [hmm_loglik()],
#'   [hmm_estep()], [hmm_forward_probs()], [hmm_backward_probs()],
#'   [hmm_state_posteriors()], [hmm_pair_posteriors()];
#' * transition estimation and sampling: [estimate_tpm()],
#'   [draw_category()], [sample_states()];
#' * derivatives: [dens_deriv1()], [dens_deriv2()], [tpm_deriv_pattern()],
#'   [hmm_gradient()], [hmm_hessian()], [hmm_information()].
#'
#' The parameter vector `theta` of the derivative routines, and `coef()` of
#' a fit, holds the free transition probabilities `tpm[i, j]`, `j < N`, row
#' by row (position `(i - 1)(N - 1) + j`; `tpm[i, N]` is one minus the rest
#' of its row), followed by the `K` regression coefficients of the
#' log-linear Poisson means.
#'
#' @useDynLib tavrel
#' @useDynLib tavrelvary, .registration = TRUE
#' @importFrom stats coef fitted logLik nobs predict simulate vcov
#' @keywords internal
"_PACKAGE"
