// Bench for the transfer and interrupt suites: one active two-port board, with
// helpers to place a port's ring and switch its receive mode directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/board_table.h"
#include "driver/rx_ring.h"
#include "tests/fixture.h"

namespace vorntest {

class ActiveBoardTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        board_ = AddBoard(0, 3, 0);
        ASSERT_EQ(StartLibrary(), sim::Process::State::Suspended);
        ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
    }

    sim::Board& board() { return *board_; }
    vorncan::BoardEntry& e() { return entry(0); }

    // Places both indices of a port's ring, with a fresh tag.
    void SetRing(uint8_t port, uint16_t ringIn, uint16_t ringOut) {
        const uint32_t tag = vorncan::UnpackRingPos(e().ringPos[port]).tag + 1;
        e().ringPos[port] = vorncan::PackRingPos({ringIn, ringOut, tag});
    }
    vorncan::RingPos Ring(uint8_t port) { return vorncan::UnpackRingPos(e().ringPos[port]); }

    // Ring mode without the attachment: the receive exports decide on these flags alone.
    void ForceRingMode(uint8_t port) {
        e().portReady[port] = 1;
        e().irqInstalled = 1;
        e().rxIrqEnabled[port] = 1;
    }

    static CanPacket Filled(uint8_t fill) {
        CanPacket packet;
        std::memset(&packet, fill, sizeof packet);
        return packet;
    }

  private:
    std::shared_ptr<sim::Board> board_;
};

}  // namespace vorntest
