// Bench for the port tests: one active four-port board (board 0) with its access log
// on, and the register sequences that initialisation and configuration make.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/rx_ring.h"
#include "platform/board_regs.h"
#include "tests/access_trace.h"
#include "tests/fixture.h"

namespace vorntest {

class PortBench : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        sim::BoardLayout layout;
        layout.deviceId = 0x9030;
        layout.subSystemId = 0xC400;
        board_ = AddBoard(0, 1, 0, layout);
        ASSERT_EQ(StartLibrary(), sim::Process::State::Suspended);
        ASSERT_EQ(CAN_ActiveBoard(0), CAN_Success);
        trace_.Name(0, *board_);
        machine().SetAccessLog(true);
        machine().ClearAccessLog();
    }

    sim::Board& board() { return *board_; }
    sim::Sja1000& chip(uint32_t port) { return board_->Controller(static_cast<int>(port)); }
    const sim::DeviceStats& Stats(uint32_t port) {
        return machine().Stats(&board_->PortDevice(static_cast<int>(port)));
    }

    // The log since the last clear, as lines.
    std::vector<std::string> Lines() { return trace_.Lines(machine().AccessLog()); }
    void ClearLog() {
        machine().ClearAccessLog();
        machine().ResetStats();
    }

    static std::string Window(uint32_t port) { return "b0.p" + std::to_string(port); }

    // CAN_Init on a port whose controller answers at once.
    static std::vector<std::string> InitLines(uint32_t port) {
        namespace reg = vorncan::reg;
        const std::string w = Window(port);
        return {
            AccessTrace::W8(Window(1), reg::PORTRST, 1U << (port - 1)),
            AccessTrace::W8(w, reg::CDR, reg::CDR_PELICAN),
            AccessTrace::R8(w, reg::CDR),
            AccessTrace::W8(w, reg::IER, 0),
            AccessTrace::R8(w, reg::IER),
            AccessTrace::W8(w, reg::RBSA, 0),
            AccessTrace::R8(w, reg::RBSA),
            AccessTrace::R8(w, reg::MOD),
            // Straight after the port reset MOD reads reset mode alone.
            AccessTrace::W8(w, reg::MOD, reg::MOD_AFM),
            AccessTrace::R8(w, reg::MOD),
        };
    }

    // A configuration of a ready port whose controller answers at once; mod is MOD as
    // read at its start.
    static std::vector<std::string> ConfigLines(uint32_t port, uint8_t mod, uint32_t code, uint32_t mask,
                                                uint8_t btr0, uint8_t btr1) {
        namespace reg = vorncan::reg;
        const std::string w = Window(port);
        return {
            AccessTrace::R8(w, reg::MOD),
            AccessTrace::W8(w, reg::MOD, mod | reg::MOD_RM),
            AccessTrace::R8(w, reg::MOD),
            AccessTrace::W32(w, reg::ACR0, code),
            AccessTrace::R32(w, reg::ACR0),
            AccessTrace::W32(w, reg::AMR0, mask),
            AccessTrace::R32(w, reg::AMR0),
            AccessTrace::W8(w, reg::BTR0, btr0),
            AccessTrace::R8(w, reg::BTR0),
            AccessTrace::W8(w, reg::BTR1, btr1),
            AccessTrace::R8(w, reg::BTR1),
            AccessTrace::W8(w, reg::OCR, reg::OCR_NORMAL_PUSH_PULL),
            AccessTrace::R8(w, reg::OCR),
            AccessTrace::W8(w, reg::RBSA, 0),
            AccessTrace::R8(w, reg::RBSA),
            AccessTrace::W8(w, reg::MOD, static_cast<uint8_t>((mod & ~reg::MOD_RM) | reg::MOD_AFM)),
            AccessTrace::R8(w, reg::MOD),
        };
    }

    // Dirties a port's software state, to show what an operation clears.
    void DirtyPortState(uint32_t port) {
        vorncan::BoardEntry& e = entry(0);
        e.ringPos[port] = vorncan::PackRingPos({7, 3, 9});
        e.lastStamp[port] = 12345;
    }
    bool PortStateCleared(uint32_t port) {
        const vorncan::RingPos pos = vorncan::UnpackRingPos(entry(0).ringPos[port]);
        return pos.ringIn == 0 && pos.ringOut == 0 && entry(0).lastStamp[port] == 0;
    }

    std::shared_ptr<sim::Board> board_;
    AccessTrace trace_;
};

}  // namespace vorntest
