// Bench for the transfer and interrupt suites: one active two-port board, with
// helpers to place a port's ring and switch its receive mode directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include <vector>

#include "driver/board_table.h"
#include "driver/rx_ring.h"
#include "platform/board_regs.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "tests/fixture.h"

namespace vorntest {

class ActiveBoardTest : public MachineTest {
  protected:
    static constexpr sim::Nanos UptimeNs = 1'000'000'000;

    void SetUp() override {
        MachineTest::SetUp();
        // The platform has been up for a while: a clock within the first 100 us would
        // never take over from a last stamp of 0.
        machine().Advance(UptimeNs);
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

// Both ports of the board on one bus segment; configured ports run at 1 Mbit/s and
// accept every frame.
class BusBoardTest : public ActiveBoardTest {
  protected:
    static constexpr sim::Nanos OneMbitPeriod = 1000;  // ns
    static constexpr uint32_t OneMbitRow = 8;          // baud index of 1 Mbit/s
    static constexpr uint32_t AcceptAll = 0xFFFFFFFF;

    void SetUp() override {
        ActiveBoardTest::SetUp();
        bus_ = std::make_unique<sim::CanBus>(machine(), "bus");
        board().ConnectPort(1, bus_.get());
        board().ConnectPort(2, bus_.get());
    }

    void TearDown() override {
        // Nodes leave the segment before it goes, and the segment before the machine.
        board().ConnectPort(1, nullptr);
        board().ConnectPort(2, nullptr);
        recorder_.reset();
        bus_.reset();
        ActiveBoardTest::TearDown();
    }

    sim::CanBus& bus() { return *bus_; }

    static uint16_t Configure(uint8_t port, uint32_t code = 0, uint32_t mask = AcceptAll) {
        return CAN_ConfigWithoutStruct(0, port, code, mask, OneMbitRow, 0, 0);
    }

    // A peer at 1 Mbit/s that acknowledges and keeps what it sees.
    sim::RecordingPeer& Recorder() {
        if (!recorder_) {
            recorder_ = std::make_unique<sim::RecordingPeer>(bus(), OneMbitPeriod);
        }
        return *recorder_;
    }

    // The register writes one window received in the access log, in order.
    struct Write {
        uint32_t offset;
        uint32_t value;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> WritesTo(const sim::Device& device) {
        std::vector<Write> writes;
        for (const sim::Access& access : machine().AccessLog()) {
            if (access.write && access.device == &device) {
                writes.push_back({access.offset, access.value});
            }
        }
        return writes;
    }
    // Offsets read through one window, in order.
    std::vector<uint32_t> ReadsOf(const sim::Device& device) {
        std::vector<uint32_t> reads;
        for (const sim::Access& access : machine().AccessLog()) {
            if (!access.write && access.device == &device) {
                reads.push_back(access.offset);
            }
        }
        return reads;
    }

    static CanPacket Packet(uint8_t extended, uint32_t id, uint8_t rtr, uint8_t length,
                            uint8_t firstByte = 1) {
        CanPacket packet{};
        packet.extended = extended;
        packet.id = id;
        packet.rtr = rtr;
        packet.length = length;
        for (uint8_t i = 0; i < 8; ++i) {
            packet.data[i] = static_cast<uint8_t>(firstByte + i);
        }
        return packet;
    }

  private:
    std::unique_ptr<sim::CanBus> bus_;
    std::unique_ptr<sim::RecordingPeer> recorder_;
};

}  // namespace vorntest
