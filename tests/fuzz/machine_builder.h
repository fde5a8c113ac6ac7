// The machine of one fuzz input: boards, ports, bridge kinds, odd BARs and identities,
// one bus segment with or without a node that acknowledges, a failing configuration
// read at start-up; then the library's start-up scan over it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"
#include "tests/interrupt_pulse.h"

namespace vornfuzz {

struct Placed {
    std::shared_ptr<sim::Board> board;
    uint32_t key;  // bus << 8 | device << 3 | function: the machine's slot order
    std::unique_ptr<vorntest::InterruptPulse> pulse = std::make_unique<vorntest::InterruptPulse>();
};

struct FuzzMachine {
    FuzzMachine() = default;
    FuzzMachine(const FuzzMachine&) = delete;
    FuzzMachine& operator=(const FuzzMachine&) = delete;
    ~FuzzMachine();

    std::unique_ptr<sim::Machine> machine;
    std::unique_ptr<sim::CurrentMachine> current;
    std::vector<Placed> boards;         // in the machine's slot order, as the scan meets them
    std::vector<uint64_t> addressPool;  // every BAR value placed: where platform faults may hit
    std::unique_ptr<sim::CanBus> bus;
    std::unique_ptr<sim::AckPeer> ack;
    std::unique_ptr<sim::ScriptedPeer> peer;
    bool releaseEverRefused = false;  // an interrupt storm is the hardware's from then on
};

// Builds the machine from the input's first bytes, zeroes the library's table and runs
// the start-up scan; the access log is on from there.
std::unique_ptr<FuzzMachine> BuildMachine(FuzzedDataProvider& in);

}  // namespace vornfuzz
