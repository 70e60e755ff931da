// Scaled forward likelihood.
//
//   time 1:  phi(i) = delta(i) dens(i, 1),  scale(1) = sum_i phi(i),  phi /= scale(1)
//   time t:  work(j) = (sum_i phi(i) tpm(i, j)) dens(j, t),  scale(t) = sum_j work(j),
//            phi = work / scale(t)
//
// prod_t scale(t) = delta' D(1) tpm D(2) ... tpm D(T) 1 for any tpm and delta,
// normalised or not. There is deliberately no underflow guard: the factors are
// always the true sums, and a zero sum yields 0 followed by NaN (the guarded
// variant is afun_).
//
// Small N runs the unrolled register recursion (scalar up to five states,
// to-states in vector lanes up to thresholds::fixed_states_max); larger N
// puts the to-states in vector lanes, reading a transposed copy of tpm up to
// thresholds::rows_states_max states. Intermediate phi and work are not
// stored for small N: only their final contents are visible to the caller.
#include "likelihood/fixed.h"
#include "likelihood/forward.h"
#include "likelihood/lanes.h"
#include "likelihood/likelihood.h"
#include "tavrel.h"

namespace tavrel {

namespace {

template <class V>
TAVREL_INLINE void scaled_forward_lanes(index_t n, index_t t_len, const double* dens,
                                        const double* tpm, const double* delta, double* phi,
                                        double* work, double* scale) noexcept {
    if (n == 0) {
        for (index_t t = 0; t < t_len; ++t) scale[t] = 0.0;
        return;
    }
    const double s1 = forward::product_sum(n, delta, dens, phi);
    scale[0] = s1;
    lanes::divide<V>(n, phi, s1, phi);
    // From six states on the scalar registers run out; the unrolled step
    // then keeps the forward vector in vector registers instead.
    const bool done = n <= thresholds::getl_scalar_states_max && fixed::dispatch(n, [&](auto nc) {
        constexpr int N = decltype(nc)::value;
        fixed::forward<N>(t_len, dens, tpm, phi, work,
                          [&](index_t t, double s, const double* w, double* p) {
                              scale[t] = s;
#pragma GCC unroll 8
                              for (int j = 0; j < N; ++j) p[j] = w[j] / s;
                          });
    });
    if (done) return;
    if (n <= thresholds::rows_states_max) {
        lanes::Rows rows;
        lanes::transpose_rows(n, tpm, rows);
        const auto close = [&]<std::size_t G>(index_t t, double s, const V (&w)[G],
                                                 V (&p)[G]) TAVREL_INLINE_LAMBDA {
            scale[t] = s;
            const V sv = lanes::splat<V>(s);
#pragma GCC unroll 8
            for (std::size_t g = 0; g < G; ++g) p[g] = w[g] / sv;
        };
        const bool unrolled = fixed::dispatch(n, [&](auto nc) {
            fixed::forward_lanes<V, decltype(nc)::value>(t_len, dens, rows, phi, work, close);
        });
        if (unrolled) return;
        for (index_t t = 1; t < t_len; ++t) {
            const double s = lanes::rows_step<V>(rows, phi, dens + n * t, work);
            scale[t] = s;
            lanes::divide<V>(n, work, s, phi);
        }
        return;
    }
    for (index_t t = 1; t < t_len; ++t) {
        const double s = lanes::step<V>(n, tpm, phi, dens + n * t, work);
        scale[t] = s;
        // phi is overwritten only now: the step read all of it above.
        lanes::divide<V>(n, work, s, phi);
    }
}

}  // namespace

void scaled_forward(simd::Width w, index_t n, index_t t_len, const double* dens,
                    const double* tpm, const double* delta, double* phi, double* work,
                    double* scale) noexcept {
    simd::on_path(w, [&]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
        scaled_forward_lanes<V>(n, t_len, dens, tpm, delta, phi, work, scale);
    });
}

}  // namespace tavrel

extern "C" void getl_(const double* dens, const void* /*spare*/, const double* tpm,
                      const double* delta, const int32_t* N, const int32_t* T, double* phi,
                      double* work, double* scale) noexcept {
    const tavrel::index_t t_len = tavrel::extent(*T);
    if (t_len == 0) return;
    tavrel::scaled_forward(tavrel::simd::widest(), tavrel::extent(*N), t_len, dens, tpm, delta, phi, work, scale);
}
