// The 64-bit shared-field accesses that the real target makes through lock cmpxchg8b,
// run here on the host: the same code, compiled for this machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "driver/shared_field.h"

namespace vorntest {
namespace {

using vorncan::detail::CompareSwap8;
using vorncan::detail::Load8;
using vorncan::detail::Store8;

TEST(SharedFieldTest, CmpxchgFormsLoadStoreAndSwapWholeWords) {
    uint64_t field = 0x0123'4567'89AB'CDEFULL;
    EXPECT_EQ(Load8(field), 0x0123'4567'89AB'CDEFULL);
    EXPECT_EQ(field, 0x0123'4567'89AB'CDEFULL) << "a load leaves the word as it was";
    Store8(field, uint64_t{0xFFFF'FFFF'0000'0001ULL});
    EXPECT_EQ(field, 0xFFFF'FFFF'0000'0001ULL);
    Store8(field, uint64_t{0});
    EXPECT_EQ(Load8(field), 0U) << "a load of 0 swaps 0 for 0 and still reads it";

    uint64_t expected = 5;
    EXPECT_FALSE(CompareSwap8(field, expected, uint64_t{7}));
    EXPECT_EQ(expected, 0U) << "a failed swap hands back the word";
    EXPECT_EQ(field, 0U);
    EXPECT_TRUE(CompareSwap8(field, expected, uint64_t{0x1'0000'0000ULL}));
    EXPECT_EQ(field, 0x1'0000'0000ULL);
}

// Stores racing with swaps and loads: every value read is one that was written whole
// (both halves equal), and no increment made by a swap is lost.
//
// What it catches, and where. Under the thread sanitizer (the tsan preset runs it), a
// load, store or swap made with a plain access in place of lock cmpxchg8b is a data
// race, reported on every run, and the run fails (tried with the load made a plain
// read: two races reported, exit status 66). In every build, a swap that is not one
// atomic read-modify-write loses increments whenever the threads overlap, and the count
// fails. A torn word, its halves from two different stores, can only be seen where a
// 64-bit access is split in two, as on the 32-bit target; an x86-64 host moves the
// word whole even through a plain access, so there the tear check only confirms the
// values the forms hand back.
TEST(SharedFieldTest, CmpxchgFormsStayWholeUnderRacingThreads) {
    constexpr uint32_t Rounds = 20'000;
    uint64_t word = 0;
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    threads.reserve(2);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t n = 1; n <= Rounds; ++n) {
                const uint64_t half = (static_cast<uint64_t>(t) << 31) | n;
                Store8(word, (half << 32) | half);
                uint64_t seen = Load8(counter);
                while (!CompareSwap8(counter, seen, seen + 1)) {
                }
            }
        });
    }
    bool torn = false;
    for (uint32_t n = 0; n < Rounds; ++n) {
        const uint64_t seen = Load8(word);
        torn = torn || (seen >> 32) != (seen & 0xFFFF'FFFFULL);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(torn);
    EXPECT_EQ(Load8(counter), 2U * Rounds);
}

}  // namespace
}  // namespace vorntest
