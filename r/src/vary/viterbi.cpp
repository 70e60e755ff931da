// The Viterbi path of one sequence with a transition matrix per step, in log
// space: ld the N x T log densities, lg the N x N x (T - 1) log matrices
// (slab t - 1 for the step into time t), ldelta the log initial
// distribution.
//
//   v_1(i) = ldelta(i) + ld(i, 1)
//   v_t(j) = max_i [v_{t-1}(i) + lg(i, j, t - 1)] + ld(j, t)
//
// The operations and the tie rule are those of the package's R decoder,
// so the two give the same path when every slab is the same matrix: each
// candidate is v_{t-1}(i) + lg(i, j) with the log density added to the
// maximum afterwards, candidates are compared in increasing i with a
// strict >, so the lowest state wins a tie, and the path ends in the first
// maximiser of v_T that is a number (state 1 when none is, as which.max()
// gives).
#include "vary.h"

namespace tavrelvary {

void viterbi(index_t n, index_t t_len, const double* ld, const double* lg,
             const double* ldelta, double* v, double* next, int* back, int* path) {
    if (t_len == 0 || n == 0) return;
    for (index_t i = 0; i < n; ++i) v[i] = ldelta[i] + ld[i];
    const index_t nn = n * n;
    const index_t period = (index_t{1} << 20) / nn > 0 ? (index_t{1} << 20) / nn : 1;
    for (index_t t = 1; t < t_len; ++t) {
        if (t % period == 0) R_CheckUserInterrupt();
        const double* m = lg + nn * (t - 1);
        const double* d = ld + n * t;
        int* arg = back + n * t;
        for (index_t j = 0; j < n; ++j) {
            const double* col = m + n * j;
            double best = v[0] + col[0];
            int at = 0;
            for (index_t i = 1; i < n; ++i) {
                const double cand = v[i] + col[i];
                if (cand > best) {
                    best = cand;
                    at = static_cast<int>(i);
                }
            }
            next[j] = best + d[j];
            arg[j] = at;
        }
        for (index_t j = 0; j < n; ++j) v[j] = next[j];
    }
    int s = 0;
    bool found = false;
    double top = 0.0;
    for (index_t i = 0; i < n; ++i) {
        if (v[i] != v[i]) continue;  // NaN: which.max() passes over it
        if (!found || v[i] > top) {
            top = v[i];
            s = static_cast<int>(i);
            found = true;
        }
    }
    path[t_len - 1] = s + 1;
    for (index_t t = t_len - 1; t >= 1; --t) {
        s = back[s + n * t];
        path[t - 1] = s + 1;
    }
}

}  // namespace tavrelvary
