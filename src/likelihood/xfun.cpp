// Pairwise posteriors.
//
//   xi(j, k, t-1) = dens(k, t) alpha(j, t-1) beta(k, t) tpm(j, k) / S_t
//
// Each product is rounded left to right in exactly that order, and S_t
// accumulates the N^2 terms row by row: (1,1), (1,2), ..., (1,N), (2,1), ...
// A sum below tol gives the uniform slab 1/N^2.
//
// Up to thresholds::xfun_slab_lanes_states_max states, whole slabs go in
// vector lanes (below).
// Beyond that, the products of one slab are formed with the from-states j
// in vector lanes (contiguous in alpha, tpm and the slab) and stored in the
// slab itself.
// S_t is one long chain of N^2 additions in a fixed order; the slabs are
// independent, so a block of them is summed side by side, one chain per
// slab, and each slab is then divided in place. work receives the products
// of the last step, as if every slab had passed through it.
#include <cstring>
#include <type_traits>

#include "likelihood/lanes.h"
#include "likelihood/likelihood.h"
#include "tavrel.h"

namespace tavrel {

namespace {

inline constexpr index_t block = 8;

// The division pass leaves the slab lanes (see slabs_in_lanes) for state
// counts above thresholds::xfun_slab_division_states_max and up to
// thresholds::xfun_split_states_max. Below, a slab is too small to fill the
// vectors of its own division; above, the pipelined pass keeps the divider
// busier. Up to thresholds::xfun_strided_rows_states_max the summing pass
// reads the rows of tpm in place, with a stride; beyond, from a transposed
// copy in work. Up to thresholds::xfun_slab_lanes_states_max whole slabs go
// in lanes.

// slab(j, k) = ((dens(k, t) alpha(j, t-1)) beta(k, t)) tpm(j, k), divided
// by s when Divide, with the from-states j in lanes: contiguous loads of
// alpha and of a column of tpm, and whole-vector stores into the slab.
template <class V, bool Divide>
TAVREL_INLINE void product_columns(index_t n, const double* from, const double* bt,
                                   const double* dt, const double* tpm, double s,
                                   double* slab) noexcept {
    constexpr index_t W = lanes::width<V>;
    const auto finish = [=]<class U>(U v) TAVREL_INLINE_LAMBDA {
        if constexpr (!Divide) {
            return v;
        } else if constexpr (std::is_same_v<U, double>) {
            return v / s;
        } else {
            return v / lanes::splat<U>(s);
        }
    };
    for (index_t k = 0; k < n; ++k) {
        const V dk = lanes::splat<V>(dt[k]);
        const V bk = lanes::splat<V>(bt[k]);
        const double* column = tpm + n * k;
        double* out = slab + n * k;
        index_t j = 0;
        for (; j + W <= n; j += W)
            lanes::store(out + j, finish(((dk * lanes::load<V>(from + j)) * bk) *
                                         lanes::load<V>(column + j)));
        if constexpr (W == 4) {
            if (j + 2 <= n) {
                using H = lanes::v2;
                lanes::store(out + j, finish(((lanes::splat<H>(dt[k]) * lanes::load<H>(from + j)) *
                                              lanes::splat<H>(bt[k])) *
                                             lanes::load<H>(column + j)));
                j += 2;
            }
        }
        for (; j < n; ++j) {
            double v = dt[k] * from[j];
            v = v * bt[k];
            out[j] = finish(v * column[j]);
        }
    }
}

template <class V>
TAVREL_INLINE void products(index_t n, const double* from, const double* bt, const double* dt,
                            const double* tpm, double* slab) noexcept {
    product_columns<V, false>(n, from, bt, dt, tpm, 1.0, slab);
}

// Up to thresholds::xfun_slab_lanes_states_max states the slabs go in lanes
// instead: lane u of a vector is slab s0 + u, so the W sums S of a block run as one vector chain
// and each is still the row-by-row sum of its own slab. The divisions,
// which bound this routine, become whole-vector divisions (each lane by its
// own S) with no mixing of slabs. The division pass of one block runs in the
// same loop as the summing pass of the next, so the adder chain and the
// divider work side by side; the products are formed again for the
// division, with the same operands in the same order and so the same bits.
template <class V>
struct SlabBlock {
    static constexpr index_t W = lanes::width<V>;
    static constexpr auto kSize =
        static_cast<std::size_t>(thresholds::xfun_slab_lanes_states_max * W);
    alignas(32) double a[kSize];  // alpha(j, t-1), lane u = slab s0 + u
    alignas(32) double b[kSize];  // beta(k, t)
    alignas(32) double d[kSize];  // dens(k, t)
    V s;
    index_t s0 = 0, count = 0;
};

// Gathers the operands of slabs s0 .. s0 + count - 1; spare lanes repeat the
// last slab and are never stored.
template <class V>
TAVREL_INLINE void gather(index_t n, const double* alpha, const double* beta, const double* dens,
                          index_t s0, index_t count, SlabBlock<V>& blk) noexcept {
    constexpr index_t W = lanes::width<V>;
    blk.s0 = s0;
    blk.count = count;
    for (index_t u = 0; u < W; ++u) {
        const index_t t = s0 + (u < count ? u : count - 1) + 1;
        for (index_t j = 0; j < n; ++j) {
            blk.a[static_cast<std::size_t>(j * W + u)] = alpha[j + n * (t - 1)];
            blk.b[static_cast<std::size_t>(j * W + u)] = beta[j + n * t];
            blk.d[static_cast<std::size_t>(j * W + u)] = dens[j + n * t];
        }
    }
}

// One pass over the n x n positions: with Sum, S of `next` in row order
// (row j outer, column k inner); with Div, the quotients of `done` stored in
// its slabs (here the outer index is the column, for contiguous stores).
// The summing pass walks a row of tpm; with Rowwise it reads tpm(j, k) at
// rows[k + n j], a transposed copy that keeps the row contiguous.
template <class V, bool Rowwise, bool Sum, bool Div, bool Guard, bool Full>
TAVREL_INLINE void slab_pass_as(index_t n, const double* tpm, const double* rows, double tol,
                                double uniform, double* xi, SlabBlock<V>& next,
                                const SlabBlock<V>& done) noexcept {
    constexpr index_t W = lanes::width<V>;
    const index_t nn = n * n;
    V s = V{};
    const V guard = lanes::splat<V>(tol);
    const V flat = lanes::splat<V>(uniform);
    for (index_t p = 0; p < n; ++p) {
        const V aj = lanes::load<V>(next.a + p * W);
        const V dk = lanes::load<V>(done.d + p * W);
        const V bk = lanes::load<V>(done.b + p * W);
        double* out = xi + nn * done.s0 + n * p;
        const auto sum = [&](index_t q) TAVREL_INLINE_LAMBDA {
            const V v = ((lanes::load<V>(next.d + q * W) * aj) * lanes::load<V>(next.b + q * W)) *
                        lanes::broadcast<V>(Rowwise ? rows + q + n * p : tpm + p + n * q);
            s = s + v;
        };
        const auto quotient = [&](index_t q) TAVREL_INLINE_LAMBDA {
            const V v = ((dk * lanes::load<V>(done.a + q * W)) * bk) *
                        lanes::broadcast<V>(tpm + q + n * p);
            V z = v / done.s;
            if constexpr (Guard) z = guard > done.s ? flat : z;
            return z;
        };
        index_t q = 0;
        if constexpr (Div && Full) {
            // W consecutive from-states of W slabs: transposed in registers,
            // each slab's W quotients leave in one store instead of W.
            for (; q + W <= n; q += W) {
                V z[static_cast<std::size_t>(W)];
#pragma GCC unroll 4
                for (index_t m = 0; m < W; ++m) {
                    if constexpr (Sum) sum(q + m);
                    z[m] = quotient(q + m);
                }
                lanes::transpose(z);
#pragma GCC unroll 4
                for (index_t u = 0; u < W; ++u) lanes::store(out + nn * u + q, z[u]);
            }
        }
        for (; q < n; ++q) {
            if constexpr (Sum) sum(q);
            if constexpr (Div) {
                const V z = quotient(q);
#pragma GCC unroll 4
                for (index_t u = 0; u < W; ++u)
                    if (u < done.count) out[q + nn * u] = z[u];
            }
        }
    }
    if constexpr (Sum) next.s = s;
}

// The blend of the guarded slabs only where a lane of `done` needs it.
template <class V, bool Rowwise, bool Sum, bool Div>
TAVREL_INLINE void slab_pass(index_t n, const double* tpm, const double* rows, double tol,
                             double uniform, double* xi, SlabBlock<V>& next,
                             const SlabBlock<V>& done) noexcept {
    constexpr index_t W = lanes::width<V>;
    bool guarded = false;
    if constexpr (Div) {
        for (index_t u = 0; u < done.count; ++u) guarded = guarded || tol > done.s[u];
    }
    const bool full = done.count == W;
    if (guarded) {
        if (full) {
            slab_pass_as<V, Rowwise, Sum, Div, true, true>(n, tpm, rows, tol, uniform, xi, next,
                                                           done);
        } else {
            slab_pass_as<V, Rowwise, Sum, Div, true, false>(n, tpm, rows, tol, uniform, xi, next,
                                                            done);
        }
    } else if (full) {
        slab_pass_as<V, Rowwise, Sum, Div, false, true>(n, tpm, rows, tol, uniform, xi, next,
                                                        done);
    } else {
        slab_pass_as<V, Rowwise, Sum, Div, false, false>(n, tpm, rows, tol, uniform, xi, next,
                                                         done);
    }
}

// xi(., ., t-1) = products / S, or the uniform slab when tol > S, for one
// slab. The products are those the summing pass formed, with the same
// operands in the same order.
template <class V>
TAVREL_INLINE void divide_slab(index_t n, const double* from, const double* bt, const double* dt,
                               const double* tpm, double s, double tol, double uniform,
                               double* slab) noexcept {
    if (tol > s) {
        lanes::fill(n * n, uniform, slab);
        return;
    }
    product_columns<V, true>(n, from, bt, dt, tpm, s, slab);
}

template <class V, bool Rowwise>
TAVREL_INLINE void slabs_in_lanes(index_t n, index_t t_len, const double* alpha,
                                  const double* beta, const double* dens, const double* tpm,
                                  double tol, double* work, double* xi) noexcept {
    constexpr index_t W = lanes::width<V>;
    const index_t slabs = t_len - 1;
    const double uniform = 1.0 / static_cast<double>(n * n);
    const index_t nn = n * n;
    SlabBlock<V> blk[2];
    index_t cur = 0;
    // Beyond thresholds::xfun_strided_rows_states_max states a row of tpm
    // spans more cache lines than the summing pass keeps resident, so work holds tpm transposed until
    // the products of the last step overwrite it.
    if constexpr (Rowwise) {
        for (index_t j = 0; j < n; ++j)
            for (index_t k = 0; k < n; ++k) work[k + n * j] = tpm[j + n * k];
    }
    const double* rows = work;
    if (!Rowwise && n > thresholds::xfun_slab_division_states_max && n <= thresholds::xfun_split_states_max) {
        // The sums in slab lanes, then each slab divided with its states in
        // lanes: whole-vector stores instead of one store per element, which
        // at this size is what bounds the pipelined pass.
        for (index_t s0 = 0; s0 < slabs; s0 += W) {
            const index_t count = slabs - s0 < W ? slabs - s0 : W;
            SlabBlock<V>& next = blk[0];
            gather<V>(n, alpha, beta, dens, s0, count, next);
            slab_pass<V, Rowwise, true, false>(n, tpm, rows, tol, uniform, xi, next, next);
            for (index_t u = 0; u < count; ++u) {
                const index_t t = s0 + u + 1;
                divide_slab<V>(n, alpha + n * (t - 1), beta + n * t, dens + n * t, tpm,
                               next.s[u], tol, uniform, xi + nn * (t - 1));
            }
        }
    } else {
        for (index_t s0 = 0; s0 < slabs; s0 += W) {
            const index_t count = slabs - s0 < W ? slabs - s0 : W;
            SlabBlock<V>& next = blk[cur];
            gather<V>(n, alpha, beta, dens, s0, count, next);
            if (s0 == 0) {
                slab_pass<V, Rowwise, true, false>(n, tpm, rows, tol, uniform, xi, next, next);
            } else {
                slab_pass<V, Rowwise, true, true>(n, tpm, rows, tol, uniform, xi, next,
                                                  blk[1 - cur]);
            }
            cur = 1 - cur;
        }
        slab_pass<V, Rowwise, false, true>(n, tpm, rows, tol, uniform, xi, blk[cur],
                                           blk[1 - cur]);
    }
    // work holds the products of the last step.
    const index_t t = t_len - 1;
    for (index_t k = 0; k < n; ++k) {
        for (index_t j = 0; j < n; ++j) {
            double v = dens[k + n * t] * alpha[j + n * (t - 1)];
            v = v * beta[k + n * t];
            work[j + n * k] = v * tpm[j + n * k];
        }
    }
}

template <class V>
TAVREL_INLINE void pair_posteriors_lanes(index_t n, index_t t_len, const double* alpha,
                                         const double* beta, const double* dens,
                                         const double* tpm, double tol, double* work,
                                         double* xi) noexcept {
    if (n == 0 || t_len < 2) return;
    const index_t nn = n * n;
    const double uniform = 1.0 / static_cast<double>(nn);
    const Matrix<const double> a{alpha, n};
    const Matrix<const double> b{beta, n};
    const Matrix<const double> d{dens, n};
    const Cube<double> x{xi, n, n};
    // Slab s = t - 1 describes the step from time s to s + 1 (zero-based).
    const index_t slabs = t_len - 1;
    if (n <= thresholds::xfun_strided_rows_states_max) {
        slabs_in_lanes<V, false>(n, t_len, alpha, beta, dens, tpm, tol, work, xi);
        return;
    }
    if (n <= thresholds::xfun_slab_lanes_states_max) {
        slabs_in_lanes<V, true>(n, t_len, alpha, beta, dens, tpm, tol, work, xi);
        return;
    }
    for (index_t s0 = 0; s0 < slabs; s0 += block) {
        const index_t count = slabs - s0 < block ? slabs - s0 : block;
        for (index_t u = 0; u < count; ++u) {
            const index_t t = s0 + u + 1;
            products<V>(n, a.col(t - 1), b.col(t), d.col(t), tpm, x.slab(t - 1));
        }
        double s[block] = {};
        if (count == block) {
            const double* z = x.slab(s0);
            for (index_t j = 0; j < n; ++j) {
                for (index_t k = 0; k < n; ++k) {
                    const double* e = z + j + n * k;
#pragma GCC unroll 8
                    for (index_t u = 0; u < block; ++u) s[u] += e[u * nn];
                }
            }
        } else {
            for (index_t u = 0; u < count; ++u) {
                const double* z = x.slab(s0 + u);
                for (index_t j = 0; j < n; ++j)
                    for (index_t k = 0; k < n; ++k) s[u] += z[j + n * k];
            }
        }
        if (s0 + count == slabs)
            std::memcpy(work, x.slab(slabs - 1), static_cast<std::size_t>(nn) * sizeof(double));
        for (index_t u = 0; u < count; ++u) {
            double* z = x.slab(s0 + u);
            if (tol > s[u]) {
                lanes::fill(nn, uniform, z);
            } else {
                lanes::divide<V>(nn, z, s[u], z);
            }
        }
    }
}

}  // namespace

void pair_posteriors(simd::Width w, index_t n, index_t t_len, const double* alpha,
                     const double* beta, const double* dens, const double* tpm, double tol,
                     double* work, double* xi) noexcept {
    simd::on_path(w, [&]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
        pair_posteriors_lanes<V>(n, t_len, alpha, beta, dens, tpm, tol, work, xi);
    });
}

}  // namespace tavrel

extern "C" void xfun_(const double* alpha, const double* beta, const double* dens,
                      const double* tpm, const double* tol, const int32_t* T, const int32_t* N,
                      double* work, double* xi) noexcept {
    tavrel::pair_posteriors(tavrel::simd::widest(), tavrel::extent(*N), tavrel::extent(*T), alpha, beta, dens, tpm,
                            *tol, work, xi);
}
