// Typed internal entry points of transition estimation and sampling.
// Extents are already clamped (n >= 0, t_len >= 0).
#pragma once

#include <cstdint>

#include "frame/frame.h"
#include "frame/simd.h"

namespace tavrel {

// Transition matrix counted from path(1..t_len); pooled selects the pooled
// destination distribution instead of the row-wise one. n >= 1. w is the
// vector path (one of simd::supported(); the export passes the widest).
void count_transitions(simd::Width w, index_t n, index_t t_len, const std::int32_t* path,
                       bool pooled, double* tpm, double* work) noexcept;

// A state path drawn from xi-shaped probabilities. Returns -1 for a complete
// (or empty) path, otherwise the time point whose draw reached no category.
std::int32_t draw_path(index_t n, index_t t_len, std::int32_t* seed, std::int32_t* path,
                       const double* xi, double* work) noexcept;

}  // namespace tavrel
