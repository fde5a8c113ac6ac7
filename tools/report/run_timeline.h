// The run's timeline and its picture: bus load, each port's ring fill and error
// counters, sampled over virtual time, with the moments of the cable pull and of the
// ports' error state changes; drawn as a self-contained SVG.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/run/runner.h"

namespace vornsim {

class RunTimeline final : public sim::TimedPart {
  public:
    // At most this many samples are kept: when they are full, neighbours are merged and
    // the period doubles, so a run of any length fits.
    static constexpr size_t MaxSamples = 2000;
    static constexpr sim::Nanos FirstPeriod = 1'000'000;
    // At most this many error state changes are kept: when they are full, each port
    // keeps only its last change in each span of time (1 ms at first, doubled whenever
    // that leaves more than half of them), the state it was in at the end of that
    // span, so a run whose counters keep crossing a limit fits too.
    static constexpr size_t MaxStateChanges = 2000;

    struct PortSample {
        uint32_t ringFill = 0;
        uint8_t txErrors = 0;
        uint8_t rxErrors = 0;
    };
    struct Sample {
        sim::Nanos at = 0;                // virtual time since the run began, at the end of the span
        std::vector<sim::Nanos> busBusy;  // per bus, in the span that ends here
        sim::Nanos span = 0;
        std::vector<PortSample> ports;  // per port, in the order of Ports()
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

    // Watches the runner's buses and ports from now on; made after the runner and gone
    // before it, like the runner's other parts.
    explicit RunTimeline(Runner& runner);
    ~RunTimeline() override;
    RunTimeline(const RunTimeline&) = delete;
    RunTimeline& operator=(const RunTimeline&) = delete;

    sim::Nanos NextEventAt() override { return next_; }
    void RunUntil(sim::Nanos now) override;

    // Takes a last sample at the end of the run; call after Run.
    void Finish();

    const std::vector<Sample>& Samples() const { return data_->samples; }
    const std::vector<StateChange>& StateChanges() const { return data_->changes; }
    const std::vector<PortName>& Ports() const { return data_->ports; }

  private:
    // What the bus observers share with the timeline; they may outlive it.
    struct Data {
        sim::Nanos start = 0;
        std::vector<sim::Nanos> busy;  // per bus, since the last sample
        std::vector<PortName> ports;
        std::vector<PortSample> last;  // per port, as last seen in operation
        std::vector<ErrorState> states;
        std::vector<Sample> samples;
        std::vector<StateChange> changes;
        sim::Nanos changeSpan = FirstPeriod;  // the span the changes were last thinned to
    };
    void Take(sim::Nanos now);
    void Halve();

    Runner& runner_;
    std::shared_ptr<Data> data_ = std::make_shared<Data>();
    sim::Nanos period_ = FirstPeriod;
    sim::Nanos next_ = 0;
    sim::Nanos lastAt_ = 0;
    bool finished_ = false;
};

// The picture of a run: a panel of load per bus, a panel per port with its ring fill
// and error counters, and vertical marks for the cable pull and the state changes.
// Each panel carries its axes as data-* attributes (x0, x1, t1 in s; y0, y1 and the
// values v1 at y1) so that a test can find a point of the run in the rendered picture.
std::string PlotSvg(const RunTimeline& timeline, const RunResult& result);

}  // namespace vornsim
