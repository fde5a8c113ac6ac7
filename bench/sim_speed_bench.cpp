// How fast the simulator runs: register accesses per second on the path the default
// runner scenario spends its time on (a send polling the status register), and a port
// receiving at full 1 Mbit/s load through the interrupt routine with a client popping,
// against real time ("virtual_per_real": simulated seconds per real second, on one
// core: interrupts are delivered inline).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/sim_machine.h"
#include "platform/board_regs.h"
#include "platform/regio.h"

namespace {

constexpr sim::Nanos SliceNs = 1'000'000;  // virtual time per iteration of the load case
constexpr uint64_t PeerBacklog = 64;       // frames kept waiting at the peer: never idle

void BM_StatusReads(benchmark::State& state) {
    benchsim::SimMachine bench(1, 2, sim::MachineOptions{});
    uint8_t* port1 = vorncan::boardTable.entries[0].regionBase[1];
    bench.Machine().Lock().StartKeeping();
    const uint64_t before = bench.Machine().TotalAccesses();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadReg8(port1, vorncan::reg::SR));
    }
    bench.Machine().Lock().StopKeeping();
    const uint64_t made = bench.Machine().TotalAccesses() - before;
    state.counters["accesses_per_s"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusReads);

void BM_FullLoadReceive(benchmark::State& state) {
    benchsim::SimMachine bench(1, 1, sim::MachineOptions{});
    benchsim::Require(CAN_InstallIrq(0) == CAN_Success, "CAN_InstallIrq");
    benchsim::Require(CAN_EnableRxIrq(0, 1) == CAN_Success, "CAN_EnableRxIrq");
    benchsim::SimMachine::Port& port = bench.PortOf(0, 1);
    sim::Machine& machine = bench.Machine();
    // One thread drives the machine here, as a process's main thread does.
    machine.Lock().StartKeeping();
    const uint64_t accessesBefore = machine.TotalAccesses();
    uint64_t received = 0;
    for (auto _ : state) {
        while (port.queued - port.peer->Sent() < PeerBacklog) {
            port.peer->Send(machine.Now(),
                            benchsim::FrameOf(false, false, 8, static_cast<uint32_t>(++port.queued)));
        }
        machine.Advance(SliceNs);
        CanPacket packet;
        while (CAN_ReceiveMsg(0, 1, &packet) == CAN_Success) {
            ++received;
        }
    }
    const double virtualSeconds = static_cast<double>(state.iterations()) * SliceNs / 1e9;
    state.counters["virtual_per_real"] = benchmark::Counter(virtualSeconds, benchmark::Counter::kIsRate);
    state.counters["frames_per_real_s"] =
        benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    state.counters["frames_per_virtual_s"] = static_cast<double>(received) / virtualSeconds;
    state.counters["accesses_per_frame"] =
        static_cast<double>(machine.TotalAccesses() - accessesBefore) / static_cast<double>(received);
    state.counters["ring_drops"] = vorncan::boardTable.entries[0].ringDropped[1];
    machine.Lock().StopKeeping();
}
BENCHMARK(BM_FullLoadReceive)->Unit(benchmark::kMillisecond);

}  // namespace
