#include "tools/report/progress.h"
#include "tools/units/units.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace vornsim {
namespace {

bool SameTerminal(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return isatty(a) != 0 && isatty(b) != 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

}  // namespace

ProgressLine::ProgressLine(Runner& runner, Progress mode, std::FILE* out) : runner_(runner), out_(out) {
    const int fd = fileno(out);
    const bool terminal = isatty(fd) != 0 && !SameTerminal(fd, STDOUT_FILENO);
    if (mode == Progress::Never || (mode == Progress::Auto && !terminal)) {
        return;
    }
    inPlace_ = terminal;
    {
        std::lock_guard lock(runner.Machine().Lock());
        start_ = runner.Machine().Now();
        clock_.now_.store(start_, std::memory_order_relaxed);
        clock_.next_ = start_ + Clock::Period;
    }
    runner.Machine().AddTimedPart(&clock_);
    ticker_ = std::make_unique<WallTicker>(std::chrono::seconds(FirstAfterSeconds), std::chrono::seconds(1),
                                           [this] { Show(); });
}

ProgressLine::~ProgressLine() {
    if (!ticker_) {
        return;
    }
    ticker_.reset();
    runner_.Machine().RemoveTimedPart(&clock_);
    if (shown_ && inPlace_) {
        std::fputs("\r\033[K", out_);
        std::fflush(out_);
    }
}

std::string ProgressLine::Text(const Runner::Live& live, const std::string& client) {
    char text[160];
    const char* state = live.stopping ? "stopping" : live.programRunning ? "running" : "not running";
    std::snprintf(text, sizeof text, "vorncan-sim: %.1f s virtual, %llu frames, %llu unacknowledged, %s %s%s",
                  SecondsOf(live.elapsed), static_cast<unsigned long long>(live.frames),
                  static_cast<unsigned long long>(live.ackErrors), client.c_str(), state,
                  live.pulled ? ", cable pulled" : "");
    return text;
}

void ProgressLine::Show() {
    Runner::Live live = runner_.LiveFigures();
    live.elapsed = clock_.now_.load(std::memory_order_relaxed) - start_;
    const std::string line = Text(live, runner_.Options().programName);
    if (inPlace_) {
        std::fprintf(out_, "\r%s\033[K", line.c_str());
    } else {
        std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
    shown_ = true;
}

}  // namespace vornsim
