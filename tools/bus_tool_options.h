// The runner's options for working with outside CAN tools: traces of the simulated
// buses, the replay of a recorded log, and the slcan gateway on a pseudo-terminal.
#pragma once

#include <optional>
#include <string>

#include "sim/machine/device.h"

namespace vornsim {

struct RunnerOptions;

// Which client program runs against the library.
enum class ClientProgram {
    Default,  // the monitor with --replay or --slcan, the test program otherwise
    RxTest,
    Monitor,
};

struct BusToolOptions {
    std::string trace;                   // candump log of every bus
    std::string pcap;                    // pcap capture of every bus
    std::string replay;                  // candump log to play onto board 0's bus
    bool slcan = false;                  // serve board 0's bus on a pseudo-terminal
    std::optional<sim::Nanos> slcanFor;  // wall time the gateway serves at most
    ClientProgram client = ClientProgram::Default;
};

// What the tools ask of the run: the monitor in place of the test program (unless
// told otherwise), and real-time pacing while an outside program is connected.
void ApplyBusToolOptions(const BusToolOptions& tools, RunnerOptions& options);

}  // namespace vornsim
