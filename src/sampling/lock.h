// The generator's lock. Its critical section is one multiply and one
// reduction, far shorter than a system call, so a waiter spins on a plain
// load (which leaves the cache line shared until the holder lets go) and
// only yields the processor when the holder seems to have been preempted.
// Taking it costs one atomic exchange and releasing it one ordinary store,
// against two atomic operations and two library calls for std::mutex.
#pragma once

#include <atomic>

namespace tavrel {

class SpinLock {
public:
    constexpr SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // Not recursive: a thread that holds the lock and takes it again waits
    // for itself forever.
    void lock() noexcept {
        while (held_.exchange(1u, std::memory_order_acquire) != 0u) wait();
    }
    void unlock() noexcept { held_.store(0u, std::memory_order_release); }

private:
    void wait() noexcept;  // until the lock looks free; cold, so out of line

    // A word rather than a bool: every target exchanges a word in one
    // instruction, where some (RISC-V) would take a byte exchange from
    // libatomic.
    std::atomic<unsigned> held_{0u};
};

}  // namespace tavrel
