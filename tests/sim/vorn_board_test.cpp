// The simulated board: which chip answers behind which BAR, the port reset register
// and the board's interrupt line.
#include <gtest/gtest.h>

#include <memory>

#include "platform/board_regs.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"

namespace vorntest {
namespace {

using namespace vorncan::reg;
using sim::Board;
using sim::BoardLayout;

constexpr uint16_t FourPortSubsystem = 0xC400;

class VornBoardTest : public ::testing::Test {
  protected:
    std::shared_ptr<Board> FourPorts() {
        BoardLayout layout;
        layout.subSystemId = FourPortSubsystem;
        return sim::AddBoard(machine, 0, 3, 0, layout);
    }

    // Every controller of the board in PeliCAN operating mode.
    static void BringUp(Board& board) {
        for (int port = 1; port <= board.Ports(); ++port) {
            sim::Device& window = board.PortDevice(port);
            window.Write8(CDR, CDR_PELICAN);
            window.Write32(AMR0, 0xFFFF'FFFF);
            window.Write8(MOD, MOD_AFM);
            ASSERT_FALSE(board.Controller(port).InResetMode());
        }
    }

    sim::Machine machine;
};

TEST_F(VornBoardTest, EachBarDecodesItsChip) {
    auto board = FourPorts();
    ASSERT_EQ(board->Ports(), 4);
    EXPECT_EQ(board->BarDevice(0), &board->Bridge());
    EXPECT_EQ(board->BarDevice(1), &board->Bridge());
    EXPECT_EQ(board->BarDevice(2), &board->PortDevice(1));
    for (int port = 2; port <= 4; ++port) {
        EXPECT_EQ(board->BarDevice(port + 1), &board->Controller(port)) << "port " << port;
    }
    // Port 1's window reaches its controller at 0..127.
    board->PortDevice(1).Write8(CDR, CDR_PELICAN);
    EXPECT_EQ(board->Controller(1).Peek(CDR), CDR_PELICAN);
    EXPECT_EQ(board->Controller(2).Peek(CDR), 0);

    uint32_t offset = 0;
    bool io = false;
    const auto bars = board->Bars();
    EXPECT_EQ(board->Decode(bars[3] & ~0xFU, offset, io), &board->Controller(2));
    EXPECT_EQ(board->Decode((bars[1] & ~0x3U) + INTCSR, offset, io), &board->Bridge());
    EXPECT_EQ(offset, INTCSR);
    EXPECT_TRUE(io);
}

TEST_F(VornBoardTest, PortResetResetsExactlyTheControllersOfItsBits) {
    struct Case {
        uint8_t value;
        std::array<bool, 4> reset;
    };
    const Case cases[] = {
        {0x01, {true, false, false, false}},  {0x02, {false, true, false, false}},
        {0x04, {false, false, true, false}},  {0x08, {false, false, false, true}},
        {0x05, {true, false, true, false}},   {0xFF, {true, true, true, true}},
        {0x00, {false, false, false, false}}, {0xF0, {false, false, false, false}},
    };
    auto board = FourPorts();
    for (const auto& tc : cases) {
        BringUp(*board);
        board->PortDevice(1).Write8(PORTRST, tc.value);
        for (int port = 1; port <= 4; ++port) {
            sim::Sja1000& c = board->Controller(port);
            const bool reset = c.InResetMode() && !c.PeliCanMode();
            EXPECT_EQ(reset, tc.reset[port - 1]) << "PORTRST " << int{tc.value} << ", port " << port;
        }
    }
}

TEST_F(VornBoardTest, TheRestOfPortOnesWindowReadsAllOnesAndTakesNothing) {
    auto board = FourPorts();
    BringUp(*board);
    sim::Device& window = board->PortDevice(1);
    for (const uint32_t offset : {ControllerRegisters, 0x100U, PORTRST - 1}) {
        window.Write8(offset, 0x01);
        EXPECT_EQ(window.Read8(offset), 0xFF) << offset;
    }
    EXPECT_EQ(window.Read8(PORTRST), 0xFF);
    EXPECT_FALSE(board->Controller(1).InResetMode()) << "no stray write reset anything";
}

TEST_F(VornBoardTest, TheBoardInterruptIsTheBridgesLine) {
    auto board = FourPorts();
    BringUp(*board);
    board->PortDevice(3).Write8(IER, IER_RIE);
    board->Bridge().Write32(INTCSR, INTCSR_BOARD_ON);
    ASSERT_FALSE(board->InterruptAsserted());
    sim::CanFrame frame;
    frame.id = 0x321;
    ASSERT_TRUE(board->Controller(3).InjectFrame(frame));
    EXPECT_TRUE(board->InterruptAsserted());
    board->Bridge().Write32(INTCSR, INTCSR_BOARD_OFF);
    EXPECT_FALSE(board->InterruptAsserted());
}

}  // namespace
}  // namespace vorntest
