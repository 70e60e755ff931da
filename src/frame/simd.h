// Vector types shared by the vectorised kernels.
//
// A vector holds W independent outputs (different states, parameters or
// time points), never parts of one sum: every lane performs the operations
// of the scalar loop for its own output, in the same order, so each lane's
// result is the scalar result bit for bit. Sums start from a zero vector,
// keeping the 0 + x of the scalar loop (which turns a -0 first term into +0).
//
// Kernels are templates over the vector type, written with GCC/Clang vector
// extensions, so one source gives both paths: instantiated inside a function
// compiled for AVX2 they use 256-bit registers, otherwise SSE2. Neither
// target enables FMA, and contraction is off in any case.
#pragma once

#include <cstring>

#include "frame/frame.h"

// The 256-bit helpers are always inlined into functions compiled for AVX2,
// so no vector crosses a call boundary and GCC's note on passing them by
// value does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define TAVREL_INLINE inline __attribute__((always_inline))
#define TAVREL_AVX2 __attribute__((target("avx2")))
// For lambdas that take or return vectors: one left out of line would be
// compiled without AVX2 and pass its 256-bit operands through memory.
#define TAVREL_INLINE_LAMBDA __attribute__((always_inline))

namespace tavrel::simd {

using v2 = double __attribute__((vector_size(16)));
using v4 = double __attribute__((vector_size(32)));

// The instruction sets a kernel can be built for; `best()` is the widest the
// running CPU supports (and the operating system enables).
enum class Isa { sse2, avx2 };
inline Isa best() noexcept { return __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::sse2; }

template <class V>
inline constexpr int width = static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
TAVREL_INLINE V splat(double x) noexcept {
    if constexpr (width<V> == 2) {
        return V{x, x};
    } else {
        return V{x, x, x, x};
    }
}

// *p in every lane, as one broadcast load. GCC otherwise tends to load the
// scalar early and spread it with two shuffles on the ports the arithmetic
// needs.
template <class V>
TAVREL_INLINE V broadcast(const double* p) noexcept {
    if constexpr (width<V> == 2) {
        return V{p[0], p[0]};
    } else {
#if defined(__clang__)
        // Clang checks a 256-bit asm operand against the target of this
        // helper rather than its AVX2 caller; it emits the broadcast load for
        // the plain splat anyway.
        return V{p[0], p[0], p[0], p[0]};
#else
        V v;
        __asm__("vbroadcastsd %1, %0" : "=x"(v) : "m"(*p));
        return v;
#endif
    }
}

}  // namespace tavrel::simd
