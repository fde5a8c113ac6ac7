// The monitor: a client program of the library for working with outside tools. It
// sets up board 0's ports 1 and 2 (port 1 alone on a 1-port board) at 1 Mbit/s,
// accepting every frame, with interrupt reception, and then, until it is told to stop:
//  - prints every frame port 2 (or the lone port 1) receives on the console as a
//    candump line (interface "port2" or "port1", the frame's receive timestamp from
//    the traces' start, as a trace stamps it), so the console is a pure candump log;
//  - answers every remote frame it prints with a data frame of the same identifier
//    and length from port 1, data bytes 01, 02, ...;
//  - takes and drops what port 1 receives on a board with two ports or more.
// What it says about itself (its set-up, failures, the closing count) goes to the
// status stream, not the console. Its process entry binds the host library's exports
// when it starts, as a program image does when loaded; with the PE images the runner
// calls MonitorMain with the image's exports.
#pragma once

#include <cstdio>
#include <functional>

#include "sim/machine/machine.h"
#include "tools/clients/client_calls.h"

namespace vornsim {

// Sets when the next monitor run stops: the condition is checked once a millisecond of
// virtual time; the monitor then takes what is left in its rings and ends.
void SetMonitorStop(std::function<bool()> done);

// What the next monitor run is told about the machine: the ports of board 0, the bit
// rate it sets them to, the rate each of its first two ports really runs at (a port can be made to run at
// another rate than it is configured to), where its status lines go, and what it adds
// to a frame's receive timestamp (virtual time) so that its lines are stamped as the
// run's traces are.
struct MonitorSetup {
    int ports = 2;
    uint32_t baudIndex = 8;  // the bit-rate row the monitor configures its ports with
    uint32_t rates[2] = {1'000'000, 1'000'000};
    std::FILE* status = stderr;
    sim::Nanos stampOffset = 0;
};
void SetMonitorSetup(const MonitorSetup& setup);

// The monitor's process entry, with the host images.
int32_t RTAPI MonitorEntry(uint32_t first, void* second);

// The monitor itself, calling the library through `calls`; its exit code.
int MonitorMain(ClientCalls& calls);

inline constexpr char MonitorName[] = "monitor";

}  // namespace vornsim
