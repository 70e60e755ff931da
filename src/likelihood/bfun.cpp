// Guarded backward probabilities.
//
//   beta(k, T) = 1
//   b(j)       = sum_k (tpm(j, k) beta(k, t+1)) dens(k, t+1),  t = T-1 .. 1
//   beta(j, t) = b(j) / sum_j b(j),  or 1/N when tol > sum
//
// The density sits inside the sum because it depends on the summed index.
// Guarded time points leave no marker; delta is accepted for symmetry with
// the forward pass and never read.
//
// The from-states j go in vector lanes: for a fixed k, tpm(j, k) over j is a
// contiguous stretch of column k, so the loop interchange (k outer) loads
// whole vectors and each b(j) still adds its terms in increasing k.
//
// Small N unrolls the whole step with beta kept in registers from one time
// point to the next. Up to thresholds::bfun_columns_states_max states the
// columns of tpm are copied once into zero-padded columns, so that one pass over k feeds every
// from-state at once (up to eight vectors of accumulators side by side):
// the addition chains of all j overlap instead of running one block after
// another. Padding lanes compute values that are never stored.
#include "likelihood/fixed.h"
#include "likelihood/lanes.h"
#include "likelihood/likelihood.h"
#include "tavrel.h"

namespace tavrel {

namespace {

// b(j) for the B*W from-states j0 .. j0 + B*W - 1, written to work.
template <class V, int B>
TAVREL_INLINE void backward_rows(index_t n, const double* tpm, const double* next,
                                 const double* dn, index_t j0, double* work) noexcept {
    constexpr index_t W = lanes::width<V>;
    V acc[static_cast<std::size_t>(B)];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) acc[b] = V{};
    for (index_t k = 0; k < n; ++k) {
        const V bk = lanes::splat<V>(next[k]);
        const V dk = lanes::splat<V>(dn[k]);
        const double* column = tpm + n * k + j0;
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b)
            acc[b] = acc[b] + (lanes::load<V>(column + b * W) * bk) * dk;
    }
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) lanes::store(work + j0 + b * W, acc[b]);
}

// The backward recursion for N known at compile time; work ends with b of
// time 0 (when there is a step at all), like the loop below.
template <int N>
TAVREL_INLINE void backward_fixed(index_t t_len, const double* dens, const double* tpm,
                                  double tol, double* work, double* beta) noexcept {
    constexpr std::size_t L = fixed::len<N>;
    double m[L][L];  // m[k][j] = tpm(j, k): column k
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k)
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) m[k][j] = tpm[j + N * k];
    double q[L];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) q[j] = 1.0;
    double* last = beta + N * (t_len - 1);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) last[j] = 1.0;
    const double uniform = 1.0 / static_cast<double>(N);
    double acc[L] = {};
    for (index_t t = t_len - 2; t >= 0; --t) {
        const double* d = dens + N * (t + 1);
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) acc[j] = 0.0;
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) {
            const double bk = q[k];
            const double dk = d[k];
#pragma GCC unroll 8
            for (int j = 0; j < N; ++j) acc[j] = acc[j] + (m[k][j] * bk) * dk;
        }
        double s = 0.0;
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) s += acc[j];
        if (tol > s) {
#pragma GCC unroll 8
            for (int j = 0; j < N; ++j) q[j] = uniform;
        } else {
#pragma GCC unroll 8
            for (int j = 0; j < N; ++j) q[j] = acc[j] / s;
        }
        double* col = beta + N * t;
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) col[j] = q[j];
    }
    if (t_len >= 2) {
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) work[j] = acc[j];
    }
}

// Columns of tpm, each padded with zeros to a multiple of four rows:
// cols.t[k * stride + j] = tpm(j, k).
using Columns = lanes::Rows;

// Columns of tpm are contiguous in tpm itself, so the copy only buys the
// overlap of all the addition chains; beyond thresholds::bfun_columns_states_max
// the plain column pass measured faster.

// b(j) for the G vectors of from-states from j0 in one pass over k; only
// from-states below n are written.
template <class V, int G>
TAVREL_INLINE void backward_block(const Columns& cols, const double* next, const double* dn,
                                  index_t j0, double* work) noexcept {
    constexpr index_t W = lanes::width<V>;
    V acc[static_cast<std::size_t>(G)];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = V{};
    const double* col = cols.t + j0;
    for (index_t k = 0; k < cols.n; ++k, col += cols.stride) {
        const V bk = lanes::broadcast<V>(next + k);
        const V dk = lanes::broadcast<V>(dn + k);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) acc[g] = acc[g] + (lanes::load<V>(col + g * W) * bk) * dk;
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const index_t j = j0 + g * W;
        if (j + W <= cols.n) {
            lanes::store(work + j, acc[g]);
        } else {
            for (index_t l = 0; j + l < cols.n; ++l) work[j + l] = acc[g][l];
        }
    }
}

template <class V>
TAVREL_INLINE void backward_padded(const Columns& cols, const double* next, const double* dn,
                                   double* work) noexcept {
    constexpr index_t W = lanes::width<V>;
    for (index_t j0 = 0; j0 < cols.n; j0 += lanes::rows_groups * W) {
        const index_t left = (cols.n - j0 + W - 1) / W;
        switch (left >= lanes::rows_groups ? lanes::rows_groups : left) {
            case 1: backward_block<V, 1>(cols, next, dn, j0, work); break;
            case 2: backward_block<V, 2>(cols, next, dn, j0, work); break;
            case 3: backward_block<V, 3>(cols, next, dn, j0, work); break;
            case 4: backward_block<V, 4>(cols, next, dn, j0, work); break;
            case 5: backward_block<V, 5>(cols, next, dn, j0, work); break;
            case 6: backward_block<V, 6>(cols, next, dn, j0, work); break;
            case 7: backward_block<V, 7>(cols, next, dn, j0, work); break;
            default: backward_block<V, 8>(cols, next, dn, j0, work); break;
        }
    }
}

template <class V>
TAVREL_INLINE void guarded_backward_lanes(index_t n, index_t t_len, const double* dens,
                                          const double* tpm, double tol, double* work,
                                          double* beta) noexcept {
    if (n == 0) return;
    // From seven states on, the unrolled step no longer fits the registers
    // and the padded columns below are faster.
    const bool done = n <= thresholds::bfun_unrolled_states_max && fixed::dispatch(n, [&](auto nc) {
        backward_fixed<decltype(nc)::value>(t_len, dens, tpm, tol, work, beta);
    });
    if (done) return;
    constexpr index_t W = lanes::width<V>;
    const Matrix<const double> d{dens, n};
    const Matrix<const double> p{tpm, n};
    const Matrix<double> b{beta, n};
    for (index_t k = 0; k < n; ++k) b(k, t_len - 1) = 1.0;
    const double uniform = 1.0 / static_cast<double>(n);
    if (n <= thresholds::bfun_columns_states_max) {
        Columns cols;
        lanes::pad_copy(n, tpm, false, cols);
        for (index_t t = t_len - 2; t >= 0; --t) {
            backward_padded<V>(cols, b.col(t + 1), d.col(t + 1), work);
            double s = 0.0;
            for (index_t j = 0; j < n; ++j) s += work[j];
            double* col = b.col(t);
            if (tol > s) {
                lanes::fill(n, uniform, col);
            } else {
                lanes::divide<V>(n, work, s, col);
            }
        }
        return;
    }
    for (index_t t = t_len - 2; t >= 0; --t) {
        const double* next = b.col(t + 1);
        const double* dn = d.col(t + 1);
        index_t j = 0;
        for (; j + 4 * W <= n; j += 4 * W) backward_rows<V, 4>(n, tpm, next, dn, j, work);
        if (j + 2 * W <= n) {
            backward_rows<V, 2>(n, tpm, next, dn, j, work);
            j += 2 * W;
        }
        if (j + W <= n) {
            backward_rows<V, 1>(n, tpm, next, dn, j, work);
            j += W;
        }
        if constexpr (W == 4) {
            if (j + 2 <= n) {
                backward_rows<lanes::v2, 1>(n, tpm, next, dn, j, work);
                j += 2;
            }
        }
        for (; j < n; ++j) {
            double acc = 0.0;
            for (index_t k = 0; k < n; ++k) acc += (p(j, k) * next[k]) * dn[k];
            work[j] = acc;
        }
        double s = 0.0;
        for (j = 0; j < n; ++j) s += work[j];
        double* col = b.col(t);
        if (tol > s) {
            lanes::fill(n, uniform, col);
        } else {
            lanes::divide<V>(n, work, s, col);
        }
    }
}

}  // namespace

void guarded_backward(simd::Width w, index_t n, index_t t_len, const double* dens,
                      const double* tpm, double tol, double* work, double* beta) noexcept {
    simd::on_path(w, [&]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
        guarded_backward_lanes<V>(n, t_len, dens, tpm, tol, work, beta);
    });
}

}  // namespace tavrel

extern "C" void bfun_(const double* dens, const double* /*delta*/, const double* tpm,
                      const double* tol, const int32_t* T, const int32_t* N, double* work,
                      double* beta) noexcept {
    const tavrel::index_t t_len = tavrel::extent(*T);
    if (t_len == 0) return;
    tavrel::guarded_backward(tavrel::simd::widest(), tavrel::extent(*N), t_len, dens, tpm, *tol,
                             work, beta);
}
