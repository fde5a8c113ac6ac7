// How fast the simulated segment runs against the virtual clock at 1 Mbit/s under
// full load (a sender that always has a frame waiting, and an acknowledging peer).
// "virtual_per_real" is virtual seconds simulated per real second. The first case is
// the segment's own cost, which should stay far above 100; the second also steps the
// clock once per register read, as a polling driver does, so it shows what the
// machine's access path leaves of that.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "sim/machine/machine.h"

namespace {

constexpr sim::Nanos OneMbit = 1000;
constexpr sim::Nanos SliceNs = 1'000'000;  // virtual time per iteration

// Sends the same 8-byte frame again and again, as fast as the segment lets it.
class FloodNode final : public sim::CanNode {
  public:
    explicit FloodNode(sim::CanBus& bus) : bus_(bus) {
        frame_.id = 0x555;
        frame_.dlc = 8;
        frame_.data = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        bus_.Attach(this);
    }
    ~FloodNode() override { bus_.Detach(this); }
    FloodNode(const FloodNode&) = delete;
    FloodNode& operator=(const FloodNode&) = delete;

    sim::Nanos BitPeriod() override { return OneMbit; }
    bool Acknowledges() override { return true; }
    const sim::CanFrame* PendingTransmission() override { return &frame_; }
    void TransmissionDone(bool acknowledged) override { sent_ += acknowledged ? 1 : 0; }
    void FrameReceived(const sim::CanFrame& /*frame*/) override {}

    uint64_t Sent() const { return sent_; }

  private:
    sim::CanBus& bus_;
    sim::CanFrame frame_;
    uint64_t sent_ = 0;
};

void Report(benchmark::State& state, const FloodNode& flood) {
    state.counters["virtual_per_real"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * SliceNs / 1e9, benchmark::Counter::kIsRate);
    state.counters["frames_per_real_s"] =
        benchmark::Counter(static_cast<double>(flood.Sent()), benchmark::Counter::kIsRate);
}

// The clock moved in one step per slice: the segment's own event handling.
void BM_FullLoadOneMbit(benchmark::State& state) {
    sim::Machine machine;
    sim::CanBus bus(machine, "bench");
    FloodNode flood(bus);
    sim::AckPeer ack(bus, OneMbit);
    for (auto _ : state) {
        machine.Advance(SliceNs);
    }
    Report(state, flood);
}
BENCHMARK(BM_FullLoadOneMbit);

// The clock moved as a polling driver moves it, one status read at a time.
void BM_FullLoadOneMbitPolled(benchmark::State& state) {
    sim::Machine machine;
    sim::CanBus bus(machine, "bench");
    FloodNode flood(bus);
    sim::AckPeer ack(bus, OneMbit);
    const sim::Nanos read = machine.Options().readCost;
    for (auto _ : state) {
        for (sim::Nanos t = 0; t < SliceNs; t += read) {
            machine.Advance(read);
        }
    }
    Report(state, flood);
}
BENCHMARK(BM_FullLoadOneMbitPolled);

}  // namespace
