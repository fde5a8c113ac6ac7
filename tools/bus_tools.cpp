#include "tools/bus_tools.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <utility>

#include "tools/monitor_client.h"

namespace vornsim {

namespace {

constexpr uint32_t ListenPort = 2;

}  // namespace

void ApplyBusToolOptions(const BusToolOptions& tools, RunnerOptions& options) {
    const bool monitor = tools.client == ClientProgram::Monitor ||
                         (tools.client == ClientProgram::Default && (tools.slcan || !tools.replay.empty()));
    if (monitor) {
        options.programEntry = MonitorEntry;
        options.programName = MonitorName;
        // The cable is pulled to end rxtest's send loop; the monitor ends by itself.
        options.pull = PullRule::Never;
    }
    if (tools.client == ClientProgram::Image) {
        UseClient(options, tools.clientImage);
    }
    if (tools.slcan) {
        options.realTime = true;  // the outside program lives in wall time
    }
}

BusTools::BusTools(Runner& runner, BusToolOptions options) : runner_(runner), options_(std::move(options)) {}

BusTools::~BusTools() {
    StopFlusher();
    SetMonitorStop(nullptr);
    gateway_.reset();
    replay_.reset();
}

bool BusTools::Start(std::FILE* messages) {
    started_ = std::chrono::steady_clock::now();
    std::string error;
    const auto openTrace = [&](const std::string& path, sim::CanTraceFile::Format format) {
        std::unique_ptr<sim::CanTraceFile> file;
        if (!path.empty()) {
            file = sim::CanTraceFile::Create(path, format, error);
            if (!file) {
                std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
                return file;
            }
            for (uint32_t n = 0; n < runner_.Options().boards; ++n) {
                file->Watch(runner_.Bus(n));
            }
        }
        return file;
    };
    trace_ = openTrace(options_.trace, sim::CanTraceFile::Format::Candump);
    pcap_ = openTrace(options_.pcap, sim::CanTraceFile::Format::Pcapng);
    if ((!options_.trace.empty() && !trace_) || (!options_.pcap.empty() && !pcap_)) {
        return false;
    }
    const sim::Nanos start =
        options_.traceStart ? *options_.traceStart
                            : static_cast<sim::Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count());
    // Unsigned arithmetic: the offset wraps, the stamps come out right.
    const sim::Nanos offset = start - runner_.Machine().Now();
    for (const auto* file : {&trace_, &pcap_}) {
        if (*file) {
            (*file)->SetTimeOffset(offset);
            (*file)->SetFlushEachRecord(runner_.Options().realTime);
        }
    }
    if ((trace_ || pcap_) && !runner_.Options().realTime) {
        flusher_ = std::thread([this] {
            std::unique_lock lock(flushMu_);
            while (!flushWake_.wait_for(lock, std::chrono::seconds(1), [this] { return flushDone_; })) {
                for (const auto* file : {&trace_, &pcap_}) {
                    if (*file) {
                        (*file)->Flush();
                    }
                }
            }
        });
    }

    if (!options_.replay.empty()) {
        std::ifstream in(options_.replay, std::ios::binary);
        if (!in) {
            std::fprintf(messages, "vorncan-sim: cannot read %s: %s\n", options_.replay.c_str(),
                         std::strerror(errno));
            return false;
        }
        log_ = sim::ReadCandumpLog(in);
        for (size_t i = 0; i < log_.skipped.size() && i < ReportedLines; ++i) {
            std::fprintf(messages, "vorncan-sim: %s:%u: line skipped: %s\n", options_.replay.c_str(),
                         log_.skipped[i].line, log_.skipped[i].text.c_str());
        }
        if (log_.skipped.size() > ReportedLines) {
            std::fprintf(messages, "vorncan-sim: %s: %zu more lines skipped\n", options_.replay.c_str(),
                         log_.skipped.size() - ReportedLines);
        }
        if (!log_.hasStart) {
            std::fprintf(messages, "vorncan-sim: %s has no good line; nothing to replay\n",
                         options_.replay.c_str());
            return false;
        }
        sim::Board& board = runner_.Board(0);
        sim::Sja1000& listener =
            board.Controller(board.Ports() >= static_cast<int>(ListenPort) ? ListenPort : 1);
        // The recorded frames go at the rate the receiving controller runs at, and wait
        // while it is in reset mode.
        std::vector<sim::ReplayPeer::Entry> script = sim::ReplayPeer::ScriptOf(log_, runner_.Machine().Now());
        replayDeadline_ = (script.empty() ? runner_.Machine().Now() : script.back().at) + ReplayGrace;
        replay_ = std::make_unique<sim::ReplayPeer>(runner_.Bus(0), std::move(script),
                                                    [&listener] { return listener.BitPeriod(); });
    }

    if (options_.slcan) {
        gateway_ = std::make_unique<sim::SlcanGateway>(runner_.Bus(0));
        if (!gateway_->Start(error)) {
            std::fprintf(messages, "vorncan-sim: slcan gateway: %s\n", error.c_str());
            return false;
        }
        std::fprintf(messages, "vorncan-sim: slcan gateway for bus %s on %s\n", runner_.Bus(0).Name().c_str(),
                     gateway_->PtyPath().c_str());
        std::fflush(messages);
    }
    SetMonitorStop([this] { return MonitorDone(); });
    return true;
}

bool BusTools::MonitorDone() const {
    // A frame that cannot get on the bus (nobody acknowledges it, or a node that keeps
    // repeating a frame of higher priority holds the bus) would keep the run going
    // for ever; the replay ends a while after the log's last frame was due.
    if (runner_.StopRequested()) {
        return true;
    }
    if (replay_ && !replay_->Done() && runner_.Machine().Now() < replayDeadline_) {
        return false;
    }
    if (gateway_ && !gateway_->HungUp()) {
        return options_.slcanFor &&
               std::chrono::steady_clock::now() - started_ >= std::chrono::nanoseconds(*options_.slcanFor);
    }
    return true;
}

void BusTools::StopFlusher() {
    if (!flusher_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(flushMu_);
        flushDone_ = true;
    }
    flushWake_.notify_all();
    flusher_.join();
}

bool BusTools::Finish(std::FILE* messages) {
    StopFlusher();
    SetMonitorStop(nullptr);
    if (gateway_) {
        gateway_->Stop();
    }
    bool ok = true;
    for (const auto* file : {&trace_, &pcap_}) {
        std::string error;
        if (*file && !(*file)->Close(error)) {
            std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
            ok = false;
        }
    }
    return ok;
}

void BusTools::PrintSummary(std::FILE* out) const {
    for (const auto* file : {&trace_, &pcap_}) {
        if (*file) {
            std::fprintf(out, "%-10s %s: %" PRIu64 " frames, %" PRIu64 " error frames\n",
                         file == &trace_ ? "trace" : "pcap", (*file)->Path().c_str(), (*file)->Frames(),
                         (*file)->ErrorFrames());
        }
    }
    if (replay_) {
        std::fprintf(out,
                     "replay     %s: %zu of %zu frames sent, %" PRIu64
                     " unacknowledged attempts; %zu lines skipped, %u error frames not replayed\n",
                     options_.replay.c_str(), replay_->Sent(), replay_->Total(), replay_->Failed(),
                     log_.skipped.size(), log_.errorFrames);
    }
    if (gateway_) {
        sim::SlcanPort& port = gateway_->Port();
        std::fprintf(out,
                     "slcan      %s: %" PRIu64 " commands (%" PRIu64 " refused), %" PRIu64
                     " frames from the program, %" PRIu64 " to it (%" PRIu64 " dropped), %s\n",
                     gateway_->PtyPath().c_str(), gateway_->Commands(), gateway_->Refused(),
                     port.FramesFromHost(), port.FramesToHost(), port.FramesDropped(),
                     gateway_->HungUp() ? "closed by the program" : "still open at the end");
    }
}

}  // namespace vornsim
