// xrf_: one categorical draw (see sampling/draw.h).
#include "sampling/draw.h"
#include "tavrel.h"

extern "C" void xrf_(const double* prob, const int32_t* N, int32_t* seed,
                     int32_t* choice) noexcept {
    const tavrel::index_t n = tavrel::extent(*N);
    *choice = tavrel::categorical_draw(n, prob, seed);
}
