// The outside-tool side of a run: traces of every bus, the replay of a candump log onto
// board 0's bus, the slcan gateway for board 0's bus, and when the monitor stops.
// Made after the runner and before its run; gone before the runner goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/io/can_trace.h"
#include "sim/io/candump.h"
#include "sim/io/replay_peer.h"
#include "sim/io/slcan_gateway.h"
#include "tools/links/tool_figures.h"
#include "tools/links/wall_ticker.h"
#include "tools/run/bus_tool_options.h"
#include "tools/run/runner.h"
#include "tools/scenario/run_files.h"

namespace vornsim {

// What the tools ask of the run: the monitor in place of the test program (unless
// told otherwise), and real-time pacing while an outside program is connected.
void ApplyBusToolOptions(const BusToolOptions& tools, RunnerOptions& options);

class BusTools {
  public:
    // Bad lines of a replay log printed before the rest are only counted.
    static constexpr size_t ReportedLines = 20;
    // How long the replay's frame may wait while none of its frames gets through
    // before the replay gives up the rest.
    static constexpr sim::Nanos ReplayStall = 1'000'000'000;
    // The longest gap between the times of two lines that the replay keeps; a longer
    // one is shortened to this.
    static constexpr sim::Nanos MaxReplayGap = 60'000'000'000;
    // The longest run the monitor serves, in virtual time.
    static constexpr sim::Nanos MaxRunTime = 86'400'000'000'000;

    BusTools(Runner& runner, BusToolOptions options);
    ~BusTools();
    BusTools(const BusTools&) = delete;
    BusTools& operator=(const BusTools&) = delete;

    // Checks the files, reads and checks the replay log, then opens the trace files
    // and starts the gateway, telling `messages` about skipped lines and the gateway's
    // terminal. False (with the reason printed) when the run cannot go ahead.
    bool Start(std::FILE* messages);
    // Another file the run writes (a report), checked with the others in Start.
    void AddOutput(const std::string& role, const std::string& path);
    // Stops the gateway and closes the traces; false (with the reason printed) when a
    // trace could not be written. Traces are stamped from the start set in the options
    // (the wall clock by default).
    bool Finish(std::FILE* messages);
    // What the traces, the replay and the gateways did; complete once Finish is done.
    ToolFigures Figures() const;
    // Frames of the replay log read but not sent (given up, or left at the end).
    uint64_t FramesNotSent() const;
    // Every frame of the replay log was read and sent (true without a replay).
    bool AllSent() const;

  private:
    class LogInput;

    bool CheckFiles(std::FILE* messages);
    bool OpenTraces(std::FILE* messages);
    bool StartReplay(std::FILE* messages);
    bool MonitorDone();

    Runner& runner_;
    BusToolOptions options_;
    std::FILE* messages_ = nullptr;
    std::vector<RunFile> reports_;
    std::unique_ptr<sim::CanTraceFile> trace_;
    std::unique_ptr<sim::CanTraceFile> pcap_;
    std::atomic<bool> traceFailed_{false};
    std::unique_ptr<LogInput> log_;
    std::unique_ptr<sim::ReplayPeer> replay_;
    struct Gateway {
        std::unique_ptr<sim::SlcanGateway> gateway;
        std::string bus;
        std::string link;     // the user's path to the terminal
        bool linked = false;  // the link is there, to be removed at the end
    };
    // Finds the bus each --slcan serves and checks its link's path, before any output
    // is opened: a refused run leaves every file as it was.
    bool CheckGateways(std::FILE* messages);
    bool CheckReports(std::FILE* messages);
    bool StartGateways(std::FILE* messages);
    void RemoveLinks();
    std::vector<sim::CanBus*> slcanServed_;  // per --slcan, in its order
    std::vector<Gateway> gateways_;
    sim::Nanos runStart_ = 0;
    // What turns virtual time into the stamps of the traces and the monitor's lines:
    // the traces' start, less the virtual time at the start of the run.
    sim::Nanos stampOffset_ = 0;
    bool timeLimitReached_ = false;
    std::chrono::steady_clock::time_point started_;
    // Hands the traces to the system once a second while the run goes on (a paced
    // run writes each record through as it comes).
    std::unique_ptr<WallTicker> flusher_;
};

}  // namespace vornsim
