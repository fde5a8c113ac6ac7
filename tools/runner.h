// The runner: plays the real-time machine for the two real-time processes. It builds
// a simulated machine with VORN-CAN boards on CAN buses, loads the library image and
// starts its process, and, only while that process is resident, loads the test
// program's image and runs its process to the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus/can_bus.h"
#include "sim/chips/vorn_board.h"
#include "sim/machine/machine.h"
#include "tools/bus_tool_options.h"

namespace vornsim {

// File names of the two images, looked for in RunnerOptions::imageDir.
inline constexpr char LibraryImage[] = "VORNCAN_RTX.so";
inline constexpr char ProgramImage[] = "rxtest.so";
// The real-target images, looked for in RunnerOptions::images.
inline constexpr char LibraryTargetImage[] = "VORNCAN_RTX.rtss";
inline constexpr char ProgramTargetImage[] = "rxtest.rtss";
// RunnerOptions::images naming the images of the rtss build.
inline constexpr char RtssBuildImages[] = "rtss";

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

    std::string imageDir;  // empty: the directory of the running executable

    // Real-target mode: the PE images in this directory ("rtss": those of the rtss
    // build) run on an emulated i686 in place of the host images. Interrupts are then
    // taken by the emulated processor, whatever `delivery` says.
    std::string images;
    std::string programTargetImage;       // a client image in place of rxtest.rtss
    std::optional<uint32_t> libraryBase;  // load the library there instead of its base
    bool echoConsole = true;              // the console goes to stdout as it is printed

    // For harnesses: started as the library's process in place of the image's own
    // entry. The image is loaded all the same, so its exports are there to bind.
    sim::Process::Entry libraryEntry = nullptr;
    // A client program of the runner's own (the monitor) started in place of the test
    // program, whose image is then not loaded; it binds the library's exports itself.
    sim::Process::Entry programEntry = nullptr;
    std::string programName = "rxtest";
};

// One port of a recorded board as the library's table shows it after the run.
struct PortFigures {
    uint32_t board;
    uint32_t port;
    uint32_t ringFill;  // frames waiting in the port's receive ring
    uint32_t dropped;   // frames the interrupt routine overwrote on a full ring
    uint64_t overrun;   // frames the controller had no room for (its FIFO full)
};

struct BusFigures {
    std::string name;
    uint64_t frames;     // acknowledged frames
    uint64_t ackErrors;  // unacknowledged attempts, a pulled node's included
};

struct RunResult {
    bool libraryLoaded = false;
    std::optional<uint32_t> libraryExit;  // set when the library process ended by itself
    bool libraryResident = false;         // its main thread parked: the exports are served
    bool programStarted = false;
    std::optional<uint32_t> programExit;
    std::string notStarted;  // why the program was not started, when it was not
    std::string stopped;     // real-target mode: why the processor stopped a process

    std::string console;
    std::vector<BusFigures> buses;
    std::vector<PortFigures> ports;
    uint32_t boardsRecorded = 0;
    uint64_t interrupts = 0;
    uint64_t accesses = 0;        // register accesses through the windows
    sim::Nanos virtualStart = 0;  // the machine's clock when the run began
    sim::Nanos virtualEnd = 0;    // and when it ended
    std::optional<sim::Nanos> pulledAt;
    double wallSeconds = 0;
};

class Runner {
  public:
    explicit Runner(RunnerOptions options);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // The machine and its parts, for harnesses that set faults or watch before Run.
    sim::Machine& Machine() { return *machine_; }
    sim::Board& Board(uint32_t n) { return *boards_.at(n); }
    sim::CanBus& Bus(uint32_t n) { return *buses_.at(n); }
    const RunnerOptions& Options() const { return options_; }

    // Runs the library and then the program; reports what happened. Once per runner.
    RunResult Run();

  private:
    class Pacer;
    class TimedPull;

    void PullCable();
    void ReadLibraryTable(void* library, RunResult& result);
    void AddPort(uint32_t board, uint32_t port, uint64_t ringPos, uint32_t dropped, RunResult& result);
    void RunTargetImages(RunResult& result);
    RunResult Finish(RunResult& result, std::chrono::steady_clock::time_point wallStart);

    RunnerOptions options_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::CurrentMachine> current_;
    std::vector<std::shared_ptr<sim::Board>> boards_;
    std::vector<std::unique_ptr<sim::CanBus>> buses_;
    std::unique_ptr<Pacer> pacer_;
    std::unique_ptr<TimedPull> timedPull_;
    uint64_t framesSeen_ = 0;
    bool pulled_ = false;
    sim::Nanos pulledAt_ = 0;
};

// The directory RunnerOptions::images names: "rtss" is looked for beside the runner's
// build (the images the tests build, then those of the rtss preset); empty when none
// holds the library image.
std::string TargetImageDirectory(const std::string& images);

// The summary a bench engineer reads after the run.
void PrintSummary(const RunResult& result, const RunnerOptions& options, std::FILE* out);

}  // namespace vornsim
