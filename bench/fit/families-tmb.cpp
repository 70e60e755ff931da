// Negative log-likelihood of an N-state negative binomial hidden Markov
// regression, the reference of bench/fit/families.R: a Markov chain with
// transition matrix tpm (row = from), started from its stationary
// distribution; given state i at time t, y[t] is negative binomial with mean
// mu[i, t] and size size[i], log mu[i, t] = alpha[i] + sum_k X[t, k] beta[k],
// so that Var y = mu + mu^2 / size.
//
// Parameters on unconstrained scales: tpar holds the multinomial logits of
// each tpm row against its last column (row by row), lsize the log sizes.
#include <TMB.hpp>

template <class Type>
Type objective_function<Type>::operator()() {
  DATA_VECTOR(y);
  DATA_VECTOR(lfact_y);  // lgamma(y + 1), constant
  DATA_MATRIX(X);        // T x K covariates, no intercept column
  PARAMETER_VECTOR(tpar);   // N (N - 1)
  PARAMETER_VECTOR(alpha);  // N state intercepts
  PARAMETER_VECTOR(beta);   // K shared slopes
  PARAMETER_VECTOR(lsize);  // N log sizes

  const int N = alpha.size();
  const int K = beta.size();
  const int T = y.size();

  matrix<Type> tpm(N, N);
  for (int i = 0; i < N; i++) {
    Type denom = Type(1);
    for (int j = 0; j < N - 1; j++) denom += exp(tpar(i * (N - 1) + j));
    for (int j = 0; j < N - 1; j++) tpm(i, j) = exp(tpar(i * (N - 1) + j)) / denom;
    tpm(i, N - 1) = Type(1) / denom;
  }

  // stationary distribution: delta (I - tpm + U) = 1, U all ones
  matrix<Type> A(N, N);
  for (int i = 0; i < N; i++)
    for (int j = 0; j < N; j++) A(i, j) = (i == j ? Type(1) : Type(0)) - tpm(i, j) + Type(1);
  matrix<Type> Ainv = atomic::matinv(A);
  vector<Type> delta(N);
  for (int j = 0; j < N; j++) {
    Type s = Type(0);
    for (int i = 0; i < N; i++) s += Ainv(i, j);  // row of ones times A^{-1}
    delta(j) = s;
  }

  vector<Type> size = exp(lsize);
  vector<Type> lgsize(N);
  for (int i = 0; i < N; i++) lgsize(i) = lgamma(size(i));

  // Forward recursion with the state densities at t taken relative to the
  // largest of them, which keeps large counts from underflowing; the shift
  // cancels, so the branch recorded by CondExpGt has no effect on derivatives.
  vector<Type> phi(N), next(N), lp(N);
  Type nll = Type(0);
  for (int t = 0; t < T; t++) {
    Type xb = Type(0);
    for (int k = 0; k < K; k++) xb += X(t, k) * beta(k);
    for (int i = 0; i < N; i++) {
      Type eta = alpha(i) + xb;
      Type lsm = logspace_add(lsize(i), eta);  // log(size + mu)
      lp(i) = lgamma(y(t) + size(i)) - lgsize(i) - lfact_y(t)
              + size(i) * (lsize(i) - lsm) + y(t) * (eta - lsm);
    }
    Type m = lp(0);
    for (int i = 1; i < N; i++) m = CppAD::CondExpGt(lp(i), m, lp(i), m);
    for (int j = 0; j < N; j++) {
      Type s = Type(0);
      if (t == 0) s = delta(j);
      else for (int i = 0; i < N; i++) s += phi(i) * tpm(i, j);
      next(j) = s * exp(lp(j) - m);
    }
    Type total = next.sum();
    nll -= m + log(total);
    phi = next / total;
  }
  REPORT(tpm);
  REPORT(delta);
  return nll;
}
