// Derivative recursions of the scaled forward pass.
//
// With F_t(i) the unscaled forward probability and L_t = scale(1)...scale(t),
// after step t
//   phi(i)         = F_t(i) / L_t
//   psi(i, p)      = dF_t(i)/dtheta(p) / L_{t-1}
//   omega(i, p, q) = d2F_t(i)/dtheta(p)dtheta(q) / L_{t-1}
// so d log L_T / dtheta(p) = sum_i psi(i, p) / scale(T) and the Hessian
// follows from omega, psi and scale(T). Scaling by the earlier factors only
// keeps the arrays of the order of the forward vector.
//
// Each step forms every new array completely in scratch from the old ones
// before they are replaced: omega first, then psi, then phi and scale,
// because each new entry reads the old entries of all states. No sum is
// guarded: a zero scale factor gives infinities and NaN, as in getl_.
//
// Speed. The states i of one output (i, p) or (i, p, q) sit in vector lanes,
// so every lane runs the scalar sequence of operations of its own entry. A
// step runs in three passes over the blocks of states: G(i, p), the new
// omega, the new psi (over G in place). The new omega, N^2 P^2 multiply-adds
// a step, goes over (p, q) with q outer: the sums over j of up to four
// blocks of states run side by side on one broadcast of omega(j, p, q), so
// omega, d2dens and d2work are streamed once a step in memory order while
// the rows of tpm (transposed on the stack), psi, G and d1dens stay in
// cache. (Finishing each block of states in turn reads the whole of omega
// once per block: from N = 15 on it no longer fits the caches.) Models of
// up to thresholds::deriv_fused_states_max states do finish each block in
// turn, with the rows of tpm and dtpm in registers: all their arrays stay in
// cache anyway. psi and dwork,
// and omega and d2work, swap roles from step to step instead of being
// copied back; one copy at the end leaves both of a pair holding the last
// step's values. For a few states the forward step runs inline in scalar
// loops: at that size the lane set-up costs more than its arithmetic.
//
// Path. The exports pick the width once; run() and everything it calls are
// inline templates over that width's vector type, so the whole recursion,
// the forward step included, is compiled for the one path.
//
// Skipping exact zeros of dtpm. When dtpm holds the pattern derivp_ writes
// (slab p of a transition parameter from-state r, to-state u: +1 at (r, u),
// -1 at (r, N), 0 elsewhere; regression slabs 0), the terms
// psi(j, p) dtpm(j, i, q) of rows j != r vanish. A finite psi times a zero
// is +-0, and adding +-0 to a running sum that started at +0 changes no bit
// (such a sum is never -0 under round-to-nearest), so those terms are left
// out; row r is multiplied as usual. A non-finite psi would turn the dropped
// products into NaN, so a step whose psi (or, for the sums B, phi) holds an
// infinity or NaN takes the full sums, as does any dtpm without the pattern.
//
// The forward vector itself is carried by the pieces in likelihood/forward.h
// (which says what getl_ shares with these recursions).
//
// Notation for step t (1-based as in the comments of the kernels), with phi,
// psi, omega those of step t-1 and s = scale(t-1):
//   A(i, p) = sum_j psi(j, p) tpm(j, i)
//   B(i, p) = sum_j dtpm(j, i, p) phi(j)
//   C(i)    = sum_j phi(j) tpm(j, i)          (the forward propagation, in work)
//   G(i, p) = A(i, p)/s + B(i, p)
// G is formed once per state, parameter and step and used by both derivative
// updates; IEEE addition commutes exactly, so B + A/s and A/s + B are the
// same bits.

#include <cmath>
#include <limits>

#include "derivatives/derivatives.h"
#include "derivatives/first_block.h"
#include "derivatives/vectors.h"
#include "frame/simd.h"
#include "frame/thresholds.h"
#include "likelihood/forward.h"

namespace tavrel {

// The plain steps of the recursions: the scalar loops the vector blocks
// below must match, and what runs beside them (time 1, the closing matrix).
namespace recursion {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

// Time 1: psi(i, p) = d1dens(i, p) delta(i) + ddelta(i, p) dens(i, 1).
void start_first(index_t n, index_t p, const double* delta, const double* ddelta,
                 const double* dens1, const double* d1dens, double* psi) noexcept {
    const Matrix<const double> d1{d1dens, n}, dd{ddelta, n};
    const Matrix<double> ps{psi, n};
    for (index_t i = 0; i < n; ++i)
        for (index_t a = 0; a < p; ++a) ps(i, a) = d1(i, a) * delta[i] + dd(i, a) * dens1[i];
}

// Time 1: omega(i, p, q) = ((d2dens(i,p,q) delta(i) + d1dens(i,q) ddelta(i,p))
//                           + ddelta(i,q) d1dens(i,p)) + d2delta(i,p,q) dens(i, 1).
void start_second(index_t n, index_t p, const double* delta, const double* ddelta,
                  const double* d2delta, const double* dens1, const double* d1dens,
                  const double* d2dens, double* omega) noexcept {
    const Matrix<const double> d1{d1dens, n}, dd{ddelta, n};
    const Cube<const double> d2{d2dens, n, p}, dd2{d2delta, n, p};
    const Cube<double> om{omega, n, p};
    // b outer and i inner walk the three N x P x P arrays in memory order;
    // each entry is formed on its own, so the order changes no bit.
    for (index_t b = 0; b < p; ++b)
        for (index_t a = 0; a < p; ++a)
            for (index_t i = 0; i < n; ++i)
                om(i, a, b) = ((d2(i, a, b) * delta[i] + d1(i, b) * dd(i, a)) + dd(i, b) * d1(i, a)) +
                              dd2(i, a, b) * dens1[i];
}

// g(i, p) = A(i, p)/s + B(i, p).
void transition_sums(index_t n, index_t p, const double* tpm, const double* dtpm,
                     const double* phi, const double* psi, double s, double* g) noexcept {
    const Matrix<const double> tr{tpm, n}, ps{psi, n};
    const Cube<const double> dt{dtpm, n, n};
    const Matrix<double> out{g, n};
    for (index_t i = 0; i < n; ++i) {
        const double* to_i = tr.col(i);
        for (index_t a = 0; a < p; ++a) {
            const double* dt_ia = dt.slab(a) + n * i;
            const double* ps_a = ps.col(a);
            double sum_a = 0.0, sum_b = 0.0;
            for (index_t j = 0; j < n; ++j) {
                sum_a += ps_a[j] * to_i[j];
                sum_b += dt_ia[j] * phi[j];
            }
            out(i, a) = sum_a / s + sum_b;
        }
    }
}

// In place over g: dwork(i, p) = g(i, p) dens(i, t) + C(i) d1dens(i, p).
void first_update(index_t n, index_t p, const double* c, const double* dens_t,
                  const double* d1dens, double* g_dwork) noexcept {
    const Matrix<const double> d1{d1dens, n};
    const Matrix<double> w{g_dwork, n};
    for (index_t i = 0; i < n; ++i)
        for (index_t a = 0; a < p; ++a) w(i, a) = w(i, a) * dens_t[i] + c[i] * d1(i, a);
}

// d2work(i, p, q) = C(i) d2dens(i,p,q)
//                 + (G(i,p) d1dens(i,q) + ((E dens(i,t))/s + G(i,q) d1dens(i,p)))
// with E = sum_j [psi(j,p) dtpm(j,i,q) + psi(j,q) dtpm(j,i,p) + omega(j,p,q) tpm(j,i)],
// the three products of each j added one at a time.
void second_update(index_t n, index_t p, const double* tpm, const double* dtpm,
                   const double* psi, const double* omega, const double* c, const double* g,
                   const double* dens_t, const double* d1dens, const double* d2dens, double s,
                   double* d2work) noexcept {
    const Matrix<const double> tr{tpm, n}, ps{psi, n}, gs{g, n}, d1{d1dens, n};
    const Cube<const double> dt{dtpm, n, n}, om{omega, n, p}, d2{d2dens, n, p};
    const Cube<double> out{d2work, n, p};
    for (index_t i = 0; i < n; ++i) {
        const double* to_i = tr.col(i);
        for (index_t a = 0; a < p; ++a) {
            const double* ps_a = ps.col(a);
            const double* dt_ia = dt.slab(a) + n * i;
            for (index_t b = 0; b < p; ++b) {
                const double* ps_b = ps.col(b);
                const double* dt_ib = dt.slab(b) + n * i;
                const double* om_ab = &om(0, a, b);
                double e = 0.0;
                for (index_t j = 0; j < n; ++j) {
                    e += ps_a[j] * dt_ib[j];
                    e += ps_b[j] * dt_ia[j];
                    e += om_ab[j] * to_i[j];
                }
                const double carried = (e * dens_t[i]) / s + gs(i, b) * d1(i, a);
                const double mixed = gs(i, a) * d1(i, b) + carried;
                out(i, a, b) = c[i] * d2(i, a, b) + mixed;
            }
        }
    }
}

// dst = src, element by element.
void copy(index_t count, const double* src, double* dst) noexcept {
    for (index_t i = 0; i < count; ++i) dst[i] = src[i];
}

// With So = sum_i omega(i,p,q), Sp = sum_i psi(i,p), Sq = sum_i psi(i,q):
//   hessian:      out(p, q) = (So - (Sp Sq)/s)/s
//   information:  out(p, q) = ((Sp Sq)/s - So)/s
void close_matrix(index_t n, index_t p, const double* psi, const double* omega, double s,
                  Curvature kind, double* out) noexcept {
    const Matrix<const double> ps{psi, n};
    const Cube<const double> om{omega, n, p};
    const Matrix<double> m{out, p};
    // b outer reads omega and writes the matrix in memory order; every entry
    // keeps its own sums over i.
    for (index_t a = 0; a < p; ++a) {
        for (index_t b = 0; b < p; ++b) {
            double so = 0.0, sp = 0.0, sq = 0.0;
            for (index_t i = 0; i < n; ++i) {
                so += om(i, a, b);
                sp += ps(i, a);
                sq += ps(i, b);
            }
            const double ratio = (sp * sq) / s;
            // Both signs are written as a difference of their own; negating
            // the Hessian afterwards would turn its +0 entries into -0.
            m(a, b) = kind == Curvature::hessian ? (so - ratio) / s : (ratio - so) / s;
        }
    }
}

// True when dtpm holds exactly the pattern derivp_ writes on a zeroed array:
// slab a < N(N-1) of from-state r = a/(N-1), to-state u = a%(N-1) has +1 at
// (r, u), -1 at (r, N) and zeros (of either sign) elsewhere; later slabs are
// zero.
bool holds_pattern(index_t n, index_t p, const double* dtpm) noexcept {
    const index_t c = transition_params(n);
    const Cube<const double> dt{dtpm, n, n};
    for (index_t a = 0; a < p; ++a) {
        const index_t from = a < c ? a / (n - 1) : -1, to = a < c ? a % (n - 1) : -1;
        for (index_t i = 0; i < n; ++i) {
            for (index_t j = 0; j < n; ++j) {
                const double want = j != from ? 0.0 : i == to ? 1.0 : i == n - 1 ? -1.0 : 0.0;
                if (!(dt(j, i, a) == want)) return false;
            }
        }
    }
    return true;
}

// True when no element is infinite or NaN.
bool all_finite(index_t count, const double* x) noexcept {
    // One flag over the whole array rather than an exit per element, so the
    // loop runs in vector lanes.
    int bad = 0;
    for (index_t e = 0; e < count; ++e) bad |= !(std::fabs(x[e]) <= kLargest);
    return bad == 0;
}

}  // namespace
}  // namespace recursion

namespace {

using vectors::broadcast;
using vectors::load_first;
using vectors::load_over;
using vectors::splat;
using vectors::store_first;
using vectors::width;

// Up to thresholds::deriv_lane_states_max states the rows of tpm, transposed
// and zero-padded to a multiple of four, stay in a fixed buffer on the
// stack; wider models take the scalar loops, which compute the same bits.
static_assert(thresholds::deriv_lane_states_max % 4 == 0,
              "the row buffer's leading dimension is a multiple of 4");

// Blocks of states whose sums over j run side by side in one pass: one
// broadcast of omega(j, a, b) feeds all of them, and their independent
// addition chains hide each other's latency.
constexpr index_t kTileBlocks = 4;

// What one time step's blocks read and write.
struct Step {
    index_t n, p, c;
    const double* tpm;
    const double* rows;    // rows[j * ld + i] = tpm(j, i), zero for N <= i < ld
    index_t ld;
    const double* eye;     // kEyeLength elements, see one_hot()
    const double* dtpm;
    const double* phi;     // of step t-1
    const double* psi;     // of step t-1
    const double* omega;   // of step t-1, null for the gradient recursion
    const double* csum;    // C(i), the propagated forward vector
    const double* dens_t;  // dens(., t)
    const double* d1;      // d1dens of step t
    const double* d2;      // d2dens of step t
    double s;              // scale(t-1)
    double* g_dwork;       // G(i, p), then the new psi
    double* out;           // the new omega
    bool sparse_e;         // dtpm pattern and a finite psi: rows j != r dropped from E
    bool sparse_b;         // dtpm pattern and a finite phi: rows j != r dropped from B
};

// eye[thresholds::deriv_lane_states_max + d] = 1 for d = 0 and 0 for every other d in
// [-thresholds::deriv_lane_states_max, thresholds::deriv_lane_states_max + 3]: the lanes i0 .. i0 + W - 1 of the one-hot
// vector of state u are eye[thresholds::deriv_lane_states_max - u + i0 ...].
constexpr index_t kEyeLength = 2 * thresholds::deriv_lane_states_max + 4;

template <class V>
TAVREL_INLINE V one_hot(const double* eye, index_t i0, index_t u) noexcept {
    return load_first<V>(eye + thresholds::deriv_lane_states_max - u + i0, width<V>);
}

// The lanes i0 .. i0 + W - 1 of a pattern row of dtpm whose to-state is u:
// +1 at i = u, -1 at i = N - 1, +0 elsewhere (u < N - 1, so never both).
// `last` is one_hot(eye, i0, N - 1).
template <class V>
TAVREL_INLINE V unit(const double* eye, V last, index_t i0, index_t u) noexcept {
    return one_hot<V>(eye, i0, u) - last;
}

// tpm(j, i) across the lanes i0 .. i0 + W - 1.
template <class V>
TAVREL_INLINE V row(const Step& st, index_t j, index_t i0) noexcept {
    return load_first<V>(st.rows + st.ld * j + i0, width<V>);
}

// Lanes i0 .. i0 + L - 1 of G(i, p) = A(i, p)/s + B(i, p).
template <class V, int L>
TAVREL_INLINE void transition_block(const Step& step, index_t i0) noexcept {
    // A local copy: the stores through its pointers cannot change it, so the
    // fields stay in registers instead of being reloaded after every store.
    const Step st = step;
    const index_t n = st.n, p = st.p, c = st.c, nn = n * n;
    const V s = splat<V>(st.s);
    const V last = one_hot<V>(st.eye, i0, n - 1);
    // G(i, a) = (sum_j psi(j, a) tpm(j, i))/s + sum_j dtpm(j, i, a) phi(j).
    // (from, to) walk the from- and to-states of the transition parameters.
    index_t from = 0, to = 0;
    for (index_t a = 0; a < p; ++a) {
        const double* ps_a = st.psi + n * a;
        V sa{};
        for (index_t j = 0; j < n; ++j) sa = sa + broadcast<V>(ps_a + j) * row<V>(st, j, i0);
        V sb{};
        if (st.sparse_b) {
            if (a < c) sb = sb + unit<V>(st.eye, last, i0, to) * broadcast<V>(st.phi + from);
        } else {
            const double* dt_a = st.dtpm + nn * a + n * i0;
            for (index_t j = 0; j < n; ++j)
                sb = sb + vectors::gather<V, L>(dt_a + j, n) * broadcast<V>(st.phi + j);
        }
        store_first<V>(st.g_dwork + n * a + i0, sa / s + sb, L);
        if (++to == n - 1) {
            to = 0;
            ++from;
        }
    }
}

// dwork(i, a) = G(i, a) dens(i, t) + C(i) d1dens(i, a), over G in place, for
// lanes i0 .. i0 + L - 1. Returns false when the new psi may hold an infinity
// or NaN: the sum of x - x over the new values (0 for a finite x, NaN
// otherwise). Unused lanes take part too; they can only make the answer
// false, which costs speed, not bits.
template <class V, int L>
TAVREL_INLINE bool first_block(const Step& st, index_t i0) noexcept {
    const index_t n = st.n;
    const V dens = load_first<V>(st.dens_t + i0, L);
    const V csum = load_first<V>(st.csum + i0, L);
    V check{};
    for (index_t a = 0; a < st.p; ++a) {
        double* w = st.g_dwork + n * a + i0;
        const V v = load_first<V>(w, L) * dens + csum * load_first<V>(st.d1 + n * a + i0, L);
        store_first<V>(w, v, L);
        check = check + (v - v);
    }
    bool finite = true;
    for (int l = 0; l < width<V>; ++l) finite = finite && check[l] == 0.0;
    return finite;
}


// Where parameter a of a transition lies in dtpm: from-state r (the only row
// j with a non-zero entry), to-state u; j = -1 for a regression parameter.
struct Slab {
    index_t j, to;
};

// d2work(i, a, b) for the B blocks of states from i0 on:
//   C(i) d2dens(i,a,b) + (G(i,a) d1dens(i,b) + ((E dens(i,t))/s + G(i,b) d1dens(i,a)))
//   E = sum_j [psi(j,a) dtpm(j,i,b) + psi(j,b) dtpm(j,i,a) + omega(j,a,b) tpm(j,i)]
// The blocks share the pass over j, each with its own accumulator, so every
// lane adds its entry's terms in the scalar order.
template <class V, int B>
TAVREL_INLINE void second_tile(const Step& st, index_t i0, index_t a, index_t b, Slab sa,
                               Slab sb) noexcept {
    constexpr index_t W = width<V>;
    const index_t n = st.n;
    const index_t np = n * st.p, nn = n * n;
    const double* ps_a = st.psi + n * a;
    const double* ps_b = st.psi + n * b;
    const double* om = st.omega + n * a + np * b;
    V e[static_cast<std::size_t>(B)];
#pragma GCC unroll 4
    for (int k = 0; k < B; ++k) e[k] = V{};
    const auto carried = [&](index_t j) TAVREL_INLINE_LAMBDA {
        const V o = broadcast<V>(om + j);
#pragma GCC unroll 4
        for (int k = 0; k < B; ++k) e[k] = e[k] + o * row<V>(st, j, i0 + W * k);
    };
    if (st.sparse_e) {
        V last[static_cast<std::size_t>(B)];
#pragma GCC unroll 4
        for (int k = 0; k < B; ++k) last[k] = one_hot<V>(st.eye, i0 + W * k, n - 1);
        // Only row sb.j of slab b and row sa.j of slab a are non-zero: the
        // pass is cut at those rows, where the pattern's terms come first.
        const auto at_row = [&](index_t j) TAVREL_INLINE_LAMBDA {
            if (j == sb.j) {
                const V x = broadcast<V>(ps_a + j);
#pragma GCC unroll 4
                for (int k = 0; k < B; ++k) e[k] = e[k] + x * unit<V>(st.eye, last[k], i0 + W * k, sb.to);
            }
            if (j == sa.j) {
                const V x = broadcast<V>(ps_b + j);
#pragma GCC unroll 4
                for (int k = 0; k < B; ++k) e[k] = e[k] + x * unit<V>(st.eye, last[k], i0 + W * k, sa.to);
            }
            carried(j);
        };
        const index_t lo_row = sa.j < sb.j ? sa.j : sb.j;
        const index_t hi_row = sa.j < sb.j ? sb.j : sa.j;
        index_t j = 0;
        if (lo_row >= 0) {
            for (; j < lo_row; ++j) carried(j);
            at_row(j++);
        }
        if (hi_row > lo_row) {
            for (; j < hi_row; ++j) carried(j);
            at_row(j++);
        }
        for (; j < n; ++j) carried(j);
    } else {
        for (index_t j = 0; j < n; ++j) {
            const V x = broadcast<V>(ps_a + j), y = broadcast<V>(ps_b + j);
            const V o = broadcast<V>(om + j);
#pragma GCC unroll 4
            for (int k = 0; k < B; ++k) {
                const index_t i = i0 + W * k;
                const int lanes = static_cast<int>(n - i < W ? n - i : W);
                V dt_b{}, dt_a{};
                for (int l = 0; l < lanes; ++l) {
                    dt_b[l] = st.dtpm[j + n * (i + l) + nn * b];
                    dt_a[l] = st.dtpm[j + n * (i + l) + nn * a];
                }
                e[k] = e[k] + x * dt_b;
                e[k] = e[k] + y * dt_a;
                e[k] = e[k] + o * row<V>(st, j, i);
            }
        }
    }
    const V s = splat<V>(st.s);
#pragma GCC unroll 4
    for (int k = 0; k < B; ++k) {
        const index_t i = i0 + W * k;
        const int lanes = static_cast<int>(n - i < W ? n - i : W);
        const index_t at_a = i + n * a, at_b = i + n * b, at_ab = at_a + np * b;
        const V ga = load_over<V>(st.g_dwork + at_a, lanes, at_a + width<V> <= np);
        const V d1a = load_over<V>(st.d1 + at_a, lanes, at_a + width<V> <= np);
        const V gb = load_over<V>(st.g_dwork + at_b, lanes, at_b + width<V> <= np);
        const V d1b = load_over<V>(st.d1 + at_b, lanes, at_b + width<V> <= np);
        // d2dens is +0 outside its regression block (the recursion's first
        // call zeroed it and later steps rewrite that block only), and C(i)
        // times a +0 is the same whether the +0 is loaded or not.
        const V d2ab = a < st.c || b < st.c
                           ? V{}
                           : load_over<V>(st.d2 + at_ab, lanes, at_ab + width<V> <= np * st.p);
        const V dens = load_over<V>(st.dens_t + i, lanes, i + width<V> <= n);
        const V csum = load_over<V>(st.csum + i, lanes, i + width<V> <= n);
        const V carried_ab = (e[k] * dens) / s + gb * d1a;
        const V mixed = ga * d1b + carried_ab;
        store_first<V>(st.out + at_ab, csum * d2ab + mixed, lanes);
    }
}

// The new omega over every (a, b), b outer: each column omega(., a, b) is
// read once a step, while tpm's rows, psi, G and d1dens stay in cache. (The
// order per block of states read the whole of omega once per block.)
template <class V>
TAVREL_INLINE void second_update_lanes(const Step& step) noexcept {
    // A local copy: the stores through its pointers cannot change it, so the
    // fields stay in registers instead of being reloaded after every store.
    const Step st = step;
    constexpr index_t W = width<V>;
    const index_t n = st.n, p = st.p, c = st.c;
    const index_t blocks = (n + W - 1) / W;
    const index_t tiles = (blocks + kTileBlocks - 1) / kTileBlocks;
    const index_t per_tile = (blocks + tiles - 1) / tiles;
    Slab sb{0, 0};
    for (index_t b = 0; b < p; ++b) {
        const Slab slab_b{b < c ? sb.j : -1, sb.to};
        Slab sa{0, 0};
        for (index_t a = 0; a < p; ++a) {
            const Slab slab_a{a < c ? sa.j : -1, sa.to};
            for (index_t t0 = 0; t0 < blocks; t0 += per_tile) {
                const index_t i0 = W * t0;
                switch (blocks - t0 < per_tile ? blocks - t0 : per_tile) {
                    case 1: second_tile<V, 1>(st, i0, a, b, slab_a, slab_b); break;
                    case 2: second_tile<V, 2>(st, i0, a, b, slab_a, slab_b); break;
                    case 3: second_tile<V, 3>(st, i0, a, b, slab_a, slab_b); break;
                    default: second_tile<V, 4>(st, i0, a, b, slab_a, slab_b); break;
                }
            }
            if (++sa.to == n - 1) {
                sa.to = 0;
                ++sa.j;
            }
        }
        if (++sb.to == n - 1) {
            sb.to = 0;
            ++sb.j;
        }
    }
}

// unit[u] is read only for to-states u < N - 1, all of which the block
// fills; GCC cannot see that through the parameter walk.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// A small model (NF states when fixed at compile time, whose loops over j
// then unroll; 0 for up to thresholds::deriv_fused_states_max): lanes
// i0 .. i0 + L - 1 of G(i, p) = A(i, p)/s + B(i, p), the new omega and the
// new psi, the three fused. Every array of such a model stays in cache, and
// the fused block keeps the rows of tpm and dtpm in registers throughout.
//
// Returns false when the new psi may hold an infinity or NaN: the sum of
// x - x over the new values (0 for a finite x, NaN otherwise). Unused lanes
// take part too; they can only make the answer false, which costs speed,
// not bits.
template <class V, int L, int NF>
TAVREL_INLINE bool fused_block(const Step& step, index_t i0) noexcept {
    // A local copy: the stores through its pointers cannot change it, so the
    // fields stay in registers instead of being reloaded after every store.
    const Step st = step;
    constexpr auto kMost =
        static_cast<std::size_t>(NF > 0 ? NF : thresholds::deriv_fused_states_max);
    const index_t n = NF > 0 ? NF : st.n;
    const index_t p = st.p, c = st.c, nn = n * n, np = n * p;
    // trow[j]: tpm(j, i) across the lanes. unit[u]: the lanes' entries of a
    // pattern row of dtpm whose to-state is u, +1 at u and -1 at N.
    V trow[kMost];
    V unit[kMost];
    for (index_t j = 0; j < n; ++j) trow[j] = vectors::gather<V, L>(st.tpm + j + n * i0, n);
    for (index_t u = 0; u + 1 < n; ++u) {
        V v{};
        for (int l = 0; l < L; ++l) {
            const index_t i = i0 + l;
            v[l] = i == u ? 1.0 : i == n - 1 ? -1.0 : 0.0;
        }
        unit[u] = v;
    }
    const V s = splat<V>(st.s);
    const V dens = load_first<V>(st.dens_t + i0, L);
    const V csum = load_first<V>(st.csum + i0, L);

    // G(i, a) = (sum_j psi(j, a) tpm(j, i))/s + sum_j dtpm(j, i, a) phi(j).
    // (from, to) walk the from- and to-states of the transition parameters.
    {
        index_t from = 0, to = 0;
        for (index_t a = 0; a < p; ++a) {
            const double* ps_a = st.psi + n * a;
            V sa{};
            for (index_t j = 0; j < n; ++j) sa = sa + broadcast<V>(ps_a + j) * trow[j];
            V sb{};
            if (st.sparse_b) {
                if (a < c) sb = sb + unit[to] * broadcast<V>(st.phi + from);
            } else {
                const double* dt_a = st.dtpm + nn * a + n * i0;
                for (index_t j = 0; j < n; ++j)
                    sb = sb + vectors::gather<V, L>(dt_a + j, n) * broadcast<V>(st.phi + j);
            }
            store_first<V>(st.g_dwork + n * a + i0, sa / s + sb, L);
            if (++to == n - 1) {
                to = 0;
                ++from;
            }
        }
    }

    if (st.out) {
        // d2work(i, a, b) = C(i) d2dens(i,a,b)
        //   + (G(i,a) d1dens(i,b) + ((E dens(i,t))/s + G(i,b) d1dens(i,a)))
        // E = sum_j [psi(j,a) dtpm(j,i,b) + psi(j,b) dtpm(j,i,a) + omega(j,a,b) tpm(j,i)]
        const V zero{};
        index_t from_a = 0, to_a = 0;
        for (index_t a = 0; a < p; ++a) {
            const V ga = load_first<V>(st.g_dwork + n * a + i0, L);
            const V d1a = load_first<V>(st.d1 + n * a + i0, L);
            const double* ps_a = st.psi + n * a;
            const index_t ja = a < c ? from_a : -1;
            const V& unit_a = a < c ? unit[to_a] : zero;
            index_t from_b = 0, to_b = 0;
            for (index_t b = 0; b < p; ++b) {
                const double* ps_b = st.psi + n * b;
                const double* om = st.omega + n * a + np * b;
                V e{};
                if (st.sparse_e) {
                    const index_t jb = b < c ? from_b : -1;
                    for (index_t j = 0; j < n; ++j) {
                        if (j == jb) e = e + broadcast<V>(ps_a + j) * unit[to_b];
                        if (j == ja) e = e + broadcast<V>(ps_b + j) * unit_a;
                        e = e + broadcast<V>(om + j) * trow[j];
                    }
                } else {
                    const double* dt_a = st.dtpm + nn * a + n * i0;
                    const double* dt_b = st.dtpm + nn * b + n * i0;
                    for (index_t j = 0; j < n; ++j) {
                        e = e + broadcast<V>(ps_a + j) * vectors::gather<V, L>(dt_b + j, n);
                        e = e + broadcast<V>(ps_b + j) * vectors::gather<V, L>(dt_a + j, n);
                        e = e + broadcast<V>(om + j) * trow[j];
                    }
                }
                // Lanes past L only ever reach the (partial) store, so the
                // loads read a full vector wherever the array goes on.
                const index_t at_ab = i0 + n * a + np * b, at_b = i0 + n * b;
                const bool room_b = at_b + width<V> <= np;
                const V gb = load_over<V>(st.g_dwork + at_b, L, room_b);
                const V d1b = load_over<V>(st.d1 + at_b, L, room_b);
                const V d2ab = load_over<V>(st.d2 + at_ab, L, at_ab + width<V> <= np * p);
                const V carried = (e * dens) / s + gb * d1a;
                const V mixed = ga * d1b + carried;
                store_first<V>(st.out + at_ab, csum * d2ab + mixed, L);
                if (++to_b == n - 1) {
                    to_b = 0;
                    ++from_b;
                }
            }
            if (++to_a == n - 1) {
                to_a = 0;
                ++from_a;
            }
        }
    }

    // dwork(i, a) = G(i, a) dens(i, t) + C(i) d1dens(i, a), over G in place.
    V check{};
    for (index_t a = 0; a < p; ++a) {
        double* w = st.g_dwork + n * a + i0;
        const V v = load_first<V>(w, L) * dens + csum * load_first<V>(st.d1 + n * a + i0, L);
        store_first<V>(w, v, L);
        check = check + (v - v);
    }
    bool finite = true;
    for (int l = 0; l < width<V>; ++l) finite = finite && check[l] == 0.0;
    return finite;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Every block of states of a model of NF states, fused. Returns whether the
// new psi is certainly finite.
template <class V, int NF>
TAVREL_INLINE bool fused_blocks(const Step& st) noexcept {
    constexpr int W = width<V>;
    const index_t n = NF > 0 ? NF : st.n;
    const index_t full = n - n % W, rest = n - full;
    bool finite = true;
    for (index_t i0 = 0; i0 < full; i0 += W) finite = fused_block<V, W, NF>(st, i0) && finite;
    if constexpr (W == 4) {
        if (rest == 3) finite = fused_block<V, 3, NF>(st, full) && finite;
        if (rest == 2) finite = fused_block<V, 2, NF>(st, full) && finite;
    }
    if (rest == 1) finite = fused_block<V, 1, NF>(st, full) && finite;
    return finite;
}

// Every block of states of a model of any size, in three passes: G, the new
// omega (which reads G of every state), the new psi over G. Returns whether
// the new psi is certainly finite.
template <class V>
TAVREL_INLINE bool passes(const Step& st) noexcept {
    constexpr int W = width<V>;
    const index_t full = st.n - st.n % W, rest = st.n - full;
    for (index_t i0 = 0; i0 < full; i0 += W) transition_block<V, W>(st, i0);
    if constexpr (W == 4) {
        if (rest == 3) transition_block<V, 3>(st, full);
        if (rest == 2) transition_block<V, 2>(st, full);
    }
    if (rest == 1) transition_block<V, 1>(st, full);

    if (st.out) second_update_lanes<V>(st);

    bool finite = true;
    for (index_t i0 = 0; i0 < full; i0 += W) finite = first_block<V, W>(st, i0) && finite;
    if constexpr (W == 4) {
        if (rest == 3) finite = first_block<V, 3>(st, full) && finite;
        if (rest == 2) finite = first_block<V, 2>(st, full) && finite;
    }
    if (rest == 1) finite = first_block<V, 1>(st, full) && finite;
    return finite;
}

// Returns whether the new psi is certainly finite.
template <class V>
TAVREL_INLINE bool blocks(const Step& st) noexcept {
    switch (st.n) {
        case 1: return fused_blocks<V, 1>(st);
        case 2: return fused_blocks<V, 2>(st);
        case 3: return fused_blocks<V, 3>(st);
        case 4: return fused_blocks<V, 4>(st);
        default:
            return st.n <= thresholds::deriv_fused_states_max ? fused_blocks<V, 0>(st)
                                                               : passes<V>(st);
    }
}

bool blocks_scalar(const Step& st) noexcept {
    recursion::transition_sums(st.n, st.p, st.tpm, st.dtpm, st.phi, st.psi, st.s, st.g_dwork);
    if (st.out)
        recursion::second_update(st.n, st.p, st.tpm, st.dtpm, st.psi, st.omega, st.csum,
                                 st.g_dwork, st.dens_t, st.d1, st.d2, st.s, st.out);
    recursion::first_update(st.n, st.p, st.csum, st.dens_t, st.d1, st.g_dwork);
    return false;  // the scalar loops skip nothing
}

// How the blocks of one step are formed.
enum class Blocks { scalar, two_lanes, full };

// One pass over the series. `second` is null for the gradient recursion.
// Returns the scale factor formed last (0 when N = 0).
template <class V>
TAVREL_INLINE double run(const DerivativeModel& m, const void* spare, const FirstOrderArrays& f,
                         const SecondOrderArrays* second) noexcept {
    const index_t n = m.n, p = m.p;
    const Matrix<const double> dens{m.dens, n}, mu{m.mu, n};
    // The densities of step t and their derivatives, with the addresses of
    // column, element and slab t. After the first call has zeroed the whole
    // arrays, later steps rewrite only the regression block: nothing else
    // writes to them during the recursion, so the rest still holds zeros.
    const auto densities = [&](index_t t) {
        const double* xdes_t = m.xdes + m.k * n * t;
        if (t == 0) {
            density_first(dens.col(t), mu.col(t), m.y + t, m.miss + t, xdes_t, spare, n, p, m.k,
                          f.d1dens);
            if (second)
                density_second(dens.col(t), mu.col(t), m.y + t, m.miss + t, xdes_t, n, p, m.k,
                               f.d1dens, second->d2dens);
        } else {
            density_first_block(dens.col(t), mu.col(t), m.y + t, m.miss + t, xdes_t, n, p, m.k,
                                f.d1dens);
            if (second)
                density_second_block(dens.col(t), mu.col(t), m.y + t, m.miss + t, xdes_t, n, p,
                                     m.k, f.d1dens, second->d2dens);
        }
    };

    densities(0);
    if (n == 0) {
        f.scale[0] = 0.0;
        for (index_t t = 1; t < m.t_len; ++t) f.scale[t] = 0.0;
        return 0.0;
    }
    recursion::start_first(n, p, m.delta, m.ddelta, dens.col(0), f.d1dens, f.psi);
    if (second)
        recursion::start_second(n, p, m.delta, m.ddelta, m.d2delta, dens.col(0), f.d1dens,
                                second->d2dens, second->omega);
    double s = forward::product_sum(n, m.delta, dens.col(0), f.phi);
    f.scale[0] = s;
    forward::normalise<V>(n, f.phi, s, f.phi);
    if (m.t_len < 2) return s;

    const bool pattern = recursion::holds_pattern(n, p, m.dtpm);
    const Blocks kind = n > thresholds::deriv_lane_states_max ? Blocks::scalar
                        : width<V> > 2 && n <= thresholds::deriv_two_lane_states_max
                            ? Blocks::two_lanes
                            : Blocks::full;
    const bool small = n <= thresholds::deriv_inline_states_max;
    // The rows of tpm across the states, for every block of every step: a
    // row of a block is then one load instead of a gather with stride N.
    double rows[thresholds::deriv_lane_states_max * thresholds::deriv_lane_states_max];
    const index_t ld = (n + 3) / 4 * 4;
    double eye[kEyeLength];
    if (kind != Blocks::scalar) {
        for (index_t d = 0; d < kEyeLength; ++d) eye[d] = d == thresholds::deriv_lane_states_max ? 1.0 : 0.0;
        for (index_t j = 0; j < n; ++j) {
            for (index_t i = 0; i < n; ++i) rows[ld * j + i] = m.tpm[j + n * i];
            for (index_t i = n; i < ld; ++i) rows[ld * j + i] = 0.0;
        }
    }
    // omega of the previous step and the array receiving the new one.
    double* om_old = second ? second->omega : nullptr;
    double* om_new = second ? second->d2work : nullptr;
    // psi of the previous step and the array receiving the new one.
    double* ps_old = f.psi;
    double* ps_new = f.dwork;
    bool psi_finite = recursion::all_finite(n * p, f.psi);
    for (index_t t = 1; t < m.t_len; ++t) {
        densities(t);
        // work = C, the old phi carried through tpm; it is also the forward
        // propagation that weigh() finishes below.
        if (small)
            forward::propagate_inline(n, m.tpm, f.phi, f.work);
        else
            forward::propagate<V>(n, m.tpm, f.phi, f.work);
        const Step st{.n = n,
                      .p = p,
                      .c = transition_params(n),
                      .tpm = m.tpm,
                      .rows = rows,
                      .ld = ld,
                      .eye = eye,
                      .dtpm = m.dtpm,
                      .phi = f.phi,
                      .psi = ps_old,
                      .omega = om_old,
                      .csum = f.work,
                      .dens_t = dens.col(t),
                      .d1 = f.d1dens,
                      .d2 = second ? second->d2dens : nullptr,
                      .s = s,
                      .g_dwork = ps_new,
                      .out = om_new,
                      .sparse_e = pattern && psi_finite,
                      .sparse_b = pattern && recursion::all_finite(n, f.phi)};
        psi_finite = kind == Blocks::full        ? blocks<V>(st)
                     : kind == Blocks::two_lanes ? blocks<vectors::v2>(st)
                                                 : blocks_scalar(st);
        if (second) {
            double* const done = om_new;
            om_new = om_old;
            om_old = done;
        }
        {
            double* const done = ps_new;
            ps_new = ps_old;
            ps_old = done;
        }
        if (small) {
            s = forward::finish_inline(n, dens.col(t), f.work, f.phi);
            f.scale[t] = s;
        } else {
            s = forward::weigh(n, dens.col(t), f.work);
            f.scale[t] = s;
            forward::normalise<V>(n, f.work, s, f.phi);
        }
    }
    // Both psi and dwork, and both omega and d2work, hold the last step's
    // values on return.
    recursion::copy(n * p, ps_old, ps_new);
    if (second) recursion::copy(n * p * p, om_old, om_new);
    return s;
}

}  // namespace

void gradient_recursion(simd::Width w, const DerivativeModel& m, const void* spare,
                        const FirstOrderArrays& f) noexcept {
    simd::on_path(w, [&]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
        run<V>(m, spare, f, nullptr);
    });
}

void curvature_recursion(simd::Width w, const DerivativeModel& m, const void* spare,
                         const FirstOrderArrays& f, const SecondOrderArrays& g, Curvature kind,
                         double* out) noexcept {
    double s = 0.0;
    simd::on_path(w, [&]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
        s = run<V>(m, spare, f, &g);
    });
    recursion::close_matrix(m.n, m.p, f.psi, g.omega, s, kind, out);
}

}  // namespace tavrel
