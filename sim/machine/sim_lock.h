// The machine lock: recursive (an interrupt routine run inline re-enters the
// machine from inside an access) and cheap when uncontended, which is nearly
// always: one compare-and-swap to take it, one store to give it back.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace sim {

class SimLock {
  public:
    void lock() {
        const uintptr_t me = Self();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        uintptr_t expected = 0;
        for (uint32_t spins = 0; !owner_.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                                               std::memory_order_relaxed);
             ++spins) {
            expected = 0;
            if (spins > 64) {
                std::this_thread::yield();
            }
        }
        depth_ = 1;
    }

    bool try_lock() {
        const uintptr_t me = Self();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return true;
        }
        uintptr_t expected = 0;
        if (!owner_.compare_exchange_strong(expected, me, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            return false;
        }
        depth_ = 1;
        return true;
    }

    void unlock() {
        if (--depth_ == 0) {
            owner_.store(0, std::memory_order_release);
        }
    }

    // Whether the calling thread holds the lock (it is inside the machine).
    bool HeldByMe() const { return owner_.load(std::memory_order_relaxed) == Self(); }

  private:
    // A per-thread token: the address of a thread-local byte.
    static uintptr_t Self() {
        static thread_local const char token = 0;
        return reinterpret_cast<uintptr_t>(&token);
    }

    std::atomic<uintptr_t> owner_{0};
    uint32_t depth_ = 0;  // touched only by the owner
};

}  // namespace sim
