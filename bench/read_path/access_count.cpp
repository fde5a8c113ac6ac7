// Instructions per simulated register access that no repeat answers: byte reads of two
// registers in turn whose reads change nothing (the receive message counter and the
// receive error counter, as a frame is read byte after byte), byte writes into the
// transmit buffer while a frame waits to be sent (the controller ignores them), and
// 32-bit reads and writes of the bridge's interrupt register with the value it holds,
// all made through the platform's accessors by the thread that keeps the machine lock,
// as a process's main thread does. Beside them, the same reads and writes made on the
// devices directly: what the registers' own semantics cost, which the difference
// leaves out.
//
// Under callgrind (bench/access_path.sh) the counts are zeroed before each loop and
// dumped after it; outside valgrind the program only runs them.
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "driver/bit_timing.h"
#include "platform/board_regs.h"
#include "platform/regio.h"
#include "sim/bus/can_bus.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"

namespace {

namespace reg = vorncan::reg;

constexpr uint32_t BridgeWindowBar = 0;
constexpr uint32_t PortWindowBar = 2;  // port 1's window
constexpr uint32_t OneMbitRow = vorncan::BaudRows - 1;
constexpr uint32_t RXERR = 14;  // receive error counter

// Port 1 in PeliCAN mode at 1 Mbit/s with a frame to send and no one to acknowledge it.
void StartLonelySender(uint8_t* port1) {
    const vorncan::BaudRow& row = vorncan::BaudTable[OneMbitRow];
    WriteReg8(port1, reg::MOD, reg::MOD_RM);
    WriteReg8(port1, reg::CDR, reg::CDR_PELICAN);
    WriteReg8(port1, reg::BTR0, row.btr0);
    WriteReg8(port1, reg::BTR1, row.btr1);
    WriteReg8(port1, reg::MOD, 0);
    const uint8_t frame[] = {0x08, 0x24, 0x60, 1, 2, 3, 4, 5, 6, 7, 8};  // 11-bit id, 8 bytes
    WriteRegBlock(port1, reg::FRAME_BUFFER, frame, sizeof frame);
    WriteReg8(port1, reg::CMR, reg::CMR_TR);
}

// Keeps a value the loops produce, so that no read is left out.
uint32_t sink = 0;

}  // namespace

int main(int argc, char** argv) {
    const uint32_t accesses = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100'000;

    sim::Machine machine;
    const sim::CurrentMachine current(machine);
    const std::shared_ptr<sim::Board> board = sim::AddBoard(machine, 0, 0, 0);
    sim::CanBus bus(machine, "b0");
    board->ConnectPort(1, &bus);
    board->ConnectPort(2, &bus);
    bus.SetConnected(&board->Controller(1), false);
    auto* bridge = static_cast<uint8_t*>(
        machine.Map(board->Bars()[BridgeWindowBar], sim::BarSize[BridgeWindowBar], RtMmNonCached));
    auto* port1 = static_cast<uint8_t*>(
        machine.Map(board->Bars()[PortWindowBar], sim::BarSize[PortWindowBar], RtMmNonCached));
    StartLonelySender(port1);
    const uint32_t intcsr = ReadReg32(bridge, reg::INTCSR);
    sim::Device& portDevice = board->PortDevice(1);
    sim::Device& bridgeDevice = board->BridgeDevice();
    // One thread drives the machine here, as a process's main thread does.
    machine.Lock().StartKeeping();
    for (uint32_t n = 0; n < accesses / 10; ++n) {  // warm up
        sink += ReadReg8(port1, reg::RMC);
        WriteReg8(port1, reg::FRAME_BUFFER + 1, static_cast<uint8_t>(n));
    }
    const uint64_t before = machine.TotalAccesses();

    CALLGRIND_ZERO_STATS;
    for (uint32_t n = 0; n < accesses; ++n) {
        sink += ReadReg8(port1, (n & 1U) != 0 ? RXERR : reg::RMC);
    }
    CALLGRIND_DUMP_STATS_AT("read8");
    for (uint32_t n = 0; n < accesses; ++n) {
        WriteReg8(port1, reg::FRAME_BUFFER + 1, static_cast<uint8_t>(n));
    }
    CALLGRIND_DUMP_STATS_AT("write8");
    for (uint32_t n = 0; n < accesses; ++n) {
        sink += ReadReg32(bridge, reg::INTCSR);
    }
    CALLGRIND_DUMP_STATS_AT("read32");
    for (uint32_t n = 0; n < accesses; ++n) {
        WriteReg32(bridge, reg::INTCSR, intcsr);
    }
    CALLGRIND_DUMP_STATS_AT("write32");
    const uint64_t made = machine.TotalAccesses() - before;
    machine.Lock().StopKeeping();

    // The registers' own semantics, on the devices themselves (under the lock, as the
    // machine calls them).
    {
        const std::lock_guard lock(machine.Lock());
        CALLGRIND_ZERO_STATS;
        for (uint32_t n = 0; n < accesses; ++n) {
            sink += portDevice.Read8((n & 1U) != 0 ? RXERR : reg::RMC);
        }
        CALLGRIND_DUMP_STATS_AT("device-read8");
        for (uint32_t n = 0; n < accesses; ++n) {
            portDevice.Write8(reg::FRAME_BUFFER + 1, static_cast<uint8_t>(n));
        }
        CALLGRIND_DUMP_STATS_AT("device-write8");
        for (uint32_t n = 0; n < accesses; ++n) {
            sink += bridgeDevice.Read32(reg::INTCSR);
        }
        CALLGRIND_DUMP_STATS_AT("device-read32");
        for (uint32_t n = 0; n < accesses; ++n) {
            bridgeDevice.Write32(reg::INTCSR, intcsr);
        }
        CALLGRIND_DUMP_STATS_AT("device-write32");
    }
    std::printf("accesses %llu (sink %u)\n", static_cast<unsigned long long>(made), sink);

    board->ConnectPort(1, nullptr);
    board->ConnectPort(2, nullptr);
    return made == 4ULL * accesses ? 0 : 1;
}
