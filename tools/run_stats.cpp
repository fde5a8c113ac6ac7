#include "tools/run_stats.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

namespace vornsim {
namespace {

constexpr double NanosPerSecond = 1e9;

double Seconds(sim::Nanos ns) {
    return static_cast<double>(ns) / NanosPerSecond;
}

}  // namespace

std::string StatsJson(const RunResult& result, const RunnerOptions& options) {
    using json = nlohmann::ordered_json;
    json buses = json::array();
    for (const BusFigures& bus : result.buses) {
        buses.push_back({{"name", bus.name},
                         {"bitRate", bus.bitRate},
                         {"loadPercent", 100.0 * BusLoad(bus, result)},
                         {"frames", bus.frames},
                         {"errorFrames", bus.errorFrames},
                         {"unacknowledgedAttempts", bus.ackErrors}});
    }
    json ports = json::array();
    for (const PortFigures& port : result.ports) {
        ports.push_back({{"board", port.board},
                         {"port", port.port},
                         {"framesSent", port.sent},
                         {"framesReceived", port.received},
                         {"txErrors", port.txErrors},
                         {"rxErrors", port.rxErrors},
                         {"errorState", ErrorStateName(port.state)},
                         {"fifoOverruns", port.overrun},
                         {"ringFill", port.ringFill},
                         {"ringDropped", port.dropped},
                         {"ringCleared", port.cleared}});
    }
    json client = {{"name", options.programName}, {"started", result.programStarted}};
    client["exitCode"] = result.programExit ? json(*result.programExit) : json(nullptr);
    client["stoppedBy"] = result.stoppedBy.empty() ? json(nullptr) : json(result.stoppedBy);
    if (!result.programStarted) {
        client["notStarted"] = result.notStarted;
    }
    json library = {{"loaded", result.libraryLoaded},
                    {"resident", result.libraryResident},
                    {"boards", result.boardsRecorded}};
    library["exitCode"] = result.libraryExit ? json(*result.libraryExit) : json(nullptr);
    json stats = {
        {"virtualSeconds", Seconds(result.virtualEnd - result.virtualStart)},
        {"wallSeconds", result.wallSeconds},
        {"cablePulledAt",
         result.pulledAt ? json(Seconds(*result.pulledAt - result.virtualStart)) : json(nullptr)},
        {"interrupts", result.interrupts},
        {"registerAccesses", result.accesses},
        {"library", library},
        {"client", client},
        {"buses", buses},
        {"ports", ports},
    };
    // A scenario's timeline: the cables it pulled and plugged, and its peers.
    if (options.scenario) {
        json cables = json::array();
        for (const CableChange& cable : result.cables) {
            cables.push_back({{"board", cable.port.board},
                              {"port", cable.port.port},
                              {"pulled", cable.pulled},
                              {"at", Seconds(cable.at)}});
        }
        json peers = json::array();
        for (const PeerFigures& peer : result.peers) {
            peers.push_back({{"name", peer.name},
                             {"bus", peer.bus},
                             {"framesSent", peer.sent},
                             {"unacknowledgedAttempts", peer.failed},
                             {"framesReceived", peer.received}});
        }
        stats["scenario"] = {{"file", options.scenario->source}, {"cables", cables}, {"peers", peers}};
    }
    return stats.dump(2) + "\n";
}

bool WriteStats(const std::string& path, const RunResult& result, const RunnerOptions& options,
                std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << StatsJson(result, options);
    out.close();
    if (!out) {
        error = "cannot write " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

}  // namespace vornsim
