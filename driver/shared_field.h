// Access to the plain fields of the board table that more than one thread reads or
// writes (client threads, the interrupt routine): every such access goes through
// these, so it is atomic. Relaxed unless the caller needs ordering.
//
// The real target is built without floating-point and vector registers (nothing
// promises that the platform saves them for the interrupt thread). A 32-bit x86
// compiler then has no 64-bit atomic load or store of its own: it would move the
// word through an x87 or SSE register, or call a runtime library the images do not
// have. There, 64-bit fields go through lock cmpxchg8b, the one 64-bit atomic
// access of the integer instruction set; it is a full barrier, so it serves every
// order asked for.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorncan {

// True where T needs lock cmpxchg8b: 64 bits wide with no lock-free atomic access
// the compiler can make from general registers alone.
template <typename T>
constexpr bool ThroughCmpxchg8b() {
    return sizeof(T) == 8 && !std::atomic_ref<T>::is_always_lock_free;
}

#if !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_8)
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "64-bit shared fields need a lock-free atomic access or an 8-byte compare-and-swap");
#endif

// The lock cmpxchg8b forms, used where ThroughCmpxchg8b holds (and tested on the host).
namespace detail {

// Returns the field's value before the call; stores `desired` only if it was `expected`.
template <typename T>
inline T Cmpxchg8b(T& field, T expected, T desired) {
    return __sync_val_compare_and_swap(&field, expected, desired);
}

template <typename T>
inline T Load8(T& field) {
    // Swapping 0 for 0 changes nothing and hands back the value, atomically.
    return Cmpxchg8b(field, T{}, T{});
}

template <typename T>
inline void Store8(T& field, T value) {
    // Each failed round means another store to the field landed in between.
    T seen = Load8(field);
    for (;;) {
        const T before = Cmpxchg8b(field, seen, value);
        if (before == seen) {
            return;
        }
        seen = before;
    }
}

template <typename T>
inline bool CompareSwap8(T& field, T& expected, T desired) {
    const T before = Cmpxchg8b(field, expected, desired);
    if (before == expected) {
        return true;
    }
    expected = before;
    return false;
}

// A load or store in the given order: lock cmpxchg8b (a full barrier, so any order)
// where the field needs it, else the atomic access.
template <std::memory_order Order, typename T>
inline T Load(T& field) {
    if constexpr (ThroughCmpxchg8b<T>()) {
        return Load8(field);
    } else {
        return std::atomic_ref<T>(field).load(Order);
    }
}

template <std::memory_order Order, typename T>
inline void Store(T& field, T value) {
    if constexpr (ThroughCmpxchg8b<T>()) {
        Store8(field, value);
    } else {
        std::atomic_ref<T>(field).store(value, Order);
    }
}

}  // namespace detail

template <typename T>
inline T LoadShared(T& field) {
    return detail::Load<std::memory_order_relaxed>(field);
}

template <typename T>
inline void StoreShared(T& field, T value) {
    detail::Store<std::memory_order_relaxed>(field, value);
}

template <typename T>
inline T LoadAcquire(T& field) {
    return detail::Load<std::memory_order_acquire>(field);
}

template <typename T>
inline void StoreRelease(T& field, T value) {
    detail::Store<std::memory_order_release>(field, value);
}

// Compare-and-swap, acquire-release on success and acquire on failure. On failure
// `expected` becomes the field's value.
template <typename T>
inline bool CompareSwapShared(T& field, T& expected, T desired) {
    if constexpr (ThroughCmpxchg8b<T>()) {
        return detail::CompareSwap8(field, expected, desired);
    } else {
        return std::atomic_ref<T>(field).compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                                                 std::memory_order_acquire);
    }
}

// Adds to a counter that several threads add to.
template <typename T>
inline void AddShared(T& field, T amount) {
    static_assert(!ThroughCmpxchg8b<T>(), "counters are 32 bits wide");
    std::atomic_ref<T>(field).fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace vorncan
