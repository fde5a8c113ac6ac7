// Instructions per frame of the whole frame path at full load, under callgrind
// (bench/frame_path.sh): the port of BM_FullLoadReceive (a peer with frames always
// waiting, the controller, the routine inline, a client popping the ring, one thread
// driving the machine), run for a fixed number of 1 ms slices between two callgrind
// client requests, which zero the counts and then dump them. Prints the slices and
// the frames received in them. Outside valgrind the requests do nothing.
#include <valgrind/callgrind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bench/sim_machine.h"

namespace {

constexpr sim::Nanos SliceNs = 1'000'000;
constexpr uint64_t PeerBacklog = 64;
constexpr unsigned long WarmUpSlices = 20;

// One slice as the benchmark runs it; returns the frames the client popped.
uint64_t Slice(benchsim::SimMachine& bench, benchsim::SimMachine::Port& port) {
    sim::Machine& machine = bench.Machine();
    while (port.queued - port.peer->Sent() < PeerBacklog) {
        port.peer->Send(machine.Now(),
                        benchsim::FrameOf(false, false, 8, static_cast<uint32_t>(++port.queued)));
    }
    machine.Advance(SliceNs);
    uint64_t received = 0;
    CanPacket packet;
    while (CAN_ReceiveMsg(0, 1, &packet) == CAN_Success) {
        ++received;
    }
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long slices = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    benchsim::SimMachine bench(1, 1, sim::MachineOptions{});
    benchsim::Require(CAN_InstallIrq(0) == CAN_Success, "CAN_InstallIrq");
    benchsim::Require(CAN_EnableRxIrq(0, 1) == CAN_Success, "CAN_EnableRxIrq");
    benchsim::SimMachine::Port& port = bench.PortOf(0, 1);
    sim::Machine& machine = bench.Machine();
    machine.Lock().StartKeeping();
    for (unsigned long n = 0; n < WarmUpSlices; ++n) {
        Slice(bench, port);
    }
    uint64_t frames = 0;
    CALLGRIND_ZERO_STATS;
    for (unsigned long n = 0; n < slices; ++n) {
        frames += Slice(bench, port);
    }
    CALLGRIND_DUMP_STATS_AT("full_load");
    machine.Lock().StopKeeping();
    std::printf("full_load %lu %llu\n", slices, static_cast<unsigned long long>(frames));
    return frames != 0 ? 0 : 1;
}
