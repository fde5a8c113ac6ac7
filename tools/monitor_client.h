// The monitor: a client program of the library for working with outside tools. It
// sets up board 0's ports 1 and 2 at 1 Mbit/s, accepting every frame, with interrupt
// reception, and then, until it is told to stop:
//  - prints every frame port 2 receives on the console as a candump line (interface
//    "port2", the frame's receive timestamp), so its output reads like a log;
//  - answers every remote frame port 2 receives with a data frame of the same
//    identifier and length from port 1, data bytes 01, 02, ...;
//  - takes and drops what port 1 receives.
// It binds the library's exports when it starts, as a program image does when loaded.
#pragma once

#include <functional>

#include "sim/machine/machine.h"

namespace vornsim {

// Sets when the next monitor run stops: the condition is checked once a millisecond of
// virtual time; the monitor then takes what is left in its rings and ends.
void SetMonitorStop(std::function<bool()> done);

// The monitor's process entry.
int32_t RTAPI MonitorEntry(uint32_t first, void* second);

inline constexpr char MonitorName[] = "monitor";

}  // namespace vornsim
