// The outside-tool side of a run: traces of every bus, the replay of a candump log onto
// board 0's bus, the slcan gateway for board 0's bus, and when the monitor stops.
// Made after the runner and before its run; gone before the runner goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/io/can_trace.h"
#include "sim/io/candump.h"
#include "sim/io/replay_peer.h"
#include "sim/io/slcan_gateway.h"
#include "tools/bus_tool_options.h"
#include "tools/runner.h"

namespace vornsim {

class BusTools {
  public:
    // Bad lines of a replay log printed before the rest are only counted.
    static constexpr size_t ReportedLines = 20;
    // How long after its last frame was due the replay keeps the monitor waiting.
    static constexpr sim::Nanos ReplayGrace = 1'000'000'000;

    BusTools(Runner& runner, BusToolOptions options);
    ~BusTools();
    BusTools(const BusTools&) = delete;
    BusTools& operator=(const BusTools&) = delete;

    // Opens the trace files, reads the replay log and starts the gateway, telling
    // `messages` about skipped lines and the gateway's terminal. False (with the
    // reason printed) when the run cannot go ahead.
    bool Start(std::FILE* messages);
    // Stops the gateway and closes the traces; false (with the reason printed) when a
    // trace could not be written. Traces are stamped from the start set in the options
    // (the wall clock by default).
    bool Finish(std::FILE* messages);
    void PrintSummary(std::FILE* out) const;

  private:
    bool MonitorDone() const;
    void StopFlusher();

    Runner& runner_;
    BusToolOptions options_;
    std::unique_ptr<sim::CanTraceFile> trace_;
    std::unique_ptr<sim::CanTraceFile> pcap_;
    sim::CandumpLog log_;
    std::unique_ptr<sim::ReplayPeer> replay_;
    sim::Nanos replayDeadline_ = 0;
    std::unique_ptr<sim::SlcanGateway> gateway_;
    std::chrono::steady_clock::time_point started_;
    // Hands the traces to the system once a second while the run goes on (a paced
    // run writes each record through as it comes).
    std::mutex flushMu_;
    std::condition_variable flushWake_;
    bool flushDone_ = false;
    std::thread flusher_;
};

}  // namespace vornsim
