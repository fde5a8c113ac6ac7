// The run's timeline: each bus's busy time frame by frame, each port's ring fill
// sampled over virtual time and its error counters at every change, the ports' error
// state changes, and the span of the run in which anything changed. plot_svg.h draws
// it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tools/run/runner.h"

namespace vornsim {

class RunTimeline final : public sim::TimedPart {
  public:
    // At most this many samples are kept: when they are full, neighbours are merged and
    // the period doubles, so a run of any length fits.
    static constexpr size_t MaxSamples = 2000;
    static constexpr sim::Nanos FirstPeriod = 1'000'000;
    static constexpr sim::Nanos FirstBusyCell = 1'000;
    // At most this many error state changes are kept: when they are full, each port
    // keeps only its last change in each span of time (1 ms at first, doubled whenever
    // that leaves more than half of them), the state it was in at the end of that
    // span, so a run whose counters keep crossing a limit fits too.
    static constexpr size_t MaxStateChanges = 2000;
    // At most this many counter points per port (16 bytes each): when they are full,
    // each span of time (1 ms at first, doubled until half of them are left) keeps its
    // first and last point and the points with each counter's lowest and highest
    // value, so no peak and no value a span ends with is lost.
    static constexpr size_t MaxCounterPoints = 4096;
    // While a port is bus-off its counters are read this often, in occurrences of 11
    // recessive bits at its bit rate, so that the recovery's count-down is followed.
    static constexpr uint32_t RecoveryReadEvery = 8;
    // At most this many busy spans per bus (24 bytes each): when they are full, the
    // spans within each cell of time (1 us at first, doubled until half of them are
    // left) are merged into one, which keeps their busy time.
    static constexpr size_t MaxBusySpans = 8192;

    struct PortSample {
        uint32_t ringFill = 0;
    };
    struct Sample {
        sim::Nanos at = 0;              // virtual time since the run began
        std::vector<PortSample> ports;  // per port, in the order of Ports()
    };
    // A stretch of a bus's time, busy for `busy` of it: a frame or an error frame with
    // the intermission after it, or neighbours merged.
    struct BusySpan {
        sim::Nanos from;  // virtual time since the run began
        sim::Nanos to;
        sim::Nanos busy;
    };
    // A port's counters from `at` until its next point.
    struct CounterPoint {
        sim::Nanos at;  // virtual time since the run began
        uint8_t tx;
        uint8_t rx;
    };
    struct StateChange {
        sim::Nanos at;  // virtual time since the run began
        uint32_t board;
        uint32_t port;
        ErrorState state;
    };
    struct PortName {
        uint32_t board;
        uint32_t port;
    };

    // Thins `changes` (in time order) to at most `most`: each port's last change in each
    // span of `span`, the span doubled while they do not fit. Returns the span that fit.
    static sim::Nanos ThinStateChanges(std::vector<StateChange>& changes, sim::Nanos span, size_t most);
    // Thins one port's `points` (in time order) to at most `most` (at least 6): in each
    // span of `span` the first and the last point and those with the lowest and the
    // highest TXERR and RXERR, the span doubled while they do not fit. Returns the span
    // that fit.
    static sim::Nanos ThinCounterPoints(std::vector<CounterPoint>& points, sim::Nanos span, size_t most);
    // Thins one bus's `spans` (in time order) to at most `most`: the spans that start in
    // one cell of `cell` merged, the cell doubled while they do not fit. Returns the cell
    // that fit.
    static sim::Nanos ThinBusySpans(std::vector<BusySpan>& spans, sim::Nanos cell, size_t most);

    // Watches the runner's buses and ports from now on; made after the runner and gone
    // before it, like the runner's other parts.
    explicit RunTimeline(Runner& runner);
    ~RunTimeline() override;
    RunTimeline(const RunTimeline&) = delete;
    RunTimeline& operator=(const RunTimeline&) = delete;

    sim::Nanos NextEventAt() override { return std::min(next_, data_->readAt); }
    void RunUntil(sim::Nanos now) override;

    // Takes a last sample at the end of the run; call after Run.
    void Finish();

    const std::vector<Sample>& Samples() const { return data_->samples; }
    const std::vector<StateChange>& StateChanges() const { return data_->changes; }
    const std::vector<PortName>& Ports() const { return data_->ports; }
    // Per port, in the order of Ports(): its counters from the first time they counted
    // (see CountingErrorsOf), a point at each change.
    const std::vector<std::vector<CounterPoint>>& Counters() const { return data_->counters; }
    // Per bus, in the runner's order: its traffic, pulled nodes' attempts left out.
    const std::vector<std::vector<BusySpan>>& Busy() const { return data_->busy; }
    // Per bus: the cell its spans were merged to (0: every frame as it was), the finest
    // detail its load can be drawn at.
    sim::Nanos BusyCell(size_t bus) const { return data_->busyCells.at(bus); }
    // The first and the last moment anything the timeline follows changed: traffic on
    // a bus, a counter, a ring's fill, an error state. None when nothing did.
    std::optional<sim::Nanos> FirstChange() const { return data_->firstChange; }
    std::optional<sim::Nanos> LastChange() const { return data_->lastChange; }

  private:
    // What the bus observers share with the timeline; they may outlive it.
    struct Data {
        sim::Nanos start = 0;
        std::vector<std::vector<BusySpan>> busy;  // per bus
        std::vector<sim::Nanos> busyCells;        // per bus, 0 until its spans are first merged
        std::vector<PortName> ports;
        std::vector<sim::Sja1000*> controllers;  // per port
        std::vector<PortSample> last;            // per port, as last seen
        std::vector<ErrorState> states;
        std::vector<Sample> samples;
        std::vector<StateChange> changes;
        sim::Nanos changeSpan = FirstPeriod;  // the span the changes were last thinned to
        std::vector<std::vector<CounterPoint>> counters;
        std::vector<sim::Nanos> counterSpans;  // per port, the span its points were last thinned to
        std::optional<sim::Nanos> firstChange;
        std::optional<sim::Nanos> lastChange;
        // When the counters are read next without a sample (machine time): soon after a
        // bus-off, and then while a port stays bus-off.
        sim::Nanos readAt = UINT64_MAX;
        sim::Machine* machine = nullptr;
        RunTimeline* owner = nullptr;  // null once the timeline no longer runs

        void Changed(sim::Nanos from, sim::Nanos to);
        void ReadCounters(size_t port, sim::Nanos now);  // now: the machine's time
    };
    void Take(sim::Nanos now);
    void ReadAll(sim::Nanos now);
    void Halve();

    Runner& runner_;
    std::shared_ptr<Data> data_ = std::make_shared<Data>();
    sim::Nanos period_ = FirstPeriod;
    sim::Nanos next_ = 0;
    bool finished_ = false;
};

}  // namespace vornsim
