#include "tools/links/replay_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <utility>

#include "sim/io/candump.h"
#include "tools/scenario/run_files.h"
#include "tools/units/units.h"

namespace vornsim {

namespace {

// The controller of board 0 whose bit rate the replay takes (port 1 on a 1-port board).
constexpr uint32_t ListenPort = 2;

// Times in the messages, to the microsecond: "1.25 s", "60 s".
std::string Seconds(sim::Nanos ns) {
    return SecondsText(ns, 6);
}

}  // namespace

// The replay log as the run reads it. A regular file is read and checked whole before
// the run (bad lines reported, the span of its times checked), then read again as the
// replay goes; a pipe can be read once only, so it is read as the replay goes, after
// its first good line has been found before the run. Either way one line at a time is
// held, whatever the size of the log.
class ReplayInput::LogInput {
  public:
    // `stopped` says when a signal asked the runner to stop: a wait for a FIFO's writer
    // then ends.
    LogInput(std::string path, std::FILE* messages, std::function<bool()> stopped, ReplayPlay play)
        : path_(std::move(path)), messages_(messages), stopped_(std::move(stopped)), play_(std::move(play)) {}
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
            uint64_t played = 0;
            while (NextPlayed(line, number)) {
                if (first) {
                    clock = sim::ReplayClock(reader_->Start(), 0, MaxReplayGap);
                    first = false;
                }
                last = Due(clock, line.at, number);
                ++played;
                NoteOutOfOrder();
            }
            NoteOutOfOrder();
            counts_ = CountsOf(*reader_);
            ReportRest();
            if (!reader_->HasStart()) {
                Say("%s has no good line; nothing to replay", path_.c_str());
                return false;
            }
            if (played == 0) {
                Say("%s has no frame on the interfaces --replay-map names; nothing to replay", path_.c_str());
                return false;
            }
            // A pass lasts its span at the speed asked for, or a gap for each frame; a
            // loop starts the next pass where the last one ended.
            const long double pass = play_.gap
                                         ? static_cast<long double>(*play_.gap) * played
                                         : static_cast<long double>(last) * NanosPerUnitSpeed / play_.speed;
            if (pass * play_.loops > static_cast<long double>(MaxRunTime)) {
                const bool asLogged = !play_.gap && play_.speed == NanosPerUnitSpeed && play_.loops == 1;
                const std::string asked =
                    asLogged ? ""
                             : " (" + Seconds(static_cast<sim::Nanos>(std::min(pass * play_.loops, 1e19L))) +
                                   " as played)";
                Say("%s: its frames span %s of virtual time even with every gap longer than %s shortened%s; "
                    "a run lasts at most %s",
                    path_.c_str(), Seconds(last).c_str(), Seconds(MaxReplayGap).c_str(), asked.c_str(),
                    Seconds(MaxRunTime).c_str());
                return false;
            }
            // What the log was when it was counted, to notice a change by the end.
            fstat(fd_, &counted_);
            playedPerPass_ = played;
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
        pendingValid_ = NextPlayed(pending_, pendingLine_);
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
        passStart_ = runStart;
        clock_ = sim::ReplayClock(reader_->Start(), 0, MaxReplayGap);
    }

    // The replay's source: the next frame with the time it is due (machine lock held).
    bool Next(sim::ReplayPeer::Entry& entry) {
        // A file that grew after it was counted: a pass sends the frames counted, no more.
        const bool passDone = kind_ == InputKind::Regular && passFrames_ >= playedPerPass_;
        if (!pendingValid_ && !passDone) {
            pendingValid_ = !ended_ && NextPlayed(pending_, pendingLine_);
            NoteOutOfOrder();
        }
        if (!pendingValid_ && !ended_ && kind_ == InputKind::Regular && pass_ < play_.loops) {
            // The next pass reads the file again from its start, its times counted from
            // where the last pass ended (a gap after it when the times are ignored).
            if (lseek(fd_, 0, SEEK_SET) == 0) {
                reporting_ = false;
                reader_ = MakeReader();
                ++pass_;
                passStart_ = lastDue_ + (play_.gap ? *play_.gap : 0);
                passFrames_ = 0;
                pendingValid_ = NextPlayed(pending_, pendingLine_);
                clock_ = sim::ReplayClock(reader_->Start(), 0, MaxReplayGap);
            }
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
        const sim::Nanos offset = Due(clock_, pending_.at, pendingLine_);
        const sim::Nanos due = passStart_ + (play_.gap ? *play_.gap * passFrames_ : Scaled(offset));
        ++passFrames_;
        lastDue_ = due;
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
    // Frames to play count every pass of a file, and only the interfaces played.
    LogCounts Counts() const {
        LogCounts counts = kind_ == InputKind::Regular ? counts_ : CountsOf(*reader_);
        const uint64_t unmapped = kind_ == InputKind::Regular ? unmappedFirstPass_ : unmapped_;
        counts.frames = (counts.frames > unmapped ? counts.frames - unmapped : 0) *
                        (kind_ == InputKind::Regular ? play_.loops : 1);
        return counts;
    }
    // Frames of the log on interfaces --replay-map leaves out (a file's first pass).
    uint64_t Unmapped() const { return kind_ == InputKind::Regular ? unmappedFirstPass_ : unmapped_; }
    // How a file changed since it was counted before the run, or empty: grown or
    // shrunk, written over at the same size, or another file put at its path (the
    // replay then read the one it had opened).
    std::string Change() const {
        if (kind_ != InputKind::Regular || fd_ < 0) {
            return {};
        }
        struct stat now {};
        if (fstat(fd_, &now) == 0 && now.st_size != counted_.st_size) {
            return "changed during the run: " + std::to_string(counted_.st_size) + " bytes when counted, " +
                   std::to_string(now.st_size) + " now";
        }
        if (now.st_mtim.tv_sec != counted_.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != counted_.st_mtim.tv_nsec) {
            return "was written to during the run";
        }
        struct stat named {};
        if (stat(path_.c_str(), &named) != 0 || named.st_dev != counted_.st_dev ||
            named.st_ino != counted_.st_ino) {
            return "was replaced or removed during the run";
        }
        return {};
    }
    // Whether the frames read may differ from those counted (not so for a file only
    // replaced at its path: the one opened was read to its end).
    bool ContentChanged() const {
        struct stat now {};
        return kind_ == InputKind::Regular && fd_ >= 0 && fstat(fd_, &now) == 0 &&
               (now.st_size != counted_.st_size || now.st_mtim.tv_sec != counted_.st_mtim.tv_sec ||
                now.st_mtim.tv_nsec != counted_.st_mtim.tv_nsec);
    }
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

    // The next frame of the log on an interface that is played.
    bool NextPlayed(sim::CandumpLine& line, uint32_t& number) {
        while (reader_->Next(line, number)) {
            if (play_.interfaces.empty() || std::find(play_.interfaces.begin(), play_.interfaces.end(),
                                                      line.iface) != play_.interfaces.end()) {
                return true;
            }
            ++unmapped_;
            if (reporting_) {
                ++unmappedFirstPass_;
            }
        }
        return false;
    }

    // A span of the log at the speed asked for.
    sim::Nanos Scaled(sim::Nanos span) const {
        if (play_.speed == NanosPerUnitSpeed) {
            return span;
        }
        // A pipe's frame far beyond a run's end comes out as far beyond it, never wrapped.
        const long double scaled = static_cast<long double>(span) * NanosPerUnitSpeed / play_.speed;
        return scaled >= static_cast<long double>(UINT64_MAX / 2) ? UINT64_MAX / 2
                                                                  : static_cast<sim::Nanos>(scaled);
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
    ReplayPlay play_;
    uint32_t pass_ = 1;         // of play_.loops
    sim::Nanos passStart_ = 0;  // when this pass's first frame is due
    uint64_t passFrames_ = 0;   // frames of this pass handed out
    sim::Nanos lastDue_ = 0;    // when the last frame handed out was due
    uint64_t unmapped_ = 0;     // frames on interfaces not played, every pass
    uint64_t unmappedFirstPass_ = 0;
    InputKind kind_ = InputKind::Regular;
    int fd_ = -1;
    std::unique_ptr<sim::CandumpReader> reader_;
    bool reporting_ = true;       // false while a file is read the second time
    LogCounts counts_;            // a file's, from the reading before the run
    struct stat counted_ {};      // a file as it was when counted
    uint64_t playedPerPass_ = 0;  // a file's frames to play in each pass, as counted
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

ReplayInput::ReplayInput(Runner& runner, std::string path, bool onOpen, ReplayPlay play, sim::CanBus& bus)
    : runner_(runner), path_(std::move(path)), onOpen_(onOpen), play_(std::move(play)), bus_(bus) {}

ReplayInput::~ReplayInput() = default;

bool ReplayInput::Start(std::FILE* messages, sim::Nanos runStart) {
    InputKind kind = InputKind::Regular;
    std::string error;
    if (!CheckInput(path_, kind, error)) {
        std::fprintf(messages, "vorncan-sim: %s\n", error.c_str());
        return false;
    }
    if (kind == InputKind::Pipe && play_.loops > 1) {
        std::fprintf(messages, "vorncan-sim: --replay-loop: %s is a pipe, which can be read only once\n",
                     path_.c_str());
        return false;
    }
    // The recorded frames go at the rate the receiving controller runs at (on board
    // 0's bus its port 2, on another the last port on it), and wait while it takes no
    // part (in reset mode, or not yet having seen the bus free).
    sim::Sja1000* listener = nullptr;
    if (&bus_ == &runner_.Bus(0)) {
        sim::Board& board = runner_.Board(0);
        listener = &board.Controller(board.Ports() >= static_cast<int>(ListenPort) ? ListenPort : 1);
    } else {
        for (uint32_t n = 0; n < runner_.BusCount(); ++n) {
            if (&runner_.Bus(n) == &bus_ && !runner_.PortsOn(n).empty()) {
                const PortRef port = runner_.PortsOn(n).back();
                listener = &runner_.Board(port.board).Controller(port.port);
            }
        }
    }
    if (listener == nullptr) {
        std::fprintf(messages,
                     "vorncan-sim: --replay-map: no port is on bus %s to take the replay's rate from\n",
                     bus_.Name().c_str());
        return false;
    }
    log_ = std::make_unique<LogInput>(
        path_, messages, [this] { return runner_.StopRequested(); }, play_);
    if (!log_->Open(kind)) {
        return false;
    }
    log_->StartAt(runStart);
    peer_ = std::make_unique<sim::ReplayPeer>(
        bus_, [this](sim::ReplayPeer::Entry& entry) { return log_->Next(entry); },
        [listener] { return listener->TakesPart() ? listener->BitPeriod() : 0; }, ReplayStall, onOpen_);
    return true;
}

void ReplayInput::ChannelOpened() {
    // The log's times count from the first time the channel opens; the replay then
    // goes on as it is whatever the program does.
    if (peer_ && peer_->Waiting()) {
        log_->StartAt(bus_.Time());
        peer_->Begin();
    }
}

bool ReplayInput::KeepsRunGoing(bool sessionOver) {
    if (!peer_ || peer_->Done()) {
        return false;
    }
    return peer_->Waiting() ? !sessionOver : !peer_->GiveUpIfStalled();
}

void ReplayInput::ReportEnd(std::FILE* messages, bool allowDrops) const {
    if (!peer_) {
        return;
    }
    const uint64_t notSent = FramesNotSent();
    if (peer_->Waiting()) {
        std::fprintf(
            messages,
            "vorncan-sim: replay of %s never started: the slcan channel on bus %s was never opened\n",
            path_.c_str(), bus_.Name().c_str());
    }
    if (peer_->GaveUp()) {
        std::fprintf(messages,
                     "vorncan-sim: replay of %s given up: its frame waited %s without getting on the bus\n",
                     path_.c_str(), Seconds(ReplayStall).c_str());
    }
    if (const std::string change = log_->Change(); !change.empty()) {
        std::fprintf(
            messages, "vorncan-sim: %s %s; the replay sent the %" PRIu64 " frames counted before the run%s\n",
            path_.c_str(), change.c_str(), log_->Counts().frames,
            log_->ContentChanged() ? ", as far as they were still there" : ", from the file it had opened");
    }
    if (notSent != 0) {
        std::fprintf(messages, "vorncan-sim: %" PRIu64 " frames of %s not sent%s%s\n", notSent, path_.c_str(),
                     log_->Complete() ? "" : ", and the rest of the log not read",
                     allowDrops ? " (allowed by --allow-drops)" : "");
    } else if (!log_->Complete()) {
        std::fprintf(messages, "vorncan-sim: the rest of %s was not read%s\n", path_.c_str(),
                     allowDrops ? " (allowed by --allow-drops)" : "");
    }
}

uint64_t ReplayInput::FramesNotSent() const {
    if (!peer_) {
        return 0;
    }
    const uint64_t total = log_->Counts().frames;
    const uint64_t sent = peer_->Sent();
    return total > sent ? total - sent : 0;
}

bool ReplayInput::AllSent() const {
    return peer_ && FramesNotSent() == 0 && log_->Complete();
}

bool ReplayInput::Changed() const {
    return peer_ && log_->ContentChanged();
}

ReplayFigures ReplayInput::Figures() const {
    ReplayFigures replay;
    replay.path = path_;
    if (!peer_) {
        return replay;
    }
    const LogInput::LogCounts counts = log_->Counts();
    replay.framesInLog = counts.frames;
    replay.framesSent = peer_->Sent();
    replay.framesNotSent = FramesNotSent();
    replay.unacknowledgedAttempts = peer_->Failed();
    replay.linesSkipped = counts.skipped;
    replay.errorFramesNotReplayed = counts.errorFrames;
    replay.linesOutOfOrder = counts.outOfOrder;
    replay.gapsShortened = counts.gaps;
    replay.framesNotMapped = log_->Unmapped();
    replay.bus = bus_.Name();
    replay.started = !peer_->Waiting();
    replay.gaveUp = peer_->GaveUp();
    replay.logComplete = log_->Complete();
    return replay;
}

}  // namespace vornsim
