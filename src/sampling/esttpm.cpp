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
#include "sampling/sampling.h"
#include "tavrel.h"

namespace tavrel {

void count_transitions(index_t n, index_t t_len, const std::int32_t* path, bool pooled,
                       double* tpm, double* work) noexcept {
    const Matrix<double> m{tpm, n};
    for (index_t j = 0; j < n; ++j)
        for (index_t i = 0; i < n; ++i) m(i, j) = 0.0;

    for (index_t t = 0; t + 1 < t_len; ++t) {
        const index_t from = index_t{path[t]} - 1;
        const index_t to = index_t{path[t + 1]} - 1;
        if (from >= 0 && from < n && to >= 0 && to < n) m(from, to) += 1.0;
    }

    if (!pooled) {
        const double uniform = 1.0 / static_cast<double>(n);
        for (index_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (index_t j = 0; j < n; ++j) s += m(i, j);
            // s >= 1 rather than s > 0: a single transition out of i is a
            // legitimate estimate (a row of one 1), not an empty row.
            if (s >= 1.0) {
                for (index_t j = 0; j < n; ++j) m(i, j) = m(i, j) / s;
            } else {
                for (index_t j = 0; j < n; ++j) m(i, j) = uniform;
            }
        }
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
    tavrel::count_transitions(n, tavrel::extent(*T), path, *pooled > 0, tpm, work);
}
