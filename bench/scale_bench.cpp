// Scale: boards of up to four ports, every port receiving back-to-back 8-byte frames at
// 1 Mbit/s on a bus of its own, the real routine on the machine's interrupt thread and
// client threads popping every ring. The argument is the number of ports: 1, 2, 4, then
// four-port boards up to 8 of them (32 ports).
//
// Register accesses cost no virtual time here, and a pacing loop moves virtual time on
// by less than one frame at a time, only once every controller's receive FIFO is empty:
// the routine so always keeps up with the buses, as a fast enough processor would, and
// what is measured is what handling a frame costs in real time. The routine's calls
// are timed by a wrapper attached in its place on the same line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/sim_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr sim::Nanos PaceStep = 40'000;  // under one frame (an 8-byte frame is over 100 bits)
// Virtual time per run: 5 s shared out among the ports, so that every run handles
// about the same number of frames (some 40,000).
constexpr sim::Nanos PortSeconds = 5'000'000'000;
constexpr uint64_t PeerBacklog = 8;
constexpr uint32_t MaxClients = 4;
constexpr uint32_t PortsPerFullBoard = 4;

// The routine, timed. The machine's interrupt thread is the only caller.
uint64_t isrNanos = 0;
uint64_t isrCalls = 0;

void RTAPI TimedBoardIsr(void* context) {
    const Clock::time_point start = Clock::now();
    vorncan::BoardIsr(context);
    isrNanos += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    ++isrCalls;
}

bool FifosEmpty(benchsim::SimMachine& bench) {
    std::lock_guard lock(bench.Machine().Lock());
    for (uint32_t b = 0; b < bench.Boards(); ++b) {
        for (uint32_t p = 1; p <= bench.PortsPerBoard(); ++p) {
            if (bench.Controller(b, p).FifoBytes() != 0) {
                return false;
            }
        }
    }
    return true;
}

// Waits a little without the machine lock, so the pacing loop does not hold up the
// routine's register accesses while it waits for them.
void PauseForRoutine() {
    constexpr auto Pause = std::chrono::microseconds(5);
    const Clock::time_point until = Clock::now() + Pause;
    while (Clock::now() < until) {
    }
}

void BM_Scale(benchmark::State& state) {
    const auto ports = static_cast<uint32_t>(state.range(0));
    const uint32_t perBoard = std::min(ports, PortsPerFullBoard);
    const uint32_t boards = ports / perBoard;
    sim::MachineOptions options;
    options.delivery = sim::InterruptDelivery::Thread;
    options.readCost = 0;
    options.writeCost = 0;

    uint64_t frames = 0;
    uint64_t drops = 0;
    uint64_t overruns = 0;
    uint64_t accesses = 0;
    double wallSeconds = 0;
    isrNanos = 0;
    isrCalls = 0;
    for (auto _ : state) {
        benchsim::SimMachine bench(boards, perBoard, options);
        sim::Machine& machine = bench.Machine();
        for (uint32_t b = 0; b < boards; ++b) {
            bench.ReceiveThroughRoutine(b);
            // The timed wrapper takes the routine's place on the board's line.
            vorncan::BoardEntry& entry = vorncan::boardTable.entries[b];
            benchsim::Require(machine.Release(entry.irqHandle) != 0, "the routine's attachment is released");
            benchsim::Require(
                machine.Attach(TimedBoardIsr, &entry.boardNo, 0, benchsim::FirstLine + b) != nullptr,
                "the timed routine is attached");
        }

        std::atomic<bool> stop{false};
        std::atomic<uint64_t> popped{0};
        const uint32_t clients = std::min(ports, MaxClients);
        std::vector<std::thread> threads;
        threads.reserve(clients);
        for (uint32_t c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                uint64_t mine = 0;
                CanPacket packet;
                while (!stop.load(std::memory_order_relaxed)) {
                    bool any = false;
                    for (uint32_t n = c; n < ports; n += clients) {
                        while (CAN_ReceiveMsg(n / perBoard, n % perBoard + 1, &packet) == CAN_Success) {
                            ++mine;
                            any = true;
                        }
                    }
                    if (!any) {
                        std::this_thread::yield();
                    }
                }
                popped += mine;
            });
        }

        const Clock::time_point start = Clock::now();
        const sim::Nanos end = machine.Now() + PortSeconds / ports;
        const uint64_t accessesBefore = machine.TotalAccesses();
        while (machine.Now() < end) {
            if (!FifosEmpty(bench)) {
                PauseForRoutine();
                continue;
            }
            for (uint32_t b = 0; b < boards; ++b) {
                for (uint32_t p = 1; p <= perBoard; ++p) {
                    benchsim::SimMachine::Port& port = bench.PortOf(b, p);
                    while (port.queued - port.peer->Sent() < PeerBacklog) {
                        // The same frames on every bus: all buses stay in step, so each call
                        // of the routine finds a frame on every port of its board.
                        port.peer->Send(
                            machine.Now(),
                            benchsim::FrameOf(false, false, 8, static_cast<uint32_t>(++port.queued)));
                    }
                }
            }
            machine.Advance(PaceStep);
        }
        while (!FifosEmpty(bench)) {
            PauseForRoutine();
        }
        // The clients take what the rings still hold.
        for (;;) {
            uint32_t waiting = 0;
            for (uint32_t n = 0; n < ports; ++n) {
                waiting += CAN_RxMsgCount(n / perBoard, n % perBoard + 1);
            }
            if (waiting == 0) {
                break;
            }
            std::this_thread::yield();
        }
        wallSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        machine.StopInterruptThread();
        frames += popped.load();
        accesses += machine.TotalAccesses() - accessesBefore;
        for (uint32_t b = 0; b < boards; ++b) {
            for (uint32_t p = 1; p <= perBoard; ++p) {
                drops += vorncan::boardTable.entries[b].ringDropped[p];
                std::lock_guard lock(machine.Lock());
                overruns += bench.Controller(b, p).FramesOverrun();
            }
        }
    }
    state.counters["frames_per_s"] = static_cast<double>(frames) / wallSeconds;
    state.counters["ns_per_frame"] = wallSeconds * 1e9 / static_cast<double>(frames);
    state.counters["isr_ns_per_call"] = static_cast<double>(isrNanos) / static_cast<double>(isrCalls);
    state.counters["isr_ns_per_frame"] = static_cast<double>(isrNanos) / static_cast<double>(frames);
    state.counters["frames_per_call"] = static_cast<double>(frames) / static_cast<double>(isrCalls);
    state.counters["accesses_per_frame"] = static_cast<double>(accesses) / static_cast<double>(frames);
    state.counters["ring_drops"] = static_cast<double>(drops);
    state.counters["fifo_overruns"] = static_cast<double>(overruns);
}
BENCHMARK(BM_Scale)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// The whole simulator's cost per frame, on one thread, with the buses out of step: the
// routine runs inline, every port's bus carries frames from a phase of its own at the
// given share of the bus's capacity, and one client pops every ring after each
// millisecond of virtual time. Every port sends the same cycle of frame shapes (0 to 8
// data bytes, 11- and 29-bit identifiers), each port from a shape of its own: the buses
// are never in step, and every port count carries the same mix of frames, so that what
// is compared is the cost of the number of buses, not of the frames' lengths. The
// iteration time is the thread's CPU time.
constexpr uint64_t OutOfStepFrames = 40'000;  // frames per run, shared out among the ports
constexpr sim::Nanos OutOfStepSlice = 1'000'000;
constexpr uint32_t FrameShapes = 18;  // 0..8 data bytes, each with an 11- and a 29-bit identifier

sim::CanFrame ShapeFrame(uint32_t shape, uint32_t port) {
    return benchsim::FrameOf(shape % 2 == 1, false, static_cast<uint8_t>(shape / 2), port);
}

void BM_OutOfStep(benchmark::State& state) {
    const auto ports = static_cast<uint32_t>(state.range(0));
    const auto loadPercent = static_cast<uint64_t>(state.range(1));
    const uint32_t perBoard = std::min(ports, PortsPerFullBoard);
    const uint32_t boards = ports / perBoard;
    sim::MachineOptions options;
    options.readCost = 0;
    options.writeCost = 0;

    // The time a frame of each shape takes at the load asked for.
    std::array<sim::Nanos, FrameShapes> intervals{};
    sim::Nanos cycle = 0;
    for (uint32_t shape = 0; shape < FrameShapes; ++shape) {
        const sim::Nanos bits = sim::CanBus::FrameBits(ShapeFrame(shape, 0)) * benchsim::OneMbitPeriod;
        intervals[shape] = bits * 100 / loadPercent;
        cycle += intervals[shape];
    }

    uint64_t frames = 0;
    uint64_t lost = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        benchsim::SimMachine bench(boards, perBoard, options);
        sim::Machine& machine = bench.Machine();
        for (uint32_t b = 0; b < boards; ++b) {
            bench.ReceiveThroughRoutine(b);
        }
        struct Plan {
            uint32_t shape;
            sim::Nanos next;
        };
        std::vector<Plan> plans;
        const sim::Nanos start = machine.Now();
        // Each port sends its share of the frames, whole cycles of shapes and the rest.
        const uint64_t perPort = OutOfStepFrames / ports;
        sim::Nanos end = start;
        for (uint32_t n = 0; n < ports; ++n) {
            const uint32_t shape = n % FrameShapes;
            const sim::Nanos phase =
                (static_cast<sim::Nanos>(n) * 7919 * benchsim::OneMbitPeriod) % intervals[shape];
            plans.push_back(Plan{shape, start + phase});
            sim::Nanos last = start + phase + cycle * (perPort / FrameShapes);
            for (uint64_t k = 0; k < perPort % FrameShapes; ++k) {
                last += intervals[(shape + k) % FrameShapes];
            }
            end = std::max(end, last);
        }

        timespec cpuStart{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
        uint64_t popped = 0;
        CanPacket packet;
        for (sim::Nanos now = machine.Now(); now < end; now = machine.Now()) {
            const sim::Nanos until = std::min(end, now + OutOfStepSlice);
            for (uint32_t n = 0; n < ports; ++n) {
                Plan& plan = plans[n];
                benchsim::SimMachine::Port& port = bench.PortOf(n / perBoard, n % perBoard + 1);
                for (; plan.next < until && port.queued < perPort;
                     plan.shape = (plan.shape + 1) % FrameShapes) {
                    sim::CanFrame frame = ShapeFrame(plan.shape, n);
                    frame.data[0] = static_cast<uint8_t>(++port.queued);
                    port.peer->Send(plan.next, frame);
                    plan.next += intervals[plan.shape];
                }
            }
            machine.AdvanceTo(until);
            for (uint32_t n = 0; n < ports; ++n) {
                while (CAN_ReceiveMsg(n / perBoard, n % perBoard + 1, &packet) == CAN_Success) {
                    ++popped;
                }
            }
        }
        timespec cpuEnd{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        const double cpu = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                           static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;
        state.SetIterationTime(cpu);
        cpuSeconds += cpu;
        frames += popped;
        uint64_t queued = 0;
        for (uint32_t n = 0; n < ports; ++n) {
            queued += bench.PortOf(n / perBoard, n % perBoard + 1).queued;
        }
        lost += queued - popped;
    }
    state.counters["cpu_ns_per_frame"] = cpuSeconds * 1e9 / static_cast<double>(frames);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["not_delivered"] = static_cast<double>(lost);
}
BENCHMARK(BM_OutOfStep)
    ->ArgsProduct({{1, 2, 4, 8, 16, 32}, {10, 50, 100}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
