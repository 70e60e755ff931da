// Transition matrix from one state path.
//
//   count(i, j) = #{t < T : path(t) = i, path(t + 1) = j},   i, j in 1..N
//   row-wise:  tpm(i, j) = count(i, j) / sum_j count(i, j), or 1/N for a
//              state that is never left
//   pooled:    tpm(i, j) = into(j) / G, into(j) = sum_i count(i, j),
//              G = sum_j into(j)
//
// A transition with either end outside 1..N counts nowhere. Counts are whole
// numbers far below 2^53, so every sum is exact and only the divisions
// round. G is not guarded: a path without a counted transition gives 0/0 in
// every element of the pooled estimate.
#include <cstring>

#include "frame/simd.h"
#include "frame/thresholds.h"
#include "sampling/sampling.h"
#include "tavrel.h"

namespace tavrel {

namespace {

// A path that stays in one state adds to the same count at every step, and
// each addition then waits for the store of the one before. Four banks of
// counts taken in turn keep those chains apart (for up to 16 states, 8 KiB
// of stack). Their sums are whole numbers, so adding the banks at the end
// gives exactly the counts of one array. Transitions that count nowhere go
// to a spare slot past the n x n cells, without a branch.
constexpr int kBanks = 4;  // the final sum below adds exactly four

void count_in_banks(index_t n, index_t t_len, const std::int32_t* path, double* tpm) noexcept {
    const index_t cells = n * n, slot = cells + 1;
    double bank[static_cast<std::size_t>(
        kBanks * (thresholds::esttpm_bank_states_max * thresholds::esttpm_bank_states_max + 1))];
    for (index_t e = 0; e < kBanks * slot; ++e) bank[e] = 0.0;
    const auto cell = [n, cells](std::int32_t a, std::int32_t b) {
        const index_t from = index_t{a} - 1, to = index_t{b} - 1;
        const bool in = from >= 0 && from < n && to >= 0 && to < n;
        return in ? from + n * to : cells;
    };
    const index_t pairs = t_len > 0 ? t_len - 1 : 0;
    index_t t = 0;
    for (; t + kBanks <= pairs; t += kBanks) {
#pragma GCC unroll 4
        for (int b = 0; b < kBanks; ++b) bank[b * slot + cell(path[t + b], path[t + b + 1])] += 1.0;
    }
    for (int b = 0; t < pairs; ++t, ++b) bank[b * slot + cell(path[t], path[t + 1])] += 1.0;
    for (index_t e = 0; e < cells; ++e)
        tpm[e] = ((bank[e] + bank[slot + e]) + bank[2 * slot + e]) + bank[3 * slot + e];
}

// Row-wise estimate with from-states in vector lanes: the row sums and the
// quotients of W rows at once, one column (contiguous in i) after the other.
// Each lane sums its own row in increasing j and divides by its own sum, as
// the scalar loop does.
template <class V>
TAVREL_INLINE void normalise_rows_lanes(index_t n, double uniform, double* tpm) noexcept {
    constexpr index_t W = simd::width<V>;
    const Matrix<double> m{tpm, n};
    const V one = simd::splat<V>(1.0), flat = simd::splat<V>(uniform);
    index_t i = 0;
    for (; i + W <= n; i += W) {
        V s{};
        for (index_t j = 0; j < n; ++j) {
            V c;
            std::memcpy(&c, &m(i, j), sizeof c);
            s = s + c;
        }
        // s >= 1 rather than s > 0: a single transition out of i is a
        // legitimate estimate (a row of one 1), not an empty row.
        const auto seen = s >= one;
        for (index_t j = 0; j < n; ++j) {
            V c;
            std::memcpy(&c, &m(i, j), sizeof c);
            const V q = seen ? c / s : flat;
            std::memcpy(&m(i, j), &q, sizeof q);
        }
    }
    for (; i < n; ++i) {
        double s = 0.0;
        for (index_t j = 0; j < n; ++j) s += m(i, j);
        if (s >= 1.0) {
            for (index_t j = 0; j < n; ++j) m(i, j) = m(i, j) / s;
        } else {
            for (index_t j = 0; j < n; ++j) m(i, j) = uniform;
        }
    }
}

}  // namespace

void count_transitions(simd::Width w, index_t n, index_t t_len, const std::int32_t* path,
                       bool pooled, double* tpm, double* work) noexcept {
    const Matrix<double> m{tpm, n};
    if (n <= thresholds::esttpm_bank_states_max) {
        count_in_banks(n, t_len, path, tpm);
    } else {
        for (index_t j = 0; j < n; ++j)
            for (index_t i = 0; i < n; ++i) m(i, j) = 0.0;
        for (index_t t = 0; t + 1 < t_len; ++t) {
            const index_t from = index_t{path[t]} - 1;
            const index_t to = index_t{path[t + 1]} - 1;
            if (from >= 0 && from < n && to >= 0 && to < n) m(from, to) += 1.0;
        }
    }

    if (!pooled) {
        // Captured by value: the counting loop above then keeps n and tpm
        // in registers rather than in the closure's stack slots.
        simd::on_path(w, [n, tpm]<class V>(simd::Lanes<V>) TAVREL_INLINE_LAMBDA {
            normalise_rows_lanes<V>(n, 1.0 / static_cast<double>(n), tpm);
        });
        return;
    }

    double total = 0.0;
    for (index_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (index_t i = 0; i < n; ++i) s += m(i, j);
        work[j] = s;
        total += s;
    }
    for (index_t j = 0; j < n; ++j) {
        const double p = work[j] / total;
        for (index_t i = 0; i < n; ++i) m(i, j) = p;
    }
}

}  // namespace tavrel

extern "C" void esttpm_(const int32_t* path, const int32_t* T, const int32_t* N, double* tpm,
                        const int32_t* pooled, double* work) noexcept {
    const tavrel::index_t n = tavrel::extent(*N);
    if (n == 0) return;
    tavrel::count_transitions(tavrel::simd::widest(), n, tavrel::extent(*T), path, *pooled > 0,
                              tpm, work);
}
