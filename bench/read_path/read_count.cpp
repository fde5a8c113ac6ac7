// Instructions per simulated register read, on the path the main job spends its time
// on: the failure phase, where a send polls the status register of a controller whose
// cable is pulled while it retransmits alone every 126 us. The image polls through
// its PLT, as the library does; the machine counts, moves virtual time, runs the bus
// events that fall due and looks at the interrupt lines on every read.
//
// Under callgrind (bench/read_path.sh) the counts are zeroed before the polls and
// dumped after them; outside valgrind the program only runs them and prints the reads.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench/read_path/poll_image.h"
#include "driver/bit_timing.h"
#include "platform/board_regs.h"
#include "sim/bus/can_bus.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"

namespace {

namespace reg = vorncan::reg;

constexpr uint32_t PortWindowBar = 2;  // port 1's window
constexpr uint32_t OneMbitRow = vorncan::BaudRows - 1;

// Port 1 in PeliCAN mode at 1 Mbit/s with a frame to send and no one to acknowledge it.
void StartLonelySender(sim::Machine& machine, uint8_t* port1) {
    const vorncan::BaudRow& row = vorncan::BaudTable[OneMbitRow];
    machine.Write8(port1, reg::MOD, reg::MOD_RM);
    machine.Write8(port1, reg::CDR, reg::CDR_PELICAN);
    machine.Write8(port1, reg::BTR0, row.btr0);
    machine.Write8(port1, reg::BTR1, row.btr1);
    machine.Write8(port1, reg::MOD, 0);
    const uint8_t frame[] = {0x08, 0x24, 0x60, 1, 2, 3, 4, 5, 6, 7, 8};  // 11-bit id, 8 bytes
    for (uint32_t i = 0; i < sizeof frame; ++i) {
        machine.Write8(port1, reg::FRAME_BUFFER + i, frame[i]);
    }
    machine.Write8(port1, reg::CMR, reg::CMR_TR);
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t reads = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1'000'000;
    const readpath::PollFn poll = readpath::LoadPollImage();

    sim::Machine machine;
    sim::CurrentMachine current(machine);
    std::shared_ptr<sim::Board> board = sim::AddBoard(machine, 0, 0, 0);
    sim::CanBus bus(machine, "b0");
    board->ConnectPort(1, &bus);
    board->ConnectPort(2, &bus);
    bus.SetConnected(&board->Controller(1), false);
    auto* port1 = static_cast<uint8_t*>(
        machine.Map(board->Bars()[PortWindowBar], sim::BarSize[PortWindowBar], RtMmNonCached));
    StartLonelySender(machine, port1);
    // One thread drives the machine here, as a process's main thread does.
    machine.Lock().StartKeeping();

    poll(port1, reg::SR, reads / 10, readpath::TransmissionComplete);  // warm up
    const uint64_t attemptsBefore = bus.AckErrors();
    CALLGRIND_ZERO_STATS;
    const uint32_t made = poll(port1, reg::SR, reads, readpath::TransmissionComplete);
    CALLGRIND_DUMP_STATS_AT("reads");
    machine.Lock().StopKeeping();
    std::printf("reads %u attempts %llu\n", made,
                static_cast<unsigned long long>(bus.AckErrors() - attemptsBefore));

    board->ConnectPort(1, nullptr);
    board->ConnectPort(2, nullptr);
    return made == reads ? 0 : 1;
}
