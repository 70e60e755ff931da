// State posteriors.
//
//   post(i, t) = alpha(i, t) beta(i, t) / sum_i alpha(i, t) beta(i, t)
//
// A ratio, so the column normalisations of alpha and beta cancel. A sum
// below tol gives the uniform column 1/N and leaves no trace.
//
// Time points are independent of each other, so a block of them is worked
// at once: the products go into their post columns, the sums of the block
// run as separate chains side by side (each still adding its own terms in
// increasing i), and each column is then divided in place, for long columns
// in the same loop that sums the next block. work receives
// the products of the last time point, as if every column had passed
// through it.
#include <cstring>

#include "likelihood/fixed.h"
#include "likelihood/lanes.h"
#include "likelihood/likelihood.h"
#include "tavrel.h"

namespace tavrel {

namespace {

inline constexpr index_t block = 4;

template <class V>
TAVREL_INLINE void state_posteriors_lanes(index_t n, index_t t_len, const double* alpha,
                                          const double* beta, double tol, double* work,
                                          double* post) noexcept {
    if (n == 0) return;
    const double uniform = 1.0 / static_cast<double>(n);
    const Matrix<const double> a{alpha, n};
    const Matrix<const double> b{beta, n};
    const Matrix<double> g{post, n};
    if (n <= thresholds::gfun_plain_states_max) {
        // Short columns, up to gfun_short_states_max states: W consecutive
        // columns are W n contiguous elements, n whole vectors. Their
        // products go to a local block, the W sums run side by side, and each
        // element is divided by the sum of its own column, spread into a
        // vector of divisors, so the divisions (which bound this routine) run
        // W to an instruction. Beyond that the lane shuffles of that scheme
        // cost more than they save, and up to gfun_plain_states_max states a
        // column at a time in plain loops (the loop below, which also takes
        // the last few columns of the short scheme) measured fastest.
        constexpr index_t W = lanes::width<V>;
        index_t t = 0;
        const auto short_columns = [&](auto nc) TAVREL_INLINE_LAMBDA {
            constexpr index_t N = decltype(nc)::value;
            for (; t + W <= t_len; t += W) {
                const double* pa = alpha + N * t;
                const double* pb = beta + N * t;
                V prod[static_cast<std::size_t>(N)];
#pragma GCC unroll 8
                for (index_t e = 0; e < N; ++e)
                    prod[e] = lanes::load<V>(pa + e * W) * lanes::load<V>(pb + e * W);
                double s[static_cast<std::size_t>(W)];
                bool guarded = false;
#pragma GCC unroll 4
                for (index_t u = 0; u < W; ++u) {
                    s[u] = 0.0;
#pragma GCC unroll 8
                    for (index_t i = 0; i < N; ++i) s[u] += prod[(i + N * u) / W][(i + N * u) % W];
                    guarded = guarded || tol > s[u];
                }
                double* out = post + N * t;
                const V tv = lanes::splat<V>(tol), flat = lanes::splat<V>(uniform);
#pragma GCC unroll 8
                for (index_t e = 0; e < N; ++e) {
                    V d;
#pragma GCC unroll 4
                    for (index_t l = 0; l < W; ++l) d[l] = s[(e * W + l) / N];
                    const V q = prod[e] / d;
                    lanes::store(out + e * W, guarded ? (tv > d ? flat : q) : q);
                }
                if (t + W == t_len) {
#pragma GCC unroll 8
                    for (index_t i = 0; i < N; ++i)
                        work[i] = prod[(i + N * (W - 1)) / W][(i + N * (W - 1)) % W];
                }
            }
        };
        fixed::dispatch_to<static_cast<int>(thresholds::gfun_short_states_max)>(n, short_columns);
        for (; t < t_len; ++t) {
            double s = 0.0;
            for (index_t i = 0; i < n; ++i) {
                work[i] = a(i, t) * b(i, t);
                s += work[i];
            }
            double* col = g.col(t);
            for (index_t i = 0; i < n; ++i) col[i] = tol > s ? uniform : work[i] / s;
        }
        return;
    }
    // Long columns: blocks of `block` columns. The products of a block go
    // into its post columns and their sums run as `block` chains side by
    // side; the chains of one block run in the same loop as the divisions
    // of the block before, so the adder and the divider work together.
    constexpr index_t W = lanes::width<V>;
    const index_t full = t_len / block * block;
    double s_cur[block] = {}, s_next[block] = {};
    const auto sum_block = [&](index_t t0, double* s) TAVREL_INLINE_LAMBDA {
        const double* c0 = g.col(t0);
        for (index_t u = 0; u < block; ++u) s[u] = 0.0;
        for (index_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
            for (index_t u = 0; u < block; ++u) s[u] += c0[i + n * u];
        }
    };
    const auto divide_column = [&](double* col, double s) TAVREL_INLINE_LAMBDA {
        if (tol > s) {
            lanes::fill(n, uniform, col);
        } else {
            lanes::divide<V>(n, col, s, col);
        }
    };
    if (full > 0) {
        for (index_t u = 0; u < block; ++u) lanes::multiply<V>(n, a.col(u), b.col(u), g.col(u));
        sum_block(0, s_cur);
    }
    for (index_t t0 = 0; t0 < full; t0 += block) {
        bool guarded = false;
        for (index_t u = 0; u < block; ++u) guarded = guarded || tol > s_cur[u];
        const index_t t1 = t0 + block;
        if (t1 < full && !guarded) {
            double* next = g.col(t1);
            double* cur = g.col(t0);
            V d[block];
#pragma GCC unroll 4
            for (index_t u = 0; u < block; ++u) {
                d[u] = lanes::splat<V>(s_cur[u]);
                s_next[u] = 0.0;
            }
            index_t i = 0;
            for (; i + W <= n; i += W) {
#pragma GCC unroll 4
                for (index_t u = 0; u < block; ++u)
                    lanes::store(next + i + n * u, lanes::load<V>(a.col(t1 + u) + i) *
                                                       lanes::load<V>(b.col(t1 + u) + i));
#pragma GCC unroll 4
                for (index_t l = 0; l < W; ++l)
#pragma GCC unroll 4
                    for (index_t u = 0; u < block; ++u) s_next[u] += next[i + l + n * u];
#pragma GCC unroll 4
                for (index_t u = 0; u < block; ++u)
                    lanes::store(cur + i + n * u, lanes::load<V>(cur + i + n * u) / d[u]);
            }
            for (; i < n; ++i) {
#pragma GCC unroll 4
                for (index_t u = 0; u < block; ++u) {
                    next[i + n * u] = a(i, t1 + u) * b(i, t1 + u);
                    s_next[u] += next[i + n * u];
                    cur[i + n * u] = cur[i + n * u] / s_cur[u];
                }
            }
        } else {
            if (t1 < full) {
                for (index_t u = 0; u < block; ++u)
                    lanes::multiply<V>(n, a.col(t1 + u), b.col(t1 + u), g.col(t1 + u));
                sum_block(t1, s_next);
            }
            if (t0 + block == t_len)
                std::memcpy(work, g.col(t_len - 1), static_cast<std::size_t>(n) * sizeof(double));
            for (index_t u = 0; u < block; ++u) divide_column(g.col(t0 + u), s_cur[u]);
        }
        for (index_t u = 0; u < block; ++u) s_cur[u] = s_next[u];
    }
    for (index_t t = full; t < t_len; ++t) {
        double s = 0.0;
        double* col = g.col(t);
        for (index_t i = 0; i < n; ++i) {
            col[i] = a(i, t) * b(i, t);
            s += col[i];
        }
        if (t + 1 == t_len)
            std::memcpy(work, col, static_cast<std::size_t>(n) * sizeof(double));
        divide_column(col, s);
    }
}

}  // namespace

void state_posteriors(simd::Width w, index_t n, index_t t_len, const double* alpha,
                      const double* beta, double tol, double* work, double* post) noexcept {
    simd::on_path(w, [&]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
        state_posteriors_lanes<V>(n, t_len, alpha, beta, tol, work, post);
    });
}

}  // namespace tavrel

extern "C" void gfun_(const double* alpha, const double* beta, const double* tol,
                      const int32_t* T, const int32_t* N, double* work, double* post) noexcept {
    tavrel::state_posteriors(tavrel::simd::widest(), tavrel::extent(*N), tavrel::extent(*T), alpha, beta, *tol, work,
                             post);
}
