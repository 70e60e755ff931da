// Multinomial logits of the transition rows: the matrices at the rows of a
// design, and the M step's statistics of each row's weighted multinomial
// logistic regression. Row i of the matrix at design row z has the logits
// eta_k = z' g_(i, j_k) of its other states j_k (in increasing order), the
// diagonal's logit being 0; the pairs (i, j_k) are numbered row by row, so
// the coefficients of pair p are column p of G (L x N(N - 1)).
#include <cmath>

#include "vary.h"

namespace tavrelvary {

namespace {

// The to-state of the k-th pair of from-state i.
inline index_t to_state(index_t i, index_t k) { return k < i ? k : k + 1; }

// Row i's logits at design row r (of `rows`), into eta (N - 1 doubles).
inline void row_logits(index_t n, index_t rows, index_t L, const double* Z, const double* G,
                       index_t r, index_t i, double* eta) {
    for (index_t k = 0; k + 1 < n; ++k) {
        const double* g = G + L * (i * (n - 1) + k);
        double s = 0.0;
        for (index_t l = 0; l < L; ++l) s += Z[r + rows * l] * g[l];
        eta[k] = s;
    }
}

// The probabilities of row i from its logits (the largest logit, or 0,
// taken out before exponentiating, so none overflows); returns the log of
// the normalising sum 1 + sum_k exp(eta_k).
inline double row_probs(index_t n, index_t i, const double* eta, double* p) {
    double top = 0.0;
    for (index_t k = 0; k + 1 < n; ++k) top = eta[k] > top ? eta[k] : top;
    const double e0 = std::exp(-top);
    double den = e0;
    for (index_t k = 0; k + 1 < n; ++k) {
        const double e = std::exp(eta[k] - top);
        p[to_state(i, k)] = e;
        den += e;
    }
    p[i] = e0;
    for (index_t j = 0; j < n; ++j) p[j] /= den;
    return std::log(den) + top;
}

}  // namespace

void logit_matrices(index_t n, index_t rows, index_t L, const double* Z, const double* G,
                    double* eta, double* p, double* A) {
    for (index_t r = 0; r < rows; ++r) {
        double* slab = A + n * n * r;
        for (index_t i = 0; i < n; ++i) {
            if (n < 2) {
                slab[0] = 1.0;
                continue;
            }
            row_logits(n, rows, L, Z, G, r, i, eta);
            row_probs(n, i, eta, p);
            for (index_t j = 0; j < n; ++j) slab[i + n * j] = p[j];
        }
    }
}

// C: N^2 x rows counts, entry (i, j) of row r at i + N j + N^2 r. With
// w = sum_j C(i, j), each row adds to
//   q     sum_j C(i, j) log p_ij,
//   score C(i, j_k) - w p_ij_k times z, per pair,
//   info  w p_ij_a (1[a = b] - p_ij_b) z z', per pair of pairs of row i,
// the last two when `want` is at least 1 and 2.
void logit_stats(index_t n, index_t rows, index_t L, const double* Z, const double* G,
                 const double* C, int want, double* eta, double* p, double* q,
                 double* score, double* info) {
    const index_t kt = n * (n - 1) * L;
    double qs = 0.0;
    for (index_t r = 0; r < rows; ++r) {
        const double* c = C + n * n * r;
        for (index_t i = 0; i < n && n > 1; ++i) {
            double w = 0.0;
            for (index_t j = 0; j < n; ++j) w += c[i + n * j];
            if (w == 0.0) continue;
            row_logits(n, rows, L, Z, G, r, i, eta);
            const double lden = row_probs(n, i, eta, p);
            qs -= c[i + n * i] * lden;
            for (index_t k = 0; k + 1 < n; ++k) qs += c[i + n * to_state(i, k)] * (eta[k] - lden);
            if (want < 1) continue;
            for (index_t a = 0; a + 1 < n; ++a) {
                const index_t ja = to_state(i, a);
                const index_t pa = (i * (n - 1) + a) * L;
                const double res = c[i + n * ja] - w * p[ja];
                for (index_t l = 0; l < L; ++l) score[pa + l] += res * Z[r + rows * l];
                if (want < 2) continue;
                for (index_t b = 0; b + 1 < n; ++b) {
                    const index_t jb = to_state(i, b);
                    const index_t pb = (i * (n - 1) + b) * L;
                    const double v = w * p[ja] * ((a == b ? 1.0 : 0.0) - p[jb]);
                    for (index_t l2 = 0; l2 < L; ++l2) {
                        const double vz = v * Z[r + rows * l2];
                        for (index_t l1 = 0; l1 < L; ++l1)
                            info[(pa + l1) + kt * (pb + l2)] += vz * Z[r + rows * l1];
                    }
                }
            }
        }
        if ((r & 0xffff) == 0xffff) R_CheckUserInterrupt();
    }
    *q = qs;
}

}  // namespace tavrelvary
