// The forward recursion for a state count known at compile time.
//
// For small N the step is bound by its dependency chain (products, N
// additions, the density, N more additions for S, a division, and again),
// not by arithmetic throughput. With N fixed the whole step unrolls, the
// forward vector stays in registers from one step to the next, and nothing
// is stored and reloaded on the chain. The operations per output are those
// of the scalar loops: a(j) = ((0 + p0 tpm(0, j)) + p1 tpm(1, j)) + ...,
// work(j) = a(j) dens(j, t), S = ((0 + work(0)) + work(1)) + ...
#pragma once

#include <cstddef>
#include <type_traits>

#include "frame/thresholds.h"
#include "likelihood/lanes.h"

namespace tavrel::fixed {

// Array extent for a state count.
template <int N>
inline constexpr std::size_t len = static_cast<std::size_t>(N);

// Vector g of the N values at src (lanes past N are zero), and the N
// values of G vectors written back, without touching memory past N.
template <class V, int N>
TAVREL_INLINE V part(const double* src, int g) noexcept {
    constexpr int W = static_cast<int>(lanes::width<V>);
    return simd::load_first<V>(src + g * W, N - g * W);
}
template <class V, int N>
TAVREL_INLINE void put(double* dst, const V* v) noexcept {
    constexpr int W = static_cast<int>(lanes::width<V>);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) dst[j] = v[j / W][j % W];
}

// Runs time steps 1..t_len-1 (zero-based) from the normalised vector p of
// time 0. close(t, s, w, p) receives the products w and their sum s of step
// t, writes that step's outputs and leaves in p the vector the next step
// reads. On return `last` holds w of the final step (t_len >= 2).
template <int N, class Close>
TAVREL_INLINE void forward(index_t t_len, const double* dens, const double* tpm, double* p_io,
                           double* last, Close close) noexcept {
    double p[len<N>];
    double m[len<N>][len<N>];  // m[j][i] = tpm(i, j): the column of to-state j
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) p[i] = p_io[i];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j)
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) m[j][i] = tpm[i + N * j];
    double w[len<N>] = {};
    for (index_t t = 1; t < t_len; ++t) {
        const double* d = dens + N * t;
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            double a = 0.0;
#pragma GCC unroll 8
            for (int i = 0; i < N; ++i) a += p[i] * m[j][i];
            w[j] = a * d[j];
        }
        double s = 0.0;
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) s += w[j];
        close(t, s, w, p);
    }
    if (t_len >= 2) {
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) last[j] = w[j];
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) p_io[i] = p[i];
}

// The same recursion with the to-states in vector lanes, for N where the
// scalar form runs out of registers. The rows of tpm come transposed and
// zero-padded (lanes::Rows); the forward vector stays in G registers, each
// prev(i) broadcast from its lane. Lanes past N carry values that are never
// read or stored. close(t, s, w, p) gets the G vectors of products.
template <class V, int N, class Close>
TAVREL_INLINE void forward_lanes(index_t t_len, const double* dens, const lanes::Rows& r,
                                 double* p_io, double* last, Close close) noexcept {
    constexpr int W = static_cast<int>(lanes::width<V>);
    constexpr int G = (N + W - 1) / W;
    V p[static_cast<std::size_t>(G)];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) p[g] = part<V, N>(p_io, g);
    V w[static_cast<std::size_t>(G)] = {};
    for (index_t t = 1; t < t_len; ++t) {
        const double* d = dens + N * t;
        V acc[static_cast<std::size_t>(G)] = {};
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i) {
            const V pi = lanes::splat<V>(p[i / W][i % W]);
            const double* row = r.t + i * r.stride;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) acc[g] = acc[g] + pi * lanes::load<V>(row + g * W);
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) w[g] = acc[g] * part<V, N>(d, g);
        double s = 0.0;
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) s += w[j / W][j % W];
        close(t, s, w, p);
    }
    if (t_len >= 2) put<V, N>(last, w);
    put<V, N>(p_io, p);
}

// Calls body(std::integral_constant<int, N>) for n in 1..Max and returns
// true, or returns false for any other n.
template <int Max, class Body>
TAVREL_INLINE bool dispatch_to(index_t n, Body& body) noexcept {
    if constexpr (Max >= 1) {
        if (n == Max) {
            body(std::integral_constant<int, Max>{});
            return true;
        }
        return dispatch_to<Max - 1>(n, body);
    } else {
        return false;
    }
}

// The same for n in 1..thresholds::fixed_states_max, the counts the
// recursions above unroll.
template <class Body>
TAVREL_INLINE bool dispatch(index_t n, Body body) noexcept {
    return dispatch_to<static_cast<int>(thresholds::fixed_states_max)>(n, body);
}

}  // namespace tavrel::fixed
