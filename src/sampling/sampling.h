// Typed internal entry points of transition estimation and sampling.
// Extents are already clamped (n >= 0, t_len >= 0).
#pragma once

#include <cstdint>

#include "frame/frame.h"
#include "frame/simd.h"

namespace tavrel {

// Transition matrix counted from path(1..t_len); pooled selects the pooled
// destination distribution instead of the row-wise one. n >= 1. The first
// form takes the vector path given (the tests run both), the second the
// widest the CPU supports.
void count_transitions(simd::Isa isa, index_t n, index_t t_len, const std::int32_t* path,
                       bool pooled, double* tpm, double* work) noexcept;
void count_transitions(index_t n, index_t t_len, const std::int32_t* path, bool pooled,
                       double* tpm, double* work) noexcept;

// A state path drawn from xi-shaped probabilities. Returns -1 for a complete
// (or empty) path, otherwise the time point whose draw reached no category.
std::int32_t draw_path(index_t n, index_t t_len, std::int32_t* seed, std::int32_t* path,
                       const double* xi, double* work) noexcept;

}  // namespace tavrel
