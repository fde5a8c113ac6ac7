// The machine lock, under which every register access and every change of the
// machine's state runs. It is recursive (an interrupt routine run inline re-enters the
// machine from inside an access) and cheap when uncontended, which is nearly always:
// one compare-and-swap to take it, one store to give it back. A stretch run holding it
// (from the outermost lock() to its unlock()) is a section.
//
// Its rules, each held by the check or test named with it:
//
// 1. Who keeps it. A thread that drives the machine for a long stretch (a process's
//    main thread, a benchmark's loop, an emulating processor) may keep the lock between
//    its sections (StartKeeping): it then begins and ends its sections with plain loads
//    and stores, no atomic read-modify-write per register access. One thread keeps it
//    at a time, the last to call StartKeeping, until it calls StopKeeping. Any other
//    thread that wants the lock says so (Wanted), and the keeper gives it up at the end
//    of its current section; it takes it back at its next section as any thread does.
//    Held by MachineLockTest.AnotherThreadTakesTheLockFromAKeeperAtItsNextSection.
//
// 2. Accesses without a section. Between its sections the keeper may make accesses
//    that need no section at all (a status poll repeating one pure read while nothing
//    changes), as many as its last section allowed (AllowAccessesWithoutSection), until
//    a section begins or a change is marked. They are counted in the lock alone and
//    handed to the settle function (OnSettle) when the keeper's next section begins,
//    before anything else runs under the lock. The keeper gives the lock away only at
//    the end of a section, so no other thread ever finds any of them unsettled.
//    Held by the assertion in unlock(), RepeatedReadTest and
//    MachineLockTest.AnotherThreadFindsTheKeepersPollsSettled.
//
// 3. A keeper stops keeping before it blocks on anything another thread would have to
//    do under this lock (waiting for a process, joining a thread, waiting for a
//    condition): the other thread would wait for the end of a section that never comes.
//    Held by CheckNotKeptHere before every such wait in the machine, which stops the
//    program with this rule's words (MachineLockTest.AKeeperThatWaitsForAProcessIsStopped).
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sim {

class SimLock {
  public:
    void lock() {
        const uintptr_t me = Self();
        if (owner_.load(std::memory_order_relaxed) == me) {
            if (depth_++ == 0) {
                BeginKeepersSection();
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
                BeginKeepersSection();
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
        const uintptr_t keeper = keeper_.load(std::memory_order_relaxed);
        if (keeper == owner_.load(std::memory_order_relaxed) &&
            waiting_.load(std::memory_order_relaxed) == 0) {
            keeperBetweenSections_.store(keeper, std::memory_order_relaxed);
            return;  // kept until the keeper's next section
        }
        assert(withoutSection_ == 0 &&
               "accesses without a section are settled before the lock is given away");
        owner_.store(0, std::memory_order_release);
    }

    // The calling thread keeps the lock between its sections from now on.
    void StartKeeping() {
        lock();
        keeper_.store(Self(), std::memory_order_relaxed);
        unlock();
    }

    // The calling thread gives the lock back after each section again, and now.
    void StopKeeping() {
        lock();
        if (keeper_.load(std::memory_order_relaxed) == Self()) {
            keeper_.store(0, std::memory_order_relaxed);
        }
        unlock();
    }

    // Rule 3: called before the machine blocks the calling thread on something another
    // thread does under this lock; a keeper that gets here stops the program.
    void CheckNotKeptHere(const char* wait) const {
        if (keeper_.load(std::memory_order_relaxed) == Self()) [[unlikely]] {
            std::fprintf(stderr,
                         "vorncan-sim: %s while keeping the machine lock; a keeper stops keeping "
                         "before it blocks\n",
                         wait);
            std::abort();
        }
    }

    // ---- For a keeper's accesses that need no section of their own -----------------
    // Whether the calling thread keeps the lock and is between its sections: what it
    // reads then is as its last section left it, unless a section began since.
    bool CallerKeepsBetweenSections() const {
        return keeperBetweenSections_.load(std::memory_order_relaxed) == Self();
    }
    // Advances at every section begun and every change marked: between two equal
    // readings, nothing under the lock changed.
    uint64_t Epoch() const { return epoch_; }
    // Marks a change made inside a section, after it began.
    void MarkChange() {
        ++epoch_;
        allowed_ = 0;
    }
    // Inside a section: allows the keeper up to `accesses` - 1 accesses without a
    // section from the end of this section on, until a section begins or a change is
    // marked (rule 2).
    void AllowAccessesWithoutSection(uint64_t accesses) { allowed_ = accesses; }
    // The calling keeper, between its sections, makes one access without a section if
    // it is allowed, and counts it; false: the access needs a section.
    bool TryAccessWithoutSection() {
        const uint64_t made = withoutSection_ + 1;
        if (made >= allowed_) {
            return false;
        }
        withoutSection_ = made;
        return true;
    }
    // TryAccessWithoutSection for up to `accesses` at once (an executor that knows its
    // code repeats one access that many times): how many it took.
    uint64_t TakeAccessesWithoutSection(uint64_t accesses) {
        const uint64_t room = allowed_ > withoutSection_ + 1 ? allowed_ - 1 - withoutSection_ : 0;
        const uint64_t taken = room < accesses ? room : accesses;
        withoutSection_ += taken;
        return taken;
    }
    // Whether accesses without a section are allowed now (TryAccessWithoutSection
    // failed: the allowance is used up, and the next access is the last it covered).
    bool AccessesWithoutSectionAllowed() const { return allowed_ != 0; }
    // The keeper's count of them since its last section.
    uint64_t& AccessesWithoutSection() { return withoutSection_; }
    using Settle = void (*)(void* context, uint64_t accesses);
    void OnSettle(Settle settle, void* context) {
        settle_ = settle;
        settleContext_ = context;
    }
    // Whether another thread waits for the lock, or the lock was marked wanted for good.
    bool Wanted() const { return waiting_.load(std::memory_order_relaxed) != 0; }
    // From now on the lock counts as wanted: a keeper gives it back after every section
    // and takes no access past its checks (a process was asked to stop).
    void MarkWantedForGood() { waiting_.fetch_add(1, std::memory_order_relaxed); }

    // Gives the host core to another thread; a keeper lets the lock go meanwhile, so
    // the thread that gets the core can take it.
    void YieldCore() {
        lock();
        const bool kept = keeper_.load(std::memory_order_relaxed) == Self();
        if (kept) {
            keeper_.store(0, std::memory_order_relaxed);
        }
        unlock();
        std::this_thread::yield();
        if (kept) {
            StartKeeping();
        }
    }

    // ---- The keeper's own sections -------------------------------------------------
    // A section begun and ended by the keeper while it keeps the lock between its
    // sections and no one waits for it (CallerKeepsBetweenSections, not Wanted): the
    // same section lock() and unlock() would make, without finding out first who owns
    // the lock (the caller does) or whether it keeps it (it does).
    class KeptSection {
      public:
        explicit KeptSection(SimLock& lock) : lock_(lock) { lock_.BeginKeptSection(); }
        ~KeptSection() { lock_.EndKeptSection(); }
        KeptSection(const KeptSection&) = delete;
        KeptSection& operator=(const KeptSection&) = delete;

      private:
        SimLock& lock_;
    };

    // Whether the calling thread is inside a section (inside the machine); a keeper
    // between its sections is not.
    bool CallerInSection() const { return owner_.load(std::memory_order_relaxed) == Self() && depth_ != 0; }

  private:
    void BeginKeptSection() {
        assert(depth_ == 0 && CallerKeepsBetweenSections());
        depth_ = 1;
        BeginKeepersSection();
    }
    void EndKeptSection() {
        assert(depth_ == 1 && keeper_.load(std::memory_order_relaxed) == Self());
        depth_ = 0;
        if (waiting_.load(std::memory_order_relaxed) == 0) [[likely]] {
            keeperBetweenSections_.store(Self(), std::memory_order_relaxed);
            return;
        }
        assert(withoutSection_ == 0 &&
               "accesses without a section are settled before the lock is given away");
        owner_.store(0, std::memory_order_release);
    }

    // The keeper begins a section: it is no longer between sections, and what it did
    // without a section is settled first.
    void BeginKeepersSection() {
        BeginSection();
        keeperBetweenSections_.store(0, std::memory_order_relaxed);
        if (withoutSection_ != 0) [[unlikely]] {
            SettleAccessesWithoutSection();
        }
    }
    void BeginSection() {
        ++epoch_;
        allowed_ = 0;
    }
    [[gnu::noinline]] void SettleAccessesWithoutSection() {
        const uint64_t accesses = withoutSection_;
        withoutSection_ = 0;
        if (settle_ != nullptr) {
            settle_(settleContext_, accesses);
        }
    }

    // A per-thread token: the thread pointer, which no two live threads share and no
    // thread has as 0. Reading it is one load, with no address to look up first.
    static uintptr_t Self() { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

    std::atomic<uintptr_t> owner_{0};
    std::atomic<uint32_t> waiting_{0};  // threads spinning to take the lock
    // The keeper while it keeps the lock between its sections, else 0: written by the
    // owner only; CallerKeepsBetweenSections reads it, and only the keeper can find
    // itself there.
    std::atomic<uintptr_t> keeperBetweenSections_{0};
    uint32_t depth_ = 0;  // touched only by the owner
    // The thread that keeps the lock: written by the owner only; CheckNotKeptHere reads
    // it from any thread, and only the keeper can find itself there.
    std::atomic<uintptr_t> keeper_{0};
    uint64_t epoch_ = 0;    // touched only by the owner
    uint64_t allowed_ = 0;  // AllowAccessesWithoutSection; touched only by the owner
    // Touched only by the keeper. On a cache line of its own: a polling keeper stores it
    // on every read, next to nothing its next read's checks load.
    alignas(64) uint64_t withoutSection_ = 0;
    Settle settle_ = nullptr;
    void* settleContext_ = nullptr;
};

}  // namespace sim
