#include "tools/report/summary.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "tools/links/replay_input.h"
#include "tools/units/units.h"

namespace vornsim {
namespace {

// The summary's times: microseconds, every decimal kept, so they line up.
std::string Seconds(sim::Nanos ns) {
    return SecondsText(ns, 6, Fraction::Fixed);
}

void PrintBuses(const RunResult& result, std::FILE* out) {
    for (const BusFigures& bus : result.buses) {
        std::fprintf(out, "bus %-6s %s, %s\n", bus.name.c_str(), Counted(bus.frames, "frame").c_str(),
                     Counted(bus.ackErrors, "unacknowledged attempt").c_str());
        std::fprintf(out, "load %-5s %.2f %% of %s%s, %s\n", bus.name.c_str(), 100.0 * BusLoad(bus, result),
                     RateText(bus.bitRate).c_str(), OtherRatesText(bus).c_str(),
                     Counted(bus.errorFrames, "error frame").c_str());
    }
}

// The cable of --pull and the scenario's cable changes.
void PrintCables(const RunResult& result, const RunnerOptions& options, std::FILE* out) {
    if (result.pulledAt) {
        std::fprintf(out, "cable      board 0 port %u pulled at %s\n", PulledPort,
                     Seconds(*result.pulledAt - result.virtualStart).c_str());
    } else if (options.pull != PullRule::Never && !options.scenario && !result.buses.empty()) {
        std::fprintf(out, "cable      never pulled\n");
    }
    for (const CableChange& cable : result.cables) {
        std::fprintf(out, "cable      board %u port %d %s at %s\n", cable.port.board, cable.port.port,
                     cable.pulled ? "pulled" : "plugged back", Seconds(cable.at).c_str());
    }
}

void PrintPeers(const RunResult& result, std::FILE* out) {
    for (const PeerFigures& peer : result.peers) {
        std::string destroyed;
        if (peer.destroyed != 0) {
            destroyed = ", " + Counted(peer.destroyed, "attempt") + " destroyed by errors";
        }
        std::fprintf(out, "peer %-6s on %s: %s sent, %s%s, %llu received\n", peer.name.c_str(),
                     peer.bus.c_str(), Counted(peer.sent, "frame").c_str(),
                     Counted(peer.failed, "unacknowledged attempt").c_str(), destroyed.c_str(),
                     static_cast<unsigned long long>(peer.received));
    }
}

// Each port's ring, then its traffic and error state.
void PrintPorts(const RunResult& result, std::FILE* out) {
    for (const PortFigures& port : result.ports) {
        std::fprintf(out, "ring       board %u port %u: %s waiting, %u dropped", port.board, port.port,
                     Counted(port.ringFill, "frame").c_str(), port.dropped);
        if (port.overrun != 0) {
            // Frames the controller had no room for never reached the ring.
            std::fprintf(out, ", %llu lost in the controller's FIFO",
                         static_cast<unsigned long long>(port.overrun));
        }
        std::fprintf(out, "\n");
    }
    for (const PortFigures& port : result.ports) {
        const std::string state = ErrorStateName(port.state);
        std::fprintf(
            out,
            "port       board %u port %u: %llu sent, %llu received, TXERR %u, RXERR %u, %s, %u cleared\n",
            port.board, port.port, static_cast<unsigned long long>(port.sent),
            static_cast<unsigned long long>(port.received), port.txErrors, port.rxErrors, state.c_str(),
            port.cleared);
    }
}

void PrintTotals(const RunResult& result, std::FILE* out) {
    std::fprintf(out, "interrupts %llu routine calls\n", static_cast<unsigned long long>(result.interrupts));
    std::fprintf(out, "accesses   %llu register accesses\n",
                 static_cast<unsigned long long>(result.accesses));
    std::fprintf(out, "time       %s virtual, %.2f s wall\n",
                 Seconds(result.virtualEnd - result.virtualStart).c_str(), result.wallSeconds);
}

// How the library ended, or that it stayed resident.
void PrintLibraryEnd(const RunResult& result, std::FILE* out) {
    if (!result.libraryLoaded) {
        std::fprintf(out, "VORNCAN_RTX not loaded\n");
    } else if (!result.libraryResident && !result.stopped.empty()) {
        std::fprintf(out, "%s\n", result.stopped.c_str());
    } else if (result.libraryExit) {
        std::fprintf(out, "VORNCAN_RTX exit code %u\n", *result.libraryExit);
    } else {
        std::fprintf(out, "VORNCAN_RTX resident (%u board%s), stopped by the runner\n", result.boardsRecorded,
                     result.boardsRecorded == 1 ? "" : "s");
    }
}

// How the client ended, or why it never started.
void PrintProgramEnd(const RunResult& result, const RunnerOptions& options, std::FILE* out) {
    if (result.programExit && !result.fault.empty()) {
        std::fprintf(out, "%-10s exit code %u: %s\n", options.programName.c_str(), *result.programExit,
                     result.fault.c_str());
    } else if (result.programExit && !result.stoppedBy.empty()) {
        std::fprintf(out, "%-10s stopped by the runner (%s)\n", options.programName.c_str(),
                     result.stoppedBy.c_str());
    } else if (result.programExit) {
        std::fprintf(out, "%-10s exit code %u\n", options.programName.c_str(), *result.programExit);
    } else if (result.programStarted) {
        std::fprintf(out, "%-10s stopped: %s\n", options.programName.c_str(), result.stopped.c_str());
    } else {
        std::fprintf(out, "%-10s not started: %s\n", options.programName.c_str(), result.notStarted.c_str());
    }
}

}  // namespace

std::string Counted(uint64_t count, const std::string& thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

std::string OtherRatesText(const BusFigures& bus) {
    std::string others;
    for (const uint32_t rate : bus.frameRates) {
        if (rate != bus.bitRate) {
            others += (others.empty() ? "" : " and ") + RateText(rate);
        }
    }
    if (others.empty()) {
        return "";
    }
    const bool some =
        std::find(bus.frameRates.begin(), bus.frameRates.end(), bus.bitRate) != bus.frameRates.end();
    return std::string(bus.rateFromScenario ? " (the scenario's rate" : " (its first frame's rate") +
           (some ? "; frames also ran at " : "; its frames ran at ") + others + ")";
}

void PrintSummary(const RunResult& result, const RunnerOptions& options, std::FILE* out) {
    std::fprintf(out, "---- vorncan-sim summary\n");
    PrintBuses(result, out);
    PrintCables(result, options, out);
    PrintPeers(result, out);
    PrintPorts(result, out);
    PrintTotals(result, out);
    PrintLibraryEnd(result, out);
    PrintProgramEnd(result, options, out);
}

void PrintToolSummary(const ToolFigures& figures, std::FILE* out) {
    for (const TraceFigures& trace : figures.traces) {
        const std::string dropped = trace.dropped == 0 ? ""
                                                       : "; " + std::to_string(trace.dropped) +
                                                             " dropped (its reader did not keep up)";
        // Error frames of errors on the wire apart from those that only record a node's
        // change of error state, as the bus's load line counts the first alone.
        std::fprintf(
            out, "%-10s %s: %s, %s, %s%s%s\n", trace.kind.c_str(), trace.path.c_str(),
            Counted(trace.frames, "frame").c_str(), Counted(trace.errorFrames, "error frame").c_str(),
            Counted(trace.stateChanges, "state change").c_str(),
            trace.writeFailed ? "; then a write failed, nothing after it written" : "", dropped.c_str());
    }
    if (figures.replay) {
        const ReplayFigures& replay = *figures.replay;
        std::fprintf(out,
                     "replay     %s: %" PRIu64 " of %" PRIu64 " frames sent, %" PRIu64
                     " unacknowledged attempts; %u lines skipped, %u error frames not replayed\n",
                     replay.path.c_str(), replay.framesSent, replay.framesInLog,
                     replay.unacknowledgedAttempts, replay.linesSkipped, replay.errorFramesNotReplayed);
        if (replay.framesNotMapped != 0) {
            std::fprintf(out, "replay     %s: %s on interfaces --replay-map leaves out, not played\n",
                         replay.path.c_str(), Counted(replay.framesNotMapped, "frame").c_str());
        }
        if (replay.linesOutOfOrder != 0 || replay.gapsShortened != 0) {
            std::fprintf(out, "replay     %s: %u lines stamped out of order, %u gaps shortened to %s\n",
                         replay.path.c_str(), replay.linesOutOfOrder, replay.gapsShortened,
                         SecondsText(ReplayInput::MaxReplayGap, 6).c_str());
        }
    }
    for (const SlcanFigures& slcan : figures.slcan) {
        std::string state = "never opened";
        if (slcan.sessions != 0) {
            state = std::to_string(slcan.sessions) +
                    (slcan.sessions == 1 ? " session, " : " sessions, the last ") +
                    (slcan.lastSessionOpen ? "still open at the end" : "closed by the program");
        }
        std::fprintf(out, "slcan      %s: %s; %" PRIu64 " commands (%" PRIu64 " refused)\n",
                     slcan.terminal.c_str(), state.c_str(), slcan.commands, slcan.commandsRefused);
        const SlcanFigures::FromProgram& from = slcan.fromProgram;
        std::fprintf(out,
                     "slcan      frames from the program: %" PRIu64 " sent, %" PRIu64
                     " dropped by C, %" PRIu64 " refused, %" PRIu64 " never acknowledged\n",
                     from.sent, from.droppedByClose, from.refused, from.neverAcknowledged);
        const SlcanFigures::ToProgram& to = slcan.toProgram;
        std::fprintf(out,
                     "slcan      frames to the program at %" PRIu64 " baud: %" PRIu64 " written, %" PRIu64
                     " lost in the full queue, %" PRIu64 " lost while the terminal was closed, %" PRIu64
                     " not read, %" PRIu64 " left at the end\n",
                     slcan.lineBaud, to.written, to.lostInFullQueue, to.lostWhileClosed, to.notRead,
                     to.leftAtEnd);
    }
}

}  // namespace vornsim
