// The simulated machine the benchmarks run on: boards on PCI bus 0, the library process
// started and resident, every board activated. Each port has a bus segment of its own
// with a peer on it at 1 Mbit/s, or the ports of each board share one segment and
// nothing else is on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/board_table.h"
#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"
#include "vorncan/vorncan.h"

namespace benchsim {

inline constexpr sim::Nanos OneMbitPeriod = 1000;  // ns
inline constexpr uint32_t OneMbitRow = 8;          // baud index of 1 Mbit/s
inline constexpr uint32_t AcceptAll = 0xFFFFFFFF;
inline constexpr uint8_t FirstLine = 10;  // each board an interrupt line of its own

// Subsystem ID of a board with 1, 2 or 4 ports (bits 8-11 carry the count).
constexpr uint16_t SubSystemFor(uint32_t ports) {
    return static_cast<uint16_t>(0xC000U | (ports << 8));
}

// Stops the benchmark program with a message: a set-up that fails measures nothing.
inline void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "bench set-up failed: %s\n", what);
        std::exit(1);
    }
}

enum class Wiring {
    BusPerPort,   // a segment for each port, a peer on it
    BusPerBoard,  // one segment for the ports of a board, no peer
};

class SimMachine {
  public:
    struct Port {
        std::unique_ptr<sim::CanBus> bus;         // BusPerBoard: only the board's first port has it
        std::unique_ptr<sim::ScriptedPeer> peer;  // BusPerPort only
        uint64_t queued = 0;                      // frames handed to the peer
    };

    SimMachine(uint32_t boards, uint32_t portsPerBoard, sim::MachineOptions options,
               Wiring wiring = Wiring::BusPerPort)
        : machine_(std::make_unique<sim::Machine>(options)), current_(*machine_) {
        std::memset(&vorncan::boardTable, 0, sizeof vorncan::boardTable);
        // The platform has been up a while, so the first stamps come from the clock.
        machine_->Advance(1'000'000'000);
        for (uint32_t b = 0; b < boards; ++b) {
            sim::BoardLayout layout;
            layout.subSystemId = SubSystemFor(portsPerBoard);
            layout.interruptLine = static_cast<uint8_t>(FirstLine + b);
            boards_.push_back(sim::AddBoard(*machine_, 0, 2 + b, 0, layout));
            sim::CanBus* boardBus = nullptr;
            for (uint32_t p = 1; p <= portsPerBoard; ++p) {
                auto port = std::make_unique<Port>();
                if (wiring == Wiring::BusPerPort || p == 1) {
                    port->bus = std::make_unique<sim::CanBus>(*machine_, "bench");
                    boardBus = port->bus.get();
                }
                boards_.back()->ConnectPort(static_cast<int>(p), boardBus);
                if (wiring == Wiring::BusPerPort) {
                    port->peer = std::make_unique<sim::ScriptedPeer>(*port->bus, OneMbitPeriod);
                }
                ports_.push_back(std::move(port));
            }
        }
        portsPerBoard_ = portsPerBoard;
        library_ = machine_->StartProcess("VORNCAN_RTX", VornLibraryEntry);
        Require(library_->WaitSettled() == sim::Process::State::Suspended, "the library is resident");
        for (uint32_t b = 0; b < boards; ++b) {
            Require(CAN_ActiveBoard(b) == CAN_Success, "CAN_ActiveBoard");
            for (uint32_t p = 1; p <= portsPerBoard; ++p) {
                Require(CAN_ConfigWithoutStruct(b, p, 0, AcceptAll, OneMbitRow, 0, 0) == CAN_Success,
                        "CAN_ConfigWithoutStruct");
            }
        }
    }

    ~SimMachine() {
        machine_->StopInterruptThread();
        for (size_t i = 0; i < ports_.size(); ++i) {
            ports_[i]->peer.reset();
            boards_[i / portsPerBoard_]->ConnectPort(static_cast<int>(i % portsPerBoard_ + 1), nullptr);
        }
        for (auto& port : ports_) {
            port->bus.reset();
        }
        library_->Terminate();
        library_->WaitExit();
    }

    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    // Board b's ports receive into their rings: the routine installed, every port's
    // receive interrupt on.
    void ReceiveThroughRoutine(uint32_t b) {
        Require(CAN_InstallIrq(b) == CAN_Success, "CAN_InstallIrq");
        for (uint32_t p = 1; p <= portsPerBoard_; ++p) {
            Require(CAN_EnableRxIrq(b, p) == CAN_Success, "CAN_EnableRxIrq");
        }
    }

    sim::Machine& Machine() { return *machine_; }
    sim::Board& Board(uint32_t b) { return *boards_.at(b); }
    sim::Sja1000& Controller(uint32_t b, uint32_t p) {
        return boards_.at(b)->Controller(static_cast<int>(p));
    }
    Port& PortOf(uint32_t b, uint32_t p) { return *ports_.at(b * portsPerBoard_ + p - 1); }
    uint32_t Boards() const { return static_cast<uint32_t>(boards_.size()); }
    uint32_t PortsPerBoard() const { return portsPerBoard_; }

  private:
    std::unique_ptr<sim::Machine> machine_;
    sim::CurrentMachine current_;
    std::vector<std::shared_ptr<sim::Board>> boards_;
    std::vector<std::unique_ptr<Port>> ports_;
    uint32_t portsPerBoard_ = 0;
    std::shared_ptr<sim::Process> library_;
};

// A frame of the given shape with data bytes that follow from `seq`.
inline sim::CanFrame FrameOf(bool extended, bool rtr, uint8_t length, uint32_t seq = 0) {
    sim::CanFrame frame;
    frame.extended = extended;
    frame.rtr = rtr;
    frame.id = extended ? 0x1234567U : 0x123U;
    frame.dlc = length;
    for (uint32_t i = 0; i < 8; ++i) {
        frame.data[i] = static_cast<uint8_t>(seq >> (8 * (i % 4)));
    }
    return frame;
}

}  // namespace benchsim
