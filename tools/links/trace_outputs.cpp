#include "tools/links/trace_outputs.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>

namespace vornsim {

TraceOutputs::~TraceOutputs() {
    flusher_.reset();
}

void TraceOutputs::Name(const sim::CanNode& node, std::string name, bool local) {
    const std::lock_guard lock(runner_.Machine().Lock());
    names_.push_back(Named{&node, sim::TraceSource{std::move(name), local}});
}

// A handful of nodes per run: a look along them costs less than a formatted record.
const sim::TraceSource* TraceOutputs::SourceOf(const sim::CanNode* node) const {
    for (const Named& named : names_) {
        if (named.node == node) {
            return &named.source;
        }
    }
    return nullptr;
}

// The boards' ports as the scenario and the summary name them (board.port), and the
// scenario's peers by their names.
void TraceOutputs::NameMachineNodes() {
    for (uint32_t board = 0; board < runner_.Options().boards; ++board) {
        for (int port = 1; port <= runner_.Board(board).Ports(); ++port) {
            Name(runner_.Board(board).Controller(port),
                 "port " + std::to_string(board) + "." + std::to_string(port), true);
        }
    }
    if (const auto& scenario = runner_.Options().scenario) {
        for (size_t n = 0; n < scenario->peers.size(); ++n) {
            if (const sim::CanNode* peer = runner_.ScenarioPeer(n)) {
                Name(*peer, "peer " + scenario->peers[n].name, false);
            }
        }
    }
}

std::unique_ptr<sim::CanTraceFile> TraceOutputs::OpenOne(const std::string& path,
                                                         sim::CanTraceFile::Format format,
                                                         std::FILE* messages) {
    std::unique_ptr<sim::CanTraceFile> file;
    if (path.empty()) {
        return file;
    }
    std::string error;
    OutputOpening fifo;
    fifo.waiting = [&] {
        std::fprintf(messages, "vorncan-sim: %s is a FIFO: waiting for a program to read it\n", path.c_str());
        std::fflush(messages);
    };
    fifo.stopped = [this] { return runner_.StopRequested(); };
    const char* role = format == sim::CanTraceFile::Format::Candump ? "--trace" : "--pcap";
    FileIdentity opened;
    const bool toStdout = path == sim::CanTraceFile::StdoutPath;
    if (toStdout) {
        file = sim::CanTraceFile::Create(path, format, error);
    } else if (const int fd = OpenOutput(role, path, inputs_, links_, fifo, opened, error); fd >= 0) {
        file = sim::CanTraceFile::Adopt(fd, path, format, error);
    }
    if (!file) {
        std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
        return file;
    }
    // The first failed write ends the trace and, for the monitor, the run. A trace on
    // stdout whose reader went away is stdout closed, as for the console.
    file->OnFailure([this, messages, onStdout = path == sim::CanTraceFile::StdoutPath](const std::string& why,
                                                                                       int failure) {
        std::fprintf(messages, "vorncan-sim: %s\n", why.c_str());
        failed_ = true;
        runner_.RequestStop(onStdout && failure == EPIPE ? StdoutClosed : "a failed trace write");
    });
    file->SetSources([this](const sim::CanNode* node) { return SourceOf(node); });
    file->SetDirectionField(directionField_);
    for (uint32_t n = 0; n < runner_.BusCount(); ++n) {
        file->Watch(runner_.Bus(n));
    }
    if (!toStdout) {
        opened_.push_back(Opened{role, path, opened});
    }
    return file;
}

bool TraceOutputs::Open(const std::string& trace, const std::string& pcap, std::optional<sim::Nanos> start,
                        const std::vector<InputIdentity>& inputs, const std::vector<std::string>& links,
                        std::FILE* messages) {
    inputs_ = inputs;
    links_ = links;
    NameMachineNodes();
    trace_ = OpenOne(trace, sim::CanTraceFile::Format::Candump, messages);
    if (!trace.empty() && !trace_) {
        return false;
    }
    pcap_ = OpenOne(pcap, sim::CanTraceFile::Format::Pcapng, messages);
    if (!pcap.empty() && !pcap_) {
        return false;
    }
    const sim::Nanos from =
        start ? *start
              : static_cast<sim::Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    // Unsigned arithmetic: the offset wraps, the stamps come out right.
    stampOffset_ = from - runner_.Machine().Now();
    for (const auto* file : {&trace_, &pcap_}) {
        if (*file) {
            (*file)->SetTimeOffset(stampOffset_);
            (*file)->SetFlushEachRecord(runner_.Options().realTime);
        }
    }
    if ((trace_ || pcap_) && !runner_.Options().realTime) {
        flusher_ = std::make_unique<WallTicker>(std::chrono::seconds(1), std::chrono::seconds(1), [this] {
            for (const auto* file : {&trace_, &pcap_}) {
                if (*file) {
                    (*file)->Flush();
                }
            }
        });
    }
    return true;
}

bool TraceOutputs::Close(std::FILE* messages, const std::function<bool()>& giveUp) {
    flusher_.reset();
    bool ok = true;
    // A trace whose file is gone from its path (its directory removed) was written
    // to nothing anyone can read.
    for (const Opened& output : opened_) {
        std::string error;
        if (!StillAtPath(output.role, output.path, output.id, error)) {
            std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
            ok = false;
        }
    }
    for (const auto* file : {&trace_, &pcap_}) {
        std::string error;
        // A failure during the run was reported when it happened.
        const auto waiting = [&](size_t bytes) {
            std::fprintf(messages,
                         "vorncan-sim: waiting for the reader of %s to take the last %zu bytes (Ctrl-C drops "
                         "them)\n",
                         (*file)->Path().c_str(), bytes);
            std::fflush(messages);
        };
        if (*file && !(*file)->Close(error, giveUp, waiting)) {
            if (!(*file)->Failed() || !failed_) {
                std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
            }
            ok = false;
        }
    }
    for (const auto* file : {&trace_, &pcap_}) {
        if (*file && (*file)->Dropped() != 0) {
            std::fprintf(messages,
                         "vorncan-sim: the reader of %s did not keep up: %" PRIu64 " records dropped\n",
                         (*file)->Path().c_str(), (*file)->Dropped());
            ok = false;
        }
    }
    return ok;
}

int TraceOutputs::TraceWriteError() const {
    return trace_ ? trace_->WriteError() : 0;
}

std::vector<TraceFigures> TraceOutputs::Figures() const {
    std::vector<TraceFigures> figures;
    for (const auto* file : {&trace_, &pcap_}) {
        if (*file) {
            figures.push_back(TraceFigures{file == &trace_ ? "trace" : "pcap", (*file)->Path(),
                                           (*file)->Frames(), (*file)->ErrorFrames(), (*file)->StateChanges(),
                                           (*file)->Failed(), (*file)->Dropped()});
        }
    }
    return figures;
}

}  // namespace vornsim
