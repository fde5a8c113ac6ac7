// vorncan-sim: runs the receive test program against the library on a simulated
// real-time machine. See HelpText() for the options.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "tools/cli/command_line.h"
#include "tools/links/bus_tools.h"
#include "tools/report/plot_svg.h"
#include "tools/report/progress.h"
#include "tools/report/run_stats.h"
#include "tools/report/run_timeline.h"
#include "tools/report/summary.h"
#include "tools/run/runner.h"

namespace {

// SIGINT and SIGTERM stop the run cleanly: they are taken by a thread of their own
// (blocked everywhere else, from the start of main, so one that comes while the run is
// being set up waits for it), which asks the runner to stop; the run then ends as any
// run does, with complete traces and the summary. A second signal ends the runner at
// once. The thread waits on the signals and on a wake-up of its own, with no timeout,
// so the runner ends as soon as the run does.
//
// The same thread watches stdout and stderr where they are pipes or sockets: once the
// program reading one has gone (`| head`), the run is stopped in the same way, before
// the next write would find out. SIGPIPE is ignored for the whole runner, so such a
// write fails with EPIPE instead of ending the process.
class SignalWatch {
  public:
    static sigset_t Signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }
    static void Block() {
        const sigset_t set = Signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    explicit SignalWatch(vornsim::Runner& runner)
        : runner_(runner),
          set_(Signals()),
          signals_(signalfd(-1, &set_, SFD_CLOEXEC)),
          wake_(eventfd(0, EFD_CLOEXEC)) {
        if (signals_ < 0 || wake_ < 0) {
            std::fprintf(stderr, "vorncan-sim: cannot watch for signals: %s\n", std::strerror(errno));
            std::exit(1);
        }
        thread_ = std::thread([this] { Watch(); });
    }
    ~SignalWatch() {
        const uint64_t one = 1;
        while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
        close(wake_);
        close(signals_);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The first signal taken, or 0.
    int Taken() const { return taken_.load(); }

    // Whether stdout or stderr met a reader that went away.
    bool OutputClosed() const { return closed_.load(); }

  private:
    // A pipe or socket: the ends whose reader can go away while the run goes on.
    static int Watched(int fd) {
        struct stat st {};
        return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) ? fd : -1;
    }

    void Watch() {
        // A pipe's writing end polls as an error once no reader is left, a socket's as a
        // hang-up; poll skips a negative descriptor.
        pollfd ready[4] = {{signals_, POLLIN, 0},
                           {wake_, POLLIN, 0},
                           {Watched(STDOUT_FILENO), 0, 0},
                           {Watched(STDERR_FILENO), 0, 0}};
        for (;;) {
            if (poll(ready, 4, -1) < 0) {
                continue;  // interrupted: wait again
            }
            if ((ready[1].revents & POLLIN) != 0) {
                return;
            }
            for (pollfd* output : {&ready[2], &ready[3]}) {
                if (output->fd >= 0 && (output->revents & (POLLERR | POLLHUP)) != 0) {
                    closed_.store(true);
                    runner_.RequestStop(output->fd == STDOUT_FILENO ? vornsim::StdoutClosed
                                                                    : vornsim::StderrClosed);
                    output->fd = -1;
                }
            }
            signalfd_siginfo info{};
            if ((ready[0].revents & POLLIN) == 0 || read(signals_, &info, sizeof info) != sizeof info) {
                continue;
            }
            const int signal = static_cast<int>(info.ssi_signo);
            if (taken_.load() != 0) {
                std::fprintf(stderr, "\nvorncan-sim: %s again, ending at once\n", Name(signal));
                std::fflush(nullptr);
                std::_Exit(128 + signal);
            }
            taken_.store(signal);
            runner_.RequestStop(Name(signal));
        }
    }
    static const char* Name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

    vornsim::Runner& runner_;
    sigset_t set_{};
    int signals_;  // signalfd for SIGINT and SIGTERM
    int wake_;     // eventfd: written once, when the watch ends
    std::atomic<int> taken_{0};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char* argv[]) {
    // A reader that goes away makes a write fail (EPIPE) instead of ending the runner:
    // the run then ends cleanly, with its traces, reports and summary.
    std::signal(SIGPIPE, SIG_IGN);
    // A shell without job control starts a background job with SIGINT ignored, which
    // would lose a Ctrl-C sent before the run is set up while one during the run is
    // taken: SIGINT and SIGTERM are taken alike however the runner was started.
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction was {};
        if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) {
            std::signal(signal, SIG_DFL);
        }
    }
    // Reading the command line starts no thread, and a scenario read from a FIFO may
    // wait for its writer: until the run is set up, a signal ends the runner as usual.
    const vornsim::CommandLine line = vornsim::ParseCommandLine(argc, argv);
    if (line.help) {
        std::fputs(vornsim::HelpText().c_str(), stdout);
        return 0;
    }
    if (line.version) {
        std::printf("%s\n", vornsim::VersionText().c_str());
        return 0;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr,
                     line.errorInFile ? "vorncan-sim: %s\n" : "vorncan-sim: %s (see vorncan-sim --help)\n",
                     line.error.c_str());
        return 2;
    }

    // A directory without the library would only fail once the run had begun.
    if (const std::string& dir = line.options.imageDir; !dir.empty()) {
        struct stat info {};
        std::string why;
        if (stat(dir.c_str(), &info) != 0) {
            why = std::strerror(errno);
        } else if (!S_ISDIR(info.st_mode)) {
            why = "not a directory";
        } else if (access((dir + "/" + vornsim::LibraryImage).c_str(), R_OK) != 0) {
            why = std::string("no readable ") + vornsim::LibraryImage + " in it";
        }
        if (!why.empty()) {
            std::fprintf(stderr, "vorncan-sim: --image-dir %s: %s\n", dir.c_str(), why.c_str());
            return 2;
        }
    }

    // Blocked before any thread starts, so that every thread inherits the mask and only
    // the watch takes the signals.
    SignalWatch::Block();
    vornsim::RunnerOptions options = line.options;
    vornsim::ApplyBusToolOptions(line.tools, options);
    vornsim::Runner runner(options);
    const SignalWatch signals(runner);
    vornsim::BusTools tools(runner, line.tools);
    tools.AddOutput("--stats", line.report.stats);
    tools.AddOutput("--plot", line.report.plot);
    // Every input is read and every image bound before any output is opened, so that
    // a run refused for any of them leaves the user's files as they were.
    if (!tools.Prepare(stderr)) {
        // A signal during the start (a wait for a FIFO) ends the runner as it ends a run.
        return signals.Taken() != 0 ? 128 + signals.Taken() : 2;
    }
    if (!runner.Bind()) {
        std::fprintf(stderr, "vorncan-sim: %s not started: %s; no output was opened\n",
                     options.programName.c_str(), runner.NotBound().c_str());
        return 1;
    }
    if (!tools.Start(stderr)) {
        return signals.Taken() != 0 ? 128 + signals.Taken() : 2;
    }
    std::unique_ptr<vornsim::RunTimeline> timeline;
    if (!line.report.plot.empty()) {
        timeline = std::make_unique<vornsim::RunTimeline>(runner);
    }
    vornsim::RunResult result;
    {
        const vornsim::ProgressLine progress(runner, line.report.progress, stderr);
        result = runner.Run();
    }
    bool traced = tools.Finish(stderr, [&signals] { return signals.Taken() != 0; });
    if (timeline) {
        timeline->Finish();
        std::string note;
        const std::string svg = vornsim::PlotSvg(*timeline, result, line.report.plotRange, &note);
        if (!note.empty()) {
            std::fprintf(stderr, "vorncan-sim: %s\n", note.c_str());
        }
        traced = tools.WriteReport(line.report.plot, svg, stderr) && traced;
    }
    if (!line.report.stats.empty()) {
        traced = tools.WriteReport(line.report.stats, vornsim::StatsJson(result, options, tools.Figures()),
                                   stderr) &&
                 traced;
    }
    if (!result.programStarted) {
        std::fprintf(stderr, "vorncan-sim: %s not started: %s\n", options.programName.c_str(),
                     result.notStarted.c_str());
    }
    vornsim::PrintSummary(result, options, stderr);
    vornsim::PrintToolSummary(tools.Figures(), stderr);
    errno = 0;
    const bool stderrClosed = std::fflush(stderr) != 0 && errno == EPIPE;
    if (signals.Taken() != 0) {
        return 128 + signals.Taken();
    }
    if (signals.OutputClosed() || result.consoleClosed || tools.StdoutClosed() || stderrClosed) {
        return vornsim::ClosedOutputStatus;
    }
    const bool ended = result.programExit == 0U || (result.programStarted && !result.stoppedBy.empty());
    // Frames of the replay that never got on the bus fail the run unless allowed.
    // A replay log that changed under the run was not replayed as any one version of it.
    const bool replayed = (tools.AllSent() || line.tools.allowDrops) && !tools.ReplayChanged();
    return ended && traced && replayed ? 0 : 1;
}
