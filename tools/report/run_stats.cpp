#include "tools/report/run_stats.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/io/slcan.h"
#include "tools/units/units.h"

namespace vornsim {
namespace {

double Seconds(sim::Nanos ns) {
    return SecondsOf(ns);
}

using json = nlohmann::ordered_json;

json SlcanJson(const SlcanFigures& slcan) {
    json lastSession = nullptr;
    if (slcan.sessions != 0) {
        lastSession = slcan.lastSessionOpen ? "open at the end" : "closed by the program";
    }
    const SlcanFigures::FromProgram& from = slcan.fromProgram;
    const SlcanFigures::ToProgram& to = slcan.toProgram;
    return {{"bus", slcan.bus},
            {"terminal", slcan.terminal},
            {"link", slcan.link.empty() ? json(nullptr) : json(slcan.link)},
            {"lineBaud", slcan.lineBaud},
            {"sessions", slcan.sessions},
            {"lastSession", lastSession},
            {"commands", slcan.commands},
            {"commandsRefused", slcan.commandsRefused},
            {"framesFromProgram",
             {{"sent", from.sent},
              {"droppedByClose", from.droppedByClose},
              {"refused", from.refused},
              {"neverAcknowledged", from.neverAcknowledged}}},
            {"framesToProgram",
             {{"written", to.written},
              {"lostInFullQueue", to.lostInFullQueue},
              {"lostWhileTerminalClosed", to.lostWhileClosed},
              {"notRead", to.notRead},
              {"leftAtEnd", to.leftAtEnd}}},
            {"statusFlags",
             {{"value", slcan.statusFlags},
              {"transmitQueueFull", (slcan.statusFlags & sim::slcan::StatusTxQueueFull) != 0},
              {"framesLostToTheProgram", (slcan.statusFlags & sim::slcan::StatusDataOverrun) != 0},
              {"unacknowledgedAttempt", (slcan.statusFlags & sim::slcan::StatusBusError) != 0}}}};
}

json ReplayJson(const ReplayFigures& replay) {
    return {{"file", replay.path},
            {"started", replay.started},
            {"framesInLog", replay.framesInLog},
            {"logComplete", replay.logComplete},
            {"framesSent", replay.framesSent},
            {"framesNotSent", replay.framesNotSent},
            {"gaveUp", replay.gaveUp},
            {"unacknowledgedAttempts", replay.unacknowledgedAttempts},
            {"linesSkipped", replay.linesSkipped},
            {"errorFramesNotReplayed", replay.errorFramesNotReplayed},
            {"linesOutOfOrder", replay.linesOutOfOrder},
            {"gapsShortened", replay.gapsShortened},
            {"framesNotMapped", replay.framesNotMapped},
            {"bus", replay.bus}};
}

}  // namespace

std::string StatsJson(const RunResult& result, const RunnerOptions& options, const ToolFigures& tools) {
    json buses = json::array();
    for (const BusFigures& bus : result.buses) {
        buses.push_back({{"name", bus.name},
                         {"bitRate", bus.bitRate},
                         {"bitRateFrom", bus.rateFromScenario ? json("scenario")
                                         : bus.bitRate != 0   ? json("frames")
                                                              : json(nullptr)},
                         {"frameBitRates", bus.frameRates},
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
    } else if (!result.programExit && !result.stopped.empty()) {
        client["stopped"] = result.stopped;  // how the emulated processor stopped it
    }
    json library = {{"loaded", result.libraryLoaded},
                    {"resident", result.libraryResident},
                    {"boards", result.boardsRecorded}};
    library["exitCode"] = result.libraryExit ? json(*result.libraryExit) : json(nullptr);
    if (result.libraryLoaded && !result.libraryResident && !result.stopped.empty()) {
        library["stopped"] = result.stopped;
    }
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
                             {"attemptsDestroyed", peer.destroyed},
                             {"framesReceived", peer.received}});
        }
        stats["scenario"] = {{"file", options.scenario->source}, {"cables", cables}, {"peers", peers}};
    }
    if (!tools.traces.empty()) {
        json traces = json::array();
        for (const TraceFigures& trace : tools.traces) {
            traces.push_back({{"kind", trace.kind},
                              {"file", trace.path},
                              {"frames", trace.frames},
                              {"errorFrames", trace.errorFrames},
                              {"stateChanges", trace.stateChanges},
                              {"writeFailed", trace.writeFailed},
                              {"recordsDropped", trace.dropped}});
        }
        stats["traces"] = traces;
    }
    if (tools.replay) {
        stats["replay"] = ReplayJson(*tools.replay);
    }
    if (!tools.slcan.empty()) {
        json slcan = json::array();
        for (const SlcanFigures& terminal : tools.slcan) {
            slcan.push_back(SlcanJson(terminal));
        }
        stats["slcan"] = slcan;
    }
    return stats.dump(2) + "\n";
}

}  // namespace vornsim
