#include "tools/scenario/scenario_player.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace vornsim {
namespace {

constexpr sim::Nanos NanosPerSecond = 1'000'000'000;

// A short span in the unit that reads best: "100 µs", "2.5 ms", "1 s".
std::string SpanText(sim::Nanos ns) {
    char text[48];
    if (ns >= NanosPerSecond) {
        std::snprintf(text, sizeof text, "%g s", static_cast<double>(ns) / 1e9);
    } else if (ns >= 1'000'000) {
        std::snprintf(text, sizeof text, "%g ms", static_cast<double>(ns) / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%g µs", static_cast<double>(ns) / 1e3);
    }
    return text;
}

std::string PortText(const PortRef& port) {
    return "board " + std::to_string(port.board) + " port " + std::to_string(port.port);
}

// What an event does, in a few words, naming its peer, bus or port as the file does.
std::string EventText(const Scenario& scenario, const ScenarioEvent& event) {
    using Action = ScenarioEvent::Action;
    switch (event.action) {
        case Action::Send:
            return scenario.peers[event.peer].name + " sends " +
                   (event.count == 1 ? std::string("a frame") : std::to_string(event.count) + " frames");
        case Action::Pull:
            return PortText(event.port) + " pulled";
        case Action::Plug:
            return PortText(event.port) + " plugged back";
        case Action::AckOff:
            return scenario.peers[event.peer].name + " stops acknowledging";
        case Action::AckOn:
            return scenario.peers[event.peer].name + " acknowledges again";
        case Action::Corrupt:
            return scenario.buses[event.bus].name + ": bit " + std::to_string(event.bit) +
                   " of a frame inverted";
        case Action::Dominant:
            return scenario.buses[event.bus].name + " held dominant for " + SpanText(event.duration);
        case Action::Noise: {
            if (event.bitErrorRate == 0) {
                return scenario.buses[event.bus].name + ": noise off";
            }
            char rate[32];
            std::snprintf(rate, sizeof rate, "%g", event.bitErrorRate);
            return scenario.buses[event.bus].name + ": noise, bit error rate " + rate;
        }
    }
    return {};
}

}  // namespace

ScenarioPlayer::ScenarioPlayer(const Scenario& scenario, sim::Machine& machine,
                               std::vector<sim::CanBus*> buses,
                               std::function<sim::Sja1000&(const PortRef&)> controller)
    : scenario_(scenario),
      machine_(machine),
      buses_(std::move(buses)),
      controller_(std::move(controller)),
      framesSeen_(buses_.size(), 0) {
    for (const ScenarioPeer& peer : scenario_.peers) {
        peers_.push_back(
            std::make_unique<sim::ScriptedPeer>(*buses_.at(peer.bus), NanosPerSecond / peer.bitRate));
        peers_.back()->SetAcknowledging(peer.acknowledges);
    }
    // A peer's attempt that an error frame ended is told apart from one that nobody
    // acknowledged: the peer counts both as failed.
    destroyed_.assign(peers_.size(), 0);
    for (size_t bus = 0; bus < buses_.size(); ++bus) {
        buses_[bus]->AddObserver([this](const sim::BusEvent& event) {
            if (event.kind != sim::BusEvent::Kind::ErrorFrame || event.sender == nullptr) {
                return;
            }
            for (size_t n = 0; n < peers_.size(); ++n) {
                if (event.sender == peers_[n].get()) {
                    ++destroyed_[n];
                }
            }
        });
    }
    for (const ScenarioEvent& event : scenario_.events) {
        if (event.at) {
            timed_.push_back(&event);
        }
    }
    // Events written in time order stay in the order written.
    std::stable_sort(timed_.begin(), timed_.end(),
                     [](const ScenarioEvent* a, const ScenarioEvent* b) { return *a->at < *b->at; });

    for (size_t bus = 0; bus < buses_.size(); ++bus) {
        const bool counted =
            std::any_of(scenario_.events.begin(), scenario_.events.end(),
                        [bus](const ScenarioEvent& e) { return e.afterFrames && e.frameBus == bus; });
        if (!counted) {
            continue;
        }
        buses_[bus]->AddObserver([this, bus](const sim::BusEvent& event) {
            if (event.kind != sim::BusEvent::Kind::Frame || !started_) {
                return;
            }
            const uint64_t seen = ++framesSeen_[bus];
            for (const ScenarioEvent& e : scenario_.events) {
                if (e.afterFrames == seen && e.frameBus == bus) {
                    Fire(e, buses_[bus]->Time());
                }
            }
        });
    }
}

ScenarioPlayer::~ScenarioPlayer() {
    if (started_) {
        machine_.RemoveTimedPart(this);
    }
    peers_.clear();
}

void ScenarioPlayer::Start(sim::Nanos virtualStart) {
    {
        std::lock_guard lock(machine_.Lock());
        start_ = virtualStart;
        started_ = true;
    }
    machine_.AddTimedPart(this);
}

sim::Nanos ScenarioPlayer::NextEventAt() {
    return nextTimed_ < timed_.size() ? start_ + *timed_[nextTimed_]->at : UINT64_MAX;
}

void ScenarioPlayer::RunUntil(sim::Nanos now) {
    while (nextTimed_ < timed_.size() && start_ + *timed_[nextTimed_]->at <= now) {
        const ScenarioEvent& event = *timed_[nextTimed_++];
        Fire(event, start_ + *event.at);
    }
}

void ScenarioPlayer::Fire(const ScenarioEvent& event, sim::Nanos now) {
    std::lock_guard lock(machine_.Lock());
    switch (event.action) {
        case ScenarioEvent::Action::Send: {
            // The peer makes each frame when it is due and sends it once the bus lets
            // it, after the frames before it.
            const ScenarioEvent* send = &event;
            peers_[event.peer]->SendSeries(
                sim::ScriptedPeer::Series{now, event.period, event.count, [send](uint64_t n) {
                                              sim::CanFrame frame = send->frame;
                                              if (!send->ids.empty()) {
                                                  frame.id = send->ids[n % send->ids.size()];
                                              }
                                              return frame;
                                          }});
            break;
        }
        case ScenarioEvent::Action::Pull:
        case ScenarioEvent::Action::Plug: {
            const bool pull = event.action == ScenarioEvent::Action::Pull;
            for (size_t bus = 0; bus < buses_.size(); ++bus) {
                const std::vector<PortRef>& wired = scenario_.buses[bus].ports;
                if (std::find(wired.begin(), wired.end(), event.port) != wired.end()) {
                    buses_[bus]->SetConnected(&controller_(event.port), !pull);
                }
            }
            cables_.push_back(CableChange{event.port, pull, now - start_});
            break;
        }
        case ScenarioEvent::Action::AckOff:
        case ScenarioEvent::Action::AckOn:
            peers_[event.peer]->SetAcknowledging(event.action == ScenarioEvent::Action::AckOn);
            break;
        case ScenarioEvent::Action::Corrupt:
            buses_[event.bus]->CorruptNextFrame(event.bit);
            break;
        case ScenarioEvent::Action::Dominant:
            buses_[event.bus]->HoldDominant(now, event.duration);
            break;
        case ScenarioEvent::Action::Noise:
            buses_[event.bus]->SetNoise(event.bitErrorRate, event.seed);
            break;
    }
    played_.push_back(PlayedEvent{event.action, now - start_,
                                  event.action == ScenarioEvent::Action::Dominant ? event.duration : 0,
                                  EventText(scenario_, event)});
}

std::vector<CableChange> ScenarioPlayer::Cables() const {
    std::lock_guard lock(machine_.Lock());
    return cables_;
}

std::vector<PlayedEvent> ScenarioPlayer::Played() const {
    std::lock_guard lock(machine_.Lock());
    return played_;
}

std::vector<PeerFigures> ScenarioPlayer::Peers() const {
    std::vector<PeerFigures> figures;
    std::vector<uint64_t> destroyed;
    {
        std::lock_guard lock(machine_.Lock());
        destroyed = destroyed_;
    }
    for (size_t n = 0; n < peers_.size(); ++n) {
        const ScenarioPeer& peer = scenario_.peers[n];
        const uint64_t failed = peers_[n]->Failed();
        figures.push_back(PeerFigures{peer.name, scenario_.buses[peer.bus].name, peers_[n]->Sent(),
                                      failed > destroyed[n] ? failed - destroyed[n] : 0,
                                      peers_[n]->FramesReceived(), destroyed[n]});
    }
    return figures;
}

}  // namespace vornsim
