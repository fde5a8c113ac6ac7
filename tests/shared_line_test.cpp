// Boards that share one PCI interrupt line are each served by their own routine.
#include <gtest/gtest.h>

#include "sim/bus/can_bus.h"
#include "sim/chips/sja1000.h"
#include "tests/fixture.h"

namespace vorntest {
namespace {

class SharedLineTest : public MachineTest {};

TEST_F(SharedLineTest, EachBoardOnASharedLineGetsItsFramesIntoItsOwnRing) {
    sim::BoardLayout layout;
    layout.interruptLine = 5;
    auto first = AddBoard(0, 1, 0, layout);
    auto second = AddBoard(0, 2, 0, layout);
    ASSERT_EQ(StartLibrary(), sim::Process::State::Suspended);
    ASSERT_EQ(CAN_TotalBoard(), 2);
    for (uint32_t board = 0; board < 2; ++board) {
        ASSERT_EQ(CAN_ActiveBoard(board), CAN_Success);
        ASSERT_EQ(CAN_ConfigWithoutStruct(board, 1, 0, 0xFFFFFFFF, 8, 0, 0), CAN_Success);
        ASSERT_EQ(CAN_InstallIrq(board), CAN_Success);
        ASSERT_EQ(CAN_EnableRxIrq(board, 1), CAN_Success);
    }

    // A frame for the board attached second, then one for the board attached first:
    // each lands in its own board's ring, and the line falls quiet after each.
    sim::CanFrame frame;
    frame.id = 0x123;
    frame.dlc = 2;
    frame.data[0] = 0xAB;
    const struct {
        sim::Board* board;
        uint32_t number;
    } rows[] = {{second.get(), 1}, {first.get(), 0}};
    for (const auto& row : rows) {
        {
            std::lock_guard lock(machine().Lock());
            ASSERT_TRUE(row.board->Controller(1).InjectFrame(frame));
        }
        const uint64_t callsBefore = machine().InterruptCalls();
        machine().PollInterrupts();
        EXPECT_EQ(CAN_RxMsgCount(row.number, 1), 1) << "board " << row.number;
        EXPECT_LE(machine().InterruptCalls() - callsBefore, 2U) << "the other board's routine at most once";
        EXPECT_FALSE(row.board->InterruptAsserted());
    }
    EXPECT_EQ(machine().BusFaults(), 0U);
}

}  // namespace
}  // namespace vorntest
