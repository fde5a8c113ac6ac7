#include "tools/links/bus_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "driver/bit_timing.h"
#include "tools/clients/monitor_client.h"
#include "tools/units/units.h"

namespace vornsim {

namespace {

// The port of board 0 the monitor prints what it receives from.
constexpr uint32_t ListenPort = 2;

}  // namespace

void ApplyBusToolOptions(const BusToolOptions& tools, RunnerOptions& options) {
    const bool monitor = tools.client == ClientProgram::Monitor ||
                         (tools.client == ClientProgram::Default && (tools.slcan || !tools.replay.empty()));
    if (monitor) {
        options.programEntry = MonitorEntry;
        options.programMain = MonitorMain;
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
    // The trace's lines and the console's share stdout: neither cuts into the other.
    options.echoWholeLines = tools.trace == sim::CanTraceFile::StdoutPath;
}

BusTools::BusTools(Runner& runner, BusToolOptions options)
    : runner_(runner), options_(std::move(options)), traces_(runner), slcan_(runner, options_) {}

BusTools::~BusTools() {
    SetMonitorStop(nullptr);
    for (const Report& report : reports_) {
        if (report.fd >= 0) {
            close(report.fd);
        }
    }
}

bool BusTools::Prepare(std::FILE* messages) {
    prepared_ = true;
    runStart_ = runner_.Machine().Now();
    // Inputs are read and checked before any output is opened: opening an output
    // truncates it.
    if (!FindReplayBus(messages) || !CheckFiles(messages) || !slcan_.Check(messages) ||
        !CheckReplayStart(messages) || !StartReplay(messages)) {
        return false;
    }
    if (replay_) {
        traces_.Name(*replay_->Node(), "replay", false);
    }
    return true;
}

bool BusTools::Start(std::FILE* messages) {
    if (!prepared_ && !Prepare(messages)) {
        return false;
    }
    started_ = std::chrono::steady_clock::now();
    traces_.SetDirectionField(options_.traceDirection);
    if (!OpenReports(messages) ||
        !traces_.Open(options_.trace, options_.pcap, options_.traceStart, inputs_, links_, messages)) {
        return false;
    }
    ReplayInput* replay = replay_.get();
    const sim::CanBus* openBus = replay != nullptr && options_.replayOnOpen ? replayBus_ : nullptr;
    if (!slcan_.Start(messages, openBus, [replay] { replay->ChannelOpened(); })) {
        return false;
    }
    for (const sim::CanNode* adapter : slcan_.Adapters()) {
        traces_.Name(*adapter, "slcan", false);
    }
    StartMonitor(messages);
    return true;
}

// The replay plays onto board 0's bus, or the one --replay-map names.
bool BusTools::FindReplayBus(std::FILE* messages) {
    if (options_.replay.empty() || runner_.BusCount() == 0) {
        return true;
    }
    replayBus_ = &runner_.Bus(0);
    if (options_.replayBus.empty()) {
        return true;
    }
    std::string names;
    for (uint32_t n = 0; n < runner_.BusCount(); ++n) {
        if (runner_.Bus(n).Name() == options_.replayBus) {
            replayBus_ = &runner_.Bus(n);
            return true;
        }
        names += (n == 0 ? "" : ", ") + runner_.Bus(n).Name();
    }
    std::fprintf(messages, "vorncan-sim: --replay-map: no bus named %s (the buses: %s)\n",
                 options_.replayBus.c_str(), names.c_str());
    return false;
}

// The monitor watches its bus at the bus's own rate: the one asked for, else in a
// scenario that of the bus its listening port is on, else 1 Mbit/s.
uint32_t BusTools::MonitorRate() const {
    if (options_.monitorRate != 0) {
        return options_.monitorRate;
    }
    constexpr uint32_t Default = 1'000'000;
    const std::shared_ptr<const Scenario>& scenario = runner_.Options().scenario;
    if (!scenario || runner_.Options().boards == 0) {
        return Default;
    }
    const PortRef listen{
        0, runner_.Board(0).Ports() >= static_cast<int>(ListenPort) ? static_cast<int>(ListenPort) : 1};
    for (const ScenarioBus& bus : scenario->buses) {
        if (std::find(bus.ports.begin(), bus.ports.end(), listen) != bus.ports.end()) {
            return bus.bitRate;
        }
    }
    return Default;
}

void BusTools::AddOutput(const std::string& role, const std::string& path) {
    if (!path.empty()) {
        reports_.push_back(Report{RunFile{role, path, false}, -1, FileIdentity{}});
    }
}

bool BusTools::CheckFiles(std::FILE* messages) {
    std::vector<RunFile> files;
    std::string error;
    if (!options_.replay.empty()) {
        InputKind kind = InputKind::Regular;
        if (!CheckInput(options_.replay, kind, error)) {
            std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
            return false;
        }
        files.push_back(RunFile{"--replay", options_.replay, true});
    }
    // The scenario and the client image are read before the outputs open, but a trace
    // over either would still destroy the user's file.
    if (const std::shared_ptr<const Scenario>& scenario = runner_.Options().scenario) {
        files.push_back(RunFile{"--scenario", scenario->source, true});
    }
    if (options_.client == ClientProgram::Image && !options_.clientImage.empty()) {
        // An image that is not there is refused before a trace truncates anything.
        InputKind kind = InputKind::Regular;
        if (!CheckInput(options_.clientImage, kind, error, "a client image") || kind != InputKind::Regular) {
            std::fprintf(
                messages, "vorncan-sim: %s\n",
                error.empty() ? (options_.clientImage + " is not a regular file").c_str() : error.c_str());
            return false;
        }
        files.push_back(RunFile{"the client image", options_.clientImage, true});
    }
    // --trace=- shares stdout with the console, line by line; it is checked as the
    // console is.
    if (!options_.trace.empty() && options_.trace != sim::CanTraceFile::StdoutPath) {
        files.push_back(RunFile{"--trace", options_.trace, false});
    }
    if (options_.pcap == sim::CanTraceFile::StdoutPath) {
        std::fprintf(
            messages,
            "vorncan-sim: --pcap=- would mix the capture's bytes with the console's lines on stdout; "
            "give a file or a FIFO (--trace=- writes the candump log to stdout)\n");
        return false;
    }
    if (!options_.pcap.empty()) {
        files.push_back(RunFile{"--pcap", options_.pcap, false});
    }
    for (const BusToolOptions::SlcanBus& want : options_.slcanBuses) {
        if (!want.link.empty()) {
            files.push_back(RunFile{"the --slcan link", want.link, false});
        }
    }
    for (const Report& report : reports_) {
        files.push_back(report.file);
    }
    // The runner's own streams: the console and the summary.
    files.push_back(RunFile{"the console on stdout", "/dev/stdout", false, true});
    files.push_back(RunFile{"the messages on stderr", "/dev/stderr", false, true});
    if (!CheckDistinct(files, error)) {
        std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
        return false;
    }
    inputs_ = InputIdentities(files);
    links_ = OutputsNamedAsLinks(files);
    return true;
}

bool BusTools::CheckReplayStart(std::FILE* messages) {
    if (!options_.replay.empty() && options_.replayOnOpen && replayBus_ != nullptr &&
        !slcan_.Serves(*replayBus_)) {
        std::fprintf(
            messages,
            "vorncan-sim: --replay-start=open: the replay plays onto bus %s, which no --slcan serves\n",
            replayBus_->Name().c_str());
        return false;
    }
    return true;
}

// A report is opened (and locked) before the run, not after it, and before a trace
// is opened; it is written through that descriptor at the end, so that what its path
// comes to name meanwhile is never written. What the file holds stays until then.
bool BusTools::OpenReports(std::FILE* messages) {
    for (Report& report : reports_) {
        if (IsFifo(report.file.path)) {
            continue;  // opened at the end, for the program that reads it
        }
        std::string error;
        OutputOpening none;
        none.wait = false;
        none.empty = false;  // a refused run leaves it as it was
        report.fd = OpenOutput(report.file.role, report.file.path, inputs_, links_, none, report.id, error);
        if (report.fd < 0) {
            std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

bool BusTools::WriteReport(const std::string& path, const std::string& text, std::FILE* messages) {
    for (Report& report : reports_) {
        if (report.file.path != path) {
            continue;
        }
        std::string error;
        if (report.fd < 0) {
            report.fd =
                OpenOutput(report.file.role, path, inputs_, links_, OutputOpening{}, report.id, error);
        }
        bool ok = report.fd >= 0;
        struct stat info {};
        if (ok && fstat(report.fd, &info) == 0 && S_ISREG(info.st_mode) && ftruncate(report.fd, 0) != 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ok = false;
        }
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n = write(report.fd, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                error = "cannot write " + path + ": " + std::strerror(n < 0 ? errno : EIO);
                ok = false;
            }
        }
        if (ok && !StillAtPath(report.file.role, path, report.id, error)) {
            ok = false;
        }
        if (report.fd >= 0 && close(report.fd) != 0 && ok) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ok = false;
        }
        report.fd = -1;
        if (!ok) {
            std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
        }
        return ok;
    }
    return false;
}

bool BusTools::StartReplay(std::FILE* messages) {
    if (options_.replay.empty()) {
        return true;
    }
    auto replay = std::make_unique<ReplayInput>(runner_, options_.replay, options_.replayOnOpen,
                                                options_.replayPlay, *replayBus_);
    if (!replay->Start(messages, runStart_)) {
        return false;
    }
    replay_ = std::move(replay);
    return true;
}

// The monitor's ports and rates, where its lines go, and when it stops.
void BusTools::StartMonitor(std::FILE* messages) {
    MonitorSetup setup;
    setup.ports = runner_.Options().boards > 0 ? runner_.Board(0).Ports() : 0;
    const uint32_t rate = MonitorRate();
    for (uint32_t row = 0; row < vorncan::BaudRows; ++row) {
        if (vorncan::BaudTable[row].bitRate == rate) {
            setup.baudIndex = row + 1;
        }
    }
    setup.rates[0] = rate;
    setup.rates[1] = runner_.Options().peerRate != 0 ? runner_.Options().peerRate : rate;
    setup.status = messages;
    setup.stampOffset = traces_.StampOffset();
    SetMonitorSetup(setup);
    SetMonitorStop([this] { return MonitorDone(); });
}

bool BusTools::MonitorDone() {
    if (runner_.StopRequested() || traces_.Failed()) {
        return true;
    }
    if (runner_.Machine().Now() - runStart_ >= ReplayInput::MaxRunTime) {
        timeLimitReached_ = true;
        return true;
    }
    // The slcan session is over at --slcan-for, or with --slcan-once once every
    // terminal has been opened and closed again; otherwise a signal ends it.
    const bool serving = !slcan_.Empty();
    const bool timeUp =
        serving && options_.slcanFor &&
        std::chrono::steady_clock::now() - started_ >= std::chrono::nanoseconds(*options_.slcanFor);
    const bool allClosed = serving && options_.slcanOnce && slcan_.AllClosedOnce();
    const bool sessionOver = !serving || timeUp || allClosed;
    // A frame that is only late goes when the bus is free; one that cannot get on the
    // bus at all (nobody acknowledges it, or a node that keeps repeating a frame of
    // higher priority holds the bus) would keep the run going for ever. A replay that
    // waits for its channel to open waits as long as the session lasts.
    if (replay_ && replay_->KeepsRunGoing(sessionOver)) {
        return false;
    }
    if (timeUp) {
        return true;
    }
    // A bounded run (a scenario's end, --duration, --frames) lasts until its bound.
    return sessionOver && runner_.Options().runFor == 0 && runner_.Options().runFrames == 0;
}

bool BusTools::Finish(std::FILE* messages, const std::function<bool()>& signalled) {
    SetMonitorStop(nullptr);
    slcan_.Stop();
    const bool ok = traces_.Close(messages, signalled);
    if (timeLimitReached_) {
        std::fprintf(messages, "vorncan-sim: the run reached %s of virtual time, the most a run lasts\n",
                     SecondsText(ReplayInput::MaxRunTime, 6).c_str());
    }
    if (replay_) {
        replay_->ReportEnd(messages, options_.allowDrops);
    }
    return ok;
}

bool BusTools::StdoutClosed() const {
    return options_.trace == sim::CanTraceFile::StdoutPath && traces_.TraceWriteError() == EPIPE;
}

uint64_t BusTools::FramesNotSent() const {
    return replay_ ? replay_->FramesNotSent() : 0;
}

bool BusTools::AllSent() const {
    return !replay_ || replay_->AllSent();
}

bool BusTools::ReplayChanged() const {
    return replay_ && replay_->Changed();
}

ToolFigures BusTools::Figures() const {
    ToolFigures figures;
    figures.traces = traces_.Figures();
    if (replay_) {
        figures.replay = replay_->Figures();
    }
    figures.slcan = slcan_.Figures();
    return figures;
}

}  // namespace vornsim
