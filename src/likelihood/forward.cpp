// The shared forward step, with the to-states in vector lanes (see lanes.h);
// each function picks the widest path the CPU supports.
#include "likelihood/forward.h"

#include "likelihood/lanes.h"

namespace tavrel::forward {

namespace {

// Reached only through the lanes::best() check in propagate(), which keeps the four-lane code off
// CPUs without AVX2.
TAVREL_AVX2 void propagate_avx2(index_t n, const double* tpm, const double* prev,
                                double* out) noexcept {
    lanes::propagate<lanes::v4>(n, tpm, prev, out);
}
void propagate_sse2(index_t n, const double* tpm, const double* prev, double* out) noexcept {
    lanes::propagate<lanes::v2>(n, tpm, prev, out);
}

TAVREL_AVX2 void normalise_avx2(index_t n, const double* src, double s, double* dst) noexcept {
    lanes::divide<lanes::v4>(n, src, s, dst);
}
void normalise_sse2(index_t n, const double* src, double s, double* dst) noexcept {
    lanes::divide<lanes::v2>(n, src, s, dst);
}

}  // namespace

// out must not overlap prev, because every block of columns reads all of prev again. For n = 7 the
// v4 path takes columns 0-3, then 4-5 as a v2 pair, then 6 alone.
void propagate(index_t n, const double* tpm, const double* prev, double* out) noexcept {
    if (lanes::best() == lanes::Isa::avx2) {
        propagate_avx2(n, tpm, prev, out);
    } else {
        propagate_sse2(n, tpm, prev, out);
    }
}

double weigh(index_t n, const double* dens, double* work) noexcept {
    lanes::multiply<lanes::v2>(n, work, dens, work);
    double s = 0.0;
    // Summed in scalar order, since adding by lanes would regroup the terms and could change the
    // rounding.
    for (index_t j = 0; j < n; ++j) s += work[j];
    return s;
}

double product_sum(index_t n, const double* a, const double* b, double* out) noexcept {
    lanes::multiply<lanes::v2>(n, a, b, out);
    double s = 0.0;
    for (index_t i = 0; i < n; ++i) s += out[i];
    return s;
}

// dst may be src itself, as each element is read before its slot is written. A zero s is not
// caught: 0/0 gives NaN.
void normalise(index_t n, const double* src, double s, double* dst) noexcept {
    if (lanes::best() == lanes::Isa::avx2) {
        normalise_avx2(n, src, s, dst);
    } else {
        normalise_sse2(n, src, s, dst);
    }
}

}  // namespace tavrel::forward
