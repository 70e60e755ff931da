// Guarded forward probabilities.
//
// The recursion of the scaled forward likelihood, keeping every normalised
// column in alpha. After the sum S of a time point is complete the guard
// tests tol > S (strictly): a vanished sum replaces the column by 1/N and
// marks scale(t) = -1, and the recursion continues from the uniform column.
// S == tol and a NaN S both take the normal branch. work keeps the
// unnormalised products in both branches.
//
// Same arrangement as the scaled forward likelihood: unrolled registers for
// small N (scalar up to seven states, vector lanes at eight), to-states in
// vector lanes otherwise.
#include "likelihood/fixed.h"
#include "likelihood/forward.h"
#include "likelihood/lanes.h"
#include "likelihood/likelihood.h"
#include "tavrel.h"

namespace tavrel {

namespace {

// Writes column t of alpha and scale(t) from the finished products in work.
template <class V>
TAVREL_INLINE void close_column(index_t n, double tol, double s, const double* work,
                                double* scale_t, double* alpha_col) noexcept {
    if (tol > s) {
        *scale_t = -1.0;
        lanes::fill(n, 1.0 / static_cast<double>(n), alpha_col);
    } else {
        *scale_t = s;
        lanes::divide<V>(n, work, s, alpha_col);
    }
}

template <class V>
TAVREL_INLINE void guarded_forward_lanes(index_t n, index_t t_len, const double* dens,
                                         const double* delta, const double* tpm, double tol,
                                         double* work, double* scale, double* alpha) noexcept {
    if (n == 0) {
        // The guard applied to the empty sum 0.
        const double marker = tol > 0.0 ? -1.0 : 0.0;
        for (index_t t = 0; t < t_len; ++t) scale[t] = marker;
        return;
    }
    const Matrix<double> a{alpha, n};
    close_column<V>(n, tol, forward::product_sum(n, dens, delta, work), work, &scale[0],
                    a.col(0));
    // At eight states the scalar registers run out (measured: seven still
    // gains here, where the column store of every step favours scalars); the
    // unrolled step below then keeps the forward vector in vector registers.
    const bool done = n <= thresholds::afun_scalar_states_max && fixed::dispatch(n, [&](auto nc) {
        constexpr int N = decltype(nc)::value;
        double p[fixed::len<N>];
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) p[j] = alpha[j];
        double last[fixed::len<N>];
        fixed::forward<N>(t_len, dens, tpm, p, last,
                          [&](index_t t, double s, const double* w, double* q) {
                              double* col = alpha + N * t;
                              if (tol > s) {
                                  scale[t] = -1.0;
                                  const double uniform = 1.0 / static_cast<double>(N);
#pragma GCC unroll 8
                                  for (int j = 0; j < N; ++j) q[j] = uniform;
                              } else {
                                  scale[t] = s;
#pragma GCC unroll 8
                                  for (int j = 0; j < N; ++j) q[j] = w[j] / s;
                              }
#pragma GCC unroll 8
                              for (int j = 0; j < N; ++j) col[j] = q[j];
                          });
        if (t_len >= 2) {
#pragma GCC unroll 8
            for (int j = 0; j < N; ++j) work[j] = last[j];
        }
    });
    if (done) return;
    if (n <= thresholds::rows_states_max) {
        lanes::Rows rows;
        lanes::transpose_rows(n, tpm, rows);
        const bool unrolled = fixed::dispatch(n, [&](auto nc) {
            constexpr int N = decltype(nc)::value;
            const auto close = [&]<std::size_t G>(index_t t, double s, const V (&w)[G],
                                                     V (&q)[G]) TAVREL_INLINE_LAMBDA {
                constexpr auto W = static_cast<std::size_t>(lanes::width<V>);
                constexpr auto len = static_cast<std::size_t>(N);
                double* col = alpha + N * t;
                if (tol > s) {
                    scale[t] = -1.0;
                    const V u = lanes::splat<V>(1.0 / static_cast<double>(N));
#pragma GCC unroll 8
                    for (std::size_t g = 0; g < G; ++g) q[g] = u;
                } else {
                    scale[t] = s;
                    const V sv = lanes::splat<V>(s);
#pragma GCC unroll 8
                    for (std::size_t g = 0; g < G; ++g) q[g] = w[g] / sv;
                }
#pragma GCC unroll 8
                for (std::size_t g = 0; g < G; ++g) {
                    if ((g + 1) * W <= len) {
                        lanes::store(col + g * W, q[g]);
                    } else {
                        for (std::size_t l = 0; g * W + l < len; ++l)
                            col[g * W + l] = q[g][l];
                    }
                }
            };
            double p[fixed::len<N>];
#pragma GCC unroll 8
            for (int j = 0; j < N; ++j) p[j] = alpha[j];
            fixed::forward_lanes<V, N>(t_len, dens, rows, p, work, close);
        });
        if (unrolled) return;
        for (index_t t = 1; t < t_len; ++t) {
            const double s = lanes::rows_step<V>(rows, a.col(t - 1), dens + n * t, work);
            close_column<V>(n, tol, s, work, &scale[t], a.col(t));
        }
        return;
    }
    for (index_t t = 1; t < t_len; ++t) {
        const double s = lanes::step<V>(n, tpm, a.col(t - 1), dens + n * t, work);
        close_column<V>(n, tol, s, work, &scale[t], a.col(t));
    }
}

}  // namespace

void guarded_forward(simd::Width w, index_t n, index_t t_len, const double* dens,
                     const double* delta, const double* tpm, double tol, double* work,
                     double* scale, double* alpha) noexcept {
    simd::on_path(w, [&]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
        guarded_forward_lanes<V>(n, t_len, dens, delta, tpm, tol, work, scale, alpha);
    });
}

}  // namespace tavrel

extern "C" void afun_(const double* dens, const double* delta, const double* tpm,
                      const double* tol, const int32_t* T, const int32_t* N, double* work,
                      double* scale, double* alpha) noexcept {
    const tavrel::index_t t_len = tavrel::extent(*T);
    if (t_len == 0) return;
    tavrel::guarded_forward(tavrel::simd::widest(), tavrel::extent(*N), t_len, dens, delta, tpm,
                            *tol, work, scale, alpha);
}
