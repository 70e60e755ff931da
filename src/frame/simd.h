// Vector types and the one place where a vector width is chosen.
//
// A vector holds W independent outputs (different states, parameters or
// time points), never parts of one sum: every lane performs the operations
// of the scalar loop for its own output, in the same order, so each lane's
// result is the scalar result bit for bit, whatever the width and whatever
// the machine. Sums start from a zero vector, keeping the 0 + x of the
// scalar loop (which turns a -0 first term into +0).
//
// Kernels are templates over the vector type, written with GCC/Clang vector
// extensions, so one source gives every path. A path is named by its width:
//   two   16-byte vectors: SSE2 on x86-64, NEON on aarch64; elsewhere the
//         compiler lowers them to whatever the target has, down to scalars
//   four  32-byte vectors: x86-64 with AVX2 only
// No path enables FMA, and contraction is off in any case.
//
// Dispatch. An exported routine asks widest() once and hands the width down
// to its typed entry point, which runs its whole body through on_path():
// the body is inlined into a function compiled for that width, and every
// helper it calls is inline, so no part of the call tree asks the CPU again
// or leaves the path's compiled code. The four-wide path also runs two-wide
// vectors where four lanes would be mostly empty: tails of a few elements
// (the forward step's last columns, pairs of states in the density
// derivatives) and the derivative recursions of one or two states. Those
// are the two-wide kernels compiled inside the four-wide function, with the
// bits of every lane unchanged. Tests reach the typed entry points directly
// with any width from supported(), to run each path alone.
#pragma once

#include <cstring>

#include "frame/frame.h"

// Vectors are passed only between always-inline helpers, never across a
// call boundary, so the compilers' notes on their argument-passing ABI do
// not apply (Clang takes the GCC pragma too).
#pragma GCC diagnostic ignored "-Wpsabi"

#define TAVREL_INLINE inline __attribute__((always_inline))
// For lambdas that take or return vectors: one left out of line would be
// compiled for the baseline and pass its operands through memory.
#define TAVREL_INLINE_LAMBDA __attribute__((always_inline))

// The four-wide path exists only where the compiler can target AVX2 for a
// single function; every other target compiles the two-wide path alone.
#if defined(__x86_64__)
#define TAVREL_HAVE_FOUR 1
#define TAVREL_TARGET_FOUR __attribute__((target("avx2")))
#else
#define TAVREL_HAVE_FOUR 0
#endif

namespace tavrel::simd {

using v2 = double __attribute__((vector_size(16)));
using v4 = double __attribute__((vector_size(32)));

template <class V>
inline constexpr int width = static_cast<int>(sizeof(V) / sizeof(double));

// The paths, by the number of doubles in a vector.
enum class Width : int { two = 2, four = 4 };

// The widest path the running CPU supports (and the operating system
// enables: __builtin_cpu_supports checks the saved-state bits too).
inline Width widest() noexcept {
#if TAVREL_HAVE_FOUR
    return __builtin_cpu_supports("avx2") ? Width::four : Width::two;
#else
    return Width::two;
#endif
}

// Every path the running CPU supports, widest first: count entries of w.
struct Widths {
    Width w[2];
    int count;
};
inline Widths supported() noexcept {
    if (widest() == Width::four) return {{Width::four, Width::two}, 2};
    return {{Width::two, Width::two}, 1};
}

// The vector type of a path, as a value a generic lambda can take.
template <class V>
struct Lanes {
    using type = V;
};

namespace detail {
#if TAVREL_HAVE_FOUR
template <class Body>
TAVREL_TARGET_FOUR void on_four(Body& body) noexcept {
    body(Lanes<v4>{});
}
#endif
template <class Body>
void on_two(Body& body) noexcept {
    body(Lanes<v2>{});
}
}  // namespace detail

// Runs body(Lanes<V>{}) with V the vector type of width w, inside a function
// compiled for that path. The body must be an always-inline lambda (see
// TAVREL_INLINE_LAMBDA) and call only inline helpers, so that all of it is
// compiled for the path. w must come from widest() or supported().
template <class Body>
TAVREL_INLINE void on_path(Width w, Body body) noexcept {
#if TAVREL_HAVE_FOUR
    if (w == Width::four) {
        detail::on_four(body);
        return;
    }
#endif
    static_cast<void>(w);
    detail::on_two(body);
}

template <class V>
TAVREL_INLINE V splat(double x) noexcept {
    if constexpr (width<V> == 2) {
        return V{x, x};
    } else {
        return V{x, x, x, x};
    }
}

// The first `count` elements of p in the lowest lanes, zeros beyond (all
// lanes when count >= W); nothing past p[count - 1] is read. With a count
// known at compile time it is one vector load, or a few scalar ones.
template <class V>
TAVREL_INLINE V load_first(const double* p, index_t count) noexcept {
    V v{};
    if (count >= width<V>) {
        std::memcpy(&v, p, sizeof v);
    } else {
#pragma GCC unroll 4
        for (index_t l = 0; l < count; ++l) v[l] = p[l];
    }
    return v;
}

// *p in every lane, as one broadcast load. GCC otherwise tends to load the
// scalar early and spread it with two shuffles on the ports the arithmetic
// needs.
template <class V>
TAVREL_INLINE V broadcast(const double* p) noexcept {
    if constexpr (width<V> == 2) {
        return V{p[0], p[0]};
    } else {
#if TAVREL_HAVE_FOUR && !defined(__clang__)
        V v;
        __asm__("vbroadcastsd %1, %0" : "=x"(v) : "m"(*p));
        return v;
#else
        // Clang checks a 256-bit asm operand against the target of this
        // helper rather than its AVX2 caller; it emits the broadcast load
        // for the plain splat anyway.
        return V{p[0], p[0], p[0], p[0]};
#endif
    }
}

}  // namespace tavrel::simd
