// How fast the simulator runs: register accesses per second on the path the default
// runner scenario spends its time on (a send polling the status register); a port
// receiving at full 1 Mbit/s load through the interrupt routine with a client popping,
// against real time ("virtual_per_real": simulated seconds per real second, on one
// core: interrupts are delivered inline); and frames sent by one port and received by
// another, API to API, per CPU second.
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

// One iteration of the load case: the peer's backlog topped up, a slice of virtual time
// run, the client popping what came. Out of line, so that an instruction count can be
// taken over the slices alone (callgrind --toggle-collect), without the set-up.
__attribute__((noinline)) uint64_t FullLoadSlice(sim::Machine& machine, benchsim::SimMachine::Port& port) {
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
        received += FullLoadSlice(machine, port);
    }
    const double virtualSeconds = static_cast<double>(state.iterations()) * SliceNs / 1e9;
    state.counters["virtual_per_real"] = benchmark::Counter(virtualSeconds, benchmark::Counter::kIsRate);
    state.counters["frames_per_real_s"] =
        benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    state.counters["frames_per_virtual_s"] = static_cast<double>(received) / virtualSeconds;
    state.counters["frames"] = static_cast<double>(received);
    state.counters["accesses_per_frame"] =
        static_cast<double>(machine.TotalAccesses() - accessesBefore) / static_cast<double>(received);
    state.counters["ring_drops"] = vorncan::boardTable.entries[0].ringDropped[1];
    machine.Lock().StopKeeping();
}
BENCHMARK(BM_FullLoadReceive)->Unit(benchmark::kMillisecond);
// The same for a fixed 0.5 s of virtual time (some 4,200 frames) in one run, for
// instruction counts per frame (bench/run_all.sh runs it under callgrind).
BENCHMARK(BM_FullLoadReceive)
    ->Name("BM_FullLoadReceiveCounted")
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond);

// What a program does with python-can's virtual bus (bench/python_can_bench.py: send on
// one bus object, recv on another), done through the library: CAN_SendMsg on port 1,
// which returns once the frame is sent, the frame on the bus the board's two ports
// share, the routine putting it in port 2's ring, CAN_ReceiveMsg taking it there.
// "frames_per_cpu_s" is counted per CPU second of the whole process, as python-can's
// (time.process_time) is. "status_polls_per_frame" is the SR reads of port 1 a send
// makes while it waits for its frame to leave, "accesses_per_frame" every register
// access of the frame, both from the machine's own counts.
//
// One frame sent and taken: out of line, so that an instruction count can be taken
// over the frames alone (callgrind --toggle-collect), without the set-up.
__attribute__((noinline)) bool SendReceiveFrame(const CanPacket& sent) {
    CanPacket received;
    return CAN_SendMsg(0, 1, &sent) == CAN_Success && CAN_ReceiveMsg(0, 2, &received) == CAN_Success &&
           received.id == sent.id;
}

void SendReceive(benchmark::State& state, const sim::MachineOptions& options) {
    benchsim::SimMachine bench(1, 2, options, benchsim::Wiring::BusPerBoard);
    bench.ReceiveThroughRoutine(0);
    sim::Machine& machine = bench.Machine();
    const sim::DeviceStats& port1 = machine.Stats(&bench.Board(0).PortDevice(1));
    machine.Lock().StartKeeping();
    CanPacket sent{};
    sent.id = 0x123;
    sent.length = 8;
    for (uint8_t i = 0; i < 8; ++i) {
        sent.data[i] = static_cast<uint8_t>(i + 1);
    }
    const uint64_t accessesBefore = machine.TotalAccesses();
    const uint64_t pollsBefore = port1.reads[vorncan::reg::SR];
    uint64_t frames = 0;
    for (auto _ : state) {
        if (!SendReceiveFrame(sent)) {
            state.SkipWithError("a frame was not sent, or not received as sent");
            break;
        }
        ++frames;
    }
    machine.Lock().StopKeeping();
    state.counters["frames_per_cpu_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["frames"] = static_cast<double>(frames);
    if (frames != 0) {
        const auto perFrame = [frames](uint64_t count) {
            return static_cast<double>(count) / static_cast<double>(frames);
        };
        state.counters["status_polls_per_frame"] = perFrame(port1.reads[vorncan::reg::SR] - pollsBefore);
        state.counters["accesses_per_frame"] = perFrame(machine.TotalAccesses() - accessesBefore);
    }
}
void BM_SendReceive(benchmark::State& state) {
    SendReceive(state, sim::MachineOptions{});
}
BENCHMARK(BM_SendReceive)->MeasureProcessCPUTime();
// The same for a fixed 1,000 frames in one run, for instruction counts per frame
// (bench/run_all.sh runs it under callgrind).
BENCHMARK(BM_SendReceive)->Name("BM_SendReceiveCounted")->Iterations(1000)->MeasureProcessCPUTime();

// The same with a register read costing 250, 500 (the default) or 1000 ns of virtual
// time: a frame still holds the bus for the same time, so a send polls twice or half
// as often and does the same other work. The CPU time per frame against the polls per
// frame is then a line whose slope is what one status poll costs the host in a send,
// and whose value at no polls is what the rest of the frame costs (bench/report.py).
void BM_SendReceiveAtReadCost(benchmark::State& state) {
    sim::MachineOptions options;
    options.readCost = static_cast<sim::Nanos>(state.range(0));
    SendReceive(state, options);
}
BENCHMARK(BM_SendReceiveAtReadCost)->Arg(250)->Arg(500)->Arg(1000)->MeasureProcessCPUTime();

}  // namespace
