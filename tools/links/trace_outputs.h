// The traces of every bus: a candump log and a pcapng capture, each written as the run
// goes and handed to the system at least once a second, stamped from the traces' start.
// Each record is told with who sent it: the boards' ports, a scenario's peers and the
// nodes named with Name.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/io/can_trace.h"
#include "tools/links/tool_figures.h"
#include "tools/links/wall_ticker.h"
#include "tools/run/runner.h"
#include "tools/scenario/run_files.h"

namespace vornsim {

class TraceOutputs {
  public:
    explicit TraceOutputs(Runner& runner) : runner_(runner) {}
    ~TraceOutputs();
    TraceOutputs(const TraceOutputs&) = delete;
    TraceOutputs& operator=(const TraceOutputs&) = delete;

    // Opens the candump log at `trace` and the capture at `pcap` (an empty path: none),
    // each watching every bus. Their stamps count from `start` in ns since 1970 (unset:
    // the wall clock now). False with the reason printed on `messages`.
    // Each is opened once, checked against every one of `inputs` by what it opened,
    // following a symbolic link only where `links` says the user named one.
    bool Open(const std::string& trace, const std::string& pcap, std::optional<sim::Nanos> start,
              const std::vector<InputIdentity>& inputs, const std::vector<std::string>& links,
              std::FILE* messages);
    // The candump log's lines end with their direction (T or R). Before Open.
    void SetDirectionField(bool on) { directionField_ = on; }
    // Names `node` in the traces from now on (`local`: one of the machine's own
    // controllers). The boards' ports and a scenario's peers are named by Open.
    void Name(const sim::CanNode& node, std::string name, bool local);
    // What turns virtual time into the traces' stamps (and the monitor's): the traces'
    // start, less the virtual time at the start of the run.
    sim::Nanos StampOffset() const { return stampOffset_; }
    // A write failed during the run (reported then, and the run asked to stop).
    bool Failed() const { return failed_; }
    // The errno of the candump log's failed write (EPIPE: its reader went away); 0.
    int TraceWriteError() const;
    // Closes the files; false (with the reason printed, unless reported during the run)
    // when a trace could not be written whole.
    // A pipe's reader that is behind gets what is left until `giveUp` says so.
    bool Close(std::FILE* messages, const std::function<bool()>& giveUp);
    std::vector<TraceFigures> Figures() const;

  private:
    std::unique_ptr<sim::CanTraceFile> OpenOne(const std::string& path, sim::CanTraceFile::Format format,
                                               std::FILE* messages);

    Runner& runner_;
    std::unique_ptr<sim::CanTraceFile> trace_;
    std::unique_ptr<sim::CanTraceFile> pcap_;
    std::atomic<bool> failed_{false};
    bool directionField_ = false;
    struct Named {
        const sim::CanNode* node;
        sim::TraceSource source;
    };
    std::deque<Named> names_;  // under the machine lock
    const sim::TraceSource* SourceOf(const sim::CanNode* node) const;
    void NameMachineNodes();
    std::vector<InputIdentity> inputs_;
    std::vector<std::string> links_;
    struct Opened {
        std::string role;
        std::string path;
        FileIdentity id;
    };
    std::vector<Opened> opened_;
    sim::Nanos stampOffset_ = 0;
    // Hands the traces to the system once a second while the run goes on (a paced
    // run writes each record through as it comes).
    std::unique_ptr<WallTicker> flusher_;
};

}  // namespace vornsim
