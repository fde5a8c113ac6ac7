// A scenario: the simulated machine (boards, buses and which ports share them,
// scripted peers) and a timeline of what happens on the buses, read from a TOML file.
// The runner builds its machine from it and plays the timeline against the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/machine/device.h"

namespace vornsim {

struct PortRef {
    uint32_t board = 0;
    int port = 1;
    bool operator==(const PortRef&) const = default;
};

struct ScenarioBoard {
    int ports = 2;
    uint16_t bridge = 0x9050;
};

struct ScenarioBus {
    std::string name;
    std::vector<PortRef> ports;
    uint32_t bitRate = 1'000'000;  // the rate of the peers on it, unless they name one
};

struct ScenarioPeer {
    std::string name;
    size_t bus = 0;  // index into Scenario::buses
    uint32_t bitRate = 1'000'000;
    bool acknowledges = true;
};

struct ScenarioEvent {
    enum class Action { Send, Pull, Plug, AckOff, AckOn, Corrupt, Dominant, Noise };
    Action action = Action::Send;
    // When: at a virtual time from the start of the run, or at the end of the frame
    // that brings the count of frames on a bus to `afterFrames`.
    std::optional<sim::Nanos> at;
    std::optional<uint64_t> afterFrames;
    size_t frameBus = 0;      // the bus whose frames count
    PortRef port;             // Pull, Plug
    size_t peer = 0;          // Send, AckOff, AckOn
    size_t bus = 0;           // Corrupt, Dominant, Noise
    uint32_t bit = 0;         // Corrupt: the wire bit of the next frame inverted
    sim::Nanos duration = 0;  // Dominant: how long the wire is held dominant
    double bitErrorRate = 0;  // Noise: each bit inverted with this probability; 0: off
    uint64_t seed = 1;        // Noise
    // Send: `count` frames, one every `period`, identifiers taken in turn from `ids`.
    sim::CanFrame frame;
    std::vector<uint32_t> ids;
    sim::Nanos period = 0;
    uint64_t count = 1;
    int line = 0;  // where the event is written
};

struct Scenario {
    std::string source;  // the file it came from
    std::vector<ScenarioBoard> boards;
    std::vector<ScenarioBus> buses;
    std::vector<ScenarioPeer> peers;
    std::vector<ScenarioEvent> events;
    // The run ends at a virtual time or after a number of frames on every bus, which
    // ever comes first; unset: when the client ends.
    std::optional<sim::Nanos> endAt;
    std::optional<uint64_t> endAfterFrames;
    // rxtest, monitor, or a client image's path (relative to the file's directory);
    // empty: as the command line has it.
    std::string client;
};

// Reads a scenario. On an error the result is empty and `error` says
// "FILE:LINE: what is wrong"; nothing of the file is taken then.
std::optional<Scenario> ParseScenario(std::string_view text, const std::string& source, std::string& error);
std::optional<Scenario> ReadScenario(const std::string& path, std::string& error);

// The name of a port in scenarios and summaries: "board.port".
std::string PortName(const PortRef& port);

}  // namespace vornsim
