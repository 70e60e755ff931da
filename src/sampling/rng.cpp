// The generator's process-wide state and lock, and the lock's slow path.
#include "sampling/rng.h"

#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tavrel {

// Constant-initialised, so both exist before any code of the library runs
// and no static-initialisation order can reach them unset.
constinit std::uint64_t rng_state = 1;
constinit SpinLock rng_lock;

void SpinLock::wait() noexcept {
    for (int spins = 0; held_.load(std::memory_order_relaxed) != 0u; ++spins) {
        if (spins < 128) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace tavrel
