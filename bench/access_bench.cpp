// Register accesses per operation, from the simulator's own accounting, beside the
// floor: the accesses the operation cannot do without, worked out here from the frame
// and the registers the operation must touch, not from the driver. "ratio" above 1 is
// a gap. The board is the runner's: two ports at 1 Mbit/s on a bus with a peer that
// acknowledges; port 2 in ring mode behind the interrupt routine, port 1 polled.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "bench/sim_machine.h"
#include "platform/board_regs.h"

namespace {

namespace reg = vorncan::reg;

constexpr uint32_t Ports = 2;
constexpr uint32_t PolledPort = 1;
constexpr uint32_t RingPort = 2;
constexpr int Rounds = 200;  // operations per benchmark

// ---- Floors ------------------------------------------------------------------------

// Identifier bytes of the frame buffer: two for an 11-bit frame, four for a 29-bit one.
constexpr uint32_t IdBytes(bool extended) {
    return extended ? 4 : 2;
}
// Data bytes a received frame carries in the buffer (none for a remote frame).
constexpr uint32_t RxDataBytes(bool rtr, uint8_t length) {
    return rtr ? 0 : length;
}
// The frame read out of the buffer: frame information, identifier, data.
constexpr uint32_t FrameReads(bool extended, bool rtr, uint8_t length) {
    return 1 + IdBytes(extended) + RxDataBytes(rtr, length);
}
// The routine, one frame waiting on one of `ports` ports: INTCSR off and on, one IR read
// per port, the frame, one release.
constexpr uint32_t IsrFloor(uint32_t ports, bool extended, bool rtr, uint8_t length) {
    return 2 + ports + FrameReads(extended, rtr, length) + 1;
}
// The polled receive: SR to see the frame, the frame, one release.
constexpr uint32_t PolledFloor(bool extended, bool rtr, uint8_t length) {
    return 1 + FrameReads(extended, rtr, length) + 1;
}
// A send, its status polls aside: the transmit image (frame information, identifier and
// the data bytes, which go out for a remote frame too), one transmission request.
constexpr uint32_t SendFloor(bool extended, uint8_t length) {
    return 1 + IdBytes(extended) + length + 1;
}
// A confirmed write: the write and its read-back.
constexpr uint32_t Confirmed = 2;
// CAN_Init: the port reset, PeliCAN mode, interrupts off and the receive buffer start,
// each confirmed; MOD read for its other bits, then written to leave reset mode, confirmed.
constexpr uint32_t InitFloor = 1 + 3 * Confirmed + 1 + Confirmed;
// Configuration of a ready port: MOD read, then reset mode, acceptance code, mask, both
// timing registers, output control, buffer start and operating mode, each confirmed.
constexpr uint32_t ConfigFloor = 1 + 8 * Confirmed;

// ---- The bench ---------------------------------------------------------------------

benchsim::SimMachine& Bench() {
    static std::unique_ptr<benchsim::SimMachine> bench = [] {
        auto made = std::make_unique<benchsim::SimMachine>(1, Ports, sim::MachineOptions{});
        benchsim::Require(CAN_InstallIrq(0) == CAN_Success, "CAN_InstallIrq");
        benchsim::Require(CAN_EnableRxIrq(0, RingPort) == CAN_Success, "CAN_EnableRxIrq");
        return made;
    }();
    return *bench;
}

uint64_t Accesses() {
    return Bench().Machine().TotalAccesses();
}

void Report(benchmark::State& state, uint64_t accesses, uint64_t operations, uint32_t floor) {
    const double perOp = static_cast<double>(accesses) / static_cast<double>(operations);
    state.counters["accesses"] = perOp;
    state.counters["floor"] = floor;
    state.counters["ratio"] = perOp / floor;
}

void Inject(uint32_t port, const sim::CanFrame& frame) {
    std::lock_guard lock(Bench().Machine().Lock());
    benchsim::Require(Bench().Controller(0, port).InjectFrame(frame), "the controller takes the frame");
}

// One frame arrives on the ring port; the routine runs for it (inline, at the poll).
void IsrPerFrame(benchmark::State& state, bool extended, bool rtr, uint8_t length) {
    sim::Machine& machine = Bench().Machine();
    uint64_t accesses = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        Inject(RingPort, benchsim::FrameOf(extended, rtr, length));
        const uint64_t before = Accesses();
        const uint64_t callsBefore = machine.InterruptCalls();
        machine.PollInterrupts();
        accesses += Accesses() - before;
        calls += machine.InterruptCalls() - callsBefore;
        CanPacket packet;
        benchsim::Require(CAN_ReceiveMsg(0, RingPort, &packet) == CAN_Success, "the frame is in the ring");
    }
    benchsim::Require(calls == static_cast<uint64_t>(state.iterations()), "one routine call per frame");
    Report(state, accesses, state.iterations(), IsrFloor(Ports, extended, rtr, length));
}
void BM_IsrStd0(benchmark::State& state) {
    IsrPerFrame(state, false, false, 0);
}
void BM_IsrStd8(benchmark::State& state) {
    IsrPerFrame(state, false, false, 8);
}
void BM_IsrExt0(benchmark::State& state) {
    IsrPerFrame(state, true, false, 0);
}
void BM_IsrExt8(benchmark::State& state) {
    IsrPerFrame(state, true, false, 8);
}
void BM_IsrRemote(benchmark::State& state) {
    IsrPerFrame(state, false, true, 4);
}
BENCHMARK(BM_IsrStd0)->Iterations(Rounds);
BENCHMARK(BM_IsrStd8)->Iterations(Rounds);
BENCHMARK(BM_IsrExt0)->Iterations(Rounds);
BENCHMARK(BM_IsrExt8)->Iterations(Rounds);
BENCHMARK(BM_IsrRemote)->Iterations(Rounds);

// The ring pop touches no register at all.
void BM_RingPop(benchmark::State& state) {
    uint64_t accesses = 0;
    for (auto _ : state) {
        Inject(RingPort, benchsim::FrameOf(false, false, 8));
        Bench().Machine().PollInterrupts();
        CanPacket packet;
        const uint64_t before = Accesses();
        benchsim::Require(CAN_ReceiveMsg(0, RingPort, &packet) == CAN_Success, "the frame is in the ring");
        accesses += Accesses() - before;
    }
    state.counters["accesses"] = static_cast<double>(accesses) / static_cast<double>(state.iterations());
    state.counters["floor"] = 0;
    state.counters["ratio"] = accesses == 0 ? 1.0 : 0.0;
}
BENCHMARK(BM_RingPop)->Iterations(Rounds);

void PolledPerFrame(benchmark::State& state, bool extended, bool rtr, uint8_t length) {
    uint64_t accesses = 0;
    for (auto _ : state) {
        Inject(PolledPort, benchsim::FrameOf(extended, rtr, length));
        CanPacket packet;
        const uint64_t before = Accesses();
        benchsim::Require(CAN_ReceiveMsg(0, PolledPort, &packet) == CAN_Success, "the frame is waiting");
        accesses += Accesses() - before;
    }
    Report(state, accesses, state.iterations(), PolledFloor(extended, rtr, length));
}
void BM_PolledStd8(benchmark::State& state) {
    PolledPerFrame(state, false, false, 8);
}
void BM_PolledExt8(benchmark::State& state) {
    PolledPerFrame(state, true, false, 8);
}
void BM_PolledRemote(benchmark::State& state) {
    PolledPerFrame(state, false, true, 4);
}
BENCHMARK(BM_PolledStd8)->Iterations(Rounds);
BENCHMARK(BM_PolledExt8)->Iterations(Rounds);
BENCHMARK(BM_PolledRemote)->Iterations(Rounds);

// A send on the polled port, acknowledged by the peer and by the ring port. Counted on
// the polled port's window alone: the status polls (SR reads) apart, and the IR reads of
// the routine, which runs inline for the frame the ring port receives meanwhile.
void Send(benchmark::State& state, bool extended, bool rtr, uint8_t length) {
    const sim::DeviceStats& stats = Bench().Machine().Stats(&Bench().Board(0).PortDevice(PolledPort));
    const auto own = [&stats] {
        return stats.TotalReads() + stats.TotalWrites() - stats.reads[reg::SR] - stats.reads[reg::IR];
    };
    uint64_t accesses = 0;
    uint64_t polls = 0;
    for (auto _ : state) {
        CanPacket packet{};
        packet.extended = extended ? 1 : 0;
        packet.rtr = rtr ? 1 : 0;
        packet.id = extended ? 0x1234567U : 0x123U;
        packet.length = length;
        const uint64_t before = own();
        const uint64_t pollsBefore = stats.reads[reg::SR];
        benchsim::Require(CAN_SendMsg(0, PolledPort, &packet) == CAN_Success, "the send completes");
        polls += stats.reads[reg::SR] - pollsBefore;
        accesses += own() - before;
        CanPacket received;
        while (CAN_ReceiveMsg(0, RingPort, &received) == CAN_Success) {
        }
    }
    Report(state, accesses, state.iterations(), SendFloor(extended, length));
    state.counters["status_polls"] = static_cast<double>(polls) / static_cast<double>(state.iterations());
}
void BM_SendStd8(benchmark::State& state) {
    Send(state, false, false, 8);
}
void BM_SendExt0(benchmark::State& state) {
    Send(state, true, false, 0);
}
void BM_SendRemote(benchmark::State& state) {
    Send(state, false, true, 4);
}
BENCHMARK(BM_SendStd8)->Iterations(Rounds);
BENCHMARK(BM_SendExt0)->Iterations(Rounds);
BENCHMARK(BM_SendRemote)->Iterations(Rounds);

void BM_Init(benchmark::State& state) {
    uint64_t accesses = 0;
    for (auto _ : state) {
        const uint64_t before = Accesses();
        benchsim::Require(CAN_Init(0, PolledPort) == CAN_Success, "CAN_Init");
        accesses += Accesses() - before;
    }
    Report(state, accesses, state.iterations(), InitFloor);
}
BENCHMARK(BM_Init)->Iterations(Rounds);

void BM_Config(benchmark::State& state) {
    uint64_t accesses = 0;
    for (auto _ : state) {
        const uint64_t before = Accesses();
        benchsim::Require(CAN_ConfigWithoutStruct(0, PolledPort, 0, benchsim::AcceptAll, benchsim::OneMbitRow,
                                                  0, 0) == CAN_Success,
                          "CAN_ConfigWithoutStruct");
        accesses += Accesses() - before;
    }
    Report(state, accesses, state.iterations(), ConfigFloor);
}
BENCHMARK(BM_Config)->Iterations(Rounds);

}  // namespace
