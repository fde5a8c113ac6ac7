// One run of the simulated real-time machine, for programs that drive it from C++: an
// options record in, a result record out. The machine is built, the library image
// (or a library entry of the caller's own) started, the client run to its end, and the
// figures read back, as vorncan-sim does for one run. This header needs only the
// public C interface and the standard library, so it is the one header of the runner
// a project built against the installed package sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorncan/rtx.h"

namespace vornsim {

// A process entry, as the platform calls it: with a nonzero `first` it hands its
// start-up routine to _RtssAttachProcessW.
using ProcessEntry = int32_t(RTAPI*)(uint32_t first, void* second);

// When the cable of board 0's port 1 is pulled.
enum class CablePull {
    AfterFrames,  // after pullAfterFrames frames on board 0's bus (0: before the run)
    AtTime,       // at pullAtNanos of virtual time
    Never,
};

struct SimulationOptions {
    // Boards in slots 0, 1, ... of PCI bus 0, each with its ports on a bus of its own.
    uint32_t boards = 1;
    int ports = 2;             // 1, 2 or 4
    uint16_t bridge = 0x9050;  // 0x9050 or 0x9030

    CablePull pull = CablePull::AfterFrames;
    uint64_t pullAfterFrames = 10'000;
    uint64_t pullAtNanos = 0;

    // The run stops once this much virtual time has passed, or once this many frames
    // have been on the buses, whichever comes first; 0: unbounded.
    uint64_t runForNanos = 0;
    uint64_t runFrames = 0;

    // Where VORNCAN_RTX.so and rxtest.so are; empty: beside the running program, else
    // where the installed package keeps them.
    std::string imageDir;
    // A client image run in place of the test program, reported by its file name
    // without the extension; empty: the test program.
    std::string clientImage;
    // The real-target images' directory ("rtss": those of this tree's rtss build), run
    // on an emulated i686 in place of the host images; empty: the host images.
    std::string images;
    bool echoConsole = true;  // the console goes to stdout as it is printed

    // For harnesses that link a driver of their own (the project's static driver
    // library, say) into the program: started as the library's process in place of
    // the image's entry (the image is loaded all the same), and started as the client
    // in place of an image. Host images only; null: the images' own.
    ProcessEntry libraryEntry = nullptr;
    ProcessEntry programEntry = nullptr;
    std::string programName;  // the client's name in the result; empty: rxtest or the image's
};

struct SimulatedBus {
    std::string name;
    uint64_t frames = 0;       // acknowledged frames
    uint64_t ackErrors = 0;    // unacknowledged attempts
    uint64_t errorFrames = 0;  // error frames on the bus's own wire
    uint64_t busyNanos = 0;    // time the wire carried a frame or an error frame
    uint32_t bitRate = 0;      // bit/s of its first frame; 0: it carried none
};

struct SimulatedPort {
    uint32_t board = 0;
    uint32_t port = 0;
    uint32_t ringFill = 0;  // frames left in the library's receive ring
    uint32_t dropped = 0;   // frames the interrupt routine overwrote on a full ring
    uint32_t cleared = 0;   // frames emptied out of the ring by a clear
    uint64_t overrun = 0;   // frames the controller had no room for
    uint64_t sent = 0;      // frames the controller completed
    uint64_t received = 0;  // frames the controller took into its receive FIFO
    uint8_t txErrors = 0;
    uint8_t rxErrors = 0;
    std::string state;  // "error-active", "error-warning", "error-passive" or "bus-off"
};

struct SimulationResult {
    bool libraryResident = false;         // the library's main thread parked: its exports were served
    std::optional<uint32_t> libraryExit;  // set when the library's process ended by itself
    bool programStarted = false;
    std::optional<uint32_t> programExit;
    std::string programName;
    std::string notStarted;  // why the client was not started, when it was not
    std::string stoppedBy;   // why the run was stopped early (a bound), when it was
    std::string fault;       // the bus fault that ended a process, naming the access
    std::string stopped;     // real-target images: why the emulated processor stopped a process
    std::string console;     // the console's text (its last 64 KiB)
    std::vector<SimulatedBus> buses;
    std::vector<SimulatedPort> ports;  // the ports of the boards the library recorded
    uint64_t interrupts = 0;
    uint64_t accesses = 0;      // register accesses through the windows
    uint64_t virtualNanos = 0;  // virtual time the run took
};

// Runs the machine once, as the options lay it out. Runs may follow one another in one
// program, not overlap.
SimulationResult RunSimulation(const SimulationOptions& options);

}  // namespace vornsim
