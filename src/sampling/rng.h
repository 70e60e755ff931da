// Park-Miller minimal standard generator.
//
//   continue:        s <- 16807 s mod (2^31 - 1)
//   control word 1:  s <- 520932930 = 16807 * 123459876 mod (2^31 - 1)
//   control word c:  s <- (16807 * (uint64) c mod 2^64) mod (2^31 - 1)
//
// The third rule sign-extends c, so a negative c wraps modulo 2^64 first;
// since 2^64 = 4 mod (2^31 - 1) the state becomes 16807 c + 4 reduced, e.g.
// c = -1 gives 2147466844. Those exact numbers are what makes a path
// repeatable from its control word, so the wrap is kept as it is.
//
// State 0 is a fixed point of the multiplication: once there, every later
// number would be 0 for the rest of the process. The only way in is a
// control word whose reduction is 0 (2147483647 and -1335740706), and such a
// word restarts the fixed sequence as a control word of 1 does. Every other
// step keeps the state in 1..2147483646, because 16807 has an inverse modulo
// the prime 2^31 - 1.
#pragma once

#include <cstdint>
#include <mutex>

#include "sampling/lock.h"

namespace tavrel {

// 1 from load until the first draw; afterwards always in 1..2147483646.
extern std::uint64_t rng_state;

// Non-recursive; held only for the single state update inside rng_next.
extern SpinLock rng_lock;

namespace generator {

constexpr std::uint64_t kModulus = 2147483647u;
constexpr std::uint64_t kMultiplier = 16807u;
constexpr std::uint64_t kRestart = 520932930u;

// State chosen by a control word other than 0 and 1. It does not depend on
// the current state, so it is worked out before the lock is taken.
constexpr std::uint64_t reseed(std::int32_t c) noexcept {
    const auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(c));
    const std::uint64_t s = (wide * kMultiplier) % kModulus;
    return s == 0 ? kRestart : s;
}

static_assert(reseed(123459876) == kRestart);
static_assert(reseed(-1) == 2147466844u);
static_assert(reseed(2147483647) == kRestart && reseed(-1335740706) == kRestart);

// 16807 s mod (2^31 - 1) for a state s < 2^31 - 1. With x = 16807 s < 2^46
// written as hi 2^31 + lo, 2^31 = 1 modulo 2^31 - 1 gives x = hi + lo, and
// hi + lo < 2 (2^31 - 1), so one conditional subtraction finishes the
// reduction: the same number as the % operator, with no wide division.
constexpr std::uint64_t advance(std::uint64_t s) noexcept {
    const std::uint64_t x = s * kMultiplier;
    const std::uint64_t r = (x & kModulus) + (x >> 31);
    return r >= kModulus ? r - kModulus : r;
}

static_assert(advance(1) == 16807u && advance(16807) == 282475249u);
static_assert(advance(2147483646) == (2147483646u * kMultiplier) % kModulus);
static_assert(advance(0) == 0);

}  // namespace generator

// One step of the generator steered by the control word c: 0 continues the
// sequence, 1 restarts the fixed sequence, any other value starts a sequence
// from that value. Returns the new state. Inline, so a draw pays for the
// lock and nothing else.
inline std::int32_t rng_step(std::int32_t c) noexcept {
    using namespace generator;
    const std::uint64_t chosen = c == 0 ? 0 : c == 1 ? kRestart : reseed(c);
    std::uint64_t s;
    {
        const std::lock_guard<SpinLock> hold(rng_lock);
        s = c == 0 ? advance(rng_state) : chosen;
        rng_state = s;
    }
    return static_cast<std::int32_t>(s);
}

// The same step with the control word read once from *seed, never written.
inline std::int32_t rng_next(const std::int32_t* seed) noexcept { return rng_step(*seed); }

}  // namespace tavrel
