// A state path drawn from pairwise probabilities laid out like xi.
//
//   state 1:  drawn from w(i) = sum_j xi(i, j, 1), the row sums of slab 1
//   state t:  drawn from xi(path(t-1), j, t-1) / sum_j xi(path(t-1), j, t-1)
//
// With the pairwise posteriors of an expectation pass this is the posterior
// chain of the hidden states. The row sums of slab 1 are used unnormalised,
// as the posteriors sum to 1 already; the row sum at later times is not
// guarded, so an all-zero row gives 0/0 and that draw fails. Each time point
// takes one generator number, and only the first sees the caller's control
// word: every draw zeroes it.
//
// An empty series (T < 1) has no element for path(1); it is a complete empty
// path and draws nothing.
#include "sampling/draw.h"
#include "sampling/sampling.h"
#include "tavrel.h"

namespace tavrel {

std::int32_t draw_path(index_t n, index_t t_len, std::int32_t* seed, std::int32_t* path,
                       const double* xi, double* work) noexcept {
    if (t_len == 0) return -1;
    const Cube<const double> x{xi, n, n};

    for (index_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (index_t j = 0; j < n; ++j) s += x(i, j, 0);
        work[i] = s;
    }
    std::int32_t c = categorical_draw(n, work, seed);
    if (c == -1) return 1;
    path[0] = c;

    // Later draws take their weights xi(from, j, t-1) / s straight from xi,
    // dividing only up to the chosen state; work receives the whole row only
    // for the draw made last, which is all it has to hold on return. The
    // weights are the same quotients either way.
    const double* row = nullptr;
    double s = 0.0;
    std::int32_t status = -1;
    for (index_t t = 1; t < t_len; ++t) {
        // path(t-1) came from a successful draw, so it lies in 1..n.
        row = &x(index_t{path[t - 1]} - 1, 0, t - 1);
        s = 0.0;
        for (index_t j = 0; j < n; ++j) s += row[n * j];
        // The first draw has zeroed the control word: continue the sequence.
        const double u = to_uniform(rng_step(0));
        c = first_reaching(n, u, [row, n, s](index_t j) { return row[n * j] / s; });
        if (c == -1) {
            status = static_cast<std::int32_t>(t + 1);
            break;
        }
        path[t] = c;
    }
    if (row)
        for (index_t j = 0; j < n; ++j) work[j] = row[n * j] / s;
    return status;
}

}  // namespace tavrel

extern "C" void states_(const int32_t* T, const int32_t* N, int32_t* seed, int32_t* path,
                        const double* xi, double* work, int32_t* status) noexcept {
    *status = tavrel::draw_path(tavrel::extent(*N), tavrel::extent(*T), seed, path, xi, work);
}
