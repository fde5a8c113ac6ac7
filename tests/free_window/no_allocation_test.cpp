// The paths a received frame takes, and the send, allocate nothing and take no lock:
// every call of the C allocation and lock functions and of the global operator new made
// on this thread inside a counted stretch is counted, and a stretch of a driver operation
// must count none. The driver runs over plain memory windows, so whatever is counted is
// its own.
//
// Unsanitized, allocations are counted by the C functions' wrappers and by a replaced
// global operator new. A sanitizer's runtime brings its own allocator and operator new
// (which a replacement would clash with at link time), and calls a hook on every
// allocation it makes, whichever function asked for it: under a sanitizer that hook
// counts allocations and the wrappers count only locks.
#include <gtest/gtest.h>

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "bench/free_window/free_window.h"
#include "driver/board_table.h"
#include "driver/rx_ring.h"
#include "tests/case_name.h"
#include "vorncan/vorncan.h"

namespace {

thread_local bool counting = false;
thread_local uint64_t allocations = 0;
thread_local uint64_t locks = 0;

void CountAllocation() {
    if (counting) {
        ++allocations;
    }
}
#if VORNCAN_SANITIZED
// The sanitizer's hook counts every allocation, the C functions' included.
void CountWrappedAllocation() {}
#else
void CountWrappedAllocation() {
    CountAllocation();
}
#endif
void CountLock() {
    if (counting) {
        ++locks;
    }
}

}  // namespace

// ---- Hooks ------------------------------------------------------------------------------

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void** block, size_t alignment, size_t size);
int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
int __real_pthread_mutex_trylock(pthread_mutex_t* mutex);
int __real_pthread_spin_lock(pthread_spinlock_t* lock);
int __real_pthread_rwlock_rdlock(pthread_rwlock_t* lock);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t* lock);
int __real_sem_wait(sem_t* semaphore);

void* __wrap_malloc(size_t size);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* block, size_t size);
void* __wrap_aligned_alloc(size_t alignment, size_t size);
int __wrap_posix_memalign(void** block, size_t alignment, size_t size);
int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex);
int __wrap_pthread_mutex_trylock(pthread_mutex_t* mutex);
int __wrap_pthread_spin_lock(pthread_spinlock_t* lock);
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* lock);
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* lock);
int __wrap_sem_wait(sem_t* semaphore);

void* __wrap_malloc(size_t size) {
    CountWrappedAllocation();
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    CountWrappedAllocation();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* block, size_t size) {
    CountWrappedAllocation();
    return __real_realloc(block, size);
}
void* __wrap_aligned_alloc(size_t alignment, size_t size) {
    CountWrappedAllocation();
    return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** block, size_t alignment, size_t size) {
    CountWrappedAllocation();
    return __real_posix_memalign(block, alignment, size);
}
int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
    CountLock();
    return __real_pthread_mutex_lock(mutex);
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t* mutex) {
    CountLock();
    return __real_pthread_mutex_trylock(mutex);
}
int __wrap_pthread_spin_lock(pthread_spinlock_t* lock) {
    CountLock();
    return __real_pthread_spin_lock(lock);
}
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    CountLock();
    return __real_pthread_rwlock_rdlock(lock);
}
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    CountLock();
    return __real_pthread_rwlock_wrlock(lock);
}
int __wrap_sem_wait(sem_t* semaphore) {
    CountLock();
    return __real_sem_wait(semaphore);
}
}

#if VORNCAN_SANITIZED
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void AllocationHook(const volatile void* /*block*/, size_t /*size*/) {
    CountAllocation();
}
void ReleaseHook(const volatile void* /*block*/) {}
// Installed before main, while the process has one thread.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(AllocationHook, ReleaseHook);
}  // namespace
#else
// Every form of the global operator new ends in one of these two, every delete in this.
namespace {
[[gnu::noinline]] void ReleaseBlock(void* block) noexcept {
    std::free(block);
}
}  // namespace
void* operator new(size_t size) {
    CountAllocation();
    if (void* block = __real_malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new(size_t size, std::align_val_t alignment) {
    CountAllocation();
    void* block = nullptr;
    if (__real_posix_memalign(&block, static_cast<size_t>(alignment), size == 0 ? 1 : size) != 0) {
        throw std::bad_alloc();
    }
    return block;
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void operator delete(void* block) noexcept {
    ReleaseBlock(block);
}
void operator delete(void* block, size_t /*size*/) noexcept {
    ReleaseBlock(block);
}
void operator delete(void* block, std::align_val_t /*alignment*/) noexcept {
    ReleaseBlock(block);
}
void operator delete(void* block, size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
    ReleaseBlock(block);
}
void operator delete[](void* block) noexcept {
    ReleaseBlock(block);
}
void operator delete[](void* block, size_t /*size*/) noexcept {
    ReleaseBlock(block);
}
void operator delete[](void* block, std::align_val_t /*alignment*/) noexcept {
    ReleaseBlock(block);
}
void operator delete[](void* block, size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
    ReleaseBlock(block);
}
#endif

namespace vorntest {
namespace {

struct Counted {
    uint64_t allocations;
    uint64_t locks;
};

template <typename Body>
Counted Count(Body body) {
    allocations = 0;
    locks = 0;
    counting = true;
    body();
    counting = false;
    return Counted{allocations, locks};
}

constexpr uint32_t Rounds = 2000;  // more than a ring holds: the paths wrap and drop too
constexpr uint32_t Ports = 4;

// The hooks see what they are there to see; without this the checks below could pass
// for hooks that never run.
TEST(NoAllocationHooks, CountAllocationsAndLocksMadeInsideAStretch) {
#if VORNCAN_SANITIZED
    ASSERT_NE(hooksInstalled, 0) << "the sanitizer's allocation hook was not installed";
#endif
    std::mutex mutex;
    const Counted counted = Count([&mutex] {
        int* volatile number = new int(7);
        delete number;
        void* volatile block = std::malloc(16);
        std::free(block);
        const std::lock_guard lock(mutex);
    });
    EXPECT_EQ(counted.allocations, 2U);
    EXPECT_EQ(counted.locks, 1U);
}

struct Case {
    const char* name;
    void (*prepare)();
    bool (*operation)();  // true when it did its work (a frame moved)
};

void PrepareRing() {
    freewin::SetUpBoards(1, Ports);
    freewin::SetClockStep(1300);
    for (uint32_t p = 1; p <= Ports; ++p) {
        freewin::PutFrame(0, p, p % 2 == 0, false, 8);
        freewin::FillRing(0, p);
    }
}

void PreparePolled() {
    PrepareRing();
    for (uint32_t p = 1; p <= Ports; ++p) {
        vorncan::boardTable.entries[0].rxIrqEnabled[p] = 0;
        freewin::EmptyRing(0, p);
    }
}

void PrepareEmptyRings() {
    PrepareRing();
    for (uint32_t p = 1; p <= Ports; ++p) {
        freewin::EmptyRing(0, p);
    }
}

// From empty rings: the first 999 pushes are ordinary ones, the rest drop the oldest.
bool RoutineCall() {
    vorncan::BoardEntry& entry = vorncan::boardTable.entries[0];
    uint64_t before[Ports + 1];
    for (uint32_t p = 1; p <= Ports; ++p) {
        before[p] = entry.ringPos[p];
    }
    vorncan::BoardIsr(&entry.boardNo);
    // Every push moves the ring's position word on (its tag at least).
    for (uint32_t p = 1; p <= Ports; ++p) {
        if (entry.ringPos[p] == before[p]) {
            return false;
        }
    }
    return true;
}

bool RingPop() {
    CanPacket packet;
    if (!vorncan::PopRxFrame(vorncan::boardTable.entries[0], 1, packet)) {
        freewin::FillRing(0, 1);
        return vorncan::PopRxFrame(vorncan::boardTable.entries[0], 1, packet);
    }
    return true;
}

bool ReceiveFromRing() {
    CanPacket packet;
    uint16_t code = CAN_ReceiveMsg(0, 2, &packet);
    if (code == CAN_RxEmpty) {
        freewin::FillRing(0, 2);
        code = CAN_ReceiveMsg(0, 2, &packet);
    }
    return code == CAN_Success;
}

bool ReceiveWithoutStructFromRing() {
    uint8_t extended = 0;
    uint32_t id = 0;
    uint8_t rtr = 0;
    uint8_t length = 0;
    uint8_t data[8];
    uint32_t high = 0;
    uint32_t low = 0;
    if (vorncan::RingCount(vorncan::boardTable.entries[0], 3) == 0) {
        freewin::FillRing(0, 3);
    }
    return CAN_ReceiveWithoutStruct(0, 3, &extended, &id, &rtr, &length, data, &high, &low) == CAN_Success;
}

bool PolledReceive() {
    CanPacket packet;
    return CAN_ReceiveMsg(0, 1, &packet) == CAN_Success && packet.length == 8;
}

bool Send() {
    CanPacket packet{};
    packet.id = 0x123;
    packet.length = 8;
    return CAN_SendMsg(0, 1, &packet) == CAN_Success;
}

class NoAllocationTest : public ::testing::TestWithParam<Case> {};

TEST_P(NoAllocationTest, AllocatesNothingAndTakesNoLock) {
    const Case& c = GetParam();
    c.prepare();
    uint32_t done = 0;
    const Counted counted = Count([&c, &done] {
        for (uint32_t n = 0; n < Rounds; ++n) {
            done += c.operation() ? 1 : 0;
        }
    });
    EXPECT_EQ(done, Rounds) << "the operation did not do its work every time";
    EXPECT_EQ(counted.allocations, 0U);
    EXPECT_EQ(counted.locks, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NoAllocationTest,
    ::testing::Values(Case{"InterruptRoutine", PrepareEmptyRings, RoutineCall},
                      Case{"RingPop", PrepareRing, RingPop},
                      Case{"ReceiveMsgFromRing", PrepareRing, ReceiveFromRing},
                      Case{"ReceiveWithoutStructFromRing", PrepareRing, ReceiveWithoutStructFromRing},
                      Case{"PolledReceive", PreparePolled, PolledReceive}, Case{"Send", PreparePolled, Send}),
    CaseName());

}  // namespace
}  // namespace vorntest
