// Negative log-likelihood of an N-state Poisson hidden Markov regression
// whose transition probabilities depend on covariates, the reference of
// bench/fit/transition.R.
//
// Given state i at time t, y[t] is Poisson with log mean
//   eta(i, t) = sum_k xdes(k, i, t) beta(k),
// xdes being the K x N x T design array of the state means. The chain starts
// from the fixed distribution delta; the step from t - 1 to t has the
// transition matrix of row t of the design Z (T x L; row 1 is not used):
//   tpm_t(i, j) = exp(z_t' g_ij) / (1 + sum_{k != i} exp(z_t' g_ik)), j != i,
//   tpm_t(i, i) = 1 / (1 + sum_{k != i} exp(z_t' g_ik)),
// a multinomial logit of each row against its diagonal entry. G is L x
// N (N - 1): column i (N - 1) + j' holds g_ij for the j-th off-diagonal
// entry of row i (j' = j for j < i, j - 1 for j > i, states from 0).
#include <TMB.hpp>

template <class Type>
Type objective_function<Type>::operator()() {
  DATA_VECTOR(y);
  DATA_VECTOR(lfact_y);  // lgamma(y + 1), constant
  DATA_ARRAY(xdes);      // K x N x T
  DATA_MATRIX(Z);        // T x L
  DATA_VECTOR(delta);    // N, fixed
  PARAMETER_VECTOR(beta);  // K
  PARAMETER_MATRIX(G);     // L x N (N - 1)

  const int K = xdes.dim(0);
  const int N = xdes.dim(1);
  const int T = y.size();
  const int L = Z.cols();

  matrix<Type> tpm(N, N);
  vector<Type> phi(N), next(N), lp(N), e(N);
  Type nll = Type(0);
  for (int t = 0; t < T; t++) {
    for (int i = 0; i < N; i++) {
      Type eta = Type(0);
      for (int k = 0; k < K; k++) eta += xdes(k, i, t) * beta(k);
      lp(i) = y(t) * eta - exp(eta) - lfact_y(t);
    }
    // densities relative to the largest, so that large counts do not
    // underflow; the shift cancels, so the branch CondExpGt records has no
    // effect on the derivatives
    Type m = lp(0);
    for (int i = 1; i < N; i++) m = CppAD::CondExpGt(lp(i), m, lp(i), m);
    if (t == 0) {
      for (int j = 0; j < N; j++) next(j) = delta(j) * exp(lp(j) - m);
    } else {
      for (int i = 0; i < N; i++) {
        Type denom = Type(1);
        for (int j = 0, c = i * (N - 1); j < N; j++) {
          if (j == i) continue;
          Type s = Type(0);
          for (int l = 0; l < L; l++) s += Z(t, l) * G(l, c);
          e(j) = exp(s);
          denom += e(j);
          c++;
        }
        for (int j = 0; j < N; j++) tpm(i, j) = (j == i ? Type(1) : e(j)) / denom;
      }
      for (int j = 0; j < N; j++) {
        Type s = Type(0);
        for (int i = 0; i < N; i++) s += phi(i) * tpm(i, j);
        next(j) = s * exp(lp(j) - m);
      }
    }
    Type total = next.sum();
    nll -= m + log(total);
    phi = next / total;
  }
  return nll;
}
