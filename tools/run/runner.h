// The runner: plays the real-time machine for the two real-time processes. It builds
// a simulated machine with VORN-CAN boards on CAN buses, loads the library image and
// starts its process, and, only while that process is resident, loads the test
// program's image and runs its process to the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"
#include "tools/clients/client_calls.h"
#include "tools/rtss/target_cpu.h"
#include "tools/run/bus_tool_options.h"
#include "tools/run/library_query.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/scenario_player.h"

namespace rtss {
struct BoardTableImage;
}  // namespace rtss

namespace vornsim {

// File names of the two images, looked for in RunnerOptions::imageDir.
inline constexpr char LibraryImage[] = "VORNCAN_RTX.so";
inline constexpr char ProgramImage[] = "rxtest.so";
// The real-target images, looked for in RunnerOptions::images.
inline constexpr char LibraryTargetImage[] = "VORNCAN_RTX.rtss";
inline constexpr char ProgramTargetImage[] = "rxtest.rtss";
// The port of board 0 whose cable --pull-after and --pull-at pull.
inline constexpr uint32_t PulledPort = 1;
// RunnerOptions::images naming the images of the rtss build.
inline constexpr char RtssBuildImages[] = "rtss";

// Why the runner stops a run whose stdout or stderr met a reader that went away.
inline constexpr char StdoutClosed[] = "stdout closed";
inline constexpr char StderrClosed[] = "stderr closed";
// The exit status of such a run: that of a program ended by SIGPIPE, although the run
// ends cleanly (traces and reports complete, links removed).
inline constexpr int ClosedOutputStatus = 141;

enum class PullRule {
    AfterFrames,  // after a number of frames on board 0's bus
    AtTime,       // at a virtual time
    Never,
};

struct RunnerOptions {
    // Board layout: boards in slots 0, 1, ... of PCI bus 0, each with its ports on a
    // bus of its own.
    uint32_t boards = 1;
    int ports = 2;
    uint16_t bridge = 0x9050;  // 0x9050 or 0x9030

    // When the cable of board 0's port 1 is pulled.
    PullRule pull = PullRule::AfterFrames;
    uint64_t pullAfterFrames = 10'000;  // 0: before the run
    sim::Nanos pullAt = 0;

    // Bit rate board 0's port 2 runs at whatever it is configured to; 0: as configured.
    uint32_t peerRate = 0;

    sim::Nanos readCost = 500;
    sim::Nanos writeCost = 150;
    sim::InterruptDelivery delivery = sim::InterruptDelivery::Inline;
    bool realTime = false;  // virtual time never runs ahead of the wall clock

    // Bounds of the run: it stops once this much virtual time has passed, or once
    // this many frames have been on the buses, whichever comes first; 0: unbounded.
    sim::Nanos runFor = 0;
    uint64_t runFrames = 0;

    std::string imageDir;  // empty: the runner's own (see ImageDirectory)
    // A client program's image, loaded and started in place of the test program's
    // (see UseClient); empty: the test program.
    std::string clientImage;

    // Real-target mode: the PE images in this directory ("rtss": those of the rtss
    // build) run on an emulated i686 in place of the host images; a client image is
    // then a PE image too. Interrupts are taken by the emulated processor between its
    // instructions: Inline, at the first block after the line is asserted; Thread, at
    // one drawn at random among the next few (rtss::TargetCpu::Options).
    std::string images;
    std::optional<uint32_t> libraryBase;  // load the library there instead of its base
    // Real-target mode: status polls the emulated processor recognises are taken in
    // bulk; off (for the tests that compare), every iteration is run, same outcome.
    bool bulkPolls = true;
    bool echoConsole = true;  // the console goes to stdout as it is printed
    // The console goes to stdout a whole line at a time (the rest at the end), for a
    // stdout that carries other lines too (--trace=-).
    bool echoWholeLines = false;

    // For harnesses: started as the library's process in place of the image's own
    // entry. The image is loaded all the same, so its exports are there to bind.
    sim::Process::Entry libraryEntry = nullptr;
    // A client program of the runner's own (the monitor) started in place of the test
    // program, whose image is then not loaded; it binds the library's exports itself.
    sim::Process::Entry programEntry = nullptr;
    // The same client's main, for the PE images: the runner calls it on the thread
    // that runs the emulated processor, with the library image's exports. A client
    // with an entry and no main runs with the host images only.
    int (*programMain)(ClientCalls& calls) = nullptr;
    std::string programName = "rxtest";

    // A scenario that lays out the machine and plays its timeline; the board layout,
    // pull and peer-rate options above then do not apply.
    std::shared_ptr<const Scenario> scenario;
};

// A controller's error state, from its error counters and status register.
enum class ErrorState { Active, Warning, Passive, BusOff };
// "error-active", "error-warning", "error-passive", "bus-off": the same in the summary
// and the --stats JSON.
const char* ErrorStateName(ErrorState state);
ErrorState ErrorStateOf(const sim::Sja1000& controller);

// A controller's error counters and state.
struct PortErrors {
    uint8_t tx = 0;
    uint8_t rx = 0;
    ErrorState state = ErrorState::Active;
};
// TXERR is read as the register shows it, so a bus-off recovery shows its count-down.
PortErrors ErrorsOf(const sim::Sja1000& controller);
// The counters and state while they count: while the controller takes part, and
// through a bus-off, which puts it into reset mode by itself; none in a reset mode
// the client asked for, where a port reset or a board's close clears them.
std::optional<PortErrors> CountingErrorsOf(const sim::Sja1000& controller);

// One port of a recorded board as the library's table and its controller show it
// after the run.
struct PortFigures {
    uint32_t board;
    uint32_t port;
    uint32_t ringFill;      // frames waiting in the port's receive ring
    uint32_t dropped;       // frames the interrupt routine overwrote on a full ring
    uint64_t overrun;       // frames the controller had no room for (its FIFO full)
    uint32_t cleared = 0;   // frames emptied out of the ring by a clear
    uint64_t sent = 0;      // frames the controller completed
    uint64_t received = 0;  // frames the controller took into its FIFO
    // TXERR, RXERR and the error state as they last stood while the port took part
    // (closing a board resets its controllers).
    uint8_t txErrors = 0;
    uint8_t rxErrors = 0;
    ErrorState state = ErrorState::Active;
};

struct BusFigures {
    std::string name;
    uint64_t frames;           // acknowledged frames
    uint64_t ackErrors;        // unacknowledged attempts, a pulled node's included
    uint64_t errorFrames = 0;  // error frames on the segment's own wire
    sim::Nanos busy = 0;       // time the segment's wire carried a frame or an error frame
    // The bus's own bit rate, bit/s: a scenario's bus has the file's; any other bus
    // the rate its first frame ran at (0: it carried none).
    uint32_t bitRate = 0;
    bool rateFromScenario = false;
    // The rates its frames and attempts ran at (their senders'), in the order first
    // seen; a rate other than bitRate here is reported beside it.
    std::vector<uint32_t> frameRates;
};

struct RunResult {
    bool libraryLoaded = false;
    std::optional<uint32_t> libraryExit;  // set when the library process ended by itself
    bool libraryResident = false;         // its main thread parked: the exports are served
    bool programStarted = false;
    std::optional<uint32_t> programExit;
    std::string notStarted;  // why the program was not started, when it was not

    std::string console;  // the console's last sim::Machine::ConsoleTail bytes (all of a shorter one)
    std::vector<BusFigures> buses;
    std::vector<PortFigures> ports;
    uint32_t boardsRecorded = 0;
    uint64_t interrupts = 0;
    uint64_t accesses = 0;        // register accesses through the windows
    sim::Nanos virtualStart = 0;  // the machine's clock when the run began
    sim::Nanos virtualEnd = 0;    // and when it ended
    std::optional<sim::Nanos> pulledAt;
    std::vector<CableChange> cables;  // a scenario's pulls and plugs
    std::vector<PlayedEvent> events;  // every event of a scenario's timeline that was played
    std::vector<PeerFigures> peers;   // a scenario's peers
    double wallSeconds = 0;
    std::string stoppedBy;       // why the runner stopped the program, when it did
    bool consoleClosed = false;  // writing the console to stdout met a closed pipe (EPIPE)
    std::string stopped;         // real-target mode: why the emulated processor stopped a process
    // The bus fault that ended a process with exit code 1 (an access through a window
    // no device answers, beyond its end, or mapped cached), naming the access.
    std::string fault;
};

// The share of the run's virtual time a bus carried traffic, 0..1.
double BusLoad(const BusFigures& bus, const RunResult& result);

class Runner {
  public:
    explicit Runner(RunnerOptions options);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Frames waiting in a port's receive ring, as the library's table holds it now: the
    // host library's table, or the image's in the emulated processor's memory; none
    // while no library is loaded or no such port is recorded. Under the machine lock,
    // on the thread that runs the processes (a timed part's).
    std::optional<uint32_t> RingFill(uint32_t board, uint32_t port);

    // The machine and its parts, for harnesses that set faults or watch before Run.
    sim::Machine& Machine() { return *machine_; }
    sim::Board& Board(uint32_t n) { return *boards_.at(n); }
    sim::CanBus& Bus(uint32_t n) { return *buses_.at(n); }
    uint32_t BusCount() const { return static_cast<uint32_t>(buses_.size()); }
    // The board ports on bus n, in the order they joined it.
    const std::vector<PortRef>& PortsOn(uint32_t n) const { return wiring_.at(n); }
    const RunnerOptions& Options() const { return options_; }
    // A scenario's peer n on its bus, in the file's order; null without that peer.
    const sim::CanNode* ScenarioPeer(size_t n) const;

    // Loads the library's image and the program's and binds them, running neither:
    // a missing image, symbol or entry shows here, before the run. Once per runner,
    // before Run (which binds them itself otherwise). False, with the reason in
    // NotBound(), when an image cannot be bound; Run then starts nothing.
    bool Bind();
    const std::string& NotBound() const { return notBound_; }

    // Runs the library and then the program; reports what happened. Once per runner.
    RunResult Run();

    // Ends the run early, from any thread (a signal, a bound): the test program ends at
    // its next call from outside the machine, so no bus event is left half done; a
    // client of the runner's own (programEntry) sees StopRequested() and ends by
    // itself. `why` goes to the summary; the first request counts.
    void RequestStop(const std::string& why);

    // What a progress line shows, read from any thread while the run goes on (the
    // virtual time comes from a part of the machine's own: ProgressLine).
    struct Live {
        sim::Nanos elapsed = 0;  // virtual time since the run began
        uint64_t frames = 0;     // on every bus
        uint64_t ackErrors = 0;  // unacknowledged attempts on every bus
        bool pulled = false;
        bool programRunning = false;
        bool stopping = false;
    };
    Live LiveFigures();
    bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

  private:
    class Pacer;
    class TimedAction;

    // Building the machine, its boards and buses, and what watches them.
    void MakeMachine();
    void BuildBoards();
    void BuildScenario(const Scenario& scenario);
    void WatchBuses();
    void WatchPullAfterFrames();
    void WatchFrameBound();
    void SetPeerRate();

    // A run's steps.
    void BindHostImages();
    void ReleaseHostImages();
    void BindTargetImages();
    void StartTimedParts(sim::Nanos virtualStart, std::chrono::steady_clock::time_point wallStart);
    void RunHostImages(RunResult& result);
    void* LoadLibraryImage(const std::string& path);
    void RunLibrary(RunResult& result);
    void RunProgram(RunResult& result);
    void PullCable();
    void ReadLibraryTable(void* library, RunResult& result);
    void AddPorts(const rtss::BoardTableImage& table, RunResult& result);
    void AddPort(uint32_t board, uint32_t port, uint32_t ringFill, uint32_t dropped, uint32_t cleared,
                 RunResult& result);
    void RunTargetImages(RunResult& result);
    void RunTargetProgram(rtss::TargetCpu& cpu, RunResult& result);
    void RunTargetClient(rtss::TargetCpu& cpu, const rtss::LoadedImage& library, RunResult& result);
    void NoteTargetOutcome(const rtss::Outcome& outcome, RunResult& result);
    void Finish(RunResult& result, std::chrono::steady_clock::time_point wallStart);

    RunnerOptions options_;
    std::unique_ptr<sim::Machine> machine_;
    // The images, bound by Bind and released by the run.
    bool bindTried_ = false;
    std::string notBound_;                        // why an image could not be bound
    void* library_ = nullptr;                     // host: the library image
    sim::Process::Entry libraryEntry_ = nullptr;  // and its process entry
    void* programImage_ = nullptr;  // host: the program image, unless the options give its entry
    sim::Process::Entry programEntry_ = nullptr;
    std::unique_ptr<rtss::TargetCpu> cpu_;  // real-target mode: the processor holding both images
    const rtss::LoadedImage* targetLibrary_ = nullptr;
    const rtss::LoadedImage* targetProgram_ = nullptr;  // null for a client of the runner's own
    std::unique_ptr<sim::CurrentMachine> current_;
    std::vector<std::shared_ptr<sim::Board>> boards_;
    std::vector<std::unique_ptr<sim::CanBus>> buses_;
    std::unique_ptr<Pacer> pacer_;
    std::unique_ptr<TimedAction> timedPull_;
    std::unique_ptr<TimedAction> timedStop_;
    uint64_t framesOnBuses_ = 0;
    std::vector<BusFigures> busFigures_;               // error frames and busy time, under the machine lock
    std::vector<std::vector<PortErrors>> portErrors_;  // per board and port, under the machine lock
    std::atomic<LibraryPortQueryFn> libraryQuery_{nullptr};
    // Real-target mode, while the library image is loaded: its processor and the address
    // of its table there (under the machine lock).
    rtss::TargetCpu* tableCpu_ = nullptr;
    uint32_t tableAt_ = 0;
    std::mutex stopMu_;
    std::atomic<bool> stopRequested_{false};
    std::string stopWhy_;                    // under stopMu_
    std::string fault_;                      // under stopMu_: the first bus fault of a host run
    std::shared_ptr<sim::Process> program_;  // under stopMu_, while it runs
    rtss::TargetCpu* targetCpu_ = nullptr;   // under stopMu_, while the images run
    std::unique_ptr<ScenarioPlayer> player_;
    std::vector<std::vector<PortRef>> wiring_;  // the ports on each bus
    std::string durationBound_ = "--duration";  // what a bound of the run is called
    std::string framesBound_ = "--frames";
    uint64_t framesSeen_ = 0;
    std::atomic<bool> pulled_{false};
    std::atomic<bool> consoleClosed_{false};  // stdout's reader went away: the echo stopped
    std::mutex echoMu_;                       // the console's echo may come from several processes
    std::string echoPending_;                 // under echoMu_, with echoWholeLines: the line begun
    void EchoConsole(const std::string& text);
    sim::Nanos pulledAt_ = 0;
};

// The directory RunnerOptions::images names: "rtss" is looked for beside the runner's
// build (the images the tests build, then those of the rtss preset); empty when none
// holds the library image.
std::string TargetImageDirectory(const std::string& images);

// Runs the client image at `path` in place of the test program, reported by its name
// (the file name without its directory and last extension).
void UseClient(RunnerOptions& options, const std::string& path);

// Where the images are looked for: the directory given, else the runner's own when
// the library image is there (a build tree), else where an installed runner keeps them.
std::string ImageDirectory(const std::string& given);

}  // namespace vornsim
