// Derivative pattern of the transition matrix.
//
// theta((i-1)(N-1) + j) is tpm(i, j) itself for j < N, and tpm(i, N) is the
// remainder 1 - sum_{j<N} tpm(i, j). tpm is therefore linear in theta: slab p
// of dtpm holds +1 at (i, j) and -1 at (i, N), and the regression slabs are
// zero. Only the 2N(N-1) non-zero entries are written; the zeros are the
// caller's, and the array is neither cleared nor read.
#include "derivatives/derivatives.h"
#include "tavrel.h"

namespace tavrel {

void transition_pattern(index_t n, double* dtpm) noexcept {
    if (n < 2) return;
    const Cube<double> d{dtpm, n, n};
    for (index_t i = 0; i < n; ++i) {
        const index_t p0 = i * (n - 1);
        // Both entries of a slab together: the slabs are N^2 apart, so each
        // costs a cache miss, once rather than twice.
        for (index_t j = 0; j < n - 1; ++j) {
            d(i, j, p0 + j) = 1.0;
            d(i, n - 1, p0 + j) = -1.0;
        }
    }
}

}  // namespace tavrel

extern "C" void derivp_(const void* /*spare*/, const int32_t* N, double* dtpm) noexcept {
    tavrel::transition_pattern(tavrel::extent(*N), dtpm);
}
