// Plays a scenario's timeline on the runner's machine: its scripted peers on their
// buses, and each event at its time or after its count of frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/bus/can_peers.h"
#include "sim/chips/sja1000.h"
#include "sim/machine/machine.h"
#include "tools/scenario/scenario.h"

namespace vornsim {

// A cable pulled or plugged back by the timeline.
struct CableChange {
    PortRef port;
    bool pulled;
    sim::Nanos at;  // virtual time from the start of the run
};

// An event of the timeline as it was played, for the plot's marks.
struct PlayedEvent {
    ScenarioEvent::Action action;
    sim::Nanos at;            // virtual time from the start of the run
    sim::Nanos duration = 0;  // how long it acts on the wire (a dominant hold); 0: an instant
    std::string what;         // "ecu sends 10 frames", "b0 held dominant for 100 µs", ...
};

struct PeerFigures {
    std::string name;
    std::string bus;
    uint64_t sent;           // frames acknowledged
    uint64_t failed;         // attempts that went unacknowledged
    uint64_t received;       // frames of others it received
    uint64_t destroyed = 0;  // attempts an error frame ended (a bit, stuff, form or CRC error)
};

class ScenarioPlayer final : public sim::TimedPart {
  public:
    // `controller` finds a port's controller on the machine; `buses` are the
    // scenario's buses in its order. Peers attach at once; the timeline starts with
    // Start.
    ScenarioPlayer(const Scenario& scenario, sim::Machine& machine, std::vector<sim::CanBus*> buses,
                   std::function<sim::Sja1000&(const PortRef&)> controller);
    ~ScenarioPlayer() override;
    ScenarioPlayer(const ScenarioPlayer&) = delete;
    ScenarioPlayer& operator=(const ScenarioPlayer&) = delete;

    // Times count from `virtualStart`, the start of the run.
    void Start(sim::Nanos virtualStart);

    std::vector<CableChange> Cables() const;
    // Every event played so far, in the order played (at most one per event of the file).
    std::vector<PlayedEvent> Played() const;
    std::vector<PeerFigures> Peers() const;
    // The scenario's peer n (in the file's order) on its bus.
    const sim::CanNode& PeerNode(size_t n) const { return *peers_.at(n); }

    sim::Nanos NextEventAt() override;
    void RunUntil(sim::Nanos now) override;

  private:
    std::vector<uint64_t> destroyed_;  // per peer, under the machine lock
    void Fire(const ScenarioEvent& event, sim::Nanos now);

    const Scenario& scenario_;
    sim::Machine& machine_;
    std::vector<sim::CanBus*> buses_;
    std::function<sim::Sja1000&(const PortRef&)> controller_;
    std::vector<std::unique_ptr<sim::ScriptedPeer>> peers_;
    std::vector<const ScenarioEvent*> timed_;  // in time order
    size_t nextTimed_ = 0;
    std::vector<uint64_t> framesSeen_;  // per bus
    std::vector<CableChange> cables_;
    std::vector<PlayedEvent> played_;
    sim::Nanos start_ = 0;
    bool started_ = false;
};

}  // namespace vornsim
