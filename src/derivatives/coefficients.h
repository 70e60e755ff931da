// The regression block of theta as the density derivatives address it.
#pragma once

#include "frame/frame.h"

namespace tavrel::coefficients {

// Number of regression columns c + 1 .. c + k that lie inside a P-column
// array, c = n(n - 1). With P = n(n - 1) + K this is K; a smaller P would put
// the last columns past the end of the caller's array, so those are dropped
// rather than written out of bounds.
constexpr index_t fitting(index_t n, index_t p, index_t k) noexcept {
    const index_t room = p - transition_params(n);
    return room <= 0 ? 0 : (k < room ? k : room);
}

}  // namespace tavrel::coefficients
