// A thread that keeps the machine lock and polls a status register has its repeats
// answered without a section each, counted in one place and settled later. What it sees
// and what the machine counts must be exactly what reads made one by one, each in a
// section of its own, would give: the values, the counts in all and per offset, virtual
// time, and the read at which each bus event falls due.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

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

struct Outcome {
    std::vector<uint8_t> values;       // every read's value
    std::vector<sim::Nanos> eventsAt;  // virtual time at which each bus event ran
    std::vector<uint64_t> sampled;     // TotalAccesses and Now, now and then during the polls
    sim::Nanos now = 0;
    uint64_t total = 0;
    uint64_t statusReads = 0;
    uint64_t sections = 0;  // sections of the machine lock begun during the polls
};

// Port 1 of a board retransmits alone on a pulled cable while the calling thread polls
// its status register `reads` times through the platform's accessor, keeping the
// machine lock or not.
Outcome Poll(bool keep, uint32_t reads, sim::Nanos readCost) {
    sim::MachineOptions options;
    options.readCost = readCost;
    sim::Machine machine(options);
    const sim::CurrentMachine current(machine);
    const std::shared_ptr<sim::Board> board = sim::AddBoard(machine, 0, 0, 0);
    sim::CanBus bus(machine, "b0");
    board->ConnectPort(1, &bus);
    board->ConnectPort(2, &bus);
    bus.SetConnected(&board->Controller(1), false);
    auto* port = static_cast<uint8_t*>(
        machine.Map(board->Bars()[PortWindowBar], sim::BarSize[PortWindowBar], RtMmNonCached));

    const vorncan::BaudRow& row = vorncan::BaudTable[vorncan::BaudRows - 1];
    WriteReg8(port, reg::MOD, reg::MOD_RM);
    WriteReg8(port, reg::CDR, reg::CDR_PELICAN);
    WriteReg8(port, reg::BTR0, row.btr0);
    WriteReg8(port, reg::BTR1, row.btr1);
    WriteReg8(port, reg::MOD, 0);
    const uint8_t frame[] = {0x08, 0x24, 0x60, 1, 2, 3, 4, 5, 6, 7, 8};
    WriteRegBlock(port, reg::FRAME_BUFFER, frame, sizeof frame);
    WriteReg8(port, reg::CMR, reg::CMR_TR);

    Outcome out;
    bus.AddObserver([&](const sim::BusEvent&) { out.eventsAt.push_back(machine.Now()); });
    if (keep) {
        machine.Lock().StartKeeping();
    }
    const uint64_t sectionsBefore = machine.Lock().Epoch();
    for (uint32_t n = 0; n < reads; ++n) {
        out.values.push_back(ReadReg8(port, reg::SR));
        if (n % 3001 == 3000) {  // a section of its own in the middle of the polls
            out.sampled.push_back(machine.TotalAccesses());
            out.sampled.push_back(machine.Now());
        }
    }
    out.sections = machine.Lock().Epoch() - sectionsBefore;
    // Still keeping: the figures are read as the keeper itself would read them.
    out.now = machine.Now();
    out.total = machine.TotalAccesses();
    out.statusReads = machine.Stats(&board->PortDevice(1)).reads[reg::SR];
    if (keep) {
        machine.Lock().StopKeeping();
    }
    board->ConnectPort(1, nullptr);
    board->ConnectPort(2, nullptr);
    return out;
}

TEST(RepeatedReadTest, AKeepersPollsCountCostAndMeetEventsAsReadsOneByOne) {
    // At 500 ns a read an attempt falls due every 252 reads; the counts around it cross
    // the event on either side.
    const struct {
        sim::Nanos readCost;
        uint32_t reads;
    } cases[] = {{500, 1},      {500, 2},     {500, 251},  {500, 252}, {500, 253},
                 {500, 20'000}, {40, 20'000}, {7, 40'000}, {1, 5'000}, {0, 5'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.reads << " reads at " << c.readCost << " ns");
        const Outcome kept = Poll(true, c.reads, c.readCost);
        const Outcome alone = Poll(false, c.reads, c.readCost);
        EXPECT_EQ(kept.values, alone.values);
        EXPECT_EQ(kept.eventsAt, alone.eventsAt);
        EXPECT_EQ(kept.sampled, alone.sampled);
        EXPECT_EQ(kept.now, alone.now);
        EXPECT_EQ(kept.total, alone.total);
        EXPECT_EQ(kept.statusReads, alone.statusReads);
        EXPECT_GE(alone.sections, c.reads) << "every read one by one takes a section";
        if (c.reads >= 5'000) {
            // The keeper's repeats took no section of their own, or the comparison
            // above would have looked at the same path twice.
            EXPECT_LT(kept.sections, c.reads / 10);
        }
    }
}

}  // namespace
}  // namespace vorntest
