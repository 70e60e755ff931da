// Reference forms of the transition estimate and the draws. The generator
// is the Park-Miller minimal standard step on a 64-bit state word of its own,
// updated under a std::mutex: the plain form of a process-wide generator that
// many threads may step at once, as the library's is.
#include "reference.h"

#include <cstddef>
#include <mutex>

namespace tavrel::reference {

namespace {
using idx = std::ptrdiff_t;
idx ext(std::int32_t d) { return d > 0 ? d : 0; }
std::uint64_t state = 1;
std::mutex state_lock;
}  // namespace

// Counts the moves in the 1-based path, then turns counts into probabilities: row by row, or with
// pooled > 0 as one shared row of destination frequencies.
void esttpm(const std::int32_t* path, const std::int32_t* T, const std::int32_t* N,
            double* tpm, const std::int32_t* pooled, double* work) {
    const idx n = ext(*N);
    if (n < 1) return;
    for (idx e = 0; e < n * n; ++e) tpm[e] = 0.0;
    for (idx t = 0; t + 1 < idx{*T}; ++t) {
        const idx i = path[t], j = path[t + 1];
        // A pair with either state outside 1..n is skipped.
        if (i >= 1 && i <= n && j >= 1 && j <= n) tpm[(i - 1) + n * (j - 1)] += 1.0;
    }
    if (*pooled <= 0) {
        for (idx i = 0; i < n; ++i) {
            double s = 0.0;
            for (idx j = 0; j < n; ++j) s = s + tpm[i + n * j];
            // The row sum is complete before the row is overwritten. Counts are whole numbers, so
            // s >= 1 means the state was left at least once; otherwise the row becomes flat.
            for (idx j = 0; j < n; ++j)
                tpm[i + n * j] = s >= 1.0 ? tpm[i + n * j] / s : 1.0 / static_cast<double>(n);
        }
        return;
    }
    double g = 0.0;
    for (idx j = 0; j < n; ++j) {
        work[j] = 0.0;
        for (idx i = 0; i < n; ++i) work[j] = work[j] + tpm[i + n * j];
        g = g + work[j];
    }
    for (idx i = 0; i < n; ++i)
        for (idx j = 0; j < n; ++j) tpm[i + n * j] = work[j] / g;
}

// The control word picks the action: 0 steps the shared state, 1 sets it to a fixed value, and
// others are put through one step, so 2 gives 33614.
std::int32_t rng_next(const std::int32_t* seed) {
    const std::int32_t c = *seed;
    // Held through the return, so the value handed back is the one this call produced.
    const std::lock_guard<std::mutex> hold(state_lock);
    if (c == 0) {
        state = (state * 16807u) % 2147483647u;
    } else if (c == 1) {
        state = 520932930u;
    } else {
        const auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(c));
        state = (wide * 16807u) % 2147483647u;
    }
    return static_cast<std::int32_t>(state);
}

void xrf(const double* prob, const std::int32_t* N, std::int32_t* seed, std::int32_t* choice) {
    // The control word is cleared after use, so later draws step the state instead of restarting
    // it. A result of 33614 gives u = 0.0033614.
    const std::int32_t r = rng_next(seed);
    *seed = 0;
    const double u = static_cast<double>(r % 10000000) / 10000000.0;
    *choice = -1;
    double c = 0.0;
    for (std::int32_t k = 0; k < *N; ++k) {
        c = c + prob[k];
        // Picks the first state whose cumulative sum reaches u, numbered from 1; -1 stays if the
        // total falls short.
        if (c >= u) {
            *choice = k + 1;
            return;
        }
    }
}

void states(const std::int32_t* T, const std::int32_t* N, std::int32_t* seed,
            std::int32_t* path, const double* xi, double* work, std::int32_t* status) {
    const idx n = ext(*N);
    *status = -1;
    // Summing the first xi slice over destinations gives the weights of the starting state.
    for (idx i = 0; i < n; ++i) {
        work[i] = 0.0;
        for (idx j = 0; j < n; ++j) work[i] = work[i] + xi[i + n * j];
    }
    std::int32_t c = 0;
    xrf(work, N, seed, &c);
    if (c == -1) {
        *status = 1;
        return;
    }
    path[0] = c;
    for (idx t = 1; t < idx{*T}; ++t) {
        const idx i = path[t - 1] - 1;
        double s = 0.0;
        for (idx j = 0; j < n; ++j) {
            // Row i of slice t - 1, in xfun's layout, becomes the distribution of the next state
            // once divided by its sum.
            work[j] = xi[i + n * j + n * n * (t - 1)];
            s = s + work[j];
        }
        for (idx j = 0; j < n; ++j) work[j] = work[j] / s;
        xrf(work, N, seed, &c);
        // A failed draw reports its 1-based time and leaves the rest of path unwritten.
        if (c == -1) {
            *status = static_cast<std::int32_t>(t + 1);
            return;
        }
        path[t] = c;
    }
}

}  // namespace tavrel::reference
