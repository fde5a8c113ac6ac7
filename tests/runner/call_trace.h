// The test program's calls into the library, as the runner tests see them.
//
// The runner test executable defines the eight exports the program imports. It is
// the first object the dynamic linker searches, so the program image binds to these
// definitions; each records the call with the virtual time around it and hands it on
// to the loaded library image's own export. The library image binds its internal
// calls to itself, so only the program's calls are recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/device.h"

namespace vorntest {

struct LibraryCall {
    std::string name;  // without the CAN_ prefix: "ActiveBoard", "SendMsg", ...
    uint32_t board;
    uint32_t port;  // 0 for the board-only calls
    uint16_t result;
    sim::Nanos enteredAt;   // the machine's clock when the call was made
    sim::Nanos returnedAt;  // and when it returned
};

// Calls since the last ClearCallTrace, in order. Only the program's thread adds to it;
// read it after the program has ended.
const std::vector<LibraryCall>& CallTrace();
void ClearCallTrace();

}  // namespace vorntest
