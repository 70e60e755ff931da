// Negative log-likelihood of an N-state Poisson hidden Markov regression:
// a Markov chain with transition matrix tpm (row = from) and initial
// distribution delta; given state i at time t, y[t] ~ Poisson(mu[i, t]) with
// log mu[i, t] = alpha[i] + sum_k X[t, k] beta[k].
//
// Two parameterisations of the same likelihood share this template:
//   natural = 0  tpar holds the multinomial logits of each tpm row against
//                its last column (row by row), dpar those of delta against its
//                last entry; every value is admissible, which is what an
//                unconstrained optimiser needs.
//   natural = 1  tpar holds tpm[i, j], j < N, row by row, and tpm[i, N] is
//                one minus the others: the coordinates in which the Hessian
//                is compared with other fits' observed information.
// With delta_given = 1 the initial distribution is the data vector
// delta_data and dpar is ignored (map it out so it is not a parameter).
#include <TMB.hpp>

template <class Type>
Type objective_function<Type>::operator()() {
  DATA_VECTOR(y);
  DATA_VECTOR(lfact_y);  // lgamma(y + 1): constant, so kept off the tape
  DATA_MATRIX(X);        // T x K covariates, no intercept column
  DATA_INTEGER(natural);
  DATA_INTEGER(delta_given);
  DATA_VECTOR(delta_data);
  PARAMETER_VECTOR(tpar);   // N (N - 1)
  PARAMETER_VECTOR(dpar);   // N - 1
  PARAMETER_VECTOR(alpha);  // N state intercepts
  PARAMETER_VECTOR(beta);   // K shared slopes

  const int N = alpha.size();
  const int K = beta.size();
  const int T = y.size();

  matrix<Type> tpm(N, N);
  for (int i = 0; i < N; i++) {
    if (natural) {
      Type rest = Type(1);
      for (int j = 0; j < N - 1; j++) {
        tpm(i, j) = tpar(i * (N - 1) + j);
        rest -= tpm(i, j);
      }
      tpm(i, N - 1) = rest;
    } else {
      Type denom = Type(1);
      for (int j = 0; j < N - 1; j++) denom += exp(tpar(i * (N - 1) + j));
      for (int j = 0; j < N - 1; j++) tpm(i, j) = exp(tpar(i * (N - 1) + j)) / denom;
      tpm(i, N - 1) = Type(1) / denom;
    }
  }

  vector<Type> delta(N);
  if (delta_given) {
    for (int i = 0; i < N; i++) delta(i) = delta_data(i);
  } else {
    Type denom = Type(1);
    for (int i = 0; i < N - 1; i++) denom += exp(dpar(i));
    for (int i = 0; i < N - 1; i++) delta(i) = exp(dpar(i)) / denom;
    delta(N - 1) = Type(1) / denom;
  }

  // Scaled forward recursion. The state densities at t are taken relative to
  // the largest of them: exp(lp - m) lies in (0, 1] for at least one state,
  // so a count of 1e4, whose Poisson probabilities are far below the
  // smallest double, neither underflows the whole vector nor overflows it,
  // and log f(y[t] | y[1..t-1]) = m + log(sum phi). The shift m cancels
  // exactly, so which state attains the maximum (a branch recorded with
  // CondExpGt, re-evaluated on every sweep) has no effect on the derivatives.
  vector<Type> phi(N), next(N), lp(N);
  Type nll = Type(0);
  for (int t = 0; t < T; t++) {
    Type xb = Type(0);
    for (int k = 0; k < K; k++) xb += X(t, k) * beta(k);
    for (int i = 0; i < N; i++) {
      Type eta = alpha(i) + xb;
      lp(i) = y(t) * eta - exp(eta) - lfact_y(t);
    }
    Type m = lp(0);
    for (int i = 1; i < N; i++) m = CppAD::CondExpGt(lp(i), m, lp(i), m);
    if (t == 0) {
      for (int j = 0; j < N; j++) next(j) = delta(j) * exp(lp(j) - m);
    } else {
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

  ADREPORT(tpm);
  ADREPORT(delta);
  REPORT(tpm);
  REPORT(delta);
  return nll;
}
