// The runner's options for working with outside CAN tools: traces of the simulated
// buses, the replay of a recorded log, and the slcan gateway on a pseudo-terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/io/slcan.h"
#include "sim/machine/device.h"

namespace vornsim {

// Which client program runs against the library.
enum class ClientProgram {
    Default,  // the monitor with --replay or --slcan, the test program otherwise
    RxTest,
    Monitor,
    Image,  // a client image of the user's (BusToolOptions::clientImage)
};

// How the replay plays its log, in virtual time, as canplayer's options do on a real
// bus: faster or slower, with the log's times ignored and a fixed gap instead, the
// file played several times, only some of its interfaces.
inline constexpr uint64_t NanosPerUnitSpeed = 1'000'000'000;
struct ReplayPlay {
    uint64_t speed = NanosPerUnitSpeed;   // the log's times divided by speed / 1e9
    std::optional<sim::Nanos> gap;        // set: times ignored, frames this far apart
    uint32_t loops = 1;                   // passes over the file
    std::vector<std::string> interfaces;  // played; empty: every interface
};

struct BusToolOptions {
    std::string trace;  // candump log of every bus
    std::string pcap;   // pcapng capture of every bus
    // The traces' time at the start of the run, in ns since 1970; unset: the wall clock
    // when the run starts.
    std::optional<sim::Nanos> traceStart;
    bool traceDirection = false;  // the candump log's lines end with T or R
    std::string replay;           // candump log to play onto board 0's bus (or replayBus)
    ReplayPlay replayPlay;
    std::string replayBus;  // the bus --replay-map plays onto; empty: board 0's
    bool slcan = false;     // serve buses on pseudo-terminals (slcanBuses)
    // The buses served, each by name (empty: the first bus) and, where the user wants
    // one, a path that becomes a symbolic link to its terminal.
    struct SlcanBus {
        std::string bus;
        std::string link;
    };
    std::vector<SlcanBus> slcanBuses;
    std::optional<sim::Nanos> slcanFor;  // wall time the gateway serves at most
    // Each terminal serves one session: the run ends once every terminal has been
    // opened and closed again (otherwise a terminal serves session after session).
    bool slcanOnce = false;
    uint64_t slcanBaud = sim::SlcanPort::DefaultLineBaud;  // the line from each adapter to its program
    // The replay starts when the slcan channel on its bus opens, not with the run.
    bool replayOnOpen = false;
    ClientProgram client = ClientProgram::Default;
    std::string clientImage;  // the image's path, for ClientProgram::Image
    bool allowDrops = false;  // frames of the replay not sent do not fail the run
    bool slcanBlock = true;   // hold the terminal instead of refusing a frame for a full queue
    // The bit rate the monitor sets its ports to, bit/s; 0: the rate of their bus in
    // a scenario, else 1 Mbit/s.
    uint32_t monitorRate = 0;
};

}  // namespace vornsim
