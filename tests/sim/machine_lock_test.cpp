// The machine lock's rules as other threads meet them: a thread that keeps the lock
// hands it over at the end of its next section, what it did without a section is
// settled before anyone else looks, and a keeper that would block on another thread
// is stopped instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "driver/bit_timing.h"
#include "platform/board_regs.h"
#include "platform/regio.h"
#include "sim/bus/can_bus.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"

namespace vorntest {
namespace {

namespace reg = vorncan::reg;

constexpr uint32_t PortWindowBar = 2;  // port 1's window
// Only a hang takes this long; a loaded machine hands the lock over in milliseconds.
constexpr auto HangLimit = std::chrono::seconds(20);

// Keeps making sections (each a read of the clock) until `done`, or the limit.
bool SectionsUntil(sim::Machine& machine, const std::atomic<bool>& done) {
    const auto until = std::chrono::steady_clock::now() + HangLimit;
    while (!done.load()) {
        machine.Now();
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
    }
    return true;
}

TEST(MachineLockTest, AnotherThreadTakesTheLockFromAKeeperAtItsNextSection) {
    sim::Machine machine;
    machine.Lock().StartKeeping();
    machine.Now();
    ASSERT_TRUE(machine.Lock().CallerKeepsBetweenSections());

    std::atomic<bool> done{false};
    std::thread other([&] {
        machine.Advance(1'000);
        done = true;
    });
    const bool handedOver = SectionsUntil(machine, done);
    other.join();
    ASSERT_TRUE(handedOver) << "the other thread never got the lock";
    EXPECT_EQ(machine.Now(), 1'000U);
    // The keeper took the lock back and keeps it again.
    EXPECT_TRUE(machine.Lock().CallerKeepsBetweenSections());
    machine.Lock().StopKeeping();
    EXPECT_FALSE(machine.Lock().CallerKeepsBetweenSections());
}

TEST(MachineLockTest, AnotherThreadFindsTheKeepersPollsSettled) {
    sim::Machine machine;
    const sim::CurrentMachine current(machine);
    const std::shared_ptr<sim::Board> board = sim::AddBoard(machine, 0, 0, 0);
    sim::CanBus bus(machine, "b0");
    board->ConnectPort(1, &bus);
    auto* port = static_cast<uint8_t*>(
        machine.Map(board->Bars()[PortWindowBar], sim::BarSize[PortWindowBar], RtMmNonCached));
    const vorncan::BaudRow& row = vorncan::BaudTable[vorncan::BaudRows - 1];
    WriteReg8(port, reg::MOD, reg::MOD_RM);
    WriteReg8(port, reg::CDR, reg::CDR_PELICAN);
    WriteReg8(port, reg::BTR0, row.btr0);
    WriteReg8(port, reg::BTR1, row.btr1);
    WriteReg8(port, reg::MOD, 0);

    constexpr uint32_t Polls = 200;  // a bus with nothing on it: no event among them
    machine.Lock().StartKeeping();
    const uint64_t totalBefore = machine.TotalAccesses();
    const sim::Nanos nowBefore = machine.Now();
    const uint64_t epochBefore = machine.Lock().Epoch();
    for (uint32_t n = 0; n < Polls; ++n) {
        ReadReg8(port, reg::SR);
    }
    ASSERT_LT(machine.Lock().Epoch() - epochBefore, Polls / 10U) << "the polls took sections of their own";

    std::atomic<bool> done{false};
    uint64_t seenTotal = 0;
    sim::Nanos seenNow = 0;
    std::thread other([&] {
        seenTotal = machine.TotalAccesses();
        seenNow = machine.Now();
        done = true;
    });
    const bool handedOver = SectionsUntil(machine, done);
    other.join();
    machine.Lock().StopKeeping();
    ASSERT_TRUE(handedOver);
    EXPECT_EQ(seenTotal, totalBefore + Polls);
    EXPECT_EQ(seenNow, nowBefore + Polls * machine.Options().readCost);
    board->ConnectPort(1, nullptr);
}

int32_t RTAPI ReturnAtOnce(uint32_t /*first*/, void* /*second*/) {
    return 0;
}

TEST(MachineLockTest, AKeeperThatWaitsForAProcessIsStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Machine machine;
            const std::shared_ptr<sim::Process> process = machine.StartProcess("p", ReturnAtOnce);
            machine.Lock().StartKeeping();
            process->WaitExit();
        },
        "waiting for a process to exit while keeping the machine lock; a keeper stops keeping before it "
        "blocks");
}

}  // namespace
}  // namespace vorntest
