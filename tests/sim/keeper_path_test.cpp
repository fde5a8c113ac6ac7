// The thread that keeps the machine lock makes its accesses on a path of its own. What
// it reads and what the machine counts must be exactly what the same accesses made
// through the lock give: the values, the counts in all and per offset, virtual time,
// the bus events and the interrupt routine's calls, with a peer's frames arriving and
// the routine run inline among byte and 32-bit reads and writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/bit_timing.h"
#include "platform/board_regs.h"
#include "platform/regio.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"

namespace vorntest {
namespace {

namespace reg = vorncan::reg;

constexpr uint32_t BridgeWindowBar = 0;
constexpr uint32_t PortWindowBar = 2;  // port 1's window
constexpr uint32_t RXERR = 14;         // receive error counter
constexpr sim::Nanos OneMbitPeriod = 1000;

struct Outcome {
    std::vector<uint32_t> values;      // every read's value, the routine's among them
    std::vector<sim::Nanos> times;     // virtual time after each step
    std::vector<sim::Nanos> eventsAt;  // virtual time at which each bus event ran
    uint64_t total = 0;
    uint64_t interrupts = 0;
    std::vector<uint64_t> portReads;
    std::vector<uint64_t> portWrites;
    uint64_t bridgeReads = 0;
    uint64_t bridgeWrites = 0;
};

struct RoutineState {
    uint8_t* port = nullptr;
    std::vector<uint32_t>* values = nullptr;
};
RoutineState routine;

// Takes one frame: the interrupt register, the frame's bytes, then releases the buffer.
void RTAPI TakeFrame(void* /*context*/) {
    const uint8_t ir = ReadReg8(routine.port, reg::IR);
    routine.values->push_back(ir);
    if ((ir & reg::IR_RI) != 0) {
        for (uint32_t i = 0; i < 13; ++i) {
            routine.values->push_back(ReadReg8(routine.port, reg::FRAME_BUFFER + i));
        }
        WriteReg8(routine.port, reg::CMR, reg::CMR_RRB);
    }
}

Outcome Drive(bool keep) {
    sim::Machine machine;
    const sim::CurrentMachine current(machine);
    const std::shared_ptr<sim::Board> board = sim::AddBoard(machine, 0, 0, 0);
    sim::CanBus bus(machine, "b0");
    board->ConnectPort(1, &bus);
    sim::ScriptedPeer peer(bus, OneMbitPeriod);
    auto* bridge = static_cast<uint8_t*>(
        machine.Map(board->Bars()[BridgeWindowBar], sim::BarSize[BridgeWindowBar], RtMmNonCached));
    auto* port = static_cast<uint8_t*>(
        machine.Map(board->Bars()[PortWindowBar], sim::BarSize[PortWindowBar], RtMmNonCached));

    Outcome out;
    routine = RoutineState{port, &out.values};
    bus.AddObserver([&](const sim::BusEvent&) { out.eventsAt.push_back(machine.Now()); });
    if (keep) {
        machine.Lock().StartKeeping();
    }
    const vorncan::BaudRow& row = vorncan::BaudTable[vorncan::BaudRows - 1];
    WriteReg8(port, reg::MOD, reg::MOD_RM);
    WriteReg8(port, reg::CDR, reg::CDR_PELICAN);
    WriteReg8(port, reg::BTR0, row.btr0);
    WriteReg8(port, reg::BTR1, row.btr1);
    WriteReg8(port, reg::AMR0, 0xFF);
    WriteReg8(port, reg::AMR0 + 1, 0xFF);
    WriteReg8(port, reg::AMR0 + 2, 0xFF);
    WriteReg8(port, reg::AMR0 + 3, 0xFF);
    WriteReg8(port, reg::MOD, 0);
    WriteReg8(port, reg::IER, reg::IER_RIE);
    WriteReg32(bridge, reg::INTCSR, reg::INTCSR_BOARD_ON);
    machine.Attach(TakeFrame, nullptr, 0, board->InterruptLine());

    for (uint32_t n = 0; n < 12; ++n) {
        sim::CanFrame frame;
        frame.id = 0x100 + n;
        frame.dlc = static_cast<uint8_t>(n % 9);
        frame.data = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(n)};
        peer.Send(machine.Now() + 30'000 * n, frame);
    }
    // Reads and writes of every kind while the frames arrive: status polls (repeats),
    // reads that change nothing, writes into the transmit buffer, the bridge's register.
    for (uint32_t step = 0; step < 400; ++step) {
        for (uint32_t poll = 0; poll < 40; ++poll) {
            out.values.push_back(ReadReg8(port, reg::SR));
        }
        out.values.push_back(ReadReg8(port, (step & 1U) != 0 ? RXERR : reg::RMC));
        WriteReg8(port, reg::FRAME_BUFFER + 1 + (step % 8), static_cast<uint8_t>(step));
        // The whole transmit buffer as one block: frames end, and the routine runs, in
        // the middle of some of them.
        const uint8_t block[13] = {0x08, static_cast<uint8_t>(step), 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        WriteRegBlock(port, reg::FRAME_BUFFER, block, sizeof block);
        out.values.push_back(ReadReg32(bridge, reg::INTCSR));
        WriteReg32(bridge, reg::INTCSR, reg::INTCSR_BOARD_ON);
        out.times.push_back(machine.Now());
    }
    out.total = machine.TotalAccesses();
    out.interrupts = machine.InterruptCalls();
    const sim::DeviceStats& portStats = machine.Stats(&board->PortDevice(1));
    out.portReads.assign(portStats.reads, portStats.reads + sim::DeviceStats::Offsets);
    out.portWrites.assign(portStats.writes, portStats.writes + sim::DeviceStats::Offsets);
    out.bridgeReads = machine.Stats(&board->BridgeDevice()).TotalReads();
    out.bridgeWrites = machine.Stats(&board->BridgeDevice()).TotalWrites();
    if (keep) {
        machine.Lock().StopKeeping();
    }
    board->ConnectPort(1, nullptr);
    return out;
}

TEST(KeeperPathTest, AKeepersAccessesOfEveryKindCountCostAndMeetEventsAsLockedOnes) {
    const Outcome kept = Drive(true);
    const Outcome locked = Drive(false);
    EXPECT_EQ(kept.values, locked.values);
    EXPECT_EQ(kept.times, locked.times);
    EXPECT_EQ(kept.eventsAt, locked.eventsAt);
    EXPECT_EQ(kept.total, locked.total);
    EXPECT_EQ(kept.interrupts, locked.interrupts);
    EXPECT_EQ(kept.portReads, locked.portReads);
    EXPECT_EQ(kept.portWrites, locked.portWrites);
    EXPECT_EQ(kept.bridgeReads, locked.bridgeReads);
    EXPECT_EQ(kept.bridgeWrites, locked.bridgeWrites);
    // The run did what it is for: frames arrived and the routine took them.
    EXPECT_GE(kept.interrupts, 12U);
    EXPECT_GE(kept.eventsAt.size(), 12U);
}

}  // namespace
}  // namespace vorntest
