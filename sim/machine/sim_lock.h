// The machine lock: recursive (an interrupt routine run inline re-enters the
// machine from inside an access) and cheap when uncontended, which is nearly
// always: one compare-and-swap to take it, one store to give it back.
//
// A thread that drives the machine for a long stretch (a process's main thread) may
// keep the lock between its sections: it then takes and gives it back with plain
// loads and stores, no atomic read-modify-write per register access. Any other thread
// that wants the lock says so, and the keeper lets it go at the end of its current
// section. A keeper must stop keeping before it blocks on anything another thread
// would have to do under this lock. Accesses a keeper makes with no section at all (a
// status poll repeating one read, while nothing changes) are counted in the lock alone
// and settled when its next section begins.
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
            if (depth_++ == 0) {
                BeginKeptSection();
            }
            return;
        }
        uintptr_t expected = 0;
        // With a thread already waiting, queue behind it instead of taking the lock
        // again at once: a thread that gives the lock back and takes it straight
        // again would otherwise keep a waiter out for good on a single host core,
        // where the waiter never runs at the moment the lock is free.
        const bool queued = waiting_.load(std::memory_order_relaxed) != 0;
        if (queued || !owner_.compare_exchange_strong(expected, me, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
            // Held: a keeper lets go at the end of its section once it sees a waiter.
            waiting_.fetch_add(1, std::memory_order_relaxed);
            if (queued) {
                std::this_thread::yield();
            }
            for (uint32_t spins = 0;; ++spins) {
                expected = 0;
                if (owner_.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    break;
                }
                if (spins > 64) {
                    std::this_thread::yield();
                }
            }
            waiting_.fetch_sub(1, std::memory_order_relaxed);
        }
        depth_ = 1;
        BeginSection();
    }

    bool try_lock() {
        const uintptr_t me = Self();
        if (owner_.load(std::memory_order_relaxed) == me) {
            if (depth_++ == 0) {
                BeginKeptSection();
            }
            return true;
        }
        uintptr_t expected = 0;
        if (!owner_.compare_exchange_strong(expected, me, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
            return false;
        }
        depth_ = 1;
        BeginSection();
        return true;
    }

    void unlock() {
        if (--depth_ != 0) {
            return;
        }
        if (keeper_ == owner_.load(std::memory_order_relaxed) &&
            waiting_.load(std::memory_order_relaxed) == 0) {
            idleKeeper_.store(keeper_, std::memory_order_relaxed);
            return;  // kept until the keeper's next section
        }
        owner_.store(0, std::memory_order_release);
    }

    // The calling thread keeps the lock between its sections from now on.
    void StartKeeping() {
        lock();
        keeper_ = Self();
        unlock();
    }

    // The calling thread gives the lock back after each section again, and now.
    void StopKeeping() {
        lock();
        if (keeper_ == Self()) {
            keeper_ = 0;
        }
        unlock();
    }

    // ---- For a keeper's accesses that need no section of their own -----------------
    // Whether the calling thread keeps the lock and is outside any section: what it
    // reads then is as its last section left it, unless a section began since.
    bool KeptIdleHere() const { return idleKeeper_.load(std::memory_order_relaxed) == Self(); }
    // Sections begun so far (and changes marked): equal counts, nothing changed.
    uint64_t Sections() const { return sections_; }
    // Marks a change made inside a section, after it began.
    void MarkChange() {
        ++sections_;
        allowed_ = 0;
    }
    // Accesses outside any section: inside a section, the owner may allow the keeper to
    // make up to `accesses` - 1 of them from the end of this section on, until a section
    // begins or a change is marked. They are counted only here, and the lock hands the
    // count to the settle function (OnSettle) when the keeper's next section begins,
    // before anything else runs under the lock. A keeper gives the lock away only at the
    // end of a section, so no other thread ever finds any unsettled.
    void AllowUnsectioned(uint64_t accesses) { allowed_ = accesses; }
    // The calling keeper, idle (KeptIdleHere), makes one access outside any section if
    // it is allowed, and counts it; false: the access needs a section.
    bool TakeUnsectioned() {
        const uint64_t made = unsectioned_ + 1;
        if (made >= allowed_) {
            return false;
        }
        unsectioned_ = made;
        return true;
    }
    // TakeUnsectioned for up to `accesses` at once (an executor that knows its code
    // repeats one access that many times): how many it took.
    uint64_t TakeUnsectionedUpTo(uint64_t accesses) {
        const uint64_t room = allowed_ > unsectioned_ + 1 ? allowed_ - 1 - unsectioned_ : 0;
        const uint64_t taken = room < accesses ? room : accesses;
        unsectioned_ += taken;
        return taken;
    }
    // Whether accesses outside any section are allowed now (TakeUnsectioned failed:
    // the allowance is used up, and the next access is the last it covered).
    bool UnsectionedAllowed() const { return allowed_ != 0; }
    uint64_t& Unsectioned() { return unsectioned_; }
    using Settle = void (*)(void* context, uint64_t accesses);
    void OnSettle(Settle settle, void* context) {
        settle_ = settle;
        settleContext_ = context;
    }
    // Whether another thread waits for the lock, or attention was asked for.
    bool Wanted() const { return waiting_.load(std::memory_order_relaxed) != 0; }
    // From now on the lock counts as wanted: a keeper gives it back after every section
    // and takes no access past its checks (a process was asked to stop).
    void AskAttention() { waiting_.fetch_add(1, std::memory_order_relaxed); }

    // Gives the host core to another thread; a keeper lets the lock go meanwhile, so
    // the thread that gets the core can take it.
    void YieldCore() {
        lock();
        const bool kept = keeper_ == Self();
        if (kept) {
            keeper_ = 0;
        }
        unlock();
        std::this_thread::yield();
        if (kept) {
            StartKeeping();
        }
    }

    // Whether the calling thread is inside a section of the lock (inside the machine);
    // a keeper between its sections is not.
    bool HeldByMe() const { return owner_.load(std::memory_order_relaxed) == Self() && depth_ != 0; }

  private:
    // The keeper begins a section: it is no longer idle, and what it did outside any
    // section is settled first.
    void BeginKeptSection() {
        BeginSection();
        idleKeeper_.store(0, std::memory_order_relaxed);
        if (unsectioned_ != 0) [[unlikely]] {
            SettleUnsectioned();
        }
    }
    void BeginSection() {
        ++sections_;
        allowed_ = 0;
    }
    [[gnu::noinline]] void SettleUnsectioned() {
        const uint64_t accesses = unsectioned_;
        unsectioned_ = 0;
        if (settle_ != nullptr) {
            settle_(settleContext_, accesses);
        }
    }

    // A per-thread token: the thread pointer, which no two live threads share and no
    // thread has as 0. Reading it is one load, with no address to look up first.
    static uintptr_t Self() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

    std::atomic<uintptr_t> owner_{0};
    std::atomic<uint32_t> waiting_{0};  // threads spinning to take the lock
    // The keeper while it keeps the lock outside any section, else 0: written by the
    // owner only; KeptIdleHere reads it, and only the keeper can find itself there.
    std::atomic<uintptr_t> idleKeeper_{0};
    uint32_t depth_ = 0;     // touched only by the owner
    uintptr_t keeper_ = 0;   // the thread that keeps the lock; touched only by the owner
    uint64_t sections_ = 0;  // touched only by the owner
    uint64_t allowed_ = 0;   // AllowUnsectioned; touched only by the owner
    // Touched only by the keeper. On a cache line of its own: a polling keeper stores it
    // on every read, and a store to the line its next read's checks load from made
    // each read slower by a sixth.
    alignas(64) uint64_t unsectioned_ = 0;
    Settle settle_ = nullptr;
    void* settleContext_ = nullptr;
};

}  // namespace sim
