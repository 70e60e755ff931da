// Vector lanes for the likelihood kernels: lanes are different to-states j,
// or different time points (see frame/simd.h for the rules every lane keeps).
#pragma once

#include <cstring>

#include "frame/simd.h"
#include "frame/thresholds.h"

namespace tavrel::lanes {

using simd::broadcast;
using simd::splat;
using simd::v2;
using simd::v4;
using simd::width;

template <class V>
TAVREL_INLINE V load(const double* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
TAVREL_INLINE void store(double* p, V v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// Elements p[0], p[stride], ..., one per lane.
template <class V>
TAVREL_INLINE V strided(const double* p, index_t stride) noexcept {
    if constexpr (width<V> == 2) {
        return V{p[0], p[stride]};
    } else {
        return V{p[0], p[stride], p[2 * stride], p[3 * stride]};
    }
}

// In-register transpose of a W x W block: on entry c[l] holds column l
// (W consecutive rows), on exit c[m] holds row m across the W columns.
TAVREL_INLINE void transpose(v2* c) noexcept {
    const v2 a = __builtin_shufflevector(c[0], c[1], 0, 2);
    const v2 b = __builtin_shufflevector(c[0], c[1], 1, 3);
    c[0] = a;
    c[1] = b;
}
TAVREL_INLINE void transpose(v4* c) noexcept {
    const v4 lo01 = __builtin_shufflevector(c[0], c[1], 0, 4, 2, 6);
    const v4 hi01 = __builtin_shufflevector(c[0], c[1], 1, 5, 3, 7);
    const v4 lo23 = __builtin_shufflevector(c[2], c[3], 0, 4, 2, 6);
    const v4 hi23 = __builtin_shufflevector(c[2], c[3], 1, 5, 3, 7);
    c[0] = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
    c[1] = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
    c[2] = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
    c[3] = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
}

// out(j) = sum_i prev(i) tpm(i, j) for the B*W columns j0 .. j0 + B*W - 1.
// Loop interchange: i outer, the B*W columns in lanes, so each column still
// sees prev(0) tpm(0, j), prev(1) tpm(1, j), ... added in that order. Rows of
// tpm are strided, so W x W blocks are loaded down the columns and
// transposed in registers; B blocks run side by side to overlap their
// addition chains.
template <class V, int B>
TAVREL_INLINE void propagate_columns(index_t n, const double* tpm, const double* prev,
                                     index_t j0, V* acc) noexcept {
    constexpr index_t W = width<V>;
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) acc[b] = V{};
    index_t i = 0;
    for (; i + W <= n; i += W) {
        V p[static_cast<std::size_t>(W)];
#pragma GCC unroll 4
        for (index_t m = 0; m < W; ++m) p[m] = splat<V>(prev[i + m]);
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b) {
            V rows[static_cast<std::size_t>(W)];
#pragma GCC unroll 4
            for (index_t l = 0; l < W; ++l) rows[l] = load<V>(tpm + n * (j0 + b * W + l) + i);
            transpose(rows);
#pragma GCC unroll 4
            for (index_t m = 0; m < W; ++m) acc[b] = acc[b] + p[m] * rows[m];
        }
    }
    for (; i < n; ++i) {
        const V p = splat<V>(prev[i]);
#pragma GCC unroll 4
        for (int b = 0; b < B; ++b) acc[b] = acc[b] + p * strided<V>(tpm + n * (j0 + b * W) + i, n);
    }
}

// One column of the propagate step, the plain way.
TAVREL_INLINE double propagate_one(index_t n, const double* column, const double* prev) noexcept {
    double a = 0.0;
    for (index_t i = 0; i < n; ++i) a += prev[i] * column[i];
    return a;
}

// Visits the columns 0..n-1 of the propagate step in vector blocks, calling
// emit(j0, acc) for each block of lanes and emit1(j, a) for the scalar tail.
template <class V, class Emit, class Emit2, class Emit1>
TAVREL_INLINE void propagate_all(index_t n, const double* tpm, const double* prev, Emit emit,
                                 Emit2 emit2, Emit1 emit1) noexcept {
    constexpr index_t W = width<V>;
    // Four blocks side by side keep enough independent addition chains in
    // flight to hide their latency; the tail takes two, one, a half-width
    // block and finally single columns.
    index_t j = 0;
    for (; j + 4 * W <= n; j += 4 * W) {
        V acc[4];
        propagate_columns<V, 4>(n, tpm, prev, j, acc);
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) emit(j + b * W, acc[b]);
    }
    if (j + 2 * W <= n) {
        V acc[2];
        propagate_columns<V, 2>(n, tpm, prev, j, acc);
        emit(j, acc[0]);
        emit(j + W, acc[1]);
        j += 2 * W;
    }
    if (j + W <= n) {
        V acc[1];
        propagate_columns<V, 1>(n, tpm, prev, j, acc);
        emit(j, acc[0]);
        j += W;
    }
    if constexpr (W == 4) {
        if (j + 2 <= n) {
            v2 acc[1];
            propagate_columns<v2, 1>(n, tpm, prev, j, acc);
            emit2(j, acc[0]);
            j += 2;
        }
    }
    for (; j < n; ++j) emit1(j, propagate_one(n, tpm + n * j, prev));
}

// out(j) = sum_i prev(i) tpm(i, j).
template <class V>
TAVREL_INLINE void propagate(index_t n, const double* tpm, const double* prev,
                             double* out) noexcept {
    propagate_all<V>(
        n, tpm, prev, [&](index_t j, V a) { store(out + j, a); },
        [&](index_t j, v2 a) { store(out + j, a); }, [&](index_t j, double a) { out[j] = a; });
}

// work(j) = (sum_i prev(i) tpm(i, j)) dens(j); returns sum_j work(j), taken
// in increasing j after all products are formed.
template <class V>
TAVREL_INLINE double step(index_t n, const double* tpm, const double* prev, const double* dens,
                          double* work) noexcept {
    propagate_all<V>(
        n, tpm, prev, [&](index_t j, V a) { store(work + j, a * load<V>(dens + j)); },
        [&](index_t j, v2 a) { store(work + j, a * load<v2>(dens + j)); },
        [&](index_t j, double a) { work[j] = a * dens[j]; });
    double s = 0.0;
    for (index_t j = 0; j < n; ++j) s += work[j];
    return s;
}

// The forward step on a transposed copy of tpm. The column-major tpm keeps
// a row tpm(i, .) strided, so the kernels above transpose 4 x 4 blocks in
// registers at every step (8 shuffles per 16 products). Transposing the
// whole matrix once per call, into rows padded to a multiple of four with
// zeros, costs N^2 moves against T N^2 products and leaves every step with
// contiguous loads: for each i one broadcast of prev(i), then one multiply
// and one add per vector of to-states, up to eight vectors side by side.
// Each lane is still one output j adding prev(0) tpm(0, j), prev(1) tpm(1, j),
// ... in that order. Padding lanes compute values that are never stored.
// Up to thresholds::rows_states_max states (a 32 KB buffer on the stack)
// the copy beats the strided path by far: its shuffles, not the products,
// bound that path.
inline constexpr int rows_groups = 8;  // vectors of to-states side by side

struct Rows {
    alignas(32) double t[thresholds::rows_states_max *
                         thresholds::rows_states_max];
    index_t n = 0, stride = 0;
};

// out.t[a * stride + b] = tpm(a, b) when `rows`, tpm(b, a) otherwise; zero
// for b >= n, so a vector of four never reads past its row. Needs
// n <= thresholds::rows_states_max.
inline void pad_copy(index_t n, const double* tpm, bool rows, Rows& out) noexcept {
    const index_t stride = (n + 3) / 4 * 4;
    out.n = n;
    out.stride = stride;
    const index_t step_a = rows ? 1 : n, step_b = rows ? n : 1;
    for (index_t a = 0; a < n; ++a) {
        double* line = out.t + a * stride;
        for (index_t b = 0; b < n; ++b) line[b] = tpm[a * step_a + b * step_b];
        for (index_t b = n; b < stride; ++b) line[b] = 0.0;
    }
}

// rows.t[i * stride + j] = tpm(i, j): the rows of tpm, contiguous.
inline void transpose_rows(index_t n, const double* tpm, Rows& rows) noexcept {
    pad_copy(n, tpm, true, rows);
}

// acc[g] = sum_i prev(i) row_i(j0 + g W .. j0 + g W + W - 1).
template <class V, int G>
TAVREL_INLINE void rows_columns(const Rows& r, const double* prev, index_t j0, V* acc) noexcept {
    constexpr index_t W = width<V>;
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = V{};
    const double* row = r.t + j0;
    for (index_t i = 0; i < r.n; ++i, row += r.stride) {
        const V p = splat<V>(prev[i]);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) acc[g] = acc[g] + p * load<V>(row + g * W);
    }
}

// work(j) = (sum_i prev(i) tpm(i, j)) dens(j) for the G vectors of columns
// from j0 (the last one possibly partial: only columns below n are written).
template <class V, int G>
TAVREL_INLINE void rows_block(const Rows& r, const double* prev, const double* dens, index_t j0,
                              double* work) noexcept {
    constexpr index_t W = width<V>;
    V acc[static_cast<std::size_t>(G)];
    rows_columns<V, G>(r, prev, j0, acc);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        const index_t j = j0 + g * W;
        if (j + W <= r.n) {
            store(work + j, acc[g] * load<V>(dens + j));
        } else {
            for (index_t l = 0; j + l < r.n; ++l) work[j + l] = acc[g][l] * dens[j + l];
        }
    }
}

// The whole step on transposed rows; returns sum_j work(j) in increasing j.
template <class V>
TAVREL_INLINE double rows_step(const Rows& r, const double* prev, const double* dens,
                               double* work) noexcept {
    constexpr index_t W = width<V>;
    for (index_t j0 = 0; j0 < r.n; j0 += rows_groups * W) {
        const index_t left = (r.n - j0 + W - 1) / W;
        switch (left >= rows_groups ? rows_groups : left) {
            case 1: rows_block<V, 1>(r, prev, dens, j0, work); break;
            case 2: rows_block<V, 2>(r, prev, dens, j0, work); break;
            case 3: rows_block<V, 3>(r, prev, dens, j0, work); break;
            case 4: rows_block<V, 4>(r, prev, dens, j0, work); break;
            case 5: rows_block<V, 5>(r, prev, dens, j0, work); break;
            case 6: rows_block<V, 6>(r, prev, dens, j0, work); break;
            case 7: rows_block<V, 7>(r, prev, dens, j0, work); break;
            default: rows_block<V, 8>(r, prev, dens, j0, work); break;
        }
    }
    double s = 0.0;
    for (index_t j = 0; j < r.n; ++j) s += work[j];
    return s;
}

// dst(j) = src(j) / s.
template <class V>
TAVREL_INLINE void divide(index_t n, const double* src, double s, double* dst) noexcept {
    constexpr index_t W = width<V>;
    const V d = splat<V>(s);
    index_t j = 0;
    for (; j + W <= n; j += W) store(dst + j, load<V>(src + j) / d);
    for (; j < n; ++j) dst[j] = src[j] / s;
}

// out(j) = a(j) b(j).
template <class V>
TAVREL_INLINE void multiply(index_t n, const double* a, const double* b, double* out) noexcept {
    constexpr index_t W = width<V>;
    index_t j = 0;
    for (; j + W <= n; j += W) store(out + j, load<V>(a + j) * load<V>(b + j));
    for (; j < n; ++j) out[j] = a[j] * b[j];
}

TAVREL_INLINE void fill(index_t n, double value, double* dst) noexcept {
    for (index_t j = 0; j < n; ++j) dst[j] = value;
}

}  // namespace tavrel::lanes
