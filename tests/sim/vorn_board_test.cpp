// The simulated board: which chip answers behind which BAR, the port reset register
// and the board's interrupt line.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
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

// The machine keeps each line's state from what the chips report; whatever a chip
// goes through, the line it drives must read as the chips themselves say. Two boards
// share line 11, a third has line 12 alone; the steps cross the receive, overrun and
// wake-up interrupts, their enables, the IR read that clears them, the FIFO release,
// a port reset and the bridge's enables.
TEST_F(VornBoardTest, TheMachinesLinesFollowEveryControllerOfEveryBoard) {
    sim::Machine taken(sim::MachineOptions{.delivery = sim::InterruptDelivery::Taken});
    const auto place = [&taken](uint32_t device, uint8_t line) {
        BoardLayout layout;
        layout.subSystemId = FourPortSubsystem;
        layout.interruptLine = line;
        return sim::AddBoard(taken, 0, device, 0, layout);
    };
    const std::shared_ptr<Board> boards[] = {place(1, 11), place(2, 11), place(3, 12)};
    const RtInterruptRoutine routine = [](void*) {};
    ASSERT_NE(taken.Attach(routine, nullptr, 0, 11), nullptr);
    ASSERT_NE(taken.Attach(routine, nullptr, 0, 12), nullptr);
    for (const auto& board : boards) {
        BringUp(*board);
        for (int port = 1; port <= 4; ++port) {
            board->PortDevice(port).Write8(IER, IER_RIE);
        }
        board->Bridge().Write32(INTCSR, INTCSR_BOARD_ON);
    }
    // What the chips say, asked one by one: a board asserts its line while its bridge
    // passes the local interrupt on and any of its controllers pulls it.
    const auto chipsAssert = [&boards] {
        for (const auto& board : boards) {
            bool pulled = false;
            for (int port = 1; port <= board->Ports(); ++port) {
                pulled = pulled || board->Controller(port).InterruptOutputActive();
            }
            if (pulled && (board->Bridge().Intcsr() & INTCSR_BOARD_ON) == INTCSR_BOARD_ON) {
                return true;
            }
        }
        return false;
    };
    sim::CanFrame frame;
    frame.id = 0x123;
    struct Step {
        const char* name;
        int board;
        int port;
        std::function<void(Board&, int)> act;
    };
    const auto write = [](uint32_t offset, uint8_t value) {
        return [offset, value](Board& b, int port) { b.PortDevice(port).Write8(offset, value); };
    };
    const auto inject = [&frame](Board& b, int port) { ASSERT_TRUE(b.Controller(port).InjectFrame(frame)); };
    const auto readIr = [](Board& b, int port) { static_cast<void>(b.PortDevice(port).Read8(IR)); };
    const auto intcsr = [](uint32_t value) {
        return [value](Board& b, int) { b.Bridge().Write32(INTCSR, value); };
    };
    const Step steps[] = {
        {"a frame on board 0 port 2", 0, 2, inject},
        {"a second frame on board 1 port 4", 1, 4, inject},
        {"board 0 port 2 released", 0, 2, write(CMR, CMR_RRB)},
        {"board 1 port 4 released", 1, 4, write(CMR, CMR_RRB)},
        {"a frame on board 2 port 1", 2, 1, inject},
        {"board 2 port 1's receive interrupt disabled", 2, 1, write(IER, 0)},
        {"and enabled again", 2, 1, write(IER, IER_RIE)},
        {"board 2's bridge off", 2, 1, intcsr(INTCSR_BOARD_OFF)},
        {"board 2's bridge on", 2, 1, intcsr(INTCSR_BOARD_ON)},
        {"board 2 port 1 reset by PORTRST", 2, 1, write(PORTRST, 0x01)},
        {"board 1 port 3 overruns its FIFO", 1, 3,
         [&frame](Board& b, int port) {
             b.PortDevice(port).Write8(IER, sim::sja::IER_DOIE);
             sim::CanFrame full = frame;
             full.dlc = 8;
             while (b.Controller(port).InjectFrame(full)) {
             }
         }},
        {"board 1 port 3's IR read clears the overrun", 1, 3, readIr},
        {"board 1 port 3's receive interrupt enabled again", 1, 3, write(IER, IER_RIE)},
        {"board 1 port 3's FIFO drained", 1, 3,
         [](Board& b, int port) {
             while (b.Controller(port).FifoBytes() != 0) {
                 b.PortDevice(port).Write8(CMR, CMR_RRB);
             }
         }},
        {"sleep asked with nothing pending", 0, 3, write(MOD, MOD_AFM | MOD_SM)},
        {"woken by a write, its wake-up interrupt enabled", 0, 3,
         [](Board& b, int port) {
             b.PortDevice(port).Write8(IER, sim::sja::IER_WUIE);
             b.PortDevice(port).Write8(MOD, MOD_AFM);
         }},
        {"board 0 port 3's IR read clears it", 0, 3, readIr},
    };
    uint32_t assertedSteps = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(*boards[step.board], step.port);
        const bool asserted = chipsAssert();
        assertedSteps += asserted ? 1 : 0;
        taken.PollInterrupts();
        EXPECT_EQ(taken.InterruptPending(), asserted);
    }
    // The steps cross both states of the lines, or the comparison proves little.
    EXPECT_GT(assertedSteps, 0U);
    EXPECT_LT(assertedSteps, std::size(steps));
}

}  // namespace
}  // namespace vorntest
