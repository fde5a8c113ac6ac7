// The outside-tool side of a run: the files it reads and writes checked, the replay of
// a candump log onto board 0's bus, the traces of every bus, the slcan gateways, and
// when the monitor stops. Made after the runner and before its run; gone before the
// runner goes.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/links/replay_input.h"
#include "tools/links/slcan_links.h"
#include "tools/links/tool_figures.h"
#include "tools/links/trace_outputs.h"
#include "tools/run/bus_tool_options.h"
#include "tools/run/runner.h"
#include "tools/scenario/run_files.h"

namespace vornsim {

// What the tools ask of the run: the monitor in place of the test program (unless
// told otherwise), and real-time pacing while an outside program is connected.
void ApplyBusToolOptions(const BusToolOptions& tools, RunnerOptions& options);

class BusTools {
  public:
    BusTools(Runner& runner, BusToolOptions options);
    ~BusTools();
    BusTools(const BusTools&) = delete;
    BusTools& operator=(const BusTools&) = delete;

    // What the run reads, before any output is opened: checks the files, reads and
    // checks the replay log and puts its peer on its bus, telling `messages` about
    // skipped lines. False (with the reason printed) when the run cannot go ahead.
    bool Prepare(std::FILE* messages);
    // Opens the reports and the trace files and starts the gateways, telling `messages`
    // the gateways' terminals; Prepare first, when it was not called. Call it once the
    // images are bound too, so that a run refused for any of them leaves every output
    // as it was. False (with the reason printed) when the run cannot go ahead.
    bool Start(std::FILE* messages);
    // Another file the run writes (a report), checked with the others and opened in
    // Start.
    void AddOutput(const std::string& role, const std::string& path);
    // Writes the report added for `path` and closes it; false with the reason printed.
    bool WriteReport(const std::string& path, const std::string& text, std::FILE* messages);
    // Stops the gateways and closes the traces; false (with the reason printed) when a
    // trace could not be written. Traces are stamped from the start set in the options
    // (the wall clock by default).
    // A FIFO trace's reader that is behind gets what is left until `signalled`.
    bool Finish(
        std::FILE* messages, const std::function<bool()>& signalled = [] { return false; });
    // What the traces, the replay and the gateways did; complete once Finish is done.
    ToolFigures Figures() const;
    // Frames of the replay log read but not sent (given up, or left at the end).
    uint64_t FramesNotSent() const;
    // The trace on stdout (--trace=-) ended because stdout's reader went away.
    bool StdoutClosed() const;
    // Every frame of the replay log was read and sent (true without a replay).
    bool AllSent() const;
    // The replay log changed while the run read it (said by Finish).
    bool ReplayChanged() const;

  private:
    bool CheckFiles(std::FILE* messages);
    bool CheckReplayStart(std::FILE* messages);
    bool OpenReports(std::FILE* messages);
    bool StartReplay(std::FILE* messages);
    void StartMonitor(std::FILE* messages);
    bool MonitorDone();
    uint32_t MonitorRate() const;
    bool FindReplayBus(std::FILE* messages);
    sim::CanBus* replayBus_ = nullptr;  // where the replay plays

    Runner& runner_;
    BusToolOptions options_;
    struct Report {
        RunFile file;
        int fd = -1;  // opened in Start (a FIFO: at the end)
        FileIdentity id;
    };
    std::vector<Report> reports_;
    std::vector<InputIdentity> inputs_;
    std::vector<std::string> links_;  // outputs named as symbolic links
    // Gone in the reverse order: the gateways (which start the replay), the replay, the
    // traces.
    TraceOutputs traces_;
    std::unique_ptr<ReplayInput> replay_;  // once the replay has started
    SlcanLinks slcan_;
    sim::Nanos runStart_ = 0;
    bool timeLimitReached_ = false;
    bool prepared_ = false;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace vornsim
