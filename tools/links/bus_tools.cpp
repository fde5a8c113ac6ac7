#include "tools/links/bus_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "tools/scenario/run_files.h"

#include "tools/clients/monitor_client.h"
#include "tools/units/units.h"

namespace vornsim {

namespace {

constexpr uint32_t ListenPort = 2;

// Times in the messages, to the microsecond: "1.25 s", "60 s".
std::string Seconds(sim::Nanos ns) {
    return SecondsText(ns, 6);
}

// Only a link of an earlier run is replaced at a --slcan link's path; any other file
// stays as it is, and the run does not start.
bool LinkPathFree(const std::string& path, std::FILE* messages) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(messages, "vorncan-sim: --slcan: %s exists and is not a link; it stays as it is\n",
                     path.c_str());
        return false;
    }
    return true;
}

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

// The replay log as the run reads it. A regular file is read and checked whole before
// the run (bad lines reported, the span of its times checked), then read again as the
// replay goes; a pipe can be read once only, so it is read as the replay goes, after
// its first good line has been found before the run. Either way one line at a time is
// held, whatever the size of the log.
class BusTools::LogInput {
  public:
    // `stopped` says when a signal asked the runner to stop: a wait for a FIFO's writer
    // then ends.
    LogInput(std::string path, std::FILE* messages, std::function<bool()> stopped)
        : path_(std::move(path)), messages_(messages), stopped_(std::move(stopped)) {}
    ~LogInput() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    LogInput(const LogInput&) = delete;
    LogInput& operator=(const LogInput&) = delete;

    // Opens and checks the log; false with the reason printed.
    bool Open(InputKind kind) {
        kind_ = kind;
        if (!OpenFile()) {
            return false;
        }
        reader_ = MakeReader();
        if (kind_ == InputKind::Pipe) {
            reader_->GiveUpAfter(MaxPipeNoise);
        }
        if (kind_ == InputKind::Regular) {
            sim::ReplayClock clock(0, 0, MaxReplayGap);
            sim::CandumpLine line;
            uint32_t number = 0;
            bool first = true;
            sim::Nanos last = 0;
            while (reader_->Next(line, number)) {
                if (first) {
                    clock = sim::ReplayClock(reader_->Start(), 0, MaxReplayGap);
                    first = false;
                }
                last = Due(clock, line.at, number);
                NoteOutOfOrder();
            }
            NoteOutOfOrder();
            counts_ = CountsOf(*reader_);
            ReportRest();
            if (!reader_->HasStart()) {
                Say("%s has no good line; nothing to replay", path_.c_str());
                return false;
            }
            if (last > MaxRunTime) {
                Say("%s: its frames span %s of virtual time even with every gap longer than %s shortened; a "
                    "run lasts at most %s",
                    path_.c_str(), Seconds(last).c_str(), Seconds(MaxReplayGap).c_str(),
                    Seconds(MaxRunTime).c_str());
                return false;
            }
            // The second reading is the replay's; its lines were reported above.
            if (lseek(fd_, 0, SEEK_SET) != 0) {
                Say("cannot read %s again: %s", path_.c_str(), std::strerror(errno));
                return false;
            }
            reporting_ = false;
            reader_ = MakeReader();
        }
        // The first frame is looked for now, so a pipe without a good line is refused
        // before the run.
        pendingValid_ = reader_->Next(pending_, pendingLine_);
        NoteOutOfOrder();
        if (!pendingValid_ && !reader_->HasStart()) {
            ReportRest();
            if (reader_->GaveUp()) {
                Say("%s has no good line in its first %s; nothing to replay", path_.c_str(),
                    NoiseText().c_str());
            } else {
                Say("%s has no good line; nothing to replay", path_.c_str());
            }
            return false;
        }
        return true;
    }

    // From here on the log's times count from `runStart`.
    void StartAt(sim::Nanos runStart) {
        runStart_ = runStart;
        clock_ = sim::ReplayClock(reader_->Start(), runStart, MaxReplayGap);
    }

    // The replay's source: the next frame with the time it is due (machine lock held).
    bool Next(sim::ReplayPeer::Entry& entry) {
        if (!pendingValid_) {
            pendingValid_ = !ended_ && reader_->Next(pending_, pendingLine_);
            NoteOutOfOrder();
        }
        if (!pendingValid_) {
            if (!ended_ && kind_ == InputKind::Pipe) {
                ReportRest();
                if (reader_->GaveUp()) {
                    Say("%s: no good line in the %s after line %u; the rest is not read", path_.c_str(),
                        NoiseText().c_str(), reader_->Lines());
                    cut_ = true;
                }
            }
            ended_ = true;
            return false;
        }
        const sim::Nanos due = Due(clock_, pending_.at, pendingLine_);
        if (due - runStart_ > MaxRunTime) {
            // Only a pipe gets here: a file's span was checked before the run.
            Say("%s:%u: frame due %s after the start, beyond the %s a run lasts; the rest is not replayed",
                path_.c_str(), pendingLine_, Seconds(due - runStart_).c_str(), Seconds(MaxRunTime).c_str());
            ended_ = true;
            cut_ = true;
            return false;
        }
        entry.at = due;
        entry.frame = pending_.frame;
        pendingValid_ = false;
        ++handedOut_;
        return true;
    }

    struct LogCounts {
        uint64_t frames = 0;  // data and remote frames: all of a file's, a pipe's so far
        uint32_t skipped = 0;
        uint32_t errorFrames = 0;
        uint32_t outOfOrder = 0;
        uint32_t gaps = 0;  // gaps shortened
    };
    LogCounts Counts() const { return kind_ == InputKind::Regular ? counts_ : CountsOf(*reader_); }
    // The whole log was read (for a pipe, only once the replay got to its end).
    bool Complete() const { return kind_ == InputKind::Regular || (ended_ && !cut_); }

  private:
    // Bytes of a pipe read without a good line after which the rest is not read.
    static constexpr uint64_t MaxPipeNoise = 1 << 20;
    // How often a wait for a FIFO's writer looks whether the run was stopped.
    static constexpr int StopCheckMillis = 100;
    static std::string NoiseText() { return std::to_string(MaxPipeNoise >> 20) + " MiB"; }

    bool OpenFile() {
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            Say("cannot read %s: %s", path_.c_str(), std::strerror(errno));
            return false;
        }
        if (kind_ == InputKind::Pipe) {
            // A FIFO that no program has written to yet: say so and wait until one
            // does (or opens and closes it). The descriptor stays open meanwhile, so
            // nothing a writer puts in the FIFO is lost.
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 0) == 0) {
                Say("%s is a FIFO: waiting for a program to write to it", path_.c_str());
                std::fflush(messages_);
                int got = 0;
                while ((got = poll(&ready, 1, StopCheckMillis)) == 0 || (got < 0 && errno == EINTR)) {
                    if (stopped_()) {
                        Say("the wait for %s was stopped", path_.c_str());
                        return false;
                    }
                }
            }
        }
        const int flags = fcntl(fd_, F_GETFL);
        if (flags >= 0) {
            fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        }
        return true;
    }

    LogCounts CountsOf(const sim::CandumpReader& reader) const {
        return LogCounts{reader.Frames(), reader.Skipped(), reader.ErrorFrames(), reader.OutOfOrder(), gaps_};
    }

    std::unique_ptr<sim::CandumpReader> MakeReader() {
        return std::make_unique<sim::CandumpReader>(
            sim::DescriptorSource(fd_), [this](uint32_t line, const std::string& text) {
                if (reported_ < ReportedLines) {
                    Report(line, "line skipped: " + text);
                } else {
                    Report(line, {});  // counted only: no text built for it
                }
            });
    }

    // When the frame of a line is due; a shortened gap is reported.
    sim::Nanos Due(sim::ReplayClock& clock, sim::Nanos at, uint32_t line) {
        sim::Nanos shortened = 0;
        const sim::Nanos due = clock.Due(at, shortened);
        if (shortened != 0 && reporting_) {
            ++gaps_;
            Report(line, "gap of " + Seconds(shortened + MaxReplayGap) + " before this line shortened to " +
                             Seconds(MaxReplayGap));
        }
        return due;
    }

    // The first line stamped out of order is reported; the rest are counted.
    void NoteOutOfOrder() {
        if (!outOfOrderReported_ && reporting_ && reader_->OutOfOrder() != 0) {
            outOfOrderReported_ = true;
            Report(reader_->FirstOutOfOrder(),
                   "stamped earlier than a line before it; sent right after the frame before it");
        }
    }

    // Lines of note: the first ReportedLines are printed, the rest counted.
    void Report(uint32_t line, const std::string& text) {
        if (!reporting_) {
            return;
        }
        if (reported_ < ReportedLines) {
            Say("%s:%u: %s", path_.c_str(), line, text.c_str());
        }
        ++reported_;
    }

    void ReportRest() {
        if (reported_ > ReportedLines) {
            Say("%s: %u more such lines not shown", path_.c_str(),
                static_cast<unsigned>(reported_ - ReportedLines));
        }
    }

    __attribute__((format(printf, 2, 3))) void Say(const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::fputs("vorncan-sim: ", messages_);
        std::vfprintf(messages_, format, args);
        std::fputc('\n', messages_);
        va_end(args);
    }

    std::string path_;
    std::FILE* messages_;
    std::function<bool()> stopped_;
    InputKind kind_ = InputKind::Regular;
    int fd_ = -1;
    std::unique_ptr<sim::CandumpReader> reader_;
    bool reporting_ = true;  // false while a file is read the second time
    LogCounts counts_;       // a file's, from the reading before the run
    sim::CandumpLine pending_;
    uint32_t pendingLine_ = 0;
    bool pendingValid_ = false;
    bool ended_ = false;
    bool cut_ = false;
    uint64_t handedOut_ = 0;
    sim::Nanos runStart_ = 0;
    sim::ReplayClock clock_{0, 0, MaxReplayGap};
    uint32_t gaps_ = 0;
    uint32_t reported_ = 0;
    bool outOfOrderReported_ = false;
};

BusTools::BusTools(Runner& runner, BusToolOptions options) : runner_(runner), options_(std::move(options)) {}

BusTools::~BusTools() {
    flusher_.reset();
    SetMonitorStop(nullptr);
    gateways_.clear();
    RemoveLinks();
    replay_.reset();
}

bool BusTools::Start(std::FILE* messages) {
    messages_ = messages;
    started_ = std::chrono::steady_clock::now();
    runStart_ = runner_.Machine().Now();
    // Inputs are read and checked before any output is opened: opening an output
    // truncates it.
    if (!CheckFiles(messages) || !CheckGateways(messages) || !CheckReports(messages) ||
        !StartReplay(messages) || !OpenTraces(messages)) {
        return false;
    }
    if (!StartGateways(messages)) {
        return false;
    }
    MonitorSetup setup;
    setup.ports = runner_.Options().boards > 0 ? runner_.Board(0).Ports() : 0;
    setup.rates[1] = runner_.Options().peerRate != 0 ? runner_.Options().peerRate : setup.rates[1];
    setup.status = messages;
    setup.stampOffset = stampOffset_;
    SetMonitorSetup(setup);
    SetMonitorStop([this] { return MonitorDone(); });
    return true;
}

void BusTools::AddOutput(const std::string& role, const std::string& path) {
    if (!path.empty()) {
        reports_.push_back(RunFile{role, path, false});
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
    if (!options_.trace.empty()) {
        files.push_back(RunFile{"--trace", options_.trace, false});
    }
    if (!options_.pcap.empty()) {
        files.push_back(RunFile{"--pcap", options_.pcap, false});
    }
    for (const BusToolOptions::SlcanBus& want : options_.slcanBuses) {
        if (!want.link.empty()) {
            files.push_back(RunFile{"the --slcan link", want.link, false});
        }
    }
    files.insert(files.end(), reports_.begin(), reports_.end());
    // The runner's own streams: the console and the summary.
    files.push_back(RunFile{"the console on stdout", "/dev/stdout", false, true});
    files.push_back(RunFile{"the messages on stderr", "/dev/stderr", false, true});
    if (!CheckDistinct(files, error)) {
        std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

bool BusTools::StartReplay(std::FILE* messages) {
    if (options_.replay.empty()) {
        return true;
    }
    InputKind kind = InputKind::Regular;
    std::string error;
    if (!CheckInput(options_.replay, kind, error)) {
        std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
        return false;
    }
    log_ = std::make_unique<LogInput>(options_.replay, messages, [this] { return runner_.StopRequested(); });
    if (!log_->Open(kind)) {
        return false;
    }
    log_->StartAt(runStart_);
    sim::Board& board = runner_.Board(0);
    sim::Sja1000& listener = board.Controller(board.Ports() >= static_cast<int>(ListenPort) ? ListenPort : 1);
    // The recorded frames go at the rate the receiving controller runs at, and wait
    // while it takes no part (in reset mode, or not yet having seen the bus free).
    replay_ = std::make_unique<sim::ReplayPeer>(
        runner_.Bus(0), [this](sim::ReplayPeer::Entry& entry) { return log_->Next(entry); },
        [&listener] { return listener.TakesPart() ? listener.BitPeriod() : 0; }, ReplayStall,
        options_.replayOnOpen);
    return true;
}

bool BusTools::OpenTraces(std::FILE* messages) {
    std::string error;
    const auto open = [&](const std::string& path, sim::CanTraceFile::Format format) {
        std::unique_ptr<sim::CanTraceFile> file;
        if (path.empty()) {
            return file;
        }
        file = sim::CanTraceFile::Create(
            path, format, error,
            [&] {
                std::fprintf(messages, "vorncan-sim: %s is a FIFO: waiting for a program to read it\n",
                             path.c_str());
                std::fflush(messages);
            },
            [this] { return runner_.StopRequested(); });
        if (!file) {
            std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
            return file;
        }
        // The first failed write ends the trace and, for the monitor, the run.
        file->OnFailure([this, messages](const std::string& why) {
            std::fprintf(messages, "vorncan-sim: %s\n", why.c_str());
            traceFailed_ = true;
            runner_.RequestStop("a failed trace write");
        });
        for (uint32_t n = 0; n < runner_.BusCount(); ++n) {
            file->Watch(runner_.Bus(n));
        }
        return file;
    };
    trace_ = open(options_.trace, sim::CanTraceFile::Format::Candump);
    if (!options_.trace.empty() && !trace_) {
        return false;
    }
    pcap_ = open(options_.pcap, sim::CanTraceFile::Format::Pcapng);
    if (!options_.pcap.empty() && !pcap_) {
        return false;
    }
    const sim::Nanos start =
        options_.traceStart ? *options_.traceStart
                            : static_cast<sim::Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count());
    // Unsigned arithmetic: the offset wraps, the stamps come out right.
    stampOffset_ = start - runner_.Machine().Now();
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

// One gateway for each bus asked for, in the order asked; each terminal's path goes to
// the messages, with the user's link to it where one was asked for.
bool BusTools::StartGateways(std::FILE* messages) {
    for (size_t n = 0; n < options_.slcanBuses.size(); ++n) {
        const BusToolOptions::SlcanBus& want = options_.slcanBuses[n];
        sim::CanBus* bus = slcanServed_[n];
        Gateway g;
        g.bus = bus->Name();
        g.gateway =
            std::make_unique<sim::SlcanGateway>(*bus,
                                                options_.slcanBlock ? sim::SlcanGateway::FlowControl::Block
                                                                    : sim::SlcanGateway::FlowControl::Refuse,
                                                options_.slcanBaud);
        if (replay_ && options_.replayOnOpen && bus == &runner_.Bus(0)) {
            // The log's times count from the first time the channel opens; the replay
            // then goes on as it is whatever the program does.
            g.gateway->Port().SetOnOpen([this] {
                if (replay_->Waiting()) {
                    log_->StartAt(runner_.Bus(0).Time());
                    replay_->Begin();
                }
            });
        }
        std::string error;
        if (!g.gateway->Start(error)) {
            std::fprintf(messages, "vorncan-sim: slcan gateway: %s\n", error.c_str());
            return false;
        }
        if (!want.link.empty()) {
            if (!LinkPathFree(want.link, messages)) {
                gateways_.push_back(std::move(g));
                return false;
            }
            unlink(want.link.c_str());
            if (symlink(g.gateway->PtyPath().c_str(), want.link.c_str()) != 0) {
                std::fprintf(messages, "vorncan-sim: --slcan: cannot link %s to %s: %s\n", want.link.c_str(),
                             g.gateway->PtyPath().c_str(), std::strerror(errno));
                gateways_.push_back(std::move(g));
                return false;
            }
            g.link = want.link;
            g.linked = true;
            std::fprintf(messages, "vorncan-sim: slcan gateway for bus %s on %s (%s)\n", bus->Name().c_str(),
                         g.gateway->PtyPath().c_str(), g.link.c_str());
        } else {
            std::fprintf(messages, "vorncan-sim: slcan gateway for bus %s on %s\n", bus->Name().c_str(),
                         g.gateway->PtyPath().c_str());
        }
        gateways_.push_back(std::move(g));
    }
    std::fflush(messages);
    return true;
}

// A report that cannot be written is found out before the run, not after it, and
// before a trace is opened; what the file holds stays until the run writes it.
bool BusTools::CheckReports(std::FILE* messages) {
    for (const RunFile& report : reports_) {
        if (IsFifo(report.path)) {
            continue;  // opened once, at the end, for the program that reads it
        }
        const int fd = open(report.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(messages, "vorncan-sim: cannot write %s: %s\n", report.path.c_str(),
                         std::strerror(errno));
            return false;
        }
        close(fd);
    }
    return true;
}

bool BusTools::CheckGateways(std::FILE* messages) {
    slcanServed_.clear();
    for (const BusToolOptions::SlcanBus& want : options_.slcanBuses) {
        sim::CanBus* bus = want.bus.empty() && runner_.BusCount() > 0 ? &runner_.Bus(0) : nullptr;
        std::string names;
        for (uint32_t n = 0; n < runner_.BusCount() && bus == nullptr; ++n) {
            bus = runner_.Bus(n).Name() == want.bus ? &runner_.Bus(n) : nullptr;
        }
        for (uint32_t n = 0; n < runner_.BusCount(); ++n) {
            names += (n == 0 ? "" : ", ") + runner_.Bus(n).Name();
        }
        if (bus == nullptr) {
            std::fprintf(messages, "vorncan-sim: --slcan: no bus named %s (the buses: %s)\n",
                         want.bus.c_str(), names.c_str());
            return false;
        }
        if (std::find(slcanServed_.begin(), slcanServed_.end(), bus) != slcanServed_.end()) {
            std::fprintf(messages, "vorncan-sim: --slcan: bus %s is served twice\n", bus->Name().c_str());
            return false;
        }
        slcanServed_.push_back(bus);
        if (!want.link.empty() && !LinkPathFree(want.link, messages)) {
            return false;
        }
    }
    if (!options_.replay.empty() && options_.replayOnOpen && runner_.BusCount() > 0 &&
        std::find(slcanServed_.begin(), slcanServed_.end(), &runner_.Bus(0)) == slcanServed_.end()) {
        std::fprintf(
            messages,
            "vorncan-sim: --replay-start=open: the replay plays onto bus %s, which no --slcan serves\n",
            runner_.Bus(0).Name().c_str());
        return false;
    }
    return true;
}

// Removes the links the run made, each only while it still points to its terminal.
void BusTools::RemoveLinks() {
    for (Gateway& g : gateways_) {
        if (!g.linked) {
            continue;
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(g.link.c_str(), target, sizeof target - 1);
        if (length > 0 && g.gateway &&
            std::string(target, static_cast<size_t>(length)) == g.gateway->PtyPath()) {
            unlink(g.link.c_str());
        }
        g.linked = false;
    }
}

bool BusTools::MonitorDone() {
    if (runner_.StopRequested() || traceFailed_) {
        return true;
    }
    if (runner_.Machine().Now() - runStart_ >= MaxRunTime) {
        timeLimitReached_ = true;
        return true;
    }
    // The slcan session is over at --slcan-for, or with --slcan-once once every
    // terminal has been opened and closed again; otherwise a signal ends it.
    const bool serving = !gateways_.empty();
    const bool timeUp =
        serving && options_.slcanFor &&
        std::chrono::steady_clock::now() - started_ >= std::chrono::nanoseconds(*options_.slcanFor);
    const bool allClosed = serving && options_.slcanOnce &&
                           std::all_of(gateways_.begin(), gateways_.end(),
                                       [](const Gateway& g) { return g.gateway->SessionsClosed() != 0; });
    const bool sessionOver = !serving || timeUp || allClosed;
    // A frame that is only late goes when the bus is free; one that cannot get on the
    // bus at all (nobody acknowledges it, or a node that keeps repeating a frame of
    // higher priority holds the bus) would keep the run going for ever. A replay that
    // waits for its channel to open waits as long as the session lasts.
    if (replay_ && !replay_->Done() && (replay_->Waiting() ? !sessionOver : !replay_->GiveUpIfStalled())) {
        return false;
    }
    if (timeUp) {
        return true;
    }
    // A bounded run (a scenario's end, --duration, --frames) lasts until its bound.
    return sessionOver && runner_.Options().runFor == 0 && runner_.Options().runFrames == 0;
}

bool BusTools::Finish(std::FILE* messages) {
    flusher_.reset();
    SetMonitorStop(nullptr);
    for (Gateway& g : gateways_) {
        g.gateway->Stop();
    }
    RemoveLinks();
    bool ok = true;
    for (const auto* file : {&trace_, &pcap_}) {
        std::string error;
        // A failure during the run was reported when it happened.
        if (*file && !(*file)->Close(error)) {
            if (!(*file)->Failed() || !traceFailed_) {
                std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
            }
            ok = false;
        }
    }
    if (timeLimitReached_) {
        std::fprintf(messages, "vorncan-sim: the run reached %s of virtual time, the most a run lasts\n",
                     Seconds(MaxRunTime).c_str());
    }
    if (replay_) {
        const uint64_t notSent = FramesNotSent();
        if (replay_->Waiting()) {
            std::fprintf(
                messages,
                "vorncan-sim: replay of %s never started: the slcan channel on bus %s was never opened\n",
                options_.replay.c_str(), runner_.Bus(0).Name().c_str());
        }
        if (replay_->GaveUp()) {
            std::fprintf(
                messages,
                "vorncan-sim: replay of %s given up: its frame waited %s without getting on the bus\n",
                options_.replay.c_str(), Seconds(ReplayStall).c_str());
        }
        if (notSent != 0) {
            std::fprintf(messages, "vorncan-sim: %" PRIu64 " frames of %s not sent%s%s\n", notSent,
                         options_.replay.c_str(),
                         log_->Complete() ? "" : ", and the rest of the log not read",
                         options_.allowDrops ? " (allowed by --allow-drops)" : "");
        } else if (!log_->Complete()) {
            std::fprintf(messages, "vorncan-sim: the rest of %s was not read%s\n", options_.replay.c_str(),
                         options_.allowDrops ? " (allowed by --allow-drops)" : "");
        }
    }
    return ok;
}

uint64_t BusTools::FramesNotSent() const {
    if (!replay_) {
        return 0;
    }
    const uint64_t total = log_->Counts().frames;
    const uint64_t sent = replay_->Sent();
    return total > sent ? total - sent : 0;
}

bool BusTools::AllSent() const {
    return !replay_ || (FramesNotSent() == 0 && log_->Complete());
}

ToolFigures BusTools::Figures() const {
    ToolFigures figures;
    for (const auto* file : {&trace_, &pcap_}) {
        if (*file) {
            figures.traces.push_back(TraceFigures{file == &trace_ ? "trace" : "pcap", (*file)->Path(),
                                                  (*file)->Frames(), (*file)->ErrorFrames(),
                                                  (*file)->Failed()});
        }
    }
    if (replay_) {
        const LogInput::LogCounts counts = log_->Counts();
        ReplayFigures& replay = figures.replay.emplace();
        replay.path = options_.replay;
        replay.framesInLog = counts.frames;
        replay.framesSent = replay_->Sent();
        replay.framesNotSent = FramesNotSent();
        replay.unacknowledgedAttempts = replay_->Failed();
        replay.linesSkipped = counts.skipped;
        replay.errorFramesNotReplayed = counts.errorFrames;
        replay.linesOutOfOrder = counts.outOfOrder;
        replay.gapsShortened = counts.gaps;
        replay.started = !replay_->Waiting();
        replay.gaveUp = replay_->GaveUp();
        replay.logComplete = log_->Complete();
    }
    for (const Gateway& g : gateways_) {
        sim::SlcanGateway& gateway = *g.gateway;
        sim::SlcanPort& port = gateway.Port();
        SlcanFigures& slcan = figures.slcan.emplace_back();
        slcan.bus = g.bus;
        slcan.terminal = gateway.PtyPath();
        slcan.link = g.link;
        slcan.lineBaud = port.LineBaud();
        slcan.sessions = gateway.Sessions();
        slcan.lastSessionOpen = slcan.sessions != 0 && !gateway.HungUp();
        slcan.commands = gateway.Commands();
        slcan.commandsRefused = gateway.Refused();
        slcan.fromProgram = {port.FramesFromHost(), port.FramesClosed(), port.FramesRefused(),
                             port.FramesQueued() + gateway.FramesHeld()};
        slcan.toProgram = {gateway.FramesWritten(), port.FramesDropped(), gateway.FramesWhileClosed(),
                           gateway.FramesUnread(), gateway.FramesLeft() + port.FramesOnLine()};
        slcan.statusFlags = port.StatusFlags();
    }
    return figures;
}

}  // namespace vornsim
