#include "tools/report/run_timeline.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace vornsim {

RunTimeline::RunTimeline(Runner& runner) : runner_(runner) {
    sim::Machine& machine = runner.Machine();
    std::lock_guard lock(machine.Lock());
    data_->start = machine.Now();
    data_->machine = &machine;
    data_->owner = this;
    next_ = data_->start + period_;
    const uint32_t boards = runner.Options().boards;
    for (uint32_t board = 0; board < boards; ++board) {
        for (int port = 1; port <= runner.Board(board).Ports(); ++port) {
            data_->ports.push_back(PortName{board, static_cast<uint32_t>(port)});
            data_->controllers.push_back(&runner.Board(board).Controller(port));
        }
    }
    const size_t ports = data_->ports.size();
    data_->last.assign(ports, PortSample{});
    data_->states.assign(ports, ErrorState::Active);
    data_->counters.assign(ports, {});
    data_->counterSpans.assign(ports, FirstPeriod);
    // A scenario may wire the ports to buses in any way: each bus counts its own busy
    // time, and a state change names its controller.
    data_->busy.assign(runner.BusCount(), {});
    data_->busyCells.assign(runner.BusCount(), 0);
    for (uint32_t bus = 0; bus < runner.BusCount(); ++bus) {
        std::vector<size_t> wired;  // the timeline's indices of the ports on this bus
        for (const PortRef& ref : runner.PortsOn(bus)) {
            for (size_t n = 0; n < ports; ++n) {
                if (data_->ports[n].board == ref.board &&
                    data_->ports[n].port == static_cast<uint32_t>(ref.port)) {
                    wired.push_back(n);
                }
            }
        }
        runner.Bus(bus).AddObserver([data = data_, bus, wired](const sim::BusEvent& event) {
            // Every bus event may move the counters of the ports that saw it.
            for (const size_t n : wired) {
                data->ReadCounters(n, event.end);
            }
            if (event.kind != sim::BusEvent::Kind::StateChange) {
                if (!event.pulled) {
                    std::vector<BusySpan>& spans = data->busy[bus];
                    spans.push_back(BusySpan{event.start - data->start, event.end - data->start,
                                             event.end - event.start});
                    if (spans.size() >= MaxBusySpans) {
                        data->busyCells[bus] = ThinBusySpans(
                            spans, std::max(data->busyCells[bus], FirstBusyCell), MaxBusySpans / 2);
                    }
                    data->Changed(event.start - data->start, event.end - data->start);
                }
                return;
            }
            // A controller's error state changed: mark it with its new state.
            for (size_t n = 0; n < data->controllers.size(); ++n) {
                if (event.node != data->controllers[n]) {
                    continue;
                }
                const ErrorState state = event.state.busOff    ? ErrorState::BusOff
                                         : event.state.passive ? ErrorState::Passive
                                         : event.state.warning ? ErrorState::Warning
                                                               : ErrorState::Active;
                if (state != data->states[n]) {
                    data->states[n] = state;
                    const sim::Nanos at = event.end - data->start;
                    data->changes.push_back(
                        StateChange{at, data->ports[n].board, data->ports[n].port, state});
                    data->Changed(at, at);
                    if (state == ErrorState::BusOff && data->owner != nullptr) {
                        // The client may start the recovery at once: follow it from now on.
                        data->readAt = std::min(data->readAt, event.end);
                        data->machine->Reschedule(data->owner);
                    }
                    if (data->changes.size() >= MaxStateChanges) {
                        data->changeSpan =
                            ThinStateChanges(data->changes, data->changeSpan, MaxStateChanges / 2);
                    }
                }
            }
        });
    }
    machine.AddTimedPart(this);
}

RunTimeline::~RunTimeline() {
    sim::Machine& machine = runner_.Machine();
    machine.RemoveTimedPart(this);
    std::lock_guard lock(machine.Lock());
    data_->owner = nullptr;
}

void RunTimeline::Data::Changed(sim::Nanos from, sim::Nanos to) {
    firstChange = firstChange ? std::min(*firstChange, from) : from;
    lastChange = lastChange ? std::max(*lastChange, to) : to;
}

void RunTimeline::Data::ReadCounters(size_t port, sim::Nanos now) {
    const std::optional<PortErrors> errors = CountingErrorsOf(*controllers[port]);
    if (!errors) {
        return;  // in a reset mode of the client's: the counters as they last counted stay
    }
    std::vector<CounterPoint>& points = counters[port];
    // A bus event may be told after a sample taken within its frame: the points stay
    // in time order.
    sim::Nanos at = now - start;
    if (!points.empty()) {
        if (points.back().tx == errors->tx && points.back().rx == errors->rx) {
            return;
        }
        at = std::max(at, points.back().at);
        Changed(at, at);
    }
    points.push_back(CounterPoint{at, errors->tx, errors->rx});
    if (points.size() >= MaxCounterPoints) {
        counterSpans[port] = ThinCounterPoints(points, counterSpans[port], MaxCounterPoints / 2);
    }
}

void RunTimeline::RunUntil(sim::Nanos now) {
    if (now >= next_) {
        Take(now);
        next_ = now + period_;
    }
    if (now >= data_->readAt) {
        ReadAll(now);
    }
}

void RunTimeline::Finish() {
    sim::Machine& machine = runner_.Machine();
    machine.RemoveTimedPart(this);
    std::lock_guard lock(machine.Lock());
    data_->owner = nullptr;
    if (!finished_) {
        finished_ = true;
        Take(machine.Now());
    }
}

// Reads every port's counters; while one is bus-off, reads them again soon, so that
// a recovery's count-down, which no bus event tells, is followed.
void RunTimeline::ReadAll(sim::Nanos now) {
    Data& d = *data_;
    sim::Nanos step = UINT64_MAX;
    for (size_t n = 0; n < d.ports.size(); ++n) {
        d.ReadCounters(n, now);
        sim::Sja1000& controller = *d.controllers[n];
        if (controller.BusOff()) {
            const sim::Nanos bits =
                sim::Nanos{RecoveryReadEvery} * 11 * std::max<sim::Nanos>(controller.BitPeriod(), 1);
            // A long bus-off in reset mode is read no more than 16 times a sample.
            step = std::min(step, std::max(bits, period_ / 16));
        }
    }
    d.readAt = step == UINT64_MAX ? UINT64_MAX : now + step;
}

void RunTimeline::Take(sim::Nanos now) {
    Data& d = *data_;
    ReadAll(now);
    for (size_t n = 0; n < d.ports.size(); ++n) {
        // Once the library is gone, the last fill seen stays.
        if (std::optional<uint32_t> fill = runner_.RingFill(d.ports[n].board, d.ports[n].port)) {
            if (*fill != d.last[n].ringFill) {
                d.Changed(now - d.start, now - d.start);
            }
            d.last[n].ringFill = *fill;
        }
    }
    Sample sample;
    sample.at = now - d.start;
    sample.ports = d.last;
    d.samples.push_back(std::move(sample));
    if (d.samples.size() >= MaxSamples) {
        Halve();
    }
}

sim::Nanos RunTimeline::ThinStateChanges(std::vector<StateChange>& changes, sim::Nanos span, size_t most) {
    while (changes.size() > most) {
        // A change stays unless a later one of the same port falls in its span.
        std::vector<StateChange> kept;
        for (size_t i = 0; i < changes.size(); ++i) {
            const StateChange& c = changes[i];
            bool superseded = false;
            for (size_t j = i + 1; j < changes.size() && changes[j].at / span == c.at / span; ++j) {
                if (changes[j].board == c.board && changes[j].port == c.port) {
                    superseded = true;
                    break;
                }
            }
            if (!superseded) {
                kept.push_back(c);
            }
        }
        changes = std::move(kept);
        if (changes.size() > most) {
            span *= 2;
        }
    }
    return span;
}

sim::Nanos RunTimeline::ThinCounterPoints(std::vector<CounterPoint>& points, sim::Nanos span, size_t most) {
    while (points.size() > most) {
        std::vector<CounterPoint> kept;
        for (size_t first = 0; first < points.size();) {
            size_t end = first;
            size_t lowTx = first;
            size_t highTx = first;
            size_t lowRx = first;
            size_t highRx = first;
            for (; end < points.size() && points[end].at / span == points[first].at / span; ++end) {
                const CounterPoint& p = points[end];
                lowTx = p.tx < points[lowTx].tx ? end : lowTx;
                highTx = p.tx > points[highTx].tx ? end : highTx;
                lowRx = p.rx < points[lowRx].rx ? end : lowRx;
                highRx = p.rx > points[highRx].rx ? end : highRx;
            }
            std::array<size_t, 6> picked{first, lowTx, highTx, lowRx, highRx, end - 1};
            std::sort(picked.begin(), picked.end());
            const auto* const last = std::unique(picked.begin(), picked.end());
            for (const auto* at = picked.begin(); at != last; ++at) {
                kept.push_back(points[*at]);
            }
            first = end;
        }
        points = std::move(kept);
        if (points.size() > most) {
            span *= 2;
        }
    }
    return span;
}

sim::Nanos RunTimeline::ThinBusySpans(std::vector<BusySpan>& spans, sim::Nanos cell, size_t most) {
    while (spans.size() > most) {
        std::vector<BusySpan> merged;
        for (const BusySpan& span : spans) {
            if (!merged.empty() && merged.back().from / cell == span.from / cell) {
                merged.back().to = std::max(merged.back().to, span.to);
                merged.back().busy += span.busy;
            } else {
                merged.push_back(span);
            }
        }
        spans = std::move(merged);
        if (spans.size() > most) {
            cell *= 2;
        }
    }
    return cell;
}

// Merges neighbouring samples: the ring fill keeps the higher of the two, so no peak
// is lost.
void RunTimeline::Halve() {
    std::vector<Sample>& samples = data_->samples;
    std::vector<Sample> merged;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        Sample s = samples[i + 1];
        for (size_t p = 0; p < s.ports.size(); ++p) {
            s.ports[p].ringFill = std::max(s.ports[p].ringFill, samples[i].ports[p].ringFill);
        }
        merged.push_back(std::move(s));
    }
    if (samples.size() % 2 != 0) {
        merged.push_back(samples.back());
    }
    samples = std::move(merged);
    period_ *= 2;
}

}  // namespace vornsim
