// The library's one source of randomness: a Park-Miller minimal standard
// generator (multiplier 16807, modulus 2^31 - 1) whose state word is shared by
// the whole process and guarded by one lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace tavrel {

// 1 from load until the first draw; afterwards always in 1..2147483646.
extern std::uint64_t rng_state;

// Non-recursive; held only for the single state update inside rng_next.
extern std::mutex rng_lock;

// One step of the generator steered by the control word *seed (read once,
// never written): 0 continues the sequence, 1 restarts the fixed sequence,
// any other value starts a sequence from that value. Returns the new state.
std::int32_t rng_next(const std::int32_t* seed) noexcept;

}  // namespace tavrel
